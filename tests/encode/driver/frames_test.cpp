/*
 * Tests prepare_frames against two fake inspectors over a temporary run of hourly GRIB2 files,
 * each with a wave side file. The first inspector's results are reported as the GRIB2 header
 * index; the second, as GDAL. Both start with identical records. Each test then spoils one of
 * them, removes a file, or adds a duplicate. It checks which pass's frames come back, what warning
 * or error is produced, and how often each pass was called. Separate checks cover lead ordering,
 * independence from the worker count, side-file lookup, duplicate leads and observation slotting.
 */
#include "encode/driver/frames.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "encode/catalog/sources.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixed reference time of the forecast run; every record's reference and valid times are built
// from it, so results compare exactly.
const UtcTime kRun = std::chrono::sys_days{std::chrono::year(2024) / 5 / 1};

// fmt's debug specifier wraps the path in quotes and escapes it, matching how the driver's
// messages quote paths.
std::string quoted(const fs::path& path) {
    return fmt::format("{:?}", path.string());
}

// A stand-in for one inspection pass: it knows every record of every file and
// answers like the real inspectors, refusing a wanted id it cannot find.
class FakeInspector {
  public:
    // Records served per path; a path missing here makes every wanted id count as not found.
    std::map<fs::path, Frame> files;
    // Paths that fail outright with the given message, checked before any record lookup.
    std::map<fs::path, std::string> unreadable;

    // The returned function captures this, so the FakeInspector must outlive every use of it; the
    // driver may call it from several workers at once.
    FileInspector inspector() {
        return [this](const fs::path& path, std::span<const std::string> ids,
                      std::span<const std::string> optional_ids) -> EncodeResult<Frame> {
            ++calls;
            {
                std::lock_guard lock(mutex);
                // Only the most recent call's optional ids are kept; tests read this after
                // prepare_frames returns.
                last_optional.assign(optional_ids.begin(), optional_ids.end());
            }
            if (auto failure = unreadable.find(path); failure != unreadable.end()) {
                return conversion_error("{}", failure->second);
            }
            const auto file = files.find(path);
            Frame frame;
            // Records are emitted in the order of the wanted ids. A missing optional id is skipped
            // silently, while a missing required id fails the whole file.
            for (const std::string& id : ids) {
                const SourceFrame* record =
                    file == files.end() ? nullptr : frame_of(file->second, id);
                if (record != nullptr) {
                    frame.emplace_back(id, *record);
                } else if (std::ranges::find(optional_ids, id) == optional_ids.end()) {
                    return conversion_error("expected exactly one {} band for {} in {}, found 0",
                                            id, id, path.string());
                }
            }
            return frame;
        };
    }

    // Atomic because inspections may run concurrently; tests compare these counts to tell which
    // pass ran.
    std::atomic<int> calls{0};
    std::mutex mutex;
    // Guarded by mutex while calls are in flight.
    std::vector<std::string> last_optional;
};

// Maps a unit to a conversion expression. The driver appears to compare these to judge whether two
// units agree: "C" and "degC" both give "A" and agree, "K" gives "A-273.15" and so differs from
// "C", and any other unit is an error.
EncodeResult<std::string> expression(std::string_view, std::string_view unit) {
    if (unit == "K") return std::string("A-273.15");
    if (unit == "C" || unit == "degC") return std::string("A");
    if (unit == "mm/h") return std::string("A");
    return conversion_error("unsupported unit {}", unit);
}

