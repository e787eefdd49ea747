/*
 * Checks the variable registry against fixed expectations: its row order and count, lookup by id,
 * the rules that produce the pressure-level, height and soil rows, every single-level row column
 * by column, and the side columns for series names, missing values, producers, extra codes,
 * alternates and aerosol identities. Small helpers turn a row's GRIB identity into a compact
 * "d/c/n sfc t = v, stat s" string, so each identity check is one string comparison. Other helpers
 * build generated ids from a prefix and the level arrays the registry exports. The last tests
 * cover the free functions that parse ids and the search for a scale and value pair for fixed
 * surface values. Tests share no state; each one reads the registry afresh through
 * variable_registry() and find_variable().
 */
#include "encode/catalog/variables.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {
namespace {

using namespace std::string_view_literals;

// Looks a row up by id and throws instead of returning null. A test that names a row the registry
// lacks therefore fails with the id in the message rather than dereferencing nullptr. GoogleTest
// reports the uncaught exception as a failure of that test. The returned reference is the
// registry's own row, since LookupById checks that find_variable returns the address of the stored
// spec.
const VariableSpec& row(std::string_view id) {
    const VariableSpec* spec = find_variable(id);
    if (spec == nullptr) throw std::runtime_error(fmt::format("no row {}", id));
    return *spec;
}

// The identity notation of the registry tables: "0/1/193 sfc 1 = 0, stat 1".
std::string notation(const GribIdentity& g) {
    // The surface value and statistical processing are optional and are appended only when
    // present, so "0/6/1 sfc 10" means neither is set. Doubles print in fmt's shortest form. For
    // example, identity 0/0/0 on surface 103 with value 2 gives "0/0/0 sfc 103 = 2", not "2.0".
    std::string text = fmt::format("{}/{}/{} sfc {}", g.discipline, g.parameter_category,
                                   g.parameter_number, g.surface_type);
    if (g.surface_value) text += fmt::format(" = {}", *g.surface_value);
    if (g.statistical_processing) text += fmt::format(", stat {}", *g.statistical_processing);
    return text;
}

// Appends each level to the prefix in the order of the span; for example "tmp" with levels {1000,
// 850} gives "tmp1000", "tmp850". RowOrder relies on this order because it compares ids position
// by position.
std::vector<std::string> ids_of(std::string_view prefix, std::span<const std::uint32_t> levels) {
    std::vector<std::string> ids;
    for (const std::uint32_t level : levels) ids.push_back(fmt::format("{}{}", prefix, level));
    return ids;
}

// ---------------------------------------------------------------------------
// Row order and the generated rows

constexpr std::string_view kIsobaricPrefixes[] = {"hgt",  "tmp",   "rh",    "spfh", "ugrd",
                                                  "vgrd", "uqflx", "vqflx", "vvel", "thetae"};

// The expected list is assembled in the registry's own order. The 77 hand-listed ids come first,
// then each isobaric family across every pressure level, then the turbulence levels and aurora.
// Last come the reflectivity heights, the cloud-water heights, and four layers each of soil
// temperature and soil moisture.
TEST(VariableRegistry, RowOrder) {
    std::vector<std::string> expected;
    for (const std::string_view id :
         {"tmp2m"sv,   "prate"sv,   "tp"sv,      "apcp"sv,      "prate_ave"sv, "dswrf"sv,
          "ugrd10m"sv, "vgrd10m"sv, "ugrd80m"sv, "vgrd80m"sv,   "ugrd100m"sv,  "vgrd100m"sv,
          "cref"sv,    "gust"sv,    "tcdc"sv,    "cape"sv,      "cin"sv,       "hpbl"sv,
          "orog"sv,    "crain"sv,   "cfrzr"sv,   "cicep"sv,     "csnow"sv,     "ptype"sv,
          "vis"sv,     "dpt2m"sv,   "aptmp2m"sv, "pwat"sv,      "lcdc"sv,      "mcdc"sv,
          "hcdc"sv,    "tmpsfc"sv,  "icec"sv,    "icetk"sv,     "htsgw"sv,     "perpw"sv,
          "dirpw"sv,   "wvhgt"sv,   "wvper"sv,   "wvdir"sv,     "swhgt"sv,     "swper"sv,
          "swdir"sv,   "uwave"sv,   "vwave"sv,   "uwindwave"sv, "vwindwave"sv, "uswell"sv,
          "vswell"sv,  "ir104"sv,   "ir086"sv,   "ir112"sv,     "ir123"sv,     "ir039"sv,
          "wv062"sv,   "vis047"sv,  "vis051"sv,  "vis064"sv,    "nir086"sv,    "dustr"sv,
          "dustg"sv,   "dustb"sv,   "dustcf"sv,  "dawnix"sv,    "truer"sv,     "trueg"sv,
          "trueb"sv,   "aod"sv,     "aoddust"sv, "aodsalt"sv,   "aodsulf"sv,   "aodorg"sv,
          "aodbc"sv,   "pm25"sv,    "pm10"sv,    "pm10dust"sv,  "prmsl"sv}) {
        expected.emplace_back(id);
    }
    for (const std::string_view prefix : kIsobaricPrefixes) {
        // The helper returns a temporary vector, so moving its strings into expected avoids
        // copying them; family order follows kIsobaricPrefixes.
        std::ranges::move(ids_of(prefix, kPressureLevels), std::back_inserter(expected));
    }
    std::ranges::move(ids_of("cat", kTurbulenceLevels), std::back_inserter(expected));
    expected.emplace_back("aurora");
    std::ranges::move(ids_of("refl", kReflectivityHeights), std::back_inserter(expected));
    std::ranges::move(ids_of("clw", kCloudWaterHeights), std::back_inserter(expected));
    // The soil ids are numbered by layer 1 to 4 rather than taken from a level array, so their
    // count is fixed here.
    for (const std::string_view prefix : {"tsoil"sv, "soilw"sv}) {
        for (int layer = 1; layer <= 4; ++layer)
            expected.push_back(fmt::format("{}{}", prefix, layer));
    }

    // The count check on expected guards the list built here: a changed level array shows up as a
    // size failure before the per-index comparison. The second ASSERT stops the loop from indexing
    // past the shorter sequence.
    const auto registry = variable_registry();
    ASSERT_EQ(expected.size(), 226u);
    ASSERT_EQ(registry.size(), expected.size());
    // Streaming i names the first position at which the order diverges.
    for (std::size_t i = 0; i < registry.size(); ++i) EXPECT_EQ(registry[i].id, expected[i]) << i;
}

// Each row must resolve to its own address through both lookups. If two rows shared an id, the
// later one would resolve to the earlier and fail here. Lookup is case-sensitive, as "TMP2M"
// shows. An id that parses like an isobaric row but uses a level outside the list, such as
// "tmp600", is rejected with "unsupported variable: " plus the id.
TEST(VariableRegistry, LookupById) {
    for (const VariableSpec& spec : variable_registry()) {
        EXPECT_EQ(find_variable(spec.id), &spec);
        EXPECT_EQ(variable_spec(spec.id).value(), &spec);
    }
    EXPECT_EQ(variable_spec("tmp600").error(), "unsupported variable: tmp600");
    EXPECT_EQ(variable_spec("TMP2M").error(), "unsupported variable: TMP2M");
    EXPECT_EQ(find_variable("wind10m"), nullptr);
}

// Columns shared by one isobaric family. The row for level L is expected to have the label "L hPa
// <text>" and the identity "<identity> sfc 100 = L*100", with ranges[i] paired with the i-th entry
// of kPressureLevels. Empty element and source_unit, as in uqflx or thetae, mean the row stores
// empty strings there.
struct PressureFamily {
    std::string_view prefix;
    std::string_view text;
    std::string_view unit;
    std::string_view identity;  // discipline/category/number
    std::string_view element;
    std::string_view source_unit;
    std::vector<std::pair<double, double>> ranges;  // by level 1000 ... 200
};

// Builds eight identical (low, high) pairs for families whose range does not change with level.
// The check loop reads ranges[i] for every index of kPressureLevels, so the vector needs at least
// that many entries.
std::vector<std::pair<double, double>> every_level(double low, double high) {
    return std::vector<std::pair<double, double>>(8, {low, high});
}

TEST(VariableRegistry, PressureLevelRowsFollowTheirRules) {
    // Ranges that vary by level are listed explicitly in the same level order. For example, tmp
    // runs from (-60, 60) at the first level down to (-100, -10) at the last.
    const PressureFamily families[] = {
        {"hgt",
         "geopotential height",
         "m",
         "0/3/5",
         "HGT",
         "gpm",
         {{-905, 1635},
          {-249, 1275},
          {423, 1947},
          {1911, 3435},
          {4252, 6284},
          {7505, 10045},
          {8598, 11646},
          {10086, 13134}}},
        {"tmp",
         "temperature",
         "°C",
         "0/0/0",
         "TMP",
         "C",
         {{-60, 60},
          {-65, 50},
          {-70, 45},
          {-75, 35},
          {-85, 15},
          {-95, 0},
          {-100, -5},
          {-100, -10}}},
        {"rh", "relative humidity", "%", "0/1/1", "RH", "%", every_level(0, 100)},
        {"spfh",
         "specific humidity",
         "g/kg",
         "0/1/0",
         "SPFH",
         "kg/kg",
         {{0, 50}, {0, 50}, {0, 25}, {0, 25}, {0, 5}, {0, 2}, {0, 1}, {0, 1}}},
        {"ugrd", "U wind component", "m/s", "0/2/2", "UGRD", "m/s", every_level(-127, 127)},
        {"vgrd", "V wind component", "m/s", "0/2/3", "VGRD", "m/s", every_level(-127, 127)},
        {"uqflx", "U water vapour flux component", "g/(cm·hPa·s)", "0/1/250", "", "",
         every_level(-64, 64)},
        {"vqflx", "V water vapour flux component", "g/(cm·hPa·s)", "0/1/251", "", "",
         every_level(-64, 64)},
        {"vvel", "vertical velocity", "Pa/s", "0/2/8", "VVEL", "Pa/s", every_level(-6, 6)},
        {"thetae",
         "equivalent potential temperature",
         "K",
         "0/0/3",
         "",
         "",
         {{235, 362},
          {232, 359},
          {230, 357},
          {235, 362},
          {250, 377},
          {285, 412},
          {295, 422},
          {305, 432}}},
    };
    // Checks every column of one generated row. It also requires isobaric_variable to split the id
    // back into the same prefix and level, so the generator and the parser must agree on the id
    // format.
    const auto check = [](const VariableSpec& spec, std::string_view prefix, std::uint32_t level,
                          std::string_view text, std::string_view unit, std::string_view identity,
                          std::string_view element, std::string_view source_unit,
                          std::pair<double, double> range) {
        // Attaches the row id to every failure raised inside the lambda, since the EXPECTs
        // themselves do not stream it.
        SCOPED_TRACE(spec.id);
        EXPECT_EQ(spec.label, fmt::format("{} hPa {}", level, text));
        EXPECT_EQ(spec.unit, unit);
        // The surface value is the level times 100: 850 gives "sfc 100 = 85000", and 200 gives
        // "sfc 100 = 20000".
        EXPECT_EQ(notation(spec.identity), fmt::format("{} sfc 100 = {}", identity, level * 100));
        EXPECT_EQ(spec.element, element);
        EXPECT_EQ(spec.source_unit, source_unit);
        EXPECT_EQ(spec.range.low, range.first);
        EXPECT_EQ(spec.range.high, range.second);
        EXPECT_TRUE(spec.alternates.empty());
        EXPECT_TRUE(spec.missing_values.empty());
        // The extra parentheses are needed because the braced initializer contains a comma, which
        // the macro would otherwise split into separate arguments.
        EXPECT_EQ(isobaric_variable(spec.id), (IsobaricLevel{prefix, level}));
    };
    for (const PressureFamily& family : families) {
        // Indexing by position pairs each level with its range entry rather than looking ranges up
        // by level value.
        for (std::size_t i = 0; i < kPressureLevels.size(); ++i) {
            const std::uint32_t level = kPressureLevels[i];
            check(row(fmt::format("{}{}", family.prefix, level)), family.prefix, level, family.text,
                  family.unit, family.identity, family.element, family.source_unit,
                  family.ranges[i]);
        }
    }
    // Turbulence rows follow the same rules with prefix "cat": a fixed range of 0 to 0.635,
    // identity 0/19/29, and empty element and source unit. isobaric_variable must split them too,
    // which ties the cat levels to kTurbulenceLevels.
    for (const std::uint32_t level : kTurbulenceLevels) {
        check(row(fmt::format("cat{}", level)), "cat", level, "clear-air turbulence (EDR)",
              "m^(2/3)/s", "0/19/29", "", "", {0, 0.635});
    }
}

// The labels convert metres to kilometres through h / 1000.0 and fmt's shortest form, so 750
// becomes "0.75" and 10000 becomes "10", not "10.0". The four literal labels pin that formatting
// independently of the format call inside the loop.
TEST(VariableRegistry, HeightRowsFollowTheirRules) {
    EXPECT_EQ(row("refl750").label, "Radar reflectivity at 0.75 km MSL");
    EXPECT_EQ(row("refl10000").label, "Radar reflectivity at 10 km MSL");
    EXPECT_EQ(row("clw1000").label, "Cloud water at 1 km MSL");
    EXPECT_EQ(row("clw250").label, "Cloud water at 0.25 km MSL");
    for (const std::uint32_t h : kReflectivityHeights) {
        const VariableSpec& spec = row(fmt::format("refl{}", h));
        SCOPED_TRACE(spec.id);
        EXPECT_EQ(spec.label, fmt::format("Radar reflectivity at {} km MSL", h / 1000.0));
        EXPECT_EQ(spec.unit, "dBZ");
        EXPECT_EQ(spec.range.low, 0);
        EXPECT_EQ(spec.range.high, 80);
        // The surface value of surface 102 is the height in metres as written in the id, with no
        // scaling, unlike the hPa-to-value factor of 100 for isobaric rows.
        EXPECT_EQ(notation(spec.identity), fmt::format("209/9/0 sfc 102 = {}", h));
        EXPECT_EQ(spec.element, "MergedReflectivityQC");
        EXPECT_EQ(spec.source_unit, "dBZ");
        // Both sentinels are required in this order, since ranges::equal compares the sequences
        // element by element.
        EXPECT_TRUE(std::ranges::equal(spec.missing_values, std::vector{-999.0, -99.0}));
        // ASSERT rather than EXPECT, because the next line dereferences the codebook.
        ASSERT_TRUE(spec.codebook);
        // Every reflectivity height shares the "cref" codebook quantity and the raw predictor.
        // Cloud-water heights use their own "clw" codebook with the previous predictor.
        EXPECT_EQ(spec.codebook->quantity, "cref");
        EXPECT_EQ(spec.predictor, format::Predictor::raw);
    }
    for (const std::uint32_t h : kCloudWaterHeights) {
        const VariableSpec& spec = row(fmt::format("clw{}", h));
        SCOPED_TRACE(spec.id);
        EXPECT_EQ(spec.label, fmt::format("Cloud water at {} km MSL", h / 1000.0));
        EXPECT_EQ(spec.unit, "g/kg");
        EXPECT_EQ(spec.range.low, 0);
        EXPECT_EQ(spec.range.high, 3);
        EXPECT_EQ(notation(spec.identity), fmt::format("0/1/22 sfc 102 = {}", h));
        EXPECT_EQ(spec.element, "");
        EXPECT_EQ(spec.source_unit, "g/kg");
        EXPECT_TRUE(spec.missing_values.empty());
        ASSERT_TRUE(spec.codebook);
        EXPECT_EQ(spec.codebook->quantity, "clw");
        EXPECT_EQ(spec.predictor, format::Predictor::previous);
    }
}

TEST(VariableRegistry, SoilRowsFollowTheirRules) {
    // Depth of each soil layer, used as the surface value on surface 106. Layer 2, for instance,
    // must read "2/0/2 sfc 106 = 0.1" for tsoil and "2/0/192 sfc 106 = 0.1" for soilw.
    const double depths[] = {0, 0.1, 0.4, 1};
    for (int layer = 1; layer <= 4; ++layer) {
        const double depth = depths[layer - 1];
        const VariableSpec& t = row(fmt::format("tsoil{}", layer));
        EXPECT_EQ(t.label, fmt::format("Soil temperature, layer {}", layer));
        EXPECT_EQ(t.unit, "°C");
        EXPECT_EQ(t.range.low, -61);
        EXPECT_EQ(t.range.high, 66);
        EXPECT_EQ(notation(t.identity), fmt::format("2/0/2 sfc 106 = {}", depth));
        EXPECT_EQ(t.element, "TSOIL");
        EXPECT_EQ(t.source_unit, "K");  // GDAL reads soil temperatures in kelvin
        ASSERT_EQ(t.alternates.size(), 1u);
        // The alternate uses surface 151 with the zero-based layer index instead of a depth, so
        // layer 2 expects "2/3/18 sfc 151 = 1".
        EXPECT_EQ(notation(t.alternates[0].identity),
                  fmt::format("2/3/18 sfc 151 = {}", layer - 1));
        // An empty alternate source unit is checked as stored; for soilw the alternate instead
        // carries "m^3/m^3".
        EXPECT_EQ(t.alternates[0].source_unit, "");

        const VariableSpec& w = row(fmt::format("soilw{}", layer));
        EXPECT_EQ(w.label, fmt::format("Volumetric soil moisture, layer {}", layer));
        EXPECT_EQ(w.unit, "m³/m³");
        EXPECT_EQ(w.range.low, -0.01);
        EXPECT_EQ(w.range.high, 1);
        EXPECT_EQ(notation(w.identity), fmt::format("2/0/192 sfc 106 = {}", depth));
        EXPECT_EQ(w.element, "SOILW");
        EXPECT_EQ(w.source_unit, "Fraction");
        ASSERT_EQ(w.alternates.size(), 1u);
        EXPECT_EQ(notation(w.alternates[0].identity),
                  fmt::format("2/0/25 sfc 151 = {}", layer - 1));
        EXPECT_EQ(w.alternates[0].source_unit, "m^3/m^3");

        // Both soil quantities share the single missing-value sentinel 9999.
        for (const VariableSpec* spec : {&t, &w}) {
            EXPECT_TRUE(std::ranges::equal(spec->missing_values, std::vector{9999.0})) << spec->id;
        }
    }
}

// ---------------------------------------------------------------------------
// The single-level rows

struct SingleRow {
    // One hand-listed row: id, label, stored unit, range bounds, identity notation as produced by
    // notation(), GRIB element and source unit.
    std::string_view id, label, unit;
    double low, high;
    std::string_view identity, element, source_unit;
};

// Every row of the single-level table, column by column; the generated rows
// (pressure levels, heights, soil layers) are checked by their rules above.
TEST(VariableRegistry, SingleLevelRows) {
    // Aurora is listed here with the single-level rows even though the registry places it between
    // the turbulence and reflectivity rows. An empty identity suffix after the surface type, as in
    // "0/16/5 sfc 10", means the row has no surface value.
    const SingleRow rows[] = {
        {"tmp2m", "2 meter temperature", "°C", -60, 50, "0/0/0 sfc 103 = 2", "TMP", "C"},
        {"prate", "Precipitation rate", "mm/h", 0, 50, "0/1/7 sfc 1 = 0", "PRATE", "kg/(m^2 s)"},
        {"tp", "Total precipitation", "m", 0, 1, "0/1/193 sfc 1, stat 1", "unknown", "-"},
        {"apcp", "Total precipitation", "mm", 0, 1000, "0/1/8 sfc 1 = 0, stat 1", "APCP",
         "kg/(m^2)"},
        {"prate_ave", "Window-averaged precipitation rate", "kg/m^2s", 0, 1,
         "0/1/7 sfc 1 = 0, stat 0", "PRATE", "kg/(m^2 s)"},
        {"dswrf", "Downward shortwave radiation flux", "W/m²", 0, 1270, "0/4/192 sfc 1 = 0",
         "DSWRF", "W/(m^2)"},
        {"ugrd10m", "10 meter U wind component", "m/s", -64, 64, "0/2/2 sfc 103 = 10", "UGRD",
         "m/s"},
        {"vgrd10m", "10 meter V wind component", "m/s", -64, 64, "0/2/3 sfc 103 = 10", "VGRD",
         "m/s"},
        {"ugrd80m", "80 meter U wind component", "m/s", -64, 64, "0/2/2 sfc 103 = 80", "UGRD",
         "m/s"},
        {"vgrd80m", "80 meter V wind component", "m/s", -64, 64, "0/2/3 sfc 103 = 80", "VGRD",
         "m/s"},
        {"ugrd100m", "100 meter U wind component", "m/s", -64, 64, "0/2/2 sfc 103 = 100", "UGRD",
         "m/s"},
        {"vgrd100m", "100 meter V wind component", "m/s", -64, 64, "0/2/3 sfc 103 = 100", "VGRD",
         "m/s"},
        {"cref", "Composite radar reflectivity", "dBZ", 0, 80, "0/16/5 sfc 10", "REFC", "dB"},
        {"gust", "Wind gust", "m/s", 0, 127, "0/2/22 sfc 1 = 0", "GUST", "m/s"},
        {"tcdc", "Total cloud cover", "%", 0, 100, "0/6/1 sfc 10", "TCDC", "%"},
        {"cape", "Convective available potential energy", "J/kg", 0, 6350, "0/7/6 sfc 1 = 0",
         "CAPE", "J/kg"},
        {"cin", "Convective inhibition", "J/kg", -1016, 0, "0/7/7 sfc 1 = 0", "CIN", "J/kg"},
        {"hpbl", "Planetary boundary layer height", "m", 0, 5080, "0/3/196 sfc 1 = 0", "HPBL", "m"},
        {"orog", "Orography", "m", -430, 8968, "0/3/5 sfc 1 = 0", "HGT", "gpm"},
        {"crain", "Categorical rain", "1", 0, 1, "0/1/192 sfc 1 = 0", "CRAIN", "0=no; 1=yes"},
        {"cfrzr", "Categorical freezing rain", "1", 0, 1, "0/1/193 sfc 1 = 0", "CFRZR",
         "0=no; 1=yes"},
        {"cicep", "Categorical ice pellets", "1", 0, 1, "0/1/194 sfc 1 = 0", "CICEP",
         "0=no; 1=yes"},
        {"csnow", "Categorical snow", "1", 0, 1, "0/1/195 sfc 1 = 0", "CSNOW", "0=no; 1=yes"},
        {"ptype", "Precipitation type", "1", 0, 8, "0/1/19 sfc 1 = 0", "", ""},
        {"vis", "Visibility", "km", 0, 25, "0/19/0 sfc 1 = 0", "VIS", "m"},
        {"dpt2m", "2 meter dew point temperature", "°C", -70, 40, "0/0/6 sfc 103 = 2", "DPT", "C"},
        {"aptmp2m", "2 meter apparent temperature", "°C", -90, 60, "0/0/21 sfc 103 = 2", "APTMP",
         "C"},
        {"pwat", "Precipitable water", "kg/m²", 0, 127, "0/1/3 sfc 200", "PWAT", "kg/(m^2)"},
        {"lcdc", "Low cloud cover", "%", 0, 100, "0/6/3 sfc 214", "LCDC", "%"},
        {"mcdc", "Middle cloud cover", "%", 0, 100, "0/6/4 sfc 224", "MCDC", "%"},
        {"hcdc", "High cloud cover", "%", 0, 100, "0/6/5 sfc 234", "HCDC", "%"},
        {"tmpsfc", "Surface temperature", "°C", -60, 67, "0/0/0 sfc 1 = 0", "TMP", "C"},
        {"icec", "Sea ice cover", "%", 0, 100, "10/2/0 sfc 1 = 0", "ICEC", "Proportion"},
        {"icetk", "Sea ice thickness", "m", 0, 5, "10/2/1 sfc 1 = 0", "ICETK", "m"},
        {"htsgw", "Significant wave height", "m", 0, 25, "10/0/3 sfc 1", "HTSGW", "m"},
        {"perpw", "Primary wave mean period", "s", 0, 25, "10/0/11 sfc 1", "PERPW", "s"},
        {"dirpw", "Primary wave direction", "°", 0, 358, "10/0/10 sfc 1", "DIRPW", "Degree true"},
        {"wvhgt", "Significant height of wind waves", "m", 0, 25, "10/0/5 sfc 1", "WVHGT", "m"},
        {"wvper", "Mean period of wind waves", "s", 0, 25, "10/0/6 sfc 1", "WVPER", "s"},
        {"wvdir", "Direction of wind waves", "°", 0, 358, "10/0/4 sfc 1", "WVDIR", "Degree true"},
        {"swhgt", "Significant height of swell waves (first partition)", "m", 0, 25,
         "10/0/8 sfc 241 = 1", "SWELL", "m"},
        {"swper", "Mean period of swell waves (first partition)", "s", 0, 25, "10/0/9 sfc 241 = 1",
         "SWPER", "s"},
        {"swdir", "Direction of swell waves (first partition)", "°", 0, 358, "10/0/7 sfc 241 = 1",
         "SWDIR", "Degree true"},
        {"uwave", "U wave vector component", "m", -25, 25, "10/0/250 sfc 1", "", ""},
        {"vwave", "V wave vector component", "m", -25, 25, "10/0/251 sfc 1", "", ""},
        {"uwindwave", "U wind-wave vector component", "m", -25, 25, "10/0/252 sfc 1", "", ""},
        {"vwindwave", "V wind-wave vector component", "m", -25, 25, "10/0/253 sfc 1", "", ""},
        {"uswell", "U swell vector component", "m", -25, 25, "10/0/254 sfc 241 = 1", "", ""},
        {"vswell", "V swell vector component", "m", -25, 25, "10/0/255 sfc 241 = 1", "", ""},
        {"ir104", "Brightness temperature, 10.4 µm", "K", 180, 332, "0/4/4 sfc 8", "", ""},
        {"ir086", "Brightness temperature, 8.6 µm", "K", 180, 332, "0/4/4 sfc 8", "", ""},
        {"ir112", "Brightness temperature, 11.2 µm", "K", 180, 332, "0/4/4 sfc 8", "", ""},
        {"ir123", "Brightness temperature, 12.3 µm", "K", 180, 332, "0/4/4 sfc 8", "", ""},
        {"ir039", "Brightness temperature, 3.9 µm", "K", 180, 408, "0/4/4 sfc 8", "", ""},
        {"wv062", "Brightness temperature, 6.2 µm", "K", 180, 332, "0/4/4 sfc 8", "", ""},
        {"vis047", "Reflectance, 0.47 µm", "1", -0.01, 1.255, "3/0/1 sfc 8", "", ""},
        {"vis051", "Reflectance, 0.51 µm", "1", -0.01, 1.255, "3/0/1 sfc 8", "", ""},
        {"vis064", "Reflectance, 0.64 µm", "1", -0.01, 1.255, "3/0/1 sfc 8", "", ""},
        {"nir086", "Reflectance, 0.86 µm", "1", -0.01, 1.255, "3/0/1 sfc 8", "", ""},
        {"dustr", "Dust RGB, red gun", "1", -0.004, 1, "3/192/1 sfc 8", "", ""},
        {"dustg", "Dust RGB, green gun", "1", -0.004, 1, "3/192/2 sfc 8", "", ""},
        {"dustb", "Dust RGB, blue gun", "1", -0.004, 1, "3/192/3 sfc 8", "", ""},
        {"dustcf", "DEBRA dust confidence", "1", -0.004, 1, "3/192/4 sfc 8", "", ""},
        {"dawnix", "DAWNIX dust confidence", "1", -0.004, 1, "3/192/6 sfc 8", "", ""},
        {"truer", "True colour, red gun", "1", -0.004, 1, "3/192/7 sfc 8", "", ""},
        {"trueg", "True colour, green gun", "1", -0.004, 1, "3/192/8 sfc 8", "", ""},
        {"trueb", "True colour, blue gun", "1", -0.004, 1, "3/192/9 sfc 8", "", ""},
        {"aod", "Aerosol optical depth at 550 nm", "1", 0, 5, "0/20/102 sfc 10", "AOTK", "Numeric"},
        {"aoddust", "Dust aerosol optical depth at 550 nm", "1", 0, 5, "0/20/102 sfc 10", "AOTK",
         "Numeric"},
        {"aodsalt", "Sea salt aerosol optical depth at 550 nm", "1", 0, 5, "0/20/102 sfc 10",
         "AOTK", "Numeric"},
        {"aodsulf", "Sulphate aerosol optical depth at 550 nm", "1", 0, 5, "0/20/102 sfc 10",
         "AOTK", "Numeric"},
        {"aodorg", "Organic carbon aerosol optical depth at 550 nm", "1", 0, 5, "0/20/102 sfc 10",
         "AOTK", "Numeric"},
        {"aodbc", "Black carbon aerosol optical depth at 550 nm", "1", 0, 5, "0/20/102 sfc 10",
         "AOTK", "Numeric"},
        {"pm25", "PM2.5 surface concentration", "µg/m³", 0, 1000, "0/13/193 sfc 1 = 0", "PMTF",
         "10^-6g/m^3"},
        {"pm10", "PM10 surface concentration", "µg/m³", 0, 2000, "0/13/192 sfc 1 = 0", "PMTC",
         "10^-6g/m^3"},
        {"pm10dust", "Dust PM10 surface concentration", "µg/m³", 0, 2000, "0/13/192 sfc 1 = 0",
         "PMTC", "10^-6g/m^3"},
        {"prmsl", "Mean sea level pressure", "hPa", 870, 1125, "0/3/1 sfc 101", "PRMSL", "Pa"},
        {"aurora", "Aurora probability", "%", 0, 100, "3/192/5 sfc 8", "", ""},
    };
    // Partition check: each registry row must be either listed here or generated, never both and
    // never neither. EXPECT_NE fails when listed and generated are equal. A listed id missing from
    // the registry makes row() throw in the loop below.
    std::set<std::string_view> listed;
    for (const SingleRow& expected : rows) listed.insert(expected.id);
    for (const VariableSpec& spec : variable_registry()) {
        // Generated rows are recognised by the id predicates, with cat rows caught by
        // isobaric_variable, or by soil surface 106. The optional from isobaric_variable converts
        // to bool in the ||.
        const bool generated = isobaric_variable(spec.id) || reflectivity_level(spec.id) ||
                               cloud_water_level(spec.id) || spec.identity.surface_type == 106;
        EXPECT_NE(listed.contains(spec.id), generated) << spec.id;
    }
    for (const SingleRow& expected : rows) {
        const VariableSpec& spec = row(expected.id);
        SCOPED_TRACE(spec.id);
        EXPECT_EQ(spec.label, expected.label);
        EXPECT_EQ(spec.unit, expected.unit);
        EXPECT_EQ(spec.range.low, expected.low);
        EXPECT_EQ(spec.range.high, expected.high);
        EXPECT_EQ(notation(spec.identity), expected.identity);
        EXPECT_EQ(spec.element, expected.element);
        EXPECT_EQ(spec.source_unit, expected.source_unit);
    }
}

// Exactly these 16 rows carry a series name. The count over the whole registry proves no other row
// has a non-empty name, and the loop below pins each name.
TEST(VariableRegistry, SeriesVariables) {
    const std::pair<std::string_view, std::string_view> named[] = {
        {"tmp2m", "temperature_2m"},
        {"apcp", "precipitation"},
        {"dswrf", "shortwave_radiation"},
        {"ugrd10m", "wind_u_component_10m"},
        {"vgrd10m", "wind_v_component_10m"},
        {"gust", "wind_gusts_10m"},
        {"tcdc", "cloud_cover"},
        {"cape", "cape"},
        {"vis", "visibility"},
        {"dpt2m", "dew_point_2m"},
        {"lcdc", "cloud_cover_low"},
        {"mcdc", "cloud_cover_mid"},
        {"hcdc", "cloud_cover_high"},
        {"tmpsfc", "surface_temperature"},
        {"icetk", "sea_ice_thickness"},
        {"prmsl", "pressure_msl"},
    };
    std::size_t with_name = 0;
    for (const VariableSpec& spec : variable_registry())
        with_name += spec.series_variable.empty() ? 0 : 1;
    EXPECT_EQ(with_name, std::size(named));
    for (const auto& [id, name] : named) EXPECT_EQ(row(id).series_variable, name) << id;
}

// The expected missing values are derived per row. prate alone expects -3; cref and every
// reflectivity height expect -999 then -99; the wave, ice thickness and soil rows expect 9999;
// every other row expects none. The last matching rule wins, but no id satisfies more than one.
TEST(VariableRegistry, MissingValuesExtraCodesAndProducers) {
    std::set<std::string_view> sentinel_9999{"icetk", "htsgw", "perpw", "dirpw", "wvhgt",
                                             "wvper", "wvdir", "swhgt", "swper", "swdir"};
    for (int layer = 1; layer <= 4; ++layer) {
        for (const auto prefix : {"tsoil", "soilw"}) {
            // Inserts the registry's own id rather than the formatted string. The set holds
            // string_views, and a view of the temporary from fmt::format would dangle once the
            // full expression ends.
            sentinel_9999.insert(row(fmt::format("{}{}", prefix, layer)).id);
        }
    }
    for (const VariableSpec& spec : variable_registry()) {
        SCOPED_TRACE(spec.id);
        std::vector<double> expected;
        if (spec.id == "prate") expected = {-3};
        if (spec.id == "cref" || reflectivity_level(spec.id)) expected = {-999, -99};
        if (sentinel_9999.contains(spec.id)) expected = {9999};
        EXPECT_TRUE(std::ranges::equal(spec.missing_values, expected));

        // Producers: "sabulon" for ids starting with "dust" and for dawnix, "kiv" for true-colour
        // ids, and none otherwise. Because of value_or(""), an absent producer and an empty one
        // both match "".
        std::string producer = "";
        if (spec.id.starts_with("dust") || spec.id == "dawnix") producer = "sabulon";
        if (spec.id.starts_with("true")) producer = "kiv";
        EXPECT_EQ(spec.producer.value_or(""), producer);
    }
    // Flattens a row's extra parameter codes into (discipline, category, number) tuples so a whole
    // list can be compared in one EXPECT, order included.
    const auto codes = [](std::string_view id) {
        std::vector<std::tuple<int, int, int>> list;
        for (const ParameterCode& c : row(id).extra_codes)
            list.emplace_back(c.discipline, c.category, c.number);
        return list;
    };
    using Codes = std::vector<std::tuple<int, int, int>>;
    EXPECT_EQ(codes("cref"), (Codes{{0, 16, 196}}));
    EXPECT_EQ(codes("perpw"), (Codes{{10, 0, 34}}));
    EXPECT_EQ(codes("dirpw"), (Codes{{10, 0, 14}}));
    // prmsl carries two extra codes, and their order is part of the expectation.
    EXPECT_EQ(codes("prmsl"), (Codes{{0, 3, 0}, {0, 3, 198}}));
    std::size_t with_codes = 0;
    for (const VariableSpec& spec : variable_registry())
        with_codes += spec.extra_codes.empty() ? 0 : 1;
    // The four rows checked above are the only ones with extra codes; any further row with codes
    // raises this count.
    EXPECT_EQ(with_codes, 4u);
}

TEST(VariableRegistry, Alternates) {
    // Each entry lists a row's alternate encodings in stored order as (identity notation, source
    // unit). tcdc is the only row with more than one.
    const std::pair<std::string_view, std::vector<std::pair<std::string_view, std::string_view>>>
        rows[] = {
            {"prate", {{"209/6/1 sfc 102 = 0", "mm/hr"}}},
            {"tp", {{"0/1/52 sfc 1, stat 1", "kg/(m^2*s)"}}},
            {"cref", {{"209/10/0 sfc 102 = 500", "dBZ"}}},
            {"gust", {{"0/2/22 sfc 103 = 10, stat 2", ""}}},
            {"tcdc", {{"0/6/192 sfc 1", "-"}, {"0/6/1 sfc 1", ""}, {"0/6/1 sfc 200", ""}}},
            {"cape", {{"0/7/6 sfc 17", ""}}},
            {"orog", {{"0/3/4 sfc 1", "(m^2)/(s^2)"}}},
            {"lcdc", {{"0/6/3 sfc 1", ""}}},
            {"mcdc", {{"0/6/4 sfc 100 = 80000", ""}}},
            {"hcdc", {{"0/6/5 sfc 100 = 45000", ""}}},
            {"tmpsfc", {{"0/0/17 sfc 1", ""}}},
            {"icetk", {{"10/2/1 sfc 1", ""}}},
        };
    std::size_t with_alternates = 0;
    for (const VariableSpec& spec : variable_registry()) {
        const bool soil = spec.id.starts_with("tsoil") || spec.id.starts_with("soilw");
        // This parses as (empty || soil) ? 0 : 1. Soil rows are excluded because
        // SoilRowsFollowTheirRules already checks their single alternate.
        with_alternates += spec.alternates.empty() || soil ? 0 : 1;
    }
    // Equality with the table size shows that no row outside the table and the soil layers has
    // alternates.
    EXPECT_EQ(with_alternates, std::size(rows));
    for (const auto& [id, expected] : rows) {
        const VariableSpec& spec = row(id);
        // ASSERT before indexing, so a short alternates list cannot be read past its end.
        ASSERT_EQ(spec.alternates.size(), expected.size()) << id;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(notation(spec.alternates[i].identity), expected[i].first) << id;
            EXPECT_EQ(spec.alternates[i].source_unit, expected[i].second) << id;
        }
    }
}

