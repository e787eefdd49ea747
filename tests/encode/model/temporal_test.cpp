/*
 * Tests the encoder's temporal model. The functions under test cut sorted forecast hours into
 * groups and derive a time axis (reference, unit, offsets, cycle hour) from frames. They snap
 * observation frames into fixed slots, check and sort forecast frames, test an axis against a
 * source's forecast schedule, and trim a series at a last hour. The helpers build each Frame as a
 * list of (variable id, SourceFrame) pairs that share one path, reference and lead, so a case can
 * be written as plain hours or leads. Each call returns an expected-like value: success is tested
 * by truthiness and failure by comparing its EncodeError or message text.
 */
#include "encode/model/temporal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "encode/catalog/sources.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// Dereferences find_source's result without a check, so tests pass only ids they expect the
// catalog to hold.
const SourceSpec& source(std::string_view id) {
    return *find_source(id);
}

// The run time falls at 12 UTC, which is why time axes built from kRun frames expect cycle_hour
// 12.
const UtcTime kRun = sys_days{2024y / 5 / 1} + 12h;

// A frame of one input file at `lead` seconds, with a record of every id.
Frame frame_at(std::int64_t lead, std::vector<std::string> ids, UtcTime reference = kRun,
               std::string path = "") {
    // The default name uses whole hours by integer division, so lead 10800 gives "f3.grib2" and
    // lead 5400 gives "f1.grib2".
    if (path.empty()) path = fmt::format("f{}.grib2", lead / 3600);
    Frame frame;
    // Bands count from 1 in the order the ids are given, one per record.
    std::int64_t band = 1;
    for (const auto& id : ids) {
        // Valid time is reference plus lead, so each record's two time fields always agree.
        frame.emplace_back(id, SourceFrame{.path = path,
                                           .variable = id,
                                           .unit = "C",
                                           .reference = reference,
                                           .valid = reference + std::chrono::seconds(lead),
                                           .band = band++,
                                           .lead = lead});
    }
    return frame;
}

// Frames keep the given hour order unsorted, which lets the sorting test feed hours 3, 0, 2, 1.
std::vector<Frame> hourly_frames(std::vector<std::int64_t> hours, std::vector<std::string> ids) {
    std::vector<Frame> frames;
    for (auto hour : hours) frames.push_back(frame_at(hour * 3600, ids));
    return frames;
}

// Both ends are inclusive: range(0, 13) has 14 values, and range(0, 12, 3) gives 0, 3, 6, 9, 12.
std::vector<std::int64_t> range(std::int64_t first, std::int64_t last, std::int64_t step = 1) {
    std::vector<std::int64_t> values;
    for (auto v = first; v <= last; v += step) values.push_back(v);
    return values;
}

std::vector<std::int64_t> leads_of(const std::vector<Frame>& frames) {
    std::vector<std::int64_t> leads;
    for (const auto& frame : frames) leads.push_back(frame_lead(frame));
    return leads;
}

// ---------------------------------------------------------------------------
// Temporal groups

TEST(TemporalGroups, RunsOfEqualSpacingCutIntoSixes) {
    using Groups = std::vector<std::vector<std::int64_t>>;
    struct Case {
        std::vector<std::int64_t> hours;
        Groups groups;
    };
    // Traced: {0, 1, 2, 4} keeps spacing 1 until the jump of 2, so 4 starts a new group. Hours
    // 0..13 cut into groups of at most six. The six-hourly run of seven hours leaves {42} alone.
    // {3, 10} forms one group with spacing 7.
    const Case cases[] = {
        {{0}, {{0}}},
        {{0, 1, 2, 4}, {{0, 1, 2}, {4}}},
        {range(0, 13), {range(0, 5), range(6, 11), {12, 13}}},
        // A new run's spacing is set by its second hour, not by the jump into it.
        {{0, 1, 2, 5, 6}, {{0, 1, 2}, {5, 6}}},
        {{6, 12, 18, 24, 30, 36, 42}, {{6, 12, 18, 24, 30, 36}, {42}}},
        {{3, 10}, {{3, 10}}},
    };
    for (const auto& c : cases) {
        auto groups = group_forecast_hours(c.hours);
        ASSERT_TRUE(groups) << groups.error().message();
        // Prints the input hours so a failing case can be told apart.
        EXPECT_EQ(*groups, c.groups) << ::testing::PrintToString(c.hours);
    }
}

