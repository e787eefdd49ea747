#pragma once

// The units a band of each variable may carry, and the canonical expression
// (over the band value A, in a calculator notation in which
// maximum(lo,minimum(hi,X)) clamps X) that converts and clamps it. Two units of
// one variable are equivalent exactly when they give the same expression text;
// the fast header index and the GDAL inspection are cross-checked that way.

#include <string>
#include <string_view>

#include "encode/errors.hpp"

namespace kiv {

// "C", "F" or "K" for the spellings of a temperature unit producers use, or
// "unsupported temperature unit: {}" (the unit, "<missing>" when empty).
EncodeResult<std::string> normalize_unit(std::string_view unit);

// Trimmed, then leading and trailing characters among "[]()" removed: "[%]" is "%".
std::string_view stripped_unit(std::string_view unit);

// Trimmed, lower-cased, "²" as "^2", without spaces, "*", brackets or parentheses:
// "kg m**-2 s**-1" becomes "kgm-2s-1".
std::string compact_unit(std::string_view unit);

// Whether an accumulation in `unit` is a depth in millimetres (kg/m² of water).
bool precipitation_accumulation_is_mm(std::string_view unit);

// The expression of a wind component in `unit`, or "unsupported wind component unit: {}".
EncodeResult<std::string> wind_expression(std::string_view unit);

// The expression of a band of variable `id` in `unit`, or the variable's
// "unsupported ... unit: {}" message, or "unsupported variable: {}".
EncodeResult<std::string> raster_expression(std::string_view id, std::string_view unit);

}  // namespace kiv
