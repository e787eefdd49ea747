"""write_store against zarr-python writing the same codes with the same
sharding and Zstandard level 15, for both layouts a build writes: the tiled
store (one shard of 6 x 256 x 512 chunks) and the series store (one shard of
whole-axis x 8 x 8 chunks).

Prints the time ratio write_store / zarr-python per layout; the target is <= 0.5.
Run: .venv/bin/python bench/store_vs_zarr_bench.py
"""

import json
import os
import shutil
import tempfile

import numpy as np
from _timing import best_of
from kiv import _native
from zarr.codecs import ZstdCodec

import zarr

WIDTH, HEIGHT, FRAMES, TILE = 1440, 721, 24, (512, 256)
LEVEL = 15
BLOCK = (8, 8)


def smooth_codes(frames, height, width, variable):
    y, x = np.mgrid[0:height, 0:width]
    longitude = 2 * np.pi * x / width
    latitude = 3.0 * y / height
    planes = []
    for f in range(frames):
        phase = 0.15 * f + 0.9 * variable
        field = (
            100
            + 60 * np.sin(2 * longitude + phase) * np.cos(latitude + 0.5 * phase)
            + 20 * np.sin(7 * longitude - 3 * latitude + phase)
        )
        planes.append(np.clip(field, 0, 200).astype(np.uint8))
    return np.stack(planes)


def document(ids):
    variables = [
        {
            "numericId": i + 1,
            "id": name,
            "label": name,
            "unit": "K",
            "parameter": {
                "discipline": 0,
                "parameterCategory": 0,
                "parameterNumber": i,
                "typeOfFirstFixedSurface": 103,
                "scaleFactorOfFirstFixedSurface": 0,
                "scaledValueOfFirstFixedSurface": 2,
            },
            "quantization": {
                "type": "linear",
                "offset": -40.0,
                "scale": 0.5,
                "minimumCode": 0,
                "maximumCode": 200,
                "nodataCode": 255,
            },
        }
        for i, name in enumerate(ids)
    ]
    return json.dumps(
        {
            "schemaVersion": 3,
            "model": "bench",
            "product": "synthetic",
            "runTime": "2025-03-01T06:00:00Z",
            "profile": "quality",
            "time": {"unitSeconds": 3600, "firstFrameOffset": 0, "frameCount": FRAMES, "frameStep": 1},
            "grid": {
                "width": WIDTH,
                "height": HEIGHT,
                "layout": "row-major",
                "rowOrder": "north-to-south",
                "columnOrder": "west-to-east",
                "firstLongitude": -180.0,
                "firstLatitude": 90.0,
                "longitudeStep": 0.25,
                "latitudeStep": -0.25,
                "wrapLongitude": True,
            },
            "variables": variables,
        }
    )


def compare(label, codes, ids, metadata, chunk, runs, **layout):
    """Times write_store and zarr-python on one layout and prints the ratio."""
    variables = [(name, name == "tmp2m", [plane.ravel() for plane in codes[name]]) for name in ids]
    workers = os.cpu_count() or 4
    shard = tuple(-(-extent // size) * size for extent, size in zip((FRAMES, HEIGHT, WIDTH), chunk))
    root = tempfile.mkdtemp(prefix="kiv-bench-")
    try:

        def ours():
            _native.write_store(metadata, variables, TILE, os.path.join(root, "ours.zarr"), workers=workers, **layout)

        def theirs():
            path = os.path.join(root, "theirs.zarr")
            shutil.rmtree(path, ignore_errors=True)
            group = zarr.open_group(path, mode="w")
            for name in ids:
                array = group.create_array(
                    name,
                    shape=codes[name].shape,
                    dtype="uint8",
                    chunks=chunk,
                    shards=shard,
                    compressors=ZstdCodec(level=LEVEL, checksum=True),
                    fill_value=255,
                )
                array[...] = codes[name]

        theirs_seconds, ours_seconds = best_of(runs, theirs, ours)
        print(
            f"{label}: write_store {WIDTH}x{HEIGHT} x {FRAMES} frames x {len(ids)} variables, level {LEVEL}, "
            f"{workers} workers: {ours_seconds:.3f} s; zarr-python {zarr.__version__}: {theirs_seconds:.3f} s; "
            f"ratio {ours_seconds / theirs_seconds:.3f} (target <= 0.5)"
        )
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ids = ["tmp2m", "prate"]
    codes = {name: smooth_codes(FRAMES, HEIGHT, WIDTH, v) for v, name in enumerate(ids)}
    metadata = document(ids)
    compare("tiled", codes, ids, metadata, (6, TILE[1], TILE[0]), runs=2)
    compare("series", codes, ids, metadata, (FRAMES, BLOCK[1], BLOCK[0]), runs=1, series=True, block=BLOCK)


if __name__ == "__main__":
    main()
