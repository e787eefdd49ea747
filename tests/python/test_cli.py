"""The kiv command line, run as a user runs it: in a subprocess, on bundles written from known planes."""

import csv
import io
import json
import os
import subprocess
import sys

import kivfiles
import numpy as np
import pytest
from kiv import _native, codebook

matplotlib = pytest.importorskip("matplotlib")
Image = pytest.importorskip("PIL.Image")

WIDTH, HEIGHT, OFFSETS = 30, 20, [0, 6, 12, 18]
NODATA = 255

# (id, label, unit, quantization) of one variable per colour map.
VARIABLES = [
    (
        "tmp2m",
        "2 m temperature",
        "degC",
        {"type": "linear", "offset": -60.0, "scale": 0.5, "minimumCode": 0, "maximumCode": 220, "nodataCode": 255},
    ),
    (
        "prate",
        "Precipitation rate",
        "mm/h",
        {
            "type": "log1p",
            "trace": 0.01,
            "scale": 0.05,
            "maximum": 128.0,
            "minimumCode": 1,
            "maximumCode": 253,
            "zeroCode": 0,
            "overflowCode": 254,
            "nodataCode": 255,
        },
    ),
    (
        "gust",
        "Wind gust",
        "m/s",
        {"type": "linear", "offset": 0.0, "scale": 0.5, "minimumCode": 0, "maximumCode": 254, "nodataCode": 255},
    ),
    (
        "tcdc",
        "Total cloud cover",
        "%",
        {"type": "linear", "offset": 0.0, "scale": 0.5, "minimumCode": 0, "maximumCode": 200, "nodataCode": 255},
    ),
    (
        "cape",
        "Convective available potential energy",
        "J/kg",
        {"type": "linear", "offset": 0.0, "scale": 25.0, "minimumCode": 0, "maximumCode": 254, "nodataCode": 255},
    ),
    (
        "ugrd10m",
        "10 meter U wind component",
        "m/s",
        {"type": "linear", "offset": -63.5, "scale": 0.5, "minimumCode": 0, "maximumCode": 254, "nodataCode": 255},
    ),
    (
        "ptype",
        "Precipitation type",
        "1",
        {"type": "linear", "offset": 0.0, "scale": 1.0, "minimumCode": 0, "maximumCode": 8, "nodataCode": 255},
    ),
]
PTYPE_CODES = np.array([0, 1, 3, 5, 8], dtype=np.uint8)


def document():
    return {
        "schemaVersion": 3,
        "model": "test",
        "product": "synthetic",
        "runTime": "2025-06-01T00:00:00Z",
        "profile": "quality",
        "time": {"unitSeconds": 3600, "firstFrameOffset": 0, "frameCount": len(OFFSETS), "frameStep": 6},
        "grid": {
            "width": WIDTH,
            "height": HEIGHT,
            "layout": "row-major",
            "rowOrder": "north-to-south",
            "columnOrder": "west-to-east",
            "firstLongitude": -10.0,
            "firstLatitude": 60.0,
            "longitudeStep": 0.5,
            "latitudeStep": -0.5,
            "wrapLongitude": False,
        },
        "variables": [
            {
                "numericId": i + 1,
                "id": name,
                "label": label,
                "unit": unit,
                "parameter": {
                    "discipline": 0,
                    "parameterCategory": 0,
                    "parameterNumber": i,
                    "typeOfFirstFixedSurface": 1,
                    "scaleFactorOfFirstFixedSurface": None,
                    "scaledValueOfFirstFixedSurface": None,
                },
                "quantization": quantization,
            }
            for i, (name, label, unit, quantization) in enumerate(VARIABLES)
        ],
    }


