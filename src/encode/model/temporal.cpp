/*
 * Turns inspected frames into a build's time axis. Observation frames get slots, a shared
 * reference and leads. Forecast frames are checked for one lead per frame and one run per
 * variable. Both kinds end up sorted by lead through sort_by_lead. time_axis then reads the anchor
 * variable's record of each frame to derive a step and offsets, which check_contiguous_axis and
 * check_complete_axis compare with the source's forecast schedule in whole hours through
 * axis_hours. group_forecast_hours cuts an hour list into groups of at most six. Every check
 * returns a conversion_error instead of throwing, and sorting and rewriting happen in place on the
 * caller's vector.
 */
#include "encode/model/temporal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>

#include "encode/catalog/sources.hpp"
#include "format/integer_division.hpp"
#include "format/quoted.hpp"
#include "format/utc.hpp"

namespace kiv {

namespace {

using format::floor_div;
using format::kSecondsPerHour;
using format::utc_instant;
using std::chrono::floor;
using std::chrono::seconds;

// The largest offset time_axis accepts for the last frame; an axis that needs more steps is
// refused.
constexpr std::int64_t kLastFrameOffset = 65534;

// The file a frame was read from (its first record's), as messages show paths.
std::string frame_path(const Frame& frame) {
    // An empty frame has no record to name, so the message quotes an empty path.
    return format::quoted(frame.empty() ? std::string() : frame.front().second.path);
}

// A linear search over a short list; one overload takes views and the other owned strings,
// matching the lists check_forecast_frames receives.
bool listed(std::span<const std::string_view> list, std::string_view id) {
    return std::ranges::find(list, id) != list.end();
}
bool listed(std::span<const std::string> list, std::string_view id) {
    return std::ranges::find(list, id) != list.end();
}

// The axis offsets as whole hours: a schedule lists hours, and an axis with a
// step under an hour is never a run of one.
std::optional<std::vector<std::int64_t>> axis_hours(const TimeAxis& axis) {
    std::vector<std::int64_t> hours;
    hours.reserve(axis.offsets.size());
    for (std::int64_t offset : axis.offsets) {
        // With unit_seconds 1800, offset 3 gives 5400 s, which is not a whole hour, so the whole
        // axis yields nullopt; offset 2 gives 3600 s, which is hour 1.
        const std::int64_t lead = offset * axis.unit_seconds;
        if (lead % kSecondsPerHour != 0) return std::nullopt;
        hours.push_back(lead / kSecondsPerHour);
    }
    return hours;
}

// Orders frames by lead, keeping the input order of equal leads. (A sort on
// (lead, position) rather than stable_sort, whose temporary buffer clang flags
// as deprecated in this standard library.)
void sort_by_lead(std::vector<Frame>& frames) {
    // Sorts indices rather than frames, keyed on the pair (lead, index), so equal leads keep their
    // input order; the frames are then moved once into the new order, and an empty frame sorts as
    // lead 0.
    std::vector<std::size_t> order(frames.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, {},
                      [&](std::size_t i) { return std::pair(frame_lead(frames[i]), i); });
    std::vector<Frame> sorted;
    sorted.reserve(frames.size());
    // Each frame is moved exactly once, because order is a permutation of the indices.
    for (std::size_t i : order) sorted.push_back(std::move(frames[i]));
    frames = std::move(sorted);
}

}  // namespace

// The first record stands for the frame; check_forecast_frames rejects frames whose other records
// disagree, and assign_observation_slots gives every record of a frame one lead.
std::int64_t frame_lead(const Frame& frame) {
    return frame.empty() ? 0 : frame.front().second.lead;
}

EncodeResult<void> assign_observation_slots(std::vector<Frame>& frames, std::int64_t slot_seconds) {
    // A zero quantum would divide by zero in floor_div below.
    if (slot_seconds <= 0) {
        return conversion_error("observation time quantum must be positive, not {}", slot_seconds);
    }
    // slots keeps each frame's slot by index for the second pass; an empty frame keeps 0 but has
    // no record to rewrite.
    std::vector<std::int64_t> slots(frames.size());
    std::optional<std::int64_t> earliest;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::optional<std::int64_t> slot;
        for (const auto& [id, record] : frames[i]) {
            const std::int64_t valid = floor<seconds>(record.valid.time_since_epoch()).count();
            // With slot_seconds 600, a valid time 1000 s after 1970 gives slot 600; a second
            // record of the same frame at 1300 s would give 1200 and fail below.
            const std::int64_t own = floor_div(valid, slot_seconds) * slot_seconds;
            if (slot && *slot != own) {
                return conversion_error("variables disagree on the observation slot in {}",
                                        frame_path(frames[i]));
            }
            slot = own;
        }
        if (!slot) continue;
        slots[i] = *slot;
        // The first slot seen initialises earliest through value_or; later slots keep the minimum.
        earliest = std::min(earliest.value_or(*slot), *slot);
    }
    // With no records at all there is nothing to anchor a reference on, so the frames are left
    // untouched and unsorted.
    if (!earliest) return {};