// A run of hourly GRIB2 files with a side file per lead for the wave family.
class GribRun : public ::testing::Test {
  public:
    // Each test gets its own directory named after it; removing it first clears leftovers from an
    // earlier aborted run.
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) /
              fmt::format("frames_{}",
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "wave");
    }
    void TearDown() override { fs::remove_all(dir); }

    // For example, hour 7 gives dir/f007.grib2, and its side file is dir/wave/f007.grib2.
    fs::path main_file(std::int64_t hour) { return dir / fmt::format("f{:03}.grib2", hour); }
    fs::path wave_file(std::int64_t hour) {
        return dir / "wave" / fmt::format("f{:03}.grib2", hour);
    }

    // The lead is in seconds: hour 2 gives valid = run + 2 h and lead 7200. The unit defaults to
    // "C".
    static SourceFrame record(const fs::path& path, const std::string& id, std::int64_t hour,
                              std::int64_t band, std::string unit = "C") {
        return SourceFrame{.path = path.string(),
                           .variable = id,
                           .unit = std::move(unit),
                           .reference = kRun,
                           .valid = kRun + std::chrono::hours(hour),
                           .band = band,
                           .lead = hour * 3600};
    }

    // Writes the files of `hours` and records them in both inspectors.
    void add_leads(std::vector<std::int64_t> hours) {
        // Files are written for real so existence checks on disk pass; only main files go into
        // inputs, in the order given, which lets tests pass leads unsorted.
        for (auto hour : hours) {
            std::ofstream(main_file(hour)) << "GRIB";
            std::ofstream(wave_file(hour)) << "GRIB";
            inputs.push_back(main_file(hour));
            Frame main{{"tmp2m", record(main_file(hour), "tmp2m", hour, 1)},
                       {"prate", record(main_file(hour), "prate", hour, 2, "mm/h")}};
            // orog is only present at hour 0, as befits the static variable; it sits after tmp2m
            // and prate, so index 0 is tmp2m, index 1 is prate and pop_back removes orog.
            if (hour == 0) main.emplace_back("orog", record(main_file(hour), "orog", hour, 3));
            Frame wave{{"htsgw", record(wave_file(hour), "htsgw", hour, 1, "m")}};
            // Both passes get identical records, so they agree until a test spoils one.
            for (FakeInspector* pass : {&fast, &gdal}) {
                pass->files[main_file(hour)] = main;
                pass->files[wave_file(hour)] = wave;
            }
        }
    }

    // What GDAL finds in an input and its side file, merged as the driver does.
    Frame gdal_frame(std::int64_t hour) {
        Frame frame = gdal.files[main_file(hour)];
        for (const auto& entry : gdal.files[wave_file(hour)]) frame.push_back(entry);
        return frame;
    }

    FrameInspectors inspectors() {
        // htsgw is special-cased because its unit "m" is one expression() rejects.
        return {fast.inspector(), gdal.inspector(), [](std::string_view id, std::string_view unit) {
                    return id == "htsgw" ? EncodeResult<std::string>("A") : expression(id, unit);
                }};
    }

    EncodeResult<std::vector<Frame>> prepare(std::size_t workers = 2, bool verbose = false) {
        // Kept in a member because the preparation holds only a pointer to it. It is taken from
        // the first input as listed, so with leads {2, 0, 1} the reference is hour 2, which has no
        // orog.
        reference = gdal_frame(hour_of(inputs.front()));
        const FramePreparation preparation{.inputs = inputs,
                                           .variables = variables,
                                           .analysis_absent = {},
                                           .reference_frame = &reference,
                                           .variable_families = families,
                                           .static_variables = statics,
                                           .verbose = verbose,
                                           .workers = workers};
        return prepare_frames(preparation, inspectors());
    }

    // Parses the digits after the leading letter: "f007" gives 7, and stoll stops at the first
    // non-digit, so "f001-copy" gives 1.
    std::int64_t hour_of(const fs::path& input) {
        return std::stoll(input.stem().string().substr(1));
    }

    // The frames a clean run yields, in lead order.
    std::vector<Frame> expected(std::vector<std::int64_t> hours) {
        std::vector<Frame> frames;
        for (auto hour : hours) frames.push_back(gdal_frame(hour));
        return frames;
    }

    fs::path dir;
    std::vector<fs::path> inputs;
    const std::vector<std::string> variables{"tmp2m", "prate", "htsgw", "orog"};
    // Parallel to variables by position: only htsgw, third, belongs to the wave family.
    const std::vector<std::optional<std::string_view>> families{std::nullopt, std::nullopt, "wave",
                                                                std::nullopt};
    const std::vector<std::string> statics{"orog"};
    FakeInspector fast;
    FakeInspector gdal;
    Frame reference;
};

// Leads are supplied out of order to check that frames come back sorted by lead.
TEST_F(GribRun, AnIndexThatAgreesWithGdalIsKept) {
    add_leads({2, 0, 1});
    ::testing::internal::CaptureStderr();
    auto frames = prepare(2, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "INFO indexed 3 files\n");
    ASSERT_TRUE(frames) << frames.error().message();
    EXPECT_EQ(*frames, expected({0, 1, 2}));
    // An agreeing index means GDAL is never consulted.
    EXPECT_EQ(gdal.calls.load(), 0);
    EXPECT_EQ(fast.calls.load(), 6);  // every main file and every side file
    // orog, absent after hour 0, is the only id the driver asks for as optional.
    EXPECT_EQ(fast.last_optional, std::vector<std::string>{"orog"});
}

