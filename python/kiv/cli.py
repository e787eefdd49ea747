"""The ``kiv`` command line: look into bundles from a shell."""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import sys
import threading
import time
from collections.abc import Callable
from datetime import timedelta
from pathlib import Path
from typing import Any

import click
import numpy as np

from . import codebook
from ._distribution import DISTRIBUTION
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
        "grid": {
            key: grid.get(key)
            for key in (
                "width",
                "height",
                "firstLatitude",
                "firstLongitude",
                "latitudeStep",
                "longitudeStep",
                "wrapLongitude",
            )
        },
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


class _Commands(click.Group):
    """Usage errors in one line, as every other refusal of the command is."""

    def main(
        self,
        args: Any = None,
        prog_name: str | None = None,
        complete_var: str | None = None,
        standalone_mode: bool = True,
        **extra: Any,
    ) -> Any:
        if not standalone_mode:
            return super().main(args, prog_name, complete_var, False, **extra)
        try:
            result = super().main(args, prog_name, complete_var, False, **extra)
        except click.exceptions.NoArgsIsHelpError as error:
            error.show()
            sys.exit(error.exit_code)
        except click.UsageError as error:
            command = error.ctx.command_path if error.ctx else "kiv"
            click.echo(f"Error: {error.format_message()} ({command} --help says more)", err=True)
            sys.exit(error.exit_code)
        except click.ClickException as error:
            error.show()
            sys.exit(error.exit_code)
        except click.Abort:
            click.echo("Aborted!", err=True)
            sys.exit(1)
        sys.exit(result if isinstance(result, int) else 0)


@click.group(cls=_Commands, context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name=DISTRIBUTION)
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
@click.option("--variable", "-v", "name", required=True, help="Variable id (a wind bundle's name shows its speed).")
@click.option(
    "--frame",
    "-t",
    "frame",
    type=int,
    default=0,
    show_default=True,
    help="Frame index along the time axis (negative counts from the end).",
)
@click.option(
    "--output",
    "-o",
    type=click.Path(dir_okay=False),
    required=True,
    help="Picture to write; its extension gives the format (.png, .pdf, .svg, ...).",
)
@click.option("--vmin", type=float, help="Value at the low end of the colours (default: the frame's lowest).")
@click.option("--vmax", type=float, help="Value at the high end of the colours (default: the frame's highest).")
@click.option("--cmap", help="Matplotlib colour map (default: one for the variable's kind).")
def show(
    path: str, name: str, frame: int, output: str, vmin: float | None, vmax: float | None, cmap: str | None
) -> None:
    """A quick-look picture of one plane in physical units."""
    quicklook = _plotting()
    file_format = _picture_format(quicklook, output)
    _check_folder(output)
    if cmap is not None:
        import matplotlib

        if cmap not in matplotlib.colormaps:
            from .catalogue import suggestion

            raise click.ClickException(f"--cmap {cmap}: no such colour map{suggestion(cmap, matplotlib.colormaps)}")
    if vmin is not None and vmax is not None and vmin >= vmax:
        raise click.ClickException(f"--vmin {vmin:g} must lie below --vmax {vmax:g}")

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
            raise click.ClickException(f"variable {part['id']} has no codebook; its codes have no physical meaning")
    try:
        planes = [
            codebook.decode(
                source.codes(part["id"], (frame, slice(None), slice(None))), part["quantization"], part["id"]
            )
            for part in parts
        ]
    except (ValueError, OSError) as error:
        raise click.ClickException(f"{path}: {error}") from None
    values = np.hypot(*planes).astype(np.float32) if components else planes[0]
    title = f"{variable.get('label') or name}  {_frame_time(source, frame)}"
    temporary = os.path.join(os.path.dirname(output), f".{os.path.basename(output)}.{os.getpid()}.tmp")
    try:
        quicklook.render(values, source.document["grid"], variable, title, temporary, vmin, vmax, cmap, file_format)
        os.replace(temporary, output)
    except OSError as error:
        raise click.ClickException(f"cannot write {output}: {error.strerror or error}") from None
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)
    click.echo(output)


