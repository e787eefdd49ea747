#pragma once

namespace kiv {

// (west, south, east, north) in degrees; west > east crosses the antimeridian.
struct BoundingBox {
    double west = 0;
    double south = 0;
    double east = 0;
    double north = 0;
};

}  // namespace kiv
