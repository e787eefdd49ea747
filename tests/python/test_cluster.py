"""The build on a Dask cluster of two worker processes writes what one process writes, byte for
byte, and keeps the one-process build's promises when a worker dies, when a task fails, and when
a task may use less memory than the whole build needs."""

import json
import os
import pathlib
import sys
import threading
import time
from concurrent.futures import CancelledError

import cloudpickle
import pytest

distributed = pytest.importorskip("distributed")

from kiv import _groups, _native, cluster  # noqa: E402

# The functions installed on the workers travel by value: the workers cannot import this file.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

STAGING = ".kiv-stage."

# Containers, a series store, variants, a manifest and a pointer: every kind of file.
EVERYTHING = dict(
    bundle_ids=["tmp2m", "prmsl", "wind10m"],
    expected_hours=3,
    container=True,
    zstd_level=3,
    series_bundle_ids=["tmp2m"],
    run_id="r1",
    extract_workers=1,
    compress_workers=1,
)


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as local,
        distributed.Client(local) as client,
    ):
        yield client


@pytest.fixture(scope="module")
def run(input_files):
    return input_files / "convert" / "clean"


def files_under(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def build_into(root, options):
    """The paths of a build into ``root``: its bundle folder, manifest and pointer."""
    return dict(options, manifest_path=str(root / "manifest.json"), latest_path=str(root / "latest.json"))


@pytest.fixture(scope="module")
def reference(run, tmp_path_factory):
    """The one-process build of EVERYTHING: its report and every file it wrote."""
    root = tmp_path_factory.mktemp("one")
    report = _native.convert_bin([str(run)], str(root / "bundles"), **build_into(root, EVERYTHING))
    assert report["variants"], "the fixture must exercise variants"
    return report, files_under(root)


def cluster_build(client, run, root, options, **extra):
    return cluster.convert_bin(client, [str(run)], str(root / "bundles"), **build_into(root, options), **extra)


def relocated(report, old, new):
    """The report as it would name files under ``new`` instead of ``old``."""
    return json.loads(json.dumps(report).replace(str(old), str(new)))


def test_the_cluster_writes_every_file_and_the_report_of_one_process(client, run, reference, tmp_path):
    report, files = reference
    built = cluster_build(client, run, tmp_path, EVERYTHING)
    assert files_under(tmp_path) == files
    assert list(built) == list(report)
    one_root = pathlib.Path(report["outputDir"]).parent
    assert built == relocated(report, one_root, tmp_path)


def test_a_task_budget_below_the_whole_build_splits_the_bundles_and_builds_the_same_bytes(
    client, run, reference, tmp_path
):
    _, files = reference
    costs = cluster._bundle_costs([str(run)], str(tmp_path / "bundles"), EVERYTHING)
    model = _groups.MemoryModel(variants=True, container=True, extract_workers=1)
    whole = model.bytes(costs)
    budget = max(model.bytes([cost]) for cost in costs)
    assert budget < whole
    groups = _groups.plan_groups(costs, 2, budget, model)
    assert len(groups) > 2 and sorted(b for g in groups for b in g) == sorted(EVERYTHING["bundle_ids"])
    cluster_build(client, run, tmp_path, EVERYTHING, memory_per_task=budget)
    assert files_under(tmp_path) == files


def test_a_bundle_that_cannot_fit_fails_before_anything_is_written(client, run, tmp_path):
    with pytest.raises(_groups.PlanError, match=r"the tmp2m bundle needs about \d+ MB to build .*, more than the"):
        cluster_build(client, run, tmp_path, EVERYTHING, memory_per_task=1000)
    assert not (tmp_path / "bundles").exists() and not (tmp_path / "manifest.json").exists()


def _die_after_staging(marker):
    """Installed on the workers: the first task to get here stages its group and then kills its
    worker before answering, as the memory killer would."""
    from kiv import cluster as worker_cluster

    real = worker_cluster._stage_group

    def staging_then_death(*args, **kwargs):
        result = real(*args, **kwargs)
        try:
            os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return result
        os._exit(1)

    worker_cluster._stage_group = staging_then_death


def test_a_worker_killed_mid_build_is_replaced_and_the_bytes_are_the_same(client, run, reference, tmp_path):
    _, files = reference
    marker = tmp_path / "killed"
    client.run(_die_after_staging, str(marker))
    try:
        cluster_build(client, run, tmp_path / "out", EVERYTHING)
    finally:
        client.restart()  # every worker back to the real task
    assert marker.exists()
    assert files_under(tmp_path / "out") == files
    assert not [p for p in (tmp_path / "out" / "bundles").iterdir() if p.name.startswith(STAGING)]


def test_a_failing_group_fails_the_build_with_its_message_and_publishes_nothing(client, input_files, tmp_path):
    # Sea-level pressure is damaged in a later lead: its group fails while the others stage.
    damaged = input_files / "png_damage" / "signature"
    options = dict(bundle_ids=["tmp2m", "prmsl", "wind10m"], expected_hours=3, container=True, run_id="r1")
    with pytest.raises(RuntimeError) as one_process:
        _native.convert_bin([str(damaged)], str(tmp_path / "one"), **build_into(tmp_path / "one", options))
    with pytest.raises(RuntimeError) as on_cluster:
        cluster_build(client, damaged, tmp_path / "many", options)
    assert "prmsl" in str(one_process.value) and str(on_cluster.value) == str(one_process.value)
    assert not [p for p in (tmp_path / "many").rglob("*") if not p.is_dir()]


def _hold_after_staging(staged, release):
    """Installed on the workers: each task stages its group, says so, and waits for the test."""
    from kiv import cluster as worker_cluster

    real = worker_cluster._stage_group

    def staging_then_waiting(*args, **kwargs):
        result = real(*args, **kwargs)
        pathlib.Path(staged).touch()
        while not os.path.exists(release):
            time.sleep(0.02)
        return result

    worker_cluster._stage_group = staging_then_waiting


def wait_for(path, builder):
    """Until a task has staged, or the build ended without one doing so."""
    while not path.exists() and builder.is_alive():
        time.sleep(0.02)


def test_a_cancelled_task_stops_the_build_and_removes_what_the_tasks_staged(client, run, tmp_path):
    staged, release = tmp_path / "staged", tmp_path / "release"
    client.run(_hold_after_staging, str(staged), str(release))
    outcome = []

    def build():
        try:
            outcome.append(cluster_build(client, run, tmp_path / "out", EVERYTHING))
        except BaseException as error:  # noqa: BLE001 - the test looks at what was raised
            outcome.append(error)

    builder = threading.Thread(target=build)
    try:
        builder.start()
        wait_for(staged, builder)
        keys = client.run_on_scheduler(
            lambda dask_scheduler: [key for key in dask_scheduler.tasks if str(key).startswith("kiv-stage-")]
        )
        client.cancel([distributed.Future(key, client) for key in keys])
        release.touch()
        builder.join()
    finally:
        release.touch()
        client.restart()
    assert isinstance(outcome[0], CancelledError), outcome
    assert not [p for p in (tmp_path / "out").rglob("*") if not p.is_dir()]


def kiv(*arguments):
    import subprocess

    return subprocess.run(
        [sys.executable, "-m", "kiv", *map(str, arguments)], capture_output=True, text=True, timeout=600
    )


def test_the_command_builds_on_a_local_cluster_what_it_builds_alone(run, tmp_path):
    options = [
        "--bundle",
        "tmp2m",
        "--bundle",
        "wind10m",
        "--expected-hours",
        "3",
        "--container",
        "--series-bundle",
        "tmp2m",
        "--json",
    ]
    alone = kiv("convert", run, "-o", tmp_path / "alone", *options)
    assert alone.returncode == 0, alone.stderr
    spread = kiv("convert", run, "-o", tmp_path / "spread", "--scheduler", "local:2", *options)
    assert spread.returncode == 0, spread.stderr
    assert files_under(tmp_path / "spread") == files_under(tmp_path / "alone")
    assert json.loads(spread.stdout) == relocated(json.loads(alone.stdout), tmp_path / "alone", tmp_path / "spread")
    refused = kiv("convert", run, "-o", tmp_path / "none", "--scheduler", "local:0", *options)
    assert refused.returncode == 1 and "a local cluster needs at least one worker" in refused.stderr
    assert not (tmp_path / "none").exists()


def test_ctrl_c_stops_the_command_and_leaves_the_folder_as_it_was(tmp_path):
    import signal
    import subprocess

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
    import gfs_run

    # Large enough that the groups are still being built when the signal comes.
    files = gfs_run.write_run(tmp_path / "run", width=720, height=361, hours=range(4))
    out = tmp_path / "out"
    command = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "kiv",
            "convert",
            *map(str, files),
            "-o",
            str(out),
            "--container",
            "--expected-hours",
            "3",
            "--scheduler",
            "local:2",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    while command.poll() is None and not (out.is_dir() and any(p.name.startswith(STAGING) for p in out.iterdir())):
        time.sleep(0.05)
    assert command.poll() is None, command.communicate()
    command.send_signal(signal.SIGINT)
    _, stderr = command.communicate(timeout=300)
    assert command.returncode == 130, stderr
    assert "interrupted: the build is stopped" in stderr
    assert not out.exists() or not [p for p in out.rglob("*") if not p.is_dir()]
