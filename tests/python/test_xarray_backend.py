"""xr.open_dataset(engine="kiv") on containers and stores written from known physical planes."""

import json

import kivfiles
import numpy as np
import pytest
from kiv import _native, bundles

xr = pytest.importorskip("xarray")
zarr = pytest.importorskip("zarr")

RUN_TIME = "2025-03-01T06:00:00Z"
NODATA = 255
LINEAR = {"type": "linear", "offset": -60.0, "scale": 0.5, "minimumCode": 0, "maximumCode": 220, "nodataCode": 255}
LOG1P = {
    "type": "log1p",
    "trace": 0.01,
    "scale": 0.05,
    "maximum": 128.0,
    "minimumCode": 1,
    "maximumCode": 253,
    "zeroCode": 0,
    "overflowCode": 254,
    "nodataCode": 255,
}


def document(width, height, offsets, unit_seconds=3600):
    steps = sorted({b - a for a, b in zip(offsets, offsets[1:])})
    time = {"unitSeconds": unit_seconds, "firstFrameOffset": offsets[0], "frameCount": len(offsets)}
    if len(steps) > 1:
        time["frameOffsets"] = list(offsets)
    else:
        time["frameStep"] = steps[0] if steps else 1
    variables = [
        (1, "tmp2m", "2 m temperature", "degC", LINEAR),
        (2, "prate", "Precipitation rate", "mm/h", LOG1P),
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
            "firstLongitude": 5.0,
            "firstLatitude": 55.0,
            "longitudeStep": 0.25,
            "latitudeStep": -0.25,
            "wrapLongitude": False,
        },
        "variables": [
            {
                "numericId": numeric,
                "id": name,
                "label": label,
                "unit": unit,
                "parameter": {
                    "discipline": 0,
                    "parameterCategory": 0,
                    "parameterNumber": numeric,
                    "typeOfFirstFixedSurface": 1,
                    "scaleFactorOfFirstFixedSurface": None,
                    "scaledValueOfFirstFixedSurface": None,
                },
                "quantization": quantization,
            }
            for numeric, name, label, unit, quantization in variables
        ],
    }


class Run:
    """Physical planes of both codebook kinds, quantized by the engine, with nodata cells."""

    def __init__(self, width=37, height=21, offsets=(0, 1, 2, 3, 5, 8, 13, 21)):
        self.width, self.height, self.offsets = width, height, list(offsets)
        self.document = document(width, height, self.offsets)
        y, x = np.mgrid[0:height, 0:width]
        rng = np.random.default_rng(7)
        self.values, self.codes = {}, {}
        for name in ("tmp2m", "prate"):
            values, codes = [], []
            for f in range(len(offsets)):
                if name == "tmp2m":
                    plane = 10 + 30 * np.sin(x / 6.0 + f) * np.cos(y / 5.0) + rng.uniform(-1, 1, x.shape)
                else:
                    # Dry cells, trace amounts, the graded range and overflow beyond the maximum.
                    plane = np.exp(rng.uniform(-8, 5.5, x.shape))
                    plane[(x + f) % 9 == 0] = 0.0
                plane[0, 0] = {"tmp2m": -80.0, "prate": 500.0}[name]
                code = _native.quantize("quality", name, plane.ravel().astype(np.float64)).reshape(plane.shape)
                missing = (x * 3 + y + f) % 11 == 0
                code[missing] = NODATA
                values.append(np.where(missing, np.nan, plane))
                codes.append(code)
            self.values[name], self.codes[name] = np.stack(values), np.stack(codes)

    def planes(self):
        return {
            (numeric, offset): self.codes[name][f].ravel()
            for numeric, name in ((1, "tmp2m"), (2, "prate"))
            for f, offset in enumerate(self.offsets)
        }

    def write_container(self, path, version):
        if version == 1:
            built = kivfiles.plane_major(self.document, self.planes(), predictors={1: kivfiles.PREVIOUS})
        else:
            built = kivfiles.tiled(self.document, self.planes(), (16, 8), groups=[(0, 5), (5, 3)])
        path.write_bytes(built.bytes())
        return path

    def write_store(self, path, **options):
        variables = [
            (name, name == "tmp2m", list(self.codes[name].reshape(len(self.offsets), -1)))
            for name in ("tmp2m", "prate")
        ]
        _native.write_store(json.dumps(self.document), variables, (16, 8), path, **options)
        return path


@pytest.fixture(scope="module")
def run():
    return Run()


@pytest.fixture(params=["v1", "v2-edge-tiles", "store", "series-store"])
def bundle_path(request, run, tmp_path):
    return write_bundle(run, tmp_path, request.param)


