"""convert_bin on a GFS-like run at 1440 x 721 (8 hourly leads, nine fields per lead, packed as
the producer packs them: complex packing with spatial differencing, PNG for sea-level
pressure), built with skip_variants so that every figure compares like with like.

Prints, from one run:
(a) convert_bin / the bare work it cannot avoid on the same cores: ecCodes decoding of every
    field plus Zstandard at the store level, with checksums, of exactly the chunks the build
    compresses (full size, padded with the nodata code); target <= 1.2.
(b) convert_bin / the same job done the way a Python user would (bench/_python_pipeline.py:
    ecCodes, NumPy unit conversion and quantization with the codebooks the build publishes,
    zarr-python writing the same sharded stores); target <= 0.85. The user's codes are checked
    against the build's, cell by cell.
(c) the build's peak resident memory over the plane table plus one frame of 64-bit planes per
    extract worker, read from the build process itself (VmHWM), with the high-water mark at
    every phase boundary.
(d) where the time goes: wall time per phase from the progress lines and, when `perf` can
    sample this process tree, CPU time by kind of work (decoding, quantization, compression,
    writing).
Times are the best of two rounds, each round timing every job in turn: wall time, and the
CPU time of all threads, which compares the work itself when other processes share the cores.
Run: .venv/bin/python bench/convert_bench.py (3.5 to 7 minutes on two cores that other sessions
shared; the kernel then splits the cores between sessions, whatever the thread count, so wall
ratios swung by a third between runs while the CPU ratios held within a few hundredths).
"""

import concurrent.futures
import os
import pathlib
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import eccodes
import numpy as np
import zstandard

import zarr

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import _python_pipeline  # noqa: E402
import gfs_run  # noqa: E402
from kiv import _native  # noqa: E402

WIDTH, HEIGHT, HOURS = 1440, 721, range(8)
NAMES = tuple(gfs_run.FIELDS) + tuple(gfs_run.MORE_FIELDS)
BUNDLES = ["tmp2m", "prate", "prmsl", "gust", "dpt2m", "wind10m", "wind100m"]
LEVEL = 15
CORES = os.cpu_count() or 4
EXTRACT_WORKERS = min(CORES, 16)
RUNS = 2
PERF_FREQUENCY = 400  # samples per second and core
KB = 1024 / 1e6  # /proc's kB in MB
QUANTIZED = r"INFO quantized (\d+) planes"  # the end of extraction, not one frame's line

# zarr-python encodes the chunks of a shard concurrently on its own thread pool (numcodecs'
# zstd releases the interpreter lock); give that pool the build's compress_workers. Chunks
# equal to the fill value are written too, as the build writes every chunk.
zarr.config.set({"threading.max_workers": CORES, "array.write_empty_chunks": True})

# The build in a fresh process: it names its pid before the call, so that its memory can be
# read while it runs, and reports its own high-water mark after it.
BUILD = """
import os, sys
from kiv import _native
run, out, bundles = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
print(f"PID {os.getpid()}", file=sys.stderr, flush=True)
_native.convert_bin([run], out, bundle_ids=bundles, expected_hours=7, skip_variants=True,
                    verbose=True)
status = open("/proc/self/status").read()
print(" ".join(line.split()[0] + line.split()[1] for line in status.splitlines()
               if line.startswith(("VmHWM", "VmRSS"))))
"""


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def best_wall_and_cpu(runs, *bodies):
    """Per body, the best wall time and the best CPU time of all its threads, timing the
    bodies in turn round after round so that load changes hit all alike. On a machine that
    other work shares, the CPU times compare the work; the wall times also count how well
    each keeps the cores busy."""
    walls, cpus = [[] for _ in bodies], [[] for _ in bodies]
    for _ in range(runs):
        for i, body in enumerate(bodies):
            wall, cpu = time.perf_counter(), cpu_seconds()
            body()
            walls[i].append(time.perf_counter() - wall)
            cpus[i].append(cpu_seconds() - cpu)
    return [min(w) for w in walls], [min(c) for c in cpus]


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
    """Every chunk the build compressed, as it compressed it: time chunk x tile, full size,
    the cells beyond the grid and the axis set to the fill code."""
    chunks = []
    for store in sorted(pathlib.Path(out).glob("*.zarr")):
        group = zarr.open_group(str(store), mode="r")
        for _, array in group.arrays():
            if array.ndim != 3:
                continue
            codes = array[...]
            t, h, w = array.chunks
            for f in range(0, codes.shape[0], t):
                for r in range(0, codes.shape[1], h):
                    for c in range(0, codes.shape[2], w):
                        part = codes[f : f + t, r : r + h, c : c + w]
                        chunk = np.full((t, h, w), array.fill_value, dtype=np.uint8)
                        chunk[: part.shape[0], : part.shape[1], : part.shape[2]] = part
                        chunks.append(chunk.tobytes())
    return chunks