def codes_of(name):
    """Every frame of one variable: a ramp over the codebook's whole range, a dry column, nodata cells."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    frames = []
    for f in range(len(OFFSETS)):
        plane = ((x * 7 + y * 3 + f * 5) % 200 + 1).astype(np.uint8)
        if name == "ptype":
            plane = PTYPE_CODES[(x + 2 * y + f) % len(PTYPE_CODES)]
        plane[:, 3] = 0  # a zero code: dry for precipitation
        plane[(x + y + f) % 13 == 0] = NODATA
        frames.append(plane)
    return np.stack(frames)


CODES = {name: codes_of(name) for name, *_ in VARIABLES}


@pytest.fixture(scope="module")
def bundles(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cli")
    planes = {
        (i + 1, offset): CODES[name][f].ravel()
        for i, (name, *_) in enumerate(VARIABLES)
        for f, offset in enumerate(OFFSETS)
    }
    container = folder / "run.kiv"
    container.write_bytes(kivfiles.tiled(document(), planes, (16, 8)).bytes())
    store = folder / "run.zarr"
    variables = [(name, False, list(CODES[name].reshape(len(OFFSETS), -1))) for name, *_ in VARIABLES]
    _native.write_store(json.dumps(document()), variables, (16, 8), store)
    return {"container": container, "store": store}


def kiv(*arguments, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "kiv", *map(str, arguments)], capture_output=True, text=True, cwd=cwd, timeout=300
    )


def physical(name, codes):
    quantization = next(q for n, _, _, q in VARIABLES if n == name)
    return codebook.decode(codes, quantization, name)


@pytest.mark.parametrize("kind", ["container", "store"])
def test_info_summarises_and_verifies(bundles, kind):
    result = kiv("info", bundles[kind])
    assert result.returncode == 0, result.stderr
    assert "30 x 20 cells" in result.stdout
    assert "4 frames, 2025-06-01T00:00:00Z .. 2025-06-01T18:00:00Z" in result.stdout
    assert "log1p 0.01 .. 128" in result.stdout and "linear -60 .. 50 step 0.5" in result.stdout
    assert "checksums  verified" in result.stdout

    report = json.loads(kiv("info", "--json", bundles[kind]).stdout)
    assert report["kind"] == kind and report["verified"] is True
    assert report["time"]["frameOffsets"] == OFFSETS
    assert [v["id"] for v in report["variables"]] == [name for name, *_ in VARIABLES]
    assert report["sizeBytes"] > 0


def test_info_reports_a_corrupted_plane(bundles, tmp_path):
    planes = {
        (i + 1, offset): CODES[name][f].ravel()
        for i, (name, *_) in enumerate(VARIABLES)
        for f, offset in enumerate(OFFSETS)
    }
    built = kivfiles.plane_major(document(), planes, compression=kivfiles.NONE)
    offset, length = built.payloads[5]
    built.data[offset + length // 2] ^= 0x55
    path = tmp_path / "bad.kiv"
    path.write_bytes(built.bytes())
    result = kiv("info", path)
    assert result.returncode == 1
    assert result.stderr.startswith("Error: ") and "bad.kiv" in result.stderr


@pytest.mark.parametrize("kind", ["container", "store"])
@pytest.mark.parametrize(
    "latitude, longitude, column, row",
    [(60.0, -10.0, 0, 0), (55.2, -4.3, 11, 10), (50.6, 4.4, 29, 19), (50.4, 4.74, 29, 19)],
)
def test_series_prints_the_nearest_cell(bundles, kind, latitude, longitude, column, row):
    result = kiv("series", bundles[kind], "--lat", latitude, "--lon", longitude, "-v", "tmp2m", "-v", "prate")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == (
        f"# cell column={column} row={row} latitude={60.0 - 0.5 * row:.6g} longitude={-10.0 + 0.5 * column:.6g}"
    )
    table = list(csv.reader(io.StringIO("\n".join(lines[1:]))))
    assert table[0] == ["time", "tmp2m [degC]", "prate [mm/h]"]
    assert [r[0] for r in table[1:]] == [f"2025-06-01T{h:02}:00:00Z" for h in OFFSETS]
    for column_index, name in ((1, "tmp2m"), (2, "prate")):
        expected = physical(name, CODES[name][:, row, column])
        printed = np.array([float(r[column_index]) if r[column_index] else np.nan for r in table[1:]])
        np.testing.assert_allclose(printed, expected, rtol=1e-5)


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["series", "{container}", "--lat", "10", "--lon", "0"], "outside the bundle's grid"),
        (["series", "{container}", "--lat", "55", "--lon", "0", "-v", "nope"], "no variable 'nope'"),
        (["show", "{container}", "-v", "tmp2m", "-t", "4", "-o", "{out}"], "outside the axis of 4 frames"),
        (["show", "{store}", "-v", "rh2m", "-o", "{out}"], "no variable 'rh2m'"),
        (["info", "{not_a_bundle}"], "not_a_bundle"),
    ],
)
def test_errors_exit_with_status_1_and_a_message(bundles, tmp_path, arguments, message):
    not_a_bundle = tmp_path / "not_a_bundle.kiv"
    not_a_bundle.write_bytes(b"KIV but not really")
    names = {**bundles, "out": tmp_path / "out.png", "not_a_bundle": not_a_bundle}
    result = kiv(*[a.format(**names) for a in arguments])
    assert result.returncode == 1
    assert message in result.stderr
    assert not (tmp_path / "out.png").exists()


def rgba_at(image, layout, row, column):
    """The colour at the middle of a cell's pixel block, as 0-255 RGBA."""
    x0, y0, x1, y1 = layout.cell_box(row, column)
    return np.asarray(image)[(y0 + y1) // 2, (x0 + x1) // 2].astype(int)


@pytest.mark.parametrize("kind", ["container", "store"])
@pytest.mark.parametrize("name", [name for name, *_ in VARIABLES])
def test_show_paints_cells_in_the_colours_of_their_values(bundles, tmp_path, kind, name):
    from kiv import quicklook

    out = tmp_path / f"{name}.png"
    frame = 2
    result = kiv("show", bundles[kind], "--variable", name, "--frame", frame, "-o", out)
    assert result.returncode == 0, result.stderr
    image = Image.open(out).convert("RGBA")
    layout = quicklook.layout_for(WIDTH, HEIGHT)
    assert image.size == (layout.width, layout.height)

    variable = next(v for v in document()["variables"] if v["id"] == name)
    style = quicklook.style_for(variable)
    codes = CODES[name][frame]
    values = physical(name, codes)
    if style is quicklook.CATEGORICAL:
        cmap, norm = quicklook.category_colours(name)
    else:
        cmap = quicklook.colormap(style)
        norm = quicklook.normalisation(style, *quicklook.value_range(values, style, variable["quantization"]))
    checked = {"value": 0, "missing": 0, "zero": 0}
    for row in range(0, HEIGHT, 3):
        for column in range(1, WIDTH, 2):
            pixel = rgba_at(image, layout, row, column)
            if codes[row, column] == NODATA:
                expected, what = (200, 200, 200, 255), "missing"
            elif style.transparent_zero and values[row, column] == 0:
                expected, what = (255, 255, 255, 255), "zero"
            else:
                expected = np.round(np.array(cmap(norm(values[row, column]))) * 255)
                what = "value"
            assert np.all(np.abs(pixel - np.array(expected)) <= 2), (row, column, pixel, expected)
            checked[what] += 1
    assert checked["value"] > 20 and checked["missing"] > 0
    assert checked["zero"] > 0 or not style.transparent_zero


def test_show_picks_a_colour_map_per_kind():
    from kiv import quicklook

    kinds = {
        name: quicklook.style_for({"id": name, "unit": unit, "quantization": quantization}).kind
        for name, _, unit, quantization in VARIABLES
    }
    assert kinds == {
        "tmp2m": "temperature",
        "prate": "precipitation",
        "gust": "wind speed",
        "tcdc": "cloud cover",
        "cape": "other",
        "ugrd10m": "signed",
        "ptype": "categories",
    }
    assert quicklook.style_for({"id": "dpt2m", "unit": "K"}).kind == "temperature"
    assert quicklook.style_for({"id": "tsoil1", "unit": "degC"}).kind == "temperature"
    # The engine's registry says which ids are temperatures, whatever unit a document names.
    for name in ("tmp850", "tsoil3", "aptmp2m"):
        assert quicklook.style_for({"id": name, "unit": "F"}).kind == "temperature", name
    assert quicklook.style_for({"id": "tmpxyz", "unit": "F"}).kind == "other"


def test_console_script_and_module_agree(bundles):
    script = os.path.join(os.path.dirname(sys.executable), "kiv")
    direct = subprocess.run(
        [script, "info", "--json", "--no-verify", bundles["container"]], capture_output=True, text=True, timeout=300
    )
    assert direct.returncode == 0, direct.stderr
    assert json.loads(direct.stdout) == json.loads(kiv("info", "--json", "--no-verify", bundles["container"]).stdout)


@pytest.fixture(scope="module")
def run_folder(input_files):
    return input_files / "convert" / "clean"


def test_convert_builds_bundles_that_open_in_xarray(run_folder, tmp_path):
    xr = pytest.importorskip("xarray")
    out = tmp_path / "out"
    result = kiv(
        "convert",
        run_folder,
        "-o",
        out,
        "--expected-hours",
        3,
        "--bundle",
        "tmp2m",
        "--bundle",
        "prmsl",
        "--container",
        "--zstd-level",
        3,
        "--skip-variants",
        "--manifest",
        tmp_path / "manifest.json",
    )
    assert result.returncode == 0, result.stderr
    # Not a terminal: the build's progress comes as plain lines, one a frame as it is extracted.
    assert "INFO wrote" in result.stderr and "\r" not in result.stderr
    lines = result.stderr.splitlines()
    assert [line for line in lines if line.startswith("INFO quantized frame ")] == [
        f"INFO quantized frame {k} of 4 (2 planes)" for k in range(1, 5)
    ]
    assert lines.index("INFO quantized frame 4 of 4 (2 planes)") < lines.index("INFO quantized 8 planes")
    assert "2 bundles" in result.stdout
    assert (tmp_path / "manifest.json").is_file()
    for path in (out / "tmp2m.kiv", out / "tmp2m.zarr"):
        with xr.open_dataset(path, engine="kiv") as dataset:
            assert dataset["tmp2m"].dtype == np.float32
            assert dataset["tmp2m"].attrs["units"]
            assert dataset.sizes["time"] == 4
    assert not (out / "prmsl.half.zarr").exists()


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--expected-hours", "3", "--bundle", "nope"], "--bundle nope: GFS publishes no such bundle"),
        (["--expected-hours", "3", "--bundle", "tmp2m", "--require-complete"], "grid"),
    ],
)
def test_a_failing_convert_exits_1_with_the_build_message(run_folder, tmp_path, arguments, message):
    result = kiv("convert", run_folder, "-o", tmp_path / "out", *arguments)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1].startswith("Error: ")
    assert message in result.stderr


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def event(name, **fields):
    return {"kivProgress": 1, "event": name, **fields}


