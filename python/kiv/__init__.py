"""Weather bundles: .kiv containers and Zarr v3 stores of one-byte quantized planes.

``kiv.convert_bin`` builds a run's bundles; ``xr.open_dataset(path, engine="kiv")`` reads
them back in physical units; the ``kiv`` command line does both from a shell.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

from ._distribution import DISTRIBUTION

__all__ = ["DISTRIBUTION", "convert_bin"]

_Path = str | os.PathLike[str]


def convert_bin(
    inputs: Sequence[_Path],
    output_dir: _Path,
    *,
    profile: str = "quality",
    model: str = "gfs",
    zstd_level: int | None = None,
    require_complete: bool = False,
    expected_hours: int = 120,
    manifest_path: _Path | None = None,
    latest_path: _Path | None = None,
    run_id: str | None = None,
    force: bool = False,
    skip_variants: bool = False,
    bbox: tuple[float, float, float, float] | None = None,
    bundle_ids: Sequence[str] | None = None,
    last_hour: int | None = None,
    extract_workers: int | None = None,
    compress_workers: int | None = None,
    verbose: bool = False,
    zarr: bool = True,
    container: bool = False,
    series_bundle_ids: Sequence[str] | None = None,
) -> dict[str, Any]:
    """Builds one run's bundles into ``output_dir`` and returns the build report.

    The build runs in this process with the interpreter lock released; it cannot be cancelled
    (``kiv convert`` runs it in a child process so that Ctrl-C can stop it).

    Args:
        inputs: the run's GRIB2 files in lead order, or one folder holding them (its
            subfolders named after a source's families, such as ``wave/``, are read too; files
            without a GRIB extension are known by their content); for a NetCDF series source,
            the one series file or the folder holding the series.
        output_dir: folder of the bundles; created when missing, locked while the build runs.
        profile: quantization steps, "quality" or "balanced" (about 250 codes) or "compact"
            (about 125, smaller files).
        model: the source the run comes from; ``kiv models`` lists them.
        zstd_level: Zstandard level of the ``.kiv`` containers (stores are written at 15);
            None means 15.
        require_complete: refuse a run that does not reach ``expected_hours`` without a gap, or
            whose grid is not the source's production grid.
        expected_hours: the last lead hour of a complete run; also the manifest's forecast
            hours when the run has a single lead.
        manifest_path: write the run's manifest here; None writes none.
        latest_path: write the latest pointer here (needs ``manifest_path`` and ``run_id``).
        run_id: the run's id, written into the latest pointer; without it no pointer is written.
        force: replace an existing manifest that differs from this build's; without it such a
            build is refused. Bundles are rebuilt either way.
        skip_variants: write no reduced-resolution variants (".half", ".quarter", ...).
        bbox: (west, south, east, north) in degrees: crop every grid to this window.
        bundle_ids: build only these bundles; None builds every bundle the source publishes
            (and fails when the files lack a plain variable's records).
        last_hour: end a NetCDF series at this lead hour; a GRIB run is not cut.
        extract_workers: threads that read and quantize frames; None means the processors,
            at most 16.
        compress_workers: threads that compress chunks; None means the processors.
        verbose: print "INFO" progress lines to standard error ("WARNING" lines always are).
        zarr: write each bundle's Zarr store.
        container: write each bundle's ``.kiv`` container too (a build needs one of the two).
        series_bundle_ids: full-resolution bundles that also get a ``.series.zarr`` store,
            chunked for fast point series.

    Returns:
        The build report: outputDir, model, grid, profile, zstdLevel, zstdVersion, bundles,
        variants, posters, videos, byteLength and the accuracy figures.

    Raises:
        RuntimeError: the build's own message (inputs, options, a failed write).
        TypeError, OverflowError: an argument of the wrong type or out of range.
    """
    from . import _native

    return _native.convert_bin(
        inputs,
        output_dir,
        profile=profile,
        model=model,
        zstd_level=zstd_level,
        require_complete=require_complete,
        expected_hours=expected_hours,
        manifest_path=manifest_path,
        latest_path=latest_path,
        run_id=run_id,
        force=force,
        skip_variants=skip_variants,
        bbox=bbox,
        bundle_ids=bundle_ids,
        last_hour=last_hour,
        extract_workers=extract_workers,
        compress_workers=compress_workers,
        verbose=verbose,
        zarr=zarr,
        container=container,
        series_bundle_ids=series_bundle_ids,
    )
