/*
 * Tests that check how inspect_observation turns a NetCDF file or run directory, a catalog source
 * and a list of wanted variable ids into a result. On success it yields series connections,
 * time-aligned frames, per-plane cleaning rules and producer stamps; on failure, an error whose
 * message is compared word for word. The helpers rebuild the GDAL connection strings and quoted
 * paths that the results and messages embed. The refusal tests share expect_refusals. The last
 * group calls the lower-level rules directly: file-name matching, band packing, NaN fill
 * declarations and band times. The descriptor-limit test changes process state and restores it
 * before asserting.
 */
#include "encode/input/observation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "encode/input/fixture_files.hpp"
#include "encode/model/temporal.hpp"
#include "support/bundle_fixture.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;

// find_source's result is dereferenced without a check, so every model id a test passes must exist
// in the catalog.
const SourceSpec& source(std::string_view id) {
    return *find_source(id);
}

fs::path observation_dir() {
    return testing::fixture_dir() / "observation";
}
fs::path input(const std::string& name) {
    return observation_dir() / name;
}

// Builds the GDAL subdataset name that results and messages carry, e.g. forecast.nc with
// temperature_2m gives NETCDF:"<dir>/forecast.nc":temperature_2m.
std::string connection(const fs::path& file, std::string_view variable) {
    return fmt::format("NETCDF:\"{}\":{}", file.string(), variable);
}

// fmt's debug format wraps the path in double quotes and escapes it, matching how the error
// messages print paths.
std::string quoted(const fs::path& path) {
    return fmt::format("{:?}", path.string());
}

EncodeResult<ObservationInputs> inspect(const fs::path& path, std::string_view model,
                                        std::vector<std::string> wanted) {
    return inspect_observation(path, source(model), wanted);
}

// Keeps the frame's own order, so comparing against a vector also checks the order of ids, not
// just which ids are present.
std::vector<std::string> ids_of(const Frame& frame) {
    std::vector<std::string> ids;
    for (const auto& [id, record] : frame) ids.push_back(id);
    return ids;
}

// Midnight UTC on the dates the fixtures count their time axes from.
const UtcTime kNewYear = sys_days{std::chrono::year(2024) / 1 / 1};
const UtcTime kJuly3 = sys_days{std::chrono::year(2024) / 7 / 3};

// ---------------------------------------------------------------------------
// Forecast series

