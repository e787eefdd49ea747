#pragma once

// A latitude/longitude grid (grid definition template 3.0) as GDAL's GRIB driver presents
// it: its geotransform, and the column at which it rewraps a global grid around the
// antimeridian. A file GDAL cannot open (CCSDS packing) gets from here the raster GDAL gives
// the same grid in any other packing, so that both build the same output grid.

#include <cstdint>
#include <optional>
#include <span>

#include "encode/model/reproject.hpp"

namespace kiv::grib2 {

struct LatLonRaster {
    RasterGeometry raster;  // GDAL's geotransform, columns and rows
    // Output column k holds stored column (k + split_column) mod columns.
    std::uint64_t split_column = 0;
};

// The raster of the grid whose section 3 (from its octet 1, at least through octet 72) is
// `grid`, evaluated as the driver evaluates it: in double precision from the section's
// millionths of a degree (or its basic angle), with steps derived from the first and last
// points when they agree with the increments. Nothing for another template, a truncated
// section, no columns, or values the driver would read otherwise (missing or sign-bit
// longitudes and increments, a zero subdivision).
std::optional<LatLonRaster> latlon_raster(std::span<const std::uint8_t> grid);

// The split column of any grid: the raster's for a latitude/longitude grid, 0 for a grid
// of another template (the driver rewraps none of those), nothing where latlon_raster
// refuses a latitude/longitude grid.
std::optional<std::uint64_t> antimeridian_split(std::span<const std::uint8_t> grid);

}  // namespace kiv::grib2
