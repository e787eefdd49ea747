"""Reading a tiled store through the kiv xarray engine against the bare decompression of the
chunks it needs, zarr-python alone, and xarray's own zarr engine.

The store is a 16-lead 1440 x 721 tmp2m bundle cut in 48 x 52 tiles (420 chunks a time chunk,
delta-coded), as a GFS build writes it. One plane: the engine's time over the bare Zstandard
decompression of that plane's 420 chunks (target <= 1.5) and over the other readers. One point
series after the dataset is open: the engine's time over the bare decompression of the chunks
that hold it, and in milliseconds (target <= 2 ms).
Run: .venv/bin/python bench/store_read_bench.py
"""

import json
import os
import shutil
import tempfile

import numpy as np
import xarray as xr
from _timing import best_of_each
from kiv import _native
from numcodecs import zstd

import zarr

WIDTH, HEIGHT, FRAMES, TILE = 1440, 721, 16, (48, 52)
FRAME, ROW, COLUMN = 9, 300, 700
RUNS = 15


def temperature_codes():
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    longitude, latitude = 2 * np.pi * x / WIDTH, np.pi * y / HEIGHT
    planes = []
    for f in range(FRAMES):
        celsius = (
            30 * np.sin(latitude)
            - 15
            + 8 * np.sin(2 * longitude + 0.26 * f) * np.cos(3 * latitude)
            + 2 * np.sin(23 * longitude - 17 * latitude + f)
        )
        planes.append(_native.quantize("quality", "tmp2m", celsius.ravel()))
    return planes


def document():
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
                "firstLongitude": 0.0,
                "firstLatitude": 90.0,
                "longitudeStep": 0.25,
                "latitudeStep": -0.25,
                "wrapLongitude": True,
            },
            "variables": [
                {
                    "numericId": 1,
                    "id": "tmp2m",
                    "label": "2 meter temperature",
                    "unit": "°C",
                    "parameter": {
                        "discipline": 0,
                        "parameterCategory": 0,
                        "parameterNumber": 0,
                        "typeOfFirstFixedSurface": 103,
                        "scaleFactorOfFirstFixedSurface": 0,
                        "scaledValueOfFirstFixedSurface": 2,
                    },
                    "quantization": {
                        "type": "linear",
                        "offset": -60.0,
                        "scale": 0.5,
                        "minimumCode": 0,
                        "maximumCode": 220,
                        "nodataCode": 255,
                    },
                }
            ],
        }
    )


def chunk_bytes(path, time_chunk, rows=None, columns=None):
    """The compressed chunks of one time chunk (all of them, or those of one cell), read beforehand."""
    with open(path, "rb") as shard:
        data = shard.read()
    grid = (-(-FRAMES // 6), -(-HEIGHT // TILE[1]), -(-WIDTH // TILE[0]))
    count = grid[0] * grid[1] * grid[2]
    index = np.frombuffer(data[-16 * count - 4 : -4], dtype="<u8").reshape(count, 2)
    rows = range(grid[1]) if rows is None else rows
    columns = range(grid[2]) if columns is None else columns
    numbers = [(time_chunk * grid[1] + r) * grid[2] + c for r in rows for c in columns]
    return [data[int(index[n, 0]) : int(index[n, 0] + index[n, 1])] for n in numbers]


def main():
    root = tempfile.mkdtemp(prefix="kiv-bench-")
    try:
        path = os.path.join(root, "tmp2m.zarr")
        _native.write_store(document(), [("tmp2m", True, temperature_codes())], TILE, path, delta=True)
        shard = os.path.join(path, "tmp2m", "c", "0", "0", "0")
        plane_chunks = chunk_bytes(shard, FRAME // 6)
        cell_chunks = [chunk_bytes(shard, k, [ROW // TILE[1]], [COLUMN // TILE[0]])[0] for k in range(-(-FRAMES // 6))]
        scratch = np.empty(6 * TILE[1] * TILE[0], dtype=np.uint8)

        def bare(chunks):
            def body():
                for chunk in chunks:
                    zstd.decompress(chunk, scratch)

            return body

        engine = xr.open_dataset(path, engine="kiv")
        group = zarr.open_group(path, mode="r")
        theirs = xr.open_zarr(path, consolidated=True)
        variable = engine["tmp2m"]
        expected = group["tmp2m"][FRAME]
        assert np.array_equal(
            engine["tmp2m"].isel(time=FRAME).values,
            np.where(expected == 255, np.nan, -60 + 0.5 * expected.astype(np.float32)),
        )

        plane = best_of_each(
            RUNS,
            bare(plane_chunks),
            lambda: variable.isel(time=FRAME).values,
            lambda: group["tmp2m"][FRAME],
            lambda: theirs["tmp2m"].isel(time=FRAME).values,
        )
        print(f"{len(plane_chunks)} chunks a plane: bare decompression {plane[0] * 1e3:.1f} ms")
        print(f"plane  kiv engine / bare decompression     {plane[1] / plane[0]:6.2f}  (target <= 1.5)")
        print(f"plane  zarr-python / kiv engine             {plane[2] / plane[1]:6.2f}")
        print(f"plane  xarray zarr engine / kiv engine      {plane[3] / plane[1]:6.2f}")

        point = best_of_each(
            RUNS,
            bare(cell_chunks),
            lambda: variable.isel(latitude=ROW, longitude=COLUMN).values,
            lambda: group["tmp2m"][:, ROW, COLUMN],
            lambda: theirs["tmp2m"].isel(latitude=ROW, longitude=COLUMN).values,
        )
        print(
            f"series kiv engine {point[1] * 1e3:.2f} ms (target <= 2 ms); / bare decompression "
            f"{point[1] / point[0]:6.2f}"
        )
        print(f"series zarr-python / kiv engine             {point[2] / point[1]:6.2f}")
        print(f"series xarray zarr engine / kiv engine      {point[3] / point[1]:6.2f}")
        engine.close()
        theirs.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
