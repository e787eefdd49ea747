"""The cluster build's planner: every bundle in exactly one group, at least a group per worker
while bundles last, each group within the budget, the same split for the same run."""

import pytest
from kiv._groups import BundleCost, MemoryModel, PlanError, plan_groups

GFS = 1440 * 721
# A run's bundles as the build selects them: unequal plane counts, one on a smaller grid.
COSTS = [
    BundleCost("tmp2m", GFS, 209, 1, series=True),
    BundleCost("prate", GFS, 209, 1),
    BundleCost("wind10m", GFS, 209, 2),
    BundleCost("wind100m", GFS, 209, 2),
    BundleCost("prmsl", GFS, 209, 1),
    BundleCost("wave", 720 * 361, 209, 2),
    BundleCost("gust", GFS, 209, 1),
]
MODEL = MemoryModel(variants=True, container=True, extract_workers=1)


@pytest.mark.parametrize(
    "workers, budget",
    [(1, None), (2, None), (4, None), (16, None), (2, MODEL.bytes(COSTS[2:4])), (8, MODEL.bytes(COSTS[2:3]))],
)
def test_the_groups_cover_the_bundles_once_in_their_order_and_fit(workers, budget):
    groups = plan_groups(COSTS, workers, budget, MODEL)
    order = [cost.bundle for cost in COSTS]
    assert sorted(b for group in groups for b in group) == sorted(order)
    assert len(groups) >= min(workers, len(COSTS))
    for group in groups:
        assert group == sorted(group, key=order.index)
        assert budget is None or MODEL.bytes([c for c in COSTS if c.bundle in group]) <= budget
    assert [order.index(group[0]) for group in groups] == sorted(order.index(group[0]) for group in groups)
    assert plan_groups(list(COSTS), workers, budget, MODEL) == groups


def test_the_work_is_balanced_as_far_as_whole_bundles_allow():
    groups = plan_groups(COSTS, 2, None, MODEL)
    planes = {cost.bundle: cost.table_bytes for cost in COSTS}
    loads = sorted(sum(planes[b] for b in group) for group in groups)
    assert loads[1] - loads[0] <= max(planes.values())


def test_a_bundle_larger_than_the_budget_is_named_with_what_it_needs():
    need = MODEL.bytes(COSTS[2:3])
    with pytest.raises(
        PlanError,
        match=r"^the wind10m bundle needs about [\d,]+ MB to build "
        r"\(1038240 cells x 209 frames x 2 planes\), more than the 700 MB",
    ):
        plan_groups(COSTS, 2, min(need - 1, 700_000_000), MODEL)


def test_the_memory_counts_each_output_kind_and_every_extraction_thread():
    one = BundleCost("tmp2m", GFS, 209, 1)
    bare = MemoryModel(variants=False, container=False, extract_workers=1)
    assert bare.bytes([one]) < MemoryModel(variants=True, container=False, extract_workers=1).bytes([one])
    assert bare.bytes([one]) < MemoryModel(variants=False, container=True, extract_workers=1).bytes([one])
    assert bare.bytes([one]) < bare.bytes([BundleCost("tmp2m", GFS, 209, 1, series=True)])
    assert bare.bytes([one]) < MemoryModel(variants=False, container=False, extract_workers=4).bytes([one])
