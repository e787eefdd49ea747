"""Reads a bundle store's codes through its shard index, without zarr-python's codec pipeline.

Every variable of a store is one shard file: Zstandard chunks in C order of the chunk grid
(time chunk, chunk row, chunk column), then an index of (offset, length) pairs and its CRC-32C.
A selection reads the index once, then only the byte ranges of the chunks it touches (one read
per time chunk), decompresses them and, for a delta-coded array, sums each chunk's frames.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

_ABSENT = 0xFFFFFFFFFFFFFFFF


class ShardError(ValueError):
    """A shard file that does not match its array document."""


def _decompress(data: memoryview, into: np.ndarray) -> None:
    """One Zstandard frame into `into`, which it must fill exactly."""
    from numcodecs import zstd

    try:
        zstd.decompress(data, into)
    except RuntimeError as error:
        raise ShardError(f"a chunk does not decompress to {into.size} codes: {error}") from None


def _crc32c(data: bytes) -> int:
    import google_crc32c

    return int(google_crc32c.value(data))


class ShardArray:
    """One variable of a store: (time, row, column) codes read straight from its shard."""

    def __init__(self, folder: str, document: Mapping[str, Any]) -> None:
        sharding = document["codecs"][0]
        if len(document["codecs"]) != 1 or sharding["name"] != "sharding_indexed":
            raise ShardError(f"{folder}: not a single sharded array")
        configuration = sharding["configuration"]
        inner = [codec["name"] for codec in configuration["codecs"]]
        if inner not in (["bytes", "zstd"], ["kiv.delta", "bytes", "zstd"]):
            raise ShardError(f"{folder}: unexpected chunk codecs {inner}")
        self.delta = inner[0] == "kiv.delta"
        self.shape = tuple(int(n) for n in document["shape"])
        self.chunk = tuple(int(n) for n in configuration["chunk_shape"])
        self.fill = int(document["fill_value"])
        self.grid = tuple(-(-n // c) for n, c in zip(self.shape, self.chunk))
        self.path = os.path.join(folder, "c", "0", "0", "0")
        self._index: np.ndarray | None = None
        self._lock = threading.Lock()

    def index(self, descriptor: int) -> np.ndarray:
        """(offset, length) of every chunk, checked against the index's CRC-32C once."""
        with self._lock:
            if self._index is None:
                count = self.grid[0] * self.grid[1] * self.grid[2]
                size = os.fstat(descriptor).st_size
                tail = os.pread(descriptor, 16 * count + 4, size - 16 * count - 4)
                if size < 16 * count + 4 or len(tail) != 16 * count + 4:
                    raise ShardError(f"{self.path}: the shard is shorter than its index")
                if _crc32c(tail[:-4]) != int.from_bytes(tail[-4:], "little"):
                    raise ShardError(f"{self.path}: the shard index fails its CRC-32C check")
                index = np.frombuffer(tail, dtype="<u8", count=2 * count).reshape(count, 2)
                present = index[:, 0] != _ABSENT
                ends = index[present, 0] + index[present, 1]
                if np.any(index[present, 1] == 0) or np.any(ends > size - 16 * count - 4):
                    raise ShardError(f"{self.path}: a shard index entry lies outside the chunk data")
                self._index = index
            return self._index

    def read(self, descriptor: int, frames: Sequence[int], rows: range, columns: range) -> np.ndarray:
        """The codes of `frames` (ascending) over the row and column ranges (step 1)."""
        T, ch, cw = self.chunk
        out = np.full((len(frames), len(rows), len(columns)), self.fill, dtype=np.uint8)
        if not len(frames) or not len(rows) or not len(columns):
            return out
        index = self.index(descriptor)
        first_row, first_column = rows.start // ch, columns.start // cw
        chunk_rows = (rows.stop - 1) // ch + 1 - first_row
        chunk_columns = (columns.stop - 1) // cw + 1 - first_column
        grid_rows = np.arange(first_row, first_row + chunk_rows)[:, None]
        grid_columns = np.arange(first_column, first_column + chunk_columns)[None, :]
        frames_array = np.asarray(frames)
        for k in np.unique(frames_array // T):
            wanted = np.nonzero(frames_array // T == k)[0]
            within = frames_array[wanted] - k * T
            depth = int(within.max()) + 1
            entries = index[((int(k) * self.grid[1] + grid_rows) * self.grid[2] + grid_columns).ravel()]
            present = entries[:, 0] != _ABSENT
            # Every chunk of the selection decompressed side by side, then decoded in one go.
            chunks = np.empty((len(entries), T, ch, cw), dtype=np.uint8)
            if present.any():
                start = int(entries[present, 0].min())
                stop = int((entries[present, 0] + entries[present, 1]).max())
                span = memoryview(os.pread(descriptor, stop - start, start))
                for i in np.nonzero(present)[0]:
                    offset, length = int(entries[i, 0]) - start, int(entries[i, 1])
                    _decompress(span[offset : offset + length], chunks[i])
            chunks = chunks[:, :depth]
            if not self.delta:
                planes = chunks[:, within]
            elif len(within) == 1:
                planes = chunks.sum(axis=1, dtype=np.uint8, keepdims=True)  # the running sum's last term
            else:
                planes = np.cumsum(chunks, axis=1, dtype=np.uint8)[:, within]
            planes[~present] = self.fill
            # (chunk row, chunk column, frame, row, column) -> (frame, row, column) of the region.
            region = planes.reshape(chunk_rows, chunk_columns, len(within), ch, cw).transpose(2, 0, 3, 1, 4)
            region = region.reshape(len(within), chunk_rows * ch, chunk_columns * cw)
            top, left = rows.start - first_row * ch, columns.start - first_column * cw
            out[wanted] = region[:, top : top + len(rows), left : left + len(columns)]
        return out
