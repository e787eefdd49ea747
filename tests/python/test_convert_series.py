"""convert_bin over a NetCDF observation series: a radar run directory written by netCDF4
becomes stores that zarr-python and xarray open, holding the codes `quantize` gives for the
values the series was written with, on the radar's time slots."""

import importlib.util

import numpy as np
import pytest
from conftest import ROOT
from kiv import _native

zarr = pytest.importorskip("zarr")

# A cell the radar never measured (NaN) reads as the low end of reflectivity's range: no echo.
NO_ECHO = 0.0

REPORT_KEYS = [
    "outputDir",
    "model",
    "grid",
    "profile",
    "zstdLevel",
    "zstdVersion",
    "bundles",
    "variants",
    "posters",
    "videos",
    "byteLength",
    "temperatureMaxAbsError",
    "temperatureClampedPoints",
    "precipitationOverflowPoints",
]


def fixture_module():
    path = ROOT / "tests" / "fixtures" / "series_run_fixtures.py"
    spec = importlib.util.spec_from_file_location("series_run_fixtures", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def radar(input_files, tmp_path_factory):
    out = tmp_path_factory.mktemp("radar") / "bundles"
    report = _native.convert_bin(
        [input_files / "series_runs" / "radar"], out, model="cma", zstd_level=3, container=True
    )
    return report, out


def test_report_of_a_radar_series(radar):
    report, out = radar
    assert list(report) == REPORT_KEYS
    assert report["model"] == "CMA-RADAR"
    grid = report["grid"]
    assert (grid["width"], grid["height"]) == (6, 4)
    assert (grid["firstLongitude"], grid["firstLatitude"]) == (10.0, 50.0)
    assert [entry["variable"] for entry in report["bundles"]] == ["cref"]
    assert [(entry["width"], entry["height"]) for entry in report["variants"]] == [(3, 2)]
    assert [poster["path"] for poster in report["posters"]] == [str(out / "cref.poster.bin")]
    assert report["byteLength"] == report["bundles"][0]["byteLength"]


def test_stores_hold_the_codes_quantize_gives(radar):
    _, out = radar
    series = fixture_module()
    codes = zarr.open_consolidated(str(out / "cref.zarr"), mode="r")["cref"][...]
    steps = len(series.RADAR_MINUTES)
    assert codes.shape == (steps, *series.SHAPE)
    for step in range(steps):
        values = np.nan_to_num(series.radar_values(step).astype(np.float64), nan=NO_ECHO)
        expected = _native.quantize("quality", "cref", values.ravel())
        np.testing.assert_array_equal(codes[step].ravel(), expected, err_msg=f"step {step}")
    # The container carries the same codes.
    bundle = _native.Bundle.open(out / "cref.kiv")
    for step, offset in enumerate(bundle.frame_offsets):
        np.testing.assert_array_equal(np.asarray(bundle.decode(1, offset)), codes[step].ravel())
    # The half variant samples every second row and column.
    half = zarr.open_consolidated(str(out / "cref.half.zarr"), mode="r")["cref"][...]
    np.testing.assert_array_equal(half, codes[:, ::2, ::2])


def test_xarray_sees_the_radar_slots_and_reflectivity(radar):
    xr = pytest.importorskip("xarray")
    _, out = radar
    series = fixture_module()
    with xr.open_zarr(str(out / "cref.zarr"), consolidated=True) as dataset:
        reflectivity = dataset["cref"].load()
    assert reflectivity.dims == ("time", "latitude", "longitude")
    # Scans at 10:02, 10:08 and 10:14 fall in the six-minute slots from 10:00.
    assert [str(t)[:19] for t in reflectivity["time"].values] == [
        "2024-07-03T10:00:00",
        "2024-07-03T10:06:00",
        "2024-07-03T10:12:00",
    ]
    np.testing.assert_array_equal(reflectivity["latitude"].values, series.LATITUDES)
    np.testing.assert_array_equal(reflectivity["longitude"].values, series.LONGITUDES)
    # Within half a step (0.5 dBZ) of what was written, clamped to the range 0 to 80 dBZ.
    for step in range(len(series.RADAR_MINUTES)):
        written = np.clip(np.nan_to_num(series.radar_values(step), nan=NO_ECHO), 0.0, 80.0)
        np.testing.assert_allclose(reflectivity.values[step], written, rtol=0, atol=0.25 + 1e-6)