TEST(ObservationInputs, ForecastSeriesOfOneFileGivesAFramePerStep) {
    const fs::path file = input("forecast.nc");
    auto inputs = inspect(file, "ifshres", {"tmp2m", "apcp"});
    ASSERT_TRUE(inputs) << inputs.error().message();

    using Series = std::vector<std::pair<std::string, std::string>>;
    // Series follow the order of the wanted ids. Each id is paired with the source's variable name
    // inside the file, so tmp2m reads temperature_2m and apcp reads precipitation.
    EXPECT_EQ(inputs->series, (Series{{"tmp2m", connection(file, "temperature_2m")},
                                      {"apcp", connection(file, "precipitation")}}));
    ASSERT_EQ(inputs->frames.size(), 3u);
    // Leads in seconds for the three steps. GDAL bands are 1-based, so step i is band i + 1.
    const std::int64_t leads[] = {0, 5400, 10800};
    for (std::size_t i = 0; i < 3; ++i) {
        const Frame& frame = inputs->frames[i];
        EXPECT_EQ(ids_of(frame), (std::vector<std::string>{"tmp2m", "apcp"}));
        const SourceFrame& t = frame[0].second;
        EXPECT_EQ(t.path, connection(file, "temperature_2m"));
        EXPECT_EQ(t.variable, "tmp2m");
        EXPECT_EQ(t.unit, "degC");
        EXPECT_EQ(t.reference, kNewYear);
        EXPECT_EQ(t.valid, kNewYear + std::chrono::seconds(leads[i]));
        EXPECT_EQ(t.band, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(t.lead, leads[i]);
        EXPECT_EQ(frame[1].second.unit, "kg m-2");
        EXPECT_EQ(frame[1].second.lead, leads[i]);
    }
    ASSERT_EQ(inputs->plane_sources.size(), 2u);
    EXPECT_EQ(inputs->plane_sources[0].first, "tmp2m");
    // Each plane's fill comes from the source's rules for that id: -60 for temperature, 0 for
    // precipitation.
    EXPECT_EQ(inputs->plane_sources[0].second.fill, -60);
    EXPECT_EQ(inputs->plane_sources[1].first, "apcp");
    EXPECT_EQ(inputs->plane_sources[1].second.fill, 0);
    // No variable here is a produced one, so no producer stamp is collected.
    EXPECT_TRUE(inputs->stamps.empty());

    // The offsets are the leads expressed in units of unit_seconds: 5400 / 1800 = 3 and 10800 /
    // 1800 = 6.
    auto axis = time_axis(inputs->frames, "tmp2m");
    ASSERT_TRUE(axis);
    EXPECT_EQ(axis->unit_seconds, 1800);
    EXPECT_EQ(axis->offsets, (std::vector<std::int64_t>{0, 3, 6}));
}

TEST(ObservationInputs, RunDirectoryOfOneFilePerVariable) {
    // apcp is absent from the analysis: its file starts one step later.
    const fs::path dir = input("forecast_run");
    auto inputs = inspect(dir, "ifshres", {"tmp2m", "apcp"});
    ASSERT_TRUE(inputs) << inputs.error().message();
    EXPECT_EQ(inputs->series[0].second, connection(dir / "run.tmp2m.nc", "temperature_2m"));
    EXPECT_EQ(inputs->series[1].second, connection(dir / "run.apcp.nc", "precipitation"));
    // Frames are aligned by valid time across the two files. The analysis step has only tmp2m, and
    // apcp's band i lands in frame i with a lead of i hours.
    ASSERT_EQ(inputs->frames.size(), 4u);
    EXPECT_EQ(ids_of(inputs->frames[0]), std::vector<std::string>{"tmp2m"});
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(ids_of(inputs->frames[i]), (std::vector<std::string>{"tmp2m", "apcp"}));
        EXPECT_EQ(inputs->frames[i][1].second.band, static_cast<std::int64_t>(i));
        EXPECT_EQ(inputs->frames[i][1].second.lead, static_cast<std::int64_t>(i) * 3600);
    }
}

TEST(ObservationInputs, AnEpochWithAZoneAndAMatchingRunTime) {
    auto inputs = inspect(input("zulu_epoch.nc"), "ifshres", {"tmp2m"});
    ASSERT_TRUE(inputs) << inputs.error().message();
    // The epoch carries an explicit zone and the file's run time matches it, so the first step's
    // lead is counted from that run time: 6 h.
    EXPECT_EQ(inputs->frames[0][0].second.valid, kNewYear + 6h);
    EXPECT_EQ(inputs->frames[0][0].second.lead, 6 * 3600);
}

// ---------------------------------------------------------------------------
// Observation series

