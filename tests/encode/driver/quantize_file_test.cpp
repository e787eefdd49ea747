/*
 * Checks unit conversion, plane finishing and quantization statistics. Each finish_plane test
 * builds a one-variable grid list and a FrameEntry, then passes raw source values, the plane
 * sources and a flag for keeping the full plane. It compares the returned plane and optional full
 * plane, or the error message of a refusal. The steps exercised are rolling, thinning by block
 * maximum, resampling, cropping, cleaning missing values and converting units. plane_stats is
 * checked on codes produced by Codebook::quantize.
 */
#include "encode/driver/quantize_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "encode/model/reproject.hpp"
#include "support/regular_grid.hpp"

namespace kiv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Conversion happens in place, from the given unit to the stored one. Examples: metres of
// precipitation to millimetres (0.006 to 6), metres of visibility to kilometres, proportions to
// percent, geopotential to metres (980.665 to 100), kg/(m^2 s) to mm/h (0.001 to 3.6), Pa to hPa,
// Kelvin and Fahrenheit to Celsius, and kg/kg to g/kg. Directions wrap into the range from 0 up to
// 360 (-30 to 330, 725 to 5, 360 to 0). Unit text matches regardless of case, spaces and brackets,
// as " (%) ", "[ M ]" and "MM/HR" show.
TEST(ConvertUnits, ConvertsEachVariableFromItsSourceUnit) {
    struct Case {
        std::string id;
        std::string unit;
        std::vector<double> values;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"tp", "m", {0.006}, {6}},
        {"tp", "kg m**-2", {6}, {6}},
        {"vis", "m", {10000}, {10}},
        {"icec", "proportion", {0.5}, {50}},
        {"tcdc", " (%) ", {40}, {40}},
        {"lcdc", "proportion", {0.4}, {40}},
        {"orog", "[ M ]", {100}, {100}},
        {"orog", "gpm", {100}, {100}},
        {"orog", "m**2 s**-2", {980.665}, {100}},
        {"prate", "kg/(m^2 s)", {0.001}, {3.6}},
        {"prate", "mm/h", {2}, {2}},
        {"prate", "MM/HR", {2}, {2}},
        {"prmsl", "Pa", {101325}, {1013.25}},
        {"dirpw", "deg", {-30, 725, 360}, {330, 5, 0}},
        {"tmp2m", "K", {300}, {26.85}},
        {"dpt2m", "degF", {212}, {100}},
        {"tmpsfc", "C", {5}, {5}},
        // Soil temperatures labelled Celsius but stored in Kelvin.
        {"tsoil2", "C", {280, 281}, {6.85, 7.85}},
        {"tsoil2", "C", {20, 21}, {20, 21}},
        {"tmp500", "K", {250}, {-23.15}},
        {"spfh850", "kg/kg", {0.01}, {10}},
        {"rh500", "%", {50}, {50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " in " + c.unit);
        auto values = c.values;
        ASSERT_TRUE(convert_units(c.id, c.unit, values));
        // The tolerance absorbs rounding in offsets and factors, such as 300 - 273.15 giving 26.85
        // only approximately.
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], c.expected[i], 1e-9);
    }
    // An unknown unit for a temperature variable is refused with a message naming the unit rather
    // than passed through.
    std::vector<double> values{1};
    auto refused = convert_units("tmp2m", "furlongs", values);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unsupported temperature unit: furlongs");
}

// Each test adds a roll, thinning, crop or resampler to this grid as it needs.
GridInfo plain_grid(std::uint64_t width, std::uint64_t height) {
    return testing::regular_grid(width, height, 0, 0, 1, -1);
}

// The fixed path is what the non-finite refusals name in their messages.
FrameEntry entry(std::string id, std::string unit = "") {
    SourceFrame record;
    record.path = "/data/run/f006.grib2";
    record.variable = id;
    record.unit = std::move(unit);
    record.band = 1;
    return {std::move(id), record};
}

