"""convert_bin from Python: a whole build over a small GFS-like run written by ecCodes, its
report as a dict, the stores and containers it writes as readers see them, and the
conversion of its arguments."""

import numpy as np
import pytest
from kiv import _native

zarr = pytest.importorskip("zarr")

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
    "windMaxAbsError",
    "windClampedPoints",
]


@pytest.fixture(scope="module")
def run(input_files):
    return input_files / "convert" / "clean"


def build(run, out, **options):
    options.setdefault("bundle_ids", ["tmp2m", "prmsl", "wind10m"])
    options.setdefault("expected_hours", 3)
    options.setdefault("zstd_level", 3)
    return _native.convert_bin([run], out, **options)


def test_report_is_a_dict_in_the_build_order(run, tmp_path):
    report = build(run, tmp_path / "out", container=True, manifest_path=tmp_path / "manifest.json")
    assert list(report) == REPORT_KEYS
    assert report["model"] == "GFS"
    assert report["outputDir"] == str(tmp_path / "out")
    assert [entry["variable"] for entry in report["bundles"]] == ["tmp2m", "prmsl", "wind10m"]
    assert [entry["variable"] for entry in report["variants"]] == ["prmsl", "tmp2m", "wind10m"]
    assert [poster["path"] for poster in report["posters"]] == [str(tmp_path / "out" / "tmp2m.poster.bin")]
    assert report["videos"] == []
    assert report["byteLength"] == sum(entry["byteLength"] for entry in report["bundles"])
    assert (tmp_path / "manifest.json").is_file()


def test_stores_and_containers_hold_the_same_codes(run, tmp_path):
    out = tmp_path / "out"
    build(run, out, container=True, skip_variants=True)
    group = zarr.open_consolidated(str(out / "wind10m.zarr"), mode="r")
    bundle = _native.Bundle.open(out / "wind10m.kiv")
    assert list(bundle.variable_ids) == [1, 2]
    assert [v["id"] for v in bundle.metadata["variables"]] == ["ugrd10m", "vgrd10m"]
    for numeric, name in enumerate(["ugrd10m", "vgrd10m"], start=1):
        codes = group[name][...]
        assert codes.shape == (4, 8, 12)
        for frame, offset in enumerate(bundle.frame_offsets):
            decoded = np.asarray(bundle.decode(numeric, offset)).reshape(8, 12)
            np.testing.assert_array_equal(codes[frame], decoded)


def test_the_bytes_do_not_depend_on_extract_workers(run, tmp_path):
    # The run's fields are simple-packed: the native decoders read them, frame by frame on
    # as many threads as asked for, with no state between them.
    outputs = []
    for workers in (1, 2, 4):
        out = tmp_path / f"workers{workers}"
        build(run, out, container=True, extract_workers=workers)
        outputs.append(final_files(out))
    assert outputs[0] == outputs[1] == outputs[2]
    assert any(name.endswith(".kiv") for name in outputs[0])


def test_xarray_sees_the_physical_temperature(run, tmp_path):
    xr = pytest.importorskip("xarray")
    out = tmp_path / "out"
    build(run, out, skip_variants=True)
    with xr.open_zarr(str(out / "tmp2m.zarr"), consolidated=True) as dataset:
        temperature = dataset["tmp2m"].values
    # The run's 2 m temperature lies within 285 K +- 8 K, stored in degrees C.
    assert temperature.shape == (4, 8, 12)
    assert np.nanmin(temperature) > 285 - 8 - 273.15 - 1
    assert np.nanmax(temperature) < 285 + 8 - 273.15 + 1


def test_arguments_are_converted_or_refused(run, tmp_path):
    with pytest.raises(TypeError, match="^argument 'inputs'"):
        _native.convert_bin(str(run), tmp_path)
    with pytest.raises(TypeError, match="^argument 'bundle_ids'"):
        _native.convert_bin([run], tmp_path, bundle_ids="tmp2m")
    with pytest.raises(TypeError, match="^argument 'series_bundle_ids'"):
        _native.convert_bin([run], tmp_path, series_bundle_ids="tmp2m")
    with pytest.raises(TypeError, match="^argument 'bbox'"):
        _native.convert_bin([run], tmp_path, bbox=(1.0, 2.0, 3.0))
    with pytest.raises(TypeError, match="^argument 'bbox\\[1\\]'"):
        _native.convert_bin([run], tmp_path, bbox=(1.0, "south", 3.0, 4.0))
    with pytest.raises(OverflowError, match="^argument 'extract_workers'"):
        _native.convert_bin([run], tmp_path, extract_workers=-1)
    with pytest.raises(TypeError):
        _native.convert_bin([run], tmp_path, "quality")  # profile is keyword-only


