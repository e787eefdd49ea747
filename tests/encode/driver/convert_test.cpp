/*
 * Tests for the conversion driver: option checks that refuse a build before any input is read, the
 * half-step accuracy check, input discovery from files, directories and a family subdirectory, the
 * precipitation sharing plan across frames, and the hours each plane is written for. Discovery
 * tests build scratch directories holding regular files, fifos, symlink loops, dangling links and
 * over-long names, and one lowers the open-file limit so that listing fails. Each refusal is
 * compared by its exact message, so the wording is part of what these tests pin down.
 */
#include "encode/driver/convert.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "encode/driver/accuracy.hpp"
#include "encode/driver/build_plan.hpp"
#include "encode/driver/bundles.hpp"
#include "encode/driver/inputs.hpp"
#include "encode/driver/sharing_plan.hpp"
#include "encode/output/atomic_file.hpp"
#include "encode/output/compress.hpp"
#include "support/bundle_fixture.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent directories first, so nested paths such as pgb/f012.grib2 take one
// call. The one-byte body is not GRIB data, so a file made this way is accepted only for its
// extension.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// The extract worker count depends on the machine, so only its range of 1 to 16 is pinned, while
// compress workers must equal format::processor_count() exactly.
TEST(ConvertOptions, DefaultsOfABuild) {
    const ConvertOptions options;
    EXPECT_EQ(options.profile, "quality");
    EXPECT_EQ(options.model, "gfs");
    EXPECT_EQ(options.expected_hours, 120);
    EXPECT_EQ(options.zstd_level, 15);
    EXPECT_TRUE(options.zarr);
    EXPECT_FALSE(options.container);
    EXPECT_GE(options.extract_workers, 1u);
    EXPECT_LE(options.extract_workers, 16u);
    EXPECT_EQ(options.compress_workers, format::processor_count());
}

// check_options refuses each case on its options alone. The published-bundle refusal lists every
// id the source publishes, in catalogue order, followed by the ids that were requested.
TEST(ConvertOptions, RefusedBeforeAnyInputIsTouched) {
    struct Case {
        ConvertOptions options;
        std::string message;
    };
    ConvertOptions unknown_model;
    unknown_model.model = "nam";
    ConvertOptions no_output;
    no_output.zarr = false;
    ConvertOptions bad_profile;
    bad_profile.profile = "lossless";
    ConvertOptions unpublished;
    unpublished.model = "cfs";
    // tmp2m is published but ptype is not, and one unpublished id is enough to refuse the whole
    // request.
    unpublished.bundle_ids = std::vector<std::string>{"tmp2m", "ptype"};
    const Case cases[] = {
        {unknown_model, "unsupported model: nam"},
        {no_output, "a build without the container needs the store: pass zarr=True"},
        {bad_profile, "unknown profile: lossless"},
        {unpublished,
         "CFSv2 publishes [\"tmp2m\", \"prate\", \"tcdc\", \"dswrf\", \"tmpsfc\", \"icec\", "
         "\"icetk\", \"prmsl\", \"hgt1000\", \"hgt850\", \"hgt700\", \"hgt500\", \"hgt200\", "
         "\"tmp1000\", \"tmp850\", \"tmp700\", \"tmp500\", \"tmp250\", \"tmp200\", \"vvel500\", "
         "\"wind10m\", \"wind1000\", \"wind925\", \"wind850\", \"wind700\", \"wind500\", "
         "\"wind250\", \"wind200\", \"qflux925\", \"qflux850\", \"qflux700\", \"qflux500\"], not "
         "[\"tmp2m\", \"ptype\"]"},
    };
    for (const Case& c : cases) {
        const auto checked = check_options(c.options);
        // The expected message is streamed into the assertion so that a failure shows which case
        // broke.
        ASSERT_FALSE(checked.has_value()) << c.message;
        EXPECT_EQ(checked.error().message(), c.message);
    }

    // An accepted request resolves to the gfs spec and keeps the bundles in the order they were
    // requested (wind10m before tmp2m), not in catalogue order.
    ConvertOptions requested;
    requested.bundle_ids = std::vector<std::string>{"wind10m", "tmp2m"};
    const auto source = check_options(requested);
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->spec->id, "gfs");
    EXPECT_EQ(source->published, (std::vector<std::string>{"wind10m", "tmp2m"}));
}

