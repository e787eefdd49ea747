// The events a build writes for a program following it, against the files it
// writes and the lines people read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "encode/driver/convert.hpp"
#include "encode/input/fixture_files.hpp"
#include "encode/output/log.hpp"
#include "format/json_parse.hpp"
#include "support/bundle_fixture.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Follows the builds made while it lives through a file it names in the environment.
class Follower {
  public:
    // Opens the events file write-only with mode 0600, truncating any earlier content, and puts
    // its descriptor number as decimal text into the variable named by kProgressVariable,
    // overwriting any value already there; O_CLOEXEC keeps the descriptor out of any program the
    // process starts.
    explicit Follower(const fs::path& path)
        : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        ::setenv(kProgressVariable, std::to_string(fd_).c_str(), 1);
    }
    // Copying is deleted so that exactly one object unsets the variable and closes the descriptor.
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;
    // The variable is removed before the descriptor is closed, so it never names a closed
    // descriptor, or one that a later open has reused.
    ~Follower() {
        ::unsetenv(kProgressVariable);
        ::close(fd_);
    }

    // Reads the whole file back and parses it as JSON, one event per newline-terminated line; for
    // example "{\"a\":1}\n{\"b\":2}\n" gives two values. A final fragment without a newline fails
    // an expectation but is still parsed, and a line that does not parse is reported and skipped.
    std::vector<json::Value> events() const {
        const auto bytes = testing::read_bytes(path_);
        std::vector<json::Value> events;
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        while (!text.empty()) {
            const auto end = text.find('\n');
            EXPECT_NE(end, std::string_view::npos) << "an event without its line end";
            auto event = json::parse(text.substr(0, end));
            EXPECT_TRUE(event.has_value()) << text.substr(0, end);
            if (event) events.push_back(std::move(*event));
            // With no newline left, the whole rest is consumed so the loop ends.
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        return events;
    }

  private:
    fs::path path_;
    int fd_;
};

// Builds the tmp2m and wind10m bundles over three expected hours, with a series for tmp2m only.
// The manifest and the latest pointer are written inside the output folder itself, which is why
// the file check below sets them aside.
ConvertOptions options_in(const fs::path& folder, bool verbose) {
    ConvertOptions options;
    options.bundle_ids = std::vector<std::string>{"tmp2m", "wind10m"};
    options.expected_hours = 3;
    options.extract_workers = 2;
    options.compress_workers = 2;
    options.zstd_level = 3;
    options.container = true;
    options.series_bundle_ids = {"tmp2m"};
    options.manifest_path = folder / "manifest.json";
    options.latest_path = folder / "latest.json";
    options.run_id = "2024050100";
    options.verbose = verbose;
    return options;
}

// The same conversion runs quiet and verbose, each time in a fresh scratch folder with its own
// follower, so the events of one run never mix with the other's.
TEST(ProgressEvents, EveryStepAndEveryFileQuietOrVerbose) {
    const std::vector<fs::path> inputs = {testing::fixture_dir() / "convert" / "clean"};
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        testing::ScratchDirectory out("kiv-progress-events");
        const fs::path folder = out / "run";
        const Follower follower(out / "events");
        ::testing::internal::CaptureStderr();
        // Stderr is captured around convert_bin alone, so lines holds only what the build printed;
        // a quiet build must print nothing.
        const auto report = convert_bin(inputs, folder, options_in(folder, verbose));
        const std::string lines = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(report.has_value()) << report.error().message();
        EXPECT_EQ(lines.empty(), !verbose);

        std::vector<std::string> steps;
        std::map<std::string, json::Value> written;
        std::size_t infos = 0;
        // Events are sorted three ways: file-written events are keyed by path (a duplicate path
        // keeps its first event), info events are only counted, and every other name is kept in
        // order as a step.
        for (const json::Value& event : follower.events()) {
            EXPECT_EQ(event["kivProgress"].as_uint64(), 1u);
            const std::string& name = event["event"].as_string();
            if (name == "file-written") {
                written.emplace(event["path"].as_string(), event);
            } else if (name == "info") {
                ++infos;
            } else {
                steps.push_back(name);
            }
            if (name == "frame-quantized") {
                // Each frame-quantized event carries a frame number equal to the number of such
                // events seen so far, this one included, so frames are numbered from 1 without
                // gaps: the third carries frame 3.
                EXPECT_EQ(event["frame"].as_uint64(), std::ranges::count(steps, name));
            }
        }
        EXPECT_EQ(steps,
                  (std::vector<std::string>{"files-indexed", "extracting", "frame-quantized",
                                            "frame-quantized", "frame-quantized", "frame-quantized",
                                            "quantized", "manifest-written", "pointer-written"}));
        // Every INFO line people read is an event too.
        if (verbose) {
            // In verbose mode each stderr line has exactly one event: steps plus written files
            // plus infos must equal the number of newlines.
            EXPECT_EQ(steps.size() + written.size() + infos,
                      static_cast<std::size_t>(std::ranges::count(lines, '\n')));
        }

        // One event per file of the output folder's top level, manifest and pointer aside.
        std::set<std::string> files;
        // Only top-level entries are listed, so a directory entry counts as one file and its
        // contents are not looked at.
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name != "manifest.json" && name != "latest.json")
                files.insert(entry.path().string());
        }
        std::set<std::string> announced;
        for (const auto& [path, event] : written) announced.insert(path);
        EXPECT_EQ(announced, files);
        for (const auto& [path, event] : written) {
            SCOPED_TRACE(path);
            const std::string name = fs::path(path).filename().string();
            const std::string& kind = event["kind"].as_string();
            // The bundle is the file name up to its first dot, so "tmp2m.poster.bin" must belong
            // to tmp2m.
            EXPECT_EQ(event["bundle"].as_string(), name.substr(0, name.find('.')));
            if (kind == "poster" || kind == "container") {
                // Byte counts are compared with fs::file_size only for posters and containers;
                // series and store entries are not sized.
                EXPECT_EQ(event["bytes"].as_uint64(), fs::file_size(path));
            }
            // The kind follows the suffix, tested in this order, and any other name must be a
            // store.
            EXPECT_EQ(kind, name.ends_with(".poster.bin")    ? "poster"
                            : name.ends_with(".kiv")         ? "container"
                            : name.ends_with(".series.zarr") ? "series"
                                                             : "store");
        }
    }
}

// With one expected hour, the no_v_wind fixture still builds, but without wind10m. Even with
// verbose off, the warning is the first thing on stderr, and exactly one bundle-left-out event
// names wind10m.
TEST(ProgressEvents, ABundleLeftOutIsAnEventBesideItsWarning) {
    testing::ScratchDirectory out("kiv-progress-left-out");
    const Follower follower(out / "events");
    ConvertOptions options = options_in(out / "run", false);
    options.expected_hours = 1;
    const std::vector<fs::path> inputs = {testing::fixture_dir() / "convert" / "no_v_wind"};
    ::testing::internal::CaptureStderr();
    const auto report = convert_bin(inputs, out / "run", options);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_TRUE(lines.starts_with("WARNING building without the wind10m bundle, ")) << lines;
    std::vector<std::string> left_out;
    for (const json::Value& event : follower.events())
        if (event["event"].as_string() == "bundle-left-out")
            left_out.push_back(event["bundle"].as_string());
    EXPECT_EQ(left_out, std::vector<std::string>{"wind10m"});
}

}  // namespace
}  // namespace kiv