TEST(TemporalGroups, TheGfsScheduleSplitsAtTheChangeOfStep) {
    // Going by the expected groups, the GFS hours run hourly from 0 to 120 and then three-hourly
    // to 240.
    auto hours = forecast_hours(source("gfs"), 240, 0);
    ASSERT_TRUE(hours);
    auto groups = group_forecast_hours(*hours);
    ASSERT_TRUE(groups);
    // The hourly run 0..120 has 121 hours, giving 20 groups of six plus {120}. The jump to 123
    // starts a spacing-3 run of 40 hours, giving 6 groups of six plus four left over: 20 + 1 + 6 +
    // 1 = 28.
    ASSERT_EQ(groups->size(), 28u);
    for (std::size_t g = 0; g < 20; ++g) {
        const auto first = static_cast<std::int64_t>(g * 6);
        EXPECT_EQ((*groups)[g], range(first, first + 5)) << g;
    }
    EXPECT_EQ((*groups)[20], std::vector<std::int64_t>{120});
    for (std::size_t g = 21; g < 27; ++g) {
        // Each three-hourly group spans 18 hours: group 21 is 123..138 and group 26 is 213..228.
        const auto first = 123 + static_cast<std::int64_t>(g - 21) * 18;
        EXPECT_EQ((*groups)[g], range(first, first + 15, 3)) << g;
    }
    EXPECT_EQ((*groups)[27], (std::vector<std::int64_t>{231, 234, 237, 240}));
}

TEST(TemporalGroups, RefusesAnEmptyOrUnorderedAxis) {
    struct Case {
        std::vector<std::int64_t> hours;
        std::string message;
    };
    // An empty axis, a repeated hour and a descending step are each refused.
    const Case cases[] = {
        {{}, "time axis is empty"},
        {{0, 1, 1, 2}, "forecast hours must be unique and ascending"},
        {{0, 3, 2}, "forecast hours must be unique and ascending"},
    };
    for (const auto& c : cases) {
        auto groups = group_forecast_hours(c.hours);
        ASSERT_FALSE(groups);
        EXPECT_EQ(groups.error(), EncodeError(c.message));
    }
}

// ---------------------------------------------------------------------------
// The time axis

TEST(TimeAxis, OffsetsCountTheCoarsestUnitThatDividesAnHour) {
    struct Case {
        std::vector<std::int64_t> leads;
        std::int64_t unit_seconds;
        std::vector<std::int64_t> offsets;
    };
    // The unit is the largest divisor of 3600 that divides every lead. Leads 21600 and 43200 stay
    // in hours (6, 12), not six-hour units. Lead 5400 forces 1800 s, giving 0, 3, 6. A lead of 7 s
    // leaves only 1 s.
    const Case cases[] = {
        {{0}, 3600, {0}},
        {{0, 3600, 7200}, 3600, {0, 1, 2}},
        {{21600, 43200}, 3600, {6, 12}},
        {{0, 5400, 10800}, 1800, {0, 3, 6}},
        {{0, 360, 720}, 360, {0, 1, 2}},
        {{7, 3600}, 1, {7, 3600}},
    };
    for (const auto& c : cases) {
        std::vector<Frame> frames;
        for (auto lead : c.leads) frames.push_back(frame_at(lead, {"tmp2m", "prate"}));
        // "prate" is the anchor variable whose records give the axis its times.
        auto axis = time_axis(frames, "prate");
        ASSERT_TRUE(axis) << axis.error().message();
        EXPECT_EQ(axis->unit_seconds, c.unit_seconds);
        EXPECT_EQ(axis->offsets, c.offsets);
        EXPECT_EQ(axis->reference, kRun);
        EXPECT_EQ(axis->cycle_hour, 12);
    }
}

