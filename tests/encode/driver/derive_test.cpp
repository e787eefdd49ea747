/*
 * Tests for the derived variables: parsing bundle ids into levels and component ids, the
 * wave-vector, vapour-flux, theta-e and precipitation-type formulas checked on hand-picked cells,
 * and the clear-air turbulence index with its calibrated rate. The turbulence tests start from
 * sheared_cat250, whose planes give a known TI1 in every interior cell, and then change one
 * property at a time: wrapping, latitudes, grid shape or a plane. The last tests cover
 * derive_vector_bundles and derive_scalars, which append derived planes to a frame's list,
 * including a cropped grid checked against the same computation on the whole global grid.
 */
#include "encode/driver/derive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/regular_grid.hpp"

namespace kiv {
namespace {

using Ids = std::vector<std::string>;
using Pair = std::pair<std::string, std::string>;

// Records a test failure when the result holds a value, and then returns an empty string so that
// the comparison with the expected message fails too.
template <typename T>
std::string error_of(const EncodeResult<T>& result) {
    EXPECT_FALSE(result.has_value());
    if (result) return {};
    return result.error().message();
}

// Leading zeros and a "+" sign are accepted and the level is written back plainly. A "-" sign, a
// missing level, a unit suffix, a space, a level outside the family (600) and overflow are
// refused. 4294967496 wraps to 200 modulo 2^32, which would name a valid level, so it has to be
// refused and not wrapped.
TEST(Naming, VectorComponents) {
    struct Case {
        std::string bundle;
        std::optional<Pair> components;
    };
    const Case cases[] = {
        {"wind10m", Pair{"ugrd10m", "vgrd10m"}},
        {"wind80m", Pair{"ugrd80m", "vgrd80m"}},
        {"wind100m", Pair{"ugrd100m", "vgrd100m"}},
        {"wind500", Pair{"ugrd500", "vgrd500"}},
        {"wind0850", Pair{"ugrd850", "vgrd850"}},  // the level is written back plainly
        {"wind+1000", Pair{"ugrd1000", "vgrd1000"}},
        {"qflux+850", Pair{"uqflx850", "vqflx850"}},
        {"wave", Pair{"uwave", "vwave"}},
        {"windwave", Pair{"uwindwave", "vwindwave"}},
        {"swell", Pair{"uswell", "vswell"}},
        {"wind600", std::nullopt},  // not a pressure level of the family
        {"wind-500", std::nullopt},
        {"wind+", std::nullopt},
        {"wind", std::nullopt},
        {"wind500m", std::nullopt},
        {"wind 500", std::nullopt},
        {"wind4294967496", std::nullopt},  // 200 past 2^32
        {"qflux600", std::nullopt},
        {"tmp2m", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(vector_components(c.bundle), c.components) << c.bundle;
}

// Each family accepts only its own levels: cat only 250 and 300 among those shown, theta-e 850 and
// 1000. Any number of leading zeros is allowed, but a value too large to hold is refused.
TEST(Naming, LevelsOfEachFamily) {
    struct Case {
        std::string id;
        std::optional<std::uint32_t> cat, theta_e, vapour_flux;
    };
    const Case cases[] = {
        {"cat250", 250, std::nullopt, std::nullopt},
        {"cat+0300", 300, std::nullopt, std::nullopt},
        {"cat500", std::nullopt, std::nullopt, std::nullopt},
        {"thetae850", std::nullopt, 850, std::nullopt},
        {"thetae1000", std::nullopt, 1000, std::nullopt},
        {"thetae-850", std::nullopt, std::nullopt, std::nullopt},
        {"qflux925", std::nullopt, std::nullopt, 925},
        {"qflux00000200", std::nullopt, std::nullopt, 200},
        {"qflux99999999999", std::nullopt, std::nullopt, std::nullopt},
        {"cat", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cat_level(c.id), c.cat) << c.id;
        EXPECT_EQ(theta_e_level(c.id), c.theta_e) << c.id;
        EXPECT_EQ(vapour_flux_level(c.id), c.vapour_flux) << c.id;
    }
}

// A vapour-flux bundle needs humidity plus both wind components, while a wave-type bundle needs
// height and direction. Any other id stands for itself as its only input.
TEST(Naming, InputsOfVectorsCompositesAndDerivedScalars) {
    EXPECT_EQ(vector_input_ids("qflux850"), (Ids{"spfh850", "ugrd850", "vgrd850"}));
    EXPECT_EQ(vector_input_ids("swell"), (Ids{"swhgt", "swdir"}));
    EXPECT_EQ(vector_input_ids("wind10m"), (Ids{"ugrd10m", "vgrd10m"}));
    EXPECT_EQ(vector_input_ids("tmp2m"), (Ids{"tmp2m"}));

    EXPECT_EQ(composite_components("truecolor"), (Ids{"truer", "trueg", "trueb"}));
    EXPECT_EQ(composite_components("dustrgb"), (Ids{"dustr", "dustg", "dustb"}));
    EXPECT_EQ(composite_components("dawnix"), (Ids{"dawnix"}));
    // A component such as truer is not itself a composite, so it gives nullopt, while dawnix is a
    // composite made of itself alone.
    EXPECT_EQ(composite_components("truer"), std::nullopt);

    EXPECT_EQ(derived_scalar_inputs("ptype"), (Ids{"crain", "cfrzr", "cicep", "csnow"}));
    // cat300 reads winds and heights at 250 and 300, and cat200 at 200 and 250. cat250 reads 200
    // and 300 and adds the 250 winds only.
    EXPECT_EQ(derived_scalar_inputs("cat300"),
              (Ids{"ugrd250", "vgrd250", "hgt250", "ugrd300", "vgrd300", "hgt300"}));
    EXPECT_EQ(derived_scalar_inputs("cat250"), (Ids{"ugrd200", "vgrd200", "hgt200", "ugrd300",
                                                    "vgrd300", "hgt300", "ugrd250", "vgrd250"}));
    EXPECT_EQ(derived_scalar_inputs("cat200"),
              (Ids{"ugrd200", "vgrd200", "hgt200", "ugrd250", "vgrd250", "hgt250"}));
    EXPECT_EQ(derived_scalar_inputs("thetae+700"), (Ids{"tmp700", "spfh700"}));
    EXPECT_EQ(derived_scalar_inputs("tmp2m"), std::nullopt);
}

TEST(WaveVector, PointsAwayFromTheDirectionWavesComeFrom) {
    // Three heights but two directions: the output is as long as the shorter plane. Direction 90
    // gives u = -2, pointing west, and v = -2 * cos(pi/2) ≈ -1.22e-16 rather than 0.
    const auto east = derive_wave_vector(std::vector{2.0, 1.5, 3.0}, std::vector{90.0, 0.0});
    ASSERT_EQ(east.u.size(), 2u);  // the shorter plane
    ASSERT_EQ(east.v.size(), 2u);
    EXPECT_EQ(east.u[0], -2.0);
    EXPECT_EQ(east.v[0], -1.2246467991473532e-16);
    EXPECT_EQ(east.u[1], 0.0);
    // Direction 0 gives u = -2 * sin(0) = -0.0, whose sign bit is set.
    EXPECT_TRUE(std::signbit(east.u[1]));
    EXPECT_EQ(east.v[1], -1.5);
}

// 10 * 9.80665 / 9.80665 = 10 and 2 * -9.80665 / 9.80665 = -2; the third wind cell has no humidity
// and is dropped.
TEST(VapourFlux, HumidityTimesWindOverGravity) {
    EXPECT_EQ(derive_vapour_flux(std::vector{10.0, 2.0}, std::vector{9.80665, -9.80665, 1.0}),
              (std::vector{10.0, -2.0}));
}

TEST(ThetaE, BoltonWorkedValueAndDryAir) {
    // Temperatures are in degrees Celsius, as the 293.15 and 233.15 below show. The cell at 20
    // with humidity 10 gives 337.8665 at 850 hPa.
    const auto theta =
        derive_theta_e(std::vector{20.0, 20.0, -40.0}, std::vector{10.0, 0.0, 0.0}, 850);
    ASSERT_EQ(theta.size(), 3u);
    EXPECT_NEAR(theta[0], 337.8665, 5e-5);
    // With no humidity the floor keeps the logarithms finite: the potential temperature.
    for (std::size_t i : {1, 2}) {
        ASSERT_TRUE(std::isfinite(theta[i]));
        // For a dry cell the expected value is T(K) * (1000/850)^0.2854, computed here from the
        // known temperatures.
        const double dry = (i == 1 ? 293.15 : 233.15) * std::pow(1000.0 / 850, 0.2854);
        EXPECT_NEAR(theta[i], dry, 1e-3);
    }
    // An empty humidity plane gives an empty result; the output is as long as the shorter input.
    EXPECT_EQ(derive_theta_e(std::vector{20.0}, std::vector<double>{}, 850).size(), 0u);
}

// The codes are rain 1, freezing 3, pellets 8 and snow 5, applied in that order so that the later
// flag wins: rain with freezing gives 3, rain with snow gives 5. In the last case, 0.5 sets rain
// while -1 leaves snow unset.
TEST(Ptype, LaterFlagWins) {
    struct Case {
        double rain, freezing, pellets, snow, type;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0}, {1, 0, 0, 0, 1}, {0, 1, 0, 0, 3}, {1, 1, 0, 0, 3},
        {1, 1, 1, 0, 8}, {1, 0, 0, 1, 5}, {0, 0, 1, 1, 5}, {0.5, 0, 0, -1, 1},
    };
    PlaneList planes{{"crain", {}}, {"cfrzr", {}}, {"cicep", {}}, {"csnow", {}}};
    for (const Case& c : cases) {
        planes[0].second.push_back(c.rain);
        planes[1].second.push_back(c.freezing);
        planes[2].second.push_back(c.pellets);
        planes[3].second.push_back(c.snow);
    }
    std::vector<double> expected;
    for (const Case& c : cases) expected.push_back(c.type);
    EXPECT_EQ(derive_ptype(planes), expected);

    // The output has the rain plane's length; a shorter flag plane covers its own cells.
    planes[3].second = {1};
    planes[0].second.push_back(1);
    EXPECT_EQ(derive_ptype(planes), (std::vector<double>{5, 1, 3, 3, 8, 1, 8, 1, 1}));

    planes.erase(planes.begin() + 2);
    // Removing cicep is refused by name and does not shift the remaining planes.
    EXPECT_EQ(error_of(derive_ptype(planes)), "missing cicep plane for ptype");
}

// ---- Clear-air turbulence ---------------------------------------------------

constexpr double calibration_mean = -15.5314, calibration_spread = 1.1545;

// A regional 1-degree grid from 50 N with the cat250 inputs: wind at 250 hPa
// sheared north to south (u = beta * row), 10 m/s more wind at 200 than at
// 300 hPa over `dz` metres, so every computed cell has TI1 = (2 beta / dy2) * 10 / dz.
CatPlanes sheared_cat250(std::uint64_t width, std::uint64_t height, double ti1, double dz,
                         bool wraps, PlaneList& storage) {
    // dy2 is the centred-difference span over two 1-degree rows. beta turns the formula in the
    // comment above around, so that the sheared planes give back the requested ti1.
    const double dy2 = 1 * 0.017453292519943295 * 6371000 * 2;
    const double beta = ti1 * dz / 10 * dy2 / 2;
    const std::size_t n = width * height;
    // Storage indices: 0 ugrd250, 1 vgrd250, 2 ugrd200, 3 vgrd200, 4 hgt200, 5 ugrd300, 6 vgrd300,
    // 7 hgt300. u is 15 at 200 hPa and 5 at 300 hPa, the 10 m/s difference in the comment.
    storage = {{"ugrd250", std::vector<double>(n)},     {"vgrd250", std::vector<double>(n, 3)},
               {"ugrd200", std::vector<double>(n, 15)}, {"vgrd200", std::vector<double>(n, 1)},
               {"hgt200", std::vector<double>(n, 0)},   {"ugrd300", std::vector<double>(n, 5)},
               {"vgrd300", std::vector<double>(n, 1)},  {"hgt300", std::vector<double>(n, 0)}};
    for (std::size_t i = 0; i < n; ++i) {
        // u at 250 hPa drops by beta with each row southward (i / width is the row), which gives
        // the same shear in every cell.
        storage[0].second[i] = -beta * static_cast<double>(i / width);
        storage[4].second[i] = 11000 + dz;
        storage[7].second[i] = 11000;
    }
    CatPlanes planes;
    for (const auto& [id, plane] : storage) planes.planes.emplace_back(id, plane);
    for (std::uint64_t k = 0; k < height; ++k) planes.latitudes.push_back(50.0 - double(k));
    planes.height = height;
    planes.width = width;
    // A wrapping grid spreads its width over 360 degrees; otherwise columns are 1 degree apart.
    planes.longitude_step = wraps ? 360.0 / double(width) : 1;
    // A negative latitude step runs north to south, the order the index requires.
    planes.latitude_step = -1;
    planes.wraps = wraps;
    return planes;
}

TEST(ClearAirTurbulence, CalibratedRateOfTheWorkedIndices) {
    struct Case {
        double ti1, dz, rate;
    };
    const Case cases[] = {
        // exp(mean): EDR exp(-2.572) = 0.0764, below 0.1, so 0.
        {std::exp(calibration_mean), 500, 0},
        // One spread higher: exp(-2.572 + 0.5067) = 0.1268.
        {std::exp(calibration_mean + calibration_spread), 500, 0.12677},
        // Heights less than a metre apart count as a metre apart.
        {std::exp(calibration_mean + calibration_spread), 0.25, 0.12677},
    };
    for (const Case& c : cases) {
        PlaneList storage;
        // beta is computed with dz at least 1 m. The 0.25 case then sets the heights a quarter
        // metre apart, and the rate must still match because the gap counts as 1 m.
        CatPlanes planes = sheared_cat250(8, 6, c.ti1, std::max(c.dz, 1.0), false, storage);
        if (c.dz < 1) {  // the same index, with the heights only a quarter metre apart
            for (double& z : storage[4].second) z = 11000 + c.dz;
        }
        const auto rate = derive_cat("cat250", planes, calibration_mean, calibration_spread);
        ASSERT_TRUE(rate.has_value());
        for (std::uint64_t k = 0; k < 6; ++k) {
            for (std::uint64_t col = 0; col < 8; ++col) {
                // On a regional grid the one-cell border is not computed and gets rate 0; for 8 x
                // 6 that leaves rows 1 to 4 and columns 1 to 6.
                const bool inside = k > 0 && k < 5 && col > 0 && col < 7;
                EXPECT_NEAR((*rate)[k * 8 + col], inside ? c.rate : 0.0, 5e-5)
                    << c.ti1 << " " << k << " " << col;
            }
        }
    }
}

TEST(ClearAirTurbulence, CalmAirAndItsMaskedEdges) {
    PlaneList storage;
    // With ti1 = 0, beta is 0, so every wind is uniform and every index is exactly 0.
    CatPlanes planes = sheared_cat250(8, 6, 0, 500, false, storage);
    const auto index = ellrod_ti1(planes, storage[0].second, storage[1].second, storage[2].second,
                                  storage[3].second, storage[4].second, storage[5].second,
                                  storage[6].second, storage[7].second);
    for (std::size_t i = 0; i < 48; ++i) {
        EXPECT_EQ(index.index[i], 0.0);
        EXPECT_EQ(index.computed[i], i / 8 > 0 && i / 8 < 5 && i % 8 > 0 && i % 8 < 7) << i;
    }
    // An index of 0 is taken as 1e-12 rather than ln 0: a rate of exactly 0, not NaN.
    const auto rate = derive_cat("cat250", planes, calibration_mean, calibration_spread);
    ASSERT_TRUE(rate.has_value());
    EXPECT_EQ(*rate, std::vector<double>(48, 0.0));
    // A calibration one spread below ln 1e-12 lifts the floor's rate above the cut.
    const auto lifted = derive_cat("cat250", planes, std::log(1e-12) - 1, 1);
    ASSERT_TRUE(lifted.has_value());
    EXPECT_NEAR((*lifted)[8 + 1], std::exp(-2.572 + 0.5067), 1e-12);
    EXPECT_EQ((*lifted)[0], 0.0);
}

TEST(ClearAirTurbulence, WrappingGridComputesItsEdgeColumnsAcrossTheSeam) {
    // Only the seam has deformation: v jumps between column 7 and column 0.
    PlaneList storage;
    CatPlanes planes = sheared_cat250(8, 6, 0, 500, true, storage);
    // v is 40 only in column 0, so only cells whose neighbours include column 0 see any
    // deformation.
    for (std::size_t i = 0; i < 48; ++i) storage[1].second[i] = i % 8 == 0 ? 40 : 0;
    const auto index = ellrod_ti1(planes, storage[0].second, storage[1].second, storage[2].second,
                                  storage[3].second, storage[4].second, storage[5].second,
                                  storage[6].second, storage[7].second);
    // On a wrapping grid, columns 0 and 7 of the interior rows are computed. Columns 1 and 7 both
    // border column 0, so their index is positive, while column 3 stays at 0.
    for (std::size_t k = 1; k < 5; ++k) {
        EXPECT_TRUE(index.computed[k * 8]);
        EXPECT_TRUE(index.computed[k * 8 + 7]);
        EXPECT_GT(index.index[k * 8 + 7], 0.0) << k;  // east neighbour is column 0
        EXPECT_GT(index.index[k * 8 + 1], 0.0) << k;  // west neighbour is column 0
        EXPECT_EQ(index.index[k * 8 + 3], 0.0) << k;
    }
    // The same planes treated as regional leave the edge columns of row 1 (cells 8 and 15)
    // uncomputed.
    planes.wraps = false;
    const auto regional = ellrod_ti1(planes, storage[0].second, storage[1].second,
                                     storage[2].second, storage[3].second, storage[4].second,
                                     storage[5].second, storage[6].second, storage[7].second);
    EXPECT_FALSE(regional.computed[8]);
    EXPECT_FALSE(regional.computed[15]);
}

TEST(ClearAirTurbulence, SkipsRowsPolewardOf85Degrees) {
    PlaneList storage;
    CatPlanes planes = sheared_cat250(4, 6, 1e-6, 500, false, storage);
    // Rows at 88, 86, -85.5 and -87 are poleward of 85 and are skipped, while 85 itself and 84 are
    // computed. Rows 1 and 4 are interior, so only their latitude excludes them.
    planes.latitudes = {88, 86, 85, 84, -85.5, -87};
    const auto index = ellrod_ti1(planes, storage[0].second, storage[1].second, storage[2].second,
                                  storage[3].second, storage[4].second, storage[5].second,
                                  storage[6].second, storage[7].second);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(index.computed[k * 4 + 1], k == 2 || k == 3) << k;
}

TEST(ClearAirTurbulence, Refusals) {
    PlaneList storage;
    const CatPlanes good = sheared_cat250(8, 6, 1e-6, 500, false, storage);
    // Each refusal copies the good planes, changes one property and returns the message.
    const auto refusal = [&](std::string_view id, auto change) {
        CatPlanes planes = good;
        change(planes);
        return error_of(derive_cat(id, planes, calibration_mean, calibration_spread));
    };
    const auto same = [](CatPlanes&) {};
    const std::vector<double> short_plane(47);
    EXPECT_EQ(refusal("cat500", same), "cat500 is not a clear-air turbulence bundle");
    EXPECT_EQ(refusal("thetae850", same), "thetae850 is not a clear-air turbulence bundle");
    EXPECT_EQ(refusal("cat250", [](CatPlanes& p) { p.latitude_step = 1; }),
              "the clear-air turbulence index needs a north-to-south grid");
    EXPECT_EQ(refusal("cat250", [](CatPlanes& p) { p.latitude_step = 0; }),
              "the clear-air turbulence index needs a north-to-south grid");
    // Two rows are refused even when two matching latitudes are given.
    EXPECT_EQ(refusal("cat250",
                      [](CatPlanes& p) {
                          p.height = 2;
                          p.latitudes.resize(2);
                      }),
              "cannot difference a 2-row plane against 2 latitudes");
    EXPECT_EQ(refusal("cat250", [](CatPlanes& p) { p.latitudes.pop_back(); }),
              "cannot difference a 6-row plane against 5 latitudes");
    EXPECT_EQ(refusal("cat250", [](CatPlanes& p) { p.planes.erase(p.planes.begin() + 7); }),
              "missing hgt300 plane for the turbulence index");
    // Any plane of the wrong length is refused, whether it comes first or fifth in the list.
    EXPECT_EQ(refusal("cat250", [&](CatPlanes& p) { p.planes[0].second = short_plane; }),
              "a 47-point plane is not the 6 x 8 grid");
    EXPECT_EQ(refusal("cat250", [&](CatPlanes& p) { p.planes[5].second = short_plane; }),
              "a 47-point plane is not the 6 x 8 grid");
    // The plane length is checked against height times width, so 48 points do not fit a 6 x 7
    // grid.
    EXPECT_EQ(refusal("cat250", [](CatPlanes& p) { p.width = 7; }),
              "a 48-point plane is not the 6 x 7 grid");
}

// ---- A frame's derived planes -----------------------------------------------

TEST(DeriveVectorBundles, AppendsComponentsInBundleOrder) {
    // The components are appended after the six existing planes, u then v for each bundle, in
    // bundle order. 9.80665 * 2 / 9.80665 gives 2 for uqflx850, and direction 90 gives uwave = -2.
    PlaneList planes{{"htsgw", {2}},   {"dirpw", {90}},   {"spfh850", {9.80665}},
                     {"ugrd850", {2}}, {"vgrd850", {-1}}, {"tmp2m", {20}}};
    const std::vector<std::string> bundles{"qflux850", "wave"};
    ASSERT_TRUE(derive_vector_bundles(planes, bundles).has_value());
    ASSERT_EQ(planes.size(), 10u);
    EXPECT_EQ(planes[6], (std::pair<std::string, std::vector<double>>{"uqflx850", {2}}));
    EXPECT_EQ(planes[7], (std::pair<std::string, std::vector<double>>{"vqflx850", {-1}}));
    EXPECT_EQ(planes[8], (std::pair<std::string, std::vector<double>>{"uwave", {-2}}));
    EXPECT_EQ(planes[9].first, "vwave");

    PlaneList missing{{"htsgw", {2}}};
    EXPECT_EQ(error_of(derive_vector_bundles(missing, std::vector<std::string>{"wave"})),
              "missing dirpw plane for wave");
    // wind10m is refused even though both of its components are present, because its components
    // are read as they stand, not derived.
    PlaneList winds{{"ugrd10m", {2}}, {"vgrd10m", {2}}};
    EXPECT_EQ(error_of(derive_vector_bundles(winds, std::vector<std::string>{"wind10m"})),
              "wind10m is not a derived vector bundle");
}

TEST(DeriveScalars, PtypeAndThetaE) {
    PlaneList planes{{"crain", {1, 0}}, {"cfrzr", {0, 0}}, {"cicep", {0, 0}},
                     {"csnow", {1, 0}}, {"tmp850", {20}},  {"spfh850", {10}}};
    const std::vector<std::string> scalars{"thetae850", "ptype"};
    // The scalars are appended in the requested order, thetae850 before ptype. For ptype, cell 0
    // has rain and snow and so gives 5.
    ASSERT_TRUE(derive_scalars(planes, {}, scalars, {}, {}).has_value());
    ASSERT_EQ(planes.size(), 8u);
    EXPECT_EQ(planes[6].first, "thetae850");
    EXPECT_NEAR(planes[6].second.at(0), 337.8665, 5e-5);
    EXPECT_EQ(planes[7], (std::pair<std::string, std::vector<double>>{"ptype", {5, 0}}));

    PlaneList dry{{"tmp700", {20}}};
    // A derived scalar with a missing input is refused and names the missing plane. An id that is
    // not derived at all is refused as well.
    EXPECT_EQ(error_of(derive_scalars(dry, {}, std::vector<std::string>{"thetae700"}, {}, {})),
              "missing spfh700 plane for thetae700");
    EXPECT_EQ(error_of(derive_scalars(dry, {}, std::vector<std::string>{"tmp700"}, {}, {})),
              "tmp700 is not a derived scalar");
}

GridInfo regular_grid(std::uint64_t width, std::uint64_t height, double first_longitude,
                      double first_latitude, double step) {
    // The helper always runs its latitudes from north to south, with a step of -step.
    return testing::regular_grid(width, height, first_longitude, first_latitude, step, -step);
}

TEST(UncroppedLatitudes, CountFromTheCropWindowsFirstRow) {
    GridInfo grid = regular_grid(4, 3, 10, 80, 0.25);
    // The window fields are full width, full height, first row, first column, width and height: 80
    // lies 40 rows of 0.25 below 90, which puts the window at row 40.
    grid.crop = CropWindow{1440, 721, 40, 0, 4, 3};
    const auto latitudes = uncropped_latitudes(grid);
    ASSERT_EQ(latitudes.size(), 721u);
    EXPECT_EQ(latitudes[0], 90);
    EXPECT_EQ(latitudes[40], 80);
    EXPECT_EQ(latitudes[720], -90);
    // Without a crop, the grid's own rows are returned.
    EXPECT_EQ(uncropped_latitudes(regular_grid(4, 3, 10, 80, 0.25)),
              (std::vector<double>{80, 79.75, 79.5}));
}

// A global 30-degree grid: 12 x 7 cells from 90 N, with winds that vary in
// both directions so that every cell has its own index.
struct GlobalCat300 {
    // 12 x 7 cells at 30 degrees, running from -180 and 90 N.
    GridInfo global = regular_grid(12, 7, -180, 90, 30);
    PlaneList full;
    // Only the second entry carries 300, which the calibration refusal below relies on.
    std::vector<CatCalibration> calibration{{-12, 250, 1}, {-14, 300, 2}};

    GlobalCat300() {
        for (const char* id : {"ugrd250", "vgrd250", "hgt250", "ugrd300", "vgrd300", "hgt300"}) {
            std::vector<double> plane(84);
            for (std::size_t i = 0; i < 84; ++i)
                plane[i] = std::sin(double(i) * 0.7 + id[0] + id[4]) * 20 + (id[0] == 'h') * 9000;
            full.emplace_back(id, std::move(plane));
        }
    }
};

TEST(DeriveScalars, TurbulenceOnACroppedGridUsesNeighboursOutsideTheWindow) {
    GlobalCat300 f;
    // The uncropped answer: every input on the global grid.
    PlaneList uncropped_planes = f.full;
    const std::vector<std::pair<std::string, GridInfo>> global_grids{{"ugrd250", f.global}};
    ASSERT_TRUE(derive_scalars(uncropped_planes, {}, std::vector<std::string>{"cat300"},
                               global_grids, f.calibration)
                    .has_value());
    // whole is the reference: the rate on the uncropped global grid.
    const std::vector<double>& whole = uncropped_planes.back().second;
    ASSERT_EQ(whole.size(), 84u);

    // A window across the antimeridian whose first column and rows sit on its edge.
    GridInfo cropped = regular_grid(4, 3, 120, 60, 30);
    // The window starts at row 1 and column 10 and is 4 columns wide, so it covers columns 10, 11,
    // 0 and 1 across the antimeridian.
    cropped.crop = CropWindow{12, 7, 1, 10, 4, 3};
    PlaneList planes;
    for (const auto& [id, plane] : f.full) planes.emplace_back(id, cropped.crop->take(plane));
    const std::vector<std::pair<std::string, GridInfo>> grids{{"ugrd250", cropped}};
    // The full planes are passed alongside the cropped ones, so neighbours outside the window are
    // available, and the result must equal the window cut from whole.
    ASSERT_TRUE(
        derive_scalars(planes, f.full, std::vector<std::string>{"cat300"}, grids, f.calibration)
            .has_value());
    EXPECT_EQ(planes.back().first, "cat300");
    EXPECT_EQ(planes.back().second, cropped.crop->take(whole));
    // The window's edge cells drew on neighbours outside it and are not masked out.
    std::size_t nonzero = 0;
    for (double rate : planes.back().second) nonzero += rate != 0;
    EXPECT_GT(nonzero, 0u);
}

TEST(DeriveScalars, TurbulenceRefusals) {
    GlobalCat300 f;
    const std::vector<std::pair<std::string, GridInfo>> grids{{"ugrd250", f.global}};
    const auto refusal = [&](PlaneList planes, GridList g, std::span<const CatCalibration> c,
                             std::string id = "cat300") {
        return error_of(derive_scalars(planes, {}, std::vector<std::string>{id}, g, c));
    };
    // Without any grid list the refusal names ugrd250. first(1) keeps only the 250 calibration,
    // and cat300 is refused for lacking one at 300 hPa.
    EXPECT_EQ(refusal(f.full, {}, f.calibration), "no grid for ugrd250");
    EXPECT_EQ(refusal(f.full, grids, std::span(f.calibration).first(1)),
              "the source publishes cat300 without a ln TI1 calibration for 300 hPa");
    PlaneList missing = f.full;
    missing.erase(missing.begin() + 1);
    EXPECT_EQ(refusal(missing, grids, f.calibration), "missing vgrd250 plane for cat300");
}

}  // namespace
}  // namespace kiv
