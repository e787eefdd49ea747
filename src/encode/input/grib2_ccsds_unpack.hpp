#pragma once

// Grid point data in CCSDS packing (data representation template 5.42): integers
// compressed by adaptive entropy coding (libaec), scaled by a reference value and
// binary and decimal scale factors. GDAL's driver in this program's GDAL cannot read
// these fields, so the values are ecCodes': evaluated in double precision as
// (sample·2^E + R)·10^-D, with each power built by repeated multiplication.

#include <cstdint>
#include <span>

#include "format/result.hpp"

namespace kiv::grib2 {

// The packed values of a field, as many as `out` holds, whose data representation
// section (from its octet 1, through octet 25) is `representation` and whose data
// section after its 5-octet header is `data`. Fails with the reason when the section
// declares what libaec cannot decode or the data hold fewer samples than asked for.
format::Result<void> unpack_ccsds_values(std::span<const std::uint8_t> representation,
                                         std::span<const std::uint8_t> data, std::span<double> out);

}  // namespace kiv::grib2