// Every surface value of the registry must be writable as a GRIB2 scaled pair.
TEST(VariableRegistry, EverySurfaceValueIsRepresentable) {
    for (const VariableSpec& spec : variable_registry()) {
        // Checks the main identity and every alternate identity. Identities without a surface
        // value are skipped, since they need no scaled pair.
        std::vector<GribIdentity> identities{spec.identity};
        for (const AlternateEncoding& alternate : spec.alternates)
            identities.push_back(alternate.identity);
        for (const GribIdentity& identity : identities) {
            if (identity.surface_value) {
                EXPECT_TRUE(scaled_surface_value(*identity.surface_value).has_value()) << spec.id;
            }
        }
    }
}

// A row is a temperature exactly when it stores Celsius, and a soil temperature
// exactly when its surface is a soil layer.
TEST(VariableRegistry, QuantityKindsFollowUnitsAndSurfaces) {
    // Quantity kinds follow units and surfaces exactly: is_temperature is true for the °C rows and
    // no others. soil_temperature is the quantity of exactly those temperature rows on surface
    // 106, the tsoil layers. An unknown id is not a temperature.
    constexpr std::uint8_t kSoilLayer = 106;
    for (const VariableSpec& spec : variable_registry()) {
        EXPECT_EQ(is_temperature(spec.id), spec.unit == "°C") << spec.id;
        EXPECT_EQ(spec.quantity == Quantity::soil_temperature,
                  is_temperature(spec.id) && spec.identity.surface_type == kSoilLayer)
            << spec.id;
    }
    EXPECT_FALSE(is_temperature("nosuch"));
}

