"""Whole builds of the ecmwf and aifs sources from runs packed as ECMWF packs them (CCSDS,
which GDAL here cannot open): the codes of every plane are those of the values ecCodes decodes
from the same files, taken through the source's unit conversion and quantized by the engine."""

import eccodes
import numpy as np
import pytest
from kiv import _native

zarr = pytest.importorskip("zarr")

# The planes a build of tmp2m, prmsl and wind10m stores, and the conversion of each from the
# unit ecCodes decodes (kelvin, pascals, metres per second) to the stored one.
PLANES = {
    "tmp2m": ("tmp2m", "2t", lambda kelvin: np.clip(kelvin - 273.15, -60, 50)),
    "prmsl": ("prmsl", "msl", lambda pascals: pascals / 100),
    "ugrd10m": ("wind10m", "10u", lambda speed: np.clip(speed, -64, 64)),
    "vgrd10m": ("wind10m", "10v", lambda speed: np.clip(speed, -64, 64)),
}
LEADS = {"ecmwf": [0, 3, 6], "aifs": [0, 6, 12]}


def run_files(input_files, source):
    folder = input_files / "ccsds_runs" / source
    return [folder / f"20240501000000-{hour}h-oper-fc.grib2" for hour in LEADS[source]]


def eccodes_values(path):
    """short name -> values of the file as ecCodes decodes them, rows north first."""
    found = {}
    with open(path, "rb") as stream:
        while (handle := eccodes.codes_grib_new_from_file(stream)) is not None:
            try:
                shape = (eccodes.codes_get(handle, "Nj"), eccodes.codes_get(handle, "Ni"))
                name = eccodes.codes_get(handle, "shortName")
                found[name] = eccodes.codes_get_values(handle).reshape(shape)
            finally:
                eccodes.codes_release(handle)
    return found


@pytest.mark.parametrize("source", ["ecmwf", "aifs"])
@pytest.mark.parametrize("profile", ["quality", "compact"])
def test_codes_are_ecCodes_values_quantized(input_files, tmp_path, source, profile):
    files = run_files(input_files, source)
    out = tmp_path / "out"
    report = _native.convert_bin(
        files,
        out,
        model=source,
        profile=profile,
        skip_variants=True,
        bundle_ids=["tmp2m", "prate", "prmsl", "wind10m"],
        expected_hours=LEADS[source][-1],
        zstd_level=3,
    )
    assert report["model"] == source.upper()
    published = {entry["variable"] for entry in report["bundles"]}
    assert published == {"tmp2m", "prate", "prmsl", "wind10m"}

    decoded = [eccodes_values(path) for path in files]
    for variable, (bundle, short_name, convert) in PLANES.items():
        stored = zarr.open_consolidated(str(out / f"{bundle}.zarr"), mode="r")[variable][...]
        assert stored.shape == (len(files),) + decoded[0][short_name].shape, variable
        for frame, values in enumerate(decoded):
            plane = np.ascontiguousarray(convert(values[short_name]), dtype=np.float64)
            expected = _native.quantize(profile, variable, plane.ravel()).reshape(plane.shape)
            np.testing.assert_array_equal(stored[frame], expected, err_msg=f"{variable} at lead {LEADS[source][frame]}")


def test_the_bytes_do_not_depend_on_extract_workers(input_files, tmp_path):
    files = run_files(input_files, "ecmwf")
    outputs = []
    for workers in (1, 2):
        out = tmp_path / f"workers{workers}"
        _native.convert_bin(
            files,
            out,
            model="ecmwf",
            skip_variants=True,
            container=True,
            bundle_ids=["tmp2m", "prate"],
            expected_hours=6,
            zstd_level=3,
            extract_workers=workers,
        )
        outputs.append({p.relative_to(out): p.read_bytes() for p in out.rglob("*") if p.is_file()})
    assert outputs[0] == outputs[1]
