/*
 * Tests the Lambert conformal projection and the resampler that maps a projected raster onto a
 * latitude/longitude grid. LambertProjection gives the cone constant plus forward and inverse
 * mappings. build_resampler encloses the raster's projected border in a target grid snapped to
 * multiples of the step. For each target cell it stores the source corner and the fractions used
 * for bilinear interpolation, which apply later uses and which let NaN spread. round3 and
 * projected_grid, which turns a rounded geotransform into a cell-centred raster, are tested as
 * well.
 */
#include "encode/model/reproject.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kiv {
namespace {

// The cone of a continental convection-allowing model: one standard parallel.
constexpr LambertConformal conus{6371229, 38.5, 38.5, 38.5, -97.5};

// On success it records a failure and returns an empty string, so a comparison with the expected
// message also fails.
std::string error_of(const auto& result) {
    EXPECT_FALSE(result.has_value());
    if (result) return {};
    return result.error().message();
}

// A raster of width x height cells `spacing` metres apart, centred on the cone's origin.
LambertGrid centred_raster(const LambertConformal& cone, std::uint64_t width, std::uint64_t height,
                           double spacing) {
    // The first cell sits half the span left of and above the origin. For example, 61 columns 1e6
    // m apart start at x = −3e7, and y decreases row by row.
    return {cone,
            width,
            height,
            -spacing * static_cast<double>(width - 1) / 2,
            spacing * static_cast<double>(height - 1) / 2,
            spacing,
            spacing};
}

// A tangent cone has n = sin of its parallel (sin 38.5° ≈ 0.6225). A secant cone lies between its
// two parallels, and southern parallels give the negated constant.
TEST(LambertProjection, ConeConstant) {
    struct Case {
        double first_parallel, second_parallel, n;
    };
    for (const Case& c : {Case{38.5, 38.5, 0.6225146366376195}, Case{33, 45, 0.6304776973154274},
                          Case{-33, -45, -0.6304776973154274}}) {
        // The origin latitude and longitude do not enter the cone constant.
        const LambertProjection projection({6371229, c.first_parallel, c.second_parallel, 40, 0});
        EXPECT_NEAR(projection.cone_constant(), c.n, 1e-15)
            << c.first_parallel << " " << c.second_parallel;
    }
}

TEST(LambertProjection, OriginMapsToTheFalseOrigin) {
    const LambertProjection projection(conus);
    const auto origin = projection.inverse(0, 0);
    EXPECT_NEAR(origin.longitude, -97.5, 1e-12);
    EXPECT_NEAR(origin.latitude, 38.5, 1e-12);
    const auto xy = projection.forward(-97.5, 38.5);
    EXPECT_NEAR(xy.x, 0, 1e-9);
    EXPECT_NEAR(xy.y, 0, 1e-9);
}

// The inverse undoes the forward projection on northern and southern cones
// alike; a southern cone's apex lies south, so its angle is read from the
// negated offsets.
TEST(LambertProjection, InverseUndoesForwardOnBothHemispheres) {
    // Covers a tangent cone, a northern secant cone and a southern secant cone. The test latitudes
    // run from −70 to 70 and cross the equator.
    for (const LambertConformal& cone : {conus, LambertConformal{6371000, 33, 45, 40, 10},
                                         LambertConformal{6371000, -33, -45, -40, 140}}) {
        const LambertProjection projection(cone);
        for (double dlon = -40; dlon <= 40; dlon += 8) {
            for (double lat = -70; lat <= 70; lat += 14) {
                const double lon = cone.origin_longitude + dlon;
                const auto xy = projection.forward(lon, lat);
                const auto back = projection.inverse(xy.x, xy.y);
                EXPECT_NEAR(back.longitude, lon, 1e-9) << cone.first_parallel << " " << lat;
                EXPECT_NEAR(back.latitude, lat, 1e-9) << cone.first_parallel << " " << lon;
            }
        }
    }
}

TEST(BuildResampler, RefusesRastersNarrowerThanTwoCells) {
    for (const auto& [width, height] : {std::pair{1, 5}, std::pair{5, 1}, std::pair{1, 1}}) {
        // Bilinear interpolation needs a corner cell and its neighbour on each axis, so any side
        // of width 1 is refused.
        EXPECT_EQ(error_of(build_resampler(centred_raster(conus, width, height, 3000), 0.03)),
                  "a projected grid needs at least two rows and two columns to resample");
    }
}

TEST(BuildResampler, RefusesAFootprintWiderThanTheGlobe) {
    // 60000 km across: the border wraps the whole cone, so its longitudes span
    // 360 / n degrees.
    EXPECT_EQ(error_of(build_resampler(centred_raster(conus, 61, 61, 1e6), 1)),
              "a projected source wider than the globe cannot be regridded");
}

// A 60 × 40 raster with 50 km cells is regridded at 0.5°. The resampler is built during fixture
// construction and its result is dereferenced directly.
class HrrrLikeResampler : public ::testing::Test {
  protected:
    static constexpr std::uint64_t width = 60, height = 40;
    static constexpr double step = 0.5;
    const LambertGrid raster = centred_raster(conus, width, height, 50000);
    const LambertProjection projection{conus};
    Resampler resampler = *build_resampler(raster, step);

