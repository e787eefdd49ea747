"""convert_bin on a GFS-like run at 1440 x 721 (8 hourly leads, nine fields per lead, packed
as the producer packs them), against the work it cannot avoid on the same cores: decoding
every field with ecCodes and compressing the same chunks with Zstandard at the same level.

Prints (a) the time ratio convert_bin / bare work (target <= 1.2), (c) the peak resident memory
of a build over the plane table plus one frame of 64-bit planes per extract worker, and (d)
where the build's time goes, from the arrival of its progress lines.
Run: .venv/bin/python bench/convert_bench.py
"""

import concurrent.futures
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import eccodes
import numpy as np
import zarr
import zstandard

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import gfs_run  # noqa: E402

from kiv import _native  # noqa: E402

WIDTH, HEIGHT, HOURS = 1440, 721, range(8)
NAMES = tuple(gfs_run.FIELDS) + tuple(gfs_run.MORE_FIELDS)
BUNDLES = ["tmp2m", "prate", "prmsl", "gust", "dpt2m", "wind10m", "wind100m"]
LEVEL = 15
CORES = os.cpu_count() or 4

BUILD = """
import sys, time
from kiv import _native
run, out, bundles = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
_native.convert_bin([run], out, bundle_ids=bundles, expected_hours=7, skip_variants=True,
                    verbose=True)
"""


def convert(run, out):
    shutil.rmtree(out, ignore_errors=True)
    _native.convert_bin([run], out, bundle_ids=BUNDLES, expected_hours=7, skip_variants=True)


def decode_all(files):
    def decode(path):
        with open(path, "rb") as f:
            while (handle := eccodes.codes_grib_new_from_file(f)) is not None:
                eccodes.codes_get_values(handle)
                eccodes.codes_release(handle)
    with concurrent.futures.ThreadPoolExecutor(CORES) as pool:
        list(pool.map(decode, files))


def store_chunks(out):
    """The raw codes of every chunk the build's stores hold (time chunk x tile)."""
    chunks = []
    for store in sorted(pathlib.Path(out).glob("*.zarr")):
        group = zarr.open_consolidated(str(store), mode="r")
        for name, array in group.arrays():
            if array.ndim != 3:
                continue
            codes = array[...]
            t, h, w = array.chunks if hasattr(array, "chunks") else codes.shape
            for f in range(0, codes.shape[0], t):
                for r in range(0, codes.shape[1], h):
                    for c in range(0, codes.shape[2], w):
                        chunks.append(np.ascontiguousarray(codes[f:f + t, r:r + h, c:c + w]).tobytes())
    return chunks


def compress_all(chunks):
    def compress(chunk):
        return zstandard.ZstdCompressor(level=LEVEL).compress(chunk)
    with concurrent.futures.ThreadPoolExecutor(CORES) as pool:
        list(pool.map(compress, chunks))


def timed(body, runs=2):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        body()
        best = min(best, time.perf_counter() - start)
    return best


def build_profile(run, out):
    """Peak RSS (bytes) of a build in a child process and the arrival time of its progress lines."""
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-c", BUILD, str(run), str(out), ",".join(BUNDLES)],
                             stderr=subprocess.PIPE, text=True)
    marks = []
    for line in child.stderr:
        marks.append((time.perf_counter() - start, line.strip()))
    child.wait()
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    return peak, marks, time.perf_counter() - start


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="kiv-convert-bench-"))
    try:
        run = work / "run"
        files = gfs_run.write_run(run, width=WIDTH, height=HEIGHT, hours=HOURS, names=NAMES)
        out = work / "out"
        convert(run, out)
        chunks = store_chunks(out)

        build = timed(lambda: convert(run, out))
        decode = timed(lambda: decode_all(files))
        compress = timed(lambda: compress_all(chunks))
        print(f"convert_bench: {len(files)} files x {len(NAMES)} fields at {WIDTH} x {HEIGHT}, {CORES} cores")
        print(f"  convert_bin {build:.3f} s; bare work {decode + compress:.3f} s "
              f"(ecCodes decoding {decode:.3f} s + zstd {LEVEL} of {len(chunks)} chunks {compress:.3f} s)")
        print(f"  (a) convert_bin / bare work = {build / (decode + compress):.2f} (target <= 1.2)")

        peak, marks, total = build_profile(run, out)
        workers = min(CORES, 16)
        planes = len(files) * (len(NAMES) - 1) * WIDTH * HEIGHT  # prate replaces its raw plane
        frame = len(NAMES) * WIDTH * HEIGHT * 8
        floor = planes + workers * frame
        print(f"  (c) peak RSS {peak / 1e6:.0f} MB / (plane table {planes / 1e6:.0f} MB + {workers} x "
              f"one frame of f64 planes {frame / 1e6:.0f} MB) = {peak / floor:.2f}")

        def at(prefix):
            return next((t for t, line in marks if line.startswith("INFO " + prefix)), None)
        extracting, quantized = at("extracting"), at("quantized")
        if extracting is not None and quantized is not None:
            print(f"  (d) start-up and inspection {extracting:.3f} s, decoding and quantization "
                  f"{quantized - extracting:.3f} s, compression and writing {total - quantized:.3f} s "
                  f"(of {total:.3f} s in a fresh process)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
