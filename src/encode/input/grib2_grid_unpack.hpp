#pragma once

// Grid point data packed as integers scaled by a reference value and binary and
// decimal scale factors: simple packing (data representation template 5.0) and
// complex packing with or without spatial differencing (5.2, 5.3). The values come
// out in single precision, in the order the field stores them (its scanning order),
// evaluated as GDAL's GRIB driver evaluates them, so that a build may read them
// here instead of through GDAL once one field has shown both ways agree.
//
// Every function works on the caller's buffers alone and keeps no state: fields of
// one file or of many decode on as many threads as the caller runs.

#include <cstdint>
#include <span>

#include "format/result.hpp"

namespace kiv::grib2 {

// The cell GDAL's GRIB driver gives a grid point its bitmap leaves out.
inline constexpr float kBitmapMissing = 9999.0f;

// How a packed integer i becomes a value, with R, 2^E and 10^-D in single precision:
// (i·2^E + R)·10^-D with every operation rounded (separate), or with i·2^E + R in
// one fused multiply-add (fused). Which one a given GDAL build uses depends on how
// its compiler contracted the expression, so a build finds out on its first field.
enum class Arithmetic { separate, fused };

// The packed values of a field, as many as `out` holds, whose data representation
// section (from its octet 1, at least through its last template octet) is
// `representation` and whose data section after its 5-octet header is `data`.
// Template 5.0, 5.2 and 5.3 only. Fails with the reason when the data cannot hold
// what the representation declares or spatial differencing leaves 32-bit range.
format::Result<void> unpack_grid_values(std::span<const std::uint8_t> representation,
                                        std::span<const std::uint8_t> data, Arithmetic arithmetic,
                                        std::span<float> out);
// The same values, each widened exactly to double precision as it is stored: for a caller
// that wants doubles, without a single-precision copy of the field in between.
format::Result<void> unpack_grid_values(std::span<const std::uint8_t> representation,
                                        std::span<const std::uint8_t> data, Arithmetic arithmetic,
                                        std::span<double> out);

// Spreads the first `packed` of `values` over all its grid points in the same order:
// a point whose bit in `bitmap` (section 6 after its 6 octets, most significant bit
// first) is set takes the next value, the others kBitmapMissing. The bitmap runs in
// the scanning order of the data, the order section 3's scanning mode gives the
// points, so the spreading happens before any reordering. Fails when the bitmap is
// shorter than the points or sets a number of bits other than the values packed.
// The same for the double-precision values of CCSDS packing.
template <typename Value>
format::Result<void> spread_over_bitmap(std::span<const std::uint8_t> bitmap,
                                        std::span<Value> values, std::size_t packed);

}  // namespace kiv::grib2
