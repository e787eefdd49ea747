/*
 * Checks GridInfo, the description of a regular latitude-longitude grid, together with the
 * functions that adjust it. These remove rounding noise, snap nearly exact steps, turn wrapping
 * grids to start near -180, thin the grid into blocks, and crop it to a bounding box. A crop is
 * recorded as a CropWindow of source width and height, first row and column, then width and
 * height; take copies those cells out of a full plane, wrapping columns past the east edge. An
 * adjustment that does not apply returns the grid unchanged, so results are compared whole with
 * operator==. Refusals are checked by their exact message.
 */
#include "encode/model/grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "support/regular_grid.hpp"

namespace kiv {
namespace {

// 1440 columns of 0.25 make a full 360-degree circle; the 721 rows run from 90 to -90.
GridInfo global_quarter(double first_longitude) {
    return testing::regular_grid(1440, 721, first_longitude, 90, 0.25, -0.25);
}

// When the result holds a grid, EXPECT_FALSE records the failure, and the empty string it returns
// also fails the caller's message comparison.
std::string error_of(const EncodeResult<GridInfo>& result) {
    EXPECT_FALSE(result.has_value());
    if (result) return {};
    return result.error().message();
}

// Rounds to ten decimal places: 1.23456789012345 keeps 1.2345678901. Infinity and NaN pass
// through.
TEST(Round10, RemovesFloatingPointNoise) {
    EXPECT_EQ(round10(0.1 + 0.2), 0.3);
    EXPECT_EQ(round10(-179.87500000000003), -179.875);
    EXPECT_EQ(round10(1.23456789012345), 1.2345678901);
    EXPECT_TRUE(std::isinf(round10(INFINITY)));
    EXPECT_TRUE(std::isnan(round10(NAN)));
}

TEST(GridInfo, WrapsWithinAMillionthOfADegree) {
    EXPECT_TRUE(global_quarter(0).wraps());
    // 1439 columns times 0.25 is 359.75, a quarter degree short of the circle.
    EXPECT_FALSE(testing::regular_grid(1439, 721, 0, 90, 0.25, -0.25).wraps());
    // 1440 times 0.2500001 is 360.000144, which is more than a millionth of a degree over.
    EXPECT_FALSE(testing::regular_grid(1440, 721, 0, 90, 0.2500001, -0.25).wraps());
}

// A null pointer with a no-op deleter gives a shared_ptr without building a Resampler.
TEST(GridInfo, CopiesShareTheResampler) {
    GridInfo grid = global_quarter(0);
    grid.resampler = std::shared_ptr<const Resampler>(static_cast<const Resampler*>(nullptr),
                                                      [](const Resampler*) {});
    const GridInfo copy = grid;
    EXPECT_EQ(copy.resampler.get(), grid.resampler.get());
    // A use count of 2 shows that the copy shares the pointer, not a clone of it.
    EXPECT_EQ(grid.resampler.use_count(), 2);
}

TEST(GridMetadata, KeysInDocumentOrder) {
    const json::Value block = global_quarter(-180).metadata();
    std::vector<std::string> keys;
    for (const json::Member& member : block.members()) keys.push_back(member.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "layout", "rowOrder",
                                              "columnOrder", "firstLongitude", "firstLatitude",
                                              "longitudeStep", "latitudeStep", "wrapLongitude"}));
    // Sizes are written as unsigned integers, and longitudes as floats even when whole, such as
    // -180.
    EXPECT_TRUE(block["width"].is_number_unsigned());
    EXPECT_EQ(block["width"].get<std::uint64_t>(), 1440u);
    EXPECT_EQ(block["height"].get<std::uint64_t>(), 721u);
    EXPECT_EQ(block["layout"], "row-major");
    EXPECT_EQ(block["rowOrder"], "north-to-south");
    EXPECT_EQ(block["columnOrder"], "west-to-east");
    EXPECT_TRUE(block["firstLongitude"].is_number_float());
    EXPECT_EQ(block["firstLongitude"].get<double>(), -180.0);
    EXPECT_EQ(block["latitudeStep"].get<double>(), -0.25);
    EXPECT_EQ(block["wrapLongitude"], true);
    // wrapLongitude follows wraps(): 1439 columns do not close the circle.
    EXPECT_EQ(testing::regular_grid(1439, 721, 0, 90, 0.25, -0.25).metadata()["wrapLongitude"],
              false);
}

