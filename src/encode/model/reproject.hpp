#pragma once

// Rasters on a spherical Lambert conformal conic projection (two standard
// parallels, false origin at (0, 0)) resampled bilinearly onto a regular
// latitude/longitude grid that encloses the raster's whole footprint.
//
// The projection work happens once per grid family (`build_resampler`); every
// plane is then resampled with the precomputed corners and fractions alone.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "encode/errors.hpp"
#include "encode/model/grid.hpp"

namespace kiv {

// The cone of a raster's projection, as its WKT names it. Angles in degrees.
struct LambertConformal {
    double radius = 0;  // metres: the sphere's radius
    double first_parallel = 0;
    double second_parallel = 0;
    double origin_latitude = 0;
    double origin_longitude = 0;

    friend bool operator==(const LambertConformal&, const LambertConformal&) = default;
};

// A projected raster: its cone, its size and the centre of its top-left cell.
struct LambertGrid {
    LambertConformal cone;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double first_x = 0;  // metres, centre of column 0
    double first_y = 0;  // metres, centre of row 0 (the top row)
    double x_step = 0;   // metres between column centres, eastward
    double y_step = 0;   // metres between row centres, southward

    friend bool operator==(const LambertGrid&, const LambertGrid&) = default;
};

// The spherical Lambert conformal conic projection of one cone. Longitudes are
// never wrapped into a range, in either direction.
class LambertProjection {
  public:
    explicit LambertProjection(const LambertConformal& cone);

    struct Projected {
        double x;
        double y;
    };
    struct Geographic {
        double longitude;
        double latitude;
    };

    Projected forward(double longitude, double latitude) const;
    Geographic inverse(double x, double y) const;

    // Distance from the cone's apex of the parallel at `latitude` (degrees).
    double rho(double latitude) const;
    // Angle (radians) of the meridian at `longitude` (degrees) about the apex.
    double theta(double longitude) const;

    double cone_constant() const { return n_; }
    double rho0() const { return rho0_; }

  private:
    double radius_;
    double origin_longitude_;
    double n_;
    double radius_f_;  // R * F
    double rho0_;
};

// Maps a projected raster onto a latitude/longitude grid. Target cell j
// (row-major, north first) interpolates the source cells (corner_rows[j],
// corner_columns[j]) .. (corner_rows[j] + 1, corner_columns[j] + 1) with the
// weights column_fractions[j] and row_fractions[j] of the second column and row.
class Resampler {
  public:
    std::vector<std::uint64_t> corner_columns;
    std::vector<std::uint64_t> corner_rows;
    std::vector<double> column_fractions;
    std::vector<double> row_fractions;
    LambertGrid source;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double first_longitude = 0;  // centre of target column 0
    double first_latitude = 0;   // centre of target row 0, the northernmost
    double step = 0;             // degrees, in both directions

    // The plane of source.width x source.height values resampled onto the
    // target grid; a NaN corner makes its cells NaN. Refuses a plane of any
    // other size: "resampler expected a {}x{} plane, got {} values".
    EncodeResult<std::vector<double>> apply(std::span<const double> plane) const;
};

// The resampler of `grid` onto a grid of `step` degrees snapped outward to
// multiples of the step. Refuses a raster narrower than two cells either way
// and a footprint wider than the globe.
EncodeResult<Resampler> build_resampler(const LambertGrid& grid, double step);

// `x` rounded to three decimals (through its fixed-notation text): keeps the
// millimetres of projected coordinates and drops the noise below them.
double round3(double x);

// A raster's geotransform (x0, dx, rx, y0, ry, dy) and size.
struct RasterGeometry {
    std::array<double, 6> geotransform{};
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The rotation and axis-direction checks that every raster passes before its
// grid is derived, naming the raster `name` in their messages.
EncodeResult<void> check_unrotated(const RasterGeometry& raster, std::string_view name);
EncodeResult<void> check_axis_directions(const RasterGeometry& raster, std::string_view name);

// The grid of a raster on the projection `cone`: the output of a new resampler
// at `step` degrees, with no crop, thinning or roll. The raster's origin and
// steps are rounded to millimetres first.
EncodeResult<GridInfo> projected_grid(const LambertConformal& cone, const RasterGeometry& raster,
                                      double step);

}  // namespace kiv
