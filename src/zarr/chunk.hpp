#pragma once

// The codes of one chunk, before kiv.delta and compression.

#include <cstdint>
#include <span>
#include <vector>

#include "zarr/geometry.hpp"

namespace kiv::zarr {

// T x ch x cw codes in C order (frame, row, column): element (j, y, x) is the code
// of frame k*T + j at grid row r*ch + y and column c*cw + x; positions beyond the
// grid or after the last frame hold `fill`. `planes` holds one row-major plane of
// width x height codes per frame (geometry.frames of them).
std::vector<std::uint8_t> cut_chunk(const Geometry& geometry,
                                    std::span<const std::span<const std::uint8_t>> planes,
                                    const ChunkPosition& chunk, std::uint8_t fill);

}  // namespace kiv::zarr
