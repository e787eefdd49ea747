"""``convert_bin`` on a Dask cluster: the run's bundles built in groups by the workers, published
by this process as one build.

    from dask.distributed import Client
    import kiv.cluster

    with Client("tcp://scheduler:8786") as client:
        report = kiv.cluster.convert_bin(client, ["/shared/gfs.20240501/00"], "/shared/bundles",
                                         container=True, manifest_path="/shared/manifest.json")

A bundle's files depend only on its own planes, metadata and codebooks, so each group of bundles
is built by one task exactly as one process would build it, into a folder of that task's own
attempt inside the output folder's staging area. This process holds the output folder's lock
from start to end, and publishes, once every task has answered, the folders of the attempts it
heard back from, with the manifest and pointer written by the same code as a one-process build:
every file, the report and the manifest are byte for byte what ``kiv.convert_bin`` writes.

The workers read the inputs and write into the output folder themselves, so both must lie on a
file system every worker shares with this process, under the same paths.
"""

from __future__ import annotations

import inspect
import json
import os
import shutil
import tempfile
import time
import uuid
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from . import _groups

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["convert_bin"]

_Path = str | os.PathLike[str]

# What only the publication uses; the tasks stage bundles and nothing else.
_PUBLICATION_KEYWORDS = ("manifest_path", "latest_path", "run_id", "force")


def _build_keywords() -> list[str]:
    from . import _native

    parameters = list(inspect.signature(_native.convert_bin).parameters)
    return parameters[2:]  # inputs and output_dir are positional


def _check_keywords(keywords: dict[str, Any]) -> None:
    known = _build_keywords()
    for name in keywords:
        if name not in known:
            raise TypeError(f"convert_bin() got an unexpected keyword argument '{name}'")


def _worker_limits(client: Client) -> tuple[int, int | None]:
    """The number of task slots on the cluster, and the memory one task may use: the smallest
    worker's limit over its threads (None when no worker has one)."""
    try:
        info = client.scheduler_info(n_workers=-1)  # by default only the first few are listed
    except TypeError:  # a scheduler from before that parameter lists them all
        info = client.scheduler_info()
    workers = info["workers"].values()
    slots = sum(worker.get("nthreads", 1) for worker in workers)
    limits = [
        worker["memory_limit"] // max(worker.get("nthreads", 1), 1) for worker in workers if worker.get("memory_limit")
    ]
    return max(slots, 1), min(limits) if limits else None


def _bundle_costs(inputs: Sequence[str], output_dir: str, keywords: dict[str, Any]) -> list[_groups.BundleCost]:
    """Each bundle the build makes, in report order, with the size of its plane table: the
    build's own selection, from its own reading of the inputs' headers."""
    from . import _cluster

    series = set(keywords.get("series_bundle_ids") or ())
    return [
        _groups.BundleCost(cost["id"], cost["cells"], cost["frames"], cost["planes"], cost["id"] in series)
        for cost in _cluster.plan(inputs, output_dir, **keywords)
    ]


def _stage_group(
    area: str, index: int, inputs: list[str], output_dir: str, bundles: list[str], keywords: dict[str, Any]
) -> dict[str, Any]:
    """One task: the group's bundles staged into a new folder of this attempt's own, so that a
    retried or repeated task never writes where another attempt did."""
    from . import _cluster

    attempt = tempfile.mkdtemp(prefix=f"group{index}.", dir=area)
    try:
        part = _cluster.stage(attempt, bundles, inputs, output_dir, **keywords)
    except BaseException:
        shutil.rmtree(attempt, ignore_errors=True)
        raise
    return {"staged": attempt, "part": part}


def _wait_for_running(client: Client, keys: set[Any], patience: float = 60.0) -> None:
    """Waits until no worker still runs one of ``keys``: a cancelled task that is already running
    cannot be interrupted, and its staging is removed only once it has ended. After ``patience``
    seconds what is still running is left: its writes fail once its folder is removed, and the
    next build of the folder removes whatever it leaves."""

    def running(dask_worker: Any) -> list[Any]:
        return [ts.key for ts in dask_worker.state.executing]

    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        try:
            still = [key for found in client.run(running).values() for key in found if key in keys]
        except Exception:  # noqa: BLE001 - a cluster going away runs nothing any more
            return
        if not still:
            return
        time.sleep(0.1)


def convert_bin(
    client: Client,
    inputs: Sequence[_Path],
    output_dir: _Path,
    *,
    memory_per_task: int | None = None,
    show_progress: bool = False,
    **keywords: Any,
) -> dict[str, Any]:
    """Builds one run's bundles on the cluster of ``client`` and returns the build report.

    Takes the keywords of ``kiv.convert_bin`` and writes the same files, byte for byte, and the
    same report; ``extract_workers`` and ``compress_workers`` are the threads of each task, one
    unless given, as every worker thread runs a task of its own. Besides:

    Args:
        client: a ``distributed.Client``; its workers must see ``inputs`` and ``output_dir``
            under the same paths as this process.
        memory_per_task: bytes one task may use; None takes each worker's memory limit shared
            among its threads. The bundles are split into groups that fit it; a bundle that
            cannot fit on its own fails the build before anything is built.
        show_progress: show Dask's progress bar while the groups are built.

    A task whose worker dies is run again by Dask in a new folder. A task's error is not
    retried, since another attempt would meet the same inputs and options: it fails the build
    with its message; Ctrl-C, or a cancelled task, stops the build. Either way nothing is
    published and what the tasks staged is removed.
    """
    from . import _cluster

    _check_keywords(keywords)
    files = [os.fspath(p) for p in inputs]
    output = os.fspath(output_dir)
    # One task per worker thread, so each task's own threads default to one.
    staging = {"extract_workers": 1, "compress_workers": 1}
    staging.update((k, v) for k, v in keywords.items() if k not in _PUBLICATION_KEYWORDS and v is not None)
    slots, limit = _worker_limits(client)
    budget = memory_per_task if memory_per_task is not None else limit
    # Planned before the folder is locked: a build refused for its options or inputs writes nothing.
    costs = _bundle_costs(files, output, keywords)
    model = _groups.MemoryModel(
        variants=not keywords.get("skip_variants", False),
        container=bool(keywords.get("container", False)),
        extract_workers=staging["extract_workers"],
    )
    groups = _groups.plan_groups(costs, slots, budget, model)

    publication = _cluster.Publication(output)
    try:
        token = uuid.uuid4().hex[:12]
        futures = [
            client.submit(
                _stage_group,
                publication.area,
                i,
                files,
                output,
                group,
                staging,
                key=f"kiv-stage-{token}-{i}",
                pure=False,
            )
            for i, group in enumerate(groups)
        ]
        try:
            if show_progress:
                from distributed import progress

                progress(futures)
            results = client.gather(futures)
        except BaseException:
            client.cancel(futures, force=True)
            _wait_for_running(client, {future.key for future in futures})
            raise
        return publication.publish(
            [r["staged"] for r in results], [json.dumps(r["part"]) for r in results], files, output, **keywords
        )
    finally:
        publication.close()