def wrote(path, kind, megabytes):
    bundle = path.rsplit("/", 1)[-1].split(".", 1)[0]
    size = f"{megabytes * 1000:.1f} KB" if kind == "poster" else f"{megabytes:.2f} MB"
    return f"INFO wrote {path} ({size})", event(
        "file-written", path=path, bytes=int(megabytes * 1e6), bundle=bundle, kind=kind
    )


# (seconds since the start, line of the build, its event, status after both); two bundles asked for.
TIMELINE = [
    (
        1,
        "INFO indexed 4 files",
        event("files-indexed", files=4),
        "indexed 4 files | bundles 0/2 written (0 files) | 00:01 elapsed",
    ),
    (
        2,
        "INFO extracting and quantizing 4 files with 2 workers",
        event("extracting", frames=4, workers=2),
        "frames 0/4 extracted | bundles 0/2 written (0 files) | 00:02 elapsed",
    ),
    (
        5,
        "INFO quantized frame 1 of 4 (2 planes)",
        event("frame-quantized", frame=1, frames=4, planes=2),
        "frames 1/4 extracted | bundles 0/2 written (0 files) | 00:05 elapsed, about 00:09 left to extract",
    ),
    (
        6,
        "INFO quantized frame 2 of 4 (2 planes)",
        event("frame-quantized", frame=2, frames=4, planes=2),
        "frames 2/4 extracted | bundles 0/2 written (0 files) | 00:06 elapsed, about 00:04 left to extract",
    ),
    (
        7,
        "WARNING GRIB2 header index unavailable (x); falling back to GDAL inspection",
        event("warning", text="GRIB2 header index unavailable (x); falling back to GDAL inspection"),
        "frames 2/4 extracted | bundles 0/2 written (0 files) | 00:07 elapsed, about 00:05 left to extract",
    ),
    (
        10,
        "INFO quantized frame 4 of 4 (2 planes)",
        event("frame-quantized", frame=4, frames=4, planes=2),
        "frames 4/4 extracted | bundles 0/2 written (0 files) | 00:10 elapsed",
    ),
    (
        10,
        "INFO quantized 8 planes",
        event("quantized", planes=8),
        "frames 4/4 extracted | bundles 0/2 written (0 files) | 00:10 elapsed",
    ),
    (
        11,
        *wrote("out/tmp2m.poster.bin", "poster", 0.0),
        "frames 4/4 extracted | bundles 0/2 written (0 files) | 00:11 elapsed",
    ),
    (
        16,
        *wrote("out/prmsl.kiv", "container", 0.0),
        "frames 4/4 extracted | bundles 1/2 written (1 files) | 00:16 elapsed, about 00:06 left",
    ),
    (
        18,
        *wrote("out/prmsl.half.zarr", "store", 0.01),
        "frames 4/4 extracted | bundles 1/2 written (2 files) | 00:18 elapsed, about 00:08 left",
    ),
    (
        20,
        *wrote("out/tmp2m.zarr", "store", 0.01),
        "frames 4/4 extracted | bundles 2/2 written (3 files) | 00:20 elapsed, about 00:00 left",
    ),
    (
        21,
        "INFO wrote manifest m.json",
        event("manifest-written", path="m.json"),
        "frames 4/4 extracted | bundles 2/2 written (3 files) | 00:21 elapsed",
    ),
]


