/*
 * Builds the two chunk layouts. A tiled geometry has six-frame chunks of tiles clamped to the
 * grid; a series geometry has a single time chunk.
 */
#include "zarr/geometry.hpp"

#include <algorithm>

namespace kiv::zarr {

Geometry Geometry::tiled(std::uint64_t frames, std::uint64_t height, std::uint64_t width,
                         std::uint64_t tile_width, std::uint64_t tile_height) {
    // For example, a 256-wide tile on a 100-wide grid gives a chunk_width of 100.
    return {frames, height, width, 6, std::min(height, tile_height), std::min(width, tile_width)};
}

Geometry Geometry::series(std::uint64_t frames, std::uint64_t height, std::uint64_t width,
                          std::uint64_t block_width, std::uint64_t block_height) {
    // The parameters are width then height, but they are stored height first.
    return {frames, height, width, frames, block_height, block_width};
}

}  // namespace kiv::zarr