// The comparison is strict, so a range whose low equals its high also fails.
TEST(VariableRegistry, RangesAreOrdered) {
    for (const VariableSpec& spec : variable_registry())
        EXPECT_LT(spec.range.low, spec.range.high) << spec.id;
}

// ---------------------------------------------------------------------------
// Aerosol identities

TEST(AerosolIdentity, RegistryIdentities) {
    // The six optical-depth rows differ only in aerosol type. All share size interval type 0 with
    // limits (6, 20) and (0, 0), and wavelength interval type 7 with limits (9, 545) and (9, 565).
    const std::pair<std::string_view, std::uint16_t> depths[] = {
        {"aod", 62000},     {"aoddust", 62001}, {"aodsalt", 62008},
        {"aodsulf", 62006}, {"aodorg", 62010},  {"aodbc", 62009},
    };
    for (const auto& [id, type] : depths) {
        const AerosolIdentity expected{type,
                                       0,
                                       7,
                                       ScaledLimit{6, 20},
                                       ScaledLimit{0, 0},
                                       ScaledLimit{9, 545},
                                       ScaledLimit{9, 565}};
        // aerosol is optional; comparing it to a value fails both when it is absent and when any
        // field differs.
        EXPECT_EQ(row(id).aerosol, expected) << id;
    }
    // The particulate rows use wavelength interval type 255 and leave both wavelength limits
    // unset. pm25 and pm10 differ only in the first size limit, and pm10dust differs from pm10
    // only in aerosol type.
    EXPECT_EQ(row("pm25").aerosol,
              (AerosolIdentity{62000, 0, 255, ScaledLimit{7, 25}, ScaledLimit{0, 0}, std::nullopt,
                               std::nullopt}));
    EXPECT_EQ(row("pm10").aerosol,
              (AerosolIdentity{62000, 0, 255, ScaledLimit{6, 10}, ScaledLimit{0, 0}, std::nullopt,
                               std::nullopt}));
    EXPECT_EQ(row("pm10dust").aerosol,
              (AerosolIdentity{62001, 0, 255, ScaledLimit{6, 10}, ScaledLimit{0, 0}, std::nullopt,
                               std::nullopt}));
    std::size_t chemistry = 0;
    for (const VariableSpec& spec : variable_registry()) chemistry += spec.aerosol ? 1 : 0;
    // Nine rows carry aerosol identities: the six optical-depth rows and three particulate rows.
    // The count proves no other row has one.
    EXPECT_EQ(chemistry, 9u);
}

