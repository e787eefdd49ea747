#pragma once

// Codebooks: the fixed maps from a variable's physical values (in its stored unit)
// to one-byte codes, and the quantization kernels. Which codebook a variable has
// under a profile is the registry's (codebooks.hpp).

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "encode/errors.hpp"

namespace kiv {

// Code of v: min(255, floor((clamp(v, offset, maximum) - offset) / scale + 0.5)).
struct LinearCodebook {
    double offset = 0;
    double maximum = 0;
    double scale = 1;
    std::uint16_t nodata_code = 255;

    friend constexpr bool operator==(const LinearCodebook&, const LinearCodebook&) = default;
};

// Code 0 below trace, overflow_code above maximum, codes 1 .. maximum_code on the
// log1p(v / scale) scale from trace to maximum in between.
struct Log1pCodebook {
    double trace = 0;
    double scale = 1;
    double maximum = 0;
    std::uint16_t maximum_code = 253;
    std::uint16_t overflow_code = 254;
    std::uint16_t nodata_code = 255;

    friend constexpr bool operator==(const Log1pCodebook&, const Log1pCodebook&) = default;
};

// A codebook and the quantity label its error messages name. The label and the
// parameters are static; a Codebook is a small value that never allocates.
class Codebook {
  public:
    using Kind = std::variant<LinearCodebook, Log1pCodebook>;

    constexpr Codebook(std::string_view quantity, Kind kind) : quantity_(quantity), kind_(kind) {}

    std::string_view quantity() const { return quantity_; }
    const Kind& kind() const { return kind_; }
    // nodataCode: never produced by quantize; the pipeline writes it for missing cells.
    std::uint16_t nodata_code() const;

    // Writes codes[i] for every i below the shorter length, in one pass without
    // allocating. The first NaN or infinite value fails the call with
    // "{} plane contains non-finite values"; codes before it are written.
    EncodeResult<void> quantize(std::span<const double> values,
                                std::span<std::uint8_t> codes) const;

    friend bool operator==(const Codebook&, const Codebook&) = default;

  private:
    std::string_view quantity_;
    Kind kind_;
};

}  // namespace kiv
