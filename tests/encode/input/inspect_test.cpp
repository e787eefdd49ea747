/*
 * Tests inspect_grib_multi, which looks up each requested variable id in a GRIB file and returns,
 * in request order, (id, record) pairs giving the matched band, its unit, the path, the reference
 * and valid times, and the lead. It also tests the helpers band_times, timestamp and band_unit,
 * which derive those values from a band's metadata. Fixture files from several sources check which
 * band each id matches; the failure tests compare exact error texts; one test runs inspections on
 * several threads and checks they agree with a serial run.
 */
#include "encode/input/inspect.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "encode/input/fixture_files.hpp"
#include "encode/input/gdal_report.hpp"

namespace kiv {
namespace {

using testing::fixture;
using testing::fixture_dir;
using namespace std::chrono_literals;

constexpr std::chrono::sys_seconds kRun{1714521600s};  // 2024-05-01T00:00Z

// One expected match: the id, its 1-based band and the unit the record must carry.
struct Found {
    std::string id;
    std::int64_t band;
    std::string unit;
};

// fmt's {:?} writes the path escaped inside double quotes, the form the error messages embed.
std::string quoted(const std::filesystem::path& path) {
    return fmt::format("{:?}", path.string());
}

// Inspects `file` for every id of `expected` and compares ids, bands and units, and
// that every record carries the file's run and valid time.
void expect_found(const std::string& file, const std::vector<Found>& expected,
                  std::chrono::seconds lead) {
    // The ids are requested in the order of expected, and the frame is compared with it position
    // by position.
    std::vector<std::string> ids;
    for (const Found& f : expected) ids.push_back(f.id);
    const auto path = fixture(file);
    // The empty third argument makes every id mandatory, so any miss fails the whole call.
    const auto frame = inspect_grib_multi(path, ids, {});
    ASSERT_TRUE(frame) << file << ": " << frame.error().message();
    ASSERT_EQ(frame->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [id, record] = (*frame)[i];
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(id, expected[i].id);
        EXPECT_EQ(record.variable, expected[i].id);
        EXPECT_EQ(record.band, expected[i].band);
        EXPECT_EQ(record.unit, expected[i].unit);
        EXPECT_EQ(record.path, path.string());
        EXPECT_EQ(record.reference, kRun);
        EXPECT_EQ(record.valid, kRun + lead);
        // The lead is compared as a count of seconds, the same units as the lead argument.
        EXPECT_EQ(record.lead, lead.count());
    }
}

TEST(InspectGrib, GlobalModelSurfaceFileFindsEveryVariableAtItsBand) {
    // No requested id matches band 26, so the frame skips that band.
    expect_found("gfs_surface.grib2",
                 {{"tmp2m", 1, "C"},
                  {"tmpsfc", 2, "C"},
                  {"dpt2m", 3, "C"},
                  {"aptmp2m", 4, "C"},
                  {"ugrd10m", 5, "m/s"},
                  {"vgrd10m", 6, "m/s"},
                  {"ugrd100m", 7, "m/s"},
                  {"vgrd100m", 8, "m/s"},
                  {"gust", 9, "m/s"},
                  {"cape", 10, "J/kg"},
                  {"cin", 11, "J/kg"},
                  {"vis", 12, "m"},
                  {"hpbl", 13, "m"},
                  {"orog", 14, "gpm"},
                  {"prmsl", 15, "Pa"},
                  {"pwat", 16, "kg/(m^2)"},
                  {"tcdc", 17, "%"},
                  {"lcdc", 18, "%"},
                  {"mcdc", 19, "%"},
                  {"hcdc", 20, "%"},
                  {"crain", 21, "0=no; 1=yes"},
                  {"cfrzr", 22, "0=no; 1=yes"},
                  {"cicep", 23, "0=no; 1=yes"},
                  {"csnow", 24, "0=no; 1=yes"},
                  {"prate", 25, "kg/(m^2 s)"},
                  {"dswrf", 27, "W/(m^2)"},
                  {"icec", 28, "Proportion"},
                  {"icetk", 29, "m"},
                  // GDAL labels soil temperatures Celsius, but reads them in kelvin.
                  {"tsoil1", 30, "K"},
                  {"tsoil2", 31, "K"},
                  {"soilw1", 32, "Fraction"},
                  {"soilw3", 33, "Fraction"},
                  {"tmp850", 34, "C"},
                  {"hgt500", 35, "gpm"},
                  {"rh700", 36, "%"},
                  {"spfh850", 37, "kg/kg"},
                  {"ugrd250", 38, "m/s"},
                  {"vvel500", 39, "Pa/s"},
                  {"ugrd80m", 40, "m/s"}},
                 3h);
}

TEST(InspectGrib, FieldsWithoutLocalTablesMatchThroughTheirCodesAndPhrases) {
    // Total precipitation and cloud cover by their category codes, mean-sea-level
    // pressure as PRES, orography as a geopotential, soil temperature in the soil-level
    // encoding, CAPE of the most unstable parcel.
    expect_found("ecmwf_surface.grib2",
                 {{"tp", 1, "-"},
                  {"tcdc", 2, "-"},
                  {"prmsl", 3, "Pa"},
                  {"orog", 4, "(m^2)/(s^2)"},
                  {"tsoil1", 5, "K"},
                  {"cape", 6, "J/kg"}},
                 6h);
}

TEST(InspectGrib, WaveFieldsIncludingTheFirstSwellPartitionOnly) {
    expect_found("waves.grib2",
                 {{"htsgw", 1, "m"},
                  {"perpw", 2, "s"},
                  {"dirpw", 3, "Degree true"},
                  {"wvhgt", 4, "m"},
                  {"wvper", 5, "s"},
                  {"wvdir", 6, "Degree true"},
                  {"swhgt", 7, "m"},
                  {"swper", 8, "s"},
                  {"swdir", 9, "Degree true"}},
                 3h);
}

TEST(InspectGrib, AerosolsAreToldApartByTheirAerosolIdentity) {
    expect_found("aerosols.grib2",
                 {{"aod", 1, "Numeric"},
                  {"aoddust", 2, "Numeric"},
                  {"aodsalt", 3, "Numeric"},
                  {"aodsulf", 4, "Numeric"},
                  {"aodorg", 5, "Numeric"},
                  {"aodbc", 6, "Numeric"},
                  {"pm25", 7, "10^-6g/m^3"},
                  {"pm10", 8, "10^-6g/m^3"},
                  {"pm10dust", 9, "10^-6g/m^3"}},
                 3h);
}

TEST(InspectGrib, RadarProductsMatchTheirDiscipline209Identity) {
    expect_found(
        "radar.grib2",
        {{"refl500", 1, "dBZ"}, {"refl1000", 2, "dBZ"}, {"cref", 3, "dBZ"}, {"prate", 4, "mm/hr"}},
        3h);
}

TEST(InspectGrib, OptionalIdsMayBeAbsentAndOthersMustMatchExactlyOnce) {
    const auto gfs = fixture("gfs_surface.grib2");
    const std::vector<std::string> ids{"htsgw", "tmp2m"};
    // htsgw is optional and absent from this file, so the frame holds only tmp2m.
    const auto found = inspect_grib_multi(gfs, ids, std::vector<std::string>{"htsgw"});
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().first, "tmp2m");

