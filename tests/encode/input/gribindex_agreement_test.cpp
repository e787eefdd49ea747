// The header index against the GDAL inspection, on real files written by ecCodes: for
// every variable of the registry, both find the same band at the same times, or both
// find nothing, and their units convert alike.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encode/input/fixture_files.hpp"
#include "encode/input/gribindex.hpp"
#include "encode/input/inspect.hpp"
#include "encode/input/unit_rules.hpp"

namespace kiv {
namespace {

using testing::fixture;

std::vector<std::string> registry_ids() {
    std::vector<std::string> ids;
    for (const VariableSpec& row : variable_registry()) ids.emplace_back(row.id);
    return ids;
}

const FrameEntry* entry_of(const Frame& frame, const std::string& id) {
    for (const FrameEntry& entry : frame)
        if (entry.first == id) return &entry;
    return nullptr;
}

// The same record, and a unit that gives the same conversion of the variable.
void expect_same_record(const std::string& id, const SourceFrame& fast, const SourceFrame& gdal) {
    SCOPED_TRACE(id);
    EXPECT_EQ(fast.path, gdal.path);
    EXPECT_EQ(fast.variable, gdal.variable);
    EXPECT_EQ(fast.band, gdal.band);
    EXPECT_EQ(fast.reference, gdal.reference);
    EXPECT_EQ(fast.valid, gdal.valid);
    EXPECT_EQ(fast.lead, gdal.lead);
    const auto expression = raster_expression(id, fast.unit);
    ASSERT_TRUE(expression.has_value()) << fast.unit << ": " << expression.error().message();
    EXPECT_EQ(*expression, *raster_expression(id, gdal.unit)) << fast.unit << " vs " << gdal.unit;
}

struct Agreement {
    std::size_t both = 0;                // variables both found, with equal records
    std::vector<std::string> fast_only;  // found by the index alone
    std::vector<std::string> gdal_only;  // found by the GDAL inspection alone
};

// A refusal up to the fields it names, which each path names in its own terms.
std::string_view common_text(std::string_view message) {
    return message.substr(0, message.find(": band "));
}

// Every registry variable looked for in `file` both ways, all at once where both calls
// succeed, otherwise variable by variable.
Agreement compare(const std::string& file) {
    SCOPED_TRACE(file);
    const auto path = fixture(file);
    const std::vector<std::string> ids = registry_ids();
    Agreement result;
    auto fast = inspect_grib_fast(path, ids, ids);
    auto gdal = inspect_grib_multi(path, ids, ids);
    const bool joint = fast && gdal;
    for (const std::string& id : ids) {
        const std::vector<std::string> one{id};
        if (!joint) {
            auto fast_one = inspect_grib_fast(path, one, one);
            auto gdal_one = inspect_grib_multi(path, one, one);
            // Refusals (two matches, a bad lead) must be shared, in the same words.
            EXPECT_EQ(fast_one.has_value(), gdal_one.has_value()) << id;
            if (!fast_one && !gdal_one) {
                EXPECT_EQ(common_text(fast_one.error().message()),
                          common_text(gdal_one.error().message()));
            }
            if (!fast_one || !gdal_one) continue;
            fast = std::move(fast_one);
            gdal = std::move(gdal_one);
        }
        const FrameEntry* by_index = entry_of(*fast, id);
        const FrameEntry* by_gdal = entry_of(*gdal, id);
        if (by_index && by_gdal) {
            expect_same_record(id, by_index->second, by_gdal->second);
            ++result.both;
        } else if (by_index) {
            result.fast_only.push_back(id);
        } else if (by_gdal) {
            result.gdal_only.push_back(id);
        }
    }
    return result;
}

using Ids = std::vector<std::string>;

// Both paths judge a field by its numeric identity. The GDAL inspection has no rule for
// apcp, an accumulation the build reads from series inputs only, which the index finds
// by identity. The build cross-checks its first input and falls back to GDAL on any
// difference.
TEST(GribIndexAgreement, BandIdentificationFixtures) {
    struct Case {
        const char* file;
        std::size_t both;
        Ids fast_only, gdal_only;
    };
    const Case cases[] = {
        {"three_bands.grib2", 2, {}, {}},
        {"gfs_surface.grib2", 39, {"apcp"}, {}},
        {"ecmwf_surface.grib2", 6, {}, {}},
        {"waves.grib2", 9, {}, {}},
        {"aerosols.grib2", 9, {}, {}},
        {"radar.grib2", 4, {}, {}},
        {"two_gusts.grib2", 0, {}, {}},
        {"many_fields.grib2", 56, {}, {}},
        // Look-alikes side by side: levels, averages, layers, parameter numbers.
        {"identity_levels", 10, {}, {}},
        {"identity_high_levels", 0, {}, {}},
        {"identity_instant_and_average", 5, {}, {}},
        {"identity_average_only", 1, {}, {}},
        {"identity_layer_and_level", 1, {}, {}},
        {"identity_layer_only", 0, {}, {}},
        {"identity_soil_layers", 5, {}, {}},
        {"identity_deep_soil_only", 0, {}, {}},
        {"identity_soil_numbers", 2, {}, {}},
        {"identity_own_and_alternate", 1, {}, {}},
        {"identity_column_cover", 1, {}, {}},
        {"identity_two_numbers", 2, {}, {}},
    };
    for (const Case& c : cases) {
        const Agreement agreement = compare(c.file);
        EXPECT_EQ(agreement.both, c.both) << c.file;
        EXPECT_EQ(agreement.fast_only, c.fast_only) << c.file;
        EXPECT_EQ(agreement.gdal_only, c.gdal_only) << c.file;
    }
}

TEST(GribIndexAgreement, TemplatesTimeUnitsAndSurfacesMixed) {
    // Templates 4.0, 4.1, 4.2, 4.8, 4.11, 4.12 and 4.48; leads in minutes, three-hour
    // units and hours; extra codes and alternates. The averaged rate is prate_ave only.
    const Agreement agreement = compare("mixed_templates.grib2");
    EXPECT_EQ(agreement.both, 10u);
    EXPECT_EQ(agreement.fast_only, Ids{"apcp"});
    EXPECT_EQ(agreement.gdal_only, Ids{});
}

TEST(GribIndexAgreement, RefusalsOfBothPaths) {
    // Two matching fields, and a lead that is not a whole hour: both paths refuse alike,
    // and name the matching fields each in its own terms after the common text.
    const std::vector<std::string> gust{"gust"}, t2m{"tmp2m"};
    for (const auto& [file, ids] :
         {std::pair{"two_gusts.grib2", gust}, {"half_hour_lead.grib2", t2m}}) {
        const auto path = fixture(file);
        const auto fast = inspect_grib_fast(path, ids, {});
        const auto gdal = inspect_grib_multi(path, ids, {});
        ASSERT_FALSE(fast.has_value()) << file;
        ASSERT_FALSE(gdal.has_value()) << file;
        EXPECT_EQ(common_text(fast.error().message()), common_text(gdal.error().message()));
    }
}

}  // namespace
}  // namespace kiv