TEST(ObservationInputs, RadarTimesFallInSixMinuteSlots) {
    // 10:02, 10:08 and 10:14 with the 360 s quantum.
    const fs::path dir = input("radar_run");
    auto inputs = inspect(dir, "cma", {"cref"});
    ASSERT_TRUE(inputs) << inputs.error().message();
    EXPECT_EQ(inputs->series[0].second, connection(dir / "run.cref.nc", "cref"));
    // Each time is floored to its 6-minute slot, giving 10:00, 10:06 and 10:12. The first slot
    // becomes the reference, so the leads are 0, 360 and 720 s.
    ASSERT_EQ(inputs->frames.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const SourceFrame& record = inputs->frames[i][0].second;
        EXPECT_EQ(record.reference, kJuly3 + 10h);
        EXPECT_EQ(record.valid, kJuly3 + 10h + std::chrono::minutes(6 * i));
        EXPECT_EQ(record.lead, static_cast<std::int64_t>(i) * 360);
    }
    auto axis = time_axis(inputs->frames, "cref");
    ASSERT_TRUE(axis);
    // With a 360 s unit, the leads 0, 360 and 720 become offsets 0, 1 and 2.
    EXPECT_EQ(axis->unit_seconds, 360);
    EXPECT_EQ(axis->offsets, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST(ObservationInputs, SatelliteTimesRoundDownToTheirQuantum) {
    // 12:04:59 and 12:14:59 with a 600 s quantum.
    auto inputs = inspect(input("satellite.nc"), "himawari", {"ir104"});
    ASSERT_TRUE(inputs) << inputs.error().message();
    ASSERT_EQ(inputs->frames.size(), 2u);
    // 12:04:59 floors to 12:00 and 12:14:59 to 12:10. The reference stays at the first slot, so
    // the second frame's lead is 600 s.
    EXPECT_EQ(inputs->frames[0][0].second.valid, kJuly3 + 12h);
    EXPECT_EQ(inputs->frames[1][0].second.valid, kJuly3 + 12h + 10min);
    EXPECT_EQ(inputs->frames[1][0].second.reference, kJuly3 + 12h);
    EXPECT_EQ(inputs->frames[1][0].second.lead, 600);
}

TEST(ObservationInputs, CleaningRulesFollowTheFillValue) {
    struct Case {
        std::string file;
        std::vector<double> missing;
        bool nan_missing;
    };
    // A packed fill is listed both raw and scaled. A NaN fill sets only nan_missing and leaves the
    // list empty. A file with no fill gets neither, yet every case still fills with 0 and applies
    // scaling.
    const Case cases[] = {
        {"prate_packed.nc", {-999, -489.5}, false},  // raw value and its scaled form
        {"prate_nan.nc", {}, true},
        {"prate_plain.nc", {}, false},
    };
    for (const auto& c : cases) {
        auto inputs = inspect(input(c.file), "jma", {"prate"});
        ASSERT_TRUE(inputs) << c.file << ": " << inputs.error().message();
        const PlaneSource& rules = inputs->plane_sources.at(0).second;
        EXPECT_EQ(rules.missing, c.missing) << c.file;
        EXPECT_EQ(rules.nan_missing, c.nan_missing) << c.file;
        EXPECT_EQ(rules.fill, 0) << c.file;
        EXPECT_TRUE(rules.apply_scale) << c.file;
    }
}

TEST(ObservationInputs, ProducedVariablesCarryTheirStamp) {
    auto inputs = inspect(input("dust.nc"), "himawari", {"dustr"});
    ASSERT_TRUE(inputs) << inputs.error().message();
    ASSERT_EQ(inputs->stamps.size(), 1u);
    // A stamp holds the id, the producer name and the producer version read from the file.
    EXPECT_EQ(inputs->stamps[0], (ProducerStamp{"dustr", "sabulon", "2.1"}));
}

TEST(ObservationInputs, AcceptedUnitSpellings) {
    auto pressure = inspect(input("units.nc"), "ifshres", {"prmsl"});
    ASSERT_TRUE(pressure) << pressure.error().message();
    // The unit is reported with the spelling the file uses, not converted to a canonical one.
    EXPECT_EQ(pressure->frames[0][0].second.unit, "Pa");

    struct Case {
        std::string id;
        std::vector<std::string_view> units;
    };
    // Each list is compared in order, and the same order appears in the "expected ... or ..." part
    // of unit refusals.
    const Case cases[] = {
        {"tmp2m", {"°C", "degC", "K", "C", "F"}},
        {"tmp850", {"°C", "degC", "K", "C", "F"}},
        {"tsoil3", {"°C", "degC", "K", "C", "F"}},
        {"apcp", {"mm", "kg m-2"}},
        {"ugrd10m", {"m/s", "m s-1"}},
        {"prmsl", {"hPa", "Pa"}},
        {"vis", {"km", "m"}},
        {"ir104", {"K"}},
        {"cref", {"dBZ"}},
    };
    for (const auto& c : cases) {
        auto units = accepted_units(c.id);
        ASSERT_TRUE(units) << c.id;
        EXPECT_EQ(*units, c.units) << c.id;
    }
    // Unknown ids fail with the same message inspect_observation gives for them.
    EXPECT_EQ(accepted_units("bogus").error().message(), "unsupported variable: bogus");
}

// ---------------------------------------------------------------------------
// Refusals

struct Refusal {
    std::string name;
    fs::path path;
    std::string model;
    std::vector<std::string> wanted;
    std::string message;
};

// The ASSERT in this helper returns only from the helper. An unexpected success therefore skips
// the remaining cases of that call without ending the test.
void expect_refusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        auto inputs = inspect(c.path, c.model, c.wanted);
        ASSERT_FALSE(inputs) << c.name;
        EXPECT_EQ(inputs.error().message(), c.message) << c.name;
    }
}