// 1440 times 0.2500001 is 360.000144, within a thousandth of a step (0.00025) of 360, so the step
// becomes 0.25. An origin of 0.0000001 lies next to a multiple of the step and becomes 0.
TEST(SnapGlobalLongitudes, NearlyGlobalStepBecomesExact) {
    const GridInfo snapped = snap_global_longitudes(
        testing::regular_grid(1440, 721, 0.0000001, 90, 0.2500001, -0.2500001));
    EXPECT_EQ(snapped.longitude_step, 0.25);
    EXPECT_EQ(snapped.first_longitude, 0.0);
    EXPECT_EQ(snapped.latitude_step, -0.2500001);  // latitudes untouched

    // An origin far from a multiple of the step keeps its value; the step is still snapped.
    const GridInfo offset =
        snap_global_longitudes(testing::regular_grid(1440, 721, 0.1, 90, 0.2500001, -0.25));
    // 0.1 is 0.1 from 0 and 0.15 from 0.25, so the origin is kept while the step is snapped.
    EXPECT_EQ(offset.first_longitude, 0.1);
    EXPECT_EQ(offset.longitude_step, 0.25);

    const GridInfo exact = global_quarter(0);
    EXPECT_EQ(snap_global_longitudes(exact), exact);
    const GridInfo regional = testing::regular_grid(1799, 1059, -130, 55, 0.03, -0.03);
    // 1799 times 0.03 is 53.97 degrees, nowhere near a full circle.
    EXPECT_EQ(snap_global_longitudes(regional), regional);
    // Just outside a thousandth of a step from the full circle.
    const GridInfo almost = testing::regular_grid(1440, 721, 0, 90, 0.2500002, -0.25);
    // 1440 times 0.2500002 is 360.000288, beyond the 0.00025 allowed.
    EXPECT_EQ(snap_global_longitudes(almost), almost);
}

// A step is rounded to thousandths when the change moves the far edge very little. Here 1798 gaps
// times 0.000000001 move it under two millionths of a degree. Origins snap to multiples of half
// the new step, 0.015.
TEST(SnapRegionalSteps, SnapsOnlyWhenTheFarEdgeBarelyMoves) {
    const GridInfo snapped = snap_regional_steps(
        testing::regular_grid(1799, 1059, -134.1000001, 52.6050002, 0.030000001, -0.030000001));
    EXPECT_EQ(snapped.longitude_step, 0.03);
    EXPECT_EQ(snapped.latitude_step, -0.03);
    EXPECT_EQ(snapped.first_longitude, -134.1);  // multiples of half a step
    EXPECT_EQ(snapped.first_latitude, 52.605);

    // The longitude step's far edge would shift by 1798 times 0.0000002, which is 0.00036 degrees,
    // so that step and its origin are kept. The latitude step is already exact.
    const GridInfo coarse = testing::regular_grid(1799, 1059, -134.095, 52.615, 0.0300002, -0.03);
    const GridInfo kept = snap_regional_steps(coarse);
    EXPECT_EQ(kept.longitude_step, 0.0300002);
    EXPECT_EQ(kept.first_longitude, -134.095);
    EXPECT_EQ(kept.latitude_step, -0.03);

    // An origin off the half-step lattice keeps its value while the step snaps.
    const GridInfo off =
        snap_regional_steps(testing::regular_grid(100, 100, 10.007, 50, 0.030000001, -0.03));
    // 10.007 is not a multiple of 0.015, so the origin keeps its value.
    EXPECT_EQ(off.first_longitude, 10.007);
    EXPECT_EQ(off.longitude_step, 0.03);

    // Steps below half a thousandth round to zero thousandths and stay.
    const GridInfo fine = testing::regular_grid(100, 100, 10, 50, 0.0004, -0.0004);
    EXPECT_EQ(snap_regional_steps(fine), fine);

    // A wrapping grid comes back unchanged, even with a latitude step that is off by a
    // ten-millionth.
    const GridInfo global = testing::regular_grid(1440, 721, 0.0001, 90.0001, 0.25, -0.2500001);
    EXPECT_EQ(snap_regional_steps(global), global);
}