    const auto gusts = fixture("two_gusts.grib2");
    // GDAL's short name and description of the level of each band found.
    const std::string surface_gust = R"(0-SFC, 0[-] SFC="Ground or water surface")";
    struct Case {
        std::filesystem::path path;
        std::vector<std::string> ids;
        std::string message;
    };
    // Each case must fail with exactly this message; a missing id fails even when other ids match.
    const Case cases[] = {
        {gfs,
         {"tmp2m", "htsgw"},
         fmt::format("expected exactly one HTSGW band for htsgw in {}, found 0", quoted(gfs))},
        {gusts,
         {"gust"},
         fmt::format("expected exactly one GUST band for gust in {}, found 2: band 1 ({}) and "
                     "band 2 ({})",
                     quoted(gusts), surface_gust, surface_gust)},
        // Rules that fail count as no match; the registry names the element, if any.
        {gfs,
         {"ptype"},
         fmt::format("expected exactly one  band for ptype in {}, found 0", quoted(gfs))},
        {gfs,
         {"thetae850"},
         fmt::format("expected exactly one  band for thetae850 in {}, found 0", quoted(gfs))},
        {gfs, {"nope"}, "unsupported variable: nope"},
    };
    for (const Case& c : cases) {
        const auto result = inspect_grib_multi(c.path, c.ids, {});
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message(), c.message);
    }
    // An optional id is forgiven only when absent: two matches still fail.
    const std::vector<std::string> gust{"gust"};
    // Two matches are an error whether or not the id is listed as optional.
    EXPECT_FALSE(inspect_grib_multi(gusts, gust, gust));
}