TEST(AerosolIdentity, EqualityComparesPresenceAndValues) {
    // Each change starts from a fresh copy of base, so each EXPECT_NE isolates one field. Dropping
    // an optional wavelength, altering one size limit, or changing the interval type each breaks
    // equality.
    const AerosolIdentity base = *row("aod").aerosol;
    AerosolIdentity other = base;
    EXPECT_EQ(other, base);
    other.second_wavelength = std::nullopt;
    EXPECT_NE(other, base);
    other = base;
    other.first_size = ScaledLimit{6, 21};
    EXPECT_NE(other, base);
    other = base;
    other.wavelength_interval_type = 255;
    EXPECT_NE(other, base);
}

TEST(AerosolIdentity, MetadataBlock) {
    // Keys appear in a fixed order, and each limit is split into a scale factor and a scaled
    // value.
    EXPECT_EQ(
        json::to_compact_json(row("aoddust").aerosol->metadata()),
        R"({"aerosolType":62001,"typeOfSizeInterval":0,"scaleFactorOfFirstSize":6,)"
        R"("scaledValueOfFirstSize":20,"scaleFactorOfSecondSize":0,"scaledValueOfSecondSize":0,)"
        R"("typeOfWavelengthInterval":7,"scaleFactorOfFirstWavelength":9,"scaledValueOfFirstWavelength":545,)"
        R"("scaleFactorOfSecondWavelength":9,"scaledValueOfSecondWavelength":565})");
    // Unset wavelength limits are emitted as JSON null rather than omitted, so the block always
    // has the same eleven keys.
    EXPECT_EQ(
        json::to_compact_json(row("pm25").aerosol->metadata()),
        R"({"aerosolType":62000,"typeOfSizeInterval":0,"scaleFactorOfFirstSize":7,)"
        R"("scaledValueOfFirstSize":25,"scaleFactorOfSecondSize":0,"scaledValueOfSecondSize":0,)"
        R"("typeOfWavelengthInterval":255,"scaleFactorOfFirstWavelength":null,"scaledValueOfFirstWavelength":null,)"
        R"("scaleFactorOfSecondWavelength":null,"scaledValueOfSecondWavelength":null})");
    // A negative scale and a value just below 2^32 come back unchanged, so limit_metadata does not
    // narrow either half.
    const auto [scale, value] = AerosolIdentity::limit_metadata(ScaledLimit{-3, 4294967294});
    EXPECT_EQ(scale, -3);
    EXPECT_EQ(value, 4294967294u);
}

