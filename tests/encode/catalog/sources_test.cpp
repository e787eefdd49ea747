/*
 * Tests the source catalogue by checking every SourceSpec against hand-written expected tables:
 * scalar columns, lists, counts, satellite bands, per-source overrides and families. The table
 * checks pair rows with catalogue entries by index, so the tables must stay in catalogue order. A
 * second group rebuilds each bundle's inputs and outputs from the bundle naming rules in
 * bundle_shape, and checks them against the variable registry, the carried variables and the
 * codebooks. The remaining tests cover family_grid and family_frame_path. They also parse each
 * forecast source's printed schedule text into an hour axis and compare forecast_hours against it
 * for every hour near the axis and every cycle.
 */
#include "encode/catalog/sources.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "encode/catalog/variables.hpp"

namespace kiv {
namespace {

using namespace std::string_view_literals;

// Looks an id up with find_source and throws when it is absent, so a misspelled id in a test table
// fails that test with the id in the message instead of dereferencing null.
const SourceSpec& source(std::string_view id) {
    const SourceSpec* spec = find_source(id);
    if (spec == nullptr) throw std::runtime_error(fmt::format("no source {}", id));
    return *spec;
}

// Linear search over any catalogue list; true when the id appears at least once.
bool has(std::span<const std::string_view> list, std::string_view id) {
    return std::ranges::find(list, id) != list.end();
}

// ---------------------------------------------------------------------------
// The scalar columns of the catalogue

struct CatalogueRow {
    // Each field is compared against the SourceSpec member of the same name in
    // ScalarColumnsInTableOrder.
    std::string_view id;
    std::string_view dataset;
    std::string_view product;
    // Compared whole through GridShape's equality, so all four numbers must match.
    GridShape grid;
    std::int64_t first_hour;
    // Only brin has no latest file in this table.
    std::optional<std::string_view> latest_file;
    std::string_view flags;  // names of the set flags, space separated
};

// One row per source in the exact order source_catalogue() returns them, because the test pairs
// rows by index. The flags text must list names in the order flags_of emits them (accumulation,
// average, interval, observation, netcdf), so ifshres is "interval netcdf" and never "netcdf
// interval".
const CatalogueRow kCatalogueRows[] = {
    {"gfs", "GFS", "pgrb2.0p25", {1440, 721, 48, 52}, 0, "latest.json", ""},
    {"ecmwf", "ECMWF", "ifs-0p25", {1440, 721, 48, 52}, 0, "latest-ecmwf.json", "accumulation"},
    {"aifs",
     "AIFS",
     "aifs-single-0p25",
     {1440, 721, 48, 52},
     0,
     "latest-aifs.json",
     "accumulation"},
    {"ifshres",
     "ECMWF-HRES",
     "ifs-hres-0p1",
     {3600, 1801, 90, 95},
     0,
     "latest-ifshres.json",
     "interval netcdf"},
    {"sflux", "GFS-SFLUX", "sfluxgrb", {3072, 1536, 96, 96}, 0, "latest-sflux.json", "average"},
    {"hrrr", "HRRR", "wrfsfc", {2441, 1051, 64, 64}, 0, "latest-hrrr.json", ""},
    {"gefsaero",
     "GEFS-AEROSOLS",
     "chem-a2d-0p25",
     {1440, 721, 48, 52},
     0,
     "latest-gefsaero.json",
     ""},
    {"cfs", "CFSv2", "time-grib-01", {384, 190, 96, 95}, 6, "latest-cfs.json", ""},
    {"brin", "BRIN-WRF", "nest", {79, 61, 64, 64}, 1, std::nullopt, "interval netcdf"},
    {"cma",
     "CMA-RADAR",
     "l3-mst-cref",
     {1792, 1024, 64, 64},
     0,
     "latest-cma.json",
     "observation netcdf"},
    {"mrms", "NOAA-MRMS", "conus-cref", {3500, 1750, 64, 64}, 0, "latest-mrms.json", "observation"},
    {"mrms3d",
     "NOAA-MRMS3D",
     "conus-refl3d",
     {1400, 700, 50, 50},
     0,
     "latest-mrms3d.json",
     "observation"},
    {"jma",
     "JMA-HRPNS",
     "japan-prate",
     {5600, 5000, 128, 128},
     0,
     "latest-jma.json",
     "observation netcdf"},
    {"himawari",
     "HIMAWARI",
     "ahi-fldk-0p04",
     {3000, 3000, 64, 64},
     0,
     "latest-himawari.json",
     "observation netcdf"},
    {"himawarijp",
     "HIMAWARI-JP",
     "ahi-japan-0p01",
     {2600, 2200, 64, 64},
     0,
     "latest-himawarijp.json",
     "observation netcdf"},
    {"goeseast",
     "GOES-EAST",
     "abi-fldk-0p04",
     {3000, 3000, 64, 64},
     0,
     "latest-goeseast.json",
     "observation netcdf"},
    {"goeswest",
     "GOES-WEST",
     "abi-fldk-0p04",
     {3000, 3000, 64, 64},
     0,
     "latest-goeswest.json",
     "observation netcdf"},
    {"meteosat",
     "METEOSAT",
     "fci-fldk-0p04",
     {3000, 3000, 64, 64},
     0,
     "latest-meteosat.json",
     "observation netcdf"},
    {"aurora",
     "SWPC-AURORA",
     "ovation-aurora-1p00",
     {360, 181, 12, 13},
     0,
     "latest-aurora.json",
     "observation netcdf"},
};

// Rebuilds the flags column from the five boolean members in a fixed order, joined by single
// spaces. A source with no flag set yields "", which matches rows such as gfs and hrrr.
std::string flags_of(const SourceSpec& spec) {
    std::vector<std::string_view> names;
    if (spec.precipitation_from_accumulation) names.push_back("accumulation");
    if (spec.precipitation_from_average) names.push_back("average");
    if (spec.interval_precipitation) names.push_back("interval");
    if (spec.observation) names.push_back("observation");
    if (spec.netcdf_series) names.push_back("netcdf");
    return fmt::format("{}", fmt::join(names, " "));
}

TEST(SourceCatalogue, ScalarColumnsInTableOrder) {
    const auto catalogue = source_catalogue();
    // Asserted rather than expected, so a size mismatch stops the test before kCatalogueRows is
    // indexed past its end.
    ASSERT_EQ(catalogue.size(), std::size(kCatalogueRows));
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const SourceSpec& spec = catalogue[i];
        const CatalogueRow& row = kCatalogueRows[i];
        // Labels every failure inside the loop with the source id, because the rows are otherwise
        // anonymous.
        SCOPED_TRACE(row.id);
        EXPECT_EQ(spec.id, row.id);
        EXPECT_EQ(spec.dataset, row.dataset);
        EXPECT_EQ(spec.product, row.product);
        EXPECT_EQ(spec.grid, row.grid);
        EXPECT_EQ(spec.first_hour, row.first_hour);
        EXPECT_EQ(spec.latest_file, row.latest_file);
        EXPECT_EQ(flags_of(spec), row.flags);
        // The same six-hour value is required of every source, forecast and observation alike.
        EXPECT_EQ(spec.bucket_hours, 6u);
        // Observation sources have no schedule; forecast sources have one.
        EXPECT_EQ(spec.schedule.empty(), spec.observation);
        // The observation parameters exist exactly on observation sources.
        EXPECT_EQ(spec.observation_params.first.has_value(), spec.observation);
        EXPECT_EQ(spec.observation_params.second.has_value(), spec.observation);
    }
}

// Every raw precipitation form is a registry variable that some source carries
// and no source publishes as it is: a build turns it into prate.
TEST(SourceCatalogue, PrecipitationSourcesAreCarriedButNeverPublished) {
    // For each raw form, carried is OR-ed across all sources, so one carrying source is enough.
    // Every source, however, is checked not to list the raw form as a scalar bundle.
    for (const std::string_view raw : precipitation_sources()) {
        EXPECT_NE(find_variable(raw), nullptr) << raw;
        bool carried = false;
        for (const SourceSpec& spec : source_catalogue()) {
            carried = carried || has(spec.variables, raw);
            EXPECT_FALSE(has(spec.scalar_bundles, raw)) << spec.id << " " << raw;
        }
        EXPECT_TRUE(carried) << raw;
    }
}

// A bundle without a poster is still one some source publishes.
TEST(SourceCatalogue, PosterlessBundlesArePublished) {
    // Collects scalar bundle ids from all sources into a set, so an id published by several
    // sources counts once.
    std::set<std::string_view> published;
    for (const SourceSpec& spec : source_catalogue())
        published.insert(spec.scalar_bundles.begin(), spec.scalar_bundles.end());
    std::size_t posterless = 0;
    for (const std::string_view id : published) posterless += has_poster(id) ? 0 : 1;
    // Guards the last loop: at least one published id must lack a poster, so the published branch
    // of the check is actually exercised.
    EXPECT_GT(posterless, 0u);
    // Each registry variable must be published as a scalar bundle by some source or have a poster;
    // a variable with neither fails here.
    for (const VariableSpec& row : variable_registry())
        EXPECT_TRUE(published.contains(row.id) || has_poster(row.id)) << row.id;
}

TEST(SourceCatalogue, LookupById) {
    for (const SourceSpec& spec : source_catalogue()) {
        // Both lookups must return the catalogue's own entry, compared by address, so neither
        // hands back a copy.
        EXPECT_EQ(find_source(spec.id), &spec);
        EXPECT_EQ(source_spec(spec.id).value(), &spec);
    }
    // "GFS" is the gfs entry's dataset name, not its id, so lookup neither falls back to dataset
    // names nor ignores case.
    EXPECT_EQ(find_source("GFS"), nullptr);
    // The error text is "unsupported model: " followed by the id as given. An empty id therefore
    // leaves a trailing space.
    EXPECT_EQ(source_spec("icon").error(), "unsupported model: icon");
    EXPECT_EQ(source_spec("").error(), "unsupported model: ");
}

// Rows list the sources whose optional scalars are set. gfs stands for the forecast sources, where
// all three are empty, and sources missing from the table are not checked by the first loop.
TEST(SourceCatalogue, OptionalScalars) {
    struct Row {
        std::string_view id;
        std::optional<std::int64_t> first;
        std::optional<std::int64_t> quantum;
        std::optional<std::uint64_t> thin;
    };
    // Only mrms (2) and mrms3d (5) carry a thin factor among the listed sources.
    const Row rows[] = {
        {"cma", 3, 360, {}},      {"mrms", 3, 120, 2},      {"mrms3d", 3, 600, 5},
        {"jma", 3, 300, {}},      {"himawari", 6, 600, {}}, {"himawarijp", 3, 600, {}},
        {"goeseast", 6, 600, {}}, {"goeswest", 6, 600, {}}, {"meteosat", 24, 3600, {}},
        {"aurora", 12, 300, {}},  {"gfs", {}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const SourceSpec& spec = source(row.id);
        EXPECT_EQ(spec.observation_params.first, row.first);
        EXPECT_EQ(spec.observation_params.second, row.quantum);
        EXPECT_EQ(spec.thin_factor, row.thin);
    }
    // Each of these three members is set on exactly one source, so adding it to a second source
    // fails here.
    for (const SourceSpec& spec : source_catalogue()) {
        SCOPED_TRACE(spec.id);
        EXPECT_EQ(spec.series_name.has_value(), spec.id == "ifshres");
        EXPECT_EQ(spec.resample_step.has_value(), spec.id == "hrrr");
        EXPECT_EQ(spec.bbox.has_value(), spec.id == "himawarijp");
    }
    EXPECT_EQ(source("ifshres").series_name, "ecmwf_ifs");
    EXPECT_EQ(source("hrrr").resample_step, 0.03);
    const BoundingBox box = *source("himawarijp").bbox;
    // Copied into vectors so a failure prints all four edges together, in west, south, east, north
    // order.
    EXPECT_EQ((std::vector{box.west, box.south, box.east, box.north}),
              (std::vector<double>{122, 24, 148, 46}));
}

// Ladder and required bundles are compared in order with ranges::equal, so reordering either list
// fails. brin is the only source with an empty ladder.
TEST(SourceCatalogue, LaddersAndRequiredBundles) {
    struct Row {
        std::string_view id;
        std::vector<std::uint64_t> ladder;
        std::vector<std::string_view> required;
    };
    const Row rows[] = {
        {"gfs", {2}, {"tmp2m", "prate"}},
        {"ecmwf", {2}, {"tmp2m", "prate"}},
        {"aifs", {2}, {"tmp2m", "prate"}},
        {"ifshres", {2, 4}, {"tmp2m", "prate"}},
        {"sflux", {2}, {"tmp2m", "prate"}},
        {"hrrr", {2}, {"tmp2m", "prate"}},
        {"gefsaero", {2}, {"aod"}},
        {"cfs", {2}, {"tmp2m", "prate"}},
        {"brin", {}, {"tmp2m"}},
        {"cma", {2}, {"cref"}},
        {"mrms", {2}, {"cref"}},
        {"mrms3d", {2}, {"refl3d"}},
        {"jma", {2}, {"prate"}},
        {"himawari", {2, 4, 8}, {"ir104"}},
        {"himawarijp", {2, 4, 8}, {"ir104"}},
        {"goeseast", {2, 4, 8}, {"ir104"}},
        {"goeswest", {2, 4, 8}, {"ir104"}},
        {"meteosat", {2, 4, 8}, {"ir104"}},
        {"aurora", {2}, {"aurora"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const SourceSpec& spec = source(row.id);
        EXPECT_TRUE(std::ranges::equal(spec.ladder, row.ladder));
        EXPECT_TRUE(std::ranges::equal(spec.required_bundles, row.required));
    }
}

// These counts repeat the sizes of the kListContents strings. Changing a list means updating both
// tables. For example, cfs's 40 variables are its 9 primary ids plus the 31 pgb family ids checked
// in Families.
TEST(SourceCatalogue, ListedCounts) {
    struct Row {
        std::string_view id;
        std::size_t variables, scalars, vectors, composites, volumes;
    };
    const Row rows[] = {
        {"gfs", 88, 65, 14, 0, 0},    {"ecmwf", 67, 51, 11, 0, 0},  {"aifs", 35, 26, 6, 0, 0},
        {"ifshres", 16, 14, 1, 0, 0}, {"sflux", 6, 4, 1, 0, 0},     {"hrrr", 29, 19, 5, 0, 0},
        {"gefsaero", 9, 9, 0, 0, 0},  {"cfs", 40, 20, 12, 0, 0},    {"brin", 40, 12, 2, 0, 1},
        {"cma", 1, 1, 0, 0, 0},       {"mrms", 2, 2, 0, 0, 0},      {"mrms3d", 33, 0, 0, 0, 1},
        {"jma", 1, 1, 0, 0, 0},       {"himawari", 10, 2, 0, 4, 0}, {"himawarijp", 9, 2, 0, 2, 0},
        {"goeseast", 9, 2, 0, 4, 0},  {"goeswest", 9, 2, 0, 4, 0},  {"meteosat", 8, 2, 0, 2, 0},
        {"aurora", 1, 1, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const SourceSpec& spec = source(row.id);
        EXPECT_EQ(spec.variables.size(), row.variables);
        EXPECT_EQ(spec.scalar_bundles.size(), row.scalars);
        EXPECT_EQ(spec.vector_bundles.size(), row.vectors);
        EXPECT_EQ(spec.composite_bundles.size(), row.composites);
        EXPECT_EQ(spec.volume_bundles.size(), row.volumes);
    }
}

// Every list of every source, in order, as space-separated ids.
struct ListContents {
    // Each text field is the matching SourceSpec list joined with single spaces, and "" stands for
    // an empty list.
    std::string_view id;
    std::string_view variables, scalars, vectors, composites, volumes;
};

// Long lists are split into adjacent string literals that the compiler concatenates. Wherever a
// split falls between two ids, the earlier piece ends with one space. An edit that drops or
// doubles that space changes the text compared with joined() and fails the test.
const ListContents kListContents[] = {
    {"gfs",
     "tmp2m prate ugrd10m vgrd10m prmsl hgt1000 hgt925 hgt850 hgt700 hgt500 hgt300 hgt250 hgt200 "
     "tmp1000 "
     "tmp925 tmp850 tmp700 tmp500 tmp300 tmp250 tmp200 rh1000 rh925 rh850 rh700 rh500 rh300 rh250 "
     "rh200 "
     "spfh850 ugrd1000 vgrd1000 ugrd925 vgrd925 ugrd850 vgrd850 ugrd700 vgrd700 ugrd500 vgrd500 "
     "ugrd300 "
     "vgrd300 ugrd250 vgrd250 ugrd200 vgrd200 ugrd100m vgrd100m gust tcdc lcdc mcdc hcdc cape cin "
     "vis "
     "dpt2m aptmp2m pwat hpbl crain cfrzr cicep csnow vvel850 vvel700 vvel500 tmpsfc icec icetk "
     "orog "
     "tsoil1 tsoil2 tsoil3 tsoil4 soilw1 soilw2 soilw3 soilw4 htsgw perpw dirpw wvhgt wvper wvdir "
     "swhgt "
     "swper swdir",
     "tmp2m prate ptype prmsl hgt1000 hgt925 hgt850 hgt700 hgt500 hgt300 hgt250 hgt200 tmp1000 "
     "tmp925 "
     "tmp850 tmp700 tmp500 tmp300 tmp250 tmp200 rh1000 rh925 rh850 rh700 rh500 rh300 rh250 rh200 "
     "gust "
     "tcdc lcdc mcdc hcdc cape cin vis dpt2m aptmp2m pwat hpbl vvel850 vvel700 vvel500 thetae850 "
     "cat300 "
     "cat250 cat200 tmpsfc icec icetk htsgw perpw wvhgt wvper swhgt swper tsoil1 tsoil2 tsoil3 "
     "tsoil4 "
     "soilw1 soilw2 soilw3 soilw4 orog",
     "wind10m wind100m wind1000 wind925 wind850 wind700 wind500 wind300 wind250 wind200 qflux850 "
     "wave "
     "windwave swell",
     "", ""},
    {"ecmwf",
     "tmp2m tp ugrd10m vgrd10m prmsl hgt1000 hgt925 hgt850 hgt700 hgt500 hgt300 hgt250 hgt200 "
     "tmp1000 "
     "tmp925 tmp850 tmp700 tmp500 tmp300 tmp250 tmp200 rh1000 rh925 rh850 rh700 rh500 rh300 rh250 "
     "rh200 "
     "spfh850 ugrd1000 vgrd1000 ugrd925 vgrd925 ugrd850 vgrd850 ugrd700 vgrd700 ugrd500 vgrd500 "
     "ugrd300 "
     "vgrd300 ugrd250 vgrd250 ugrd200 vgrd200 gust tcdc cape dpt2m vvel850 vvel700 vvel500 tmpsfc "
     "icetk "
     "orog tsoil1 tsoil2 tsoil3 tsoil4 soilw1 soilw2 soilw3 soilw4 htsgw perpw dirpw",
     "tmp2m prate prmsl hgt1000 hgt925 hgt850 hgt700 hgt500 hgt300 hgt250 hgt200 tmp1000 tmp925 "
     "tmp850 "
     "tmp700 tmp500 tmp300 tmp250 tmp200 rh1000 rh925 rh850 rh700 rh500 rh300 rh250 rh200 gust "
     "tcdc cape "
     "dpt2m vvel850 vvel700 vvel500 thetae850 cat300 cat250 cat200 tmpsfc icetk htsgw perpw tsoil1 "
     "tsoil2 "
     "tsoil3 tsoil4 soilw1 soilw2 soilw3 soilw4 orog",
     "wind10m wind1000 wind925 wind850 wind700 wind500 wind300 wind250 wind200 qflux850 wave", "",
     ""},
    {"aifs",
     "tmp2m tp ugrd10m vgrd10m prmsl hgt850 hgt700 hgt500 hgt250 tmp925 tmp850 tmp500 spfh850 "
     "ugrd925 "
     "vgrd925 ugrd850 vgrd850 ugrd250 vgrd250 tcdc lcdc mcdc hcdc dpt2m vvel850 vvel700 vvel500 "
     "tmpsfc "
     "orog tsoil1 tsoil2 soilw1 soilw2 htsgw dirpw",
     "tmp2m prate prmsl hgt850 hgt700 hgt500 hgt250 tmp925 tmp850 tmp500 tcdc lcdc mcdc hcdc dpt2m "
     "vvel850 vvel700 vvel500 thetae850 tmpsfc htsgw tsoil1 tsoil2 soilw1 soilw2 orog",
     "wind10m wind925 wind850 wind250 qflux850 wave", "", ""},
    {"ifshres",
     "tmp2m apcp ugrd10m vgrd10m dswrf prmsl gust tcdc lcdc mcdc hcdc cape dpt2m vis tmpsfc icetk",
     "tmp2m prate dswrf prmsl gust tcdc lcdc mcdc hcdc cape vis dpt2m tmpsfc icetk", "wind10m", "",
     ""},
    {"sflux", "tmp2m prate_ave ugrd10m vgrd10m dswrf orog", "tmp2m prate dswrf orog", "wind10m", "",
     ""},
    {"hrrr",
     "tmp2m prate ugrd10m vgrd10m ugrd80m vgrd80m prmsl hgt850 hgt700 hgt500 tmp925 tmp850 tmp500 "
     "ugrd925 "
     "vgrd925 ugrd850 vgrd850 ugrd250 vgrd250 gust tcdc lcdc mcdc hcdc cape vis dpt2m cref orog",
     "tmp2m prate prmsl hgt850 hgt700 hgt500 tmp925 tmp850 tmp500 gust tcdc lcdc mcdc hcdc cape "
     "vis dpt2m "
     "cref orog",
     "wind10m wind80m wind925 wind850 wind250", "", ""},
    {"gefsaero", "aod aoddust aodsalt aodsulf aodorg aodbc pm25 pm10 pm10dust",
     "aod aoddust aodsalt aodsulf aodorg aodbc pm25 pm10 pm10dust", "", "", ""},
    {"cfs",
     "tmp2m prate ugrd10m vgrd10m tcdc dswrf tmpsfc icec icetk prmsl hgt1000 hgt850 hgt700 hgt500 "
     "hgt200 "
     "tmp1000 tmp850 tmp700 tmp500 tmp250 tmp200 ugrd1000 vgrd1000 ugrd925 vgrd925 ugrd850 vgrd850 "
     "ugrd700 vgrd700 ugrd500 vgrd500 ugrd250 vgrd250 ugrd200 vgrd200 spfh925 spfh850 spfh700 "
     "spfh500 "
     "vvel500",
     "tmp2m prate tcdc dswrf tmpsfc icec icetk prmsl hgt1000 hgt850 hgt700 hgt500 hgt200 tmp1000 "
     "tmp850 "
     "tmp700 tmp500 tmp250 tmp200 vvel500",
     "wind10m wind1000 wind925 wind850 wind700 wind500 wind250 wind200 qflux925 qflux850 qflux700 "
     "qflux500",
     "", ""},
    {"brin",
     "tmp2m dpt2m tmpsfc ugrd10m vgrd10m apcp tcdc lcdc mcdc hcdc hpbl dswrf orog ugrd80m vgrd80m "
     "prmsl "
     "clw250 clw500 clw750 clw1000 clw1250 clw1500 clw1750 clw2000 clw2250 clw2500 clw2750 clw3000 "
     "clw3500 clw4000 clw4500 clw5000 clw5500 clw6000 clw7000 clw8000 clw9000 clw10000 clw11000 "
     "clw12000",
     "tmp2m prate tmpsfc dpt2m tcdc lcdc mcdc hcdc hpbl dswrf orog prmsl", "wind10m wind80m", "",
     "cloud3d"},
    {"cma", "cref", "cref", "", "", ""},
    {"mrms", "cref prate", "cref prate", "", "", ""},
    {"mrms3d",
     "refl500 refl750 refl1000 refl1250 refl1500 refl1750 refl2000 refl2250 refl2500 refl2750 "
     "refl3000 "
     "refl3500 refl4000 refl4500 refl5000 refl5500 refl6000 refl6500 refl7000 refl7500 refl8000 "
     "refl8500 "
     "refl9000 refl10000 refl11000 refl12000 refl13000 refl14000 refl15000 refl16000 refl17000 "
     "refl18000 "
     "refl19000",
     "", "", "", "refl3d"},
    {"jma", "prate", "prate", "", "", ""},
    {"himawari", "ir039 wv062 ir086 ir104 ir112 ir123 vis047 vis051 vis064 nir086", "ir104 ir039",
     "", "dustrgb dustcf dawnix truecolor", ""},
    {"himawarijp", "ir039 ir086 ir104 ir112 ir123 vis047 vis051 vis064 nir086", "ir104 ir039", "",
     "dustrgb truecolor", ""},
    {"goeseast", "ir039 wv062 ir086 ir104 ir112 ir123 vis047 vis064 nir086", "ir104 ir039", "",
     "dustrgb dustcf dawnix truecolor", ""},
    {"goeswest", "ir039 wv062 ir086 ir104 ir112 ir123 vis047 vis064 nir086", "ir104 ir039", "",
     "dustrgb dustcf dawnix truecolor", ""},
    {"meteosat", "ir039 ir086 ir104 ir123 vis047 vis051 vis064 nir086", "ir104 ir039", "",
     "dustrgb truecolor", ""},
    {"aurora", "aurora", "aurora", "", "", ""},
};

// Joins ids with exactly one space and no leading or trailing space. An empty list gives "",
// matching the empty columns of kListContents.
std::string joined(std::span<const std::string_view> ids) {
    std::string text;
    for (const std::string_view id : ids) {
        if (!text.empty()) text += ' ';
        text += id;
    }
    return text;
}

TEST(SourceCatalogue, ListContentsInOrder) {
    const auto catalogue = source_catalogue();
    // Asserted so that the index loop cannot read past kListContents when a source is added
    // without a row.
    ASSERT_EQ(catalogue.size(), std::size(kListContents));
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const SourceSpec& spec = catalogue[i];
        const ListContents& row = kListContents[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(spec.id, row.id);
        EXPECT_EQ(joined(spec.variables), row.variables);
        EXPECT_EQ(joined(spec.scalar_bundles), row.scalars);
        EXPECT_EQ(joined(spec.vector_bundles), row.vectors);
        EXPECT_EQ(joined(spec.composite_bundles), row.composites);
        EXPECT_EQ(joined(spec.volume_bundles), row.volumes);
    }
}

// Lists of level-stacked variables are written in ascending height order.
TEST(SourceCatalogue, LevelStacksInAscendingOrder) {
    std::vector<std::string_view> clw;
    for (const std::string_view id : source("brin").variables) {
        // Keeps only the ids that cloud_water_level accepts. brin's other variables are skipped,
        // but the cloud-water ids must appear in the same order as kCloudWaterHeights.
        if (cloud_water_level(id)) clw.push_back(id);
    }
    std::vector<std::string> expected_clw;
    for (const std::uint32_t h : kCloudWaterHeights)
        expected_clw.push_back(fmt::format("clw{}", h));
    // ranges::equal compares string_view elements against std::string ones with ==, so "clw250"
    // must match fmt's "clw{}" output exactly.
    EXPECT_TRUE(std::ranges::equal(clw, expected_clw));

    std::vector<std::string> expected_refl;
    for (const std::uint32_t h : kReflectivityHeights)
        expected_refl.push_back(fmt::format("refl{}", h));
    // Unlike brin, mrms3d's variables must be exactly the reflectivity stack, with no other ids
    // mixed in.
    EXPECT_TRUE(std::ranges::equal(source("mrms3d").variables, expected_refl));
}

TEST(SourceCatalogue, SatelliteVariablesAndBands) {
    const std::vector<std::string_view> himawari{"ir039", "wv062",  "ir086",  "ir104",  "ir112",
                                                 "ir123", "vis047", "vis051", "vis064", "nir086"};
    // Returns the himawari channel list with one id removed, keeping the order. himawarijp
    // therefore lacks wv062, and both goes sources lack vis051. meteosat lacks two ids and is
    // checked only through its band table below.
    const auto without = [&](std::string_view dropped) {
        std::vector<std::string_view> ids;
        std::ranges::copy_if(himawari, std::back_inserter(ids),
                             [&](auto id) { return id != dropped; });
        return ids;
    };
    EXPECT_TRUE(std::ranges::equal(source("himawari").variables, himawari));
    EXPECT_TRUE(std::ranges::equal(source("himawarijp").variables, without("wv062")));
    EXPECT_TRUE(std::ranges::equal(source("goeseast").variables, without("vis051")));
    EXPECT_TRUE(std::ranges::equal(source("goeswest").variables, without("vis051")));

    struct Row {
        std::string_view source;
        std::uint16_t satellite, instrument;
        std::vector<std::pair<std::string_view, std::uint32_t>> bands;
    };
    const Row rows[] = {
        {"himawari",
         174,
         297,
         {{"ir039", 257380},
          {"wv062", 160182},
          {"ir086", 116379},
          {"ir104", 96086},
          {"ir112", 88972},
          {"ir123", 80772},
          {"vis047", 2124811},
          {"vis051", 1960784},
          {"vis064", 1564602},
          {"nir086", 1167270}}},
        {"himawarijp",
         174,
         297,
         {{"ir039", 257380},
          {"ir086", 116379},
          {"ir104", 96086},
          {"ir112", 88972},
          {"ir123", 80772},
          {"vis047", 2124811},
          {"vis051", 1960784},
          {"vis064", 1564602},
          {"nir086", 1167270}}},
        {"goeseast",
         273,
         617,
         {{"ir039", 256410},
          {"wv062", 161551},
          {"ir086", 117647},
          {"ir104", 96618},
          {"ir112", 89286},
          {"ir123", 81301},
          {"vis047", 2127660},
          {"vis064", 1562500},
          {"nir086", 1156069}}},
        {"goeswest",
         272,
         617,
         {{"ir039", 256410},
          {"wv062", 161551},
          {"ir086", 117647},
          {"ir104", 96618},
          {"ir112", 89286},
          {"ir123", 81301},
          {"vis047", 2127660},
          {"vis064", 1562500},
          {"nir086", 1156069}}},
        {"meteosat",
         71,
         210,
         {{"ir039", 263158},
          {"ir086", 114943},
          {"ir104", 95238},
          {"ir123", 81301},
          {"vis047", 2252252},
          {"vis051", 1960784},
          {"vis064", 1562500},
          {"nir086", 1156069}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        const SourceSpec& spec = source(row.source);
        // Asserted before the index loop so that spec.bands is never indexed past its size.
        ASSERT_EQ(spec.bands.size(), row.bands.size());
        for (std::size_t i = 0; i < row.bands.size(); ++i) {
            const SatelliteBand& band = spec.bands[i];
            EXPECT_EQ(band.id, row.bands[i].first);
            EXPECT_EQ(band.central_wave_number, row.bands[i].second);
            // The series field is zero on every band of every listed source.
            EXPECT_EQ(band.satellite_series, 0);
            EXPECT_EQ(band.satellite_number, row.satellite);
            EXPECT_EQ(band.instrument_type, row.instrument);
        }
        // Every carried channel has a band identity and every band a channel.
        EXPECT_TRUE(std::ranges::equal(spec.variables, spec.bands, {}, {}, &SatelliteBand::id));
    }
}

TEST(SourceCatalogue, PerSourceLists) {
    struct Override {
        std::string_view variable;
        std::uint8_t code;
    };
    struct Row {
        std::string_view id;
        std::vector<std::string_view> analysis_absent;
        std::vector<Override> overrides;
    };
    const Row rows[] = {
        {"gfs", {}, {}},
        {"ecmwf", {"gust"}, {{"prate", 0}, {"gust", 2}}},
        {"aifs", {}, {{"prate", 0}}},
        {"ifshres", {"apcp", "dswrf", "gust"}, {{"prate", 0}, {"dswrf", 0}, {"gust", 2}}},
        {"sflux", {"prate_ave"}, {{"prate", 0}}},
        {"hrrr", {}, {}},
        {"cfs", {}, {{"prate", 0}, {"dswrf", 0}, {"tcdc", 0}}},
        {"brin", {}, {{"prate", 0}}},
    };
    // Sources missing from the rows (gefsaero and the observation sources) are not checked here.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const SourceSpec& spec = source(row.id);
        EXPECT_TRUE(std::ranges::equal(spec.analysis_absent, row.analysis_absent));
        // Asserted so that the element loop cannot index past either list.
        ASSERT_EQ(spec.statistical_overrides.size(), row.overrides.size());
        for (std::size_t i = 0; i < row.overrides.size(); ++i) {
            EXPECT_EQ(spec.statistical_overrides[i].variable, row.overrides[i].variable);
            EXPECT_EQ(spec.statistical_overrides[i].code, row.overrides[i].code);
        }
    }
    // Flattens each CatCalibration into a (mean, level, spread) tuple, so one EXPECT_EQ prints the
    // whole list on failure.
    const auto calibration = [](std::string_view id) {
        std::vector<std::tuple<double, std::uint64_t, double>> rows;
        for (const CatCalibration& c : source(id).cat_calibration)
            rows.emplace_back(c.mean, c.level, c.spread);
        return rows;
    };
    using Calibration = std::vector<std::tuple<double, std::uint64_t, double>>;
    // Entries are ordered by level 300, 250, 200, and the doubles are compared exactly.
    EXPECT_EQ(
        calibration("gfs"),
        (Calibration{{-15.5314, 300, 1.1545}, {-15.8164, 250, 1.1271}, {-15.6885, 200, 1.1422}}));
    EXPECT_EQ(
        calibration("ecmwf"),
        (Calibration{{-15.8093, 300, 1.1601}, {-16.0237, 250, 1.122}, {-15.9364, 200, 1.1154}}));
}

TEST(SourceCatalogue, Families) {
    for (const SourceSpec& spec : source_catalogue()) {
        // Exactly these four sources declare families; every other source must have none.
        const bool has_families =
            spec.id == "gfs" || spec.id == "ecmwf" || spec.id == "aifs" || spec.id == "cfs";
        EXPECT_EQ(!spec.families.empty(), has_families) << spec.id;
    }
    // Requires a single family named "wave" with no grid of its own, and returns a copy of its
    // variables as a vector so EXPECT_EQ can print them.
    const auto wave = [](std::string_view id) {
        const SourceSpec& spec = source(id);
        EXPECT_EQ(spec.families.size(), 1u);
        EXPECT_EQ(spec.families[0].name, "wave");
        EXPECT_FALSE(spec.families[0].grid.has_value());
        return std::vector<std::string_view>(spec.families[0].variables.begin(),
                                             spec.families[0].variables.end());
    };
    EXPECT_EQ(wave("gfs"),
              (std::vector<std::string_view>{"htsgw", "perpw", "dirpw", "wvhgt", "wvper", "wvdir",
                                             "swhgt", "swper", "swdir"}));
    EXPECT_EQ(wave("ecmwf"), (std::vector<std::string_view>{"htsgw", "perpw", "dirpw"}));
    EXPECT_EQ(wave("aifs"), (std::vector<std::string_view>{"htsgw", "dirpw"}));

    const SourceSpec& cfs = source("cfs");
    ASSERT_EQ(cfs.families.size(), 1u);
    const FamilySpec& pgb = cfs.families[0];
    EXPECT_EQ(pgb.name, "pgb");
    EXPECT_EQ(pgb.grid, (GridShape{360, 181, 90, 91}));
    // cfs carries 40 variables, so 9 primary ids plus these 31 account for the whole list. The
    // subspan check below then confirms that the family fills the tail in order.
    EXPECT_EQ(pgb.variables.size(), 31u);
    // The cfs files carry nine primary variables, then the family's in the family's order.
    EXPECT_TRUE(std::ranges::equal(cfs.variables.subspan(9), pgb.variables));
    EXPECT_TRUE(std::ranges::equal(
        cfs.variables.first(9),
        std::vector<std::string_view>{"tmp2m", "prate", "ugrd10m", "vgrd10m", "tcdc", "dswrf",
                                      "tmpsfc", "icec", "icetk"}));
}

// ---------------------------------------------------------------------------
// Consistency of the lists with the registry

// What a bundle reads from the files and what it publishes, stated from the
// bundle naming rules independently of the pipeline's own functions.
struct BundleShape {
    // Registry ids the bundle reads from the source's files.
    std::vector<std::string> inputs;
    // Registry ids the bundle writes out.
    std::vector<std::string> published;
};

// Returns the level when id starts with prefix and parse_level_digits accepts the rest, for
// example "qflux850" with "qflux" gives the rest "850". Otherwise it returns nullopt.
std::optional<std::uint32_t> suffix_level(std::string_view id, std::string_view prefix) {
    if (!id.starts_with(prefix)) return std::nullopt;
    return parse_level_digits(id.substr(prefix.size()));
}

// Checks run from specific to general, and the first match wins. Fixed-height wind ids are tried
// before the generic "wind" level rule, so "wind10m" takes the height branch. An unmatched bundle
// reads and publishes its own id.
BundleShape bundle_shape(const SourceSpec& spec, std::string_view bundle) {
    // Builds a vector<string> from any mix of string-like arguments.
    const auto s = [](auto&&... parts) { return std::vector<std::string>{std::string(parts)...}; };
    // Builds prefix+level ids in the order of the given heights, for example "clw250", "clw500",
    // and so on.
    const auto levelled = [](std::string_view prefix, std::span<const std::uint32_t> levels) {
        std::vector<std::string> ids;
        for (const std::uint32_t level : levels) ids.push_back(fmt::format("{}{}", prefix, level));
        return ids;
    };
    struct Wave {
        std::string_view bundle, height, direction, u, v;
    };
    // A wave bundle reads a height and a direction id and publishes two component ids, for example
    // wave reads htsgw and dirpw and publishes uwave and vwave.
    for (const Wave& w : {Wave{"wave", "htsgw", "dirpw", "uwave", "vwave"},
                          Wave{"windwave", "wvhgt", "wvdir", "uwindwave", "vwindwave"},
                          Wave{"swell", "swhgt", "swdir", "uswell", "vswell"}}) {
        if (bundle == w.bundle) return {s(w.height, w.direction), s(w.u, w.v)};
    }
    for (const std::string_view height : {"10m"sv, "80m"sv, "100m"sv}) {
        if (bundle == fmt::format("wind{}", height)) {
            auto ids = s(fmt::format("ugrd{}", height), fmt::format("vgrd{}", height));
            return {ids, ids};
        }
    }
    // Pressure-level wind, for example wind850 reads and publishes ugrd850 and vgrd850.
    if (const auto level = suffix_level(bundle, "wind")) {
        auto ids = s(fmt::format("ugrd{}", *level), fmt::format("vgrd{}", *level));
        return {ids, ids};
    }
    // qflux850 reads spfh850, ugrd850 and vgrd850, and publishes uqflx850 and vqflx850.
    if (const auto level = suffix_level(bundle, "qflux")) {
        return {s(fmt::format("spfh{}", *level), fmt::format("ugrd{}", *level),
                  fmt::format("vgrd{}", *level)),
                s(fmt::format("uqflx{}", *level), fmt::format("vqflx{}", *level))};
    }
    if (bundle == "truecolor") return {s("truer", "trueg", "trueb"), s("truer", "trueg", "trueb")};
    if (bundle == "dustrgb") return {s("dustr", "dustg", "dustb"), s("dustr", "dustg", "dustb")};
    if (bundle == "cloud3d") {
        auto ids = levelled("clw", kCloudWaterHeights);
        return {ids, ids};
    }
    if (bundle == "refl3d") {
        auto ids = levelled("refl", kReflectivityHeights);
        return {ids, ids};
    }
    // ptype reads the four categorical ids and publishes the single ptype id.
    if (bundle == "ptype") return {s("crain", "cfrzr", "cicep", "csnow"), s("ptype")};
    // thetae850 reads tmp850 and spfh850 and publishes itself.
    if (const auto level = suffix_level(bundle, "thetae")) {
        return {s(fmt::format("tmp{}", *level), fmt::format("spfh{}", *level)), s(bundle)};
    }
    // Reads wind and height on the neighbouring levels plus wind on its own level. For cat300,
    // above is 250 and below is 300, and the own-level ugrd300 and vgrd300 repeat below's, so 6
    // inputs remain. cat250 uses 200 and 300 plus its own wind, for 8 inputs. cat200 uses 200 and
    // 250, for 6 inputs.
    if (const auto level = suffix_level(bundle, "cat")) {
        const std::uint32_t above = *level == 300 ? 250 : 200;
        const std::uint32_t below = *level == 200 ? 250 : 300;
        std::vector<std::string> inputs;
        for (auto id : {fmt::format("ugrd{}", above), fmt::format("vgrd{}", above),
                        fmt::format("hgt{}", above), fmt::format("ugrd{}", below),
                        fmt::format("vgrd{}", below), fmt::format("hgt{}", below),
                        fmt::format("ugrd{}", *level), fmt::format("vgrd{}", *level)}) {
            // Skips ids already present, keeping first-seen order, so a level that equals its own
            // neighbour adds no duplicates.
            if (std::ranges::find(inputs, id) == inputs.end()) inputs.push_back(std::move(id));
        }
        return {inputs, s(bundle)};
    }
    // Used only when the source lacks prate itself. The first raw form it carries is read instead,
    // for example ecmwf carries tp, giving inputs {tp} and published {prate}. With none of the
    // three carried, it falls through to reading prate.
    if (bundle == "prate" && !has(spec.variables, "prate")) {
        for (const std::string_view raw : {"tp"sv, "prate_ave"sv, "apcp"sv}) {
            if (has(spec.variables, raw)) return {s(raw), s(bundle)};
        }
    }
    return {s(bundle), s(bundle)};
}

// Concatenates the scalar, vector, composite and volume lists in that order, and keeps an id that
// appears in more than one list.
std::vector<std::string_view> listed_bundles(const SourceSpec& spec) {
    std::vector<std::string_view> bundles;
    for (const auto list :
         {spec.scalar_bundles, spec.vector_bundles, spec.composite_bundles, spec.volume_bundles}) {
        bundles.insert(bundles.end(), list.begin(), list.end());
    }
    return bundles;
}

TEST(SourceConsistency, EveryListedIdIsARegistryVariable) {
    for (const SourceSpec& spec : source_catalogue()) {
        SCOPED_TRACE(spec.id);
        const std::set<std::string_view> unique(spec.variables.begin(), spec.variables.end());
        // Copying into a set removes repeats, so a smaller set means some id is listed twice.
        EXPECT_EQ(unique.size(), spec.variables.size()) << "repeated variable";
        for (const std::string_view id : spec.variables)
            EXPECT_NE(find_variable(id), nullptr) << id;
        // Every analysis-absent id must also be a carried variable.
        for (const std::string_view id : spec.analysis_absent)
            EXPECT_TRUE(has(spec.variables, id)) << id;
        // Overrides only need to name a registry variable, not a carried one. ecmwf, for example,
        // overrides prate while carrying tp.
        for (const StatisticalOverride& o : spec.statistical_overrides) {
            EXPECT_NE(find_variable(o.variable), nullptr) << o.variable;
        }
        // A family's variables must all be among the source's carried variables.
        for (const FamilySpec& family : spec.families) {
            for (const std::string_view id : family.variables)
                EXPECT_TRUE(has(spec.variables, id)) << id;
        }
        const auto bundles = listed_bundles(spec);
        // A required bundle may sit in any of the four bundle lists.
        for (const std::string_view id : spec.required_bundles) {
            EXPECT_NE(std::ranges::find(bundles, id), bundles.end()) << id;
        }
    }
}

// Covers ids that appear only through bundle naming, such as uwave, uqflx850 or truer, which must
// also exist in the registry.
TEST(SourceConsistency, EveryBundleInputIsARegistryVariable) {
    for (const SourceSpec& spec : source_catalogue()) {
        for (const std::string_view bundle : listed_bundles(spec)) {
            const BundleShape shape = bundle_shape(spec, bundle);
            for (const std::string& id : shape.inputs) {
                EXPECT_NE(find_variable(id), nullptr)
                    << spec.id << " " << bundle << " reads " << id;
            }
            for (const std::string& id : shape.published) {
                EXPECT_NE(find_variable(id), nullptr)
                    << spec.id << " " << bundle << " publishes " << id;
            }
        }
    }
}

// The forecast and radar bundles are all published: their inputs are carried.
// The satellite composites read channels that come from the series themselves.
TEST(SourceConsistency, ListedBundlesReadCarriedVariables) {
    for (const SourceSpec& spec : source_catalogue()) {
        for (const std::string_view bundle : listed_bundles(spec)) {
            // Composites are skipped, so a satellite composite's input such as truer need not be a
            // carried variable.
            if (has(spec.composite_bundles, bundle)) continue;
            for (const std::string& id : bundle_shape(spec, bundle).inputs) {
                EXPECT_TRUE(has(spec.variables, id)) << spec.id << " " << bundle << " reads " << id;
            }
        }
    }
}

// Each published id must resolve to a codebook under all three profiles.
TEST(SourceConsistency, EveryPublishedVariableHasACodebookInEveryProfile) {
    for (const SourceSpec& spec : source_catalogue()) {
        for (const std::string_view bundle : listed_bundles(spec)) {
            for (const std::string& id : bundle_shape(spec, bundle).published) {
                for (const std::string_view profile : {"quality"sv, "balanced"sv, "compact"sv}) {
                    const auto found = codebook(profile, id);
                    // gtest builds the streamed message only when the expectation fails, so
                    // found.error() is reached only when no codebook was found.
                    EXPECT_TRUE(found.has_value())
                        << spec.id << " " << bundle << ": " << found.error().message();
                }
            }
        }
    }
}

// The set of cat levels among a source's scalar bundles must equal the set of calibrated levels.
// gfs, for example, has cat300, cat250 and cat200, and calibrations at {200, 250, 300}. Sources
// without cat bundles must have no calibrations.
TEST(SourceConsistency, TurbulenceBundlesHaveCalibrations) {
    for (const SourceSpec& spec : source_catalogue()) {
        std::set<std::uint64_t> bundled;
        for (const std::string_view bundle : spec.scalar_bundles) {
            if (const auto level = suffix_level(bundle, "cat")) bundled.insert(*level);
        }
        std::set<std::uint64_t> calibrated;
        for (const CatCalibration& c : spec.cat_calibration) calibrated.insert(c.level);
        EXPECT_EQ(bundled, calibrated) << spec.id;
    }
}

// ---------------------------------------------------------------------------
// family_grid and family_frame_path

TEST(FamilyGrid, PrimaryAndSizedFamilies) {
    // With no family, the source's own grid is returned, as for gfs and for cfs's primary grid. A
    // named family with a grid returns that family's grid, as with cfs pgb.
    EXPECT_EQ(family_grid(source("gfs"), std::nullopt).value(), (GridShape{1440, 721, 48, 52}));
    EXPECT_EQ(family_grid(source("cfs"), "pgb").value(), (GridShape{360, 181, 90, 91}));
    EXPECT_EQ(family_grid(source("cfs"), std::nullopt).value(), (GridShape{384, 190, 96, 95}));
    // Families without a grid of their own never match.
    EXPECT_EQ(family_grid(source("gfs"), "wave").error(), "GFS has no wave grid family");
    EXPECT_EQ(family_grid(source("cfs"), "wave").error(), "CFSv2 has no wave grid family");
    EXPECT_EQ(family_grid(source("mrms"), "pgb").error(), "NOAA-MRMS has no pgb grid family");
}

TEST(FamilyFramePath, SubdirectoryNamedAfterTheFamily) {
    struct Case {
        std::string path;
        std::optional<std::string_view> family;
        std::string expected;
    };
    // Without a family the path is unchanged. With one, the family name is inserted as a directory
    // just before the file name, even for a bare file name.
    const Case cases[] = {
        {"/data/run/f006.grib2", std::nullopt, "/data/run/f006.grib2"},
        {"/data/run/f006.grib2", "wave", "/data/run/wave/f006.grib2"},
        {"run/f006.grib2", "pgb", "run/pgb/f006.grib2"},
        {"f006.grib2", "wave", "wave/f006.grib2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(family_frame_path(c.path, c.family), std::filesystem::path(c.expected)) << c.path;
    }
}

// ---------------------------------------------------------------------------
// forecast_hours

// The schedule of every forecast source as the description prints it.
const std::pair<std::string_view, std::string_view> kScheduleTexts[] = {
    {"gfs", "1-hourly to f120, then 3-hourly to f240"},
    {"ecmwf", "3-hourly to f144, then 6-hourly to f240"},
    {"aifs", "6-hourly to f360"},
    {"ifshres", "1-hourly to f090, then 3-hourly to f144, then 6-hourly to f360"},
    {"sflux", "1-hourly to f120, then 3-hourly to f240"},
    {"hrrr", "1-hourly to f018; 1-hourly to f048 from the 00/06/12/18 UTC cycles"},
    {"gefsaero", "3-hourly to f120"},
    {"cfs", "from f006, 6-hourly to f6552"},
    {"brin", "from f001, 1-hourly to f072"},
};

// Parses the whole text as a signed integer and throws with the text when any character is left
// over or nothing parses. For example "006" gives 6, while "" or "6x" throws.
std::int64_t number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        throw std::runtime_error(std::string(text));
    return value;
}

// Returns the pieces between separators and always at least one piece. For example "00/06/12/18"
// on "/" gives four pieces, and text without the separator comes back whole.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (std::size_t at; (at = text.find(separator)) != std::string_view::npos;) {
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    parts.push_back(text);
    return parts;
}

// Walks "S-hourly to fNNN, then ..." from `hours`' last entry.
void extend_by_description(std::string_view segments, std::vector<std::int64_t>& hours) {
    // Each segment has the form "S-hourly to fNNN". The step is the text before the dash, and the
    // limit starts 12 characters later, the length of "-hourly to f". From hours {0}, gfs's
    // "1-hourly to f120, then 3-hourly to f240" yields 0 through 120 and then 123 through 240, 161
    // hours in all. hours must not be empty, since back() seeds each step.
    for (const std::string_view segment : split(segments, ", then ")) {
        const auto dash = segment.find("-hourly to f");
        const std::int64_t step = number(segment.substr(0, dash));
        const std::int64_t until = number(segment.substr(dash + 12));
        while (hours.back() < until) hours.push_back(hours.back() + step);
    }
}

struct DescribedSchedule {
    std::vector<std::int64_t> base;
    // Filled only for descriptions with a "; " part, namely hrrr's.
    std::vector<std::int64_t> extended;  // empty without extended cycles
    std::vector<int> cycles;
};

// An optional "from fNNN, " prefix sets the first hour, with 6 being the length of "from f";
// otherwise the axis starts at 0. The rest splits on "; " into the base schedule and an optional
// extended one. For brin, "from f001, 1-hourly to f072" gives a base from 1 to 72.
DescribedSchedule parse_description(std::string_view text) {
    DescribedSchedule schedule;
    std::int64_t first = 0;
    if (text.starts_with("from f")) {
        const auto comma = text.find(", ");
        first = number(text.substr(6, comma - 6));
        text.remove_prefix(comma + 2);
    }
    const auto parts = split(text, "; ");
    schedule.base = {first};
    extend_by_description(parts[0], schedule.base);
    if (parts.size() == 2) {
        const auto from = parts[1].find(" from the ");
        // The extended axis starts as a copy of the base and continues from its last hour, so
        // hrrr's base 0–18 becomes 0–48.
        schedule.extended = schedule.base;
        extend_by_description(parts[1].substr(0, from), schedule.extended);
        // Skips the 10 characters of " from the " and drops the 11 of the trailing " UTC cycles",
        // leaving "00/06/12/18".
        const auto cycles = parts[1].substr(from + 10, parts[1].size() - from - 10 - 11);
        for (const std::string_view cycle : split(cycles, "/"))
            schedule.cycles.push_back(static_cast<int>(number(cycle)));
    }
    return schedule;
}

// Every hour on the described axis succeeds with the axis prefix up to it; every
// other hour around it fails with the description.
void expect_axis(const SourceSpec& spec, std::string_view description,
                 const std::vector<std::int64_t>& axis, std::uint8_t cycle) {
    // Uses the source's dataset name in its messages, matching the error text forecast_hours
    // builds.
    SCOPED_TRACE(fmt::format("{} cycle {:02}", spec.id, cycle));
    // Scans from two hours before the axis start to three after its end. Both edges and every gap
    // are probed, for example gfs checks -2 and -1, the gap 121–122, and 241–243.
    for (std::int64_t hour = axis.front() - 2; hour <= axis.back() + 3; ++hour) {
        const auto hours = forecast_hours(spec, hour, cycle);
        const auto on_axis = std::ranges::find(axis, hour);
        if (on_axis != axis.end()) {
            ASSERT_TRUE(hours.has_value()) << hour << ": " << hours.error();
            // A valid last hour must return exactly the axis prefix ending at that hour.
            ASSERT_TRUE(std::ranges::equal(*hours, std::span(axis.begin(), on_axis + 1))) << hour;
        } else {
            ASSERT_FALSE(hours.has_value()) << hour;
            // The error names the hour, the dataset and the full description text, so the schedule
            // texts must match what forecast_hours prints.
            ASSERT_EQ(hours.error(), fmt::format("forecast hour {} is not on the {} axis ({})",
                                                 hour, spec.dataset, description));
        }
    }
}

TEST(ForecastHours, EverySourceReproducesItsDescribedSchedule) {
    std::size_t forecast_sources = 0;
    // Every non-observation source must have a schedule text; a new forecast source without one
    // fails this count.
    for (const SourceSpec& spec : source_catalogue()) forecast_sources += spec.observation ? 0 : 1;
    EXPECT_EQ(forecast_sources, std::size(kScheduleTexts));

    for (const auto& [id, description] : kScheduleTexts) {
        const SourceSpec& spec = source(id);
        const DescribedSchedule schedule = parse_description(description);
        // Tries all 24 cycles. Only cycles listed in the description (hrrr's 0, 6, 12 and 18)
        // expect the extended axis.
        for (int cycle = 0; cycle < 24; ++cycle) {
            const bool extended =
                std::ranges::find(schedule.cycles, cycle) != schedule.cycles.end();
            expect_axis(spec, description, extended ? schedule.extended : schedule.base,
                        static_cast<std::uint8_t>(cycle));
        }
    }
}

TEST(ForecastHours, Examples) {
    const auto hours = [](std::string_view id, std::int64_t last, std::uint8_t cycle = 0) {
        return forecast_hours(source(id), last, cycle);
    };
    // 120 hours at a 1-hour step from 0 gives 121 entries.
    const auto gfs120 = hours("gfs", 120).value();
    EXPECT_EQ(gfs120.size(), 121u);
    EXPECT_EQ(gfs120.front(), 0);
    EXPECT_EQ(gfs120.back(), 120);

    const auto gfs126 = hours("gfs", 126).value();
    // The last four hours show the switch from a 1-hour step to a 3-hour step after f120.
    EXPECT_EQ(std::vector(gfs126.end() - 4, gfs126.end()),
              (std::vector<std::int64_t>{119, 120, 123, 126}));

    EXPECT_EQ(hours("gfs", 121).error(),
              "forecast hour 121 is not on the GFS axis (1-hourly to f120, then 3-hourly to f240)");
    EXPECT_EQ(hours("gfs", 243).error(),
              "forecast hour 243 is not on the GFS axis (1-hourly to f120, then 3-hourly to f240)");

    // Cycle 6 is an extended cycle, so 0 through 48 gives 49 hours. Cycle 3 is not, and 48 lies
    // beyond its f018 end.
    EXPECT_EQ(hours("hrrr", 48, 6).value().size(), 49u);
    EXPECT_EQ(
        hours("hrrr", 48, 3).error(),
        "forecast hour 48 is not on the HRRR axis (1-hourly to f018; 1-hourly to f048 from the "
        "00/06/12/18 UTC cycles)");
    // At or below the base schedule's end the extended cycles make no difference.
    EXPECT_EQ(hours("hrrr", 18, 12).value(), hours("hrrr", 18, 3).value());

    // The cfs axis starts at 6, so hour 0 is off the axis.
    EXPECT_EQ(hours("cfs", 18).value(), (std::vector<std::int64_t>{6, 12, 18}));
    EXPECT_EQ(hours("cfs", 6).value(), (std::vector<std::int64_t>{6}));
    EXPECT_EQ(hours("cfs", 0).error(),
              "forecast hour 0 is not on the CFSv2 axis (from f006, 6-hourly to f6552)");
    // From 6 in 6-hour steps to 6552 gives (6552 - 6) / 6 + 1 = 1092 hours.
    EXPECT_EQ(hours("cfs", 6552).value().size(), 1092u);
    EXPECT_EQ(hours("gfs", 0).value(), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(hours("gfs", -1).error(),
              "forecast hour -1 is not on the GFS axis (1-hourly to f120, then 3-hourly to f240)");
}

TEST(ForecastHours, ObservationSourcesHaveNoAxis) {
    for (const SourceSpec& spec : source_catalogue()) {
        if (!spec.observation) continue;
        // Every observation source rejects even hour 0 and cycle 0, with its dataset name in the
        // message.
        EXPECT_EQ(forecast_hours(spec, 0, 0).error(),
                  fmt::format("{} is an observation source and publishes no forecast axis",
                              spec.dataset));
    }
}

}  // namespace
}  // namespace kiv