def write_bundle(run, tmp_path, kind):
    if kind == "v1":
        return run.write_container(tmp_path / "run.kiv", 1)
    if kind == "v2-edge-tiles":
        return run.write_container(tmp_path / "run.kiv", 2)
    if kind == "store":
        return run.write_store(tmp_path / "run.zarr", delta=True)
    return run.write_store(tmp_path / "run.series.zarr", delta=True, series=True, block=(5, 4))


def log_scale(values):
    return np.log1p(np.clip(values, 0, LOG1P["maximum"]) / LOG1P["scale"])


def test_values_are_the_quantizer_inverse_within_half_a_step(run, bundle_path):
    with xr.open_dataset(bundle_path, engine="kiv") as dataset:
        assert dict(dataset.sizes) == {"time": len(run.offsets), "latitude": run.height, "longitude": run.width}
        temperature = dataset["tmp2m"].values
        rain = dataset["prate"].values
    assert temperature.dtype == np.float32 and rain.dtype == np.float32

    expected = run.values["tmp2m"]
    missing = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(temperature), missing)
    clipped = np.clip(expected[~missing], LINEAR["offset"], LINEAR["offset"] + 220 * LINEAR["scale"])
    assert np.max(np.abs(temperature[~missing] - clipped)) <= LINEAR["scale"] / 2 + 1e-4

    expected = run.values["prate"]
    np.testing.assert_array_equal(np.isnan(rain), np.isnan(expected))
    dry = expected < LOG1P["trace"]
    over = expected > LOG1P["maximum"]
    graded = ~np.isnan(expected) & ~dry & ~over
    assert dry.any() and over.any() and graded.any()
    assert np.all(rain[dry] == 0)
    # Past the maximum: the first float32 above it, which the quantizer still calls an overflow.
    assert np.all(rain[over] == np.nextafter(np.float32(LOG1P["maximum"]), np.float32(np.inf)))
    step = (log_scale(LOG1P["maximum"]) - log_scale(LOG1P["trace"])) / (LOG1P["maximumCode"] - 1)
    assert np.max(np.abs(log_scale(rain[graded].astype(np.float64)) - log_scale(expected[graded]))) <= step / 2 + 1e-5


def test_raw_codes_on_request(run, bundle_path):
    with xr.open_dataset(bundle_path, engine="kiv", decode_codes=False) as dataset:
        for name in ("tmp2m", "prate"):
            assert dataset[name].dtype == np.uint8
            np.testing.assert_array_equal(dataset[name].values, run.codes[name])


def test_coordinates_and_attributes(run, bundle_path):
    with xr.open_dataset(bundle_path, engine="kiv") as dataset:
        expected_times = np.datetime64("2025-03-01T06:00:00") + np.array(run.offsets) * np.timedelta64(1, "h")
        np.testing.assert_array_equal(dataset["time"].values, expected_times.astype("datetime64[ns]"))
        np.testing.assert_allclose(dataset["latitude"].values, 55.0 - 0.25 * np.arange(run.height))
        np.testing.assert_allclose(dataset["longitude"].values, 5.0 + 0.25 * np.arange(run.width))
        attributes = dataset["prate"].attrs
        assert attributes["units"] == "mm/h" and attributes["long_name"] == "Precipitation rate"
        assert attributes["quantization_type"] == "log1p" and attributes["quantization_overflowCode"] == 254
        assert dataset["tmp2m"].attrs["quantization_scale"] == 0.5
        assert dataset.attrs["runTime"] == RUN_TIME
        # Selections by label reach the cell they name.
        cell = dataset["tmp2m"].sel(latitude=54.0, longitude=6.0, method="nearest")
        np.testing.assert_allclose(cell.values, dataset["tmp2m"].values[:, 4, 4])


@pytest.mark.parametrize("version", [1, 2])
def test_a_container_decodes_only_what_is_selected(run, tmp_path, monkeypatch, version):
    path = run.write_container(tmp_path / "run.kiv", version)
    calls = {"decode": 0, "series": 0}

    class Handle:
        def __init__(self, bundle):
            self._bundle = bundle

        def __getattr__(self, name):
            return getattr(self._bundle, name)

        def decode(self, *args):
            calls["decode"] += 1
            return self._bundle.decode(*args)

        def series(self, *args):
            calls["series"] += 1
            return self._bundle.series(*args)

    monkeypatch.setattr(bundles, "_open_container", lambda p: Handle(_native.Bundle.open(p)))
    with xr.open_dataset(path, engine="kiv") as dataset:
        assert calls == {"decode": 0, "series": 0}
        plane = dataset["prate"].isel(time=4).values
        assert calls == {"decode": 1, "series": 0}
        assert plane.shape == (run.height, run.width)
        cell = dataset["tmp2m"].isel(latitude=6, longitude=20).values
        # A tiled file reads one cell series; a plane-major file has none and decodes every plane.
        after_cell = {"decode": 1, "series": 1} if version == 2 else {"decode": 1 + len(run.offsets), "series": 0}
        assert calls == after_cell
        np.testing.assert_array_equal(np.isnan(cell), np.isnan(run.values["tmp2m"][:, 6, 20]))
        window = dataset["tmp2m"].isel(time=slice(2, 4), latitude=slice(0, 3)).values
        assert calls == {"decode": after_cell["decode"] + 2, "series": after_cell["series"]}
        assert window.shape == (2, 3, run.width)


