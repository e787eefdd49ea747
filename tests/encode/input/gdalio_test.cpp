/*
 * Tests the GDAL-backed Dataset wrapper and its helpers against fixture files. It covers opening
 * and the error text of failed opens, grid size, geotransform, WKT and per-band metadata, and raw
 * band reads with scale, offset and nodata reported beside the values. It also checks that handles
 * are closed correctly as Datasets are moved. Most tests open their Dataset through open_ok, which
 * turns a failed open into an exception so later assertions always work on a real object. Separate
 * groups check string_list's key=value splitting, metadata_object's JSON key order, last_error's
 * cleanup of GDAL's error text, and which names is_netcdf_name picks out.
 */
#include "encode/input/gdalio.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encode/input/fixture_files.hpp"

namespace kiv {
namespace {

using testing::fixture;
using testing::fixture_dir;
using testing::netcdf_variable;

// Unwraps Dataset::open's result, throwing the error's message so gtest reports the test as failed
// with GDAL's reason instead of dereferencing an empty result.
Dataset open_ok(const std::filesystem::path& name) {
    auto dataset = Dataset::open(name);
    if (!dataset) throw std::runtime_error(dataset.error().message());
    return std::move(*dataset);
}

// Counts GDAL's process-wide list of open datasets, so the ownership test measures handles GDAL
// still holds rather than a tally kept by the wrapper.
int open_dataset_count() {
    GDALDatasetH* list = nullptr;
    int count = 0;
    GDALGetOpenDatasets(&list, &count);
    return count;
}

TEST(GdalDataset, GribFileGivesItsGridGeoreferencingAndBandsInOrder) {
    const Dataset dataset = open_ok(fixture("three_bands.grib2"));
    EXPECT_EQ(dataset.width(), 4u);
    EXPECT_EQ(dataset.height(), 3u);

    const auto transform = dataset.geo_transform();
    ASSERT_TRUE(transform) << transform.error().message();
    // Six affine coefficients in GDAL's order: origin x 9.5 with 1.0 per column, origin y 50.5
    // with -1.0 per row, so rows run north to south with no rotation terms.
    EXPECT_EQ(*transform, (std::array<double, 6>{9.5, 1.0, 0.0, 50.5, 0.0, -1.0}));

    const std::string wkt = dataset.projection_wkt();
    EXPECT_TRUE(wkt.starts_with("GEOGCRS[")) << wkt;
    EXPECT_NE(wkt.find('\n'), std::string::npos) << "WKT2 is asked for over several lines";

    EXPECT_TRUE(dataset.metadata().empty());

    const auto bands = dataset.bands();
    ASSERT_TRUE(bands) << bands.error().message();
    ASSERT_EQ(bands->size(), 3u);
    // Expected GRIB_SHORT_NAME of bands 1 to 3, in the order their messages sit in the file.
    const char* short_names[] = {"2-HTGL", "0-SFC", "0-MSL"};
    for (std::size_t i = 0; i < 3; ++i) {
        const BandInfo& band = (*bands)[i];
        // Band numbers are 1-based, so slot i of the list holds band i + 1.
        EXPECT_EQ(band.band, i + 1);
        EXPECT_EQ(band.item("GRIB_SHORT_NAME"), short_names[i]);
        EXPECT_EQ(band.scale, 1.0);
        EXPECT_EQ(band.offset, 0.0);
        EXPECT_FALSE(band.nodata);
    }
    EXPECT_EQ((*bands)[0].item("GRIB_ELEMENT"), "TMP");
    EXPECT_EQ((*bands)[0].item("grib_element"), std::nullopt) << "keys match case-sensitively";
    EXPECT_EQ((*bands)[0].item("GRIB_MISSING"), std::nullopt);
    EXPECT_EQ((*bands)[2].item("GRIB_ELEMENT"), "PRMSL");
}

// Producers publish a wgrib2 inventory beside each file; one that describes
// another file, or part of this one, must not change what the file holds.
TEST(GdalDataset, AnInventoryBesideAGribFileIsNotBelieved) {
    // A fixed folder under the temp directory, emptied first so files left by an earlier failed
    // run cannot make copy_file fail on an existing target.
    const auto folder = std::filesystem::temp_directory_path() / "kiv-gdalio-idx";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Two names, one in the style of published model output and one plain, each with a one-line
    // .idx beside it that claims message 1 is PRMSL; the file's band 1 must still be TMP.
    for (const char* name : {"gfs.t00z.pgrb2.0p25.f003", "run.grib2"}) {
        const auto path = folder / name;
        std::filesystem::copy_file(fixture("three_bands.grib2"), path);
        std::ofstream(folder / (std::string(name) + ".idx"))
            << "1:0:d=2024050100:PRMSL:mean sea level:anl:\n";
        const Dataset dataset = open_ok(path);
        const auto bands = dataset.bands();
        ASSERT_TRUE(bands) << bands.error().message();
        ASSERT_EQ(bands->size(), 3u) << name;
        EXPECT_EQ((*bands)[0].item("GRIB_ELEMENT"), "TMP");
        EXPECT_EQ((*bands)[2].item("GRIB_ELEMENT"), "PRMSL");
        EXPECT_TRUE((*bands)[0].item("GRIB_PDS_TEMPLATE_ASSEMBLED_VALUES").has_value());
    }
    std::filesystem::remove_all(folder);
}

TEST(GdalDataset, OpenFailuresNameTheTextThatWasPassed) {
    const auto missing = fixture_dir() / "absent.grib2";
    const auto result = Dataset::open(missing);
    ASSERT_FALSE(result);
    // Failed opens quote the name exactly as given, then GDAL's own reason after the colon and
    // space.
    const std::string prefix = "cannot open \"" + missing.string() + "\": ";
    EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
    EXPECT_GT(result.error().message().size(), prefix.size()) << "GDAL's reason follows";

    // The explicit length 9 keeps the embedded NUL ("a", NUL, "b.grib2" is 1 + 1 + 7 bytes); the
    // C-string constructor would stop at "a". The message escapes the NUL as \x00.
    const auto with_nul = Dataset::open(std::string("a\0b.grib2", 9));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().message(), "dataset name contains a NUL byte: \"a\\x00b.grib2\"");

