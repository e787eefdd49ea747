"""write_store from Python, and the stores it writes as zarr-python and xarray see them."""

import json
import os
import re

import numpy as np
import pytest
from kiv import _native

zarr = pytest.importorskip("zarr")

RUN_TIME = "2025-03-01T06:00:00Z"
SCALE, OFFSET, NODATA = 0.5, -40.0, 255


def metadata(width, height, offsets, ids):
    """A schema version 3 document with a linear quantization per variable."""
    steps = sorted({b - a for a, b in zip(offsets, offsets[1:])})
    time = {"unitSeconds": 3600, "firstFrameOffset": offsets[0], "frameCount": len(offsets)}
    if len(steps) > 1:
        time["frameOffsets"] = list(offsets)
    else:
        time["frameStep"] = steps[0] if steps else 1
    variables = [
        {
            "numericId": i + 1,
            "id": name,
            "label": f"Field {name}",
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
                "offset": OFFSET,
                "scale": SCALE,
                "minimumCode": 0,
                "maximumCode": 200,
                "nodataCode": NODATA,
            },
        }
        for i, name in enumerate(ids)
    ]
    return {
        "schemaVersion": 3,
        "model": "test",
        "product": "synthetic",
        "runTime": RUN_TIME,
        "profile": "quality",
        "time": time,
        "grid": {
            "width": width,
            "height": height,
            "layout": "row-major",
            "rowOrder": "north-to-south",
            "columnOrder": "west-to-east",
            "firstLongitude": -180.0,
            "firstLatitude": 90.0,
            "longitudeStep": 360.0 / width,
            "latitudeStep": -180.0 / (height - 1),
            "wrapLongitude": True,
        },
        "variables": variables,
    }


class Bundle:
    """Smooth codes of a few variables, with some nodata cells."""

    def __init__(self, width=37, height=21, offsets=(0, 3, 6, 9, 12, 15, 18), ids=("tmp2m", "prate")):
        self.width, self.height, self.offsets, self.ids = width, height, list(offsets), list(ids)
        y, x = np.mgrid[0:height, 0:width]
        self.codes = {}
        for v, name in enumerate(ids):
            frames = []
            for f in range(len(offsets)):
                field = 100 + 60 * np.sin(x / 5.0 + 0.3 * f + v) * np.cos(y / 4.0 - 0.2 * f)
                plane = np.clip(field, 0, 200).astype(np.uint8)
                plane[(y + x + f) % 17 == 0] = NODATA
                frames.append(plane)
            self.codes[name] = np.stack(frames)
        self.document = json.dumps(metadata(width, height, self.offsets, self.ids))

    def variables(self):
        return [(name, name == "tmp2m", [plane.ravel() for plane in self.codes[name]]) for name in self.ids]

    def write(self, path, tile=(16, 8), **options):
        return _native.write_store(self.document, self.variables(), tile, path, **options)


LAYOUTS = {
    "tiled": {},
    "tiled-delta": {"delta": True},
    "series-delta": {"delta": True, "series": True},
    "series-wide-block": {"delta": True, "series": True, "block": (40, 5)},
}


@pytest.fixture(scope="module")
def bundle():
    return Bundle()


@pytest.mark.parametrize("layout", LAYOUTS)
def test_zarr_python_reads_every_code(tmp_path, bundle, layout):
    path = tmp_path / "store.zarr"
    report = bundle.write(path, **LAYOUTS[layout])
    group = zarr.open_consolidated(str(path), mode="r")
    for name in bundle.ids:
        array = group[name]
        assert array.shape == bundle.codes[name].shape
        assert array.dtype == np.uint8
        np.testing.assert_array_equal(array[...], bundle.codes[name])
        # A single cell over the whole axis, as a series client reads it.
        np.testing.assert_array_equal(array[:, 20, 36], bundle.codes[name][:, 20, 36])
    np.testing.assert_array_equal(group["time"][...], np.array(bundle.offsets) * 3600)
    assert report["delta"] == LAYOUTS[layout].get("delta", False)


def test_padded_chunks_hold_nodata(tmp_path):
    # One frame in six-frame chunks: zarr-python must see the frame, and the
    # codec must undo the differences of the five padding frames.
    small = Bundle(width=9, height=4, offsets=(0,))
    small.write(tmp_path / "one.zarr", tile=(9, 4), delta=True)
    group = zarr.open_consolidated(str(tmp_path / "one.zarr"), mode="r")
    np.testing.assert_array_equal(group["tmp2m"][...], small.codes["tmp2m"])
    meta = json.loads((tmp_path / "one.zarr" / "tmp2m" / "zarr.json").read_text())
    inner = meta["codecs"][0]["configuration"]
    assert inner["chunk_shape"] == [6, 4, 9]
    assert [codec["name"] for codec in inner["codecs"]] == ["kiv.delta", "bytes", "zstd"]