// ---------------------------------------------------------------------------
// Scaled surface values and the id predicates

TEST(ScaledSurfaceValue, SmallestScaleWithinTolerance) {
    // Each case is a value and the scale and scaled integer expected back. The result uses the
    // smallest scale s at which value × 10^s is within tolerance of an integer. For 0.25, scale 1
    // gives 2.5, so scale 2 is needed and gives 25. 5e-10 counts as zero at scale 0. 2e-6 resolves
    // at scale 6, but 1.5e-6, which would need scale 7, is rejected.
    struct Case {
        double value;
        std::int8_t scale;
        std::int64_t scaled;
    };
    const Case cases[] = {{2, 0, 2},        {0.1, 1, 1},         {85000, 0, 85000}, {0.4, 1, 4},
                          {0, 0, 0},        {2e-6, 6, 2},        {0.25, 2, 25},     {-0.5, 1, -5},
                          {1e-9 / 2, 0, 0}, {0.015625, 6, 15625}};
    for (const Case& c : cases) {
        EXPECT_EQ(scaled_surface_value(c.value).value(), (ScaledSurfaceValue{c.scale, c.scaled}))
            << c.value;
    }
    // The error text prints the value in exponent form such as "1.5e-07". NaN and 1e300 must also
    // yield errors rather than a pair.
    EXPECT_EQ(scaled_surface_value(1.5e-7).error(),
              "fixed surface value is not representable: 1.5e-07");
    EXPECT_EQ(scaled_surface_value(1.5e-6).error(),
              "fixed surface value is not representable: 1.5e-06");
    EXPECT_FALSE(scaled_surface_value(std::nan("")).has_value());
    EXPECT_FALSE(scaled_surface_value(1e300).has_value());
}

