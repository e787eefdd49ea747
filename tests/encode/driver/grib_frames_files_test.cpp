/*
 * Tests that turn a folder of GRIB2 fixture files into one frame per forecast lead. GribRunFiles
 * lists a run's files in sorted order and maps each requested variable to the source family that
 * lists it. Its prepare method builds a reference frame by inspecting the first input, plus that
 * input's wave family file when any variable has a family, then passes everything to
 * prepare_frames with the chosen inspectors. gdal_inspectors puts the GDAL pass in place of the
 * fast pass. Comparing it with grib_inspectors checks that the header index and the GDAL fallback
 * agree. The remaining tests cover thread-count independence, refused runs and gaps in the time
 * axis.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "encode/driver/frames.hpp"
#include "encode/input/fixture_files.hpp"
#include "encode/input/inspect.hpp"
#include "encode/model/temporal.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The result of find_source is dereferenced without a check, so every id passed here must name a
// source in the catalog.
const SourceSpec& source(std::string_view id) {
    return *find_source(id);
}

// Each run is a subfolder of the fixture directory's frames folder, for example "clean",
// "unindexed" or "gap".
fs::path run_dir(const std::string& name) {
    return testing::fixture_dir() / "frames" / name;
}

// Only regular files are kept, so the wave subfolder is not counted as an input. Sorting makes the
// order independent of directory iteration, and it puts f000.grib2 first, which prepare relies on
// when it uses inputs.front().
std::vector<fs::path> run_files(const std::string& name) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(run_dir(name))) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::ranges::sort(files);
    return files;
}

// The fmt "?" specifier gives the escaped, double-quoted form of the path, which is how the
// expected error and warning messages below quote paths.
std::string quoted(const fs::path& path) {
    return fmt::format("{:?}", path.string());
}

// A GRIB2 run as the driver prepares it: the reference frame is GDAL's view of
// the first input and its family files.
struct GribRunFiles {
    std::vector<fs::path> inputs;
    std::vector<std::string> variables;
    // There is one entry per variable, in the same order: the name of the family that lists the
    // variable, or empty when the variable is read from the main files.
    std::vector<std::optional<std::string_view>> families;
    // This is copied from the source spec and used twice: as the optional ids for inspection and
    // as the preparation's analysis_absent list.
    std::vector<std::string_view> analysis_absent;
    std::vector<std::string> statics;
    // prepare fills this and overwrites it on every call. The preparation keeps only its address,
    // so it must stay alive until prepare_frames returns.
    Frame reference;

    // For each variable every family is scanned, so if several families list the same id, the last
    // one wins. With gfs, htsgw gets a family (its frames point into the wave folder) while tmp2m
    // and prmsl do not.
    GribRunFiles(const std::string& run, const SourceSpec& spec, std::vector<std::string> ids)
        : inputs(run_files(run)),
          variables(std::move(ids)),
          analysis_absent(spec.analysis_absent.begin(), spec.analysis_absent.end()) {
        for (const auto& id : variables) {
            std::optional<std::string_view> family;
            for (const auto& f : spec.families) {
                if (std::ranges::find(f.variables, id) != f.variables.end()) family = f.name;
            }
            families.push_back(family);
        }
    }

    // prepare returns the first inspection error unchanged, before prepare_frames is ever reached.
    // Because reference is rebuilt each time, one GribRunFiles can be prepared repeatedly with
    // different inspectors or worker counts.
    EncodeResult<std::vector<Frame>> prepare(const FrameInspectors& inspectors,
                                             std::size_t workers = 2, bool verbose = false) {
        std::vector<std::string> main_ids;
        std::vector<std::string> wave_ids;
        // Any variable with a family goes to wave_ids, and all of them are read from the "wave"
        // family file whatever the family's name.
        for (std::size_t i = 0; i < variables.size(); ++i) {
            (families[i] ? wave_ids : main_ids).push_back(variables[i]);
        }
        std::vector<std::string> optional_ids(analysis_absent.begin(), analysis_absent.end());
        auto main = inspect_grib_multi(inputs.front(), main_ids, optional_ids);
        if (!main) return std::unexpected(main.error());
        reference = *main;
        // When no variable has a family, no wave file is opened at all.
        if (!wave_ids.empty()) {
            auto wave = inspect_grib_multi(family_frame_path(inputs.front(), "wave"), wave_ids,
                                           optional_ids);
            if (!wave) return std::unexpected(wave.error());
            // Wave records are appended after the main records, so the reference frame holds the
            // main entries first.
            reference.insert(reference.end(), wave->begin(), wave->end());
        }
        // statics is never filled in this fixture, so the preparation always sees an empty list of
        // static variables.
        const FramePreparation preparation{.inputs = inputs,
                                           .variables = variables,
                                           .analysis_absent = analysis_absent,
                                           .reference_frame = &reference,
                                           .variable_families = families,
                                           .static_variables = statics,
                                           .verbose = verbose,
                                           .workers = workers};
        return prepare_frames(preparation, inspectors);
    }
};

// Both passes through GDAL: what the fallback does.
FrameInspectors gdal_inspectors() {
    // The GDAL inspector is copied into the fast slot, so both passes use GDAL and the header
    // index is never tried.
    FrameInspectors inspectors = grib_inspectors();
    inspectors.fast = inspectors.gdal;
    return inspectors;
}

// The clean run has three files and three leads. tmp2m's lead is in seconds (hour * 3600), prmsl
// sits in band 2 of every file, and each htsgw record comes from the matching wave file.
TEST(GribRunFrames, ACleanRunGivesOneFramePerLead) {
    GribRunFiles run("clean", source("gfs"), {"tmp2m", "prmsl", "htsgw"});
    auto frames = run.prepare(gdal_inspectors());
    ASSERT_TRUE(frames) << frames.error().message();
    ASSERT_EQ(frames->size(), 3u);
    for (std::int64_t hour = 0; hour < 3; ++hour) {
        // Indexing by hour works only because the frames come back in lead order with exactly one
        // per hour.
        const Frame& frame = (*frames)[hour];
        const SourceFrame* wave = frame_of(frame, "htsgw");
        ASSERT_NE(wave, nullptr);
        EXPECT_EQ(wave->path,
                  (run_dir("clean") / "wave" / fmt::format("f{:03}.grib2", hour)).string());
        EXPECT_EQ(frame_of(frame, "tmp2m")->lead, hour * 3600);
        EXPECT_EQ(frame_of(frame, "prmsl")->band, 2);
    }
    auto axis = time_axis(*frames, "tmp2m");
    ASSERT_TRUE(axis);
    // The axis counts hours, 0, 1 and 2, while lead counts seconds, 0, 3600 and 7200.
    EXPECT_EQ(axis->offsets, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_TRUE(check_contiguous_axis(*axis, source("gfs")));
}

TEST(GribRunFrames, FramesAndAxisDoNotDependOnTheThreadCount) {
    GribRunFiles run("clean", source("gfs"), {"tmp2m", "prmsl", "htsgw"});
    // The one-thread result is the baseline. Each later prepare rebuilds the reference frame, so
    // runs do not leak state into each other.
    auto one = run.prepare(gdal_inspectors(), 1);
    ASSERT_TRUE(one) << one.error().message();
    auto one_axis = time_axis(*one, "tmp2m");
    for (std::size_t workers : {2, 8}) {
        auto many = run.prepare(gdal_inspectors(), workers);
        ASSERT_TRUE(many);
        EXPECT_EQ(*many, *one) << workers;
        EXPECT_EQ(time_axis(*many, "tmp2m"), one_axis) << workers;
    }
}

// A frame without its paths: two runs in different folders compare equal.
std::vector<std::vector<std::string>> described(const std::vector<Frame>& frames) {
    std::vector<std::vector<std::string>> out;
    for (const Frame& frame : frames) {
        auto& rows = out.emplace_back();
        for (const auto& [id, record] : frame) {
            rows.push_back(fmt::format("{} {} band {} lead {} valid {}", id, record.unit,
                                       record.band, record.lead,
                                       record.valid.time_since_epoch().count()));
        }
    }
    return out;
}

// In verbose mode the header index reports one line for the three files it indexed. Its frames
// must describe the same records as the GDAL path.
TEST(GribRunFrames, TheHeaderIndexAgreesWithGdalOnACleanRun) {
    GribRunFiles run("clean", source("gfs"), {"tmp2m", "prmsl", "htsgw"});
    ::testing::internal::CaptureStderr();
    // The arguments are two workers and verbose set to true. The captured stderr must be exactly
    // the info line.
    auto frames = run.prepare(grib_inspectors(), 2, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "INFO indexed 3 files\n");
    ASSERT_TRUE(frames) << frames.error().message();
    auto through_gdal = run.prepare(gdal_inspectors());
    ASSERT_TRUE(through_gdal);
    EXPECT_EQ(described(*frames), described(*through_gdal));
}

// The unindexed run holds the same records as the clean run, but its first file uses a product
// definition template the index does not support.
TEST(GribRunFrames, AnUnindexableRunFallsBackToGdalWithTheSameFrames) {
    GribRunFiles clean("clean", source("gfs"), {"tmp2m", "prmsl", "htsgw"});
    GribRunFiles unindexed("unindexed", source("gfs"), {"tmp2m", "prmsl", "htsgw"});
    ::testing::internal::CaptureStderr();
    auto expected = clean.prepare(grib_inspectors());
    // Without verbose, a clean run prepared through the index writes nothing to stderr, not even
    // the info line.
    ASSERT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(expected) << expected.error().message();

    for (std::size_t workers : {1, 2, 8}) {
        ::testing::internal::CaptureStderr();
        // Verbose is on, and exactly one warning is expected per prepare call whatever the worker
        // count. It names the first input file, not every file.
        auto frames = unindexed.prepare(grib_inspectors(), workers, true);
        const std::string warning = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(warning,
                  fmt::format("WARNING GRIB2 header index unavailable (unsupported GRIB2 product "
                              "definition template 4.15 in {}); falling back to GDAL inspection\n",
                              quoted(run_dir("unindexed") / "f000.grib2")));
        ASSERT_TRUE(frames) << frames.error().message();
        // Paths differ between the two folders, which is why frames are compared through described
        // rather than directly.
        EXPECT_EQ(described(*frames), described(*expected)) << workers;
        EXPECT_EQ(time_axis(*frames, "tmp2m"), time_axis(*expected, "tmp2m")) << workers;
    }
}

TEST(GribRunFrames, RunsWithAFaultAreRefused) {
    struct Case {
        std::string run;
        std::string model;
        std::vector<std::string> variables;
        std::string message;
    };
    // The ecmwf runs probe missing, duplicated and mixed-run records. The gfs "gap" case asks for
    // htsgw, so the missing wave partner of f001.grib2 is the fault reported.
    const Case cases[] = {
        {"gust_missing",
         "ecmwf",
         {"tmp2m", "prmsl", "gust"},
         "missing gust record at forecast hour 3"},
        {"duplicated", "ecmwf", {"tmp2m", "prmsl"}, "duplicate lead times for tmp2m"},
        {"two_runs",
         "ecmwf",
         {"tmp2m", "prmsl"},
         "input files contain multiple run times for tmp2m"},
        {"gap",
         "gfs",
         {"tmp2m", "htsgw"},
         fmt::format("the wave records of f001.grib2 are missing: {} does not exist",
                     quoted(run_dir("gap") / "wave" / "f001.grib2"))},
    };
    // Each case goes through gdal_inspectors, so the refusals are checked on the GDAL path.
    for (const auto& c : cases) {
        GribRunFiles run(c.run, source(c.model), c.variables);
        auto frames = run.prepare(gdal_inspectors());
        ASSERT_FALSE(frames) << c.run;
        EXPECT_EQ(frames.error().message(), c.message) << c.run;
    }
}

// Without htsgw the gap run is prepared successfully, because no wave file is needed. Having no
// frame at hour 2 leaves the offsets 0, 1, 3, which the gfs contiguity check refuses.
TEST(GribRunFrames, AGapInTheScheduleBreaksTheAxis) {
    GribRunFiles run("gap", source("gfs"), {"tmp2m", "prmsl"});
    auto frames = run.prepare(gdal_inspectors());
    ASSERT_TRUE(frames) << frames.error().message();
    auto axis = time_axis(*frames, "tmp2m");
    ASSERT_TRUE(axis);
    EXPECT_EQ(axis->offsets, (std::vector<std::int64_t>{0, 1, 3}));
    auto contiguous = check_contiguous_axis(*axis, source("gfs"));
    ASSERT_FALSE(contiguous);
    EXPECT_EQ(contiguous.error().message(),
              "forecast hours must be a contiguous run of the GFS axis");
}

}  // namespace
}  // namespace kiv