@pytest.mark.parametrize("layout", ["tiled", "series-delta"])
def test_xarray_opens_with_dimensions_time_and_cf_decoding(tmp_path, bundle, layout):
    xr = pytest.importorskip("xarray")
    path = tmp_path / "store.zarr"
    bundle.write(path, **LAYOUTS[layout])
    with xr.open_zarr(str(path), consolidated=True) as dataset:
        assert dataset["tmp2m"].dims == ("time", "latitude", "longitude")
        expected_times = np.datetime64("2025-03-01T06:00:00") + np.array(bundle.offsets) * np.timedelta64(1, "h")
        np.testing.assert_array_equal(dataset["time"].values, expected_times.astype("datetime64[ns]"))
        np.testing.assert_allclose(dataset["latitude"].values, 90.0 - 9.0 * np.arange(bundle.height))
        np.testing.assert_allclose(dataset["longitude"].values, -180.0 + 360.0 / 37 * np.arange(bundle.width))
        for name in bundle.ids:
            codes = bundle.codes[name]
            physical = np.where(codes == NODATA, np.nan, codes * SCALE + OFFSET)
            np.testing.assert_allclose(dataset[name].values, physical)
        assert dataset.attrs["kiv"]["runTime"] == RUN_TIME


def test_report_and_bytes_independent_of_workers(tmp_path, bundle):
    reports = []
    for workers in (1, 4):
        reports.append(bundle.write(tmp_path / f"w{workers}.zarr", workers=workers))
    trees = []
    for workers in (1, 4):
        root = tmp_path / f"w{workers}.zarr"
        trees.append({str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()})
    assert trees[0] == trees[1]
    report = reports[0]
    assert list(report) == [
        "path",
        "byteLength",
        "crc32",
        "delta",
        "indexLocation",
        "arrays",
        "chunkCount",
        "comparableChunks",
        "identicalChunks",
        "zstdVersion",
    ]
    assert report["path"] == str(tmp_path / "w1.zarr")
    assert report["byteLength"] == sum(len(b) for b in trees[0].values())
    assert list(report["arrays"]) == ["tmp2m", "prate", "time", "latitude", "longitude"]
    assert re.fullmatch(r"[0-9a-f]{8}", report["crc32"])
    assert re.fullmatch(r"\d+\.\d+\.\d+", report["zstdVersion"])
    assert report["chunkCount"] == 2 * 2 * 3 * 3
    assert {k: v for k, v in report.items() if k != "path"} == {k: v for k, v in reports[1].items() if k != "path"}


def test_failures_raise_runtime_error_and_leave_files_alone(tmp_path, bundle):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"keep")
    with pytest.raises(RuntimeError, match="exists and is not a directory"):
        bundle.write(blocker)
    assert blocker.read_bytes() == b"keep"

    reversed_codes = list(reversed(bundle.variables()))
    with pytest.raises(RuntimeError, match="^the codes do not name the metadata's variables in order$"):
        _native.write_store(bundle.document, reversed_codes, (16, 8), tmp_path / "r.zarr")
    assert not (tmp_path / "r.zarr").exists()

    with pytest.raises(RuntimeError, match="^metadata is not JSON: "):
        _native.write_store("{", bundle.variables(), (16, 8), tmp_path / "j.zarr")
    # The document is the first argument converted, so it is refused before the others.
    with pytest.raises(RuntimeError, match="^metadata is not JSON: "):
        _native.write_store("{", "tmp2m", (16, 8, 1), tmp_path / "j.zarr")

    with pytest.raises(RuntimeError, match="^a series block must be two positive cell counts$"):
        bundle.write(tmp_path / "b.zarr", series=True, block=(0, 8))

    # A refused write touches nothing; the next write makes the store.
    short = [(name, previous, planes[:-1]) for name, previous, planes in bundle.variables()]
    with pytest.raises(RuntimeError, match="^tmp2m: 6 planes for an axis of 7 frames$"):
        _native.write_store(bundle.document, short, (16, 8), tmp_path / "p.zarr")
    assert not (tmp_path / "p.zarr").exists()
    bundle.write(tmp_path / "p.zarr")
    group = zarr.open_consolidated(str(tmp_path / "p.zarr"), mode="r")
    np.testing.assert_array_equal(group["prate"][...], bundle.codes["prate"])


