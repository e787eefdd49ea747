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


def quantize(values: np.ndarray, quantization: Mapping[str, Any]) -> np.ndarray:
    """The codes the build's quantizer gives finite values (float64 arithmetic, as it does)."""
    v = np.asarray(values, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        if quantization["type"] == "linear":
            offset, scale = float(quantization["offset"]), float(quantization["scale"])
            maximum = offset + int(quantization["maximumCode"]) * scale
            codes = np.floor((np.clip(v, offset, maximum) - offset) / scale + 0.5)
            return np.clip(codes, 0, 255).astype(np.int64)
        trace, scale = float(quantization["trace"]), float(quantization["scale"])
        maximum, top = float(quantization["maximum"]), int(quantization["maximumCode"])
        low, high = np.log1p(trace / scale), np.log1p(maximum / scale)
        graded = np.log1p(np.minimum(maximum, np.maximum(v, 0.0)) / scale)
        codes = np.clip(np.floor((graded - low) / (high - low) * (top - 1) + 0.5) + 1, 1, top)
        codes = np.where(v < trace, 0, np.minimum(255, codes))
        return np.where(v > maximum, int(quantization.get("overflowCode", 255)), codes).astype(np.int64)


def _settle(table: np.ndarray, quantization: Mapping[str, Any], codes: np.ndarray) -> np.ndarray:
    """Moves each code's float32 value, one float32 step at a time, until it quantizes back to
    that code: rounding to float32 can carry a value across the edge of its step (the log1p
    trace, a range's top)."""
    settled = table.astype(np.float32)
    for code in codes:
        value = settled[code]
        for _ in range(64):
            back = int(quantize(np.array([value]), quantization)[0])
            if back == code:
                break
            value = np.nextafter(value, np.float32(np.inf if back < code else -np.inf), dtype=np.float32)
        settled[code] = value
    return settled


def lookup_table(quantization: Mapping[str, Any], variable: str = "?") -> np.ndarray:
    """The float32 value of every one-byte code, 256 entries; each code the quantizer can give
    decodes to a value that quantizes back to it."""
    if not isinstance(quantization, Mapping):
        raise CodebookError(f"variable {variable}: quantization must be an object")
    kind = quantization.get("type")
    codes = np.arange(256, dtype=np.float64)
    if kind == "linear":
        offset = _number(quantization, "offset", variable)
        scale = _number(quantization, "scale", variable)
        table = offset + codes * scale
        produced = np.arange(min(_code(quantization, "maximumCode", variable), 255) + 1)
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
        produced = np.arange(min(top, 255) + 1)
        if "zeroCode" in quantization:
            zero = _code(quantization, "zeroCode", variable)
            if zero < 256:
                table[zero] = 0.0
        if "overflowCode" in quantization:
            # Above the range's top: the nearest value that still says so, the first float32
            # past it (the top code itself stands for the maximum).
            overflow = _code(quantization, "overflowCode", variable)
            if overflow < 256:
                table[overflow] = np.nextafter(np.float32(maximum), np.float32(np.inf), dtype=np.float32)
                produced = np.append(produced, overflow)
    else:
        raise CodebookError(f"variable {variable}: unknown quantization type {kind!r}")
    if "nodataCode" in quantization:
        nodata = _code(quantization, "nodataCode", variable)
        if nodata < 256:
            table[nodata] = np.nan
            produced = produced[produced != nodata]
    return _settle(table, quantization, produced)


def decode(codes: np.ndarray, quantization: Mapping[str, Any], variable: str = "?") -> np.ndarray:
    """Physical values (float32) of an array of codes, same shape."""
    return lookup_table(quantization, variable)[np.asarray(codes, dtype=np.uint8)]
