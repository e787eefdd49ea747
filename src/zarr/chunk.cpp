/*
 * Cuts one chunk out of a stack of full frame planes into a buffer initialised with the fill, laid
 * out by frame, then row, then column. Only the part of the chunk that overlaps both the grid and
 * the supplied planes is copied; everything else keeps the fill.
 */
#include "zarr/chunk.hpp"

#include <algorithm>
#include <cstring>

namespace kiv::zarr {

std::vector<std::uint8_t> cut_chunk(const Geometry& g,
                                    std::span<const std::span<const std::uint8_t>> planes,
                                    const ChunkPosition& chunk, std::uint8_t fill) {
    std::vector<std::uint8_t> out(g.chunk_length(), fill);
    const std::uint64_t first_frame = chunk.time_chunk * g.time_chunk;
    const std::uint64_t first_row = chunk.row * g.chunk_height;
    const std::uint64_t first_column = chunk.column * g.chunk_width;
    // A chunk lying wholly past the grid's bottom or right edge comes back as pure fill.
    if (first_row >= g.height || first_column >= g.width) return out;
    const std::uint64_t available = std::min<std::uint64_t>(g.frames, planes.size());
    // Frames beyond the supplied planes or the array's frame count stay as fill.
    const std::uint64_t frames =
        first_frame < available ? std::min(g.time_chunk, available - first_frame) : 0;
    const std::uint64_t rows = std::min(g.chunk_height, g.height - first_row);
    // Edge tiles copy partial rows: with width 150 and chunk_width 64, column 2 starts at 128 and
    // copies 22 bytes, leaving 42 bytes of fill in each row.
    const std::uint64_t columns = std::min(g.chunk_width, g.width - first_column);
    for (std::uint64_t j = 0; j < frames; ++j) {
        const std::span<const std::uint8_t> plane = planes[first_frame + j];
        if (plane.size() < g.width * g.height)
            continue;  // guarded by the caller; never read past a plane
        for (std::uint64_t y = 0; y < rows; ++y)
            std::memcpy(out.data() + (j * g.chunk_height + y) * g.chunk_width,
                        plane.data() + (first_row + y) * g.width + first_column, columns);
    }
    return out;
}

}  // namespace kiv::zarr