// A series source accepts exactly one input, and require_complete is refused for it; both checks
// run before anything is written.
TEST(ConvertOptions, SeriesSourcesTakeOneSeriesAndACompleteRunDefinition) {
    ConvertOptions series;
    series.model = "brin";
    const std::vector<fs::path> two = {"a.nc", "b.nc"};
    EXPECT_EQ(convert_bin(two, "unused", series).error().message(),
              "a BRIN-WRF build takes one NetCDF series, or the directory holding them");
    series.require_complete = true;
    const std::vector<fs::path> one = {"a.nc"};
    EXPECT_EQ(convert_bin(one, "unused", series).error().message(),
              "BRIN-WRF has no complete run to require");
    // The refusals must not leave an output at the relative path "unused".
    EXPECT_FALSE(fs::exists("unused"));
}

// scale is the tmp2m linear codebook step. An error of exactly half a step passes, so the bound is
// inclusive; a NaN error does not fail; prate gets an error of 1e9 and still passes because, per
// the inline note, its log-type codebook is not checked.
TEST(AccuracyCheck, LinearPlanesWithinHalfAStep) {
    const double scale = std::get<LinearCodebook>(codebook("quality", "tmp2m")->kind()).scale;
    const std::vector<std::string> ids = {"tmp2m", "prate"};
    const CodebookSet quality = CodebookSet::resolve("quality").value();
    // Folds each PlaneStats into one Accuracy through add_stats, the same way statistics from
    // several frames build up; the second field is the error measured against half a step.
    auto accuracy = [](std::initializer_list<PlaneStats> frames) {
        Accuracy taken;
        for (const PlaneStats& stats : frames) add_stats(taken, stats);
        return taken;
    };
    const Accuracy within = accuracy({{"tmp2m", 0.5 * scale, 0, 0},
                                      {"tmp2m", std::nan(""), 0, 0},
                                      {"prate", 1e9, 0, 0}});  // log-type: not checked
    EXPECT_TRUE(check_accuracy(quality, ids, within).has_value());
    // The 0.1 frame comes first and the 0.51-step frame second, so the refusal shows that the
    // larger error is kept and not the earlier one.
    const Accuracy beyond = accuracy({{"tmp2m", 0.1, 0, 0}, {"tmp2m", 0.51 * scale, 0, 0}});
    EXPECT_EQ(check_accuracy(quality, ids, beyond).error().message(),
              "tmp2m quantization error exceeds half a step");
    // An id that has no codebook in the set is refused as well.
    const std::vector<std::string> unknown = {"nonsense"};
    EXPECT_FALSE(check_accuracy(quality, unknown, within).has_value());
}

TEST(ZstdVersion, MatchesTheLibrary) {
    // zstd_version must report the version string of the zstd library this binary is linked
    // against.
    EXPECT_EQ(zstd_version(), ZSTD_versionString());
}

// When a directory is listed, extensions match regardless of case (.GRIB2), other extensions such
// as .txt are dropped, and the entries come back sorted by path, not in creation order.
TEST(DiscoverInputs, DirectoryEntriesByExtensionInPathOrder) {
    testing::ScratchDirectory run("kiv-discover");
    touch(run / "b.grb");
    touch(run / "a.GRIB2");
    touch(run / "c.txt");
    touch(run / "d.grb2");
    const std::vector<fs::path> directory = {run.path()};
    EXPECT_EQ(discover_inputs(directory).value(),
              (std::vector<fs::path>{run / "a.GRIB2", run / "b.grb", run / "d.grb2"}));

    // Files are kept as given, in argument order.
    const std::vector<fs::path> files = {run / "c.txt", run / "a.GRIB2"};
    // Explicitly named files skip the extension filter, so c.txt is kept.
    EXPECT_EQ(discover_inputs(files).value(), files);

    testing::ScratchDirectory empty("kiv-discover-empty");
    struct Case {
        std::vector<fs::path> inputs;
        std::string message;
    };
    const Case cases[] = {
        {{}, "no GRIB files given"},
        {{empty.path()}, "no GRIB files found in " + quoted(empty.path())},
        {{run / "a.GRIB2", run / "gone.grib2"},
         "input does not exist: " + quoted(run / "gone.grib2")},
    };
    // A missing file is refused even when a valid file comes before it, and the message names the
    // missing path.
    for (const Case& c : cases) EXPECT_EQ(discover_inputs(c.inputs).error().message(), c.message);
}

