"""Writes the build benchmark's 10 m wind at 1440 x 721 packed with CCSDS as ECMWF packs it
(16 bits, ecCodes' default block size and interval) and prints the best wall and CPU times, in
seconds, of ecCodes decoding it from the message bytes, for bench/input_extract_bench.cpp.

Usage: _ccsds_eccodes.py OUT.grib2
"""

import pathlib
import sys
import time

import eccodes
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import gfs_run  # noqa: E402
import grib_fixtures  # noqa: E402


def write(path):
    grid = grib_fixtures.QUARTER_DEGREE
    latitudes = grid["north"] - grid["step"] * np.arange(grid["height"])
    longitudes = grid["west"] + grid["step"] * np.arange(grid["width"])
    handle = eccodes.codes_grib_new_from_samples("GRIB2")
    try:
        grib_fixtures.set_grid(handle, **grid)
        for key, value in [
            ("parameterCategory", 2),
            ("parameterNumber", 2),
            ("typeOfFirstFixedSurface", 103),
            ("scaleFactorOfFirstFixedSurface", 0),
            ("scaledValueOfFirstFixedSurface", 10),
            ("packingType", "grid_ccsds"),
            ("bitsPerValue", 16),
        ]:
            eccodes.codes_set(handle, key, value)
        values = gfs_run.field("ugrd10m", 0, latitudes, longitudes)
        eccodes.codes_set_values(handle, values.ravel())
        with open(path, "wb") as out:
            eccodes.codes_write(handle, out)
    finally:
        eccodes.codes_release(handle)


def decode_seconds(path, runs=9):
    """The best wall and the best CPU time of the decode, in seconds."""
    message = pathlib.Path(path).read_bytes()
    wall, cpu = float("inf"), float("inf")
    for _ in range(runs):
        handle = eccodes.codes_new_from_message(message)
        start, start_cpu = time.perf_counter(), time.thread_time()
        eccodes.codes_get_values(handle)
        wall = min(wall, time.perf_counter() - start)
        cpu = min(cpu, time.thread_time() - start_cpu)
        eccodes.codes_release(handle)
    return wall, cpu


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1])
    if not out.exists():
        write(out)
    wall, cpu = decode_seconds(out)
    print(f"{wall:.6f} {cpu:.6f}")