// The new first column is the one at longitude 180; roll counts the columns from it to the east
// edge. From 0 that is column 720, so roll is 1440 - 720 = 720.
TEST(NormalizeLongitudes, RotatesWrappingGridsToStartNearMinus180) {
    const GridInfo rotated = normalize_longitudes(global_quarter(0));
    EXPECT_EQ(rotated.first_longitude, -180.0);
    EXPECT_EQ(rotated.roll, 720u);
    EXPECT_EQ(rotated.width, 1440u);

    // From 0.125, column 720 lies at 180.125, which is -179.875 after a full turn.
    const GridInfo half_step = normalize_longitudes(global_quarter(0.125));
    EXPECT_EQ(half_step.first_longitude, -179.875);
    EXPECT_EQ(half_step.roll, 720u);

    for (const GridInfo& unchanged :
         {global_quarter(-180), global_quarter(-90.25),
          testing::regular_grid(1439, 721, 0, 90, 0.25, -0.25), global_quarter(180)}) {
        EXPECT_EQ(normalize_longitudes(unchanged), unchanged);
    }
    // From -90, column 1080 lies at 180, so roll is 1440 - 1080 = 360.
    EXPECT_EQ(normalize_longitudes(global_quarter(-90)).roll, 1440u - 1080u);
}

// Checks run in a fixed order: the factor first, then divisibility of both sizes, then whether the
// grid is global.
TEST(Downsampled, RefusalsInOrder) {
    const GridInfo regional = testing::regular_grid(1799, 1059, -134.095, 52.615, 0.03, -0.03);
    EXPECT_EQ(error_of(regional.downsampled(0, "in.grib2")),
              "downsample factor must be positive, not 0");
    EXPECT_EQ(error_of(regional.downsampled(3, "in.grib2")),
              "in.grib2 is 1799x1059, which does not divide into 3x3 blocks");
    // 1800 divides by 3 but 1060 does not, so the height alone is enough to refuse.
    EXPECT_EQ(error_of(testing::regular_grid(1800, 1060, 0, 0, 0.03, -0.03).downsampled(3, "b")),
              "b is 1800x1060, which does not divide into 3x3 blocks");
    // 1440 by 720 divides by 2, but a wrapping grid is still refused.
    EXPECT_EQ(
        error_of(testing::regular_grid(1440, 720, 0, 89.875, 0.25, -0.25).downsampled(2, "g")),
        "g is a global grid, which this source does not thin");
    // A nonzero roll marks the grid as global even though 1800 times 0.03 is only 54 degrees.
    GridInfo rolled = testing::regular_grid(1800, 1059, 0, 0, 0.03, -0.03);
    rolled.roll = 4;
    EXPECT_EQ(error_of(rolled.downsampled(3, "r")),
              "r is a global grid, which this source does not thin");
}

