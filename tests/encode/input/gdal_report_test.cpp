/*
 * Compares gdal_info's JSON report with the report GDALInfo writes for the same fixture, reading
 * only the keys both share and giving values GDAL omits their defaults. It then checks which keys
 * our report writes and in what order, and the message of a failed open. Last, it checks that only
 * NETCDF: names wait on NETCDF_LOCK, by holding the lock on the test thread while gdal_info runs
 * on another.
 */
#include "encode/input/gdal_report.hpp"

#include <cpl_conv.h>
#include <gdal.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "encode/input/fixture_files.hpp"
#include "encode/input/gdalio.hpp"
#include "format/json_parse.hpp"

namespace kiv {
namespace {

using testing::fixture;
using testing::fixture_dir;
using testing::netcdf_variable;

// A parse failure throws, which fails the test with the parser's message.
json::Value parse(const std::string& text) {
    auto value = json::parse(text);
    if (!value) throw std::runtime_error(value.error());
    return std::move(*value);
}
// Keys stay in report order, which the key order test depends on.
std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> keys;
    for (const json::Member& member : object.members()) keys.push_back(member.key);
    return keys;
}
// A map makes the comparison ignore member order; emplace keeps the first of any repeated key.
std::map<std::string, json::Value> members(const json::Value& object) {
    std::map<std::string, json::Value> map;
    for (const json::Member& member : object.members()) map.emplace(member.key, member.value);
    return map;
}

// GDAL's own JSON information report of `name`.
json::Value gdal_reference(const std::string& name) {
    // The lock is taken only for netCDF names and held from open to close, so this read does not
    // overlap other calls that take NETCDF_LOCK.
    std::unique_lock lock(NETCDF_LOCK, std::defer_lock);
    if (is_netcdf_name(name)) lock.lock();
    GDALAllRegister();
    GDALDatasetH dataset = GDALOpen(name.c_str(), GA_ReadOnly);
    if (dataset == nullptr) throw std::runtime_error("GDAL cannot open " + name);
    // GDALInfoOptionsNew reads a null-terminated list; "-json" selects the JSON report.
    char* arguments[] = {const_cast<char*>("-json"), nullptr};
    GDALInfoOptions* options = GDALInfoOptionsNew(arguments, nullptr);
    char* text = GDALInfo(dataset, options);
    GDALInfoOptionsFree(options);
    GDALClose(dataset);
    // GDALInfo's text is parsed before CPLFree releases it.
    json::Value report = parse(text);
    CPLFree(text);
    return report;
}

json::Value ours(const std::string& name) {
    auto report = gdal_info(name);
    if (!report) throw std::runtime_error(report.error().message());
    return std::move(*report);
}

// Our report holds the same values as GDAL's under the keys it shares. GDAL leaves out
// an empty description and an empty default metadata domain, prints scale and offset
// together when either is set, and writes a NaN no-data value as the string "NaN".
void expect_same_as_gdal(const std::string& name) {
    SCOPED_TRACE(name);
    const json::Value mine = ours(name);
    const json::Value theirs = gdal_reference(name);
    EXPECT_EQ(mine["size"], theirs["size"]);
    ASSERT_EQ(mine.contains("geoTransform"), theirs.contains("geoTransform"));
    if (mine.contains("geoTransform")) {
        EXPECT_EQ(mine["geoTransform"], theirs["geoTransform"]);
    }
    ASSERT_EQ(mine.contains("coordinateSystem"), theirs.contains("coordinateSystem"));
    if (mine.contains("coordinateSystem")) {
        EXPECT_EQ(mine["coordinateSystem"]["wkt"], theirs["coordinateSystem"]["wkt"]);
    }
    // The fallback is a named object because the lambda returns a reference to it when a report
    // has no default domain.
    const json::Value empty = json::Value::object();
    const auto default_domain = [&](const json::Value& object) -> const json::Value& {
        const json::Value* metadata = object.find("metadata");
        const json::Value* domain = metadata ? metadata->find("") : nullptr;
        return domain ? *domain : empty;
    };
    EXPECT_EQ(members(default_domain(mine)), members(default_domain(theirs)));

    const json::Value& my_bands = mine["bands"];
    const json::Value& their_bands = theirs["bands"];
    ASSERT_EQ(my_bands.size(), their_bands.size());
    for (std::size_t i = 0; i < my_bands.size(); ++i) {
        const json::Value& a = my_bands.at(i);
        const json::Value& b = their_bands.at(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(a["band"], b["band"]);
        // GDAL omits an empty description, so its absence compares as "".
        EXPECT_EQ(a["description"], b.contains("description") ? b["description"] : json::Value(""));
        EXPECT_EQ(a.contains("unit"), b.contains("unit"));
        if (a.contains("unit")) {
            EXPECT_EQ(a["unit"], b["unit"]);
        }
        // A missing scale reads as 1 and a missing offset as 0, so a report printing both still
        // agrees with one printing only the set value.
        EXPECT_EQ(a.contains("scale") ? a["scale"] : json::Value(1.0),
                  b.contains("scale") ? b["scale"] : json::Value(1.0));
        EXPECT_EQ(a.contains("offset") ? a["offset"] : json::Value(0.0),
                  b.contains("offset") ? b["offset"] : json::Value(0.0));
        ASSERT_EQ(a.contains("noDataValue"), b.contains("noDataValue"));
        if (a.contains("noDataValue")) {
            // Our report writes a NaN no-data value as null where GDAL writes "NaN".
            if (a["noDataValue"].is_null()) {
                EXPECT_EQ(b["noDataValue"], "NaN");
            } else {
                EXPECT_EQ(a["noDataValue"], b["noDataValue"]);
            }
        }
        EXPECT_EQ(members(default_domain(a)), members(default_domain(b)));
    }
}

TEST(GdalInfo, AgreesWithGdalsOwnReport) {
    expect_same_as_gdal(fixture("three_bands.grib2").string());
    expect_same_as_gdal(fixture("gfs_surface.grib2").string());
    expect_same_as_gdal(netcdf_variable("packed.nc", "p"));
    expect_same_as_gdal(netcdf_variable("packed.nc", "t"));
    expect_same_as_gdal(fixture("packed.nc").string());  // subdatasets only, no bands
    expect_same_as_gdal(fixture("nan_fill.nc").string());
    expect_same_as_gdal(fixture("plain.nc").string());
}

TEST(GdalInfo, KeysAppearOnlyUnderTheirRulesAndInOrder) {
    const json::Value grib = ours(fixture("three_bands.grib2").string());
    EXPECT_EQ(keys_of(grib), (std::vector<std::string>{"size", "geoTransform", "coordinateSystem",
                                                       "metadata", "bands"}));
    // Even with no dataset metadata, the default domain is written as an empty object.
    EXPECT_EQ(json::to_compact_json(grib["metadata"]), R"({"":{}})");
    ASSERT_EQ(grib["bands"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const json::Value& band = grib["bands"].at(i);
        EXPECT_EQ(band["band"], i + 1);
        EXPECT_EQ(keys_of(band), (std::vector<std::string>{"band", "description", "metadata"}));
        EXPECT_EQ(keys_of(band["metadata"]), std::vector<std::string>{""});
    }
    const std::vector<std::string> metadata_keys = keys_of(grib["bands"].at(0)["metadata"][""]);
    EXPECT_TRUE(std::ranges::is_sorted(metadata_keys)) << "keys in byte order";

    const json::Value kelvin = ours(netcdf_variable("packed.nc", "t"));
    const json::Value& band = kelvin["bands"].at(0);
    // The scale key is absent while the offset 273.15 is present, so only the set value is
    // printed.
    EXPECT_EQ(keys_of(band), (std::vector<std::string>{"band", "description", "unit", "offset",
                                                       "noDataValue", "metadata"}));
    EXPECT_EQ(band["offset"], 273.15);

    EXPECT_TRUE(ours(fixture("nan_fill.nc").string())["bands"].at(0)["noDataValue"].is_null());

    const json::Value plain = ours(fixture("plain.nc").string());
    // plain.nc gets no geoTransform or coordinateSystem keys at all.
    EXPECT_EQ(keys_of(plain), (std::vector<std::string>{"size", "metadata", "bands"}));
}

TEST(GdalInfo, FailureNamesTheTextThatWasPassed) {
    const std::string missing = (fixture_dir() / "absent.nc").string();
    const auto report = gdal_info(missing);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().message().starts_with("cannot open \"" + missing + "\": "))
        << report.error().message();
}

// Whether gdal_info(name) waits for NETCDF_LOCK, held here while the call runs on another
// thread for up to `patience`. The names do not open, so a call that takes no lock ends
// well within it; a call that waits is released afterwards and must fail all the same.
bool waits_for_the_lock(const std::string& name, std::chrono::milliseconds patience) {
    // The lock is held before the call starts, so a call that takes it must block until the unlock
    // below.
    std::unique_lock lock(NETCDF_LOCK);
    auto call = std::async(std::launch::async, [&] { return gdal_info(name); });
    // A call still running after the patience has run out counts as having waited.
    const bool waited = call.wait_for(patience) == std::future_status::timeout;
    // Unlocking lets a blocked call finish, so get() returns its failure instead of hanging.
    lock.unlock();
    EXPECT_FALSE(call.get()) << name;
    return waited;
}

TEST(GdalInfo, NetcdfNamesHoldTheLockAndReleaseItOnFailure) {
    ASSERT_TRUE(Dataset::open(fixture("three_bands.grib2")));  // drivers registered
    using std::chrono::milliseconds;
    const std::string absent = (fixture_dir() / "absent.nc").string();
    // Only names starting exactly with "NETCDF:" wait; a lowercase prefix, a cut-short prefix and
    // a plain .nc path do not. A 300 ms wait is enough to see a block, and the 10 s ones give a
    // call that takes no lock room to fail on its own.
    EXPECT_TRUE(waits_for_the_lock("NETCDF:x", milliseconds(300)));
    EXPECT_TRUE(waits_for_the_lock("NETCDF:\"" + absent + "\":v", milliseconds(300)));
    EXPECT_FALSE(waits_for_the_lock("netcdf:x", milliseconds(10000)));
    EXPECT_FALSE(waits_for_the_lock("NETCD", milliseconds(10000)));
    EXPECT_FALSE(waits_for_the_lock(absent, milliseconds(10000)));
    // Released after the failed calls.
    ASSERT_TRUE(NETCDF_LOCK.try_lock());
    NETCDF_LOCK.unlock();
}

}  // namespace
}  // namespace kiv
