"""The xarray backend: ``xr.open_dataset(path, engine="kiv")`` on containers and stores.

Values come back in physical units (float32) through each variable's codebook;
``decode_codes=False`` gives the raw one-byte codes. Nothing is read until
selected: one frame decodes one plane, one cell of a container over the axis
reads its cell series. Each variable prefers the bundle's own chunks (a store's
chunks, a container's tiles), so ``chunks={}`` gives dask chunks that follow them.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Any

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from . import codebook
from .bundles import Source, open_source

DIMENSIONS = ("time", "latitude", "longitude")


class CodesArray(BackendArray):
    """One variable of a bundle as a lazy (time, latitude, longitude) array."""

    def __init__(self, source: Source, name: str, table: np.ndarray | None) -> None:
        self.source = source
        self.name = name
        self.table = table
        self.shape = (len(source.frame_offsets), source.height, source.width)
        self.dtype = np.dtype(np.float32 if table is not None else np.uint8)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> np.ndarray:
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.BASIC, self._read)

    def _read(self, key: tuple[Any, ...]) -> np.ndarray:
        codes = self.source.codes(self.name, key)
        return codes if self.table is None else self.table[codes]


def _time_coordinate(source: Source) -> tuple[np.ndarray, dict[str, str]]:
    seconds = np.asarray(source.frame_offsets, dtype=np.int64) * source.unit_seconds
    run = source.run_time
    if run is None:
        return seconds.astype("timedelta64[s]").astype("timedelta64[ns]"), {"long_name": "time since the run"}
    start = np.datetime64(run.replace(tzinfo=None), "s")
    return (start + seconds.astype("timedelta64[s]")).astype("datetime64[ns]"), {"standard_name": "time"}


def _axis(grid: dict[str, Any], first: str, step: str, count: int) -> np.ndarray:
    if first in grid and step in grid:
        return float(grid[first]) + np.arange(count, dtype=np.float64) * float(grid[step])
    # A document without geolocation still gets an axis: the cell index.
    return np.arange(count, dtype=np.float64)


def _attributes(variable: dict[str, Any]) -> dict[str, Any]:
    attributes: dict[str, Any] = {"kiv_id": variable.get("id"), "kiv_numeric_id": variable.get("numericId")}
    if "unit" in variable:
        attributes["units"] = variable["unit"]
    if "label" in variable:
        attributes["long_name"] = variable["label"]
    # Flat keys, so that the dataset can be written to NetCDF as it is.
    for key, value in (variable.get("quantization") or {}).items():
        attributes[f"quantization_{key}"] = value
    return attributes


def open_bundle_dataset(
    path: str | os.PathLike[str], *, decode_codes: bool = True, drop_variables: Iterable[str] | None = None
) -> xr.Dataset:
    source = open_source(path)
    dropped = set(drop_variables or ())
    grid = source.document["grid"]
    times, time_attributes = _time_coordinate(source)
    coordinates = {
        "time": xr.Variable(("time",), times, time_attributes),
        "latitude": xr.Variable(
            ("latitude",),
            _axis(grid, "firstLatitude", "latitudeStep", source.height),
            {"units": "degrees_north", "standard_name": "latitude"},
        ),
        "longitude": xr.Variable(
            ("longitude",),
            _axis(grid, "firstLongitude", "longitudeStep", source.width),
            {"units": "degrees_east", "standard_name": "longitude"},
        ),
    }
    data = {}
    preferred = dict(zip(DIMENSIONS, source.preferred_chunks))
    for variable in source.variables:
        name = str(variable["id"])
        if name in dropped:
            continue
        attributes = _attributes(variable)
        table = None
        if decode_codes:
            quantization = variable.get("quantization")
            if quantization is None:
                # Nothing says what the codes mean: hand them over as they are, and say so.
                attributes["kiv_codes"] = "raw: the variable has no quantization block"
            else:
                table = codebook.lookup_table(quantization, name)
        array = indexing.LazilyIndexedArray(CodesArray(source, name, table))
        # chunks={} then gives dask chunks that follow the bundle's own.
        data[name] = xr.Variable(DIMENSIONS, array, attributes, encoding={"preferred_chunks": preferred})
    attributes = {
        key: source.document[key] for key in ("model", "product", "runTime", "profile") if key in source.document
    }
    attributes["kiv_schema_version"] = source.document.get("schemaVersion")
    attributes["kiv_source"] = source.kind
    dataset = xr.Dataset(data, coords=coordinates, attrs=attributes)
    dataset.set_close(source.close)
    return dataset


class KivBackendEntrypoint(BackendEntrypoint):
    description = "kiv weather bundles: .kiv containers and Zarr v3 stores, decoded through their codebooks"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "decode_codes")

    def open_dataset(  # type: ignore[override]
        self,
        filename_or_obj: str | os.PathLike[str],
        *,
        drop_variables: Iterable[str] | None = None,
        decode_codes: bool = True,
    ) -> xr.Dataset:
        return open_bundle_dataset(filename_or_obj, decode_codes=decode_codes, drop_variables=drop_variables)

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        try:
            path = os.fspath(filename_or_obj)
        except TypeError:
            return False
        if isinstance(path, bytes):
            return False
        if path.endswith(".kiv"):
            return True
        return os.path.isdir(path) and _has_kiv_root(path)


def _has_kiv_root(path: str) -> bool:
    import json

    try:
        with open(os.path.join(path, "zarr.json"), encoding="utf-8") as root:
            return "kiv" in json.load(root).get("attributes", {})
    except (OSError, ValueError, AttributeError):
        return False
