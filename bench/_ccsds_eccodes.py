"""Writes the build benchmark's 10 m wind at 1440 x 721 packed with CCSDS as ECMWF packs it
(16 bits, ecCodes' default block size and interval) and prints the best time, in seconds, of
ecCodes decoding it from the message bytes, for bench/input_extract_bench.cpp.

Usage: _ccsds_eccodes.py OUT.grib2
"""

import pathlib
import sys
import time

import eccodes
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import gfs_run  # noqa: E402

WIDTH, HEIGHT = 1440, 721


def write(path):
    latitudes = 90.0 - 0.25 * np.arange(HEIGHT)
    longitudes = 0.25 * np.arange(WIDTH)
    handle = eccodes.codes_grib_new_from_samples("GRIB2")
    try:
        for key, value in [("Ni", WIDTH), ("Nj", HEIGHT),
                           ("latitudeOfFirstGridPointInDegrees", 90.0),
                           ("longitudeOfFirstGridPointInDegrees", 0.0),
                           ("latitudeOfLastGridPointInDegrees", -90.0),
                           ("longitudeOfLastGridPointInDegrees", 359.75),
                           ("iDirectionIncrementInDegrees", 0.25),
                           ("jDirectionIncrementInDegrees", 0.25),
                           ("parameterCategory", 2), ("parameterNumber", 2),
                           ("typeOfFirstFixedSurface", 103),
                           ("scaleFactorOfFirstFixedSurface", 0),
                           ("scaledValueOfFirstFixedSurface", 10),
                           ("packingType", "grid_ccsds"), ("bitsPerValue", 16)]:
            eccodes.codes_set(handle, key, value)
        values = gfs_run.field("ugrd10m", 0, latitudes, longitudes)
        eccodes.codes_set_values(handle, values.ravel())
        with open(path, "wb") as out:
            eccodes.codes_write(handle, out)
    finally:
        eccodes.codes_release(handle)


def decode_seconds(path, runs=9):
    message = pathlib.Path(path).read_bytes()
    best = float("inf")
    for _ in range(runs):
        handle = eccodes.codes_new_from_message(message)
        start = time.perf_counter()
        eccodes.codes_get_values(handle)
        best = min(best, time.perf_counter() - start)
        eccodes.codes_release(handle)
    return best


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1])
    if not out.exists():
        write(out)
    print(f"{decode_seconds(out):.6f}")