    // The fractional source column and row of a target cell, projected directly.
    std::pair<double, double> source_position(std::uint64_t row, std::uint64_t column) const {
        // Target rows run north to south, and columns run west to east from the first longitude.
        const auto xy =
            projection.forward(resampler.first_longitude + static_cast<double>(column) * step,
                               resampler.first_latitude - static_cast<double>(row) * step);
        const double c = (xy.x - raster.first_x) / raster.x_step;
        const double r = (raster.first_y - xy.y) / raster.y_step;
        // Clamping to the raster's extent matches what the resampler does for target cells outside
        // the footprint.
        return {std::clamp(c, 0.0, double(width - 1)), std::clamp(r, 0.0, double(height - 1))};
    }
};

TEST_F(HrrrLikeResampler, TargetGridEnclosesTheBorderOnMultiplesOfTheStep) {
    // A remainder of exactly 0 means the grid's origin lies on a multiple of the step.
    EXPECT_EQ(std::remainder(resampler.first_longitude, step), 0);
    EXPECT_EQ(std::remainder(resampler.first_latitude, step), 0);
    const double last_longitude =
        resampler.first_longitude + static_cast<double>(resampler.width - 1) * step;
    const double last_latitude =
        resampler.first_latitude - static_cast<double>(resampler.height - 1) * step;
    // The bounds come from the inverse projection of every source cell centre, not just the edges.
    double west = 1e9, east = -1e9, south = 1e9, north = -1e9;
    for (std::uint64_t j = 0; j < width; ++j) {
        for (std::uint64_t i = 0; i < height; ++i) {
            const auto p = projection.inverse(raster.first_x + double(j) * raster.x_step,
                                              raster.first_y - double(i) * raster.y_step);
            west = std::min(west, p.longitude);
            east = std::max(east, p.longitude);
            south = std::min(south, p.latitude);
            north = std::max(north, p.latitude);
        }
    }
    // Snapped outward, by less than a step on every side.
    EXPECT_LE(resampler.first_longitude, west);
    EXPECT_GT(resampler.first_longitude + step, west);
    EXPECT_GE(last_longitude, east);
    EXPECT_LT(last_longitude - step, east);
    EXPECT_GE(resampler.first_latitude, north);
    EXPECT_LT(resampler.first_latitude - step, north);
    EXPECT_LE(last_latitude, south);
    EXPECT_GT(last_latitude + step, south);
    const std::size_t cells = resampler.width * resampler.height;
    // The resampler keeps one corner and one pair of fractions for each target cell.
    EXPECT_EQ(resampler.corner_columns.size(), cells);
    EXPECT_EQ(resampler.corner_rows.size(), cells);
    EXPECT_EQ(resampler.column_fractions.size(), cells);
    EXPECT_EQ(resampler.row_fractions.size(), cells);
    EXPECT_EQ(resampler.source, raster);
}

// Bilinear interpolation reproduces a plane that is linear in column and row
// exactly, so every resampled cell must equal that function at the cell's own
// directly projected (and clamped) source position.
TEST_F(HrrrLikeResampler, ReproducesALinearPlaneAtEveryTargetCell) {
    // The plane's value is 3c − 2r + 7, so bilinear output at fractional (c, r) must equal the
    // same formula.
    std::vector<double> plane(width * height);
    for (std::uint64_t r = 0; r < height; ++r)
        for (std::uint64_t c = 0; c < width; ++c) plane[r * width + c] = 3.0 * c - 2.0 * r + 7;
    const auto out = resampler.apply(plane);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), resampler.width * resampler.height);
    std::size_t outside = 0;
    for (std::uint64_t i = 0; i < resampler.height; ++i) {
        for (std::uint64_t k = 0; k < resampler.width; ++k) {
            const auto [c, r] = source_position(i, k);
            const std::size_t j = i * resampler.width + k;
            EXPECT_NEAR((*out)[j], 3 * c - 2 * r + 7, 1e-8) << i << " " << k;
            // A corner of at most size − 2 keeps corner + 1 inside the raster.
            EXPECT_LE(resampler.corner_columns[j], width - 2);
            EXPECT_LE(resampler.corner_rows[j], height - 2);
            // Counts target cells clamped onto the raster's border.
            if (c == 0 || r == 0 || c == width - 1 || r == height - 1) ++outside;
        }
    }
    // The corners of the target grid lie outside the conic footprint and repeat edge values.
    EXPECT_GT(outside, 4u);
    for (const auto& [i, k] : {std::pair<std::uint64_t, std::uint64_t>{0, 0},
                               {0, resampler.width - 1},
                               {resampler.height - 1, 0},
                               {resampler.height - 1, resampler.width - 1}}) {
        const auto [c, r] = source_position(i, k);
        EXPECT_TRUE(c == 0 || r == 0 || c == width - 1 || r == height - 1) << i << " " << k;
    }
}