def _plotting() -> Any:
    """The picture module, or one line saying how to install what it needs."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise click.ClickException(f"kiv show needs matplotlib: pip install '{DISTRIBUTION}[plot]'") from None
    from . import quicklook

    return quicklook


def _picture_format(quicklook: Any, output: str) -> str:
    extension = os.path.splitext(output)[1].lower().lstrip(".")
    formats = quicklook.file_formats()
    if extension not in formats:
        known = ", ".join(f".{e}" for e in sorted(formats))
        said = f"the extension .{extension}" if extension else "no extension"
        raise click.ClickException(f"cannot tell the picture format of {output} from {said}; use one of {known}")
    return extension


def _check_folder(output: str) -> None:
    folder = os.path.dirname(output) or "."
    if not os.path.isdir(folder):
        raise click.ClickException(f"cannot write {output}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK):
        raise click.ClickException(f"cannot write {output}: the folder {folder} is read-only")


def _wind_components(source: Source, name: str) -> tuple[dict[str, Any], dict[str, Any]] | None:
    """The (u, v) variables behind a wind bundle's name (wind10m: ugrd10m, vgrd10m), when the
    bundle has no variable of that name itself."""
    if not name.startswith("wind") or any(v.get("id") == name for v in source.variables):
        return None
    level = name[len("wind") :]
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
        "label": f"Wind speed {name[len('wind') :]}".strip(),
        "unit": u.get("unit", ""),
        "quantization": {
            "type": "linear",
            "offset": 0.0,
            "scale": scale,
            "maximumCode": max(1, math.ceil(reach / scale)),
            "nodataCode": 65535,
        },
    }


class _Progress:
    """Follows the build's progress events; shows its lines on a terminal below one status line,
    else as they come.

    The build says how many frames it extracts, then reports each frame once quantized (in
    frame order), and each file it writes. The status shows the frames extracted, the bundles
    written (out of those asked for, when the bundles were named), the elapsed time and an
    estimate of the time left: for the extraction from its pace so far, for the writing from
    the pace per bundle once the number of bundles is known.
    """

    def __init__(
        self, terminal: bool, expected_bundles: int | None, clock: Callable[[], float] = time.monotonic
    ) -> None:
        self.terminal = terminal
        self.expected = expected_bundles
        self.clock = clock
        self.started = clock()
        self.phase = "starting"
        self.frames = 0
        self.frame_count: int | None = None
        self.extracting_since: float | None = None
        self.extracted_at: float | None = None
        self.outputs = 0
        self.bundles: set[str] = set()
        self.lock = threading.Lock()  # lines come from a reader thread, redraws from the caller's
        self.drawn = False

    @property
    def written(self) -> int:
        return len(self.bundles)

    def line(self, text: str, out: Any) -> None:
        with self.lock:
            if not self.terminal:
                out.write(text + "\n")
                out.flush()
                return
            if not text.startswith("INFO "):
                # Warnings and errors stay on the screen, above the status line.
                out.write("\r\x1b[2K" + text + "\n")
            self._draw(out)

    def event(self, event: dict[str, Any], out: Any) -> None:
        with self.lock:
            self._follow(event)
            if self.terminal:
                self._draw(out)

    def _follow(self, event: dict[str, Any]) -> None:
        kind = event.get("event")
        if kind == "bundle-left-out":
            if self.expected is not None and event["bundle"] not in self.bundles:
                self.expected = max(0, self.expected - 1)
        elif kind == "extracting":
            self.frame_count = event["frames"]
            self.extracting_since = self.clock()
            self.phase = "extracting"
        elif kind == "frame-quantized":
            self.frames, self.frame_count = event["frame"], event["frames"]
        elif kind == "quantized":
            self.extracted_at = self.clock()
            self.phase = "writing"
        elif kind in ("manifest-written", "pointer-written"):
            self.phase = "publishing"
        elif kind == "file-written":
            # A bundle counts once its first output is there.
            if event["kind"] != "poster":
                self.outputs += 1
                self.bundles.add(event["bundle"])
        elif self.frame_count is None:
            # What the build is doing: "indexed N files", "cropped ...".
            if kind == "files-indexed":
                self.phase = f"indexed {event['files']} files"
            elif kind == "info":
                self.phase = event["text"]

    def remaining(self) -> tuple[float, str] | None:
        """Seconds left and of what, when there is a pace to go by."""
        now = self.clock()
        if self.extracted_at is None:
            if (
                self.extracting_since is None
                or self.frame_count is None
                or not self.frames
                or self.frames == self.frame_count
            ):
                return None
            pace = (now - self.extracting_since) / self.frames
            return max(0.0, pace * (self.frame_count - self.frames)), " to extract"
        if self.expected is None or not self.written or self.phase != "writing":
            return None
        pace = (now - self.extracted_at) / self.written
        return max(0.0, pace * (self.expected - self.written)), ""

    def status(self) -> str:
        if self.frame_count is None:
            parts = [self.phase]
        else:
            parts = [f"frames {self.frames}/{self.frame_count} extracted"]
        bundles = f"bundles {self.written}" + (f"/{self.expected}" if self.expected is not None else "")
        parts.append(f"{bundles} written ({self.outputs} files)")
        timing = f"{_clock(self.clock() - self.started)} elapsed"
        if left := self.remaining():
            timing += f", about {_clock(left[0])} left{left[1]}"
        parts.append(timing)
        return " | ".join(parts)

    def draw(self, out: Any) -> None:
        with self.lock:
            self._draw(out)

    def _draw(self, out: Any) -> None:
        out.write("\r\x1b[2K" + self.status())
        out.flush()
        self.drawn = True


def _clock(seconds: float) -> str:
    minutes, seconds = divmod(int(seconds + 0.5), 60)
    return f"{minutes:02}:{seconds:02}"


_FALLBACK = re.compile(r"WARNING GRIB2 header index unavailable \((.*)\); falling back to GDAL inspection")


def reworded(line: str) -> str:
    """A build line as the command says it: the header-index fallback says the build goes on."""
    if fallback := _FALLBACK.fullmatch(line):
        return (
            f"WARNING the fast GRIB2 header index could not read this run ({fallback[1]}); the build goes "
            "on correctly through GDAL, only more slowly"
        )
    return line


_INTERRUPTED = "interrupted: the build is stopped; what it had not finished is removed, what it had published stays\n"


def _run_build(
    arguments: dict[str, Any],
    terminal: bool,
    expected: int | None,
    explain: Callable[[str], str] = lambda message: message,
) -> dict[str, Any]:
    """convert_bin in a child process, its progress lines followed as they come."""
    from . import _buildrun

    out = sys.stderr
    progress = _Progress(terminal, expected)
    try:
        report = _buildrun.run(
            arguments,
            lambda text: progress.line(reworded(text), out),
            (lambda: progress.draw(out)) if terminal else None,
            on_event=lambda event: progress.event(event, out),
        )
    except _buildrun.Interrupted as stop:
        out.write(("\n" if progress.drawn else "") + _INTERRUPTED)
        out.flush()
        raise click.exceptions.Exit(128 + stop.signum) from None
    except _buildrun.BuildFailed as error:
        if progress.drawn:
            out.write("\n")  # the error goes below the status line
        raise click.ClickException(explain(str(error))) from None
    if terminal:
        progress.draw(out)  # the final elapsed time
        out.write("\n")
        out.flush()
    return report


def _run_on_cluster(
    scheduler: str, arguments: dict[str, Any], terminal: bool, explain: Callable[[str], str]
) -> dict[str, Any]:
    """The build on a Dask cluster, with Dask's progress bar in place of the build's lines."""
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise click.ClickException(
            "--scheduler needs Dask's distributed scheduler: pip install 'kiv-weather[cluster]'"
        ) from None
    from . import cluster

    local = re.fullmatch(r"local:(\d+)", scheduler)
    if local and int(local[1]) < 1:
        raise click.ClickException(f"--scheduler {scheduler}: a local cluster needs at least one worker")
    arguments = dict(arguments, verbose=False)  # the workers' lines would only interleave
    inputs, output_dir = arguments.pop("inputs"), arguments.pop("output_dir")
    try:
        with contextlib.ExitStack() as stack:
            address = (
                stack.enter_context(
                    LocalCluster(n_workers=int(local[1]), threads_per_worker=1, processes=True, dashboard_address=None)
                )
                if local
                else scheduler
            )
            client = stack.enter_context(Client(address))
            return cluster.convert_bin(client, inputs, output_dir, show_progress=terminal, **arguments)
    except KeyboardInterrupt:
        sys.stderr.write("\n" + _INTERRUPTED)
        raise click.exceptions.Exit(130) from None
    except (RuntimeError, OSError) as error:
        raise click.ClickException(explain(str(error))) from None


_WORKERS = click.IntRange(min=1)


@main.command()
@click.argument("inputs", nargs=-1, required=True, type=click.Path(exists=True))
@click.option("--output-dir", "-o", required=True, type=click.Path(file_okay=False), help="Folder of the bundles.")
@click.option(
    "--profile",
    type=click.Choice(["quality", "balanced", "compact"]),
    default="quality",
    show_default=True,
    help="Quantization steps: quality and balanced use about 250 codes, compact about 125.",
)
@click.option("--model", default="gfs", show_default=True, help="Source the run comes from (`kiv models` lists them).")
@click.option(
    "--zstd-level",
    type=click.IntRange(1, 22),
    help="Zstandard level (1-22) of the .kiv containers; needs --container. Stores are always "
    "written at level 15.  [default: 15]",
)
@click.option(
    "--require-complete",
    is_flag=True,
    help="Refuse a run that misses a lead up to --expected-hours or is not on the production grid.",
)
@click.option(
    "--expected-hours",
    type=click.IntRange(min=0),
    default=120,
    show_default=True,
    help="Last lead hour a complete run reaches; also the manifest's forecast hours when the run has a single lead.",
)
@click.option("--manifest", "manifest_path", type=click.Path(dir_okay=False), help="Manifest to write.")
@click.option(
    "--latest",
    "latest_path",
    type=click.Path(dir_okay=False),
    help="Latest pointer to write; needs --manifest and --run-id.",
)
@click.option("--run-id", help="Run id written into the latest pointer (needs --latest).")
@click.option(
    "--force",
    is_flag=True,
    help="Replace an existing manifest that differs from this build's (without it such a build is "
    "refused). Bundles are always rebuilt.",
)
@click.option("--skip-variants", is_flag=True, help="Write no reduced-resolution variants.")
@click.option("--bbox", nargs=4, type=float, metavar="WEST SOUTH EAST NORTH", help="Crop every grid (degrees).")
@click.option(
    "--bundle",
    "bundle_ids",
    multiple=True,
    help="Bundle id to build (repeatable; default: every bundle whose inputs the run's files carry).",
)
@click.option(
    "--last-hour",
    type=click.IntRange(min=0),
    help="End a NetCDF series at this lead hour (NetCDF series sources only; a GRIB run ends at its last file).",
)
@click.option("--extract-workers", type=_WORKERS, help="Threads reading and quantizing frames (at least 1).")
@click.option("--compress-workers", type=_WORKERS, help="Threads compressing stores and containers (at least 1).")
@click.option("--zarr/--no-zarr", default=True, show_default=True, help="Write Zarr stores.")
@click.option("--container/--no-container", default=False, show_default=True, help="Write .kiv containers.")
@click.option(
    "--series-bundle",
    "series_bundle_ids",
    multiple=True,
    help="Bundle of this build that also gets a series store, for fast point series (repeatable).",
)
@click.option(
    "--scheduler",
    metavar="ADDRESS",
    help="Build on a Dask cluster: a scheduler's address, or local:N for N single-threaded worker "
    "processes on this machine. The inputs and the output folder must lie where every worker "
    "sees them under the same paths.",
)
@click.option("--json", "as_json", is_flag=True, help="Print the build report as JSON.")
def convert(inputs: tuple[str, ...], output_dir: str, as_json: bool, scheduler: str | None, **options: Any) -> None:
    """Convert one run's INPUTS (a folder, or files) into bundles under --output-dir."""
    from . import catalogue

    try:
        spec = catalogue.source(options["model"])
        _refuse_meaningless(spec, options)
        run = catalogue.run_files(spec, inputs)
        catalogue.check_bundles(spec, options["bundle_ids"])
        catalogue.check_bundles(spec, options["series_bundle_ids"], "--series-bundle")
    except catalogue.UnknownName as error:
        raise click.ClickException(str(error)) from None
    for product, count in run.left_out.items():
        click.echo(
            f"WARNING leaving out {count} {product} files of {inputs[0]}: this build reads {spec['product']}", err=True
        )
    chosen = list(dict.fromkeys(options["bundle_ids"])) or None
    if chosen is None and run.files and not spec["netcdfSeries"]:
        chosen = _default_bundles(spec, run.files[0], options)
    for bundle in options["series_bundle_ids"]:
        if chosen is not None and bundle not in chosen:
            raise click.ClickException(
                f"--series-bundle {bundle}: this build does not make the {bundle} bundle (it makes {', '.join(chosen)})"
            )

    arguments: dict[str, Any] = {"inputs": run.inputs, "output_dir": output_dir, "verbose": True}
    for key, value in options.items():
        if value is None or value == () or key == "bundle_ids":
            continue
        arguments[key] = list(value) if key == "series_bundle_ids" else value
    if chosen is not None and len(chosen) < len(spec["bundles"]):
        arguments["bundle_ids"] = chosen
    if "bbox" in arguments:
        arguments["bbox"] = tuple(arguments["bbox"])
    terminal = sys.stderr.isatty()
    expected = len(chosen) if chosen is not None else None
    explain = lambda message: _explain(message, spec, run.files)  # noqa: E731
    if scheduler is not None:
        report = _run_on_cluster(scheduler, arguments, terminal, explain)
    else:
        report = _run_build(arguments, terminal, expected, explain)
    if as_json:
        click.echo(json.dumps(report, indent=2))
        return
    click.echo(
        f"{report['model']} run converted into {report['outputDir']}: "
        f"{len(report['bundles'])} bundles, {len(report['variants'])} variants, "
        f"{report['byteLength'] / 1e6:.2f} MB"
    )
    for entry in report["bundles"]:
        paths = [entry.get("output"), (entry.get("zarr") or {}).get("path")]
        click.echo(f"  {entry['variable']:<10} " + "  ".join(p for p in paths if p))


