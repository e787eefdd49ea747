#pragma once

// The time of a build: the checks that make inspected frames one frame per lead
// (or observation slot), the axis derived from them and held against the
// source's forecast schedule, and the temporal groups the writers cut a
// bundle's hours into. Nothing here reads a file.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode/errors.hpp"
#include "encode/model/frame.hpp"

namespace kiv {

struct SourceSpec;

// The lead of a frame: that of its first record (0 for a frame without any).
std::int64_t frame_lead(const Frame& frame);

// Observation frames: every record's valid time becomes its frame's slot (the
// valid time rounded down to a multiple of `slot_seconds`), its reference the
// earliest slot of all frames rounded down to the hour, its lead the difference.
// The frames are then ordered by slot. Fails with "variables disagree on the
// observation slot in {}" when a frame's records fall in different slots, and
// when two frames fall in the same slot or the reference leaves the date range.
EncodeResult<void> assign_observation_slots(std::vector<Frame>& frames, std::int64_t slot_seconds);

// Forecast frames: every frame's records share one lead ("variables disagree on
// the lead time in {}"); the frames are sorted by lead (stable), and every
// variable is checked over them: a static one must start at the first lead, the
// others must be in every frame (analysis_absent ones may miss lead 0), at
// distinct leads, from one run.
EncodeResult<void> check_forecast_frames(std::vector<Frame>& frames,
                                         std::span<const std::string> variables,
                                         std::span<const std::string_view> analysis_absent,
                                         std::span<const std::string> static_variables);

// Keeps the frames of a NetCDF series up to `last_hour`; the last one kept must
// lie exactly at that hour, else "{} has no frame exactly at hour {}; its series
// ends at hour {}" naming `series` and the untrimmed series' last lead in hours.
EncodeResult<void> trim_series(std::vector<Frame>& frames, std::int64_t last_hour,
                               const std::filesystem::path& series);

// The axis of a build, with offsets in units of unit_seconds (a divisor of 3600).
struct TimeAxis {
    UtcTime reference{};
    std::int64_t unit_seconds = format::kSecondsPerHour;
    std::vector<std::int64_t> offsets;  // ascending, each within 0..65534
    std::uint8_t cycle_hour = 0;        // UTC hour of the reference

    friend bool operator==(const TimeAxis&, const TimeAxis&) = default;
};

// The axis of `frames` (already in lead order) through the anchor's records:
// "missing {} record" when a frame lacks the anchor, "the axis needs {} steps of
// {} s, past the u16 frame offset range" when the last offset exceeds 65534.
EncodeResult<TimeAxis> time_axis(std::span<const Frame> frames, std::string_view anchor);

// The axis hours must be the forecast schedule's hours from the first offset on,
// without gaps: "forecast hours must be a contiguous run of the {} axis".
EncodeResult<void> check_contiguous_axis(const TimeAxis& axis, const SourceSpec& source);

// The axis hours must be every schedule hour from the start through
// `expected_hours`: "complete build requires forecast hours 0 through {} on the
// {} axis".
EncodeResult<void> check_complete_axis(const TimeAxis& axis, const SourceSpec& source,
                                       std::int64_t expected_hours);

// Cuts strictly ascending hours into runs of equal spacing and each run into
// consecutive groups of at most six. "time axis is empty" for no hours,
// "forecast hours must be unique and ascending" for hours out of order.
EncodeResult<std::vector<std::vector<std::int64_t>>> group_forecast_hours(
    std::span<const std::int64_t> hours);

}  // namespace kiv