TEST(TimeAxis, RefusesAFrameWithoutTheAnchorAndAnAxisPastTheOffsetRange) {
    auto frames = hourly_frames({0, 1}, {"tmp2m"});
    // The third frame holds only prate, so anchoring on tmp2m must fail.
    frames.push_back(frame_at(7200, {"prate"}));
    auto missing = time_axis(frames, "tmp2m");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), EncodeError("missing tmp2m record"));

    // One-second leads up to 65534 fit; one more step does not.
    auto fits = time_axis(std::vector{frame_at(1, {"cref"}), frame_at(65534, {"cref"})}, "cref");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->offsets, (std::vector<std::int64_t>{1, 65534}));
    // An offset of 65535 is refused even though it is the largest u16 value.
    auto past = time_axis(std::vector{frame_at(1, {"cref"}), frame_at(65535, {"cref"})}, "cref");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(),
              EncodeError("the axis needs 65535 steps of 1 s, past the u16 frame offset range"));

    // A negative lead puts valid time before reference; the message names the variable, the quoted
    // path and the gap in seconds.
    auto before = time_axis(std::vector<Frame>{frame_at(-3600, {"cref"}, kRun, "a.grib2")}, "cref");
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message(),
              "the cref record of \"a.grib2\" lies 3600 s before its run time");
}

TEST(TimeAxis, ObservationSlotsOfSixMinutes) {
    const UtcTime ten = sys_days{2024y / 7 / 3} + 10h;
    std::vector<Frame> frames;
    // Each frame has lead 0 and its own reference at 10:02, 10:08 and 10:14, like separate
    // observation files.
    for (auto minute : {2, 8, 14}) {
        Frame frame = frame_at(0, {"cref"}, ten + std::chrono::minutes(minute));
        frames.push_back(frame);
    }
    // With a 360 s quantum, valid times round down to 10:00, 10:06 and 10:12. The shared reference
    // becomes the hour start 10:00, so leads are 0, 360 and 720.
    ASSERT_TRUE(assign_observation_slots(frames, 360));
    const UtcTime expected_valid[] = {ten, ten + 6min, ten + 12min};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const SourceFrame& record = frames[i].front().second;
        EXPECT_EQ(record.reference, ten);
        EXPECT_EQ(record.valid, expected_valid[i]);
        EXPECT_EQ(record.lead, static_cast<std::int64_t>(i) * 360);
    }
    // The snapped leads then yield a six-minute axis with offsets 0, 1 and 2 and cycle hour 10.
    auto axis = time_axis(frames, "cref");
    ASSERT_TRUE(axis);
    EXPECT_EQ(axis->unit_seconds, 360);
    EXPECT_EQ(axis->offsets, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(axis->reference, ten);
    EXPECT_EQ(axis->cycle_hour, 10);
}

TEST(TimeAxis, ObservationSlotsOrderFramesAndRoundDownBefore1970) {
    const UtcTime epoch{};
    // The frames are given out of time order, b before a.
    std::vector<Frame> frames{frame_at(0, {"cref", "prate"}, epoch + 150s, "b.grib2"),
                              frame_at(0, {"cref", "prate"}, epoch - 30s, "a.grib2")};
    // -30 s floors to slot -120 s and 150 s floors to 120 s, and the frames are reordered by slot.
    ASSERT_TRUE(assign_observation_slots(frames, 120));
    // -30 s lies in the slot starting at -120 s; the reference is the hour before 1970.
    EXPECT_EQ(frames[0].front().second.path, "a.grib2");
    EXPECT_EQ(frames[0].front().second.valid, epoch - 120s);
    // back() checks that the second variable of the later frame was moved too.
    EXPECT_EQ(frames[1].back().second.valid, epoch + 120s);
    EXPECT_EQ(frames[0].front().second.reference, epoch - 1h);
    // Both frames share the reference at -3600 s, so leads are -120 + 3600 = 3480 and 120 + 3600 =
    // 3720.
    EXPECT_EQ(leads_of(frames), (std::vector<std::int64_t>{3480, 3720}));
}