TEST(InspectGrib, FileAndTimeFailures) {
    const auto missing = fixture_dir() / "absent.grib2";
    const std::vector<std::string> ids{"tmp2m"};
    auto result = inspect_grib_multi(missing, ids, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "GRIB input does not exist: " + quoted(missing));
    // A directory is reported as not existing, the same as a missing path.
    result = inspect_grib_multi(fixture_dir(), ids, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "GRIB input does not exist: " + quoted(fixture_dir()));

    const auto not_grib = fixture_dir() / "not_grib.grib2";
    {
        // A text file with a .grib2 name exists, so the failure comes from opening it, and only
        // the message prefix is fixed.
        std::ofstream(not_grib) << "GRIB is not what this is\n";
    }
    result = inspect_grib_multi(not_grib, ids, {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("cannot open " + quoted(not_grib) + ": "))
        << result.error().message();
    std::filesystem::remove(not_grib);

    const auto half_hour = fixture("half_hour_lead.grib2");
    result = inspect_grib_multi(half_hour, ids, {});
    ASSERT_FALSE(result);
    // A lead of half an hour fails the whole inspection.
    EXPECT_EQ(result.error().message(),
              "forecast time is not a non-negative whole hour in " + quoted(half_hour));
}

TEST(InspectGrib, ManyThreadsInspectingDifferentFilesAgreeWithASerialRun) {
    struct Job {
        std::string file;
        std::vector<std::string> ids;
    };
    const std::vector<Job> jobs{
        {"gfs_surface.grib2", {"tmp2m", "tmpsfc", "gust", "tcdc", "tsoil2", "tmp850", "ugrd80m"}},
        {"ecmwf_surface.grib2", {"tp", "tcdc", "prmsl", "orog", "tsoil1", "cape"}},
        {"waves.grib2", {"htsgw", "swhgt", "swdir"}},
        {"aerosols.grib2", {"aod", "pm10dust"}},
        {"radar.grib2", {"refl1000", "cref", "prate"}},
        {"two_gusts.grib2", {"gust"}},  // fails, the same way every time
    };
    // Each call opens its fixture afresh; the jobs share no state in the test itself.
    const auto run = [&](const Job& job) {
        return inspect_grib_multi(fixture(job.file), job.ids, {});
    };
    const std::string netcdf = testing::netcdf_variable("packed.nc", "p");

    // Threads first, so that the process's driver registration happens among them.
    constexpr std::size_t kThreads = 8, kRounds = 3;
    std::vector<std::vector<EncodeResult<Frame>>> results(kThreads);
    std::vector<std::vector<EncodeResult<json::Value>>> reports(kThreads);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t round = 0; round < kRounds; ++round) {
                    for (std::size_t j = 0; j < jobs.size(); ++j) {
                        // Push order gives results[t][i] = jobs[(i % n + t) % n] with n jobs,
                        // which the checking loop reconstructs.
                        results[t].push_back(run(jobs[(j + t) % jobs.size()]));
                    }
                    reports[t].push_back(gdal_info(netcdf));
                }
            });
        }
    }
    const auto serial_report = gdal_info(netcdf);
    ASSERT_TRUE(serial_report);
    for (std::size_t t = 0; t < kThreads; ++t) {
        for (std::size_t i = 0; i < results[t].size(); ++i) {
            // i % jobs.size() is the job's place within its round, and adding t undoes the
            // per-thread rotation.
            const Job& job = jobs[(i % jobs.size() + t) % jobs.size()];
            // The failing two_gusts job is compared too, so its error must match on each call.
            EXPECT_EQ(results[t][i], run(job)) << "thread " << t << " " << job.file;
        }
        for (const auto& report : reports[t]) EXPECT_EQ(report, serial_report);
    }
}

// Builds band 1 with the given metadata and description, the only fields the helpers below read.
BandInfo band_with(MetadataMap metadata, std::string description = "") {
    BandInfo band;
    band.band = 1;
    band.metadata = std::move(metadata);
    band.description = std::move(description);
    return band;
}

