"""Prints the CPU seconds ecCodes takes to decode every field of the given GRIB2 files on one
thread, best of two, for bench/input_extract_bench.cpp's floor.

Usage: _eccodes_decode.py FILE...
"""

import sys
import time

import eccodes


def decode(paths):
    for path in paths:
        with open(path, "rb") as stream:
            while (handle := eccodes.codes_grib_new_from_file(stream)) is not None:
                eccodes.codes_get_values(handle)
                eccodes.codes_release(handle)


if __name__ == "__main__":
    best = float("inf")
    for _ in range(2):
        start = time.process_time()
        decode(sys.argv[1:])
        best = min(best, time.process_time() - start)
    print(f"{best:.6f}")