def compress_all(chunks):
    def compress(chunk):
        return zstandard.ZstdCompressor(level=LEVEL, write_checksum=True).compress(chunk)

    with concurrent.futures.ThreadPoolExecutor(CORES) as pool:
        list(pool.map(compress, chunks))


def built_codes(out, plan):
    codes = {}
    for store in plan.stores:
        group = zarr.open_group(str(pathlib.Path(out) / store.name), mode="r")
        for array in store.arrays:
            codes[array.id] = group[array.id][...]
    return codes


# ---------------------------------------------------------------- one profiled build


def perf_usable():
    if shutil.which("perf") is None:
        return False
    probe = subprocess.run(["perf", "record", "-q", "-o", "/dev/null", "--", "true"], capture_output=True)
    return probe.returncode == 0


def build_profile(run, out, perf_data):
    """Runs the build in a child: its progress lines with their arrival (CLOCK_MONOTONIC) and
    the child's VmHWM at that moment, its own final VmHWM and VmRSS (kB), and its end."""
    shutil.rmtree(out, ignore_errors=True)
    command = [sys.executable, "-c", BUILD, str(run), str(out), ",".join(BUNDLES)]
    if perf_data is not None:
        command = [
            "perf",
            "record",
            "-q",
            "-F",
            str(PERF_FREQUENCY),
            "-k",
            "CLOCK_MONOTONIC",
            "-o",
            str(perf_data),
            "--",
        ] + command
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pid, marks = None, []
    for line in child.stderr:
        now = time.monotonic()
        if line.startswith("PID "):
            pid = int(line.split()[1])
        hwm = None
        if pid is not None:
            try:
                status = pathlib.Path(f"/proc/{pid}/status").read_text()
                hwm = int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
            except (OSError, AttributeError):
                pass
        marks.append((now, line.strip(), hwm))
    report = child.stdout.read()
    end = time.monotonic()
    if child.wait() != 0:
        raise RuntimeError(f"the profiled build failed: {marks[-3:]}")
    own = dict((key, int(value)) for key, value in re.findall(r"(VmHWM|VmRSS):(\d+)", report))
    return marks, own, end


def phases(marks, end):
    """(name, start, end) of the build's phases, on the clock of the marks."""

    def at(pattern):
        return next(t for t, line, _ in marks if re.match(pattern, line))

    start = at("PID ")
    extracting, quantized = at("INFO extracting"), at(QUANTIZED)
    posters = max([t for t, line, _ in marks if line.endswith("KB)")], default=quantized)
    return [
        ("start-up and inspection", start, extracting),
        ("decoding and quantization", extracting, quantized),
        ("posters", quantized, posters),
        ("compression and writing", posters, end),
    ]


KINDS = (
    "inspection",
    "decoding (GDAL, zlib, kernel reads)",
    "unit conversion and quantization",
    "posters",
    "compression (zstd, with its verifying decompression)",
    "writing (cutting chunks, files, documents)",
)