TEST(ObservationInputs, RefusesWhatIsNotASeries) {
    // The fixture directory must not contain this name; the case relies on it being absent.
    const fs::path missing = observation_dir() / "nowhere.nc";
    // The cases cover a catalog source that is not NetCDF-based, an empty wanted list, a missing
    // path, a non-NetCDF file name and an id outside the registry. The empty-list message names
    // the source by its display name, not its id.
    expect_refusals({
        {"a GRIB2 source",
         input("forecast.nc"),
         "gfs",
         {"tmp2m"},
         "GFS is not read from a NetCDF series"},
        {"no variable",
         input("forecast.nc"),
         "ifshres",
         {},
         "ECMWF-HRES declares no observation variable"},
        {"a missing path",
         missing,
         "cma",
         {"cref"},
         fmt::format("observation input does not exist: {}", quoted(missing))},
        {"a text file",
         input("series.txt"),
         "cma",
         {"cref"},
         fmt::format("observation input must be a NetCDF file: {}", quoted(input("series.txt")))},
        {"an id outside the registry",
         input("forecast.nc"),
         "ifshres",
         {"bogus"},
         "unsupported variable: bogus"},
    });
}

TEST(ObservationInputs, NamesWhatStandsWhereASeriesShouldBe) {
    // The scratch directory holds entries that have a NetCDF series name but are not regular
    // files.
    testing::ScratchDirectory scratch("kiv-observation-not-a-file");
    const fs::path fifo = scratch / "radar.cref.nc";
    // The FIFO carries a proper <stem>.cref.nc name, so only the file-type check can refuse it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path loop = scratch / "loop.cref.nc";
    // The relative target resolves to the link itself, so following it loops. The link must be
    // reported as not a regular file rather than failing later.
    fs::create_symlink(loop.filename(), loop);
    expect_refusals({
        {"a fifo", fifo, "cma", {"cref"}, fmt::format("{} is not a regular file", quoted(fifo))},
        {"a symbolic link to itself",
         loop,
         "cma",
         {"cref"},
         fmt::format("{} is not a regular file", quoted(loop))},
    });
}