// Each row shifts right by one, its last cell wrapping to the front, so the rows become -999.0005,
// 1, 2, 3 and 4, NaN, 9999.009, 9998. Cleaning then runs on the rolled cells. -999.0005 counts as
// the source's missing -999 and NaN counts as missing because nan_missing is set, so both take the
// fill 0.5. 9999.009 matches the registry's value and becomes 0.
TEST(FinishPlane, RollsThenCleansWithTheSourceAndTheRegistry) {
    auto grid = plain_grid(4, 2);
    grid.roll = 1;
    const std::vector<std::pair<std::string, GridInfo>> grids{{"icetk", grid}};
    PlaneSource source;
    source.missing = {-999};
    source.fill = 0.5;
    source.nan_missing = true;
    // 9999.009 lies within 9999 * 1e-6 + 1e-6 of the registry's 9999; 9998 does not.
    auto finished = finish_plane(entry("icetk"), {1, 2, 3, -999.0005, kNaN, 9999.009, 9998, 4},
                                 grids, PlaneSources{source}, false);
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(finished->plane, (std::vector<double>{0.5, 1, 2, 3, 4, 0.5, 0, 9998}));
    EXPECT_FALSE(finished->full);
}

// Taking 2x2 block maxima of the 5x4 source gives max(1, 2, 5, 6) = 6, then 8, 14 and 16, a 2x2
// thinned plane. The crop at row 1, column 1 keeps only 16, while the full plane is the thinned
// one before cropping.
TEST(FinishPlane, ThinsByBlockMaximumAndCropsKeepingTheFullPlaneOnRequest) {
    auto grid = plain_grid(2, 1);
    grid.thinning = Thinning{.factor = 2, .source_width = 5, .source_height = 4};
    grid.crop = CropWindow{.source_width = 2,
                           .source_height = 2,
                           .first_row = 1,
                           .first_column = 1,
                           .width = 1,
                           .height = 1};
    const std::vector<std::pair<std::string, GridInfo>> grids{{"rh500", grid}};
    // The fifth column is a trailing partial block and is dropped.
    const std::vector<double> raster{1,  2,  3,  4,  99,  //
                                     5,  6,  7,  8,  99,  //
                                     9,  10, 11, 12, 99,  //
                                     13, 14, 15, 16, 99};
    auto finished =
        finish_plane(entry("rh500", "%"), raster, grids, PlaneSources{PlaneSource{}}, true);
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(finished->plane, (std::vector<double>{16}));
    ASSERT_TRUE(finished->full);
    EXPECT_EQ(*finished->full, (std::vector<double>{6, 8, 14, 16}));

    auto without =
        finish_plane(entry("rh500", "%"), raster, grids, PlaneSources{PlaneSource{}}, false);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->full);
}

// The crop keeps the second column, 283.15 K, which becomes 10. The full plane's first cell is
// 273.15 K, which becomes 0, so conversion reaches both planes.
TEST(FinishPlane, ConvertsTheCroppedAndTheFullPlane) {
    auto grid = plain_grid(1, 1);
    grid.crop = CropWindow{.source_width = 2,
                           .source_height = 1,
                           .first_row = 0,
                           .first_column = 1,
                           .width = 1,
                           .height = 1};
    const std::vector<std::pair<std::string, GridInfo>> grids{{"tmp500", grid}};
    auto finished = finish_plane(entry("tmp500", "K"), {273.15, 283.15}, grids,
                                 PlaneSources{PlaneSource{}}, true);
    ASSERT_TRUE(finished);
    EXPECT_NEAR(finished->plane[0], 10, 1e-9);
    EXPECT_NEAR((*finished->full)[0], 0, 1e-9);
}

// The resampler interpolates from corner column 1, row 0 of the 3x2 source by the given column and
// row fractions.
TEST(FinishPlane, ResamplesAProjectedRaster) {
    auto resampler = std::make_shared<Resampler>();
    resampler->source.width = 3;
    resampler->source.height = 2;
    resampler->width = 1;
    resampler->height = 1;
    resampler->corner_columns = {1};
    resampler->corner_rows = {0};
    resampler->column_fractions = {0.25};
    resampler->row_fractions = {0.5};
    auto grid = plain_grid(1, 1);
    grid.resampler = resampler;
    const std::vector<std::pair<std::string, GridInfo>> grids{{"rh500", grid}};
    auto finished = finish_plane(entry("rh500", "%"), {0, 10, 20, 30, 40, 50}, grids,
                                 PlaneSources{PlaneSource{}}, false);
    ASSERT_TRUE(finished) << finished.error().message();
    // Row 0: 10 + 0.25 * 10 = 12.5; row 1: 42.5; halfway: 27.5.
    EXPECT_NEAR(finished->plane[0], 27.5, 1e-12);

    auto wrong =
        finish_plane(entry("rh500", "%"), {1, 2, 3}, grids, PlaneSources{PlaneSource{}}, false);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "resampler expected a 3x2 plane, got 3 values");
}

