#pragma once

// One quantized plane: a row-major run of width x height one-byte codes, and
// the operations the build applies to a single plane (residual, decimation).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "encode/errors.hpp"

namespace kiv {

// A borrowed plane whose codes cover at least width x height cells (extra
// codes beyond that are ignored).
class PlaneView {
  public:
    // The plane, or "plane holds {} codes, fewer than {} x {}".
    static format::Result<PlaneView> of(std::span<const std::uint8_t> codes, std::uint32_t width,
                                        std::uint32_t height);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::size_t length() const { return std::size_t{width_} * height_; }
    std::span<const std::uint8_t> codes() const { return codes_.first(length()); }
    std::span<const std::uint8_t> row(std::size_t r) const {
        return codes_.subspan(r * width_, width_);
    }

  private:
    PlaneView(std::span<const std::uint8_t> codes, std::uint32_t width, std::uint32_t height)
        : codes_(codes), width_(width), height_(height) {}

    std::span<const std::uint8_t> codes_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// ceil(extent / factor) without overflow; factor > 0.
constexpr std::uint32_t reduced_extent(std::uint32_t extent, std::uint32_t factor) {
    return extent / factor + (extent % factor != 0 ? 1 : 0);
}

// A decimation factor, or "decimation factor must be positive".
format::Result<std::uint32_t> decimation_factor(std::uint32_t factor);

// Codes in the decimated copy of a width x height plane; factor > 0.
inline std::size_t decimated_length(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t factor) {
    return std::size_t{reduced_extent(width, factor)} * reduced_extent(height, factor);
}

// Rows and columns 0, factor, 2 factor, ... of `plane`, row-major, into `out` of
// decimated_length(width, height, factor) codes. factor > 0.
void decimate(const PlaneView& plane, std::uint32_t factor, std::span<std::uint8_t> out);
std::vector<std::uint8_t> decimate(const PlaneView& plane, std::uint32_t factor);

// (current[i] - base[i]) mod 256 into `out` (of the planes' length), or "plane lengths differ".
EncodeResult<void> residual(std::span<const std::uint8_t> current,
                            std::span<const std::uint8_t> base, std::span<std::uint8_t> out);

}  // namespace kiv