def test_convert_progress_counts_frames_bundles_and_time_left():
    from kiv.cli import _Progress

    clock = Clock()
    screen, plain = io.StringIO(), io.StringIO()
    terminal = _Progress(terminal=True, expected_bundles=2, clock=clock)
    lines = _Progress(terminal=False, expected_bundles=2, clock=clock)
    start = clock.now
    for seconds, line, happened, status in TIMELINE:
        clock.now = start + seconds
        for progress, out in ((terminal, screen), (lines, plain)):
            progress.line(line, out)
            progress.event(happened, out)
        assert terminal.status() == status, line
        assert lines.status() == status, line
        assert screen.getvalue().endswith("\r\x1b[2K" + status)
    # On a terminal one status line, redrawn in place; a warning stays above it.
    assert screen.getvalue().count("\n") == 1
    assert "\x1b[2KWARNING GRIB2 header index unavailable (x); falling back to GDAL inspection\n" in screen.getvalue()
    # Elsewhere the build's own lines, as they came, and nothing else.
    assert plain.getvalue() == "".join(line + "\n" for _, line, _, _ in TIMELINE)


def test_convert_progress_follows_events_not_the_wording_of_lines():
    from kiv.cli import _Progress

    clock = Clock()
    unknown = _Progress(terminal=False, expected_bundles=None, clock=clock)
    named = _Progress(terminal=False, expected_bundles=3, clock=clock)
    silent = _Progress(terminal=False, expected_bundles=3, clock=clock)
    for happened in [
        event("bundle-left-out", bundle="wind10m"),
        event("extracting", frames=2, workers=2),
        event("frame-quantized", frame=1, frames=2, planes=1),
        event("frame-quantized", frame=2, frames=2, planes=1),
        event("quantized", planes=2),
        wrote("o/tmp2m.zarr", "store", 0.01)[1],
    ]:
        clock.now += 2
        unknown.event(happened, io.StringIO())
        named.event(happened, io.StringIO())
        # Lines alone, however they are worded, move nothing.
        silent.line("INFO quantized frame 1 of 2 (1 planes)", io.StringIO())
    assert unknown.status() == "frames 2/2 extracted | bundles 1 written (1 files) | 00:12 elapsed"
    assert named.status() == "frames 2/2 extracted | bundles 1/2 written (1 files) | 00:12 elapsed, about 00:02 left"
    assert silent.status() == "starting | bundles 0/3 written (0 files) | 00:12 elapsed"


