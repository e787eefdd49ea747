"""Whole builds of pressure-level bundles from runs that also hold the stratospheric level
whose value in Pa is the bundle's level in hPa (10 hPa is "1000-ISBL" to GDAL): the bundle
is built from its own level, and a run without that level is refused."""

import re

import numpy as np
import pytest
from kiv import _native

zarr = pytest.importorskip("zarr")

BUNDLES = ["hgt1000", "tmp1000"]


@pytest.fixture(scope="module")
def runs(input_files):
    return input_files / "identity_runs"


def build(run, out):
    return _native.convert_bin([run], out, bundle_ids=BUNDLES, skip_variants=True, zstd_level=3)


def codes(out, bundle):
    return zarr.open_consolidated(str(out / f"{bundle}.zarr"), mode="r")[bundle][...]


def test_the_bundle_level_is_built_from_its_own_records(runs, tmp_path, capfd):
    build(runs / "both_levels", tmp_path / "both")
    build(runs / "low_level", tmp_path / "low")
    # Both inspections agree on the run that holds both levels: no fallback.
    assert "WARNING" not in capfd.readouterr().err
    for bundle in BUNDLES:
        built = codes(tmp_path / "both", bundle)
        assert built.shape == (3, 8, 12)
        np.testing.assert_array_equal(built, codes(tmp_path / "low", bundle))


@pytest.mark.parametrize("bundle, element", [("hgt1000", "HGT"), ("tmp1000", "TMP")])
def test_a_run_without_the_level_is_refused_whichever_inspection_runs(runs, tmp_path, capfd, bundle, element):
    run = runs / "high_level"
    refusal = (
        f"expected exactly one {element} band for {bundle} in "
        f'"{re.escape(str(run))}/gfs\\.t00z\\.pgrb2\\.0p25\\.f00[0-2]\\.grib2", found 0'
    )
    with pytest.raises(RuntimeError, match=f"^{refusal}$"):
        _native.convert_bin([run], tmp_path / "out", bundle_ids=[bundle], skip_variants=True)
    # The header index refused first, in the same words.
    warning = f"WARNING GRIB2 header index unavailable \\({refusal}\\); falling back"
    assert re.search(warning, capfd.readouterr().err)
    assert not (tmp_path / "out" / f"{bundle}.zarr").exists()
