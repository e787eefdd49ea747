#pragma once

// Integer division that rounds where the caller needs it: C++ truncates toward
// zero, which is wrong for negative times and short for tile counts.

#include <cstdint>

namespace kiv::format {

// The quotient rounded toward negative infinity: -1 s lies in the hour before 0.
constexpr std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// How many pieces of `piece` cover `total`: the last one may be partial.
constexpr std::uint64_t ceil_div(std::uint64_t total, std::uint64_t piece) {
    return total / piece + (total % piece != 0 ? 1 : 0);
}

}  // namespace kiv::format
