/*
 * Compares RasterFile's reading of CCSDS-packed GRIB2 fixtures, done without GDAL, with GDAL's
 * reading of simple-packed twins of the same grids. The comparison covers geometry bit for bit,
 * band values, and the frame inventory from inspect_grib_multi. It also checks the no-GDAL
 * defaults for band information, the errors for bands out of range, a truncated file that cannot
 * be opened, and the error for a field whose product definition template the headers do not
 * identify.
 */
#include "encode/input/raster_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "encode/input/fixture_files.hpp"
#include "encode/input/inspect.hpp"

namespace kiv {
namespace {

using testing::fixture;

// The grids of tests/fixtures/grid_twin_fixtures.py, each written CCSDS-packed and
// simple-packed.
constexpr const char* kTwins[] = {
    "global_from_0",        "global_between_columns", "global_from_180",     "global_east_of_180",
    "global_open",          "global_overlapping",     "global_south_first",  "global_tenths",
    "regional_west_of_180", "regional_east_of_180",   "regional_across_180", "regional_from_179",
    "regional_from_180",    "regional_across_0",      "regional_fine",
};

// Twins sit under grid_twins as name.ccsds and name.simple.
std::filesystem::path twin(const std::string& name, const char* packing) {
    return fixture(fmt::format("grid_twins/{}.{}", name, packing));
}

TEST(RasterFile, ACcsdsFileHasTheRasterGdalGivesItsSimplePackedTwin) {
    for (const std::string name : kTwins) {
        SCOPED_TRACE(name);
        ::testing::internal::CaptureStderr();
        const auto ccsds = RasterFile::open(twin(name, "ccsds"));
        // GDAL is not asked: it would complain of the packing on standard error.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(ccsds.has_value()) << ccsds.error().message();
        // A null gdal() means the native reader alone opened the CCSDS file.
        EXPECT_EQ(ccsds->gdal(), nullptr);
        const auto simple = RasterFile::open(twin(name, "simple"));
        ASSERT_TRUE(simple.has_value()) << simple.error().message();
        ASSERT_NE(simple->gdal(), nullptr);

        const auto native = ccsds->geometry();
        const auto gdal = simple->geometry();
        ASSERT_TRUE(native.has_value() && gdal.has_value());
        // Bit for bit: the build derives the output grid from these numbers.
        EXPECT_EQ(native->geotransform, gdal->geotransform);
        EXPECT_EQ(native->width, gdal->width);
        EXPECT_EQ(native->height, gdal->height);
        // The native path reports no WKT, which the projection tests treat as geographic.
        EXPECT_EQ(ccsds->projection_wkt(), "");

        // Whole pascals, exact in both packings: the same values in the same cells
        // means the same rows and the same columns either side of the antimeridian.
        std::vector<double> from_ccsds, from_gdal;
        const auto info = simple->band_info(1);
        ASSERT_TRUE(info.has_value());
        // The CCSDS read gets a null second argument; both reads fill caller-owned vectors,
        // compared element for element.
        ASSERT_TRUE(ccsds->read(1, nullptr, from_ccsds).has_value());
        ASSERT_TRUE(simple->gdal()->read_band_f64(1, from_gdal).has_value());
        EXPECT_EQ(from_ccsds, from_gdal);
    }
}

TEST(RasterFile, WithoutGdalBandsAreTheMessagesUnscaled) {
    const auto file = RasterFile::open(fixture("grid_twins/unidentified.ccsds"));
    ASSERT_TRUE(file.has_value()) << file.error().message();
    // Two messages give bands 1 and 2; without GDAL no scale, offset or metadata are applied.
    EXPECT_EQ(file->band_count(), 2u);
    const auto second = file->band_info(2);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->band, 2u);
    EXPECT_EQ(second->scale, 1.0);
    EXPECT_EQ(second->offset, 0.0);
    EXPECT_TRUE(second->metadata.empty());
    // 0 is below the first band and 3 is past the last; band_info and read refuse both with the
    // same message.
    for (const std::size_t band : {0, 3}) {
        const auto missing = file->band_info(band);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().message(), fmt::format("band {} does not exist", band));
        std::vector<double> values;
        const auto read = file->read(band, nullptr, values);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(), fmt::format("band {} does not exist", band));
    }
}

TEST(RasterFile, AFileTheIndexCannotReadKeepsGdalsRefusal) {
    // Simple-packed fields cut short: the index refuses them, and no CCSDS field asks for it.
    const auto whole = twin("regional_fine", "simple");
    // The first 40 bytes of a simple-packed twin, written to the test temporary directory and
    // removed afterwards.
    const auto cut = std::filesystem::path(::testing::TempDir()) / "kiv-raster-file-cut";
    {
        std::ifstream in(whole, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(cut, std::ios::binary).write(bytes.data(), 40);
    }
    const auto opened = RasterFile::open(cut);
    ASSERT_FALSE(opened.has_value());
    // The path is quoted by fmt's debug format; the reason after it is not pinned.
    EXPECT_TRUE(
        opened.error().message().starts_with(fmt::format("cannot open {:?}: ", cut.string())))
        << opened.error().message();
    std::filesystem::remove(cut);
}

TEST(RasterFile, TheInventoryOfACcsdsFileIsItsTwinsFromTheHeaders) {
    const std::vector<std::string> ids = {"prmsl"};
    // Both packings of one field must agree on band, unit, reference and valid times, and lead.
    const auto ccsds = inspect_grib_multi(twin("global_from_180", "ccsds"), ids, {});
    const auto simple = inspect_grib_multi(twin("global_from_180", "simple"), ids, {});
    ASSERT_TRUE(ccsds.has_value()) << ccsds.error().message();
    ASSERT_TRUE(simple.has_value()) << simple.error().message();
    ASSERT_EQ(ccsds->size(), 1u);
    ASSERT_EQ(simple->size(), 1u);
    const SourceFrame& a = ccsds->front().second;
    const SourceFrame& b = simple->front().second;
    EXPECT_EQ(a.band, b.band);
    EXPECT_EQ(a.unit, b.unit);
    EXPECT_EQ(a.reference, b.reference);
    EXPECT_EQ(a.valid, b.valid);
    EXPECT_EQ(a.lead, b.lead);
}

TEST(RasterFile, AFieldTheHeadersCannotIdentifyIsNamedWithoutGdal) {
    const auto path = fixture("grid_twins/unidentified.ccsds");
    const std::vector<std::string> ids = {"prmsl"};
    const auto frame = inspect_grib_multi(path, ids, {});
    ASSERT_FALSE(frame.has_value());
    // The same quoted path appears in both halves of the expected message.
    const std::string shown = fmt::format("{:?}", path.string());
    EXPECT_EQ(frame.error().message(),
              fmt::format("GDAL cannot open {0} and its headers do not identify its bands: "
                          "unsupported GRIB2 product definition template 4.15 in {0}",
                          shown));
}

}  // namespace
}  // namespace kiv