// GDAL's own reason reaches the message: its netCDF driver names a variable the file
// lacks, and for a file it cannot read at all, GDAL's verdict on that file.
TEST(ObservationInputs, ADamagedSeriesGivesGdalsReason) {
    // The message joins the quoted connection string with GDAL's own text, which names the plain
    // file path.
    auto unreadable = [](const std::string& name) {
        return fmt::format("cannot open {}: `{}' not recognized as a supported file format.",
                           quoted(fs::path(connection(input(name), "cref"))), input(name).string());
    };
    expect_refusals({
        {"cut short", input("cut_short.cref.nc"), "cma", {"cref"}, unreadable("cut_short.cref.nc")},
        {"text", input("text.cref.nc"), "cma", {"cref"}, unreadable("text.cref.nc")},
        {"no such variable",
         input("forecast.nc"),
         "cma",
         {"cref"},
         fmt::format("cannot open {}: {} is a netCDF file, but cref is not a variable.",
                     quoted(fs::path(connection(input("forecast.nc"), "cref"))),
                     connection(input("forecast.nc"), "cref"))},
    });

    // A file GDAL reads through another driver: GRIB2 saved under a NetCDF name.
    testing::ScratchDirectory scratch("kiv-observation-grib");
    const fs::path grib = scratch / "run.cref.nc";
    // The GRIB2 fixture copied under a .nc name passes the name check, but GDAL opens it through a
    // different driver, and that is refused on its own terms.
    fs::copy_file(testing::fixture_dir() / "three_bands.grib2", grib);
    expect_refusals({{"GRIB2",
                      grib,
                      "cma",
                      {"cref"},
                      fmt::format("cannot open {}: GDAL reads the file, but not as NetCDF",
                                  quoted(fs::path(connection(grib, "cref"))))}});
}

TEST(ObservationInputs, RefusesAmbiguousRunDirectories) {
    // Covers two series files without id names, two files for one id, no file for a wanted id, and
    // files whose time axes differ. The last message names the later file's connection before the
    // first file's.
    expect_refusals({
        {"two unnamed series",
         input("two_series"),
         "cma",
         {"cref"},
         fmt::format("a run directory holds exactly one NetCDF series, {} holds 2",
                     quoted(input("two_series")))},
        {"two files of one id",
         input("ambiguous"),
         "cma",
         {"cref"},
         fmt::format("{} must hold exactly one series file for cref (<stem>.cref.nc), it holds 2",
                     quoted(input("ambiguous")))},
        {"no file of one id",
         input("partial_run"),
         "ifshres",
         {"tmp2m", "apcp"},
         fmt::format("{} must hold exactly one series file for apcp (<stem>.apcp.nc), it holds 0",
                     quoted(input("partial_run")))},
        {"another time axis",
         input("skewed_run"),
         "ifshres",
         {"tmp2m", "apcp"},
         fmt::format("{} carries another time axis than {}",
                     connection(input("skewed_run") / "run.apcp.nc", "precipitation"),
                     connection(input("skewed_run") / "run.tmp2m.nc", "temperature_2m"))},
    });
}

TEST(ObservationInputs, RefusesUnreadableTimeAxes) {
    // Messages name either the variable's connection string or the quoted file path, depending on
    // which check fails; these lambdas build the two forms.
    auto t2m = [](const std::string& file) { return connection(input(file), "temperature_2m"); };
    auto in = [](const std::string& file) { return quoted(input(file)); };
    // A missing units attribute shows up as an empty string, which leaves the double space in
    // "units  in". Band numbers in the messages are GDAL's 1-based ones.
    expect_refusals({
        {"a unit word outside the table",
         input("fortnights.nc"),
         "ifshres",
         {"tmp2m"},
         fmt::format("unsupported time units fortnights since 2024-01-01 00:00:00 in {}",
                     in("fortnights.nc"))},
        {"no time units",
         input("no_time_units.nc"),
         "ifshres",
         {"tmp2m"},
         fmt::format("unsupported time units  in {}", in("no_time_units.nc"))},
        {"a bare date",
         input("bare_date.nc"),
         "ifshres",
         {"tmp2m"},
         fmt::format("unsupported time epoch 2024-01-01 in {}", in("bare_date.nc"))},
        {"no time step",
         input("empty.nc"),
         "ifshres",
         {"tmp2m"},
         fmt::format("{} carries no bands", t2m("empty.nc"))},
        {"a time coordinate that is not a number",
         input("nan_time.nc"),
         "ifshres",
         {"tmp2m"},
         fmt::format("band 2 of {} has an invalid time coordinate", in("nan_time.nc"))},
        {"a time past the clock",
         input("huge_time.nc"),
         "ifshres",
         {"tmp2m"},
         fmt::format("band 2 of {} has a time coordinate outside the supported dates",
                     in("huge_time.nc"))},
        {"half a second",
         input("half_seconds.nc"),
         "ifshres",
         {"tmp2m"},
         fmt::format("{} time is not a whole second after the first", t2m("half_seconds.nc"))},
        {"a step back",
         input("backwards.nc"),
         "ifshres",
         {"tmp2m"},
         fmt::format("{} times are not strictly increasing", t2m("backwards.nc"))},
        {"another run time",
         input("other_run.nc"),
         "ifshres",
         {"tmp2m"},
         fmt::format("{} was made for 2024-01-01T06:00:00+00:00 but its time axis counts from "
                     "2024-01-01T00:00:00+00:00",
                     in("other_run.nc"))},
        {"an unreadable run time",
         input("unreadable_run.nc"),
         "ifshres",
         {"tmp2m"},
         fmt::format("{} has an unreadable forecast_reference_time 'yesterday'",
                     in("unreadable_run.nc"))},
        {"a slot before the earliest date",
         input("earliest.nc"),
         "himawari",
         {"ir104"},
         "invalid observation time: -9223372036 s after 1970 is outside the supported date "
         "range"},
    });
}