// A position on the last column or row uses corner size − 2 with fraction 1.0, not corner size − 1
// with fraction 0, which would need a neighbour past the edge.
TEST_F(HrrrLikeResampler, LastSourceColumnAndRowKeepTheirCornerInside) {
    bool last_column = false, last_row = false;
    for (std::size_t j = 0; j < resampler.corner_columns.size(); ++j) {
        const auto [c, r] = source_position(j / resampler.width, j % resampler.width);
        if (c == width - 1) {
            last_column = true;
            EXPECT_EQ(resampler.corner_columns[j], width - 2);
            EXPECT_EQ(resampler.column_fractions[j], 1.0);
        }
        if (r == height - 1) {
            last_row = true;
            EXPECT_EQ(resampler.corner_rows[j], height - 2);
            EXPECT_EQ(resampler.row_fractions[j], 1.0);
        }
    }
    EXPECT_TRUE(last_column);
    EXPECT_TRUE(last_row);
}

// A NaN at row 17, column 23 turns exactly those target cells NaN whose corner square covers that
// cell. All other cells stay at 1, because their weights sum to 1.
TEST_F(HrrrLikeResampler, ANaNCornerMakesItsCellsNaN) {
    std::vector<double> plane(width * height, 1.0);
    const std::uint64_t nan_row = 17, nan_column = 23;
    plane[nan_row * width + nan_column] = std::numeric_limits<double>::quiet_NaN();
    const auto out = resampler.apply(plane);
    ASSERT_TRUE(out.has_value());
    std::size_t nans = 0;
    for (std::size_t j = 0; j < out->size(); ++j) {
        const std::uint64_t c0 = resampler.corner_columns[j], r0 = resampler.corner_rows[j];
        const bool touches =
            c0 <= nan_column && nan_column <= c0 + 1 && r0 <= nan_row && nan_row <= r0 + 1;
        EXPECT_EQ(std::isnan((*out)[j]), touches) << j;
        if (!touches) {
            EXPECT_NEAR((*out)[j], 1.0, 1e-12);
        }
        nans += touches;
    }
    EXPECT_GT(nans, 0u);
}

TEST_F(HrrrLikeResampler, RefusesAPlaneOfAnotherSize) {
    // The message gives the expected width × height and the number of values received, including 0
    // for an empty plane.
    EXPECT_EQ(error_of(resampler.apply(std::vector<double>(width * height - 1))),
              "resampler expected a 60x40 plane, got 2399 values");
    EXPECT_EQ(error_of(resampler.apply({})), "resampler expected a 60x40 plane, got 0 values");
}

