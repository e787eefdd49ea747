"""One reading interface over both kinds of bundle: .kiv containers and Zarr stores.

Everything here reads only what a caller selects: a frame is one decoded
plane, and one cell of a container over the whole axis is one cell series.
"""

from __future__ import annotations

import operator
import os
import threading
from collections.abc import Mapping, Sequence
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

import numpy as np

from . import _native
from .shard import ShardArray, ShardError

# One basic index per axis (time, row, column): an int or a slice.
BasicKey = tuple[int | slice, int | slice, int | slice]


class BundleError(ValueError):
    """A path that is not a readable bundle."""


def _open_container(path: str) -> _native.Bundle:
    return _native.Bundle.open(path)


def frame_axis(time: Mapping[str, Any]) -> tuple[list[int], int]:
    """(frame offsets, seconds per offset unit) of a metadata time block of any version."""
    if "unitSeconds" in time:
        unit, first, step, listed = time["unitSeconds"], time["firstFrameOffset"], "frameStep", "frameOffsets"
    else:
        unit, first, step, listed = 3600, time["firstForecastHour"], "stepHours", "hours"
    if listed in time:
        return [int(o) for o in time[listed]], int(unit)
    return [int(first) + i * int(time[step]) for i in range(int(time["frameCount"]))], int(unit)


def parse_run_time(text: object) -> datetime | None:
    if not isinstance(text, str):
        return None
    try:
        return datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=UTC)
    except ValueError:
        return None


def _positions(key: int | slice, length: int) -> list[int]:
    if isinstance(key, slice):
        return list(range(length))[key]
    return [key]


def _span(key: int | slice, length: int) -> range:
    """The positions one basic index selects along an axis."""
    if isinstance(key, slice):
        return range(length)[key]
    position = operator.index(key)
    position += length if position < 0 else 0
    if not 0 <= position < length:
        raise IndexError(f"index {key} is outside an axis of {length}")
    return range(position, position + 1)


class Source:
    """A bundle opened for reading: its document and the codes of any selection."""

    path: Path
    kind: str
    document: dict[str, Any]
    frame_offsets: list[int]
    unit_seconds: int

    @property
    def width(self) -> int:
        return int(self.document["grid"]["width"])

    @property
    def height(self) -> int:
        return int(self.document["grid"]["height"])

    @property
    def variables(self) -> list[dict[str, Any]]:
        return list(self.document["variables"])

    def variable(self, name: str) -> dict[str, Any]:
        for variable in self.variables:
            if variable.get("id") == name:
                return variable
        known = ", ".join(str(v.get("id")) for v in self.variables)
        raise KeyError(f"no variable {name!r} in {self.path} (it has {known})")

    @property
    def run_time(self) -> datetime | None:
        return parse_run_time(self.document.get("runTime"))

    def codes(self, name: str, key: BasicKey) -> np.ndarray:
        """The uint8 codes of variable `name` at the selection `key` (basic indexing)."""
        raise NotImplementedError

    @property
    def preferred_chunks(self) -> tuple[int, int, int]:
        """(time, rows, columns) of the pieces the bundle is stored in: reading whole pieces
        decodes nothing twice."""
        raise NotImplementedError

    def verify(self) -> None:
        """Reads every code once, so that every checksum is checked; raises on the first fault."""
        for variable in self.variables:
            for t in range(len(self.frame_offsets)):
                self.codes(variable["id"], (t, slice(None), slice(None)))

    def close(self) -> None:
        pass


