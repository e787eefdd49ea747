/*
 * Wraps a code span as a plane of known size, checks a decimation factor, thins a plane by
 * sampling, and forms the residual of one plane against a base through the format's encoder.
 */
#include "encode/plane.hpp"

#include <fmt/format.h>

#include "format/format.hpp"

namespace kiv {

std::expected<PlaneView, std::string> PlaneView::of(std::span<const std::uint8_t> codes, std::uint32_t width,
                                                     std::uint32_t height) {
    // The product is taken in size_t so that large sizes such as 70000 x 70000 cannot wrap in 32
    // bits; a span longer than needed is accepted.
    if (codes.size() < std::size_t{width} * height) {
        return std::unexpected(fmt::format("plane holds {} codes, fewer than {} x {}", codes.size(), width, height));
    }
    return PlaneView(codes, width, height);
}

std::expected<std::uint32_t, std::string> decimation_factor(std::uint32_t factor) {
    // A zero factor is refused here, before decimate would step by it.
    if (factor == 0) return std::unexpected(std::string("decimation factor must be positive"));
    return factor;
}

std::vector<std::uint8_t> decimate(const PlaneView& plane, std::uint32_t factor) {
    const std::uint32_t width = reduced_extent(plane.width(), factor);
    const std::uint32_t height = reduced_extent(plane.height(), factor);
    std::vector<std::uint8_t> reduced(std::size_t{width} * height);
    auto out = reduced.begin();
    for (std::uint32_t r = 0; r < height; ++r) {
        // Keeps every factor-th row and column from the top-left; with factor 2, rows and columns
        // 0, 2, 4 survive.
        const auto row = plane.row(std::size_t{r} * factor);
        for (std::uint32_t c = 0; c < width; ++c) *out++ = row[std::size_t{c} * factor];
    }
    return reduced;
}

EncodeResult<std::vector<std::uint8_t>> residual(std::span<const std::uint8_t> current,
                                                 std::span<const std::uint8_t> base) {
    // The result buffer is sized from current, so both inputs must match it.
    if (current.size() != base.size()) return conversion_error("plane lengths differ");
    std::vector<std::uint8_t> result(current.size());
    format::encode_residual(current, base, result);
    return result;
}

}  // namespace kiv