    // Bytes that are not UTF-8 reach GDAL and the message as U+FFFD.
    const auto invalid = Dataset::open(fixture_dir() / "bad\xff.grib2");
    ASSERT_FALSE(invalid);
    // Only the text up to the closing quote and colon is matched, since GDAL's reason after it is
    // not fixed.
    EXPECT_NE(invalid.error().message().find("bad\xEF\xBF\xBD.grib2\": "), std::string::npos)
        << invalid.error().message();
}

TEST(GdalDataset, BandIndexOutsideTheFileIsRefused) {
    const Dataset dataset = open_ok(fixture("three_bands.grib2"));
    // 0, one past the three bands, and 2^40, beyond any int band number GDAL takes, so the range
    // check has to come before any narrowing; band_info and read_band_f64 must give the same text.
    for (const std::size_t index : {std::size_t{0}, std::size_t{4}, std::size_t{1} << 40}) {
        const std::string expected = fmt::format("band {} does not exist", index);
        const auto info = dataset.band_info(index);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().message(), expected);
        const auto values = dataset.read_band_f64(index);
        ASSERT_FALSE(values);
        EXPECT_EQ(values.error().message(), expected);
    }
}

// A GRIB dataset keeps one decoded band at a time: a band read again after others must be
// decoded again, not served stale, and the setting must not outlive the open.
TEST(GdalDataset, GribBandsReadAgainInAnyOrderGiveTheirOwnValues) {
    const Dataset dataset = open_ok(fixture("three_bands.grib2"));
    // Reading GRIB_CACHEMAX back as unset right after open_ok shows no value was left in GDAL's
    // global configuration.
    EXPECT_EQ(CPLGetConfigOption("GRIB_CACHEMAX", nullptr), nullptr);
    std::vector<std::vector<double>> first;
    for (std::size_t band = 1; band <= 3; ++band) {
        auto values = dataset.read_band_f64(band);
        ASSERT_TRUE(values) << values.error().message();
        first.push_back(std::move(*values));
    }
    // Bands 1 and 3 must differ, or a stale buffer could not be told from a fresh decode below.
    ASSERT_NE(first[0], first[2]) << "temperatures come back in Celsius, pressure as stored";
    // Repeats and switches (3, 1, 3, 2, 1) so most rereads come right after a decode of some other
    // band.
    for (const std::size_t band : {3, 1, 3, 2, 1}) {
        const auto again = dataset.read_band_f64(band);
        ASSERT_TRUE(again) << again.error().message();
        // band - 1 maps the 1-based band to its slot in first.
        EXPECT_EQ(*again, first[band - 1]) << "band " << band;
    }
}

