"""convert_bin over NetCDF series of N and of 4N time steps on a 24-cell grid.

A series build reads one band per step; its cost must grow with the number of steps, not
with their square. Prints the CPU time per step (all threads of this process, which other
sessions' load on the cores does not inflate as it does wall time) of a radar series of
N = 500 and of 2000 scans, and the ratio of the second to the first (target <= 1.2; a build
that opened the whole series again for every step would give about 4). Each figure is the
best of three builds, the two sizes built in turn so that load changes hit both alike.
Run: .venv/bin/python bench/netcdf_series_bench.py (a few seconds).
"""

import pathlib
import resource
import shutil
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "fixtures"))
import series_run_fixtures  # noqa: E402
from kiv import _native  # noqa: E402

STEPS = 500
RUNS = 3
SCAN_MINUTES = 6  # the radar's slot


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def write_series(folder, steps):
    minutes = [SCAN_MINUTES * i for i in range(steps)]
    series_run_fixtures.series(
        folder / "run.cref.nc",
        "cref",
        "dBZ",
        minutes,
        series_run_fixtures.RADAR_UNITS,
        lambda i: series_run_fixtures.radar_values(i % 3),
        fill=np.float32("nan"),
    )
    return folder


def build_seconds(run, out):
    shutil.rmtree(out, ignore_errors=True)
    start = cpu_seconds()
    _native.convert_bin([run], out, model="cma", zstd_level=3)
    return cpu_seconds() - start


def main():
    with tempfile.TemporaryDirectory(prefix="kiv-series-bench-") as scratch:
        root = pathlib.Path(scratch)
        sizes = (STEPS, 4 * STEPS)
        runs = [write_series(root / f"steps{n}", n) for n in sizes]
        build_seconds(runs[0], root / "warm")  # GDAL's drivers, the codebooks
        best = [min(times) for times in zip(*([build_seconds(run, root / "out") for run in runs] for _ in range(RUNS)))]
    per_step = [seconds / n for seconds, n in zip(best, sizes)]
    for n, seconds, each in zip(sizes, best, per_step):
        print(f"netcdf series {n} steps: {seconds:.3f} s CPU, {each * 1e3:.3f} ms per step")
    print(
        f"netcdf series per-step ratio {sizes[1]} / {sizes[0]} steps: {per_step[1] / per_step[0]:.3f} (target <= 1.2)"
    )


if __name__ == "__main__":
    main()