TEST(ObservationInputs, RefusesWrongUnitsAndStamps) {
    auto dust = [](const std::string& file) { return connection(input(file), "dustr"); };
    // An unknown spelling and an absent unit are both refused. The absent unit prints as
    // <missing>, followed by the accepted spellings in table order.
    expect_refusals({
        {"a unit outside the spellings",
         input("units.nc"),
         "ifshres",
         {"tmp2m"},
         fmt::format("{} reports unit Celsius, expected °C or degC or K or C or F",
                     connection(input("units.nc"), "temperature_2m"))},
        {"no unit",
         input("units.nc"),
         "ifshres",
         {"dpt2m"},
         fmt::format("{} reports unit <missing>, expected °C or degC or K or C or F",
                     connection(input("units.nc"), "dew_point_2m"))},
        {"another producer",
         input("dust_other.nc"),
         "himawari",
         {"dustr"},
         fmt::format("{} was produced by other, not sabulon", dust("dust_other.nc"))},
        {"no producer",
         input("dust_unstamped.nc"),
         "himawari",
         {"dustr"},
         fmt::format("{} was produced by <nothing>, not sabulon", dust("dust_unstamped.nc"))},
        {"no version",
         input("dust_unversioned.nc"),
         "himawari",
         {"dustr"},
         fmt::format("{} carries no producer_version", dust("dust_unversioned.nc"))},
        {"a stamp on a measured variable",
         input("ir_stamped.nc"),
         "himawari",
         {"ir104"},
         fmt::format("{} is stamped by producer 'sabulon', but ir104 is not a produced variable",
                     connection(input("ir_stamped.nc"), "ir104"))},
    });
}

TEST(ObservationInputs, RefusesADirectoryItCannotList) {
    // Even root cannot open a directory without a free descriptor.
    const fs::path dir = input("radar_run");
    // The old limit is saved so it can be put back whatever the outcome.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor number. Closing it again and setting the soft limit
    // to that number leaves no descriptor free for opening the directory.
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto inputs = inspect(dir, "cma", {"cref"});
    // The limit is restored before any assertion on the result, so a failing check cannot leave
    // the process unable to open files.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(inputs);
    // Only the prefix is checked, because the rest is the system's reason for the failure.
    EXPECT_TRUE(inputs.error().message().starts_with(fmt::format("cannot list {}: ", quoted(dir))))
        << inputs.error().message();
}

// ---------------------------------------------------------------------------
// The rules underneath

