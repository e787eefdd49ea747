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
    pairs = [(seconds(baseline), seconds(candidate)) for _ in range(runs)]
    return min(p[0] for p in pairs), min(p[1] for p in pairs)
