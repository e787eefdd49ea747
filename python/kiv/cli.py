"""The ``kiv`` command line: look into bundles from a shell."""

from __future__ import annotations

import json
import math
import os
import sys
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
    try:
        variable = source.variable(name)
    except KeyError as error:
        raise click.ClickException(str(error.args[0])) from None
    count = len(source.frame_offsets)
    if not -count <= frame < count:
        raise click.ClickException(f"frame {frame} is outside the axis of {count} frames")
    frame %= count
    quantization = variable.get("quantization")
    if not quantization:
        raise click.ClickException(f"variable {name} has no codebook; its codes have no physical meaning")
    try:
        codes = source.codes(name, (frame, slice(None), slice(None)))
        values = codebook.decode(codes, quantization, name)
    except (ValueError, OSError) as error:
        raise click.ClickException(f"{path}: {error}") from None
    title = f"{variable.get('label') or name}  {_frame_time(source, frame)}"
    temporary = f"{output}.{os.getpid()}.tmp"
    try:
        quicklook.render(values, source.document["grid"], variable, title, temporary)
        os.replace(temporary, output)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)
    click.echo(output)


if __name__ == "__main__":
    main()
