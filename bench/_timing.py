"""Timing shared by the Python benchmarks (a module, not a benchmark)."""

import time


def seconds(body):
    start = time.perf_counter()
    body()
    return time.perf_counter() - start


def best_time(body, runs):
    """The shortest of `runs` runs of `body`."""
    return min(seconds(body) for _ in range(runs))


def best_of(runs, baseline, candidate):
    """Best times of both, measured alternately so that load changes hit both alike."""
    return best_of_each(runs, baseline, candidate)


def best_of_each(runs, *bodies):
    """Best time of every body, measured in turn round after round."""
    rounds = [[seconds(body) for body in bodies] for _ in range(runs)]
    return tuple(min(times) for times in zip(*rounds))