@pytest.mark.parametrize(
    "line, expected",
    [
        (b'{"kivProgress":1,"event":"quantized","planes":8}\n', {"kivProgress": 1, "event": "quantized", "planes": 8}),
        (b'{"kivProgress":2,"event":"quantized","planes":8}\n', None),  # a version this reader does not know
        (b'{"event":"quantized"}\n', None),
        (b"INFO quantized 8 planes\n", None),
    ],
)
def test_only_events_of_the_known_version_are_read(line, expected):
    from kiv._buildrun import progress_event

    assert progress_event(line) == expected


def test_a_build_in_a_child_sends_its_events_apart_from_its_lines(run_folder, tmp_path):
    from kiv import _buildrun

    lines, events = [], []
    out = tmp_path / "out"
    report = _buildrun.run(
        {
            "inputs": [str(run_folder)],
            "output_dir": str(out),
            "bundle_ids": ["tmp2m"],
            "expected_hours": 3,
            "container": True,
            "verbose": True,
        },
        lines.append,
        on_event=events.append,
    )
    # People's lines stay as they were; no event among them.
    assert "INFO quantized 4 planes" in lines
    assert not any("kivProgress" in line for line in lines)
    assert all(event["kivProgress"] == _buildrun.PROGRESS_VERSION for event in events)
    assert [event["frame"] for event in events if event["event"] == "frame-quantized"] == [1, 2, 3, 4]
    written = {event["path"]: event for event in events if event["event"] == "file-written"}
    assert sorted(written) == sorted(str(path) for path in out.iterdir())
    assert written[str(out / "tmp2m.kiv")]["bytes"] == report["bundles"][0]["byteLength"]
    assert {(event["bundle"], event["kind"]) for event in written.values()} == {
        ("tmp2m", "poster"),
        ("tmp2m", "container"),
        ("tmp2m", "store"),
    }