TEST(TimeAxis, ObservationSlotsRefuseDisagreementAndSharedSlots) {
    const UtcTime ten = sys_days{2024y / 7 / 3} + 10h;
    // In one file, cref at 10:01 and prate at 10:03 fall in the 120 s slots 10:00 and 10:02.
    Frame split = frame_at(0, {"cref"}, ten + 1min, "split.grib2");
    split.push_back(frame_at(0, {"prate"}, ten + 3min, "split.grib2").front());
    std::vector<Frame> frames{frame_at(0, {"cref", "prate"}, ten), split};
    auto disagree = assign_observation_slots(frames, 120);
    ASSERT_FALSE(disagree);
    EXPECT_EQ(disagree.error(),
              EncodeError("variables disagree on the observation slot in \"split.grib2\""));

    // 10 s and 70 s past ten both floor to the slot starting at 10:00.
    std::vector<Frame> twice{frame_at(0, {"cref"}, ten + 10s, "one.grib2"),
                             frame_at(0, {"cref"}, ten + 70s, "two.grib2")};
    auto shared = assign_observation_slots(twice, 120);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message(),
              "\"one.grib2\" and \"two.grib2\" fall in the same observation slot");
}

TEST(TimeAxis, ObservationSlotsRefuseAReferenceBeforeTheEarliestDate) {
    // The first second the clock holds: its hour starts before the clock does.
    const UtcTime earliest = std::chrono::ceil<std::chrono::seconds>(UtcTime::min());
    std::vector<Frame> frames{frame_at(0, {"cref"}, earliest, "old.grib2")};
    auto early = assign_observation_slots(frames, 120);
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().message().starts_with("observation reference time "))
        << early.error().message();

    // A zero quantum is refused before any slot is computed.
    auto no_quantum = assign_observation_slots(frames, 0);
    ASSERT_FALSE(no_quantum);
    EXPECT_EQ(no_quantum.error().message(), "observation time quantum must be positive, not 0");
}

// ---------------------------------------------------------------------------
// Forecast frames

TEST(ForecastFrames, AreSortedByLead) {
    auto frames = hourly_frames({3, 0, 2, 1}, {"tmp2m", "prate"});
    const std::vector<std::string> variables{"tmp2m", "prate"};
    // Empty analysis-absent and static lists mean every variable must appear in every frame.
    ASSERT_TRUE(check_forecast_frames(frames, variables, {}, {}));
    // The check sorts the frames in place by lead.
    EXPECT_EQ(leads_of(frames), (std::vector<std::int64_t>{0, 3600, 7200, 10800}));
}

TEST(ForecastFrames, AnalysisAbsentAndStaticRecordsMayBeMissing) {
    const auto& ecmwf = source("ecmwf");
    const std::vector<std::string> variables{"tmp2m", "gust", "orog"};
    const std::vector<std::string> statics{"orog"};
    // gust is absent from the analysis only; orog is in the first file only.
    std::vector<Frame> frames{frame_at(0, {"tmp2m", "orog"}), frame_at(3 * 3600, {"tmp2m", "gust"}),
                              frame_at(6 * 3600, {"tmp2m", "gust"})};
    // Passes only if the ecmwf source lists gust as absent from the analysis, and if statics are
    // required at the first frame alone.
    EXPECT_TRUE(check_forecast_frames(frames, variables, ecmwf.analysis_absent, statics));
}

