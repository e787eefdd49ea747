#pragma once

// The regular latitude/longitude grid of a bundle, with the three ways the codes'
// grid may differ from the raster that was read: a column rotation, a crop window
// and a thinning factor (and, for a projected raster, a shared resampler).
//
// Rows run north to south, columns west to east: cell (r, c) is centred at
// (first_longitude + c * longitude_step, first_latitude + r * latitude_step),
// with longitude_step > 0 and latitude_step < 0.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "encode/catalog/bounding_box.hpp"
#include "encode/errors.hpp"
#include "format/json.hpp"

namespace kiv {

// Maps a projected raster onto a latitude/longitude grid; immutable once built
// and shared between every grid that carries it.
class Resampler;

// Where a cropped grid lies in the grid it was cut from. Columns wrap (window
// column j is source column (first_column + j) mod source_width); rows never do.
struct CropWindow {
    std::uint64_t source_width = 0;
    std::uint64_t source_height = 0;
    std::uint64_t first_row = 0;
    std::uint64_t first_column = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    // Cuts the window out of a row-major source plane of source_width x
    // source_height values; empty when `values` has any other length or the
    // window does not lie within the source.
    std::vector<double> take(std::span<const double> values) const;

    friend bool operator==(const CropWindow&, const CropWindow&) = default;
};

// A source raster coarsened by factor x factor blocks.
struct Thinning {
    std::uint64_t factor = 0;
    std::uint64_t source_width = 0;
    std::uint64_t source_height = 0;

    friend bool operator==(const Thinning&, const Thinning&) = default;
};

// A value type: copies share the resampler.
struct GridInfo {
    std::optional<CropWindow> crop;
    std::optional<Thinning> thinning;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double first_longitude = 0;
    double first_latitude = 0;
    double longitude_step = 0;
    double latitude_step = 0;
    // Output column x takes raster column (x + width - roll) mod width.
    std::uint64_t roll = 0;
    std::shared_ptr<const Resampler> resampler;

    // The columns close the circle: |longitude_step * width - 360| < 1e-6.
    bool wraps() const;

    // The grid coarsened by factor x factor blocks; `name` names the raster in messages.
    EncodeResult<GridInfo> downsampled(std::uint64_t factor, std::string_view name) const;

    // The metadata document's `grid` object.
    json::Value metadata() const;

    friend bool operator==(const GridInfo&, const GridInfo&) = default;
};

// A nearly global grid (within a thousandth of a step) made exactly global.
GridInfo snap_global_longitudes(const GridInfo& grid);
// A regional grid's steps and origins snapped to thousandths where that moves
// the far edge by at most a thousandth of a step.
GridInfo snap_regional_steps(const GridInfo& grid);
// A wrapping grid that starts at or east of -90 rotated to start near -180.
GridInfo normalize_longitudes(const GridInfo& grid);
// The part of `grid` inside `bbox`; a grid can be cropped once.
EncodeResult<GridInfo> crop_grid(const GridInfo& grid, const BoundingBox& bbox);

// `x` rounded to ten decimals (through its fixed-notation text), removing the
// noise of sums such as 0.1 + 0.2.
double round10(double x);

}  // namespace kiv