    // The reference is the earliest slot rounded down to the hour: an earliest slot at 5400 s
    // gives a reference of 3600 s, so that frame's lead becomes 1800 s.
    const std::int64_t reference_seconds = floor_div(*earliest, kSecondsPerHour) * kSecondsPerHour;
    const auto reference = utc_instant(reference_seconds);
    if (!reference) {
        return conversion_error(
            "observation reference time {} s after 1970 is out of the date range",
            reference_seconds);
    }
    // Every record of a frame gets the same reference, valid time and lead, which is what lets
    // frame_lead and sort_by_lead treat the frame as having one lead.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        for (auto& [id, record] : frames[i]) {
            record.reference = *reference;
            record.valid =
                *utc_instant(slots[i]);  // a slot lies between reference and a valid time
            record.lead = slots[i] - reference_seconds;
        }
    }
    sort_by_lead(frames);
    // Two files of one slot would give the axis one offset twice and lose a frame.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        // Sorting puts equal slots next to each other, so comparing neighbours finds every
        // duplicate; empty frames are skipped because their lead of 0 comes from no record.
        if (!frames[i].empty() && !frames[i - 1].empty() &&
            frame_lead(frames[i]) == frame_lead(frames[i - 1])) {
            return conversion_error("{} and {} fall in the same observation slot",
                                    frame_path(frames[i - 1]), frame_path(frames[i]));
        }
    }
    return {};
}

EncodeResult<void> check_forecast_frames(std::vector<Frame>& frames,
                                         std::span<const std::string> variables,
                                         std::span<const std::string_view> analysis_absent,
                                         std::span<const std::string> static_variables) {
    // This runs before the sort because frame_lead reads only the first record, so a frame whose
    // records disagree would otherwise be ordered by that record alone.
    for (const Frame& frame : frames) {
        for (const auto& [id, record] : frame) {
            if (record.lead != frame_lead(frame)) {
                return conversion_error("variables disagree on the lead time in {}",
                                        frame_path(frame));
            }
        }
    }
    sort_by_lead(frames);
    // There is nothing further to check without frames.
    if (frames.empty()) return {};
    const std::int64_t first_lead = frame_lead(frames.front());

    // The frames are now in lead order, so records collects each variable's records in ascending
    // lead.
    for (const std::string& id : variables) {
        std::vector<const SourceFrame*> records;
        for (const Frame& frame : frames) {
            const SourceFrame* record = frame_of(frame, id);
            if (record != nullptr) {
                records.push_back(record);
            } else if (!listed(static_variables, id) &&
                       !(listed(analysis_absent, id) && frame_lead(frame) == 0)) {
                return conversion_error("missing {} record at forecast hour {}", id,
                                        frame_lead(frame) / kSecondsPerHour);
            }
        }
        if (listed(static_variables, id)) {
            // A static field is read once, from the first frame.
            if (records.empty() || records.front()->lead != first_lead) {
                return conversion_error("missing static {} record at the first frame", id);
            }
            continue;
        }
        for (std::size_t i = 1; i < records.size(); ++i) {
            // Each frame carries one lead and the frames are sorted, so equal neighbouring leads
            // mean two frames share a lead; this is how a duplicated forecast hour is caught.
            if (records[i]->lead == records[i - 1]->lead) {
                return conversion_error("duplicate lead times for {}", id);
            }
        }
        for (const SourceFrame* record : records) {
            // Comparing each reference with the first one is enough to prove they are all equal.
            if (record->reference != records.front()->reference) {
                return conversion_error("input files contain multiple run times for {}", id);
            }
        }
    }
    return {};
}