def _refuse_meaningless(spec: dict[str, Any], options: dict[str, Any]) -> None:
    """One line for an option that would be ignored, or would contradict another."""
    refusals = [
        (
            not options["zarr"] and not options["container"],
            "--no-zarr needs --container: a build writes stores, containers or both",
        ),
        (
            options["zstd_level"] is not None and not options["container"],
            "--zstd-level sets the level of the .kiv containers and needs --container (stores are always "
            "written at level 15)",
        ),
        (
            options["latest_path"] is not None and options["manifest_path"] is None,
            "--latest needs --manifest: the pointer names the manifest",
        ),
        (
            options["latest_path"] is not None and options["run_id"] is None,
            "--latest needs --run-id: the pointer names the run",
        ),
        (
            options["run_id"] is not None and options["latest_path"] is None,
            "--run-id is written into the latest pointer and needs --latest",
        ),
        (
            options["last_hour"] is not None and not spec["netcdfSeries"],
            f"--last-hour ends a NetCDF series; a {spec['dataset']} run is GRIB files and ends at the last file given",
        ),
    ]
    if options["bbox"]:
        west, south, east, north = options["bbox"]
        refusals.append(
            (
                not -90 <= south < north <= 90,
                f"--bbox {west:g} {south:g} {east:g} {north:g}: SOUTH must lie below NORTH, both within -90 .. 90",
            )
        )
        refusals.append((west == east, f"--bbox {west:g} {south:g} {east:g} {north:g}: WEST and EAST are equal"))
    for refused, message in refusals:
        if refused:
            raise click.ClickException(message)