def test_argument_conversion(tmp_path, bundle):
    variables = bundle.variables()
    with pytest.raises(TypeError, match="variables"):
        _native.write_store(bundle.document, "tmp2m", (16, 8), tmp_path / "a.zarr")
    with pytest.raises(TypeError, match="variables"):
        _native.write_store(bundle.document, [("tmp2m", True, "abc")], (16, 8), tmp_path / "a.zarr")
    with pytest.raises(TypeError, match="variables"):
        _native.write_store(bundle.document, [("tmp2m", True, [[1, 2, 3]])], (16, 8), tmp_path / "a.zarr")
    strided = [(name, previous, list(planes)) for name, previous, planes in variables]
    strided[0][2][0] = np.zeros(2 * bundle.width * bundle.height, np.uint8)[::2]
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        _native.write_store(bundle.document, strided, (16, 8), tmp_path / "a.zarr")
    with pytest.raises(OverflowError):
        _native.write_store(bundle.document, variables, (-1, 8), tmp_path / "a.zarr")
    with pytest.raises(TypeError, match="tile"):
        _native.write_store(bundle.document, variables, (16, 8, 1), tmp_path / "a.zarr")
    with pytest.raises(TypeError):
        _native.write_store(bundle.document, variables, (16, 8), tmp_path / "a.zarr", True)
    # workers 0 is a one-thread pool; a path-like path is accepted.
    report = _native.write_store(bundle.document, variables, (16, 8), tmp_path / "z.zarr", workers=0)
    assert report["chunkCount"] == 36
    assert os.path.isdir(tmp_path / "z.zarr")


def test_codec_round_trip_and_configuration():
    from kiv.codecs import DeltaCodec, delta_decode, delta_encode

    rng = np.random.default_rng(7)
    codes = rng.integers(0, 256, size=(5, 3, 4), dtype=np.uint8)
    encoded = delta_encode(codes)
    np.testing.assert_array_equal(encoded[0], codes[0])
    np.testing.assert_array_equal(encoded[1:], (codes[1:].astype(int) - codes[:-1].astype(int)) % 256)
    np.testing.assert_array_equal(delta_decode(encoded), codes)
    np.testing.assert_array_equal(delta_decode(delta_encode(codes, axis=2), axis=2), codes)
    codec = DeltaCodec.from_dict({"name": "kiv.delta", "configuration": {"axis": 0}})
    assert codec.to_dict() == {"name": "kiv.delta", "configuration": {"axis": 0}}
    with pytest.raises(ValueError):
        DeltaCodec(axis=-1)
    assert codec.compute_encoded_size(10, None) == 10


def test_report_path_decodes_like_python(tmp_path, bundle):
    # Undecodable bytes in the path are shown as Python's "replace" decoding shows them.
    for raw in (b"caf\xe9", b"cut\xe2\x82short", b"surrogate\xed\xa0\x80"):
        path = tmp_path / os.fsdecode(raw + b".zarr")
        report = bundle.write(path)
        assert report["path"] == os.fsencode(path).decode("utf-8", "replace")


def test_a_rewrite_never_destroys_what_it_cannot_replace(tmp_path, bundle, monkeypatch):
    # A rewrite with one plane a code short leaves the previous good store whole.
    store = tmp_path / "good.zarr"
    bundle.write(store)
    before = {p.relative_to(store): p.read_bytes() for p in store.rglob("*") if p.is_file()}
    short = [(name, previous, list(planes)) for name, previous, planes in bundle.variables()]
    short[1][2][3] = short[1][2][3][:-1]
    with pytest.raises(RuntimeError, match="^prate: a plane of 776 codes on a 37x21 grid$"):
        _native.write_store(bundle.document, short, (16, 8), store)
    after = {p.relative_to(store): p.read_bytes() for p in store.rglob("*") if p.is_file()}
    assert after == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["good.zarr"]

    # A directory that is not a store is refused, and left as it was.
    thesis = tmp_path / "thesis"
    (thesis / "chapters").mkdir(parents=True)
    (thesis / "chapters" / "one.tex").write_text("keep")
    with pytest.raises(RuntimeError, match="is a directory but not a store of this layout"):
        bundle.write(thesis)
    assert (thesis / "chapters" / "one.tex").read_text() == "keep"

    # The working directory and its parent are never the store.
    work = tmp_path / "work"
    (work / "keep").mkdir(parents=True)
    monkeypatch.chdir(work / "keep")
    (work / "keep" / "file").write_text("keep")
    for path in [".", "..", "", "sub/.."]:
        with pytest.raises(RuntimeError, match="is not a usable store path$"):
            bundle.write(path)
    assert (work / "keep" / "file").read_text() == "keep"
    assert sorted(p.name for p in work.iterdir()) == ["keep"]


def test_deep_or_nul_metadata_is_refused_as_json(tmp_path, bundle):
    document = json.loads(bundle.document)
    deep = bundle.document[:-1] + ',"x":' + "[" * 100000 + "]" * 100000 + "}"
    with pytest.raises(RuntimeError, match="^metadata is not JSON: "):
        _native.write_store(deep, bundle.variables(), (16, 8), tmp_path / "d.zarr")
    with pytest.raises(RuntimeError, match="^metadata is not JSON: "):
        _native.write_store(bundle.document + "\0tail", bundle.variables(), (16, 8), tmp_path / "n.zarr")
    assert not any(tmp_path.iterdir())
    assert document["variables"][0]["id"] == "tmp2m"