TEST(GdalDataset, ReadsStoredValuesRawWithScaleOffsetAndNoDataAside) {
    // NETCDF_LOCK stays held across both netCDF opens and every read in this test.
    std::lock_guard lock(NETCDF_LOCK);
    const Dataset packed = open_ok(netcdf_variable("packed.nc", "p"));
    ASSERT_EQ(packed.width(), 3u);
    ASSERT_EQ(packed.height(), 2u);
    const auto values = packed.read_band_f64(1);
    ASSERT_TRUE(values) << values.error().message();
    // The stored integers, before value * 0.5 + 10 and with -999 kept, row-major from the
    // first row GDAL returns: without coordinates the driver presents the file's rows
    // bottom-up.
    EXPECT_EQ(*values, (std::vector<double>{40, 50, -999, 10, 20, 30}));
    // Read into a buffer left over from a larger band: the band's cells, nothing else.
    for (std::vector<double> reused : {std::vector<double>(9, 7.5), std::vector<double>{}}) {
        // Both the 9-cell buffer and the empty one must come out as exactly 3 x 2 = 6 cells equal
        // to the fresh read, so the call resizes the buffer whichever size it had.
        ASSERT_TRUE(packed.read_band_f64(1, reused));
        EXPECT_EQ(reused, *values);
    }
    const auto info = packed.band_info(1);
    ASSERT_TRUE(info);
    // Scale, offset and nodata are only reported here, not applied to the values read above, where
    // -999 stays as stored.
    EXPECT_EQ(info->scale, 0.5);
    EXPECT_EQ(info->offset, 10.0);
    EXPECT_EQ(info->nodata, -999.0);
    EXPECT_EQ(info->item("long_name"), "packed pressure=anomaly") << "split at the first '='";

    const Dataset kelvin = open_ok(netcdf_variable("packed.nc", "t"));
    const auto t = kelvin.band_info(1);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->unit, "K");
    EXPECT_EQ(t->scale, 1.0);
    // Band t has unit scale but an offset of 273.15, reported beside its unit K.
    EXPECT_EQ(t->offset, 273.15);
}

TEST(GdalDataset, NanNoDataIsKeptAsNan) {
    const Dataset dataset = open_ok(fixture("nan_fill.nc"));
    const auto info = dataset.band_info(1);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->nodata);
    // NaN never compares equal to itself, so isnan is how the test shows the nodata value came
    // through as NaN.
    EXPECT_TRUE(std::isnan(*info->nodata));
    EXPECT_EQ(info->unit, "dBZ");
}

TEST(GdalDataset, MissingGeoreferencingIsAnErrorForTheTransformAndEmptyForTheProjection) {
    const Dataset dataset = open_ok(fixture("plain.nc"));
    // Without georeferencing, geo_transform returns an error whose text carries GDAL's reason
    // after the prefix, while projection_wkt returns an empty string rather than an error.
    const auto transform = dataset.geo_transform();
    ASSERT_FALSE(transform);
    EXPECT_TRUE(transform.error().message().starts_with("dataset has no geotransform: "))
        << transform.error().message();
    EXPECT_EQ(dataset.projection_wkt(), "");
}