def cpu_split(perf_data, spans):
    """CPU seconds of every kind of work, from perf's samples: the phase a sample falls in,
    then its library or kiv's own code."""
    script = subprocess.run(
        ["perf", "script", "-i", str(perf_data), "-F", "time,ip,sym,dso"], capture_output=True, text=True
    ).stdout
    sample = re.compile(r"^\s*(\d+\.\d+):\s+\S+\s+(.*?)\s+\((.*)\)\s*$")
    counts = dict.fromkeys(KINDS, 0)
    (_, start, _), (_, extracting, _), (_, quantized, _), (_, posters, _) = spans
    for line in script.splitlines():
        found = sample.match(line)
        if not found:
            continue
        moment, symbol, library = float(found.group(1)), found.group(2), found.group(3)
        if moment < start:
            continue  # the interpreter starting, not the build
        if "libzstd" in library:
            kind = KINDS[4]
        elif moment < extracting:
            kind = KINDS[0]
        elif moment < quantized:
            own = "_native" in library and not re.search(r"png|Png|inflate", symbol)
            kind = KINDS[2] if own else KINDS[1]
        elif moment < posters:
            kind = KINDS[3]
        else:
            kind = KINDS[5]
        counts[kind] += 1
    return {kind: count / PERF_FREQUENCY for kind, count in counts.items()}


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="kiv-convert-bench-"))
    try:
        run = work / "run"
        files = gfs_run.write_run(run, width=WIDTH, height=HEIGHT, hours=HOURS, names=NAMES)
        out, user_out = work / "out", work / "python"
        convert(run, out)
        chunks = store_chunks(out)
        plan = _python_pipeline.read_plan(out, grib_first_longitude=0.0)

        user_codes = {}

        def python_user():
            user_codes.update(_python_pipeline.run(files, user_out, plan, CORES))

        (build, decode, compress, user), cpu = best_wall_and_cpu(
            RUNS, lambda: convert(run, out), lambda: decode_all(files), lambda: compress_all(chunks), python_user
        )
        bare = decode + compress
        print(
            f"convert_bench: {len(files)} files x {len(NAMES)} fields at {WIDTH} x {HEIGHT}, "
            f"{CORES} cores, best of {RUNS}; wall time, then CPU time of all threads"
        )
        print(
            f"  (a) convert_bin {build:.2f} s / bare work {bare:.2f} s (ecCodes decoding "
            f"{decode:.2f} s + zstd {LEVEL} of {len(chunks)} chunks {compress:.2f} s) = "
            f"{build / bare:.2f} (target <= 1.2); CPU {cpu[0]:.2f} s / {cpu[1] + cpu[2]:.2f} s "
            f"= {cpu[0] / (cpu[1] + cpu[2]):.2f}"
        )

        expected = built_codes(out, plan)
        cells = sum(codes.size for codes in expected.values())
        differing = sum(int(np.count_nonzero(user_codes[v] != codes)) for v, codes in expected.items())
        print(
            f"  (b) convert_bin {build:.2f} s / Python user {user:.2f} s = {build / user:.2f} "
            f"(target <= 0.85); CPU {cpu[0]:.2f} s / {cpu[3]:.2f} s = {cpu[0] / cpu[3]:.2f}; "
            f"the user's codes differ from the build's in {differing} of {cells} cells"
        )

        perf_data = work / "perf.data" if perf_usable() else None
        marks, own, end = build_profile(run, out, perf_data)
        planes = (
            int(next(re.match(QUANTIZED, line).group(1) for _, line, _ in marks if re.match(QUANTIZED, line)))
            * WIDTH
            * HEIGHT
        )
        workers = min(EXTRACT_WORKERS, len(files))
        frame = len(NAMES) * WIDTH * HEIGHT * 8
        floor = planes + workers * frame
        peak = own["VmHWM"] * 1024
        before = next(hwm for _, line, hwm in marks if line.startswith("PID ")) * 1024
        print(
            f"  (c) peak RSS {peak / 1e6:.0f} MB / (plane table {planes / 1e6:.0f} MB + {workers} "
            f"x one frame of f64 planes {frame / 1e6:.0f} MB) = {peak / floor:.2f}; without the "
            f"{before / 1e6:.0f} MB the interpreter held before the call "
            f"{(peak - before) / floor:.2f}"
        )
        spans = phases(marks, end)
        print(
            "      high-water mark at the end of each phase: "
            + ", ".join(
                f"{name} {max((h for t, _, h in marks if h and t <= stop), default=0) * KB:.0f} MB"
                for name, _, stop in spans[:-1]
            )
            + f", at the end {own['VmHWM'] * KB:.0f} MB"
        )
        total = end - spans[0][1]
        print(
            f"  (d) wall time of {total:.2f} s: "
            + ", ".join(f"{name} {stop - begin:.2f} s" for name, begin, stop in spans)
        )
        if perf_data is None:
            print("      (CPU time by kind of work needs `perf`, which cannot sample here)")
        else:
            split = cpu_split(perf_data, spans)
            cpu = sum(split.values())
            print(
                f"      CPU time {cpu:.2f} s on {CORES} cores: "
                + ", ".join(f"{kind} {seconds:.2f} s ({100 * seconds / cpu:.0f}%)" for kind, seconds in split.items())
            )
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
