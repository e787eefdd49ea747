"""The cluster build against the one-process build, on the 1440 x 721 GFS-like run of
bench/convert_bench.py (nine fields per lead, packed as the producer packs them).

Prints:
(a) the peak memory of one-process builds by output kind, fitted over 8, 16 and 24 leads (least
    squares) as fixed + factor x plane table (cells x frames x planes, one byte each): the figures the
    cluster planner (python/kiv/_groups.py) budgets a group's memory with;
(b) kiv.cluster.convert_bin on a LocalCluster of 2 single-threaded worker processes / the
    one-process build with 2 extract and 2 compress workers, best of two rounds each, the same
    8-lead build (containers and stores, no variants): wall time (target <= 1.15) and the CPU
    time of every process taking part, which compares the work when other processes share the
    cores;
(c) each worker's peak resident memory above its idle size / its group's plane table;
(d) from (b), an estimate of a full GFS 0.25 degree run (209 leads of every GFS bundle at
    1440 x 721) on 8, 32 and 128 workers, grouped as the planner groups them.
Run: .venv/bin/python bench/cluster_bench.py (about 20 minutes on two shared cores).
"""

import json
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import gfs_run  # noqa: E402

WIDTH, HEIGHT = 1440, 721
NAMES = tuple(gfs_run.FIELDS) + tuple(gfs_run.MORE_FIELDS)
BUNDLES = ["tmp2m", "prate", "prmsl", "gust", "dpt2m", "wind10m", "wind100m"]
PLANES = 9  # the planes of BUNDLES at each lead
LEADS = (8, 16, 24)
RUNS = 2

# Output kinds, as keywords of the build: each adds one kind to the stores alone.
KINDS = {
    "stores": dict(skip_variants=True),
    "stores + series store": dict(skip_variants=True, series_bundle_ids=["tmp2m"]),
    "stores + variants": dict(),
    "stores + containers": dict(skip_variants=True, container=True),
}

# The build in a fresh process, which reports its own high-water mark.
BUILD = (
    """
import json, sys
from kiv import _native
run, out, options = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
_native.convert_bin([run], out, bundle_ids=%r, expected_hours=7, **options)
print(next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmHWM")))
"""
    % BUNDLES
)


def peak_of_build(run, out, options):
    shutil.rmtree(out, ignore_errors=True)
    done = subprocess.run(
        [sys.executable, "-c", BUILD, str(run), str(out), json.dumps(options)],
        capture_output=True,
        text=True,
        check=True,
    )
    return int(done.stdout.split()[-1])


def memory_factors(root):
    """Per kind: (fixed bytes, factor) from builds of each of LEADS leads."""
    runs = {}
    for leads in LEADS:
        runs[leads] = root / f"run{leads}"
        gfs_run.write_run(runs[leads], width=WIDTH, height=HEIGHT, hours=range(leads), names=NAMES)
    tables = np.array([WIDTH * HEIGHT * leads * PLANES for leads in LEADS], dtype=float)
    fitted = {}
    for kind, options in KINDS.items():
        peaks = np.array([peak_of_build(runs[leads], root / "out", options) for leads in LEADS], dtype=float)
        factor, fixed = np.polyfit(tables, peaks, 1)
        fitted[kind] = (fixed, factor)
        shown = ", ".join(f"{peak / 1e6:.0f} MB" for peak in peaks)
        print(
            f"  (a) {kind:<22} peaks {shown} at {', '.join(map(str, LEADS))} leads: "
            f"{fixed / 1e6:.0f} MB + {factor:.2f} x plane table"
        )
    return runs[8], fitted