def test_native_errors_are_runtime_errors_and_write_nothing(run, tmp_path):
    out = tmp_path / "out"
    with pytest.raises(RuntimeError, match="^a build without the container needs the store: pass zarr=True$"):
        _native.convert_bin([run], out, zarr=False, container=False)
    with pytest.raises(RuntimeError, match="^unsupported model: nam$"):
        _native.convert_bin([run], out, model="nam")
    assert not out.exists()


def test_bbox_crops_every_grid(run, tmp_path):
    report = build(run, tmp_path / "out", skip_variants=True, bbox=(12.0, 45.0, 15.0, 48.0))
    grid = report["grid"]
    assert (grid["width"], grid["height"]) == (4, 4)


BUILD_SCRIPT = """
import sys
from kiv import _native
run, out = sys.argv[1], sys.argv[2]
print("ready", flush=True)
_native.convert_bin([run], out + "/bundles", bundle_ids=["tmp2m", "prmsl", "wind10m"],
                    expected_hours=3, zstd_level=3, container=True, series_bundle_ids=["tmp2m"],
                    manifest_path=out + "/manifest.json", latest_path=out + "/latest.json",
                    run_id="r1", extract_workers=2, compress_workers=2)
"""


def final_files(root):
    """Every file under its final name (temporary siblings left out), as path -> bytes."""
    return {
        str(path.relative_to(root)): path.read_bytes()
        for path in sorted(root.rglob("*"))
        if path.is_file() and not path.name.endswith(".tmp")
    }


def assert_complete(root):
    import json
    import zlib

    for path in root.rglob("*.kiv"):
        _native.Bundle.open(path)  # validates structure and every checksum
    for path in root.rglob("*.poster.bin"):
        zlib.decompress(path.read_bytes())
    manifest = root / "manifest.json"
    if manifest.exists():
        json.loads(manifest.read_text())
    latest = root / "latest.json"
    if latest.exists():
        pointer = json.loads(latest.read_text())
        assert manifest.exists()
        assert pointer["manifestCrc32"] == f"{zlib.crc32(manifest.read_bytes()):08x}"


@pytest.mark.parametrize("delay", [0.0, 0.05, 0.12, 0.25, 0.5])
def test_a_killed_build_leaves_nothing_truncated_and_the_next_one_finishes(run, tmp_path, delay):
    import signal
    import subprocess
    import sys
    import time

    reference = tmp_path / "reference"
    reference.mkdir()
    subprocess.run(
        [sys.executable, "-c", BUILD_SCRIPT, str(run), str(reference)], check=True, stdout=subprocess.DEVNULL
    )

    killed = tmp_path / "killed"
    killed.mkdir()
    process = subprocess.Popen([sys.executable, "-c", BUILD_SCRIPT, str(run), str(killed)], stdout=subprocess.PIPE)
    assert process.stdout.readline().strip() == b"ready"
    time.sleep(delay)
    process.send_signal(signal.SIGKILL)
    process.wait()
    assert_complete(killed)

    subprocess.run([sys.executable, "-c", BUILD_SCRIPT, str(run), str(killed)], check=True, stdout=subprocess.DEVNULL)
    assert final_files(killed) == final_files(reference)


def test_the_public_entry_point_is_the_build_with_every_keyword_described(run, tmp_path):
    import inspect
    import re

    import kiv

    public = inspect.signature(kiv.convert_bin).parameters
    native = inspect.signature(_native.convert_bin).parameters
    assert [(p.name, p.kind, p.default) for p in public.values()] == [
        (p.name, p.kind, p.default if p.default != "..." else public[p.name].default) for p in native.values()
    ]
    arguments = kiv.convert_bin.__doc__.split("Args:")[1].split("Returns:")[0]
    described = re.findall(r"^        (\w+): ", arguments, re.MULTILINE)
    assert described == list(public)

    report = kiv.convert_bin(
        [run],
        tmp_path / "out",
        bundle_ids=["tmp2m"],
        expected_hours=3,
        skip_variants=True,
        container=True,
        zstd_level=3,
    )
    assert [entry["variable"] for entry in report["bundles"]] == ["tmp2m"]
    assert report["zstdLevel"] == 3 and (tmp_path / "out" / "tmp2m.kiv").is_file()
    with pytest.raises(RuntimeError, match="^GFS publishes "):
        kiv.convert_bin([run], tmp_path / "other", bundle_ids=["none"])