def _default_bundles(spec: dict[str, Any], first: Path, options: dict[str, Any]) -> list[str]:
    """Every bundle whose inputs the run carries; one WARNING line for each one left out."""
    from . import catalogue

    try:
        plan = catalogue.buildable(spec, first)
    except (RuntimeError, OSError) as error:
        raise click.ClickException(str(error)) from None
    for bundle, missing in plan.left_out.items():
        click.echo(f"WARNING building without the {bundle} bundle: {missing}", err=True)
    if not plan.bundles:
        raise click.ClickException(
            f"nothing to build: {first} carries the inputs of none of the {spec['dataset']} bundles"
        )
    required = [b for b in spec["requiredBundles"] if b in plan.left_out]
    if required and options["manifest_path"] is not None:
        raise click.ClickException(
            f"a {spec['dataset']} manifest needs the {', '.join(required)} "
            f"bundle{'s' if len(required) > 1 else ''}, which this run cannot make; name the bundles to "
            "build with --bundle for a partial manifest"
        )
    return plan.bundles


_NOT_CONTIGUOUS = re.compile(r"forecast hours must be a contiguous run of the (\S+) axis")
_NOT_COMPLETE = re.compile(r"complete build requires forecast hours 0 through (\d+) on the (\S+) axis")


# The build's keywords that the command spells otherwise.
_OPTIONS = {
    "manifest_path": "--manifest",
    "latest_path": "--latest",
    "bundle_ids": "--bundle",
    "series_bundle_ids": "--series-bundle",
    "zarr": "--zarr/--no-zarr",
    "container": "--container",
}


