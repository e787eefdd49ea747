#include "encode/driver/bundles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kiv {
namespace {

using Ids = std::vector<std::string>;

const SourceSpec& source(std::string_view id) {
    return *find_source(id);
}

bool has(const Ids& ids, std::string_view id) {
    return std::ranges::find(ids, id) != ids.end();
}

TEST(BundleIds, PublishedAndReadVariables) {
    struct Case {
        std::string_view bundle;
        Ids published;
        Ids read;
    };
    const Case cases[] = {
        {"tmp2m", {"tmp2m"}, {"tmp2m"}},
        {"wind10m", {"ugrd10m", "vgrd10m"}, {"ugrd10m", "vgrd10m"}},
        {"qflux850", {"uqflx850", "vqflx850"}, {"spfh850", "ugrd850", "vgrd850"}},
        {"ptype", {"ptype"}, {"crain", "cfrzr", "cicep", "csnow"}},
        {"thetae850", {"thetae850"}, {"tmp850", "spfh850"}},
    };
    const SourceSpec& gfs = *find_source("gfs");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        EXPECT_EQ(bundle_variable_ids(c.bundle), c.published);
        EXPECT_EQ(bundle_input_ids(gfs.variables, c.bundle), c.read);
    }
}

TEST(BundleIds, PrecipitationRateReadsWhatTheSourceCarries) {
    struct Case {
        std::string_view source;
        std::string read;
    };
    const Case cases[] = {
        {"gfs", "prate"},       {"mrms", "prate"},   {"ecmwf", "tp"},  {"aifs", "tp"},
        {"sflux", "prate_ave"}, {"ifshres", "apcp"}, {"brin", "apcp"}, {"cfs", "prate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const SourceSpec& spec = *find_source(c.source);
        EXPECT_EQ(bundle_input_ids(spec.variables, "prate"), Ids{c.read});
        // The published id stays the rate, whatever is read.
        EXPECT_EQ(bundle_variable_ids("prate"), Ids{"prate"});
    }
    // The raw precipitation makes its rate optional at the analysis where it is missing there.
    const Ids scalars = {"tmp2m", "prate"};
    EXPECT_EQ(analysis_optional_ids(*find_source("ifshres"), scalars), Ids{"prate"});
}

TEST(BundleIds, VolumesListTheirLevelsByHeight) {
    const Ids cloud = bundle_variable_ids("cloud3d");
    const Ids reflectivity = bundle_variable_ids("refl3d");
    ASSERT_EQ(cloud.size(), 24u);
    ASSERT_EQ(reflectivity.size(), 33u);
    EXPECT_EQ(reflectivity.front(), "refl500");
    EXPECT_TRUE(has(reflectivity, "refl19000"));
    EXPECT_FALSE(has(cloud, "clw6500"));
    auto height = [](std::string_view id, std::size_t prefix) {
        return std::stoul(std::string(id.substr(prefix)));
    };
    for (std::size_t i = 1; i < reflectivity.size(); ++i)
        EXPECT_LT(height(reflectivity[i - 1], 4), height(reflectivity[i], 4));
    for (std::size_t i = 1; i < cloud.size(); ++i)
        EXPECT_LT(height(cloud[i - 1], 3), height(cloud[i], 3));
}

TEST(PublishedBundles, ScalarsFirstThenBundlesWhoseInputsTheFilesCarry) {
    const SourceSpec& gfs = source("gfs");
    const Ids published = published_bundle_ids(gfs);
    ASSERT_GE(published.size(), gfs.scalar_bundles.size());
    EXPECT_TRUE(
        std::equal(gfs.scalar_bundles.begin(), gfs.scalar_bundles.end(), published.begin()));
    EXPECT_EQ(published[gfs.scalar_bundles.size()], "wind10m");
    EXPECT_TRUE(has(published, "qflux850"));
    EXPECT_TRUE(has(published, "wave"));

    // A vector whose inputs the files lack is not published.
    static constexpr std::string_view variables[] = {"tmp2m", "ugrd10m", "vgrd10m", "ugrd850"};
    static constexpr std::string_view scalars[] = {"tmp2m"};
    static constexpr std::string_view vectors[] = {"wind10m", "wind850", "qflux850"};
    const SourceSpec partial{.id = "partial",
                             .dataset = "Partial",
                             .variables = variables,
                             .scalar_bundles = scalars,
                             .vector_bundles = vectors};
    EXPECT_EQ(published_bundle_ids(partial), (Ids{"tmp2m", "wind10m"}));
}

TEST(AnalysisOptional, DerivedRateAndInputsAbsentAtTheAnalysis) {
    const Ids scalars = {"tmp2m", "prate", "gust", "tcdc"};
    EXPECT_EQ(analysis_optional_ids(source("ecmwf"), scalars), (Ids{"prate", "gust"}));
    EXPECT_EQ(analysis_optional_ids(source("gfs"), scalars), Ids{});
}

TEST(GridFamily, VariablesOfAGriddedFamilyLieOnItsGrid) {
    const SourceSpec& cfs = source("cfs");
    EXPECT_EQ(variable_grid_family(cfs, "tmp850"), std::optional<std::string_view>("pgb"));
    EXPECT_EQ(variable_grid_family(cfs, "tmp2m"), std::nullopt);
    // A family without a grid of its own ships primary-grid variables.
    EXPECT_EQ(variable_grid_family(source("gfs"), "htsgw"), std::nullopt);
    EXPECT_EQ(bundle_grid_family(cfs, "qflux850").value(), std::optional<std::string_view>("pgb"));
    EXPECT_EQ(bundle_grid_family(cfs, "wind10m").value(), std::nullopt);
}

// A published plane lies where its bundle's inputs lie: cfs derives its water vapour
// fluxes from pressure-level fields, though no family lists the flux components.
TEST(GridFamily, APlaneLiesOnTheGridOfTheBundlePublishingIt) {
    const SourceSpec& cfs = source("cfs");
    using Family = std::optional<std::string_view>;
    const std::pair<std::string_view, Family> cases[] = {
        {"uqflx850", "pgb"},      // derived from ugrd850, vgrd850 and spfh850
        {"vqflx500", "pgb"},      //
        {"ugrd850", "pgb"},       // read, and published by wind850
        {"spfh850", "pgb"},       // read only: the family that lists it
        {"tmp2m", std::nullopt},  // the primary file's
        {"ugrd10m", std::nullopt},
    };
    for (const auto& [id, family] : cases)
        EXPECT_EQ(plane_grid_family(cfs, id).value(), family) << id;
    // The wave components come from a family without a grid of its own.
    EXPECT_EQ(plane_grid_family(source("gfs"), "uwave").value(), std::nullopt);
}

TEST(GridFamily, ABundleReadingTwoGridsIsRefused) {
    static constexpr std::string_view upper[] = {"tmp850", "ugrd850", "vgrd850"};
    static constexpr FamilySpec families[] = {{"upper", GridShape{4, 4, 2, 2}, upper}};
    const SourceSpec split{.id = "split", .dataset = "Split", .families = families};
    // thetae850 reads tmp850 (upper family) then spfh850 (primary file).
    EXPECT_EQ(bundle_grid_family(split, "thetae850").error().message(),
              "the thetae850 bundle of Split reads the primary file: every variable of a bundle "
              "must be on one grid");
    // qflux850 reads spfh850 (primary file) first, then the upper family's winds.
    EXPECT_EQ(bundle_grid_family(split, "qflux850").error().message(),
              "the qflux850 bundle of Split reads upper: every variable of a bundle must be on "
              "one grid");
}

}  // namespace
}  // namespace kiv
