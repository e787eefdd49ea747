"""How a cluster build splits a run's bundles into tasks: groups balanced by their work, each
within the memory one task may use.

A bundle's files depend only on its own planes, so any partition of the bundles writes the same
bytes; the plan only decides how long the build takes and whether each task fits. The memory a
group's build holds is modelled on what bench/cluster_bench.py measures of one-process builds:
a fixed part, plus the group's plane table (cells x frames x planes, one byte each) times a
factor for the outputs it writes, plus the frame of 64-bit values each extraction thread decodes.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

# A build's peak resident memory as bench/cluster_bench.py measures one-process builds of the
# 1440 x 721 run (fitted over 8, 16 and 24 leads): a fixed part of the process (the interpreter,
# the libraries, the pools) of 130 to 175 MB, plus 1.06 times the plane table for the stores
# alone, about the same with a series store or with variants (which add some 25 MB to the
# fixed part), and 1.44 times with containers. Rounded up: the budget is a bound, not a forecast.
FIXED_BYTES = 175_000_000
STORE_FACTOR = 1.1  # the stores alone
SERIES_EXTRA = 0.05  # a bundle that also gets a series store
VARIANTS_EXTRA = 0.1  # the reduced-resolution variants
CONTAINER_EXTRA = 0.4  # the .kiv containers
# Each extraction thread holds a frame's fields of the group as 64-bit values while it
# quantizes them.
FRAME_BYTES_PER_VALUE = 8


@dataclass(frozen=True)
class BundleCost:
    """One bundle's share of the build: its one-byte plane table and whether it gets a series
    store."""

    bundle: str
    cells: int
    frames: int
    planes: int
    series: bool = False

    @property
    def table_bytes(self) -> int:
        return self.cells * self.frames * self.planes


@dataclass(frozen=True)
class MemoryModel:
    """What a group's build holds, from the build's options."""

    variants: bool
    container: bool
    extract_workers: int

    def factor(self, cost: BundleCost) -> float:
        return (
            STORE_FACTOR
            + SERIES_EXTRA * cost.series
            + VARIANTS_EXTRA * self.variants
            + CONTAINER_EXTRA * self.container
        )

    def bytes(self, group: Sequence[BundleCost]) -> int:
        table = sum(self.factor(cost) * cost.table_bytes for cost in group)
        frame = sum(cost.cells * cost.planes for cost in group) * FRAME_BYTES_PER_VALUE
        return int(FIXED_BYTES + table + self.extract_workers * frame)


class PlanError(RuntimeError):
    """A bundle no task can build within the memory a task may use."""


def _megabytes(count: float) -> str:
    return f"{count / 1e6:,.0f} MB"


def plan_groups(
    costs: Sequence[BundleCost], workers: int, memory_per_task: int | None, model: MemoryModel
) -> list[list[str]]:
    """The bundles in groups: at least ``workers`` of them (while there are bundles to share),
    balanced by plane table, each within ``memory_per_task`` bytes by ``model`` (no bound when
    None). Each group keeps the bundles in the order given, and groups are ordered by their
    first bundle, so the same run on the same cluster is always split alike."""
    for cost in costs:
        need = model.bytes([cost])
        if memory_per_task is not None and need > memory_per_task:
            raise PlanError(
                f"the {cost.bundle} bundle needs about {_megabytes(need)} to build "
                f"({cost.cells} cells x {cost.frames} frames x {cost.planes} planes), more than the "
                f"{_megabytes(memory_per_task)} a task may use; give the workers more memory or "
                "build fewer leads"
            )
    order = {cost.bundle: i for i, cost in enumerate(costs)}
    groups: list[list[BundleCost]] = [[] for _ in range(min(max(workers, 1), len(costs)))]
    # Largest first into the lightest group that still fits: the classic greedy balance, with
    # ties broken by position so that the split never depends on anything but the inputs.
    for cost in sorted(costs, key=lambda c: (-c.table_bytes, order[c.bundle])):
        fitting = [
            group for group in groups if memory_per_task is None or model.bytes([*group, cost]) <= memory_per_task
        ]
        if not fitting:
            groups.append([])
            fitting = groups[-1:]
        min(fitting, key=lambda g: sum(c.table_bytes for c in g)).append(cost)
    ordered = [sorted(group, key=lambda c: order[c.bundle]) for group in groups if group]
    ordered.sort(key=lambda group: order[group[0].bundle])
    return [[cost.bundle for cost in group] for group in ordered]