TEST(ObservationRules, NetcdfFileNames) {
    struct Case {
        std::string name;
        bool netcdf;
    };
    // Matching looks only at the last path component's extension, and case does not matter. A name
    // that is only ".nc" does not count, but "..nc" and ".hidden.nc" do.
    const Case cases[] = {
        {"run.nc", true},     {"DATA.NC4", true},     {"a/b/x.cdf", true}, {".nc", false},
        {"nc", false},        {"run.nc.txt", false},  {"..nc", true},      {".hidden.nc", true},
        {"run.grib2", false}, {"dir.nc/file", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_netcdf(c.name), c.netcdf) << c.name;
}

// Builds a band with the given fill, scale and offset. The band number is fixed at 1 because only
// packing is compared.
BandInfo band(std::optional<double> nodata, double scale = 1, double offset = 0) {
    BandInfo info;
    info.nodata = nodata;
    info.scale = scale;
    info.offset = offset;
    info.band = 1;
    return info;
}

TEST(ObservationRules, BandsAgreeOnPacking) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        BandInfo a;
        BandInfo b;
        bool same;
    };
    const Case cases[] = {
        {"both NaN", band(nan), band(nan), true},
        {"equal fill", band(-999, 0.5, 10), band(-999, 0.5, 10), true},
        {"neither fill", band(std::nullopt), band(std::nullopt), true},
        {"one without fill", band(-999), band(std::nullopt), false},
        {"NaN and a number", band(nan), band(-999), false},
        {"other scale", band(-999, 0.5), band(-999, 0.25), false},
        {"other offset", band(-999, 1, 10), band(-999, 1, 0), false},
    };
    for (const auto& c : cases) {
        // The odd band sits third, so the check must compare beyond the first pair. A NaN fill
        // counts as equal to another NaN even though NaN == NaN is false.
        const BandInfo bands[] = {c.a, c.a, c.b};
        auto checked = check_band_packing(bands, "NETCDF:\"x.nc\":v");
        EXPECT_EQ(checked.has_value(), c.same) << c.name;
        if (!c.same && !checked) {
            EXPECT_EQ(checked.error().message(),
                      "NETCDF:\"x.nc\":v bands disagree on packing or fill value");
        }
    }
}

TEST(ObservationRules, NanFillDeclarations) {
    struct Case {
        std::optional<std::string> fill;
        bool nan;
    };
    // The fill text is matched ignoring surrounding spaces and case, and "-nan" counts too. Empty
    // or absent values do not declare NaN.
    const Case cases[] = {{"nan", true},   {" NaN ", true}, {"-nan", true},
                          {"-999", false}, {"", false},     {std::nullopt, false}};
    for (const auto& c : cases) {
        BandInfo info;
        if (c.fill) info.metadata["_FillValue"] = *c.fill;
        EXPECT_EQ(declares_nan_fill(info), c.nan) << c.fill.value_or("<absent>");
    }
}

TEST(ObservationRules, BandTimes) {
    BandInfo info;
    info.band = 4;
    // Without a NETCDF_DIM_time entry the band is refused, and the message gives its number and
    // the quoted path.
    auto missing = band_time(info, kNewYear, 3600, "x.nc");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "band 4 of \"x.nc\" carries no time coordinate");

    struct Case {
        std::string value;
        std::int64_t unit_seconds;
        std::chrono::nanoseconds after;
    };
    // The time is epoch + value × unit_seconds: 1.5 × 3600 = 5400 s, -2 × 86400 = -172800 s, 0.1 ×
    // 3600 = 360 s, and " 30 " is trimmed to give 30 × 60 = 1800 s. The last case shows the result
    // keeps nanosecond precision.
    const Case cases[] = {{"1.5", 3600, 5400s},
                          {"-2", 86400, -172800s},
                          {"0.1", 3600, 360s},
                          {" 30 ", 60, 1800s},
                          {"1e-9", 1, 1ns}};
    for (const auto& c : cases) {
        info.metadata["NETCDF_DIM_time"] = c.value;
        auto time = band_time(info, kNewYear, c.unit_seconds, "x.nc");
        ASSERT_TRUE(time) << c.value;
        EXPECT_EQ(*time, kNewYear + c.after) << c.value;
    }
}

}  // namespace
}  // namespace kiv
