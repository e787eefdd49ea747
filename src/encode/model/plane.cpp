/*
 * Validates and transforms single quantized code planes. PlaneView::of checks a borrowed buffer
 * against its dimensions, and decimate samples every factor-th row and column into a caller buffer
 * or a new vector. residual writes the per-code difference of two equal-length planes through
 * format::encode_residual.
 */
#include "encode/model/plane.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "format/format.hpp"

namespace kiv {

format::Result<PlaneView> PlaneView::of(std::span<const std::uint8_t> codes, std::uint32_t width,
                                        std::uint32_t height) {
    // The product is taken in std::size_t, so it is not computed in 32-bit unsigned arithmetic,
    // where two large dimensions could wrap before the comparison.
    if (codes.size() < std::size_t{width} * height) {
        return format::fail("plane holds {} codes, fewer than {} x {}", codes.size(), width,
                            height);
    }
    return PlaneView(codes, width, height);
}

format::Result<std::uint32_t> decimation_factor(std::uint32_t factor) {
    // Zero is refused because reduced_extent divides by the factor.
    if (factor == 0) return format::fail("decimation factor must be positive");
    return factor;
}

namespace {

// Every `stride`-th code of a row; a constant stride lets the loop vectorise.
template <typename Stride>
void sample_rows(const PlaneView& plane, std::uint32_t factor, Stride stride,
                 std::span<std::uint8_t> out) {
    const std::uint32_t width = reduced_extent(plane.width(), factor);
    const std::uint32_t height = reduced_extent(plane.height(), factor);
    std::uint8_t* next = out.data();
    for (std::uint32_t r = 0; r < height; ++r) {
        // Output row r is source row r * factor. Because reduced_extent rounds up, the last
        // sampled row and column stay inside the plane: width 5 with factor 2 samples columns 0, 2
        // and 4.
        const std::uint8_t* row = plane.row(std::size_t{r} * factor).data();
        for (std::uint32_t c = 0; c < width; ++c) next[c] = row[std::size_t{c} * stride];
        // out is written without a bounds check, so it must hold at least decimated_length codes.
        next += width;
    }
}

template <std::uint32_t Factor>
using Fixed = std::integral_constant<std::size_t, Factor>;

}  // namespace

void decimate(const PlaneView& plane, std::uint32_t factor, std::span<std::uint8_t> out) {
    switch (factor) {
        case 1:
            sample_rows(plane, factor, Fixed<1>{}, out);
            break;
        case 2:
            sample_rows(plane, factor, Fixed<2>{}, out);
            break;  // the ladder's rungs
        case 4:
            sample_rows(plane, factor, Fixed<4>{}, out);
            break;
        case 8:
            sample_rows(plane, factor, Fixed<8>{}, out);
            break;
        default:
            // Any factor other than 1, 2, 4 or 8 falls back to a runtime stride. The samples taken
            // are the same; only the loop differs.
            sample_rows(plane, factor, std::size_t{factor}, out);
            break;
    }
}

std::vector<std::uint8_t> decimate(const PlaneView& plane, std::uint32_t factor) {
    std::vector<std::uint8_t> reduced(decimated_length(plane.width(), plane.height(), factor));
    decimate(plane, factor, reduced);
    return reduced;
}

EncodeResult<void> residual(std::span<const std::uint8_t> current,
                            std::span<const std::uint8_t> base, std::span<std::uint8_t> out) {
    if (current.size() != base.size()) return conversion_error("plane lengths differ");
    // out must hold at least current.size() codes; only that prefix is passed on.
    format::encode_residual(current, base, out.first(current.size()));
    return {};
}

}  // namespace kiv
