#pragma once

// The poster of a bundle: its first frame at half resolution, rows stored as
// differences from the row above ("up" predictor), as one zlib stream.

#include <cstdint>
#include <span>
#include <vector>

#include "encode/errors.hpp"
#include "encode/model/grid.hpp"
#include "encode/model/plane.hpp"

namespace kiv {

struct Poster {
    std::vector<std::uint8_t> payload;  // zlib stream of grid.width x grid.height bytes
    GridInfo grid;                      // every second row and column of the input grid
};

// The poster of the plane `codes` laid out on `grid` (grid.width x grid.height
// codes, row-major). Fails with "poster deflate failed: {}".
EncodeResult<Poster> encode_poster(std::span<const std::uint8_t> codes, const GridInfo& grid);

// The poster of a plane given by its shape alone, laid on a global grid from
// 180 degrees west and 90 degrees north: only the poster's shape is meant.
EncodeResult<Poster> encode_poster(const PlaneView& plane);

}  // namespace kiv
