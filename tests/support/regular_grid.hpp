#pragma once

// The plain latitude/longitude grid most tests start from.

#include <cstdint>

#include "encode/model/grid.hpp"

namespace kiv::testing {

// `width` x `height` cells; the first cell's centre and the steps in degrees.
inline GridInfo regular_grid(std::uint64_t width, std::uint64_t height, double first_longitude,
                             double first_latitude, double longitude_step, double latitude_step) {
    GridInfo grid;
    grid.width = width;
    grid.height = height;
    grid.first_longitude = first_longitude;
    grid.first_latitude = first_latitude;
    grid.longitude_step = longitude_step;
    grid.latitude_step = latitude_step;
    return grid;
}

}  // namespace kiv::testing