TEST(GdalDataset, ClosesItsHandleExactlyOnceWhateverOwnsIt) {
    const int before = open_dataset_count();
    {
        Dataset first = open_ok(fixture("three_bands.grib2"));
        EXPECT_EQ(open_dataset_count(), before + 1);
        // Move construction hands over the handle, so the count stays one more and the moved-from
        // first must not close it again when the scope ends.
        Dataset second = std::move(first);
        EXPECT_EQ(open_dataset_count(), before + 1);
        Dataset third = open_ok(fixture("many_fields.grib2"));
        EXPECT_EQ(open_dataset_count(), before + 2);
        third = std::move(second);  // closes the file third held
        EXPECT_EQ(open_dataset_count(), before + 1);
        // The handle moved into third still works after its previous file was closed.
        const auto bands = third.bands();
        ASSERT_TRUE(bands);
        EXPECT_EQ(bands->size(), 3u);
    }
    // At scope end only third holds a handle; first and second are moved-from, so the count
    // returns to where it started.
    EXPECT_EQ(open_dataset_count(), before);
}

TEST(GdalStringList, SplitsAtTheFirstEqualsSignAndSkipsEntriesWithout) {
    const char* list[] = {
        "GRIB_UNIT=[C]", "A=B=C", "FLAG", "EMPTY=", "=nameless", "A=later", "BAD=\xff", nullptr};
    // The later duplicate wins (A is "later", not "B=C"), FLAG without '=' is dropped, an empty
    // value and an empty key are kept, and the stray 0xFF byte becomes U+FFFD.
    const MetadataMap map = string_list(list);
    const MetadataMap expected{{"GRIB_UNIT", "[C]"},
                               {"A", "later"},
                               {"EMPTY", ""},
                               {"", "nameless"},
                               {"BAD", "\xEF\xBF\xBD"}};
    EXPECT_EQ(map, expected);
    // A null list gives an empty map.
    EXPECT_TRUE(string_list(nullptr).empty());
}

TEST(GdalStringList, JsonFormListsKeysInByteOrder) {
    const MetadataMap map{{"GRIB_UNIT", "[C]"},
                          {"GRIB_ELEMENT", "TMP"},
                          {"GRIB_COMMENT", "Temperature [C]"},
                          {"a", "lower case sorts after upper"}};
    // In byte order 'G' (0x47) sorts before 'a' (0x61), so "a" comes last, and the GRIB_ keys
    // order by their first differing letter: C, E, U.
    EXPECT_EQ(json::to_compact_json(metadata_object(map)),
              R"({"GRIB_COMMENT":"Temperature [C]","GRIB_ELEMENT":"TMP","GRIB_UNIT":"[C]",)"
              R"("a":"lower case sorts after upper"})");
    EXPECT_EQ(json::to_compact_json(metadata_object({})), "{}");
}

TEST(GdalLastError, IsTrimmedAndMadeUtf8) {
    // The quiet handler keeps this deliberate error off the test log; it is popped at the end so
    // later tests get the previous handler back.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLError(CE_Failure, CPLE_AppDefined, "  cannot parse \xff here \n");
    // Leading spaces and the trailing space and newline are trimmed; the inner spaces around the
    // replaced 0xFF byte stay.
    EXPECT_EQ(last_error(), "cannot parse \xEF\xBF\xBD here");
    CPLErrorReset();
    // After CPLErrorReset there is no pending error, and last_error gives an empty string.
    EXPECT_EQ(last_error(), "");
    CPLPopErrorHandler();
}

TEST(NetcdfLock, OnlyNetcdfConnectionStringsTakeIt) {
    struct Case {
        std::string_view name;
        bool locks;
    };
    // Only names that begin with exactly "NETCDF:" count: case matters, a leading space fails, and
    // neither a bare "NETCDF" nor a quote in place of the colon qualifies.
    const Case cases[] = {
        {"NETCDF", false},   {"NETCDF:", true},    {"NETCDF:x", true},
        {"netcdf:x", false}, {"NETCDF\"x", false}, {"", false},
        {"a.nc", false},     {" NETCDF:x", false}, {"NETCDF:\"f.nc\":cref", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_netcdf_name(c.name), c.locks) << c.name;
}

}  // namespace
}  // namespace kiv