def build_children(pid):
    """Process ids of the children of a process, from every one of its threads."""
    children = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as listing:
            children.update(int(child) for child in listing.read().split())
    return children


def gone(pid, within=10.0):
    import time

    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True  # dead, not yet reaped by its parent
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="finds the build's process through /proc")
@pytest.mark.parametrize(
    "target, signal_name, status, message",
    [
        ("group", "SIGINT", 130, "interrupted: the build is stopped"),  # Ctrl-C at a terminal
        ("cli", "SIGTERM", 143, "interrupted: the build is stopped"),
        ("build", "SIGKILL", 1, "Error: the build was killed by SIGKILL"),
        ("cli", "SIGKILL", -9, None),
    ],
)
def test_stopping_a_convert_mid_build_ends_the_build_and_publishes_nothing_half_written(
    run_folder, tmp_path, target, signal_name, status, message
):
    import signal
    import subprocess

    from kiv.bundles import open_source

    out, meta = tmp_path / "out", tmp_path / "meta"
    common = [run_folder, "-o", out, "--expected-hours", "3", "--skip-variants"]
    first = kiv("convert", *common, "--bundle", "tmp2m", "--bundle", "prmsl")
    assert first.returncode == 0, first.stderr
    published = published_files(out)
    meta.mkdir()
    # The rebuild stops at the manifest it must compare with, a pipe no one writes: every
    # bundle is staged by then, and nothing published yet.
    os.mkfifo(meta / "manifest.json")
    cli = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "kiv",
            "convert",
            *map(str, common),
            "--container",
            "--bundle",
            "tmp2m",
            "--bundle",
            "prmsl",
            "--bundle",
            "wind10m",
            "--manifest",
            meta / "manifest.json",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
        # Ctrl-C reaches the command as at a terminal, even when these tests run in the
        # background, where the shell hands its children an ignored SIGINT that Python keeps.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    seen = []
    while line := cli.stderr.readline():
        seen.append(line)
        if line.startswith("INFO wrote ") and ".poster.bin" not in line:
            break
    assert cli.poll() is None, "".join(seen)
    (build,) = build_children(cli.pid)
    if target == "group":
        os.killpg(cli.pid, getattr(signal, signal_name))
    else:
        os.kill(build if target == "build" else cli.pid, getattr(signal, signal_name))
    _, stderr = cli.communicate(timeout=60)

    assert cli.returncode == status, stderr
    if message:
        assert message in stderr
    assert gone(build), "the build outlived the command"
    assert published_files(out) == published, "a stopped build changed what was published"
    assert sorted(p.name for p in meta.iterdir()) == ["manifest.json"]
    for path in out.iterdir():
        if path.suffix in (".kiv", ".zarr"):
            open_source(path).verify()
    if target == "cli" and signal_name == "SIGKILL":
        # Nothing was left to tidy up after the build; the next build of the folder does.
        again = kiv("convert", *common, "--bundle", "tmp2m", "--bundle", "prmsl")
        assert again.returncode == 0, again.stderr
        assert published_files(out) == published
    assert not [p.name for p in out.iterdir() if p.name.startswith(".")]


def published_files(folder):
    """Every file under the folder with its bytes, the hidden entries of builds aside."""
    return {
        str(p.relative_to(folder)): p.read_bytes()
        for p in sorted(folder.rglob("*"))
        if p.is_file() and not p.relative_to(folder).parts[0].startswith(".")
    }


def test_show_paints_a_wind_bundle_as_speed_from_its_components(run_folder, tmp_path):
    from kiv import quicklook
    from kiv.bundles import open_source

    out = tmp_path / "out"
    built = kiv("convert", run_folder, "-o", out, "--expected-hours", 3, "--bundle", "wind10m", "--skip-variants")
    assert built.returncode == 0, built.stderr
    picture = tmp_path / "wind.png"
    result = kiv("show", out / "wind10m.zarr", "-v", "wind10m", "-t", 1, "-o", picture)
    assert result.returncode == 0, result.stderr

    source = open_source(out / "wind10m.zarr")
    u, v = (source.variable(n) for n in ("ugrd10m", "vgrd10m"))
    speed = np.hypot(
        *(codebook.decode(source.codes(p["id"], (1, slice(None), slice(None))), p["quantization"]) for p in (u, v))
    )
    style = quicklook.style_for({"id": "wind10m"})
    assert style.kind == "wind speed"
    norm = quicklook.normalisation(style, float(speed.min()), float(speed.max()))
    cmap = quicklook.colormap(style)
    image = Image.open(picture).convert("RGBA")
    layout = quicklook.layout_for(source.width, source.height)
    for row in range(source.height):
        for column in range(source.width):
            expected = np.round(np.array(cmap(norm(speed[row, column]))) * 255)
            assert np.all(np.abs(rgba_at(image, layout, row, column) - expected) <= 2), (row, column)