// Each case stops at a different check: no grid for the id, a source list that lacks the id, a
// grid for an id the registry does not know, a NaN in the plane, a raster of the wrong length for
// the thinning source, and a NaN carried into a block maximum.
TEST(FinishPlane, Refusals) {
    auto thinned = plain_grid(1, 1);
    thinned.thinning = Thinning{.factor = 2, .source_width = 2, .source_height = 2};
    const std::vector<std::pair<std::string, GridInfo>> grids{
        {"rh500", plain_grid(2, 1)}, {"nosuchvar", plain_grid(2, 1)}, {"rh700", thinned}};
    // Only rh700 is listed, so rh500 has a grid but no source under this list.
    const std::vector<std::pair<std::string, PlaneSource>> listed{{"rh700", {}}};
    struct Case {
        FrameEntry entry;
        std::vector<double> values;
        PlaneSources sources;
        std::string message;
    };
    const Case cases[] = {
        {entry("tmp2m", "K"), {1, 2}, PlaneSource{}, "no grid for tmp2m"},
        {entry("rh500"), {1, 2}, listed, "no plane source for rh500"},
        {entry("nosuchvar"), {1, 2}, PlaneSource{}, "unsupported variable: nosuchvar"},
        {entry("rh500"),
         {1, kNaN},
         PlaneSource{},
         "Kiv v1 requires complete planes, found non-finite values in /data/run/f006.grib2"},
        {entry("rh700"), {1, 2, 3}, listed, "plane has 3 cells, expected 2x2"},
        // A NaN anywhere in a block makes the thinned cell NaN.
        {entry("rh700"),
         {1, 2, kNaN, 4},
         listed,
         "Kiv v1 requires complete planes, found non-finite values in /data/run/f006.grib2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto finished = finish_plane(c.entry, c.values, grids, c.sources, false);
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().message(), c.message);
    }
}

// With offset -60 and scale 0.5, 20.3 maps to (20.3 + 60) / 0.5 = 160.6, rounded to code 161,
// which decodes to 20.5 for an error of 0.2. Of the five values, 55 and -61 lie outside -60 to 50
// and count as clamped, while the bounds themselves do not.
TEST(PlaneStats, MeasuresLinearErrorAndClampingAndLogOverflow) {
    const Codebook linear("test", LinearCodebook{.offset = -60, .maximum = 50, .scale = 0.5});
    const std::vector<double> values{20.3, 55, -61, -60, 50};
    std::vector<std::uint8_t> codes(values.size());
    ASSERT_TRUE(linear.quantize(values, codes));
    EXPECT_EQ(codes[0], 161);
    const auto stats = plane_stats("t", values, codes, linear);
    EXPECT_EQ(stats.id, "t");
    EXPECT_NEAR(stats.max_abs_error, 0.2, 1e-9);
    EXPECT_EQ(stats.clamped, 2u);
    EXPECT_EQ(stats.overflow, 0u);

    // The same cells inside a longer plane, away from its tail.
    std::vector<double> longer(21, 0.0);
    longer[9] = 55;
    longer[13] = 20.3;
    std::vector<std::uint8_t> longer_codes(longer.size());
    ASSERT_TRUE(linear.quantize(longer, longer_codes));
    const auto longer_stats = plane_stats("t", longer, longer_codes, linear);
    EXPECT_NEAR(longer_stats.max_abs_error, 0.2, 1e-9);
    EXPECT_EQ(longer_stats.clamped, 1u);

    // For this codebook, values above the maximum of 100 (here 150 and 1000) count as overflow,
    // not as clamped.
    const Codebook log1p("rate", Log1pCodebook{.trace = 0.1, .scale = 1, .maximum = 100});
    const std::vector<double> rates{0, 5, 150, 1000};
    std::vector<std::uint8_t> rate_codes(rates.size());
    ASSERT_TRUE(log1p.quantize(rates, rate_codes));
    const auto rate_stats = plane_stats("r", rates, rate_codes, log1p);
    EXPECT_EQ(rate_stats.overflow, 2u);
    EXPECT_EQ(rate_stats.clamped, 0u);
    EXPECT_EQ(rate_stats.max_abs_error, 0.0);
}

}  // namespace
}  // namespace kiv
