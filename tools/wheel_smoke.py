"""The installed wheel on a small run: `make wheel-check` runs it in every Python it proves.

    python tools/wheel_smoke.py inputs DIR   # writes the inputs (needs ecCodes and netCDF4)
    python tools/wheel_smoke.py check DIR    # in a Python with only kiv-weather[xarray]

`check` runs `kiv convert` on the run in DIR, reads the container and the store back, opens
the store in xarray and has GDAL's GRIB and netCDF drivers report a file each. It needs
nothing of the source tree but this file, and prints one line per step and the time
`import kiv._native` takes in a fresh interpreter.
"""

import json
import pathlib
import subprocess
import sys

HOURS = 6
BUNDLES = ["tmp2m", "prate", "wind10m"]


def write_inputs(folder):
    import netCDF4
    import numpy as np

    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    import gfs_run

    gfs_run.write_run(folder / "run", hours=range(HOURS + 1))
    # Compressed and chunked, so that reading it goes through HDF5's filters.
    with netCDF4.Dataset(folder / "obs.nc", "w") as dataset:
        dataset.createDimension("y", 3)
        dataset.createDimension("x", 4)
        variable = dataset.createVariable("t", "f4", ("y", "x"), zlib=True, chunksizes=(3, 4))
        variable.units = "K"
        variable[:] = np.arange(12, dtype=np.float32).reshape(3, 4) + 270


def import_seconds():
    code = "import time; t = time.perf_counter(); import kiv._native; print(time.perf_counter() - t)"
    runs = [
        float(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout)
        for _ in range(5)
    ]
    return min(runs)


def step(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name}{': ' + detail if detail else ''}", flush=True)
    if not ok:
        sys.exit(1)


def check(folder):
    import numpy as np
    import xarray as xr
    from kiv import _native

    out = folder / f"out-{sys.version_info.major}.{sys.version_info.minor}"
    files = sorted(str(path) for path in (folder / "run").glob("*.grib2"))
    command = [
        sys.executable,
        "-m",
        "kiv",
        "convert",
        *files,
        "-o",
        str(out),
        "--expected-hours",
        str(HOURS),
        "--container",
        "--force",
    ]
    for bundle in BUNDLES:
        command += ["--bundle", bundle]
    converted = subprocess.run(command, capture_output=True, text=True)
    step("kiv convert", converted.returncode == 0, "" if converted.returncode == 0 else converted.stderr)

    bundle = _native.Bundle.open(out / "tmp2m.kiv")
    codes = bundle.decode(bundle.variable_ids[0], HOURS)
    step(
        "container",
        bundle.frame_count == HOURS + 1 and codes.size == bundle.plane_length and len(np.unique(codes)) > 10,
        f"{bundle!r}",
    )

    info = subprocess.run(
        [sys.executable, "-m", "kiv", "info", "--json", str(out / "prate.zarr")], capture_output=True, text=True
    )
    ids = [variable["id"] for variable in json.loads(info.stdout)["variables"]] if info.returncode == 0 else []
    step("store", ids == ["prate"] and json.loads(info.stdout).get("verified", False), f"{ids}")

    from_store = xr.open_dataset(out / "tmp2m.zarr", engine="kiv")["tmp2m"].isel(time=HOURS)
    from_container = xr.open_dataset(out / "tmp2m.kiv", engine="kiv")["tmp2m"].isel(time=HOURS)
    kelvin = float(from_store.mean()) + 273.15
    step(
        "xarray",
        bool((from_store == from_container).all()) and 200 < kelvin < 320,
        f"mean 2 m temperature {kelvin:.1f} K",
    )

    grib = _native.gdal_info(str(next((folder / "run").iterdir())))
    step(
        "GDAL GRIB",
        grib["coordinateSystem"]["wkt"].startswith("GEOGCRS[")
        and grib["bands"][0]["metadata"][""]["GRIB_ELEMENT"] != "",
    )
    band = _native.gdal_info(f'NETCDF:"{folder / "obs.nc"}":t')["bands"][0]
    step("GDAL netCDF", band["unit"] == "K")

    print(f"import kiv._native: {import_seconds() * 1e3:.0f} ms (best of 5, fresh interpreter)")


if __name__ == "__main__":
    action, directory = sys.argv[1], pathlib.Path(sys.argv[2]).resolve()
    {"inputs": write_inputs, "check": check}[action](directory)