def test_what_a_stopped_build_left_is_removed_and_nothing_else(tmp_path):
    import fcntl

    from kiv._buildrun import _Leftovers

    out, meta, fresh, locked = (tmp_path / name for name in ("out", "meta", "fresh", "locked"))
    for folder in (out, locked):
        folder.mkdir()

    def area(folder, tag, journal=None):
        path = folder / f".kiv-stage.{tag}"
        (path / "new" / "tmp2m.zarr").mkdir(parents=True)
        (path / "new" / "tmp2m.zarr" / "zarr.json").write_text("{}")
        if journal is not None:
            (path / "journal").write_bytes(b"\0".join(journal) + b"\0")
        return path

    def beside(path):
        temporary = path.parent / f".{path.name}.0badc0de.tmp"
        temporary.write_text("{")
        return temporary

    # Before the build: the user's own files and the staging folder of some earlier build.
    (out / "tmp2m.zarr").mkdir()
    (out / "notes.tmp").write_text("mine")
    area(out, "01234567")
    leftovers = [
        _Leftovers(
            {
                "output_dir": str(out),
                "manifest_path": str(meta / "manifest.json"),
                "latest_path": str(meta / "latest.json"),
            }
        ),
        _Leftovers({"output_dir": str(fresh)}),
        _Leftovers({"output_dir": str(locked)}),
    ]

    # What the killed build left: its staging folder with a journal naming the manifest it was
    # writing beside its name; a committed publication (the next build finishes it); a file
    # someone else wrote meanwhile.
    meta.mkdir()
    manifest_temporary = beside(meta / "manifest.json")
    mine = area(
        out,
        "89abcdef",
        [
            b"kiv-publication",
            b"1",
            b"prepared",
            b"file",
            os.fsencode(meta / "manifest.json"),
            os.fsencode(manifest_temporary),
            b"0",
            b"0",
            b"end",
        ],
    )
    committed = area(out, "fedcba98", [b"kiv-publication", b"1", b"committed", b"end"])
    (out / "theirs.kiv").write_bytes(b"whole")
    fresh.mkdir()
    area(fresh, "00ff00ff")
    area(locked, "11111111")

    holder = os.open(locked, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_EX)  # another build holds this folder: it tidies up itself
    try:
        for each in leftovers:
            each.remove()
    finally:
        os.close(holder)
    assert not mine.exists() and committed.is_dir()
    assert sorted(p.name for p in out.iterdir()) == [
        ".kiv-stage.01234567",
        committed.name,
        "notes.tmp",
        "theirs.kiv",
        "tmp2m.zarr",
    ]
    assert not meta.exists()  # made by the build, and empty once its manifest is taken back
    assert not fresh.exists()
    assert sorted(p.name for p in locked.iterdir()) == [".kiv-stage.11111111"]


@pytest.mark.parametrize(
    "arguments, message",
    [
        (
            ["-o", "{tmp}/nowhere/out.png"],
            "Error: cannot write {tmp}/nowhere/out.png: the folder {tmp}/nowhere does not exist",
        ),
        (
            ["-o", "{tmp}/out.xyz"],
            "Error: cannot tell the picture format of {tmp}/out.xyz from the extension .xyz; use one of ",
        ),
        (["-o", "{tmp}/out"], "Error: cannot tell the picture format of {tmp}/out from no extension; use one of "),
        (
            ["-o", "{tmp}/out.png", "--cmap", "virdis"],
            "Error: --cmap virdis: no such colour map (did you mean viridis?)",
        ),
        (["-o", "{tmp}/out.png", "--vmin", "5", "--vmax", "1"], "Error: --vmin 5 must lie below --vmax 1"),
        (["-o", "{tmp}/out.png", "-v", "nope"], "Error: no variable 'nope'"),
    ],
)
def test_show_refuses_in_one_line(bundles, tmp_path, arguments, message):
    result = kiv("show", bundles["store"], "-v", "tmp2m", *[a.format(tmp=tmp_path) for a in arguments])
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1, result.stderr
    assert result.stderr.startswith(message.format(tmp=tmp_path))
    assert not [p for p in tmp_path.iterdir() if p.is_file()]


