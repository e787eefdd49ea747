// Bytes -> the grid point decoders on their own: the first 49 bytes are a data
// representation section (its template chosen among simple, complex, complex with
// spatial differencing and CCSDS by octet 11), the next byte sets how many values are
// packed and whether a bitmap spreads them, and the rest is the data section, whose
// last bytes double as the bitmap. Whatever the section declares (widths, group
// counts and lengths, differencing octets, missing value management, CCSDS blocks
// and flags), nothing may read past the data, and a success fills exactly the values
// asked for.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "encode/input/grib2_ccsds_unpack.hpp"
#include "encode/input/grib2_grid_unpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kRepresentation = 49;
    if (size < kRepresentation + 1) return 0;
    std::vector<std::uint8_t> representation(data, data + kRepresentation);
    constexpr std::uint8_t kPackings[] = {0, 2, 3, 42};
    representation[9] = 0;
    representation[10] = kPackings[representation[10] % 4];
    const std::uint8_t shape = data[kRepresentation];
    const std::size_t values = shape & 0x7F;
    const bool with_bitmap = (shape & 0x80) != 0;
    const std::span<const std::uint8_t> rest(data + kRepresentation + 1,
                                             size - kRepresentation - 1);

    const std::size_t points = with_bitmap ? values + 13 : values;
    if (representation[10] == 42) {
        std::vector<double> cells(points, NAN);
        auto unpacked =
            kiv::grib2::unpack_ccsds_values(representation, rest, std::span(cells).first(values));
        if (unpacked && with_bitmap) {
            const auto bitmap = rest.last(std::min<std::size_t>(rest.size(), (points + 7) / 8));
            (void)kiv::grib2::spread_over_bitmap<double>(bitmap, cells, values);
        }
        return 0;
    }
    for (const auto arithmetic :
         {kiv::grib2::Arithmetic::separate, kiv::grib2::Arithmetic::fused}) {
        std::vector<float> cells(points, NAN);
        auto unpacked = kiv::grib2::unpack_grid_values(representation, rest, arithmetic,
                                                       std::span(cells).first(values));
        if (!unpacked) {
            if (unpacked.error().empty()) __builtin_trap();
            continue;
        }
        if (!with_bitmap) continue;
        const auto bitmap = rest.last(std::min<std::size_t>(rest.size(), (points + 7) / 8));
        auto spread = kiv::grib2::spread_over_bitmap<float>(bitmap, cells, values);
        if (spread && cells.size() != points) __builtin_trap();
    }
    return 0;
}