TEST(BuildResampler, FirstLatitudeIsRoundedToTenDecimals) {
    // A 3 x 3 raster whose middle column lies on the central meridian with its
    // top centre at 53.12 N: the northernmost border latitude is 53.12, so
    // b = ceil(53.12 / 0.03) = 1771, whose bare product with the step is not 53.13.
    const LambertProjection projection(conus);
    const double top = projection.forward(conus.origin_longitude, 53.12).y;
    const LambertGrid raster{conus, 3, 3, -3000, top, 3000, 3000};
    const auto resampler = build_resampler(raster, 0.03);
    ASSERT_TRUE(resampler.has_value());
    // Guards the test's premise: the plain product misses 53.13, so an exact match shows the
    // latitude was rounded.
    ASSERT_NE(0.03 * 1771, 53.13);
    EXPECT_EQ(resampler->first_latitude, 53.13);
}

TEST(BuildResampler, LongitudesAreNotWrapped) {
    // A cone centred near the antimeridian: its footprint runs past 180 degrees east.
    const LambertConformal pacific{6371229, 38.5, 38.5, 38.5, 179};
    const auto resampler = build_resampler(centred_raster(pacific, 20, 20, 50000), 0.5);
    ASSERT_TRUE(resampler.has_value());
    // The last longitude goes past 180 instead of being wrapped into the western hemisphere.
    EXPECT_LT(resampler->first_longitude, 179);
    EXPECT_GT(resampler->first_longitude + double(resampler->width - 1) * 0.5, 180);
}

TEST(BuildResampler, RefusesADegenerateCone) {
    // Standard parallels mirrored about the equator give a cone constant of 0.
    EXPECT_EQ(error_of(build_resampler(
                  centred_raster(LambertConformal{6371229, 30, -30, 0, 0}, 4, 4, 3000), 0.03)),
              "the projected grid's border does not map onto the globe");
}

// Rounds to three decimals. −0.0004 keeps its sign as −0.0, and the comment on the last case
// explains why the two near-tie cases round differently.
TEST(Round3, KeepsMillimetres) {
    struct Case {
        double in, out;
    };
    for (const Case& c :
         {Case{-2699020.142521929, -2699020.143}, Case{3000.0004, 3000.0},
          Case{1588193.847443335, 1588193.847}, Case{-0.0004, -0.0}, Case{1.0005, 1.0},
          Case{0.0005, 0.001}}) {  // 1.0005 is stored just below the tie, 0.0005 just above
        EXPECT_EQ(round3(c.in), c.out) << c.in;
    }
    EXPECT_TRUE(std::isnan(round3(std::numeric_limits<double>::quiet_NaN())));
}

TEST(ProjectedGrid, RoundsTheGeotransformAndDescribesTheResamplerOutput) {
    // The first six numbers form a geotransform: origin x, x step, rotation, origin y, rotation, y
    // step.
    const RasterGeometry raster{
        {-2699020.142521929, 3000.0004, 0, 1588193.847443335, 0, -3000.0004}, 30, 20};
    const auto grid = projected_grid(conus, raster, 0.03);
    ASSERT_TRUE(grid.has_value());
    ASSERT_NE(grid->resampler, nullptr);
    const Resampler& resampler = *grid->resampler;
    EXPECT_EQ(resampler.source,
              (LambertGrid{conus, 30, 20, -2699020.143 + 1500, 1588193.847 - 1500, 3000, 3000}));
    EXPECT_EQ(grid->width, resampler.width);
    EXPECT_EQ(grid->height, resampler.height);
    EXPECT_EQ(grid->first_longitude, resampler.first_longitude);
    EXPECT_EQ(grid->first_latitude, resampler.first_latitude);
    // The grid's shape and origin come from the resampler, with a negative latitude step because
    // rows run north to south. It has no roll, crop or thinning.
    EXPECT_EQ(grid->longitude_step, 0.03);
    EXPECT_EQ(grid->latitude_step, -0.03);
    EXPECT_EQ(grid->roll, 0u);
    EXPECT_FALSE(grid->crop.has_value());
    EXPECT_FALSE(grid->thinning.has_value());
}

}  // namespace
}  // namespace kiv
