"""The ``kiv`` command line: look into bundles from a shell."""

from __future__ import annotations

import json
import math
import os
import sys
import threading
import time
from datetime import timedelta
from pathlib import Path
from typing import Any

import click
import numpy as np

from . import codebook
from .bundles import BundleError, Source, open_source


def _open(path: str) -> Source:
    try:
        return open_source(path)
    except (BundleError, OSError) as error:
        raise click.ClickException(str(error)) from None


def _size(path: Path) -> int:
    if path.is_dir():
        return sum(f.stat().st_size for f in path.rglob("*") if f.is_file())
    return path.stat().st_size


def _frame_time(source: Source, index: int) -> str:
    seconds = source.frame_offsets[index] * source.unit_seconds
    run = source.run_time
    if run is None:
        return f"+{seconds}s"
    return (run + timedelta(seconds=seconds)).strftime("%Y-%m-%dT%H:%M:%SZ")


def _codebook_text(quantization: dict[str, Any] | None) -> str:
    if not quantization:
        return "no codebook"
    if quantization.get("type") == "linear":
        top = quantization["offset"] + quantization["maximumCode"] * quantization["scale"]
        return f"linear {quantization['offset']:g} .. {top:g} step {quantization['scale']:g}"
    if quantization.get("type") == "log1p":
        return f"log1p {quantization['trace']:g} .. {quantization['maximum']:g} scale {quantization['scale']:g}"
    return f"unknown codebook {quantization.get('type')!r}"


def describe(source: Source, verify: bool) -> dict[str, Any]:
    """The machine form of ``kiv info``."""
    grid = source.document["grid"]
    report: dict[str, Any] = {
        "path": str(source.path),
        "kind": source.kind,
        "sizeBytes": _size(source.path),
        "schemaVersion": source.document.get("schemaVersion"),
        "model": source.document.get("model"),
        "product": source.document.get("product"),
        "profile": source.document.get("profile"),
        "runTime": source.document.get("runTime"),
        "grid": {key: grid.get(key) for key in (
            "width", "height", "firstLatitude", "firstLongitude", "latitudeStep", "longitudeStep", "wrapLongitude")},
        "time": {
            "unitSeconds": source.unit_seconds,
            "frameCount": len(source.frame_offsets),
            "frameOffsets": source.frame_offsets,
            "first": _frame_time(source, 0),
            "last": _frame_time(source, len(source.frame_offsets) - 1),
        },
        "variables": [
            {key: variable.get(key) for key in ("numericId", "id", "label", "unit", "quantization")}
            for variable in source.variables
        ],
    }
    tile = getattr(source, "tile", None)
    if source.kind == "container":
        report["tile"] = list(tile) if tile else None
    else:
        report["chunkShape"] = list(source.chunk_shape)  # type: ignore[attr-defined]
    if verify:
        source.verify()
        report["verified"] = True
    return report


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="kiv")
def main() -> None:
    """Look into kiv weather bundles: .kiv containers and Zarr stores."""


@main.command()
@click.argument("path", type=click.Path(exists=True))
@click.option("--json", "as_json", is_flag=True, help="Print the machine form.")
@click.option("--no-verify", is_flag=True, help="Skip reading every plane to check its checksums.")
def info(path: str, as_json: bool, no_verify: bool) -> None:
    """Summarise a bundle: grid, time axis, variables, size; checks every checksum."""
    source = _open(path)
    try:
        report = describe(source, verify=not no_verify)
    except (ValueError, OSError) as error:
        raise click.ClickException(f"{path}: {error}") from None
    if as_json:
        click.echo(json.dumps(report, indent=2))
        return
    grid, time = report["grid"], report["time"]
    lines = [
        f"{report['path']}: {source.kind}, {report['sizeBytes']:,} bytes, schema {report['schemaVersion']}",
        f"  run        {report['runTime'] or '?'}  {report['model'] or ''} {report['product'] or ''}".rstrip(),
        f"  grid       {grid['width']} x {grid['height']} cells",
    ]
    if grid["firstLatitude"] is not None:
        lines.append(
            f"             latitude {grid['firstLatitude']:g} step {grid['latitudeStep']:g}, "
            f"longitude {grid['firstLongitude']:g} step {grid['longitudeStep']:g}"
        )
    offsets = time["frameOffsets"]
    lines.append(
        f"  time       {time['frameCount']} frames, {time['first']} .. {time['last']} "
        f"(offsets {offsets[0]} .. {offsets[-1]} x {time['unitSeconds']} s)"
    )
    if "tile" in report:
        lines.append(f"  tiles      {'x'.join(map(str, report['tile'])) if report['tile'] else 'none (plane-major)'}")
    else:
        lines.append(f"  chunks     {' x '.join(map(str, report['chunkShape']))}")
    lines.append(f"  variables  {len(report['variables'])}")
    for variable in report["variables"]:
        lines.append(
            f"    {variable['numericId']:>3} {variable['id']:<12} {variable['unit'] or '':<8} "
            f"{_codebook_text(variable['quantization'])}  {variable['label'] or ''}".rstrip()
        )
    if report.get("verified"):
        lines.append("  checksums  verified (every plane read)")
    click.echo("\n".join(lines))