// An id splits only into a known prefix followed by decimal digits that name a level of that
// family; leading zeros are accepted. A sign, trailing space, uppercase letter, unknown prefix or
// unlisted level is rejected. cat accepts 300 but not 500 or 850, so it is checked against its own
// level list rather than the pressure levels.
TEST(IsobaricVariable, SplitsKnownLevels) {
    struct Case {
        std::string_view id;
        std::optional<IsobaricLevel> expected;
    };
    const Case cases[] = {
        {"thetae850", IsobaricLevel{"thetae", 850}},
        {"hgt1000", IsobaricLevel{"hgt", 1000}},
        {"vqflx200", IsobaricLevel{"vqflx", 200}},
        {"cat300", IsobaricLevel{"cat", 300}},
        {"tmp0850", IsobaricLevel{"tmp", 850}},
        {"cat500", std::nullopt},
        {"cat850", std::nullopt},
        {"tmp2m", std::nullopt},
        {"hgt", std::nullopt},
        {"hgt1", std::nullopt},
        {"tmp600", std::nullopt},
        {"tmp+850", std::nullopt},
        {"tmp-850", std::nullopt},
        {"tmp850 ", std::nullopt},
        {"tmp4294968146", std::nullopt},  // 850 past 2^32
        {"wind850", std::nullopt},
        {"Tmp850", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(isobaric_variable(c.id), c.expected) << c.id;
}

TEST(LevelPredicates, ReflectivityCloudWaterAndStatic) {
    struct Case {
        std::string_view id;
        bool reflectivity, cloud_water;
    };
    // reflectivity_level accepts 19000, 6500 and the leading-zero 0500 but rejects 20000.
    // cloud_water_level accepts 250 and 12000 but rejects 6500 and 13000, so the two height lists
    // differ. A bare prefix, a sign or a unit suffix is rejected by both.
    const Case cases[] = {
        {"refl19000", true, false}, {"refl500", true, false},   {"refl20000", false, false},
        {"refl6500", true, false},  {"clw6500", false, false},  {"clw250", false, true},
        {"clw12000", false, true},  {"clw13000", false, false}, {"refl", false, false},
        {"refl+500", false, false}, {"refl0500", true, false},  {"clw", false, false},
        {"cref", false, false},     {"refl500m", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reflectivity_level(c.id), c.reflectivity) << c.id;
        EXPECT_EQ(cloud_water_level(c.id), c.cloud_water) << c.id;
    }

    // Over the whole registry, each predicate holds exactly for ids with its prefix. orog is the
    // only row that is_static reports.
    for (const VariableSpec& spec : variable_registry()) {
        EXPECT_EQ(reflectivity_level(spec.id), spec.id.starts_with("refl")) << spec.id;
        EXPECT_EQ(cloud_water_level(spec.id), spec.id.starts_with("clw")) << spec.id;
        EXPECT_EQ(is_static(spec.id), spec.id == "orog") << spec.id;
    }
    // hgt1000 shares orog's HGT element but is not static.
    EXPECT_FALSE(is_static("hgt1000"));
}

// parse_level_digits accepts only decimal digits within the full 32-bit range, with leading zeros
// allowed at any length. 2^32, the empty string, a leading sign and trailing letters are all
// rejected.
TEST(ParseLevelDigits, DigitsOnlyWithin32Bits) {
    EXPECT_EQ(parse_level_digits("0"), 0u);
    EXPECT_EQ(parse_level_digits("4294967295"), 4294967295u);
    EXPECT_EQ(parse_level_digits("4294967296"), std::nullopt);
    EXPECT_EQ(parse_level_digits("00000000000000000850"), 850u);
    EXPECT_EQ(parse_level_digits(""), std::nullopt);
    EXPECT_EQ(parse_level_digits("+1"), std::nullopt);
    EXPECT_EQ(parse_level_digits("1a"), std::nullopt);
}

}  // namespace
}  // namespace kiv