TEST(BandTimes, ReferenceFallsBackToValidMinusForecastSeconds) {
    const std::filesystem::path path = "x.grib2";
    struct Case {
        MetadataMap metadata;
        std::optional<std::pair<std::int64_t, std::int64_t>> times;  // reference, valid
        std::string message;
    };
    const std::string missing = "missing GRIB_REF_TIME or GRIB_VALID_TIME metadata in \"x.grib2\"";
    const std::string not_whole = "forecast time is not a non-negative whole hour in \"x.grib2\"";
    // A missing or malformed time gives the missing message; a reference that is not a whole
    // number of hours before the valid time gives not_whole.
    const Case cases[] = {
        {{{"GRIB_VALID_TIME", "1714521600"}, {"GRIB_FORECAST_SECONDS", "10800"}},
         std::pair{1714510800, 1714521600},
         ""},
        {{{"GRIB_VALID_TIME", "1714521600"}, {"GRIB_FORECAST_SECONDS", "10800.7"}},
         std::pair{1714510800, 1714521600},
         ""},
        {{{"GRIB_VALID_TIME", "1714521600"}, {"GRIB_REF_TIME", "1714521600"}},
         std::pair{1714521600, 1714521600},
         ""},
        {{{"GRIB_VALID_TIME", "1714521600 sec UTC"}, {"GRIB_REF_TIME", "1714510800"}}, {}, missing},
        {{{"GRIB_VALID_TIME", "1714521600"}}, {}, missing},
        {{{"GRIB_VALID_TIME", "1714521600"}, {"GRIB_FORECAST_SECONDS", "3 hours"}}, {}, missing},
        {{{"GRIB_REF_TIME", "1714521600"}, {"GRIB_FORECAST_SECONDS", "0"}}, {}, missing},
        {{{"GRIB_VALID_TIME", "1714521600"}, {"GRIB_FORECAST_SECONDS", "1e300"}}, {}, missing},
        {{{"GRIB_VALID_TIME", "1714521600"}, {"GRIB_REF_TIME", "1714516200"}}, {}, not_whole},
        {{{"GRIB_VALID_TIME", "1714510800"}, {"GRIB_REF_TIME", "1714521600"}}, {}, not_whole},
    };
    for (const Case& c : cases) {
        const auto times = band_times(band_with(c.metadata), path);
        if (c.times) {
            ASSERT_TRUE(times) << times.error().message();
            EXPECT_EQ(times->reference.time_since_epoch().count(), c.times->first);
            EXPECT_EQ(times->valid.time_since_epoch().count(), c.times->second);
        } else {
            ASSERT_FALSE(times);
            EXPECT_EQ(times.error().message(), c.message);
        }
    }
}

TEST(BandTimes, TimestampsAreWholeDecimalNumbersWithinTheYearsOfFourDigits) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> seconds;
    };
    const Case cases[] = {
        {"1714521600", 1714521600},
        {"1714521600.9", 1714521600},
        {"-1.5", -1},
        {"1.7e9", 1700000000},
        {"253402300799", 253402300799},
        {"253402300800", {}},
        {"-377705116800", -377705116800},
        {"-377705116801", {}},
        {"", {}},
        {" 1714521600", {}},
        {"1714521600 sec UTC", {}},
        {"nan", {}},
        {"inf", {}},
    };
    for (const Case& c : cases) {
        const auto time = timestamp(band_with({{"T", c.text}}), "T");
        ASSERT_EQ(time.has_value(), c.seconds.has_value()) << c.text;
        if (time) {
            EXPECT_EQ(time->time_since_epoch().count(), *c.seconds) << c.text;
        }
    }
    // A key absent from the metadata gives no timestamp either.
    EXPECT_FALSE(timestamp(band_with({}), "T"));
}

TEST(BandUnit, GribUnitElseTheLastBracketOfTheComment) {
    // A non-empty GRIB_UNIT is returned as written, brackets included, and the comment is ignored.
    EXPECT_EQ(band_unit(band_with({{"GRIB_UNIT", "[K]"}, {"GRIB_COMMENT", "T [C]"}})), "[K]");
    EXPECT_EQ(band_unit(band_with({{"GRIB_COMMENT", "Pressure reduced to MSL [Pa]"}})), "Pa");
    // An empty GRIB_UNIT falls back to the comment, which yields the text inside its last opening
    // bracket up to the first closing bracket after it; the extra closing brackets are dropped.
    EXPECT_EQ(band_unit(band_with({{"GRIB_UNIT", ""}, {"GRIB_COMMENT", "a [b] c [kg/m^2]]]"}})),
              "kg/m^2");
    // A comment with no bracket gives an empty unit.
    EXPECT_EQ(band_unit(band_with({{"GRIB_COMMENT", "no unit"}})), "");
}

}  // namespace
}  // namespace kiv
