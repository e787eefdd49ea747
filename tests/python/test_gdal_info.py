"""gdal_info: GDAL's information report of one dataset, as Python objects."""

import math
import re

import pytest
from kiv import _native


def test_a_grib_file_reports_its_grid_and_every_band_in_order(input_files):
    report = _native.gdal_info(str(input_files / "three_bands.grib2"))
    assert list(report) == ["size", "geoTransform", "coordinateSystem", "metadata", "bands"]
    assert report["size"] == [4, 3]
    assert report["geoTransform"] == [9.5, 1.0, 0.0, 50.5, 0.0, -1.0]
    assert report["coordinateSystem"]["wkt"].startswith("GEOGCRS[")
    assert report["metadata"] == {"": {}}
    assert [band["band"] for band in report["bands"]] == [1, 2, 3]
    first = report["bands"][0]
    assert list(first) == ["band", "description", "metadata"]
    grib = first["metadata"][""]
    assert list(grib) == sorted(grib)
    assert grib["GRIB_ELEMENT"] == "TMP" and grib["GRIB_SHORT_NAME"] == "2-HTGL"


def test_path_like_names_and_netcdf_connection_strings(input_files):
    by_path = _native.gdal_info(input_files / "three_bands.grib2")
    assert by_path["size"] == [4, 3]

    kelvin = _native.gdal_info(f'NETCDF:"{input_files / "packed.nc"}":t')
    band = kelvin["bands"][0]
    assert list(band) == ["band", "description", "unit", "offset", "noDataValue", "metadata"]
    assert band["unit"] == "K" and band["offset"] == 273.15
    assert isinstance(band["noDataValue"], float)

    packed = _native.gdal_info(f'NETCDF:"{input_files / "packed.nc"}":p')["bands"][0]
    assert (packed["scale"], packed["offset"], packed["noDataValue"]) == (0.5, 10.0, -999.0)


def test_nan_no_data_and_missing_georeferencing(input_files):
    nan = _native.gdal_info(str(input_files / "nan_fill.nc"))
    assert nan["bands"][0]["noDataValue"] is None
    assert "coordinateSystem" not in nan

    plain = _native.gdal_info(str(input_files / "plain.nc"))
    assert list(plain) == ["size", "metadata", "bands"]
    assert not math.isnan(plain["bands"][0]["noDataValue"])


def test_failures(input_files):
    missing = str(input_files / "absent.grib2")
    with pytest.raises(RuntimeError, match="^cannot open " + re.escape(f'"{missing}"') + ": .+"):
        _native.gdal_info(missing)
    with pytest.raises(ValueError):
        _native.gdal_info("a\0b.grib2")
    with pytest.raises(TypeError, match="name"):
        _native.gdal_info(42)
    with pytest.raises(TypeError):
        _native.gdal_info()