TEST_F(GribRun, SideFileRecordsComeFromTheFamilyFile) {
    add_leads({0, 1});
    auto frames = prepare();
    ASSERT_TRUE(frames) << frames.error().message();
    for (std::int64_t hour : {0, 1}) {
        const SourceFrame* wave = frame_of((*frames)[hour], "htsgw");
        ASSERT_NE(wave, nullptr);
        EXPECT_EQ(wave->path, wave_file(hour).string());
        EXPECT_EQ(frame_of((*frames)[hour], "tmp2m")->path, main_file(hour).string());
    }
}

// Twenty-four leads in descending order; one worker's result is the baseline that two and eight
// workers must match exactly.
TEST_F(GribRun, TheSameFramesWhateverTheThreadCount) {
    std::vector<std::int64_t> hours;
    for (std::int64_t h = 23; h >= 0; --h) hours.push_back(h);
    add_leads(hours);
    auto one = prepare(1);
    ASSERT_TRUE(one) << one.error().message();
    for (std::size_t workers : {2, 8}) {
        auto many = prepare(workers);
        ASSERT_TRUE(many);
        EXPECT_EQ(*many, *one) << workers;
    }
}

// Each case spoils only the index pass; the driver must warn with the reason and redo every file
// with GDAL.
TEST_F(GribRun, FallsBackToGdalWhenTheIndexFailsOrDisagrees) {
    struct Case {
        std::string name;
        std::function<void(GribRun&)> spoil;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"an unreadable later file",
         [](GribRun& run) { run.fast.unreadable[run.main_file(2)] = "truncated GRIB2 message"; },
         "truncated GRIB2 message"},
        {"another band", [](GribRun& run) { run.fast.files[run.main_file(0)][1].second.band = 7; },
         "GRIB2 header index disagrees with GDAL for prate in {}"},
        {"another valid time",
         [](GribRun& run) { run.fast.files[run.main_file(0)][0].second.valid += 1h; },
         "GRIB2 header index disagrees with GDAL for tmp2m in {}"},
        {"a unit that converts differently",
         [](GribRun& run) { run.fast.files[run.main_file(0)][0].second.unit = "K"; },
         "GRIB2 header index disagrees with GDAL for tmp2m in {}"},
        {"a unit the index cannot convert",
         [](GribRun& run) { run.fast.files[run.main_file(0)][0].second.unit = "furlong"; },
         "GRIB2 header index disagrees with GDAL for tmp2m in {}"},
        {"a record only GDAL finds",
         [](GribRun& run) { run.fast.files[run.main_file(0)].pop_back(); },
         "GRIB2 header index and GDAL disagree on the presence of orog"},
    };
    // All state is rebuilt per case so one case's spoiling cannot leak into the next.
    for (const auto& c : cases) {
        fast.files.clear();
        fast.unreadable.clear();
        gdal.files.clear();
        gdal.calls = 0;
        inputs.clear();
        add_leads({0, 1, 2});
        c.spoil(*this);
        ::testing::internal::CaptureStderr();
        auto frames = prepare();
        // The placeholder, where present, takes the quoted path of the hour-0 file.
        const std::string reason = fmt::format(fmt::runtime(c.reason), quoted(main_file(0)));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  fmt::format("WARNING GRIB2 header index unavailable ({}); falling back to GDAL "
                              "inspection\n",
                              reason))
            << c.name;
        ASSERT_TRUE(frames) << c.name << ": " << frames.error().message();
        EXPECT_EQ(*frames, expected({0, 1, 2})) << c.name;
        // Six calls: three main files plus their three side files, all re-inspected by GDAL.
        EXPECT_EQ(gdal.calls.load(), 6) << c.name;
    }
}

TEST_F(GribRun, UnitsThatConvertAlikeAgree) {
    add_leads({0, 1});
    // "degC" and GDAL's "C" both convert as "A", so no warning is expected.
    fast.files[main_file(0)][0].second.unit = "degC";
    ::testing::internal::CaptureStderr();
    auto frames = prepare();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(frames);
    // The kept frame is the index's own, so its unit survives rather than GDAL's.
    EXPECT_EQ(frame_of((*frames)[0], "tmp2m")->unit, "degC");
    EXPECT_EQ(gdal.calls.load(), 0);
}