def test_a_store_reads_only_the_chunks_selected(run, tmp_path, monkeypatch):
    from kiv import shard

    tiled = run.write_store(tmp_path / "run.zarr", delta=True)
    series = run.write_store(tmp_path / "run.series.zarr", delta=True, series=True, block=(5, 4))
    decoded = []
    original = shard._decompress

    def counting(*args, **kwargs):
        decoded.append(1)
        return original(*args, **kwargs)

    monkeypatch.setattr(shard, "_decompress", counting)
    with xr.open_dataset(tiled, engine="kiv") as dataset:
        assert not decoded
        dataset["tmp2m"].isel(time=7, latitude=slice(0, 8), longitude=slice(0, 16)).values
        assert len(decoded) == 1  # one tile of one time chunk
    decoded.clear()
    with xr.open_dataset(series, engine="kiv") as dataset:
        dataset["prate"].isel(latitude=10, longitude=30).values
        assert len(decoded) == 1  # one block holds the whole axis of a cell


def test_engine_is_found_without_being_named(run, tmp_path):
    path = run.write_container(tmp_path / "run.kiv", 2)
    with xr.open_dataset(path) as dataset:
        assert set(dataset.data_vars) == {"tmp2m", "prate"}
    store = run.write_store(tmp_path / "run.zarr")
    from kiv.xarray_backend import KivBackendEntrypoint

    assert KivBackendEntrypoint().guess_can_open(store)
    assert not KivBackendEntrypoint().guess_can_open(tmp_path)


@pytest.mark.parametrize(
    "content, message",
    [
        (b"not a container", "run.kiv"),
        (None, "no such bundle"),
    ],
)
def test_unreadable_bundles_are_refused_clearly(tmp_path, content, message):
    path = tmp_path / "run.kiv"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises((ValueError, FileNotFoundError), match=message):
        xr.open_dataset(path, engine="kiv")