EncodeResult<void> trim_series(std::vector<Frame>& frames, std::int64_t last_hour,
                               const std::filesystem::path& series) {
    // This is taken before erasing so the message can report where the untrimmed series ended, in
    // fractional hours: a last lead of 5400 s shows as 1.5.
    const std::int64_t series_end = frames.empty() ? 0 : frame_lead(frames.back());
    const std::int64_t last_lead = last_hour * kSecondsPerHour;
    // This removes frames past the hour wherever they lie; the check below reads frames.back() as
    // the largest kept lead, which holds when the frames arrive in lead order.
    std::erase_if(frames, [&](const Frame& frame) { return frame_lead(frame) > last_lead; });
    // Frames every 6 h up to 48 h with last_hour 24 keep 0 through 24 and pass; with last_hour 25
    // the same frames are kept, the last ends at 24, and the call fails naming a series end of 48.
    if (frames.empty() || frame_lead(frames.back()) != last_lead) {
        return conversion_error("{} has no frame exactly at hour {}; its series ends at hour {}",
                                format::quoted(series), last_hour,
                                static_cast<double>(series_end) / kSecondsPerHour);
    }
    return {};
}

EncodeResult<TimeAxis> time_axis(std::span<const Frame> frames, std::string_view anchor) {
    std::vector<const SourceFrame*> records;
    records.reserve(frames.size());
    for (const Frame& frame : frames) {
        // Only the anchor's record of each frame is read, so the axis is built from that
        // variable's leads and reference alone.
        const SourceFrame* record = frame_of(frame, anchor);
        if (record == nullptr) return conversion_error("missing {} record", anchor);
        records.push_back(record);
    }

    TimeAxis axis;
    for (const SourceFrame* record : records) {
        // The step starts at 3600 s, so it always divides an hour; std::gcd returns a non-negative
        // value. Leads 0, 3600 and 5400 give gcd(3600, 3600) = 3600, then gcd(3600, 5400) = 1800,
        // so the offsets are 0, 2 and 3.
        if (record->lead != 0) axis.unit_seconds = std::gcd(axis.unit_seconds, record->lead);
    }
    for (const SourceFrame* record : records) {
        // The division is exact because unit_seconds divides every nonzero lead, and a negative
        // lead still gives a negative offset.
        const std::int64_t offset = record->lead / axis.unit_seconds;
        // Offsets are unsigned on the wire; a frame before its run has none.
        if (offset < 0) {
            return conversion_error("the {} record of {} lies {} s before its run time", anchor,
                                    format::quoted(record->path), -record->lead);
        }
        axis.offsets.push_back(offset);
    }
    // Offsets follow the frames' order, so with frames in lead order the last offset bounds all
    // the others.
    if (!axis.offsets.empty() && axis.offsets.back() > kLastFrameOffset) {
        return conversion_error("the axis needs {} steps of {} s, past the u16 frame offset range",
                                axis.offsets.back(), axis.unit_seconds);
    }
    if (!records.empty()) {
        axis.reference = records.front()->reference;
        // cycle_hour is the reference's hour within its UTC day: a reference at 18:30 gives 18.
        const auto day = floor<std::chrono::days>(axis.reference);
        axis.cycle_hour = static_cast<std::uint8_t>(
            std::chrono::floor<std::chrono::hours>(axis.reference - day).count());
    }
    return axis;
}

