"""The native engine: container reading, quantization and store writing."""

import os
from collections.abc import Sequence
from typing import Any, final

import numpy as np
import numpy.typing as npt

_Path = str | os.PathLike[str]
_Codes = npt.NDArray[np.uint8]

@final
class Bundle:
    """A validated .kiv container held in memory."""

    def __new__(cls, data: bytes) -> Bundle: ...
    @classmethod
    def open(cls, path: _Path) -> Bundle: ...
    def decode(self, variable_id: int, frame_offset: int) -> _Codes: ...
    def series(self, variable_id: int, column: int, row: int) -> _Codes: ...
    def clear_cache(self) -> None: ...
    @property
    def metadata(self) -> dict[str, Any]: ...
    @property
    def metadata_json(self) -> str: ...
    @property
    def variable_ids(self) -> bytes: ...
    @property
    def frame_offsets(self) -> list[int]: ...
    @property
    def unit_seconds(self) -> int: ...
    @property
    def frame_count(self) -> int: ...
    @property
    def plane_length(self) -> int: ...
    @property
    def tile(self) -> tuple[int, int] | None: ...
    @property
    def tile_grid(self) -> tuple[int, int] | None: ...

def encode_poster(codes: _Codes, width: int, height: int) -> tuple[bytes, int, int]: ...
def quantize(profile: str, variable_id: str, values: npt.NDArray[np.float64]) -> _Codes: ...
def gdal_info(name: _Path) -> dict[str, Any]: ...
def write_store(
    metadata_json: str,
    variables: Sequence[tuple[str, bool, Sequence[_Codes]]],
    tile: tuple[int, int],
    path: _Path,
    *,
    delta: bool = False,
    series: bool = False,
    block: tuple[int, int] | None = None,
    workers: int | None = None,
) -> dict[str, Any]: ...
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
) -> dict[str, Any]: ...
def encode_residual(current: _Codes, base: _Codes) -> _Codes: ...
def decimate(codes: _Codes, width: int, height: int, factor: int = 2) -> _Codes: ...
def catalogue() -> list[dict[str, Any]]: ...
def inventory(path: _Path, *, model: str = "gfs") -> list[str]: ...
