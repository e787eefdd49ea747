// The derived variables against a NumPy evaluation of the same formulas on
// random planes (tests/fixtures/derive_fixtures.py).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "encode/driver/derive.hpp"
#include "encode/input/fixture_files.hpp"

namespace kiv {
namespace {

std::vector<double> plane(const std::string& name) {
    const auto path = testing::fixture("derive/" + name + ".f64");
    std::ifstream in(path, std::ios::binary);
    std::vector<double> values(std::filesystem::file_size(path) / sizeof(double));
    // Reads the raw doubles in the machine's own byte order. The element count is the file size
    // divided by 8, so any trailing partial value is left out.
    in.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(double)));
    // A short read throws, so a truncated fixture stops the test instead of being compared as
    // zeros.
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return values;
}

// Reads whitespace-separated key/value pairs and stops at the first pair that fails to parse; if a
// key repeats, its last value wins.
std::map<std::string, double> parameters(const std::string& name) {
    std::ifstream in(testing::fixture("derive/" + name + ".txt"));
    std::map<std::string, double> out;
    std::string key;
    double value = 0;
    while (in >> key >> value) out[key] = value;
    return out;
}

// Same formulas, different evaluation order and libm: a few ulps apart at most.
void expect_close(const std::vector<double>& ours, const std::vector<double>& numpy,
                  double relative, const std::string& what) {
    ASSERT_EQ(ours.size(), numpy.size()) << what;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        // The tolerance scales with the NumPy value, so a cell whose expected value is 0 must
        // match exactly.
        EXPECT_NEAR(ours[i], numpy[i], relative * std::abs(numpy[i])) << what << " cell " << i;
    }
}

TEST(DerivedVariablesOracle, ThetaEOnEveryLevel) {
    const auto t = plane("thetae_t");
    const auto q = plane("thetae_q");
    // The same temperature and humidity planes are evaluated at all four levels, and each result
    // is compared with its own level's fixture.
    for (const std::uint32_t level : {200u, 500u, 850u, 1000u}) {
        expect_close(derive_theta_e(t, q, level), plane("thetae_" + std::to_string(level)), 1e-13,
                     "thetae" + std::to_string(level));
    }
}

TEST(DerivedVariablesOracle, WaveVectorAndVapourFlux) {
    const auto wave = derive_wave_vector(plane("wave_height"), plane("wave_direction"));
    expect_close(wave.u, plane("wave_u"), 1e-14, "u");
    expect_close(wave.v, plane("wave_v"), 1e-14, "v");
    // The wave u component serves only as a wind plane here, so vapour flux is checked on the same
    // random inputs.
    expect_close(derive_vapour_flux(plane("qflux_q"), wave.u), plane("qflux_flux"), 1e-14, "flux");
}

// Parameterised by the fixture-name prefix, so one body checks both the regional and the global
// grid.
class TurbulenceOracle : public ::testing::TestWithParam<std::string> {};

TEST_P(TurbulenceOracle, IndexMaskAndEddyDissipationRate) {
    const std::string name = GetParam();
    auto p = parameters(name);
    std::map<std::string, std::vector<double>> storage;
    CatPlanes cat;
    for (const char* id :
         {"ugrd250", "vgrd250", "ugrd200", "vgrd200", "hgt200", "ugrd300", "vgrd300", "hgt300"}) {
        storage[id] = plane(name + "_" + id);
        cat.planes.emplace_back(id, storage[id]);
    }
    cat.width = static_cast<std::uint64_t>(p.at("width"));
    cat.height = static_cast<std::uint64_t>(p.at("height"));
    cat.longitude_step = p.at("longitude_step");
    cat.latitude_step = p.at("latitude_step");
    // The grid counts as wrapping when width times longitude step comes within 1e-6 of 360
    // degrees.
    cat.wraps = std::abs(-360.0 + double(cat.width) * cat.longitude_step) < 1e-6;
    // Latitudes are rebuilt row by row from first_latitude and latitude_step, exactly as the
    // fixture's parameters describe them.
    for (std::uint64_t k = 0; k < cat.height; ++k)
        cat.latitudes.push_back(p.at("first_latitude") + double(k) * cat.latitude_step);

    const auto ti1 = ellrod_ti1(cat, storage["ugrd250"], storage["vgrd250"], storage["ugrd200"],
                                storage["vgrd200"], storage["hgt200"], storage["ugrd300"],
                                storage["vgrd300"], storage["hgt300"]);
    const auto mask = plane(name + "_mask");
    ASSERT_EQ(ti1.computed.size(), mask.size());
    // The computed flags must match the fixture mask cell for cell, so the masked edge and pole
    // cells agree as well as the values.
    for (std::size_t i = 0; i < mask.size(); ++i) EXPECT_EQ(ti1.computed[i], mask[i] != 0) << i;
    expect_close(ti1.index, plane(name + "_ti1"), 1e-12, name + " ti1");

    // The calibrated rate uses the mean and spread from the fixture's parameter file.
    const auto rate = derive_cat("cat250", cat, p.at("mean"), p.at("spread"));
    ASSERT_TRUE(rate.has_value()) << rate.error().message();
    expect_close(*rate, plane(name + "_edr"), 1e-12, name + " edr");
}

INSTANTIATE_TEST_SUITE_P(Grids, TurbulenceOracle, ::testing::Values("cat_regional", "cat_global"));

}  // namespace
}  // namespace kiv