def _option(keyword: str) -> str:
    return _OPTIONS.get(keyword, "--" + keyword.replace("_", "-"))


def _explain(message: str, spec: dict[str, Any], files: list[Path]) -> str:
    """The build's message in the command's words: its options for the build's keywords, and the
    forecast hours a run misses named when its file names say them."""
    from . import catalogue

    message = re.sub(r"argument '(\w+)'", lambda m: _option(m[1]), message)
    message = re.sub(r"pass (\w+)=True", lambda m: f"pass {_option(m[1])}", message)
    hours = sorted({h for h in (catalogue.hour_of(p.name) for p in files) if h is not None})
    if not hours:
        return message
    if _NOT_CONTIGUOUS.fullmatch(message):
        first, last = hours[0], hours[-1]
    elif complete := _NOT_COMPLETE.fullmatch(message):
        first, last = spec["firstHour"], int(complete[1])
    else:
        return message
    cycle = next((int(m[1]) for p in files if (m := re.search(r"\.t(\d{2})z\.", p.name))), 0)
    missing = [h for h in catalogue.forecast_hours(spec, last, cycle) if h >= first and h not in hours]
    if not missing:
        return message
    shown = ", ".join(f"f{h:03}" for h in missing[:12])
    if len(missing) > 12:
        shown += f" and {len(missing) - 12} more"
    return f"{message}: the run misses forecast hour{'s' if len(missing) > 1 else ''} {shown}"