// The index fails at hour 0, forcing GDAL. GDAL then fails at hours 1 and 3, possibly concurrently
// with four workers; the error of the earliest input must win whichever finishes first.
TEST_F(GribRun, TheLowestFailingInputEndsTheGdalPass) {
    add_leads({0, 1, 2, 3});
    fast.unreadable[main_file(0)] = "no index";
    gdal.unreadable[main_file(3)] = "cannot open f003";
    gdal.unreadable[main_file(1)] = "cannot open f001";
    ::testing::internal::CaptureStderr();
    auto frames = prepare(4);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error(), EncodeError("cannot open f001"));
}

// With hour 1's side file deleted, the driver must refuse before any inspection, naming the main
// file and the quoted missing path.
TEST_F(GribRun, RefusesAMissingFamilyFile) {
    add_leads({0, 1});
    fs::remove(wave_file(1));
    auto frames = prepare();
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().message(),
              fmt::format("the wave records of f001.grib2 are missing: {} does not exist",
                          quoted(wave_file(1))));
    // Zero calls shows side-file existence is checked before the index pass starts.
    EXPECT_EQ(fast.calls.load(), 0);
}

// Adds a second file for lead 1, plus its side file, so inspection succeeds and only the later
// duplicate-lead check can fail.
TEST_F(GribRun, ForecastChecksFollowInspection) {
    add_leads({0, 1});
    // A copy of the hour-1 file under another name: two files of one lead.
    const fs::path copy = dir / "f001-copy.grib2";
    fs::copy_file(main_file(1), copy);
    inputs.push_back(copy);
    for (FakeInspector* pass : {&fast, &gdal}) pass->files[copy] = pass->files[main_file(1)];
    fs::copy_file(wave_file(1), dir / "wave" / "f001-copy.grib2");
    for (FakeInspector* pass : {&fast, &gdal}) {
        pass->files[dir / "wave" / "f001-copy.grib2"] = pass->files[wave_file(1)];
    }
    auto frames = prepare();
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().message(), "duplicate lead times for tmp2m");
}

// Observation mode with a 360 s slot. Each file's reference equals its valid time and its lead is
// 0.
TEST(ObservationFrames, GribObservationsGetSlots) {
    // Radar files at 10:02, 10:08 and 10:14 with a 360 s quantum.
    const UtcTime ten = kRun + 10h;
    FakeInspector fast;
    std::vector<fs::path> inputs;
    // Files are listed out of order: 10:14, 10:02, 10:08.
    for (int minute : {14, 2, 8}) {
        const fs::path path = fmt::format("cref_10{:02}.grib2", minute);
        inputs.push_back(path);
        const UtcTime valid = ten + std::chrono::minutes(minute);
        fast.files[path] = Frame{{"cref", SourceFrame{.path = path.string(),
                                                      .variable = "cref",
                                                      .unit = "dBZ",
                                                      .reference = valid,
                                                      .valid = valid,
                                                      .band = 1,
                                                      .lead = 0}}};
    }
    const Frame reference = fast.files[inputs.front()];
    const std::vector<std::string> variables{"cref"};
    const FramePreparation preparation{.inputs = inputs,
                                       .variables = variables,
                                       .reference_frame = &reference,
                                       .observation = true,
                                       .slot_seconds = 360,
                                       .workers = 3};
    FakeInspector gdal;
    auto frames = prepare_frames(
        preparation, {fast.inspector(), gdal.inspector(),
                      [](std::string_view, std::string_view) -> EncodeResult<std::string> {
                          return std::string("A");
                      }});
    ASSERT_TRUE(frames) << frames.error().message();
    ASSERT_EQ(frames->size(), 3u);
    // After sorting, 10:02, 10:08 and 10:14 land in slots 0, 1 and 2. They get valid times 10:00,
    // 10:06 and 10:12, a shared reference of 10:00, and leads 0, 360 and 720. For example, 10:08
    // is 480 s past 10:00, which falls in slot 1.
    for (std::size_t i = 0; i < 3; ++i) {
        const SourceFrame& record = (*frames)[i][0].second;
        EXPECT_EQ(record.reference, ten);
        EXPECT_EQ(record.valid, ten + std::chrono::minutes(6 * i));
        EXPECT_EQ(record.lead, static_cast<std::int64_t>(i) * 360);
    }
}

}  // namespace
}  // namespace kiv
