"""Codes back to physical values, from a variable's ``quantization`` block.

A code stands for the centre of its step: the inverse of the quantizer is
exact up to half a step. Missing cells (the nodata code) become NaN.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np


class CodebookError(ValueError):
    """A quantization block that cannot turn codes back into values."""


def _number(block: Mapping[str, Any], key: str, variable: str) -> float:
    value = block.get(key)
    if isinstance(value, bool) or not isinstance(value, int | float) or not np.isfinite(value):
        raise CodebookError(f"variable {variable}: quantization {key} is missing or not a finite number")
    return float(value)


def _code(block: Mapping[str, Any], key: str, variable: str) -> int:
    value = block.get(key)
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 65535:
        raise CodebookError(f"variable {variable}: quantization {key} is missing or not a code")
    return value


def lookup_table(quantization: Mapping[str, Any], variable: str = "?") -> np.ndarray:
    """The float32 value of every one-byte code, 256 entries."""
    if not isinstance(quantization, Mapping):
        raise CodebookError(f"variable {variable}: quantization must be an object")
    kind = quantization.get("type")
    codes = np.arange(256, dtype=np.float64)
    if kind == "linear":
        offset = _number(quantization, "offset", variable)
        scale = _number(quantization, "scale", variable)
        table = offset + codes * scale
    elif kind == "log1p":
        trace = _number(quantization, "trace", variable)
        scale = _number(quantization, "scale", variable)
        maximum = _number(quantization, "maximum", variable)
        top = _code(quantization, "maximumCode", variable)
        if scale <= 0 or not 0 <= trace < maximum or top < 2:
            raise CodebookError(f"variable {variable}: log1p quantization has an empty or inverted range")
        low, high = np.log1p(trace / scale), np.log1p(maximum / scale)
        graded = low + (codes - 1) / (top - 1) * (high - low)
        table = scale * np.expm1(graded)
        table[0] = 0.0
        # Codes past the graded range that the codebook does not name mean nothing.
        table[codes > top] = np.nan
        if "zeroCode" in quantization:
            zero = _code(quantization, "zeroCode", variable)
            if zero < 256:
                table[zero] = 0.0
        if "overflowCode" in quantization:
            # Above the range's top: the best single value is its upper bound.
            overflow = _code(quantization, "overflowCode", variable)
            if overflow < 256:
                table[overflow] = maximum
    else:
        raise CodebookError(f"variable {variable}: unknown quantization type {kind!r}")
    if "nodataCode" in quantization:
        nodata = _code(quantization, "nodataCode", variable)
        if nodata < 256:
            table[nodata] = np.nan
    return table.astype(np.float32)


def decode(codes: np.ndarray, quantization: Mapping[str, Any], variable: str = "?") -> np.ndarray:
    """Physical values (float32) of an array of codes, same shape."""
    return lookup_table(quantization, variable)[np.asarray(codes, dtype=np.uint8)]