// What stands where a GRIB file should be is named for what it is: "does not exist"
// would send the reader after the wrong fault.
TEST(DiscoverInputs, AnythingButAFileIsNamedForWhatItIs) {
    // Every path ends in .grib2, so only the kind of entry, not its extension, decides how each
    // one is reported.
    testing::ScratchDirectory run("kiv-discover-kinds");
    touch(run / "f000.grib2");
    const fs::path fifo = run / "f001.grib2";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path loop = run / "f002.grib2";
    // The link points at its own filename, relative to its directory, which makes a symlink loop.
    fs::create_symlink(loop.filename(), loop);
    const fs::path folder = run / "x.grib2";
    fs::create_directories(folder);
    // The name is 300 characters long and is never created, so checking it fails with
    // ENAMETOOLONG, which is reported as "cannot read" and not as "does not exist".
    const fs::path long_name = run / std::string(300, 'f');
    // The reason text comes from the platform's own message for ENAMETOOLONG, so the test does not
    // depend on how the C library words it.
    const std::string too_long = std::error_code(ENAMETOOLONG, std::generic_category()).message();

    struct Case {
        fs::path input;
        std::string message;
    };
    const Case cases[] = {
        {fifo, quoted(fifo) + " is not a regular file"},
        {loop, quoted(loop) + " is not a regular file"},
        {folder, quoted(folder) + " is not a regular file"},
        {run / "dangling.grib2", "input does not exist: " + quoted(run / "dangling.grib2")},
        {long_name, "cannot read " + quoted(long_name) + ": " + too_long},
    };
    // The case table holds paths only, so the dangling link can be created afterwards. A link to
    // nothing is reported as missing, not as "not a regular file".
    fs::create_symlink("nowhere.grib2", run / "dangling.grib2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.string());
        // Each bad input comes after a valid file, so the error has to come from checking every
        // entry, not only the first.
        const std::vector<fs::path> inputs = {run / "f000.grib2", c.input};
        EXPECT_EQ(discover_inputs(inputs).error().message(), c.message);
    }
    // Listed from the run directory, the first entry that is no file is named alike.
    fs::remove(run / "dangling.grib2");
    // With the dangling link removed, the fifo f001.grib2 sorts ahead of the loop f002.grib2 and
    // the folder x.grib2, so it is the entry named.
    const std::vector<fs::path> directory = {run.path()};
    EXPECT_EQ(discover_inputs(directory).error().message(),
              quoted(fifo) + " is not a regular file");
}

