// A raster's projection arrives as WKT text derived from the input file.
// Whatever the text, reading it must neither crash nor read out of bounds; a
// cone it accepts must build a resampler for a small raster or refuse it, and
// an accepted resampler's corners must lie inside the raster.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "encode/input/projection_wkt.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto projection = kiv::raster_projection(text);
    if (!projection || !projection->has_value()) return 0;
    // A 1-degree target keeps the grid within 360 x 182 cells whatever the cone.
    const kiv::LambertGrid raster{**projection, 5, 4, -100000, 75000, 50000, 50000};
    const auto resampler = kiv::build_resampler(raster, 1.0);
    if (!resampler) return 0;
    require(resampler->width * resampler->height == resampler->corner_columns.size());
    for (std::size_t j = 0; j < resampler->corner_columns.size(); ++j) {
        require(resampler->corner_columns[j] <= 3 && resampler->corner_rows[j] <= 2);
    }
    return 0;
}