class ContainerSource(Source):
    kind = "container"

    def __init__(self, path: Path) -> None:
        self.path = path
        try:
            self.bundle = _open_container(os.fspath(path))
        except ValueError as error:
            raise BundleError(f"{path}: {error}") from None
        self.document = self.bundle.metadata
        self.frame_offsets = list(self.bundle.frame_offsets)
        self.unit_seconds = int(self.bundle.unit_seconds)
        self.numeric_ids = {v["id"]: int(v["numericId"]) for v in self.variables}
        # The native reader refuses a second call while one is running; dask may call from threads.
        self._lock = threading.Lock()

    def codes(self, name: str, key: BasicKey) -> np.ndarray:
        numeric = self.numeric_ids[name]
        time_key, row_key, column_key = key
        frames = _positions(time_key, len(self.frame_offsets))
        # Only a tiled file has cell series; a plane-major one decodes every selected plane.
        if (
            not isinstance(row_key, slice)
            and not isinstance(column_key, slice)
            and len(frames) > 1
            and self.tile is not None
        ):
            with self._lock:
                series = self.bundle.series(numeric, operator.index(column_key), operator.index(row_key))
            return np.asarray(series)[time_key]
        planes = []
        for t in frames:
            with self._lock:
                plane = self.bundle.decode(numeric, self.frame_offsets[t])
            planes.append(np.asarray(plane).reshape(self.height, self.width)[row_key, column_key])
        if isinstance(time_key, int):
            return planes[0]
        if not planes:
            rows = len(_positions(row_key, self.height))
            columns = len(_positions(column_key, self.width))
            shape = tuple(n for n, k in ((rows, row_key), (columns, column_key)) if isinstance(k, slice))
            return np.zeros((0, *shape), dtype=np.uint8)
        return np.stack(planes)

    @property
    def tile(self) -> tuple[int, int] | None:
        return self.bundle.tile

    @property
    def preferred_chunks(self) -> tuple[int, int, int]:
        # A container decodes whole planes (and keeps them); a tiled one also cell series.
        width, height = self.tile or (self.width, self.height)
        return 1, min(height, self.height), min(width, self.width)


class StoreSource(Source):
    kind = "store"

    def __init__(self, path: Path) -> None:
        import zarr

        self.path = path
        try:
            self.group = zarr.open_group(os.fspath(path), mode="r")
            document = self.group.attrs["kiv"]
        except Exception as error:  # zarr raises many kinds for a directory that is not a store
            raise BundleError(f"{path}: not a readable bundle store ({error})") from None
        if not isinstance(document, dict):
            raise BundleError(f"{path}: the store's kiv attribute is not a metadata document")
        self.document = document
        try:
            self.frame_offsets, self.unit_seconds = frame_axis(document["time"])
            self.arrays: dict[str, Any] = {v["id"]: self.group[v["id"]] for v in self.variables}
            self.shards = {
                name: ShardArray(os.path.join(path, name), array.metadata.to_dict())
                for name, array in self.arrays.items()
            }
        except (KeyError, TypeError, ShardError) as error:
            raise BundleError(f"{path}: the store does not match its metadata document ({error})") from None
        self._descriptors: dict[str, int] = {}
        self._lock = threading.Lock()

    def _descriptor(self, name: str) -> int:
        with self._lock:
            if name not in self._descriptors:
                self._descriptors[name] = os.open(self.shards[name].path, os.O_RDONLY)
            return self._descriptors[name]

    def codes(self, name: str, key: BasicKey) -> np.ndarray:
        # Straight through the shard index: zarr-python's pipeline costs many times the
        # decompression itself on a plane of a few hundred chunks.
        shard = self.shards[name]
        spans = [_span(k, n) for k, n in zip(key, shard.shape)]
        covering = [range(min(s), max(s) + 1) if len(s) else range(0) for s in spans]
        codes = shard.read(self._descriptor(name), list(covering[0]), covering[1], covering[2])
        for axis, (span, cover) in enumerate(zip(spans, covering)):
            if span != cover:  # a step, or a reversed slice
                codes = np.take(codes, np.asarray(span, dtype=np.intp) - cover.start, axis=axis)
        return codes[tuple(0 if isinstance(k, int) else slice(None) for k in key)]

    def close(self) -> None:
        with self._lock:
            for descriptor in self._descriptors.values():
                os.close(descriptor)
            self._descriptors.clear()

    @property
    def chunk_shape(self) -> Sequence[int]:
        first = next(iter(self.arrays.values()))
        return tuple(first.chunks)

    @property
    def preferred_chunks(self) -> tuple[int, int, int]:
        first = next(iter(self.shards.values()))
        frames, rows, columns = (min(c, n) for c, n in zip(first.chunk, first.shape))
        return frames, rows, columns


def open_source(path: str | os.PathLike[str]) -> Source:
    """Opens a container (a file) or a store (a directory with a zarr.json)."""
    path = Path(path)
    if path.is_dir():
        if not (path / "zarr.json").is_file():
            raise BundleError(f"{path}: a directory without zarr.json is not a bundle store")
        return StoreSource(path)
    if not path.exists():
        raise FileNotFoundError(f"no such bundle: {path}")
    return ContainerSource(path)
