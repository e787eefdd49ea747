#pragma once

// The three coordinate arrays of a store (time, latitude, longitude): their
// values and the bytes of their single uncompressed chunk.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zarr/result.hpp"

namespace kiv::zarr {

enum class Coordinate { time, latitude, longitude };

inline constexpr Coordinate kCoordinates[] = {Coordinate::time, Coordinate::latitude,
                                              Coordinate::longitude};

// "time", "latitude", "longitude": the array's name and its one dimension.
std::string_view coordinate_name(Coordinate coordinate);

// Seconds since the run time of every frame: unit_seconds x offset; refused
// with "a frame offset overflows the int32 time coordinate" beyond int32.
Result<std::vector<std::int32_t>> time_values(std::int64_t unit_seconds,
                                              std::span<const std::int64_t> offsets);

// first + i x step for i = 0 ... count - 1 (latitudes or longitudes, not wrapped).
std::vector<double> axis_values(double first, double step, std::uint64_t count);

// The chunk file's bytes: the values, little-endian, nothing else.
std::vector<std::uint8_t> coordinate_chunk(std::span<const std::int32_t> values);
std::vector<std::uint8_t> coordinate_chunk(std::span<const double> values);

}  // namespace kiv::zarr
