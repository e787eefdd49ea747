"""The main job on a sample run: `make demo` (or: python tools/demo.py [directory]).

On first use a synthetic GFS run (hourly leads 0-24 on a 2.5-degree global grid) is written
with ecCodes under the directory; it is then converted into Zarr stores, `.kiv` containers,
posters, a manifest and a latest pointer, with the build's progress lines on standard error.
"""

import pathlib
import sys
import time

import gfs_run
import numpy as np
from kiv import _native

import zarr

BUNDLES = ["tmp2m", "prate", "prmsl", "wind10m"]


def main(directory):
    root = pathlib.Path(directory).resolve()
    run = root / "gfs.20240501" / "00"
    stamp = run / ".complete"
    generator = pathlib.Path(gfs_run.__file__)
    if not stamp.exists() or stamp.stat().st_mtime < generator.stat().st_mtime:
        print(f"writing a synthetic GFS run into {run} ...")
        gfs_run.write_run(run)
        stamp.touch()
    out = root / "bundles"
    manifest = out / "manifest.json"
    latest = root / "latest.json"

    started = time.perf_counter()
    report = _native.convert_bin(
        [run],
        out,
        bundle_ids=BUNDLES,
        expected_hours=24,
        container=True,
        series_bundle_ids=["tmp2m"],
        manifest_path=manifest,
        latest_path=latest,
        run_id="2024050100",
        force=True,
        verbose=True,
    )
    elapsed = time.perf_counter() - started

    print(
        f"\n{report['model']} run converted in {elapsed:.2f} s "
        f"({report['grid']['width']} x {report['grid']['height']} cells, profile {report['profile']}, "
        f"zstd {report['zstdLevel']} with libzstd {report['zstdVersion']})"
    )
    print("\nbundles:")
    for entry in report["bundles"]:
        store = entry["zarr"]
        print(
            f"  {entry['variable']:<8} {pathlib.Path(store['path']).name:<22} {store['byteLength'] / 1e3:8.1f} kB"
            f"   {pathlib.Path(entry['output']).name:<14} {entry['byteLength'] / 1e3:8.1f} kB"
        )
    for entry in report["variants"]:
        print(
            f"  {entry['variable']:<8} {pathlib.Path(entry['zarr']['path']).name:<22} "
            f"{entry['zarr']['byteLength'] / 1e3:8.1f} kB   ({entry['width']} x {entry['height']})"
        )
    print(
        f"  total {report['byteLength'] / 1e6:.2f} MB; 2 m temperature max error "
        f"{report['temperatureMaxAbsError']:.3f} C, 10 m wind {report['windMaxAbsError']:.3f} m/s"
    )

    # One cell's series, decoded from the store through its published codebook.
    group = zarr.open_consolidated(str(out / "tmp2m.zarr"), mode="r")
    document = group.attrs["kiv"]
    variable = next(v for v in document["variables"] if v["id"] == "tmp2m")
    quantization = variable["quantization"]
    grid = document["grid"]
    row = round((40.0 - grid["firstLatitude"]) / grid["latitudeStep"])
    column = round((10.0 - grid["firstLongitude"]) / grid["longitudeStep"])
    codes = np.asarray(group["tmp2m"][:, row, column])
    celsius = quantization["offset"] + quantization["scale"] * codes.astype(np.float64)
    latitude = float(group["latitude"][row])
    longitude = float(group["longitude"][column])
    print(f"\n2 m temperature at {latitude:.1f}, {longitude:.1f} (C), hours 0-24:")
    print("  " + " ".join(f"{value:.1f}" for value in celsius))

    print(f"\nmanifest: {manifest}")
    print(f"latest pointer: {latest}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/demo")