// Each output cell stands for a 3 by 3 block, placed at the block's centre one source step in:
// -134.095 + 0.03 is -134.065, and 52.615 - 0.03 is 52.585. Steps triple to 0.09.
TEST(Downsampled, BlockCentresAndSteps) {
    GridInfo source = testing::regular_grid(1800, 1059, -134.095, 52.615, 0.03, -0.03);
    // The crop set here is cleared by thinning, and the original 1800 by 1059 size is kept in the
    // thinning record instead.
    source.crop = CropWindow{2000, 2000, 0, 0, 1800, 1059};
    const auto thinned = source.downsampled(3, "in");
    ASSERT_TRUE(thinned);
    EXPECT_EQ(thinned->width, 600u);
    EXPECT_EQ(thinned->height, 353u);
    EXPECT_EQ(thinned->first_longitude, -134.065);
    EXPECT_EQ(thinned->first_latitude, 52.585);
    EXPECT_NEAR(thinned->longitude_step, 0.09, 1e-15);
    EXPECT_NEAR(thinned->latitude_step, -0.09, 1e-15);
    EXPECT_EQ(thinned->thinning, (Thinning{3, 1800, 1059}));
    EXPECT_FALSE(thinned->crop);
    EXPECT_EQ(thinned->roll, 0u);

    // A factor of 1 keeps the grid's size and origin.
    const auto same = source.downsampled(1, "in");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->width, 1800u);
    EXPECT_EQ(same->first_longitude, -134.095);
}

TEST(CropGrid, AcrossTheAntimeridian) {
    const auto cropped = crop_grid(global_quarter(-180), {170, -10, -170, 10});
    ASSERT_TRUE(cropped) << cropped.error().message();
    // Row 320 is at latitude 10 (90 - 320 × 0.25) and column 1400 at 170 (-180 + 1400 × 0.25). The
    // window covers 20 degrees each way, giving 20 / 0.25 + 1 = 81 rows and 81 columns, and it
    // wraps past the east edge to -170.
    EXPECT_EQ(cropped->crop, (CropWindow{1440, 721, 320, 1400, 81, 81}));
    EXPECT_EQ(cropped->width, 81u);
    EXPECT_EQ(cropped->height, 81u);
    EXPECT_EQ(cropped->first_longitude, 170.0);
    EXPECT_EQ(cropped->first_latitude, 10.0);
    EXPECT_EQ(cropped->longitude_step, 0.25);
    EXPECT_EQ(cropped->latitude_step, -0.25);
}

TEST(CropGrid, RegionalWindowKeepsStepsRollAndThinning) {
    GridInfo grid = testing::regular_grid(600, 353, -134.065, 52.585, 0.09, -0.09);
    grid.thinning = Thinning{3, 1800, 1059};
    const auto cropped = crop_grid(grid, {-120, 30, -100, 45});
    ASSERT_TRUE(cropped) << cropped.error().message();
    // Columns: west of -120 lies at (14.065 / 0.09) = 156.3 -> 156; east at 34.065/0.09 = 378.5 ->
    // 379.
    EXPECT_EQ(cropped->crop, (CropWindow{600, 353, 84, 156, 224, 168}));
    // Rows: north 45 lies at (52.585 - 45) / 0.09 = 84.3, giving row 84; south 30 lies at 22.585 /
    // 0.09 = 250.9, giving row 251; the height is 251 - 84 + 1 = 168. The first cell is at
    // -134.065 + 156 × 0.09 = -120.025 and 52.585 - 84 × 0.09 = 45.025.
    EXPECT_EQ(cropped->first_longitude, -120.025);
    EXPECT_EQ(cropped->first_latitude, 45.025);
    EXPECT_EQ(cropped->thinning, grid.thinning);
}

TEST(CropGrid, BoxesReachingPastTheGridAreClipped) {
    const GridInfo grid =
        testing::regular_grid(100, 50, 10, 60, 0.5, -0.5);  // 10..59.5 east, 60..35.5 north
    // East 30 is column (30 - 10) / 0.5 = 40, so there are 41 columns. Latitudes from -30 to 89
    // cover all 50 rows.
    const auto cropped = crop_grid(grid, {-20, -30, 30, 89});
    ASSERT_TRUE(cropped) << cropped.error().message();
    EXPECT_EQ(cropped->crop, (CropWindow{100, 50, 0, 0, 41, 50}));
    EXPECT_EQ(cropped->first_longitude, 10.0);
    EXPECT_EQ(cropped->first_latitude, 60.0);

    // A box written in [0, 360) that starts west of a grid beginning at -5 (350 is -10).
    const GridInfo shifted = testing::regular_grid(100, 50, -5, 60, 0.5, -0.5);
    const auto turned = crop_grid(shifted, {350, 40, 360, 50});
    ASSERT_TRUE(turned) << turned.error().message();
    // Columns run from 0 to (0 + 5) / 0.5 = 10, giving 11; rows run from (60 - 50) / 0.5 = 20 to
    // (60 - 40) / 0.5 = 40, giving 21.
    EXPECT_EQ(turned->crop, (CropWindow{100, 50, 20, 0, 11, 21}));
    EXPECT_EQ(turned->first_longitude, -5.0);
}

