// Both inspections choose one field for a variable, by its numeric identity, on files
// that hold beside it the fields it is easily taken for (tests/fixtures/identity_fixtures.py):
// the same band, or the same refusal, and the band GDAL reads is the field meant.

#include "encode/input/grib_identity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "encode/input/fixture_files.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/gribindex.hpp"
#include "encode/input/inspect.hpp"

namespace kiv {
namespace {

using testing::fixture;

// Field i of a fixture holds 1000 + 100 i plus a ramp of 0.5 per point.
double marker(std::size_t field) {
    return 1000.0 + 100.0 * static_cast<double>(field);
}

std::span<const StatisticalOverride> overrides_of(std::string_view source) {
    return source_spec(source).value()->statistical_overrides;
}

std::string quoted(const std::filesystem::path& path) {
    return fmt::format("{:?}", path.string());
}

struct Case {
    const char* file;
    const char* source;  // whose statistical overrides apply
    const char* id;
    std::optional<std::size_t> field;  // 0-based; none: the variable is refused
    std::string detail{};              // of the refusal, after the count
};

// The refusal both inspections give for a variable found nowhere.
std::string found_none(const Case& c, const std::filesystem::path& path) {
    const VariableSpec& row = *variable_spec(c.id).value();
    return band_count_message(row, c.id, quoted(path), 0, c.detail);
}

// GDAL reads some temperatures in C, 273.15 below their marker, which is no other
// field's marker.
void expect_plane_of_field(const std::filesystem::path& path, std::int64_t band,
                           std::size_t field) {
    const auto dataset = Dataset::open(path);
    ASSERT_TRUE(dataset) << dataset.error().message();
    const auto values = dataset->read_band_f64(static_cast<std::size_t>(band));
    ASSERT_TRUE(values) << values.error().message();
    ASSERT_FALSE(values->empty());
    const double kelvin = std::abs(values->front() - marker(field)) < 1e-3 ? 0.0 : 273.15;
    for (std::size_t i = 0; i < values->size(); ++i)
        ASSERT_NEAR((*values)[i] + kelvin, marker(field) + 0.5 * static_cast<double>(i), 1e-3) << i;
}

TEST(GribIdentity, BothInspectionsChooseTheSameFieldAmongLookAlikes) {
    const Case cases[] = {
        // Each registry level beside the level whose Pa value is its hPa value.
        {"identity_levels", "gfs", "hgt1000", 2},
        {"identity_levels", "gfs", "tmp1000", 3},
        {"identity_levels", "gfs", "hgt700", 6},
        {"identity_levels", "gfs", "tmp700", 7},
        {"identity_levels", "gfs", "hgt500", 10},
        {"identity_levels", "gfs", "tmp500", 11},
        {"identity_levels", "gfs", "hgt300", 14},
        {"identity_levels", "gfs", "tmp300", 15},
        {"identity_levels", "gfs", "hgt200", 18},
        {"identity_levels", "gfs", "tmp200", 19},
        {"identity_levels", "gfs", "rh1000", std::nullopt},
        // The stratospheric levels alone are none of the registry's.
        {"identity_high_levels", "gfs", "hgt1000", std::nullopt},
        {"identity_high_levels", "gfs", "tmp1000", std::nullopt},
        {"identity_high_levels", "gfs", "hgt700", std::nullopt},
        {"identity_high_levels", "gfs", "tmp500", std::nullopt},
        {"identity_high_levels", "gfs", "hgt300", std::nullopt},
        {"identity_high_levels", "gfs", "tmp200", std::nullopt},
        // gfs names no statistics for these: the instantaneous field, in either order.
        {"identity_instant_and_average", "gfs", "prate", 0},
        {"identity_instant_and_average", "gfs", "tcdc", 3},
        {"identity_instant_and_average", "gfs", "crain", 4},
        {"identity_instant_and_average", "gfs", "dswrf", 7},
        // cfs carries prate, tcdc and dswrf as averages; crain it names no statistics for.
        {"identity_instant_and_average", "cfs", "prate", 1},
        {"identity_instant_and_average", "cfs", "tcdc", 2},
        {"identity_instant_and_average", "cfs", "dswrf", 6},
        {"identity_instant_and_average", "cfs", "crain", 4},
        {"identity_instant_and_average", "gfs", "prate_ave", 1},  // an average by its row
        {"identity_average_only", "cfs", "prate", 0},
        {"identity_average_only", "cfs", "tcdc", 1},
        {"identity_average_only", "cfs", "dswrf", 3},
        {"identity_average_only", "gfs", "prate", std::nullopt,
         "only an average of PRATE is present (band 1)"},
        {"identity_average_only", "gfs", "tcdc", std::nullopt,
         "only an average of TCDC is present (band 2)"},
        {"identity_average_only", "gfs", "crain", std::nullopt,
         "only an average of CRAIN is present (band 3)"},
        {"identity_average_only", "cfs", "crain", std::nullopt,
         "only an average of CRAIN is present (band 3)"},
        // A layer from 500 to 300 hPa is not the 300 hPa level.
        {"identity_layer_and_level", "gfs", "tmp300", 1},
        {"identity_layer_only", "gfs", "tmp300", std::nullopt},
        {"identity_layer_only", "gfs", "tmp500", std::nullopt},
        // Each soil layer ends where the next begins, the fourth at 2 m; 0-2 m is none.
        {"identity_soil_layers", "gfs", "soilw1", 1},
        {"identity_soil_layers", "gfs", "soilw2", 2},
        {"identity_soil_layers", "gfs", "soilw3", 3},
        {"identity_soil_layers", "gfs", "soilw4", 4},
        {"identity_soil_layers", "gfs", "tsoil1", 5},
        {"identity_soil_layers", "gfs", "tsoil2", std::nullopt},
        {"identity_deep_soil_only", "gfs", "soilw1", std::nullopt},
        {"identity_deep_soil_only", "gfs", "tsoil1", std::nullopt},
        {"identity_soil_numbers", "ecmwf", "tsoil1", 1},
        {"identity_soil_numbers", "ecmwf", "tsoil2", 0},
        // The variable's own identity wins over an alternate one, which serves alone.
        {"identity_own_and_alternate", "gfs", "tcdc", 1},
        // An identity that names a kind of surface, not a level, takes a layer from it.
        {"identity_column_cover", "ecmwf", "tcdc", 0},
        // One element name, two parameter numbers: the registry's number decides.
        {"identity_two_numbers", "gfs", "hpbl", 1},
        {"identity_two_numbers", "gfs", "crain", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.file, c.source, c.id));
        const auto path = fixture(c.file);
        const std::vector<std::string> ids{c.id};
        const auto overrides = overrides_of(c.source);
        const auto fast = inspect_grib_fast(path, ids, {}, overrides);
        const auto gdal = inspect_grib_multi(path, ids, {}, overrides);
        if (!c.field) {
            ASSERT_FALSE(fast.has_value());
            ASSERT_FALSE(gdal.has_value());
            EXPECT_EQ(fast.error().message(), found_none(c, path));
            EXPECT_EQ(gdal.error().message(), found_none(c, path));
            continue;
        }
        ASSERT_TRUE(fast.has_value()) << fast.error().message();
        ASSERT_TRUE(gdal.has_value()) << gdal.error().message();
        const SourceFrame& by_index = fast->front().second;
        const SourceFrame& by_gdal = gdal->front().second;
        EXPECT_EQ(by_index.band, static_cast<std::int64_t>(*c.field + 1));
        EXPECT_EQ(by_gdal.band, by_index.band);
        EXPECT_EQ(by_gdal.valid, by_index.valid);
        expect_plane_of_field(path, by_gdal.band, *c.field);
    }
}

TEST(GribIdentity, AFieldFoundTwiceIsNamedByBothInspections) {
    // Two copies of one gust: GDAL's refusal names each band's level and description,
    // the index's each band.
    const auto path = fixture("two_gusts.grib2");
    const std::vector<std::string> ids{"gust"};
    const auto fast = inspect_grib_fast(path, ids, {});
    const auto gdal = inspect_grib_multi(path, ids, {});
    ASSERT_FALSE(fast.has_value());
    ASSERT_FALSE(gdal.has_value());
    const std::string part =
        fmt::format("expected exactly one GUST band for gust in {}, found 2", quoted(path));
    EXPECT_EQ(fast.error().message(), part + ": band 1 and band 2");
    const auto dataset = Dataset::open(path);
    ASSERT_TRUE(dataset);
    const auto bands = dataset->bands();
    ASSERT_TRUE(bands);
    ASSERT_EQ(bands->size(), 2u);
    std::vector<std::string> labels;
    for (const BandInfo& band : *bands) {
        labels.push_back(fmt::format("band {} ({}, {})", band.band,
                                     band.item("GRIB_SHORT_NAME").value_or(""), band.description));
    }
    EXPECT_EQ(gdal.error().message(), fmt::format("{}: {} and {}", part, labels[0], labels[1]));
    EXPECT_NE(labels[0].find("0-SFC"), std::string::npos) << labels[0];
}

TEST(GribIdentity, StatisticallyProcessedFieldsAreNamedByTheirKind) {
    const VariableSpec& prate = *variable_spec("prate").value();
    const std::pair<std::uint64_t, std::uint8_t> processed[] = {{4, 0}, {9, 2}, {11, 0}};
    EXPECT_EQ(only_statistics_detail(prate, std::span(processed).first(1)),
              "only an average of PRATE is present (band 4)");
    EXPECT_EQ(only_statistics_detail(prate, processed),
              "only an average or a maximum of PRATE is present (bands 4, 9, 11)");
    EXPECT_EQ(only_statistics_detail(prate, {}), "");
}

}  // namespace
}  // namespace kiv