def nearest_cell(source: Source, latitude: float, longitude: float) -> tuple[int, int, float, float]:
    """(column, row, cell latitude, cell longitude) of the cell whose centre is nearest."""
    grid = source.document["grid"]
    if "firstLatitude" not in grid or "firstLongitude" not in grid:
        raise click.ClickException("the bundle's grid has no geolocation")
    first_lat, lat_step = float(grid["firstLatitude"]), float(grid["latitudeStep"])
    first_lon, lon_step = float(grid["firstLongitude"]), float(grid["longitudeStep"])
    row = round((latitude - first_lat) / lat_step)
    east = (longitude - first_lon) % 360.0
    column = round(east / lon_step)
    if grid.get("wrapLongitude"):
        column %= source.width
    elif column >= source.width and (360.0 - east) / lon_step <= 0.5:
        column = 0  # just west of the first column, across the date line
    if not (0 <= row < source.height and 0 <= column < source.width):
        raise click.ClickException(f"latitude {latitude:g}, longitude {longitude:g} is outside the bundle's grid")
    cell_lon = first_lon + column * lon_step
    return column, row, first_lat + row * lat_step, cell_lon


@main.command()
@click.argument("path", type=click.Path(exists=True))
@click.option("--lat", "latitude", type=float, required=True, help="Latitude in degrees north.")
@click.option("--lon", "longitude", type=float, required=True, help="Longitude in degrees east.")
@click.option("--variable", "-v", "names", multiple=True, help="Variable id (repeatable; default: all).")
def series(path: str, latitude: float, longitude: float, names: tuple[str, ...]) -> None:
    """One cell's physical values over the time axis, as CSV."""
    source = _open(path)
    column, row, cell_lat, cell_lon = nearest_cell(source, latitude, longitude)
    try:
        chosen = [source.variable(n) for n in names] if names else source.variables
    except KeyError as error:
        raise click.ClickException(str(error.args[0])) from None
    columns = []
    try:
        for variable in chosen:
            codes = source.codes(variable["id"], (slice(None), row, column))
            quantization = variable.get("quantization")
            columns.append(codebook.decode(codes, quantization, variable["id"]) if quantization else codes)
    except (ValueError, OSError) as error:
        raise click.ClickException(f"{path}: {error}") from None
    out = sys.stdout
    out.write(f"# cell column={column} row={row} latitude={cell_lat:.6g} longitude={cell_lon:.6g}\n")
    out.write(",".join(["time"] + [f"{v['id']} [{v.get('unit', '')}]" for v in chosen]) + "\n")
    for t in range(len(source.frame_offsets)):
        cells = ["" if isinstance(c[t], np.floating) and math.isnan(c[t]) else f"{c[t]:.6g}" for c in columns]
        out.write(",".join([_frame_time(source, t)] + cells) + "\n")


@main.command()
@click.argument("path", type=click.Path(exists=True))
@click.option("--variable", "-v", "name", required=True, help="Variable id.")
@click.option("--frame", "-t", "frame", type=int, default=0, show_default=True,
              help="Frame index along the time axis (negative counts from the end).")
@click.option("--output", "-o", type=click.Path(dir_okay=False, writable=True), required=True, help="PNG to write.")
def show(path: str, name: str, frame: int, output: str) -> None:
    """A quick-look PNG of one plane in physical units."""
    from . import quicklook

    source = _open(path)
    components = _wind_components(source, name)
    try:
        variable = _speed_variable(*components, name) if components else source.variable(name)
    except KeyError as error:
        raise click.ClickException(str(error.args[0])) from None
    count = len(source.frame_offsets)
    if not -count <= frame < count:
        raise click.ClickException(f"frame {frame} is outside the axis of {count} frames")
    frame %= count
    parts = components or (variable,)
    for part in parts:
        if not part.get("quantization"):
            raise click.ClickException(
                f"variable {part['id']} has no codebook; its codes have no physical meaning")
    try:
        planes = [
            codebook.decode(source.codes(part["id"], (frame, slice(None), slice(None))), part["quantization"], part["id"])
            for part in parts
        ]
    except (ValueError, OSError) as error:
        raise click.ClickException(f"{path}: {error}") from None
    values = np.hypot(*planes).astype(np.float32) if components else planes[0]
    title = f"{variable.get('label') or name}  {_frame_time(source, frame)}"
    temporary = f"{output}.{os.getpid()}.tmp"
    try:
        quicklook.render(values, source.document["grid"], variable, title, temporary)
        os.replace(temporary, output)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)
    click.echo(output)


