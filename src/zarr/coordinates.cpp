/*
 * Builds the values of the three coordinate arrays and turns them into the bytes of each array's
 * single chunk. time_values scales integer frame offsets to int32 seconds and refuses any product
 * outside int32. axis_values lays out an evenly spaced axis. Both coordinate_chunk overloads
 * serialize through little_endian, which copies memory directly on little-endian hosts and shifts
 * bytes out one at a time otherwise.
 */
#include "zarr/coordinates.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace kiv::zarr {
namespace {

// Writes each value's sizeof(T) bytes, least significant first, with no header or padding. The
// bit_cast below only handles 4- and 8-byte types.
template <typename T>
std::vector<std::uint8_t> little_endian(std::span<const T> values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
        // An empty span skips memcpy, because passing a null pointer to memcpy is undefined even
        // for zero bytes. The result is then an empty vector.
        if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) {
            // bit_cast gives a double's bits as an integer so that shifts can pick out its bytes.
            // For example, int32 1 becomes 01 00 00 00.
            const auto bits =
                std::bit_cast<std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>>(
                    values[i]);
            for (std::size_t b = 0; b < sizeof(T); ++b)
                out[i * sizeof(T) + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
    }
    return out;
}

}  // namespace

std::string_view coordinate_name(Coordinate coordinate) {
    switch (coordinate) {
        case Coordinate::time:
            return "time";
        case Coordinate::latitude:
            return "latitude";
        case Coordinate::longitude:
            return "longitude";
    }
    // Reached only for a value outside the enum's three members.
    return {};
}

Result<std::vector<std::int32_t>> time_values(std::int64_t unit_seconds,
                                              std::span<const std::int64_t> offsets) {
    std::vector<std::int32_t> out;
    out.reserve(offsets.size());
    for (const std::int64_t offset : offsets) {
        std::int64_t seconds = 0;
        // The product is computed with overflow detection and then range-checked. For example,
        // unit 3600 and offset 600000 give 2160000000, which is above 2147483647 and is refused.
        // No offsets gives an empty vector.
        if (__builtin_mul_overflow(unit_seconds, offset, &seconds) ||
            seconds < std::numeric_limits<std::int32_t>::min() ||
            seconds > std::numeric_limits<std::int32_t>::max())
            return fail("a frame offset overflows the int32 time coordinate");
        out.push_back(static_cast<std::int32_t>(seconds));
    }
    return out;
}

std::vector<double> axis_values(double first, double step, std::uint64_t count) {
    std::vector<double> out(count);
    // Each value is computed from i instead of being accumulated, so rounding error does not build
    // up. For example, first 10, step -0.25 and count 3 give 10, 9.75, 9.5.
    for (std::uint64_t i = 0; i < count; ++i) out[i] = first + static_cast<double>(i) * step;
    return out;
}

std::vector<std::uint8_t> coordinate_chunk(std::span<const std::int32_t> values) {
    return little_endian(values);
}
std::vector<std::uint8_t> coordinate_chunk(std::span<const double> values) {
    return little_endian(values);
}

}  // namespace kiv::zarr