@pytest.mark.skipif(not os.path.isdir("/sys"), reason="writes where no one may, even a privileged user")
def test_show_into_a_folder_that_refuses_files_says_so(bundles):
    result = kiv("show", bundles["store"], "-v", "tmp2m", "-o", "/sys/kiv-show.png")
    assert result.returncode == 1
    assert result.stderr.strip().splitlines() == [
        "Error: cannot write /sys/kiv-show.png: Permission denied"
    ] or result.stderr.strip().startswith("Error: cannot write /sys/kiv-show.png: the folder /sys is read-only")


def test_show_without_matplotlib_says_how_to_install_it(bundles, tmp_path):
    from kiv._distribution import DISTRIBUTION

    blocked = (
        "import sys; sys.modules['matplotlib'] = None; from kiv.cli import main; "
        f"main(['show', {str(bundles['store'])!r}, '-v', 'tmp2m', '-o', {str(tmp_path / 'out.png')!r}], "
        "prog_name='kiv')"
    )
    result = subprocess.run([sys.executable, "-c", blocked], capture_output=True, text=True, timeout=300)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines() == [
        f"Error: kiv show needs matplotlib: pip install '{DISTRIBUTION}[plot]'"
    ]


def test_show_takes_the_range_and_colours_it_is_given(bundles, tmp_path):
    from kiv import quicklook
    from matplotlib import colormaps
    from matplotlib.colors import Normalize

    out = tmp_path / "tmp2m.png"
    frame = 2
    result = kiv(
        "show",
        bundles["container"],
        "-v",
        "tmp2m",
        "-t",
        frame,
        "--vmin",
        -20,
        "--vmax",
        10,
        "--cmap",
        "viridis",
        "-o",
        out,
    )
    assert result.returncode == 0, result.stderr
    image = Image.open(out).convert("RGBA")
    layout = quicklook.layout_for(WIDTH, HEIGHT)
    values = physical("tmp2m", CODES["tmp2m"][frame])
    norm = Normalize(-20, 10, clip=True)
    for row in range(0, HEIGHT, 2):
        for column in range(0, WIDTH, 3):
            expected = (
                (200, 200, 200, 255)
                if np.isnan(values[row, column])
                else np.round(np.array(colormaps["viridis"](norm(values[row, column]))) * 255)
            )
            assert np.all(np.abs(rgba_at(image, layout, row, column) - np.array(expected)) <= 2), (row, column)


@pytest.mark.parametrize("name, ends", [("tmp2m", (0.0, 1.0)), ("ugrd10m", None)])
def test_show_spreads_the_colours_over_the_frames_values(bundles, tmp_path, name, ends):
    from kiv import quicklook

    out = tmp_path / f"{name}.png"
    frame = 1
    assert kiv("show", bundles["store"], "-v", name, "-t", frame, "-o", out).returncode == 0
    image = Image.open(out).convert("RGBA")
    layout = quicklook.layout_for(WIDTH, HEIGHT)
    variable = next(v for v in document()["variables"] if v["id"] == name)
    style = quicklook.style_for(variable)
    cmap = quicklook.colormap(style)
    values = physical(name, CODES[name][frame])
    low, high = np.nanmin(values), np.nanmax(values)
    if ends is None:
        # A signed field: zero in the middle of a diverging map, the larger side at its end.
        assert style.kind == "signed"
        reach = max(-low, high)
        ends = (0.5 + low / (2 * reach), 0.5 + high / (2 * reach))
    for value, end in zip((low, high), ends):
        row, column = np.argwhere(values == value)[0]
        expected = np.round(np.array(cmap(end)) * 255)
        assert np.all(np.abs(rgba_at(image, layout, row, column) - expected) <= 2), (name, value)


@pytest.mark.parametrize("extension, start", [("svg", b"<?xml"), ("pdf", b"%PDF"), ("png", b"\x89PNG")])
def test_show_writes_the_format_of_its_extension(bundles, tmp_path, extension, start):
    out = tmp_path / f"picture.{extension}"
    result = kiv("show", bundles["container"], "-v", "ptype", "-o", out)
    assert result.returncode == 0, result.stderr
    assert out.read_bytes().startswith(start)
    assert [p.name for p in tmp_path.iterdir()] == [out.name]