TEST(ForecastFrames, RefuseInconsistentRuns) {
    const auto& ecmwf = source("ecmwf");
    const std::vector<std::string> variables{"tmp2m", "gust", "orog"};
    const std::vector<std::string> statics{"orog"};
    const UtcTime other_run = kRun + 6h;

    // The records share one path but sit at 3 h and 6 h leads, which the check must refuse.
    Frame mixed = frame_at(3 * 3600, {"tmp2m", "orog"}, kRun, "mixed.grib2");
    mixed.push_back(frame_at(6 * 3600, {"gust"}, kRun, "mixed.grib2").front());

    struct Case {
        std::string name;
        std::vector<Frame> frames;
        std::string message;
    };
    // A static record found only after the first frame gets the same message as one found nowhere.
    // A repeated lead or a second run time is reported against tmp2m, which is the first variable
    // listed.
    const Case cases[] = {
        {"gust missing past the analysis",
         {frame_at(0, {"tmp2m", "orog"}), frame_at(3 * 3600, {"tmp2m", "orog"})},
         "missing gust record at forecast hour 3"},
        {"tmp2m missing at the analysis",
         {frame_at(0, {"orog"}), frame_at(3 * 3600, {"tmp2m", "gust"})},
         "missing tmp2m record at forecast hour 0"},
        {"records of one file at two leads",
         {frame_at(0, {"tmp2m", "orog"}), mixed},
         "variables disagree on the lead time in \"mixed.grib2\""},
        {"static record only after the first frame",
         {frame_at(0, {"tmp2m"}), frame_at(3 * 3600, {"tmp2m", "gust", "orog"})},
         "missing static orog record at the first frame"},
        {"static record nowhere",
         {frame_at(0, {"tmp2m"}), frame_at(3 * 3600, {"tmp2m", "gust"})},
         "missing static orog record at the first frame"},
        {"one lead twice",
         {frame_at(0, {"tmp2m", "orog"}), frame_at(3 * 3600, {"tmp2m", "gust"}),
          frame_at(3 * 3600, {"tmp2m", "gust"})},
         "duplicate lead times for tmp2m"},
        {"a second run time",
         {frame_at(0, {"tmp2m", "orog"}), frame_at(3 * 3600, {"tmp2m", "gust"}, other_run)},
         "input files contain multiple run times for tmp2m"},
    };
    for (const auto& c : cases) {
        // Copied because the check may reorder frames in place and the cases are const.
        auto frames = c.frames;
        auto checked = check_forecast_frames(frames, variables, ecmwf.analysis_absent, statics);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), EncodeError(c.message)) << c.name;
    }
}

// ---------------------------------------------------------------------------
// The axis against the forecast schedule

TimeAxis hourly_axis(std::vector<std::int64_t> hours, std::uint8_t cycle_hour = 0) {
    // Uses kRun with hourly units; cycle_hour defaults to 0 unless a case sets it.
    return TimeAxis{
        .reference = kRun, .unit_seconds = 3600, .offsets = hours, .cycle_hour = cycle_hour};
}

TEST(ScheduleChecks, AContiguousRunMayStartAfterTheAnalysis) {
    const auto& gfs = source("gfs");
    // A run may start past hour 0, and 0..120 followed by 123, 126 may cross the change of step.
    auto later = hourly_axis(range(6, 24));
    EXPECT_TRUE(check_contiguous_axis(later, gfs));
    EXPECT_TRUE(check_contiguous_axis(hourly_axis({0}), gfs));
    auto across = range(0, 120);
    across.push_back(123);
    across.push_back(126);
    EXPECT_TRUE(check_contiguous_axis(hourly_axis(across), gfs));
    // Six-hourly offsets from 6 to 60 match the cfs schedule.
    EXPECT_TRUE(check_contiguous_axis(hourly_axis(range(6, 60, 6)), source("cfs")));

    // A complete build needs hours from 0 up to the given last hour, so an axis starting at 6
    // fails.
    auto complete = check_complete_axis(later, gfs, 120);
    ASSERT_FALSE(complete);
    EXPECT_EQ(complete.error(),
              EncodeError("complete build requires forecast hours 0 through 120 on the "
                          "GFS axis"));
    EXPECT_TRUE(check_complete_axis(hourly_axis(range(0, 120)), gfs, 120));
    // Cycle hour 6 of hrrr has hours 0..48.
    EXPECT_TRUE(check_complete_axis(hourly_axis(range(0, 48), 6), source("hrrr"), 48));
}