def test_a_corrupted_plane_fails_when_read_not_when_opened(run, tmp_path):
    built = kivfiles.plane_major(run.document, run.planes(), compression=kivfiles.NONE)
    offset, length = built.payloads[3]
    built.data[offset + length // 2] ^= 0xFF
    path = tmp_path / "run.kiv"
    path.write_bytes(built.bytes())
    with xr.open_dataset(path, engine="kiv") as dataset:
        with pytest.raises(ValueError):
            dataset["tmp2m"].values


def linear(offset, scale, top):
    return {"type": "linear", "offset": offset, "scale": scale, "minimumCode": 0, "maximumCode": top, "nodataCode": 255}


def log1p(trace, scale, maximum, wide):
    top, overflow, nodata = (253, 254, 255) if wide else (125, 126, 127)
    return {
        "type": "log1p",
        "trace": trace,
        "scale": scale,
        "maximum": maximum,
        "minimumCode": 1,
        "maximumCode": top,
        "zeroCode": 0,
        "overflowCode": overflow,
        "nodataCode": nodata,
    }


# (profile, variable, its codebook as the metadata publishes it): each kind and width of codebook.
CODEBOOKS = [
    ("quality", "tmp2m", linear(-60.0, 0.5, 220)),
    ("compact", "hgt500", linear(4252.0, 16.0, 127)),
    ("quality", "cat300", linear(0.0, 0.005, 127)),
    ("quality", "soilw1", linear(-0.01, 0.005, 202)),
    ("quality", "prate", log1p(0.01, 0.05, 128.0, wide=True)),
    ("compact", "prate", log1p(0.01, 0.05, 128.0, wide=False)),
    ("quality", "aod", log1p(0.005, 0.05, 5.0, wide=True)),
    ("compact", "pm10", log1p(0.5, 5.0, 2000.0, wide=False)),
]


@pytest.mark.parametrize("kind", ["container", "store"])
@pytest.mark.parametrize("profile, name, quantization", CODEBOOKS, ids=[f"{p}-{n}" for p, n, _ in CODEBOOKS])
def test_every_code_decodes_to_a_value_that_quantizes_back_to_it(tmp_path, kind, profile, name, quantization):
    produced = np.arange(quantization["maximumCode"] + 1)
    if "overflowCode" in quantization:
        produced = np.append(produced, quantization["overflowCode"])
    codes = np.full(16 * 16, quantization["nodataCode"], dtype=np.uint8)
    codes[: produced.size] = produced
    base = document(16, 16, [0])
    variable = dict(base["variables"][0], id=name, quantization=quantization)
    base["variables"] = [variable]
    if kind == "container":
        path = tmp_path / "codes.kiv"
        path.write_bytes(kivfiles.plane_major(base, {(1, 0): codes}).bytes())
    else:
        path = tmp_path / "codes.zarr"
        _native.write_store(json.dumps(base), [(name, False, [codes])], (16, 16), path)
    with xr.open_dataset(path, engine="kiv") as dataset:
        values = dataset[name].values.ravel()
    assert np.all(np.isfinite(values[: produced.size])) and np.all(np.isnan(values[produced.size :]))
    back = _native.quantize(profile, name, values[: produced.size].astype(np.float64))
    np.testing.assert_array_equal(back, produced)


SELECTIONS = [
    (3, slice(None), slice(None)),
    (-1, slice(None), slice(None)),
    (slice(None), 10, 30),
    (slice(1, 7), slice(3, 19), slice(14, 33)),
    (slice(None, None, 3), slice(20, 2, -4), slice(None, None, 5)),
    (slice(5, 6), 0, slice(None)),
    (slice(7, 2, -1), -1, -37),
    (slice(2, 2), slice(None), 4),
]


@pytest.mark.parametrize("store", ["tiled", "tiled-delta", "series-delta"])
def test_a_store_reads_every_selection_as_zarr_python_does(run, tmp_path, store):
    options = {
        "tiled": {},
        "tiled-delta": {"delta": True},
        "series-delta": {"delta": True, "series": True, "block": (5, 4)},
    }[store]
    path = run.write_store(tmp_path / "run.zarr", **options)
    source = bundles.open_source(path)
    group = zarr.open_group(str(path), mode="r")
    for name in ("tmp2m", "prate"):
        whole = group[name][...]  # zarr-python's own reading, indexed as NumPy does
        for key in SELECTIONS:
            np.testing.assert_array_equal(source.codes(name, key), whole[key], err_msg=f"{name} {key}")
    with pytest.raises(IndexError):
        source.codes("tmp2m", (len(run.offsets), 0, 0))
    source.close()


def test_a_store_whose_shard_index_is_damaged_fails_when_read(run, tmp_path):
    path = run.write_store(tmp_path / "run.zarr")
    shard_file = path / "tmp2m" / "c" / "0" / "0" / "0"
    data = bytearray(shard_file.read_bytes())
    data[-10] ^= 0x01
    shard_file.write_bytes(bytes(data))
    with xr.open_dataset(path, engine="kiv") as dataset:
        with pytest.raises(ValueError, match="the shard index fails its CRC-32C check"):
            dataset["tmp2m"].isel(time=0).values
        assert np.isfinite(dataset["prate"].isel(time=0).values).any()


@pytest.mark.parametrize(
    "kind, chunks",
    [
        ("v1", (1, 21, 37)),
        ("v2-edge-tiles", (1, 8, 16)),
        ("store", (6, 8, 16)),
        ("series-store", (8, 4, 5)),
    ],
)
def test_chunks_follow_the_bundles_own(run, tmp_path, kind, chunks):
    pytest.importorskip("dask")
    bundle_path = write_bundle(run, tmp_path, kind)
    with xr.open_dataset(bundle_path, engine="kiv") as dataset:
        assert dataset["tmp2m"].encoding["preferred_chunks"] == dict(zip(("time", "latitude", "longitude"), chunks))
    with xr.open_dataset(bundle_path, engine="kiv", chunks={}) as dataset:
        lazy = dataset["prate"]
        assert lazy.chunks[0][0] == chunks[0] and lazy.chunks[1][0] == chunks[1] and lazy.chunks[2][0] == chunks[2]
        np.testing.assert_array_equal(lazy.values, dataset["prate"].compute().values)
        with xr.open_dataset(bundle_path, engine="kiv") as eager:
            np.testing.assert_array_equal(np.isnan(lazy.values), np.isnan(eager["prate"].values))
            np.testing.assert_array_equal(np.nan_to_num(lazy.values), np.nan_to_num(eager["prate"].values))
