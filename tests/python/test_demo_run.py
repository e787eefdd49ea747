"""The synthetic GFS run behind `make demo` and the build benchmark is written as the producer
writes its fields, so a build indexes every file by its headers without falling back to GDAL."""

import sys

from conftest import ROOT
from kiv import _native

sys.path.insert(0, str(ROOT / "tools"))
import gfs_run  # noqa: E402


def test_every_field_of_the_demo_run_is_indexed(tmp_path, capfd):
    run = tmp_path / "run"
    names = tuple(gfs_run.FIELDS) + tuple(gfs_run.MORE_FIELDS)
    gfs_run.write_run(run, width=16, height=9, hours=range(3), names=names)
    report = _native.convert_bin(
        [run],
        tmp_path / "out",
        bundle_ids=["tmp2m", "prate", "prmsl", "gust", "wind10m"],
        expected_hours=2,
        skip_variants=True,
        zstd_level=3,
        verbose=True,
    )
    log = capfd.readouterr().err
    assert "WARNING" not in log
    assert "INFO indexed 3 files\n" in log
    assert [entry["variable"] for entry in report["bundles"]] == ["tmp2m", "prate", "prmsl", "gust", "wind10m"]