def own_usage():
    """This process's CPU seconds (every thread) and its resident and peak resident bytes."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    status = {
        line.split(":")[0]: int(line.split()[1]) * 1024
        for line in open("/proc/self/status")
        if line.startswith(("VmRSS", "VmHWM"))
    }
    return usage.ru_utime + usage.ru_stime, status["VmRSS"], status["VmHWM"]


def cluster_ratio(run, root):
    from distributed import Client, LocalCluster
    from kiv import _groups, _native, cluster

    options = dict(bundle_ids=BUNDLES, expected_hours=7, skip_variants=True, container=True)
    one, many = root / "one", root / "many"
    walls, cpus = {"one": [], "cluster": []}, {"one": [], "cluster": []}
    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as local,
        Client(local) as client,
    ):
        for _ in range(RUNS):
            shutil.rmtree(one, ignore_errors=True)
            cpu, start = own_usage()[0], time.perf_counter()
            reference = _native.convert_bin([str(run)], str(one), extract_workers=2, compress_workers=2, **options)
            walls["one"].append(time.perf_counter() - start)
            cpus["one"].append(own_usage()[0] - cpu)
            shutil.rmtree(many, ignore_errors=True)
            client.restart()  # each round's worker peaks are its own
            before = client.run(own_usage)
            cpu, start = own_usage()[0], time.perf_counter()
            report = cluster.convert_bin(client, [str(run)], str(many), **options)
            walls["cluster"].append(time.perf_counter() - start)
            after = client.run(own_usage)
            cpus["cluster"].append(own_usage()[0] - cpu + sum(after[w][0] - before[w][0] for w in after))
        groups = _groups.plan_groups(
            cluster._bundle_costs([str(run)], str(many), options),
            2,
            None,
            _groups.MemoryModel(variants=False, container=True, extract_workers=1),
        )
    same = all((one / p.relative_to(many)).read_bytes() == p.read_bytes() for p in many.rglob("*") if p.is_file())
    assert same and report == json.loads(json.dumps(reference).replace(str(one), str(many)))
    wall, cpu = min(walls["cluster"]) / min(walls["one"]), min(cpus["cluster"]) / min(cpus["one"])
    print(
        f"  (b) LocalCluster of 2 single-threaded workers / one process with 2 workers: wall "
        f"{min(walls['cluster']):.2f} s / {min(walls['one']):.2f} s = {wall:.2f} (target <= 1.15), CPU of "
        f"every process {min(cpus['cluster']):.2f} s / {min(cpus['one']):.2f} s = {cpu:.2f}; every file and "
        "the report identical"
    )
    planes = {bundle: (2 if bundle.startswith("wind") else 1) for bundle in BUNDLES}
    tables = sorted(WIDTH * HEIGHT * 8 * sum(planes[b] for b in group) for group in groups)
    print(f"  (c) groups {groups}, plane tables {', '.join(f'{t / 1e6:.0f} MB' for t in tables)}")
    for address in sorted(after):
        _, resident, peak = after[address]
        rise = peak - before[address][1]
        print(
            f"      worker {address}: peak {peak / 1e6:.0f} MB, {rise / 1e6:.0f} MB above its idle "
            f"{before[address][1] / 1e6:.0f} MB; over the larger group's table {rise / tables[-1]:.2f}, "
            f"the smaller's {rise / tables[0]:.2f}"
        )
    return min(cpus["one"]), cpu


def full_run_estimate(one_cpu, ratio):
    """A full GFS 0.25 degree run, 209 leads of every GFS bundle, from the CPU time per plane of
    the one-process build and the cluster's CPU over it (on shared cores the wall times swing
    with the other work): each worker count's groups as the planner makes them, the longest
    group setting the time, on workers with a core each."""
    from kiv import _groups, catalogue

    per_plane = one_cpu / (8 * PLANES)  # core-seconds per 1440 x 721 plane
    leads, cells = 209, 1440 * 721
    spec = catalogue.source("gfs")
    costs = [_groups.BundleCost(b["id"], cells, leads, len(b["variables"])) for b in spec["bundles"]]
    planes = sum(cost.frames * cost.planes for cost in costs)
    largest = max(costs, key=lambda cost: cost.planes)
    print(
        f"  (d) {per_plane * 1e3:.0f} core-ms per plane here; a full run: {len(costs)} bundles, {planes} planes, "
        f"{planes * per_plane / 60:.0f} core-minutes; the largest bundle ({largest.bundle}) holds "
        f"{largest.planes * leads} of them"
    )
    model = _groups.MemoryModel(variants=True, container=True, extract_workers=1)
    for workers in (8, 32, 128):
        groups = _groups.plan_groups(costs, workers, None, model)
        by_bundle = {cost.bundle: cost for cost in costs}
        longest = max(sum(by_bundle[b].frames * by_bundle[b].planes for b in group) for group in groups)
        minutes = longest * per_plane * ratio / 60
        print(
            f"      {workers:>3} single-threaded workers: {len(groups)} groups, the longest {longest} planes: "
            f"about {minutes:.1f} min of building, {planes / longest:.0f}x one worker"
        )


def main():
    root = pathlib.Path(tempfile.mkdtemp(prefix="kiv-cluster-bench-"))
    try:
        run, _ = memory_factors(root)
        try:
            import distributed  # noqa: F401
        except ImportError:
            print("  (b-d) skipped: dask.distributed is not installed")
            return
        one_seconds, ratio = cluster_ratio(run, root)
        full_run_estimate(one_seconds, ratio)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