TEST(ScheduleChecks, RefuseGapsOffScheduleHoursAndSubHourlySteps) {
    const auto& gfs = source("gfs");
    const std::string contiguous = "forecast hours must be a contiguous run of the GFS axis";
    auto gap = range(0, 24);
    // Erasing index 7 drops hour 7.
    gap.erase(gap.begin() + 7);
    auto off_step = range(0, 120);
    // 122 lies between the scheduled hours 120 and 123.
    off_step.push_back(122);

    struct Case {
        std::string name;
        TimeAxis axis;
        std::string message;
    };
    const Case cases[] = {
        {"a missing hour", hourly_axis(gap), contiguous},
        {"a 3-hourly axis in the 1-hourly range", hourly_axis(range(0, 12, 3)), contiguous},
        {"an hour off the schedule", hourly_axis(off_step),
         "forecast hour 122 is not on the GFS axis (1-hourly to f120, then 3-hourly to f240)"},
        // Half-hour offsets 0..4 are hours 0..2, not the schedule's hours 0..4.
        {"half-hourly steps",
         TimeAxis{.reference = kRun, .unit_seconds = 1800, .offsets = range(0, 4)}, contiguous},
    };
    for (const auto& c : cases) {
        auto checked = check_contiguous_axis(c.axis, gfs);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), EncodeError(c.message)) << c.name;
    }

    // The 03 UTC run of the regional model has no 48-hour forecast.
    auto three = check_complete_axis(hourly_axis(range(0, 48), 3), source("hrrr"), 48);
    ASSERT_FALSE(three);
    EXPECT_TRUE(three.error().message().starts_with("forecast hour 48 is not on the HRRR axis"));
}

// ---------------------------------------------------------------------------
// NetCDF series end

TEST(SeriesEnd, KeepsFramesUpToTheLastHour) {
    std::vector<Frame> frames;
    // Half-hourly leads 0..72 h make 145 frames.
    for (std::int64_t lead = 0; lead <= 72 * 3600; lead += 1800) {
        frames.push_back(frame_at(lead, {"tmp2m"}));
    }
    // Trimming at hour 48 keeps leads 0 through 48 h: 48 × 2 + 1 = 97 frames.
    ASSERT_TRUE(trim_series(frames, 48, "run.nc"));
    EXPECT_EQ(frames.size(), 97u);
    EXPECT_EQ(frame_lead(frames.back()), 48 * 3600);
}

TEST(SeriesEnd, RefusesALastHourWithoutAFrame) {
    std::vector<Frame> frames;
    // Leads stop at 95 × 1800 s = 47.5 h, so hour 48 has no frame.
    for (std::int64_t lead = 0; lead <= 95 * 1800; lead += 1800) {
        frames.push_back(frame_at(lead, {"tmp2m"}));
    }
    auto past = trim_series(frames, 48, "run.nc");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(),
              EncodeError("\"run.nc\" has no frame exactly at hour 48; its series ends at "
                          "hour 47.5"));

    std::vector<Frame> later = hourly_frames({3, 4}, {"tmp2m"});
    // The frames start at hour 3, so hour 1 is missing too; the message reports where the series
    // ends, hour 4.
    auto before = trim_series(later, 1, "run.nc");
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message(),
              "\"run.nc\" has no frame exactly at hour 1; its series ends at hour 4");
}

}  // namespace
}  // namespace kiv
