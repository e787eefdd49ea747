// Whole builds over runs whose variables come from side files or NetCDF series,
// and the refusals and progress lines a build gives on them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "encode/driver/convert.hpp"
#include "encode/driver/ladder.hpp"
#include "encode/input/fixture_files.hpp"
#include "encode/output/atomic_file.hpp"
#include "format/json_parse.hpp"
#include "support/bundle_fixture.hpp"
#include "support/zarr_store.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The fixtures sit in several subfolders (convert, family_runs, rate_runs, series_runs), so each
// name given here includes its subfolder.
fs::path fixture_run(const std::string& name) {
    return testing::fixture_dir() / name;
}

// The worker counts and zstd level are fixed, while the model, the bundles and expected_hours vary
// by test. Passing {} sets an empty selection, which the build refuses; a test that wants the
// default selection must reset bundle_ids afterwards.
ConvertOptions options_for(std::string model, std::vector<std::string> bundles,
                           std::int64_t expected_hours) {
    ConvertOptions options;
    options.model = std::move(model);
    options.bundle_ids = std::move(bundles);
    options.expected_hours = expected_hours;
    options.extract_workers = 2;
    options.compress_workers = 2;
    options.zstd_level = 3;
    return options;
}

// `text` as a pattern that matches exactly it.
std::string literal(const std::string& text) {
    // Puts a backslash before each regex metacharacter, so /tmp/a.b becomes /tmp/a\.b. Paths can
    // then be placed inside the patterns of the verbose test.
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Counts the frames of the store's first code array. A read failure is recorded as a test failure
// and counts as 0, so the caller's equality check fails as well.
std::size_t frames_of(const fs::path& store) {
    const auto read = testing::read_store(store);
    EXPECT_TRUE(read.has_value()) << store << ": " << read.error();
    return read ? read->codes.at(0).size() : 0;
}

// Each case must fail with exactly this message, print nothing to stderr and leave out/bundles
// absent. The empty-stderr check catches any warning printed before the refusal.
TEST(ConvertRuns, RefusedRunsWriteNothingAndWarnOfNothing) {
    struct Case {
        std::string run;
        ConvertOptions options;
        std::string message;
    };
    const fs::path wave_gap = fixture_run("family_runs/wave_gap");
    const fs::path wave_late = fixture_run("family_runs/wave_late");
    const fs::path clean = fixture_run("convert/clean");
    // require_complete on the pgb fixture makes the refusal name the family's grid rather than the
    // main grid.
    ConvertOptions complete = options_for("cfs", {"prmsl"}, 12);
    complete.require_complete = true;
    const Case cases[] = {
        // A lead without its wave side file, later in the run and at the analysis.
        {"family_runs/wave_gap", options_for("gfs", {"tmp2m", "htsgw"}, 2),
         fmt::format("the wave records of gfs.t00z.pgrb2.0p25.f001.grib2 are missing: {:?} does "
                     "not exist",
                     (wave_gap / "wave" / "gfs.t00z.pgrb2.0p25.f001.grib2").string())},
        {"family_runs/wave_late", options_for("gfs", {"tmp2m", "htsgw"}, 2),
         fmt::format("the wave records of gfs.t00z.pgrb2.0p25.f000.grib2 are missing: {:?} does "
                     "not exist",
                     (wave_late / "wave" / "gfs.t00z.pgrb2.0p25.f000.grib2").string())},
        // The pressure-level folder names a lead whose main file is gone.
        {"family_runs/pgb_orphan", options_for("cfs", {"tmp2m", "prmsl"}, 12),
         "input does not exist: " + quoted(fixture_run("family_runs/pgb_orphan") / "f012.grib2")},
        {"family_runs/pgb", complete,
         "production build requires a 360x181 grid for the pgb family"},
        {"convert/clean", options_for("hrrr", {"tmp2m"}, 3),
         (clean / "gfs.t00z.pgrb2.0p25.f000.grib2").string() +
             " is a regular grid, but this source declares a projected one"},
        // Nothing asked for, and nothing whose inputs are there: the bundles and what
        // they lack are named, and no WARNING says it first.
        {"convert/clean", options_for("gfs", {}, 3), "no GFS bundle was selected"},
        {"convert/clean", options_for("gfs", {"wind100m", "ptype"}, 3),
         "no selected GFS bundle has its inputs in " +
             quoted(clean / "gfs.t00z.pgrb2.0p25.f000.grib2") +
             ": wind100m lacks ugrd100m, vgrd100m; ptype lacks crain, cfrzr, cicep, csnow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testing::ScratchDirectory out("kiv-convert-runs-refused");
        const std::vector<fs::path> inputs = {fixture_run(c.run)};
        ::testing::internal::CaptureStderr();
        const auto report = convert_bin(inputs, out / "bundles", c.options);
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(report.has_value());
        // Exact equality here, unlike the substring matches in the other driver test, because each
        // message below is given whole.
        EXPECT_EQ(report.error().message(), c.message);
        EXPECT_EQ(warnings, "");
        EXPECT_FALSE(fs::exists(out / "bundles"));
    }
}

// A selected scalar absent from the run fails the whole build. A derived bundle whose inputs are
// absent is dropped with a warning while the rest is built.
TEST(ConvertRuns, AMissingScalarFailsTheBuildWhereAMissingDerivedOneIsLeftOut) {
    testing::ScratchDirectory out("kiv-convert-runs-missing");
    const fs::path clean = fixture_run("convert/clean");
    const std::vector<fs::path> inputs = {clean};
    const std::string analysis = (clean / "gfs.t00z.pgrb2.0p25.f000.grib2").string();

    // The run has no gust: the header index gives up, and so does GDAL.
    ::testing::internal::CaptureStderr();
    const auto gust = convert_bin(inputs, out / "gust", options_for("gfs", {"tmp2m", "gust"}, 3));
    const std::string gust_log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(gust.has_value());
    // The same refusal text appears both as the final error and as the reason quoted in the
    // warning that announces the GDAL fallback.
    const std::string refusal =
        fmt::format("expected exactly one GUST band for gust in {:?}, found 0", analysis);
    EXPECT_EQ(gust.error().message(), refusal);
    EXPECT_EQ(gust_log, "WARNING GRIB2 header index unavailable (" + refusal +
                            "); falling back to GDAL inspection\n");
    EXPECT_FALSE(fs::exists(out / "gust"));

    // Nor has it the precipitation types ptype is derived from.
    ::testing::internal::CaptureStderr();
    const auto ptype =
        convert_bin(inputs, out / "ptype", options_for("gfs", {"tmp2m", "ptype"}, 3));
    const std::string ptype_log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ptype.has_value()) << ptype.error().message();
    EXPECT_EQ(ptype_log,
              "WARNING building without the ptype bundle, crain, cfrzr, cicep, csnow "
              "are not all in " +
                  quoted(fs::path(analysis)) + "\n");
    // Only tmp2m is built, and no ptype store is created.
    ASSERT_EQ((*ptype)["bundles"].elements().size(), 1u);
    EXPECT_FALSE(fs::exists(out / "ptype" / "ptype.zarr"));
}

// Spoils either the analysis (000) or a later lead (002) in a copy of the clean run. Either way
// the error names the spoiled file and nothing is written.
TEST(ConvertRuns, AFileThatIsNoGribIsNamedWhereverItLies) {
    for (const std::string lead : {"000", "002"}) {
        SCOPED_TRACE(lead);
        testing::ScratchDirectory scratch("kiv-convert-runs-corrupt");
        const fs::path run = scratch / "run";
        fs::copy(fixture_run("convert/clean"), run);
        const fs::path spoiled = run / ("gfs.t00z.pgrb2.0p25.f" + lead + ".grib2");
        // Truncating replaces the whole GRIB2 file with a short line of text.
        std::ofstream(spoiled, std::ios::trunc) << "seven bytes short of a GRIB2 indicator";
        const std::vector<fs::path> inputs = {run};
        ::testing::internal::CaptureStderr();
        const auto report =
            convert_bin(inputs, scratch / "bundles", options_for("gfs", {"tmp2m"}, 3));
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(report.has_value());
        EXPECT_TRUE(report.error().message().starts_with("cannot open " + quoted(spoiled) + ": "))
            << report.error().message();
        EXPECT_FALSE(fs::exists(scratch / "bundles"));
    }
}

TEST(ConvertRuns, SideFilesFeedTheirBundles) {
    testing::ScratchDirectory out("kiv-convert-runs-sides");

    // Wave heights come from the wave folder, on the main grid.
    const std::vector<fs::path> wave = {fixture_run("family_runs/wave")};
    const auto waves = convert_bin(wave, out / "wave", options_for("gfs", {"tmp2m", "htsgw"}, 2));
    ASSERT_TRUE(waves.has_value()) << waves.error().message();
    EXPECT_EQ((*waves)["bundles"][1]["variable"].as_string(), "htsgw");
    // The wave run gives three frames of htsgw, one for each file in the run.
    EXPECT_EQ(frames_of(out / "wave" / "htsgw.zarr"), 3u);

    // Pressure-level fields lie on the folder's own grid, which names the leads.
    const std::vector<fs::path> pgb = {fixture_run("family_runs/pgb")};
    const auto levels = convert_bin(pgb, out / "pgb", options_for("cfs", {"tmp2m", "prmsl"}, 12));
    ASSERT_TRUE(levels.has_value()) << levels.error().message();
    EXPECT_EQ((*levels)["grid"]["width"].as_uint64(), 12u);  // the anchor's, tmp2m's
    const auto store = testing::read_store(out / "pgb" / "prmsl.zarr");
    ASSERT_TRUE(store.has_value()) << store.error();
    // prmsl holds two frames, one for each lead of the pgb folder, while tmp2m follows the main
    // files.
    ASSERT_EQ(store->codes.at(0).size(), 2u);
    // Each plane holds 10 x 6 = 60 codes, the pgb grid, not the 12-wide grid of the anchor.
    EXPECT_EQ(store->codes[0][0].size(), 10u * 6u);
    for (const auto& variant : (*levels)["variants"].elements()) {
        if (variant["variable"].as_string() != "prmsl") continue;
        // The half variant rounds up in each dimension: (10 + 1) / 2 = 5 and (6 + 1) / 2 = 3.
        EXPECT_EQ(variant["width"].as_uint64(), 5u);
        EXPECT_EQ(variant["height"].as_uint64(), 3u);
    }
}

// A default cfs build makes every bundle it publishes. The water vapour fluxes are
// derived from the pressure-level winds and humidity, so they lie on that folder's grid,
// as the winds do, in their stores, down the ladder and in the manifest.
TEST(ConvertRuns, ADefaultCfsBuildPutsEveryBundleOnTheGridItsInputsLieOn) {
    testing::ScratchDirectory out("kiv-convert-runs-cfs");
    ConvertOptions options = options_for("cfs", {}, 12);
    // options_for stored an empty selection. Resetting it asks for the default set, which comes to
    // 32 bundles here.
    options.bundle_ids.reset();
    options.manifest_path = out / "manifest.json";
    const std::vector<fs::path> inputs = {fixture_run("family_runs/cfs")};
    ::testing::internal::CaptureStderr();
    const auto report = convert_bin(inputs, out / "bundles", options);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ((*report)["bundles"].elements().size(), 32u);

    const auto manifest = testing::read_bytes(out / "manifest.json");
    const auto parsed = json::parse(
        std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
    ASSERT_TRUE(parsed.has_value());
    // Bundles read from the main files lie on the 12 x 8 grid. Every other bundle, the fluxes
    // included, lies on the 10 x 6 grid.
    const std::vector<std::string> primary = {"tmp2m",  "prate", "tcdc",  "dswrf",
                                              "tmpsfc", "icec",  "icetk", "wind10m"};
    std::vector<std::string> fluxes;
    for (const json::Value& entry : (*parsed)["bundles"].elements()) {
        const std::string id = entry["variable"].as_string();
        SCOPED_TRACE(id);
        if (id.starts_with("qflux")) fluxes.push_back(id);
        const bool main_grid = std::ranges::find(primary, id) != primary.end();
        const std::uint64_t width = main_grid ? 12 : 10, height = main_grid ? 8 : 6;
        EXPECT_EQ(entry["grid"]["width"].as_uint64(), width);
        EXPECT_EQ(entry["grid"]["height"].as_uint64(), height);
        ASSERT_EQ(entry["variants"].elements().size(), 1u);
        // Every bundle gets one half variant, rounded up: 12 x 8 becomes 6 x 4 and 10 x 6 becomes
        // 5 x 3.
        EXPECT_EQ(entry["variants"][0]["width"].as_uint64(), (width + 1) / 2);
        EXPECT_EQ(entry["variants"][0]["height"].as_uint64(), (height + 1) / 2);
        // The full store and the .half store must both hold two frames per code array, each with
        // its grid's cell count. For example, a half store on the 10 x 6 grid holds 5 x 3 = 15
        // cells.
        for (const auto& [suffix, cells] :
             {std::pair{"", width * height}, {".half", ((width + 1) / 2) * ((height + 1) / 2)}}) {
            const auto store = testing::read_store(out / "bundles" / (id + suffix + ".zarr"));
            ASSERT_TRUE(store.has_value()) << suffix << ": " << store.error();
            // Checks every code array in the store, not only the first.
            for (const auto& planes : store->codes) {
                ASSERT_EQ(planes.size(), 2u);
                for (const auto& plane : planes) EXPECT_EQ(plane.size(), cells) << suffix;
            }
        }
    }
    // The flux bundles appear in the manifest in this order, from 925 down to 500.
    EXPECT_EQ(fluxes, (std::vector<std::string>{"qflux925", "qflux850", "qflux700", "qflux500"}));
}

TEST(ConvertRuns, ARateFromAccumulatedTotalsIsEachIntervalsRain) {
    testing::ScratchDirectory out("kiv-convert-runs-totals");
    const std::vector<fs::path> inputs = {fixture_run("rate_runs/ecmwf")};
    ::testing::internal::CaptureStderr();
    const auto report =
        convert_bin(inputs, out.path(), options_for("ecmwf", {"tmp2m", "prate"}, 6));
    // A rate derived from totals that are all present prints no warning.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(report.has_value()) << report.error().message();

    // The totals rise by (1 + cell) mm an hour to hour 3, then half as fast; the
    // analysis has no rate.
    const auto store = testing::read_store(out / "prate.zarr");
    ASSERT_TRUE(store.has_value()) << store.error();
    // Two rate frames for this run. Each is the rise of the total over its interval: frame 0
    // expects (1 + cell) per hour and frame 1 half that, so cell 11 gives 12 and then 6.
    ASSERT_EQ(store->codes.at(0).size(), 2u);
    const Codebook book = codebook("quality", "prate").value();
    for (const auto& [frame, per_cell] : {std::pair{0u, 1.0}, {1u, 0.5}}) {
        std::vector<double> rates;
        for (int cell = 0; cell < 12; ++cell) rates.push_back((1.0 + cell) * per_cell);
        std::vector<std::uint8_t> expected(rates.size());
        // The expected rates go through the same quality codebook, so the comparison is exact on
        // codes rather than within a tolerance.
        ASSERT_TRUE(book.quantize(rates, expected).has_value());
        EXPECT_EQ(store->codes[0][frame], expected) << "frame " << frame;
    }
}

TEST(ConvertRuns, ARateDerivedFromSeriesTotalsStartsAfterTheAnalysis) {
    testing::ScratchDirectory out("kiv-convert-runs-series");
    const std::vector<fs::path> inputs = {fixture_run("series_runs/forecast")};
    ::testing::internal::CaptureStderr();
    const auto report =
        convert_bin(inputs, out / "all", options_for("ifshres", {"tmp2m", "prate"}, 2));
    // Series read on the worker threads leave no library diagnostics behind.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(report.has_value()) << report.error().message();
    // tmp2m has a frame at the analysis, but prate does not: there is no earlier total to take the
    // analysis total's difference from.
    EXPECT_EQ(frames_of(out / "all" / "tmp2m.zarr"), 3u);
    EXPECT_EQ(frames_of(out / "all" / "prate.zarr"), 2u);

    // Cut to the analysis, the series holds no total to derive a rate from.
    ConvertOptions analysis = options_for("ifshres", {"tmp2m", "prate"}, 2);
    // last_hour 0 cuts the run down to the analysis. The build must then fail before writing the
    // prate poster.
    analysis.last_hour = 0;
    const auto cut = convert_bin(inputs, out / "cut", analysis);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message(), "missing prate plane at the first frame");
    EXPECT_FALSE(fs::exists(out / "cut" / "prate.poster.bin"));
}

TEST(ConvertRuns, SatelliteChannelsKeepTheirHotPixelsDownTheLadder) {
    testing::ScratchDirectory out("kiv-convert-runs-satellite");
    ConvertOptions options = options_for("himawari", {"ir104", "ir039"}, 0);
    const std::vector<fs::path> inputs = {fixture_run("series_runs/satellite")};
    const auto report = convert_bin(inputs, out.path(), options);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    // Two channels, each with three reduced variants (.half, .quarter and .eighth), make six in
    // all.
    ASSERT_EQ((*report)["variants"].elements().size(), 6u);

    // The 3.9 um channel keeps each window's warmest code; the others are sampled.
    for (const std::string id : {"ir039", "ir104"}) {
        const auto full = testing::read_store(out / (id + ".zarr"));
        ASSERT_TRUE(full.has_value()) << full.error();
        ASSERT_EQ(full->codes.at(0).size(), 3u);
        for (const auto& [suffix, factor] :
             {std::pair{".half", 2u}, {".quarter", 4u}, {".eighth", 8u}}) {
            SCOPED_TRACE(id + suffix);
            const auto reduced = testing::read_store(out / (id + suffix + ".zarr"));
            ASSERT_TRUE(reduced.has_value()) << reduced.error();
            for (std::size_t frame = 0; frame < 3; ++frame) {
                // The full planes are 6 codes wide by 4 high.
                const auto plane = PlaneView::of(full->codes[0][frame], 6, 4).value();
                const auto expected =
                    id == "ir039" ? keep_peaks(plane, factor, 255) : decimate(plane, factor);
                // Each stored variant must equal its reduction recomputed, frame by frame, from
                // the full store's codes with the same ladder functions.
                EXPECT_EQ(reduced->codes[0][frame], expected);
            }
        }
    }
}

TEST(ConvertRuns, AVerboseBuildNamesEveryFileItWrites) {
    testing::ScratchDirectory out("kiv-convert-runs-verbose");
    ConvertOptions options = options_for("gfs", {"tmp2m"}, 3);
    options.verbose = true;
    options.series_bundle_ids = {"tmp2m"};
    options.manifest_path = out / "manifest.json";
    options.latest_path = out / "latest.json";
    options.run_id = "2024050100";
    const std::vector<fs::path> inputs = {fixture_run("convert/clean")};
    const fs::path bundles = out / "bundles";
    ::testing::internal::CaptureStderr();
    const auto report = convert_bin(inputs, bundles, options);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(report.has_value()) << report.error().message();

    // Any WARNING anywhere in the log fails the test, not just a missing line.
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    // Each wrote line must end in a size with exactly two decimals in MB, such as (0.01 MB).
    const std::string size = R"( \(\d+\.\d\d MB\)\n)";
    for (const std::string& line : {
             // Each expected line is a regex: paths go through literal, and the trailing \n pins
             // the end of the line.
             std::string(R"(INFO indexed 4 files\n)"),
             "INFO wrote " + literal((bundles / "tmp2m.zarr").string()) + size,
             "INFO wrote " + literal((bundles / "tmp2m.series.zarr").string()) + size,
             "INFO wrote " + literal((bundles / "tmp2m.half.zarr").string()) + size,
             "INFO wrote manifest " + literal((out / "manifest.json").string()) + R"(\n)",
             "INFO wrote live pointer " + literal((out / "latest.json").string()) +
                 R"( -> run 2024050100\n)",
         }) {
        EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << " not in\n" << log;
    }
}

}  // namespace
}  // namespace kiv
