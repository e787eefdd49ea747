/*
 * Tests the resolution ladder. tier_name maps reduction factors to suffix names, and halved_grid
 * shrinks a grid by a factor. build_ladder reduces every plane of every time offset, for each
 * factor, on the grid of the plane's family. Most planes are point-sampled at every factor-th row
 * and column. ir039 instead keeps the largest code in a window around each sample, through
 * keep_peaks, and only with a linear codebook, as peak_nodata checks. The refusal tests cover an
 * unnamed factor, a missing primary grid and a plane shorter than its grid.
 */
#include "encode/driver/ladder.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "support/regular_grid.hpp"

namespace kiv {
namespace {

// The quality profile's codebooks are resolved once and shared by every build_ladder call in this
// file.
const CodebookSet kQuality = CodebookSet::resolve("quality").value();

using Codes = std::vector<std::uint8_t>;

// The grid's origin is (-180, 90), stepping step degrees east and step degrees south. For example,
// 1440 x 721 at 0.25 covers the globe on a quarter-degree grid.
GridInfo global_grid(std::uint64_t width, std::uint64_t height, double step) {
    return testing::regular_grid(width, height, -180, 90, step, -step);
}

// Each code equals its index, so a sampled value shows which source cell it came from. Lengths
// here are at most 16, well below the uint8 wrap.
Codes counting(std::size_t length) {
    Codes codes(length);
    std::iota(codes.begin(), codes.end(), std::uint8_t{0});
    return codes;
}

TEST(Ladder, TierNames) {
    EXPECT_EQ(tier_name(2), std::optional<std::string_view>("half"));
    EXPECT_EQ(tier_name(4), std::optional<std::string_view>("quarter"));
    EXPECT_EQ(tier_name(8), std::optional<std::string_view>("eighth"));
    // Only factors 2, 4 and 8 have names, so 3 and 16 give no tier.
    EXPECT_EQ(tier_name(3), std::nullopt);
    EXPECT_EQ(tier_name(16), std::nullopt);
}

// Sizes round up: 721 / 2 = 360.5 gives 361, 721 / 4 gives 181 and 721 / 8 = 90.125 gives 91.
// Steps are multiplied by the factor, the origin is kept, and crop, roll and resampler are all
// cleared.
TEST(Ladder, HalvedGridsRoundUpAndDoubleTheSteps) {
    GridInfo grid = global_grid(1440, 721, 0.25);
    // The grid is given a roll and a crop so the test can show that neither carries over to a
    // reduced grid.
    grid.roll = 720;
    grid.crop = CropWindow{1440, 721, 0, 0, 1440, 721};
    struct Case {
        std::uint64_t factor, width, height;
        double step;
    };
    for (const Case c : {Case{2, 720, 361, 0.5}, Case{4, 360, 181, 1.0}, Case{8, 180, 91, 2.0}}) {
        SCOPED_TRACE(c.factor);
        const GridInfo reduced = halved_grid(grid, c.factor);
        EXPECT_EQ(reduced.width, c.width);
        EXPECT_EQ(reduced.height, c.height);
        EXPECT_DOUBLE_EQ(reduced.longitude_step, c.step);
        EXPECT_DOUBLE_EQ(reduced.latitude_step, -c.step);
        EXPECT_EQ(reduced.first_longitude, -180);
        EXPECT_EQ(reduced.first_latitude, 90);
        EXPECT_FALSE(reduced.crop);
        EXPECT_EQ(reduced.roll, 0u);
        EXPECT_FALSE(reduced.resampler);
    }
}

// A 5 x 5 plane reduced by 2 gives ceil(5/2) = 3 cells each way. Nodata never counts as a peak:
// cell 0's window holds 7, 9 and two 255s, yet the result is 9.
TEST(Ladder, PeaksSurviveTheReduction) {
    constexpr std::uint8_t nodata = 255;
    Codes codes(5 * 5, nodata);
    codes[3 * 5 + 3] = 40;
    codes[0] = 7;
    codes[1] = 9;
    const auto plane = PlaneView::of(codes, 5, 5).value();
    const Codes reduced = keep_peaks(plane, 2, nodata);
    ASSERT_EQ(reduced.size(), 9u);
    EXPECT_EQ(reduced[0], 9);           // window rows 0..1, columns 0..1, clipped
    EXPECT_EQ(reduced[1 * 3 + 1], 40);  // the lone peak at (3, 3) reaches cell (1, 1)
    EXPECT_EQ(reduced[2 * 3 + 2], 40);  // and cell (2, 2), whose window is rows/columns 3..4
    // A window that holds only nodata yields nodata.
    EXPECT_EQ(reduced[2 * 3 + 0], nodata);
    EXPECT_EQ(reduced[0 * 3 + 2], nodata);
}

TEST(Ladder, RungsReducePlanesOnTheirFamilyGrid) {
    const SourceSpec& cfs = *find_source("cfs");
    // The primary grid is 5 x 3. The pgb family uses a 4 x 4 grid at a 2-degree step, so the
    // halved primary grid is ceil(5/2) x ceil(3/2) = 3 x 2.
    const FamilyGrids grids = {{std::nullopt, global_grid(5, 3, 1)},
                               {std::string("pgb"), global_grid(4, 4, 2)}};
    PlaneTable planes;
    planes[0] = {{"tmp2m", counting(15)}, {"tmp850", counting(16)}, {"uqflx850", counting(16)}};
    planes[6] = {{"tmp2m", counting(15)}, {"tmp850", counting(16)}, {"uqflx850", counting(16)}};
    const std::uint64_t factors[] = {2, 4};
    const auto rungs = build_ladder(factors, grids, planes, kQuality, cfs).value();
    ASSERT_EQ(rungs.size(), 2u);

    const Rung& half = rungs[0];
    EXPECT_EQ(half.suffix, ".half");
    EXPECT_EQ(half.factor, 2u);
    ASSERT_EQ(half.grids.size(), 2u);
    EXPECT_EQ(half.grids[1].first, std::optional<std::string>("pgb"));
    EXPECT_EQ(half.grids[0].second.width, 3u);
    EXPECT_EQ(half.grids[0].second.height, 2u);
    ASSERT_EQ(half.planes.size(), 2u);
    const PlaneCodes& first = half.planes.at(0);
    ASSERT_EQ(first.size(), 3u);
    // Point sampling of a 5 x 3 plane keeps (0,0), (0,2), (0,4), (2,0), (2,2), (2,4).
    EXPECT_EQ(first[0].first, "tmp2m");
    EXPECT_EQ(first[0].second, (Codes{0, 2, 4, 10, 12, 14}));
    // The family plane is sampled on its own 4 x 4 grid.
    EXPECT_EQ(first[1].first, "tmp850");
    // Each index is row * 4 + column, taken over rows 0 and 2 and columns 0 and 2: 0, 2, 8 and 10.
    EXPECT_EQ(first[1].second, (Codes{0, 2, 8, 10}));
    // So is a plane derived from the family's fields, which no family lists.
    EXPECT_EQ(first[2].first, "uqflx850");
    EXPECT_EQ(first[2].second, (Codes{0, 2, 8, 10}));

    EXPECT_EQ(rungs[1].suffix, ".quarter");
    // The quarter rung on the 5 x 3 tmp2m plane is ceil(5/4) x ceil(3/4) = 2 x 1, sampling columns
    // 0 and 4 of row 0, which hold codes 0 and 4.
    EXPECT_EQ(rungs[1].planes.at(6)[0].second, (Codes{0, 4}));
}

TEST(Ladder, Ir039KeepsItsPeaksWhereOthersAreSampled) {
    const SourceSpec& himawari = *find_source("himawari");
    // One 4 x 4 grid for both channels, halved to 2 x 2.
    const FamilyGrids grids = {{std::nullopt, global_grid(4, 4, 1)}};
    Codes warm(16, 10);
    warm[1 * 4 + 1] = 200;  // off the sampled rows and columns
    PlaneTable planes;
    planes[0] = {{"ir104", warm}, {"ir039", warm}};
    const std::uint64_t two[] = {2};
    const auto rungs = build_ladder(two, grids, planes, kQuality, himawari).value();
    const PlaneCodes& reduced = rungs.at(0).planes.at(0);
    // Point sampling reads cells (0,0), (0,2), (2,0) and (2,2), and none of them holds the 200.
    EXPECT_EQ(reduced[0].second, (Codes{10, 10, 10, 10}));
    // The expected values show that at factor 2 each window spans one cell either side of its
    // sample. Cell (1,1) therefore lies in all four windows, and every reduced cell is 200.
    EXPECT_EQ(reduced[1].second, (Codes{200, 200, 200, 200}));
}

TEST(Ladder, PeaksNeedALinearCodebook) {
    // Every profile gives ir039 a linear codebook, so a build never meets the
    // refusal; a log-type codebook shows it.
    for (const std::string_view profile : {"quality", "balanced", "compact"})
        EXPECT_EQ(peak_nodata(codebook(profile, "ir039").value(), "ir039").value(), 255) << profile;
    // prate's codebook is not linear, so asking for ir039's peak nodata on it is refused.
    EXPECT_EQ(peak_nodata(codebook("quality", "prate").value(), "ir039").error().message(),
              "ir039 keeps its peaks only on a linear codebook");
}

TEST(Ladder, Refusals) {
    const SourceSpec& gfs = *find_source("gfs");
    const FamilyGrids grids = {{std::nullopt, global_grid(4, 4, 1)}};
    PlaneTable planes;
    planes[0] = {{"tmp2m", counting(16)}};

    // The whole ladder is refused as soon as any factor lacks a tier name, even though the valid
    // factor 2 comes first.
    const std::uint64_t three[] = {2, 3};
    EXPECT_EQ(build_ladder(three, grids, planes, kQuality, gfs).error().message(),
              "no tier name for a resolution factor of 3");

    const std::uint64_t two[] = {2};
    // There is only a family grid and no entry keyed by nullopt, so tmp2m, a primary-file plane,
    // has no grid to use.
    const FamilyGrids family_only = {{std::string("pgb"), global_grid(4, 4, 1)}};
    EXPECT_EQ(build_ladder(two, family_only, planes, kQuality, gfs).error().message(),
              "internal fault: no grid for the primary file");

    PlaneTable short_plane;
    // Five codes cannot fill a 4 x 4 grid of 16 cells. The message names the plane and its time
    // offset.
    short_plane[3] = {{"tmp2m", counting(5)}};
    EXPECT_EQ(build_ladder(two, grids, short_plane, kQuality, gfs).error().message(),
              "tmp2m plane at offset 3: plane holds 5 codes, fewer than 4 x 4");
}

}  // namespace
}  // namespace kiv