EncodeResult<void> check_contiguous_axis(const TimeAxis& axis, const SourceSpec& source) {
    // This fails for an empty axis or for any offset that is not a whole hour, since the schedule
    // is compared hour by hour.
    const auto hours = axis_hours(axis);
    if (!hours || hours->empty()) {
        return conversion_error("forecast hours must be a contiguous run of the {} axis",
                                source.dataset);
    }
    KIV_ASSIGN_OR_RETURN(auto schedule,
                         encode_result(forecast_hours(source, hours->back(), axis.cycle_hour)));
    std::erase_if(schedule, [&](std::int64_t hour) { return hour < hours->front(); });
    if (schedule != *hours) {
        return conversion_error("forecast hours must be a contiguous run of the {} axis",
                                source.dataset);
    }
    return {};
}

EncodeResult<void> check_complete_axis(const TimeAxis& axis, const SourceSpec& source,
                                       std::int64_t expected_hours) {
    // Nothing is cut from this schedule, so the axis must equal the whole schedule requested
    // through expected_hours, starting where the schedule starts.
    KIV_ASSIGN_OR_RETURN(const auto schedule,
                         encode_result(forecast_hours(source, expected_hours, axis.cycle_hour)));
    const auto hours = axis_hours(axis);
    // An axis with offsets that are not whole hours counts as incomplete rather than producing a
    // separate error.
    if (!hours || schedule != *hours) {
        return conversion_error(
            "complete build requires forecast hours 0 through {} on the {} axis", expected_hours,
            source.dataset);
    }
    return {};
}

EncodeResult<std::vector<std::vector<std::int64_t>>> group_forecast_hours(
    std::span<const std::int64_t> hours) {
    if (hours.empty()) return conversion_error("time axis is empty");
    // Because the input is strictly ascending, every distance below is positive.
    for (std::size_t i = 1; i < hours.size(); ++i) {
        if (hours[i] <= hours[i - 1]) {
            return conversion_error("forecast hours must be unique and ascending");
        }
    }

    // Runs of equal spacing; a run's spacing is set by its second hour.
    std::vector<std::vector<std::int64_t>> runs{{hours.front()}};
    std::int64_t spacing = 0;
    for (std::size_t i = 1; i < hours.size(); ++i) {
        auto& run = runs.back();
        const std::int64_t distance = hours[i] - hours[i - 1];
        // A one-hour run accepts any next hour and takes its spacing from that distance; later
        // hours join only at the same distance. Hours 0, 1, 2, 3, 6, 9, 12 give runs [0 1 2 3] and
        // [6 9 12]: 6 starts a new run and 9 sets its spacing to 3.
        if (run.size() == 1) {
            spacing = distance;
            run.push_back(hours[i]);
        } else if (distance == spacing) {
            run.push_back(hours[i]);
        } else {
            runs.push_back({hours[i]});
        }
    }

    constexpr std::size_t kGroupLength = 6;
    std::vector<std::vector<std::int64_t>> groups;
    for (const auto& run : runs) {
        // Each run is cut separately, so a group never mixes spacings; a run of eight hours gives
        // groups of six and two.
        for (std::size_t start = 0; start < run.size(); start += kGroupLength) {
            const std::size_t end = std::min(run.size(), start + kGroupLength);
            groups.emplace_back(run.begin() + static_cast<std::ptrdiff_t>(start),
                                run.begin() + static_cast<std::ptrdiff_t>(end));
        }
    }
    return groups;
}

}  // namespace kiv