@main.command()
@click.argument("model", required=False)
@click.option("--json", "as_json", is_flag=True, help="Print the catalogue as JSON.")
def models(model: str | None, as_json: bool) -> None:
    """The models a run can come from and their bundle ids; with MODEL, what each bundle holds."""
    from . import catalogue

    try:
        chosen = [catalogue.source(model)] if model else list(catalogue.sources())
    except catalogue.UnknownName as error:
        raise click.ClickException(str(error)) from None
    if as_json:
        click.echo(json.dumps(chosen if model is None else chosen[0], indent=2, ensure_ascii=False))
        return
    lines = []
    for spec in chosen:
        kind = "observations" if spec["observation"] else "forecast"
        lines.append(f"{spec['id']:<11} {spec['dataset']} {spec['product']} ({kind}, {len(spec['bundles'])} bundles)")
        if model is None:
            lines.append("  " + " ".join(catalogue.bundle_ids(spec)))
            continue
        for bundle in spec["bundles"]:
            held = ", ".join(
                f"{v.get('label', v['id'])} [{v['unit']}]" if v.get("unit") else v.get("label", v["id"])
                for v in bundle["variables"]
            )
            if len(bundle["variables"]) > 4:
                first, last = bundle["variables"][0], bundle["variables"][-1]
                held = f"{len(bundle['variables'])} levels, {first['id']} .. {last['id']}"
            lines.append(f"  {bundle['id']:<11} {bundle['kind']:<9} {held}")
    if model is None:
        lines.append("`kiv models MODEL` says what each bundle of MODEL holds.")
    click.echo("\n".join(lines))


if __name__ == "__main__":
    main()