TEST(CropGrid, FullTurnOnAWrappingGrid) {
    // On a wrapping grid, equal west and east, or a span of exactly 360, selects every column.
    // Latitudes 10 to 20 give 10 / 0.25 + 1 = 41 rows.
    for (const BoundingBox& bbox : {BoundingBox{0, 10, 0, 20}, BoundingBox{-180, 10, 180, 20}}) {
        const auto cropped = crop_grid(global_quarter(-180), bbox);
        ASSERT_TRUE(cropped) << cropped.error().message();
        EXPECT_EQ(cropped->width, 1440u);
        EXPECT_EQ(cropped->crop->first_column, 0u);
        EXPECT_EQ(cropped->first_longitude, -180.0);  // full width is not brought into [-180, 180)
        EXPECT_EQ(cropped->height, 41u);
    }
    // A grid starting at 0: the narrower window is brought into [-180, 180).
    const auto east = crop_grid(global_quarter(0), {200, 0, 210, 10});
    ASSERT_TRUE(east);
    EXPECT_EQ(east->crop->first_column, 800u);
    EXPECT_EQ(east->first_longitude, -160.0);
}

TEST(CropGrid, Refusals) {
    // The crop on this grid makes it count as already cropped, so it can only be refused.
    GridInfo cropped = global_quarter(-180);
    cropped.crop = CropWindow{2880, 1441, 0, 0, 1440, 721};
    const GridInfo regional = testing::regular_grid(100, 50, 10, 60, 0.5, -0.5);
    struct Case {
        GridInfo grid;
        BoundingBox bbox;
        std::string message;
    };
    // A zero or full-circle span refused on a regional grid would select every column on a
    // wrapping one. On the global grid, -260 + 360 = 100 gives the same west and east, yet it is
    // refused. A box just east of 0, beyond 59.5, north of 60 or south of 35.5 misses the grid.
    const std::vector<Case> cases = {
        {cropped, {0, 0, 10, 10}, "a grid can only be cropped once"},
        {regional,
         {0, -91, 10, 10},
         "bbox latitudes must satisfy -90 <= south < north <= 90: (0, -91, 10, 10)"},
        {regional,
         {0, 90, 10, 90},
         "bbox latitudes must satisfy -90 <= south < north <= 90: (0, 90, 10, 90)"},
        {regional,
         {0, 20, 10, 10},
         "bbox latitudes must satisfy -90 <= south < north <= 90: (0, 20, 10, 10)"},
        {regional,
         {0, 10, 10, 90.5},
         "bbox latitudes must satisfy -90 <= south < north <= 90: (0, 10, 10, 90.5)"},
        {regional,
         {0, NAN, 10, 10},
         "bbox latitudes must satisfy -90 <= south < north <= 90: (0, nan, 10, 10)"},
        {regional,
         {-360.5, 0, 10, 10},
         "bbox longitudes must be within [-360, 360]: (-360.5, 0, 10, 10)"},
        {regional,
         {0, 0, 1e20, 10},
         "bbox longitudes must be within [-360, 360]: (0, 0, 100000000000000000000, 10)"},
        {regional, {20, 40, 10, 50}, "only a wrapping grid can be cropped across the antimeridian"},
        {regional, {0, 10, 0, 20}, "bbox must have a positive longitude span: (0, 10, 0, 20)"},
        {regional,
         {-100, 10, 260, 20},
         "bbox must have a positive longitude span: (-100, 10, 260, 20)"},
        {global_quarter(-180),
         {100, 10, -260, 20},
         "bbox must have a positive longitude span: (100, 10, -260, 20)"},
        {regional,
         {0.000001, 40, 5, 50},
         "bbox does not overlap the source grid: (0.000001, 40, 5, 50)"},
        {regional, {60, 40, 70, 50}, "bbox does not overlap the source grid: (60, 40, 70, 50)"},
        {regional, {20, 61, 30, 70}, "bbox does not overlap the source grid: (20, 61, 30, 70)"},
        {regional, {20, 0, 30, 35}, "bbox does not overlap the source grid: (20, 0, 30, 35)"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(crop_grid(c.grid, c.bbox)), c.message);
}

// Row 1 from column 4 wraps: 10 and 11, then 6 and 7.
TEST(CropWindow, TakesRowsAndWrapsColumns) {
    std::vector<double> source(6 * 4);
    std::iota(source.begin(), source.end(), 0.0);  // value = row * 6 + column
    const CropWindow wrapping{6, 4, 1, 4, 4, 2};
    EXPECT_EQ(wrapping.take(source), (std::vector<double>{10, 11, 6, 7, 16, 17, 12, 13}));
    const CropWindow inner{6, 4, 2, 1, 3, 2};
    EXPECT_EQ(inner.take(source), (std::vector<double>{13, 14, 15, 19, 20, 21}));
    const CropWindow whole{6, 4, 0, 0, 6, 4};
    EXPECT_EQ(whole.take(source), source);
    // A source shorter than width times height gives an empty result instead of a partial window.
    EXPECT_TRUE(inner.take(std::span(source).first(23)).empty());
}

TEST(CropWindow, RefusesWindowsOutsideTheirSource) {
    std::vector<double> source(6 * 4, 1.0);
    // The last window's size wraps to 0 when multiplied in 64 bits, so checking it against an
    // empty source as well shows that the overflow itself is caught.
    const CropWindow cases[] = {
        {0, 4, 0, 0, 1, 1},           // no columns to take from
        {6, 4, 3, 0, 2, 2},           // rows past the last
        {6, 4, 1, 0, 2, UINT64_MAX},  // a row count that overflows
        {6, 4, 0, 0, 7, 1},           // wider than its source
        {std::uint64_t{1} << 32, std::uint64_t{1} << 32, 0, 0, 1,
         1},  // a size whose product wraps to 0
    };
    for (const CropWindow& window : cases) {
        EXPECT_TRUE(window.take(source).empty()) << window.source_width << " " << window.first_row;
        // Every window that does not fit gives an empty result, including against an empty source.
        EXPECT_TRUE(window.take({}).empty());
    }
}

TEST(CropWindow, TakesTheAntimeridianCrop) {
    const auto cropped = crop_grid(global_quarter(-180), {170, -10, -170, 10});
    ASSERT_TRUE(cropped);
    std::vector<double> plane(1440 * 721);
    // Each cell holds its own column number, so the window shows which source columns it took.
    for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<double>(i % 1440);  // the column
    const std::vector<double> window = cropped->crop->take(plane);
    ASSERT_EQ(window.size(), 81u * 81u);
    // Each window row starts at column 1400 and runs 40 columns to 1439.
    EXPECT_EQ(window[0], 1400.0);
    EXPECT_EQ(window[39], 1439.0);
    // After 1439 the window wraps to column 0 and carries on through 40, making 40 + 41 = 81 cells
    // a row.
    EXPECT_EQ(window[40], 0.0);
    EXPECT_EQ(window[80], 40.0);
    // Index 81 begins the second row, which starts again at column 1400.
    EXPECT_EQ(window[81], 1400.0);
}

}  // namespace
}  // namespace kiv
