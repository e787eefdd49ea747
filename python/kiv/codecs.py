"""The ``kiv.delta`` codec for zarr-python 3.

Along one axis of a chunk (time, axis 0, in every store this package writes)
the first plane is kept and every later plane is stored as its difference
from the plane before, modulo 256. Decoding is the running sum modulo 256.
The chain restarts in every chunk. zarr-python finds the codec through the
``zarr.codecs`` entry point, so installing ``kiv-weather`` is enough to open a store.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
from zarr.abc.codec import ArrayArrayCodec
from zarr.core.common import parse_named_configuration

if TYPE_CHECKING:
    from typing import Self

    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import NDBuffer
    from zarr.core.chunk_grids import ChunkGrid
    from zarr.core.common import JSON

CODEC_NAME = "kiv.delta"


def delta_encode(codes: np.ndarray, axis: int = 0) -> np.ndarray:
    """Differences modulo 256 along ``axis``; the first plane is kept."""
    codes = np.asarray(codes, dtype=np.uint8)
    encoded = codes.copy()
    later = [slice(None)] * codes.ndim
    earlier = [slice(None)] * codes.ndim
    later[axis] = slice(1, None)
    earlier[axis] = slice(None, -1)
    np.subtract(codes[tuple(later)], codes[tuple(earlier)], out=encoded[tuple(later)], dtype=np.uint8)
    return encoded


def delta_decode(encoded: np.ndarray, axis: int = 0) -> np.ndarray:
    """The running sum modulo 256 along ``axis``."""
    return np.cumsum(np.asarray(encoded, dtype=np.uint8), axis=axis, dtype=np.uint8)


def _parse_axis(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"{CODEC_NAME} axis must be a non-negative integer, got {value!r}")
    return value


@dataclass(frozen=True)
class DeltaCodec(ArrayArrayCodec):
    """Time differencing of one-byte codes, modulo 256."""

    is_fixed_size = True

    axis: int = 0

    def __init__(self, *, axis: int = 0) -> None:
        object.__setattr__(self, "axis", _parse_axis(axis))

    @classmethod
    def from_dict(cls, data: dict[str, JSON]) -> Self:
        _, configuration = parse_named_configuration(data, CODEC_NAME, require_configuration=False)
        return cls(**(configuration or {}))  # type: ignore[arg-type]

    def to_dict(self) -> dict[str, JSON]:
        return {"name": CODEC_NAME, "configuration": {"axis": self.axis}}

    def validate(self, *, shape: tuple[int, ...], dtype: object, chunk_grid: ChunkGrid) -> None:
        if self.axis >= len(shape):
            raise ValueError(f"{CODEC_NAME} axis {self.axis} is outside an array of {len(shape)} dimensions")
        native = getattr(dtype, "to_native_dtype", None)
        if native is not None and np.dtype(native()) != np.uint8:
            raise ValueError(f"{CODEC_NAME} works on uint8 arrays only")

    def resolve_metadata(self, chunk_spec: ArraySpec) -> ArraySpec:
        return chunk_spec

    def _decode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> NDBuffer:
        decoded = delta_decode(chunk_array.as_numpy_array(), self.axis)
        return chunk_spec.prototype.nd_buffer.from_numpy_array(decoded)

    async def _decode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> NDBuffer:
        return self._decode_sync(chunk_array, chunk_spec)

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> NDBuffer | None:
        encoded = delta_encode(chunk_array.as_numpy_array(), self.axis)
        return chunk_spec.prototype.nd_buffer.from_numpy_array(encoded)

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> NDBuffer | None:
        return self._encode_sync(chunk_array, chunk_spec)

    def compute_encoded_size(self, input_byte_length: int, _chunk_spec: ArraySpec) -> int:
        return input_byte_length