def _wind_components(source: Source, name: str) -> tuple[dict[str, Any], dict[str, Any]] | None:
    """The (u, v) variables behind a wind bundle's name (wind10m: ugrd10m, vgrd10m), when the
    bundle has no variable of that name itself."""
    if not name.startswith("wind") or any(v.get("id") == name for v in source.variables):
        return None
    level = name[len("wind"):]
    try:
        return source.variable(f"ugrd{level}"), source.variable(f"vgrd{level}")
    except KeyError:
        return None


def _speed_variable(u: dict[str, Any], v: dict[str, Any], name: str) -> dict[str, Any]:
    """A description of the wind speed from two components, for the picture's colours and labels."""
    reach = 0.0
    for part in (u, v):
        quantization = part.get("quantization") or {}
        if quantization.get("type") == "linear":
            top = quantization["offset"] + quantization["maximumCode"] * quantization["scale"]
            reach = max(reach, abs(quantization["offset"]), abs(top))
    scale = float((u.get("quantization") or {}).get("scale", 1.0))
    return {
        "id": name,
        "label": f"Wind speed {name[len('wind'):]}".strip(),
        "unit": u.get("unit", ""),
        "quantization": {"type": "linear", "offset": 0.0, "scale": scale,
                         "maximumCode": max(1, math.ceil(reach / scale)), "nodataCode": 65535},
    }


class _Progress:
    """Follows the build's own progress lines: on a terminal as one status line, else as plain lines.

    The build reports its phases (files to extract, planes quantized, every bundle written) as
    lines on the process's standard error; nothing finer is reported, so the status shows the
    phase, the bundles written so far and the elapsed time, with the remaining time once the
    number of bundles to write is known.
    """

    def __init__(self, terminal: bool, expected_bundles: int | None) -> None:
        self.terminal = terminal
        self.expected = expected_bundles
        self.files = 0
        self.phase = "starting"
        self.written = 0
        self.outputs = 0
        self.bundles: set[str] = set()
        self.started = time.monotonic()
        self.extracted_at: float | None = None

    def line(self, text: str, out: Any) -> None:
        message = text[5:] if text.startswith("INFO ") else text
        if message.startswith("extracting and quantizing"):
            words = message.split()
            self.files = int(words[3]) if len(words) > 3 and words[3].isdigit() else 0
            self.phase = f"extracting {self.files} files"
        elif message.startswith("quantized frame "):
            self.phase = f"extracting: {message}"
        elif message.startswith("quantized"):
            self.phase = f"{message}; writing bundles"
            self.extracted_at = time.monotonic()
        elif message.startswith("wrote ") and not message.startswith(("wrote manifest", "wrote live pointer")):
            # "wrote DIR/ID[.variant].(kiv|zarr) (size)": a bundle counts once its first output is there.
            name = Path(message[6:].rsplit(" (", 1)[0]).name
            if not name.endswith(".poster.bin"):
                self.outputs += 1
                self.bundles.add(name.split(".", 1)[0])
                self.written = len(self.bundles)
        if not self.terminal:
            out.write(text + "\n")
            out.flush()
        else:
            if not text.startswith("INFO "):
                # Warnings stay on the screen, above the status line.
                out.write("\r\x1b[2K" + text + "\n")
            self.draw(out)

    def status(self) -> str:
        elapsed = time.monotonic() - self.started
        text = f"{self.phase} | bundles written {self.written}"
        if self.expected:
            text += f"/{self.expected}"
        text += f" ({self.outputs} files) | {_clock(elapsed)} elapsed"
        if self.expected and self.written and self.extracted_at is not None:
            per_bundle = (time.monotonic() - self.extracted_at) / self.written
            remaining = max(0.0, per_bundle * (self.expected - self.written))
            text += f", about {_clock(remaining)} left"
        return text

    def draw(self, out: Any) -> None:
        out.write("\r\x1b[2K" + self.status())
        out.flush()


def _clock(seconds: float) -> str:
    minutes, seconds = divmod(int(seconds + 0.5), 60)
    return f"{minutes:02}:{seconds:02}"


