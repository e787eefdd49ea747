/*
 * Runs convert_bin end to end on the fixture runs under the convert folder. Each test checks the
 * JSON report it returns, the files it writes (stores, containers, posters, manifest and latest
 * pointer) and the lines it prints to stderr. Every test starts from small_options, changes only
 * the fields it is about, and builds into its own ScratchDirectory, so no build sees another's
 * output. A successful build is checked against the files on disk. A refused build is checked
 * against its error text and against the output directory never having been created.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decode/bundle.hpp"
#include "encode/catalog/codebooks.hpp"
#include "encode/driver/convert.hpp"
#include "encode/input/fixture_files.hpp"
#include "encode/output/atomic_file.hpp"
#include "encode/output/manifest.hpp"
#include "format/format.hpp"
#include "format/json_parse.hpp"
#include "support/bundle_fixture.hpp"
#include "support/zarr_store.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Every fixture run is a folder under convert whose GRIB2 files are named by lead hour. The tests
// pass either the whole folder or one file from it as the input.
fs::path run_dir(const std::string& name) {
    return testing::fixture_dir() / "convert" / name;
}

// Collects the member keys in the object's own order, so the report test can check the order of
// the keys and not only which keys are present.
std::vector<std::string> keys(const json::Value& object) {
    std::vector<std::string> names;
    for (const auto& member : object.members()) names.push_back(member.key);
    return names;
}

// The shared baseline selects two scalar bundles and one vector bundle, with expected_hours 3 and
// fixed worker counts and zstd level. Tests that compare bytes or logs across builds depend on
// nothing else changing between them.
ConvertOptions small_options() {
    ConvertOptions options;
    options.bundle_ids = std::vector<std::string>{"tmp2m", "prmsl", "wind10m"};
    options.expected_hours = 3;
    options.extract_workers = 2;
    options.compress_workers = 2;
    options.zstd_level = 3;
    return options;
}

// A parse failure is recorded as a test failure and yields a default Value. The calling test then
// carries on with that Value instead of stopping at the helper.
json::Value parse_file(const fs::path& path) {
    const auto bytes = testing::read_bytes(path);
    auto parsed =
        json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? std::move(*parsed) : json::Value();
}

// One full build with a container, a tmp2m series, a manifest and a pointer. The report is then
// cross-checked against the bytes actually written.
TEST(ConvertBuild, ARunBecomesStoresContainersPostersAndAManifest) {
    testing::ScratchDirectory out("kiv-convert-build");
    ConvertOptions options = small_options();
    options.container = true;
    options.series_bundle_ids = {"tmp2m"};
    options.manifest_path = out / "manifest.json";
    options.latest_path = out / "latest.json";
    options.run_id = "2024050100";
    const std::vector<fs::path> inputs = {run_dir("clean")};
    const fs::path output = out / "bundles";
    const auto report = convert_bin(inputs, output, options);
    ASSERT_TRUE(report.has_value()) << report.error().message();

    // The report's keys must appear in exactly this order. windMaxAbsError and windClampedPoints
    // are present because wind10m is built here; the no-v-wind test shows they disappear when the
    // vector is dropped.
    EXPECT_EQ(keys(*report),
              (std::vector<std::string>{"outputDir", "model", "grid", "profile", "zstdLevel",
                                        "zstdVersion", "bundles", "variants", "posters", "videos",
                                        "byteLength", "temperatureMaxAbsError",
                                        "temperatureClampedPoints", "precipitationOverflowPoints",
                                        "windMaxAbsError", "windClampedPoints"}));
    const json::Value& r = *report;
    EXPECT_EQ(r["model"].as_string(), "GFS");
    EXPECT_EQ(r["outputDir"].as_string(), output.string());
    ASSERT_EQ(r["bundles"].elements().size(), 3u);
    EXPECT_EQ(r["bundles"][0]["variable"].as_string(), "tmp2m");
    EXPECT_EQ(r["bundles"][1]["variable"].as_string(), "prmsl");
    EXPECT_EQ(r["bundles"][2]["variable"].as_string(), "wind10m");
    EXPECT_TRUE(r["bundles"][0].contains("series"));
    // gfs halves once: one variant per bundle, by bundle id.
    ASSERT_EQ(r["variants"].elements().size(), 3u);
    // Variants are ordered by id, so prmsl comes before tmp2m and wind10m even though it was
    // selected second.
    EXPECT_EQ(r["variants"][0]["variable"].as_string(), "prmsl");
    EXPECT_EQ(r["variants"][0]["width"].as_uint64(), 6u);
    // Only tmp2m has a poster; prmsl never gets one.
    ASSERT_EQ(r["posters"].elements().size(), 1u);
    EXPECT_EQ(r["posters"][0]["path"].as_string(), (output / "tmp2m.poster.bin").string());
    EXPECT_EQ(r["posters"][0]["crc32"].as_string(),
              format::crc32_hex(testing::read_bytes(output / "tmp2m.poster.bin")));
    // The top-level byteLength must equal the sum of the bundle entries. For example, bundles of
    // 100, 200 and 300 bytes must report 600.
    std::uint64_t sum = 0;
    for (const auto& entry : r["bundles"].elements()) sum += entry["byteLength"].as_uint64();
    EXPECT_EQ(r["byteLength"].as_uint64(), sum);
    EXPECT_GT(r["temperatureMaxAbsError"].as_double(), 0.0);
    // The tmp2m quality codebook is linear, so rounding to the nearest code errs by at most half a
    // step. The bound is therefore half the scale, plus 0.0001 of it as slack for floating point.
    const auto scale = std::get<LinearCodebook>(codebook("quality", "tmp2m")->kind()).scale;
    EXPECT_LE(r["temperatureMaxAbsError"].as_double(), 0.5001 * scale);

    // The container decodes; the store holds four frames of the same codes.
    auto container = decode::Bundle::open(testing::read_bytes(output / "tmp2m.kiv"));
    ASSERT_TRUE(container.has_value()) << container.error();
    const auto store = testing::read_store(output / "tmp2m.zarr");
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_EQ(store->codes.at(0).size(), 4u);
    for (std::uint16_t hour = 0; hour < 4; ++hour) {
        // The frame index doubles as the hour: the four frames cover hours 0 to 3 of a run whose
        // expected_hours is 3. Each frame decoded from the container must equal the store's codes
        // byte for byte.
        const auto plane = container->decode_frame(hour, 1);
        ASSERT_TRUE(plane.has_value());
        EXPECT_EQ(std::vector<std::uint8_t>(plane->begin(), plane->end()), store->codes[0][hour]);
    }

    // The manifest validates and the pointer carries its CRC.
    const json::Value manifest = parse_file(out / "manifest.json");
    EXPECT_TRUE(validate_manifest(manifest, false).has_value());
    // forecastHours carries expected_hours (3), not the number of frames (4).
    EXPECT_EQ(manifest["forecastHours"].as_int64(), 3);
    // The pointer exists only because run_id is set; the one-frame test leaves run_id unset and
    // expects no latest.json. The pointer's manifestCrc32 must match a CRC of the manifest bytes
    // as they lie on disk.
    const json::Value pointer = parse_file(out / "latest.json");
    EXPECT_EQ(pointer["manifestCrc32"].as_string(),
              format::crc32_hex(testing::read_bytes(out / "manifest.json")));
}

// Builds the same run twice, serially and with four extract and two compress workers, into
// separate scratch trees. Every file must then match in path and bytes, so worker scheduling must
// not leak into any output.
TEST(ConvertBuild, BytesDoNotDependOnParallelism) {
    auto build = [](unsigned extract, unsigned compress, const testing::ScratchDirectory& out) {
        ConvertOptions options = small_options();
        options.container = true;
        options.series_bundle_ids = {"tmp2m"};
        options.extract_workers = extract;
        options.compress_workers = compress;
        options.manifest_path = out / "run" / "manifest.json";
        options.latest_path = out / "run" / "latest.json";
        options.run_id = "r1";
        const std::vector<fs::path> inputs = {run_dir("clean")};
        const auto report = convert_bin(inputs, out / "run", options);
        EXPECT_TRUE(report.has_value()) << report.error().message();
        // Returns the whole scratch tree. The manifest and pointer live inside it, so they are
        // compared along with the bundles.
        return testing::read_tree(out.path());
    };
    testing::ScratchDirectory serial("kiv-convert-serial");
    testing::ScratchDirectory parallel("kiv-convert-parallel");
    const auto one = build(1, 1, serial);
    const auto many = build(4, 2, parallel);
    ASSERT_FALSE(one.empty());
    ASSERT_EQ(one.size(), many.size());
    // Entries are compared by position, so both trees must list the same relative paths in the
    // same order. A file written in only one build shows up as a size mismatch above.
    for (std::size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].first, many[i].first);
        // Reports carry no paths into the files except the manifest's relative ones.
        EXPECT_TRUE(one[i].second == many[i].second) << one[i].first;
    }
}

// When the analysis file lacks a component of wind10m, the build drops that vector with exactly
// one warning naming the file and still builds the two scalar bundles.
TEST(ConvertBuild, AVectorWithoutItsComponentsIsLeftOutWithAWarning) {
    testing::ScratchDirectory out("kiv-convert-no-v");
    ConvertOptions options = small_options();
    options.expected_hours = 1;
    const std::vector<fs::path> inputs = {run_dir("no_v_wind")};
    ::testing::internal::CaptureStderr();
    const auto report = convert_bin(inputs, out.path(), options);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(warnings,
              "WARNING building without the wind10m bundle, ugrd10m, vgrd10m are not all in " +
                  quoted(run_dir("no_v_wind") / "gfs.t00z.pgrb2.0p25.f000.grib2") + "\n");
    // Only tmp2m and prmsl remain. Neither the wind statistics nor a wind10m store are produced.
    ASSERT_EQ((*report)["bundles"].elements().size(), 2u);
    EXPECT_FALSE((*report).contains("windMaxAbsError"));
    EXPECT_FALSE(fs::exists(out / "wind10m.zarr"));
}

// Each case must fail and leave out/bundles uncreated, so a refused build never leaves partial
// output behind.
TEST(ConvertBuild, BadInputsWriteNothing) {
    struct Case {
        std::string run;
        ConvertOptions options;
        std::string message;  // a part of the error that names the fault
    };
    ConvertOptions unknown_model = small_options();
    unknown_model.model = "nam";
    ConvertOptions unknown = small_options();
    unknown.bundle_ids = std::vector<std::string>{"tmp2m", "nonsense"};
    // The three unknown-selection cases check different fragments of one message. That message
    // lists what the model publishes and then the ids that were requested.
    const Case cases[] = {
        {"truncated", small_options(),
         "cannot open " + quoted(run_dir("truncated") / "gfs.t00z.pgrb2.0p25.f001.grib2")},
        {"other_run", small_options(), "input files contain multiple run times for tmp2m"},
        {"clean", unknown, "\", \"wind10m\", \"wind100m\", "},
        {"clean", unknown, "GFS publishes [\"tmp2m\", \"prate\", "},
        {"clean", unknown, "], not [\"tmp2m\", \"nonsense\"]"},
        {"clean", unknown_model, "unsupported model: nam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run);
        testing::ScratchDirectory out("kiv-convert-bad");
        const std::vector<fs::path> inputs = {run_dir(c.run)};
        const auto report = convert_bin(inputs, out / "bundles", c.options);
        ASSERT_FALSE(report.has_value());
        // These cases match a substring, not the whole message, because each fragment is only part
        // of a longer text.
        EXPECT_NE(report.error().message().find(c.message), std::string::npos)
            << report.error().message();
        EXPECT_FALSE(fs::exists(out / "bundles"));
    }
}

// The driver refuses three things before writing anything: a selection with only static bundles,
// require_complete on a grid other than the production one, and an output path beneath a regular
// file.
TEST(ConvertBuild, RefusalsOfTheDriverItself) {
    testing::ScratchDirectory out("kiv-convert-refusals");
    const std::vector<fs::path> inputs = {run_dir("clean")};

    // orog is static: it cannot anchor the time axis.
    ConvertOptions static_only = small_options();
    static_only.bundle_ids = std::vector<std::string>{"orog"};
    EXPECT_EQ(convert_bin(inputs, out / "a", static_only).error().message(),
              "a GFS build needs at least one variable present in every file, including the "
              "analysis; orog is not enough");

    // A complete build wants the production grid.
    ConvertOptions complete = small_options();
    complete.require_complete = true;
    EXPECT_EQ(convert_bin(inputs, out / "b", complete).error().message(),
              "production build requires a 1440x721 grid");

    // The output directory cannot lie beneath a file.
    std::ofstream(out / "file") << "x";
    // Only the prefix is fixed. The operating system's reason after the colon differs between
    // platforms.
    const auto blocked = convert_bin(inputs, out / "file" / "bundles", small_options());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().message().starts_with(
        fmt::format("cannot create \"{}\": ", (out / "file" / "bundles").string())))
        << blocked.error().message();
    // The first two refusals must not have created their output directories either.
    EXPECT_FALSE(fs::exists(out / "a"));
    EXPECT_FALSE(fs::exists(out / "b"));
}

// Crops the clean run to a bounding box and checks both the cropped grid size and the progress
// lines. The log names the crop origin with the first and fourth bbox values, 12 and 48, to four
// decimals.
TEST(ConvertBuild, ABoundingBoxCropsTheGridAndSaysSoWhenVerbose) {
    testing::ScratchDirectory out("kiv-convert-bbox");
    ConvertOptions options = small_options();
    options.skip_variants = true;
    options.verbose = true;
    options.bbox = std::array<double, 4>{12.0, 45.0, 15.0, 48.0};
    const std::vector<fs::path> inputs = {run_dir("clean")};
    ::testing::internal::CaptureStderr();
    const auto report = convert_bin(inputs, out / "b", options);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ((*report)["grid"]["width"].as_uint64(), 4u);
    EXPECT_EQ((*report)["grid"]["height"].as_uint64(), 4u);
    // Each expected line is found as a substring. The wrote line stops at the opening parenthesis
    // because a size follows it. The plane count is 4 files times 4 planes per frame, which gives
    // 16.
    for (const std::string& line :
         std::vector<std::string>{"INFO cropped the run to 4x4 from 12.0000,48.0000\n",
                                  "INFO extracting and quantizing 4 files with 2 workers\n",
                                  "INFO quantized 16 planes\n",
                                  "INFO wrote " + (out / "b" / "tmp2m.poster.bin").string() + " ("})
        EXPECT_NE(log.find(line), std::string::npos) << line << " not in\n" << log;
}

// Runs once verbose and once quiet. The quiet build must print nothing at all. The verbose build
// must print its frame lines in frame order right after the extracting line, even though four
// workers may finish in any order.
TEST(ConvertBuild, AVerboseBuildCountsItsFramesInOrderAndAQuietOneSaysNothing) {
    for (const bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        testing::ScratchDirectory out("kiv-convert-frames");
        ConvertOptions options = small_options();
        options.skip_variants = true;
        options.extract_workers = 4;  // frames may finish in any order; their lines may not
        options.verbose = verbose;
        const std::vector<fs::path> inputs = {run_dir("clean")};
        ::testing::internal::CaptureStderr();
        const auto report = convert_bin(inputs, out / "b", options);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(report.has_value()) << report.error().message();
        if (!verbose) {
            EXPECT_EQ(log, "");
            continue;
        }
        // Splits the log on newlines. Text after the last newline, if any, is dropped.
        std::vector<std::string> lines;
        for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(log.substr(start, end - start));
        const auto extracting =
            std::ranges::find(lines, "INFO extracting and quantizing 4 files with 4 workers");
        ASSERT_NE(extracting, lines.end()) << log;
        // Takes up to five lines after the extracting line. The min keeps the slice inside the log
        // when the log is shorter than expected.
        EXPECT_EQ(
            std::vector<std::string>(extracting + 1, std::min(extracting + 6, lines.end())),
            (std::vector<std::string>{
                "INFO quantized frame 1 of 4 (4 planes)", "INFO quantized frame 2 of 4 (4 planes)",
                "INFO quantized frame 3 of 4 (4 planes)", "INFO quantized frame 4 of 4 (4 planes)",
                "INFO quantized 16 planes"}))
            << log;
        // Counting all the frame lines rules out a fifth or a repeated frame line appearing
        // elsewhere in the log.
        EXPECT_EQ(std::ranges::count_if(lines,
                                        [](const std::string& line) {
                                            return line.starts_with("INFO quantized frame ");
                                        }),
                  4)
            << log;
    }
}

// Only the analysis file is given, so the axis has one frame. The manifest's forecastHours still
// takes expected_hours (120). With no run_id, latest.json is not written even though latest_path
// is set.
TEST(ConvertBuild, AnAxisOfOneFrameTakesTheExpectedHoursAndNoRunIdMeansNoPointer) {
    testing::ScratchDirectory out("kiv-convert-one");
    ConvertOptions options = small_options();
    options.expected_hours = 120;
    options.skip_variants = true;
    options.manifest_path = out / "manifest.json";
    options.latest_path = out / "latest.json";
    const std::vector<fs::path> inputs = {run_dir("clean") / "gfs.t00z.pgrb2.0p25.f000.grib2"};
    const auto report = convert_bin(inputs, out / "b", options);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    // skip_variants leaves the report's variants array empty.
    EXPECT_TRUE((*report)["variants"].elements().empty());
    EXPECT_EQ(parse_file(out / "manifest.json")["forecastHours"].as_int64(), 120);
    EXPECT_FALSE(fs::exists(out / "latest.json"));
}

}  // namespace
}  // namespace kiv