// With no extension, a file is accepted only if it starts with the bytes "GRIB". README holds only
// "GRI" and is skipped, the .idx inventory is skipped for its extension, the empty b.grb is kept
// for its extension, the wave subdirectory is not searched, and the dangling link is skipped
// without an error.
TEST(DiscoverInputs, ExtensionlessFilesAreKnownByTheGribMagic) {
    testing::ScratchDirectory run("kiv-discover-magic");
    auto write = [](const fs::path& path, std::string_view bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    // As a producer's run folder comes: its fields, their inventories and notes beside them.
    write(run / "gfs.t12z.pgrb2.0p25.f001", "GRIB\0\0\0\2");
    write(run / "gfs.t12z.pgrb2.0p25.f000", "GRIB\0\0\0\2");
    write(run / "gfs.t12z.pgrb2.0p25.f000.idx", "1:0:d=2024050112:PRMSL:mean sea level:anl:\n");
    write(run / "README", "GRI");
    write(run / "b.grb", "");
    write(run / "c.txt", "text");
    fs::create_directories(run / "wave");
    write(run / "wave" / "gfs.t12z.pgrb2.0p25.f000", "GRIB");
    fs::create_symlink(run / "gone", run / "dangling");
    const std::vector<fs::path> directory = {run.path()};
    EXPECT_EQ(discover_inputs(directory).value(),
              (std::vector<fs::path>{run / "b.grb", run / "gfs.t12z.pgrb2.0p25.f000",
                                     run / "gfs.t12z.pgrb2.0p25.f001"}));
}

// For cfs, the family frames are the top-level files whose names match the GRIB files in the pgb
// subdirectory. With no such subdirectory the result is nullopt, not an error.
TEST(DiscoverInputs, FramesOfAGriddedFamilySubdirectory) {
    testing::ScratchDirectory run("kiv-discover-family");
    touch(run / "f006.grib2");
    touch(run / "f012.grib2");
    const SourceSpec& cfs = *find_source("cfs");
    EXPECT_EQ(discover_family_frames(run.path(), cfs).value(), std::nullopt);

    touch(run / "f006.grb2");
    touch(run / "pgb" / "f012.grib2");
    touch(run / "pgb" / "f006.grb2");
    touch(run / "pgb" / "notes.txt");
    // pgb/f006.grb2 selects run/f006.grb2 and not run/f006.grib2, so the match is on the whole
    // filename. notes.txt is ignored, and the result is sorted.
    EXPECT_EQ(discover_family_frames(run.path(), cfs).value(),
              (std::vector<fs::path>{run / "f006.grb2", run / "f012.grib2"}));
    // A family without a grid of its own never supplies the frames.
    touch(run / "wave" / "f006.grib2");
    EXPECT_EQ(discover_family_frames(run.path(), *find_source("gfs")).value(), std::nullopt);

    // A family frame whose own file is missing, and a family folder without frames.
    touch(run / "pgb" / "f018.grib2");
    // pgb/f018.grib2 has no top-level counterpart, so the refusal names the missing top-level
    // path.
    EXPECT_EQ(discover_family_frames(run.path(), cfs).error().message(),
              "input does not exist: " + quoted(run / "f018.grib2"));
    testing::ScratchDirectory bare("kiv-discover-bare");
    touch(bare / "f006.grib2");
    fs::create_directories(bare / "pgb");
    touch(bare / "pgb" / "notes.txt");
    // A pgb folder that holds no GRIB files is refused, and the message names that folder.
    EXPECT_EQ(discover_family_frames(bare.path(), cfs).error().message(),
              "no GRIB files found in " + quoted(bare / "pgb"));
}

// Listing a directory fails once the process has no descriptor left, which not
// even a privileged user can get around (unlike a directory's permissions).
class NoDescriptorsLeft {
  public:
    // Only the soft limit drops to 0 and the hard limit is kept, so the destructor may raise it
    // back without privilege. Every open, including a directory listing, then fails with EMFILE.
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    // Restores the limit saved at construction, so the lowered limit lasts only for the guard's
    // scope.
    ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    // Copying is deleted so that only one object can restore the saved limit.
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

  private:
    rlimit saved_{};
};

// Both listing functions run while no descriptors are left. Their messages are captured as strings
// inside the block and compared only after the guard has restored the limit.
TEST(DiscoverInputs, AnUnlistableDirectoryIsNamed) {
    testing::ScratchDirectory run("kiv-discover-unlistable");
    touch(run / "f006.grib2");
    touch(run / "pgb" / "f006.grib2");
    const std::string reason = std::error_code(EMFILE, std::generic_category()).message();
    const std::vector<fs::path> directory = {run.path()};
    std::string listed, family_listed;
    {
        const NoDescriptorsLeft guard;
        listed = discover_inputs(directory).error().message();
        // The family search reports run/pgb, the subdirectory it fails to list, and not the run
        // directory itself.
        family_listed = discover_family_frames(run.path(), *find_source("cfs")).error().message();
    }
    EXPECT_EQ(listed, "cannot list " + quoted(run.path()) + ": " + reason);
    EXPECT_EQ(family_listed, "cannot list " + quoted(run / "pgb") + ": " + reason);
}

// Builds one record per id, with its lead in seconds (hours 3 gives 10800) and every other
// SourceFrame field left at its default.
Frame frame_at(std::int64_t hours, std::initializer_list<std::string_view> ids) {
    Frame frame;
    for (const std::string_view id : ids) {
        SourceFrame record;
        record.variable = std::string(id);
        record.lead = hours * 3600;
        frame.emplace_back(std::string(id), record);
    }
    return frame;
}

// Each expected step holds an hour and a frame index to difference against, plus a flag. In these
// cases the flag is set exactly on frames that a later step refers to: frame 0 is used by frame 1
// and frame 1 by frame 2, while frame 2, the last, is used by nothing.
TEST(SharingPlan, AccumulatedTotalsChainEveryFrame) {
    const std::vector<Frame> frames = {frame_at(0, {"tmp2m", "tp"}), frame_at(3, {"tmp2m", "tp"}),
                                       frame_at(6, {"tmp2m", "tp"})};
    const auto plan = sharing_plan(frames, "tp", *find_source("ecmwf"), 0).value();
    EXPECT_EQ(plan, (std::vector<SharingStep>{
                        {std::nullopt, std::nullopt, true}, {0, 0, true}, {3, 1, false}}));
    // Without a precipitation id nothing is shared.
    EXPECT_EQ(sharing_plan(frames, std::nullopt, *find_source("ecmwf"), 0).value(),
              std::vector<SharingStep>(3));
}

// Hours 1, 3 and 6 chain inside one window. Hour 7 starts afresh with no predecessor, and hour 9
// then refers to hour 7 at index 3.
TEST(SharingPlan, AveragedRatesShareOnlyWithinTheirWindow) {
    const SourceSpec& sflux = *find_source("sflux");  // six-hour windows
    std::vector<Frame> frames;
    for (const std::int64_t hour : {1, 3, 6, 7, 9}) frames.push_back(frame_at(hour, {"prate_ave"}));
    const auto plan = sharing_plan(frames, "prate_ave", sflux, 0).value();
    EXPECT_EQ(plan, (std::vector<SharingStep>{{std::nullopt, std::nullopt, true},
                                              {1, 0, true},
                                              {3, 1, false},  // hour 7 opens a new window
                                              {std::nullopt, std::nullopt, true},
                                              {7, 3, false}}));

    // The analysis frame carries only tmp2m, and averaged precipitation at hour 0 is refused.
    const std::vector<Frame> analysis = {frame_at(0, {"tmp2m"}), frame_at(0, {"prate_ave"}),
                                         frame_at(0, {"prate_ave"})};
    EXPECT_EQ(sharing_plan(analysis, "prate_ave", sflux, 0).error().message(),
              "averaged precipitation has no analysis frame");
}

// An interval total refers to the hour before it (6 gives 5, 8 gives 7) without any frame index.
// The tmp2m-only frame in between gets a default step.
TEST(SharingPlan, IntervalTotalsNameTheHourBefore) {
    const SourceSpec& ifshres = *find_source("ifshres");
    const std::vector<Frame> frames = {frame_at(6, {"apcp"}), frame_at(7, {"tmp2m"}),
                                       frame_at(8, {"apcp"})};
    EXPECT_EQ(sharing_plan(frames, "apcp", ifshres, 0).value(),
              (std::vector<SharingStep>{{5, std::nullopt, false}, {}, {7, std::nullopt, false}}));

    // At hour 0 there is no earlier hour for the interval, so the frame is refused.
    const std::vector<Frame> analysis = {frame_at(0, {"apcp"})};
    EXPECT_EQ(sharing_plan(analysis, "apcp", ifshres, 0).error().message(),
              "the interval precipitation frame at hour 0 names no interval");
    // A schedule that starts at the first frame's hour counts from the run start.
    const std::vector<Frame> first = {frame_at(1, {"apcp"})};
    // For brin, a first frame at hour 1 refers to hour 0, the run start, even though no frame
    // exists at hour 0.
    EXPECT_EQ(sharing_plan(first, "apcp", *find_source("brin"), 0).value(),
              (std::vector<SharingStep>{{0, std::nullopt, false}}));
}

// The required tmp2m gets every offset, the optional prate loses the analysis offset 0, and orog
// gets only the first offset.
TEST(PlaneHours, StaticAndAnalysisOptionalPlanes) {
    const std::vector<std::string> ids = {"tmp2m", "prate", "orog"};
    const std::vector<std::int64_t> offsets = {0, 3, 6};
    const std::vector<std::string> optional = {"prate"};
    const VariableHours hours = plane_hours(ids, offsets, optional);
    EXPECT_EQ(hours.at("tmp2m"), offsets);
    EXPECT_EQ(hours.at("prate"), (std::vector<std::int64_t>{3, 6}));
    EXPECT_EQ(hours.at("orog"), (std::vector<std::int64_t>{0}));

    // A single frame, or an axis that starts after the analysis, keeps every offset.
    const std::vector<std::int64_t> one = {0};
    EXPECT_EQ(plane_hours(ids, one, optional).at("prate"), one);
    const std::vector<std::int64_t> later = {6, 12};
    EXPECT_EQ(plane_hours(ids, later, optional).at("prate"), later);
}

}  // namespace
}  // namespace kiv