def _run_build(arguments: dict[str, Any], terminal: bool, expected: int | None) -> dict[str, Any]:
    """convert_bin on a worker thread, its progress lines read from standard error as they come."""
    from . import _native

    outcome: dict[str, Any] = {}

    def build() -> None:
        try:
            outcome["report"] = _native.convert_bin(**arguments)
        except BaseException as error:  # handed to the main thread
            outcome["error"] = error

    sys.stderr.flush()
    saved = os.dup(2)
    reader_fd, writer_fd = os.pipe()
    os.dup2(writer_fd, 2)
    os.close(writer_fd)
    out = os.fdopen(os.dup(saved), "w", buffering=1, encoding="utf-8", errors="replace")
    progress = _Progress(terminal, expected)

    def follow() -> None:
        with os.fdopen(reader_fd, encoding="utf-8", errors="replace") as lines:
            for text in lines:
                progress.line(text.rstrip("\n"), out)

    follower = threading.Thread(target=follow, daemon=True)
    follower.start()
    worker = threading.Thread(target=build, daemon=True)
    worker.start()
    try:
        while worker.is_alive():
            worker.join(0.5)
            if terminal:
                progress.draw(out)
    except KeyboardInterrupt:
        out.write("\ninterrupted: the build is stopped; finished bundles stay, unfinished ones are not published\n")
        out.flush()
        # The native build cannot be cancelled from here; ending the process stops it.
        os._exit(130)
    finally:
        if not worker.is_alive():
            os.dup2(saved, 2)  # closes the pipe's last writer, so the follower ends
            os.close(saved)
            follower.join(5)
            if terminal:
                out.write("\n")
            out.close()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["report"]


@main.command()
@click.argument("inputs", nargs=-1, required=True, type=click.Path(exists=True))
@click.option("--output-dir", "-o", required=True, type=click.Path(file_okay=False), help="Folder of the bundles.")
@click.option("--profile", type=click.Choice(["quality", "balanced", "compact"]), default="quality", show_default=True)
@click.option("--model", default="gfs", show_default=True, help="Source catalogue entry of the run.")
@click.option("--zstd-level", type=int, help="Zstandard level of the stores and containers.")
@click.option("--require-complete", is_flag=True, help="Refuse a run with a missing frame or a non-production grid.")
@click.option("--expected-hours", type=int, default=120, show_default=True, help="Last lead hour a complete run has.")
@click.option("--manifest", "manifest_path", type=click.Path(dir_okay=False), help="Manifest to write.")
@click.option("--latest", "latest_path", type=click.Path(dir_okay=False), help="Latest pointer to write.")
@click.option("--run-id", help="Run id written into the manifest and the latest pointer.")
@click.option("--force", is_flag=True, help="Rebuild bundles that are already there.")
@click.option("--skip-variants", is_flag=True, help="Write no reduced-resolution variants.")
@click.option("--bbox", nargs=4, type=float, metavar="WEST SOUTH EAST NORTH", help="Crop every grid (degrees).")
@click.option("--bundle", "bundle_ids", multiple=True, help="Bundle id to build (repeatable; default: all).")
@click.option("--last-hour", type=int, help="Ignore leads after this hour.")
@click.option("--extract-workers", type=int, help="Threads reading and quantizing frames.")
@click.option("--compress-workers", type=int, help="Threads compressing bundles.")
@click.option("--zarr/--no-zarr", default=True, show_default=True, help="Write Zarr stores.")
@click.option("--container/--no-container", default=False, show_default=True, help="Write .kiv containers.")
@click.option("--series-bundle", "series_bundle_ids", multiple=True, help="Bundle id that also gets a series store.")
@click.option("--json", "as_json", is_flag=True, help="Print the build report as JSON.")
def convert(inputs: tuple[str, ...], output_dir: str, as_json: bool, **options: Any) -> None:
    """Convert one run's INPUTS (files or folders) into bundles under --output-dir."""
    arguments: dict[str, Any] = {"inputs": list(inputs), "output_dir": output_dir, "verbose": True}
    for key, value in options.items():
        if value is None or value == ():
            continue
        arguments[key] = list(value) if key in ("bundle_ids", "series_bundle_ids") else value
    if "bbox" in arguments:
        arguments["bbox"] = tuple(arguments["bbox"])
    terminal = sys.stderr.isatty()
    expected = len(options["bundle_ids"]) if options.get("bundle_ids") else None
    try:
        report = _run_build(arguments, terminal, expected)
    except (RuntimeError, ValueError, TypeError, OverflowError, OSError) as error:
        raise click.ClickException(str(error)) from None
    if as_json:
        click.echo(json.dumps(report, indent=2))
        return
    click.echo(f"{report['model']} run converted into {report['outputDir']}: "
               f"{len(report['bundles'])} bundles, {len(report['variants'])} variants, "
               f"{report['byteLength'] / 1e6:.2f} MB")
    for entry in report["bundles"]:
        paths = [entry.get("output"), (entry.get("zarr") or {}).get("path")]
        click.echo(f"  {entry['variable']:<10} " + "  ".join(p for p in paths if p))


if __name__ == "__main__":
    main()
