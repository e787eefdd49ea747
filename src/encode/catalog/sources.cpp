/*
 * Looks up source records in the static catalogue and derives from a record its grid, the file
 * path of a side family, and the forecast hours of one cycle. forecast_hours seeds the hour list
 * with first_hour and extends it through the regular schedule segments. For a cycle listed as
 * extended, whose last hour lies past the regular schedule, it then extends the list through the
 * extended segments. A last hour the walk does not land on exactly is rejected with a message that
 * spells out the schedule.
 */
#include "encode/catalog/sources.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kiv {
namespace {

// "1-hourly to f120, then 3-hourly to f240"
std::string describe_segments(std::span<const ForecastSegment> segments) {
    std::string text;
    for (const ForecastSegment& segment : segments) {
        if (!text.empty()) text += ", then ";
        // The end hour is zero-padded to three digits, so a segment {until 6, step 1} reads
        // "1-hourly to f006".
        fmt::format_to(std::back_inserter(text), "{}-hourly to f{:03}", segment.step,
                       segment.until);
    }
    return text;
}

std::string describe_schedule(const SourceSpec& spec) {
    std::string text = describe_segments(spec.schedule);
    // A schedule starting at 3 reads "from f003, 1-hourly to f120".
    if (spec.first_hour != 0) text = fmt::format("from f{:03}, {}", spec.first_hour, text);
    if (spec.extended_cycles.empty()) return text;
    std::string cycles;
    for (const std::int32_t cycle : spec.extended_cycles) {
        if (!cycles.empty()) cycles += '/';
        // Cycle hours are joined two digits each, so 0 and 12 give "00/12".
        fmt::format_to(std::back_inserter(cycles), "{:02}", cycle);
    }
    return fmt::format("{}; {} from the {} UTC cycles", text,
                       describe_segments(spec.extended_schedule), cycles);
}

bool runs_extended_schedule(const SourceSpec& spec, std::int64_t last_hour,
                            std::uint8_t cycle_hour) {
    // The empty check comes before schedule.back() is read; a last hour within the regular
    // schedule never needs the extended segments.
    return std::ranges::find(spec.extended_cycles, std::int32_t{cycle_hour}) !=
               spec.extended_cycles.end() &&
           !spec.schedule.empty() && last_hour > spec.schedule.back().until;
}

// Appends the segment's hours up to the smaller of its end and last_hour.
void walk_segment(const ForecastSegment& segment, std::int64_t last_hour,
                  std::vector<std::int64_t>& hours) {
    // The loop can overshoot end when the step does not land on it: from 118 with step 3 and end
    // 120 it pushes 121, which forecast_hours later rejects.
    const std::int64_t end = std::min(last_hour, segment.until);
    while (hours.back() < end) hours.push_back(hours.back() + segment.step);
}

}  // namespace

const SourceSpec* find_source(std::string_view id) {
    const auto catalogue = source_catalogue();
    const auto spec = std::ranges::find(catalogue, id, &SourceSpec::id);
    // The pointer refers to the catalogue record itself.
    return spec == catalogue.end() ? nullptr : &*spec;
}

format::Result<const SourceSpec*> source_spec(std::string_view id) {
    if (const SourceSpec* spec = find_source(id)) return spec;
    return format::fail("unsupported model: {}", id);
}

format::Result<GridShape> family_grid(const SourceSpec& spec,
                                      std::optional<std::string_view> family) {
    if (!family) return spec.grid;
    for (const FamilySpec& candidate : spec.families) {
        // A family of the right name but without its own grid is skipped, so it ends in the error
        // below.
        if (candidate.grid && candidate.name == *family) return *candidate.grid;
    }
    return format::fail("{} has no {} grid family", spec.dataset, *family);
}

format::Result<std::vector<std::int64_t>> forecast_hours(const SourceSpec& spec,
                                                         std::int64_t last_hour,
                                                         std::uint8_t cycle_hour) {
    if (spec.observation) {
        return format::fail("{} is an observation source and publishes no forecast axis",
                            spec.dataset);
    }
    // Seeding with first_hour keeps hours non-empty, which walk_segment relies on for back().
    std::vector<std::int64_t> hours{spec.first_hour};
    const auto walk = [&](std::span<const ForecastSegment> segments) {
        for (const ForecastSegment& segment : segments) {
            // Once last_hour is reached, later segments are not walked.
            if (hours.back() >= last_hour) return;
            walk_segment(segment, last_hour, hours);
        }
    };
    walk(spec.schedule);
    // The extended walk continues from where the regular one stopped: with schedule {120, 1} and
    // extended {384, 6}, last hour 384 on an extended cycle gives 0..120, then 126..384. On any
    // other cycle the list stops at 120, and 384 is rejected.
    if (runs_extended_schedule(spec, last_hour, cycle_hour)) walk(spec.extended_schedule);
    // Only an exact landing succeeds. A last_hour below first_hour leaves just {first_hour} and
    // fails, while one equal to it returns that single hour.
    if (hours.back() == last_hour) return hours;
    return format::fail("forecast hour {} is not on the {} axis ({})", last_hour, spec.dataset,
                        describe_schedule(spec));
}

std::filesystem::path family_frame_path(const std::filesystem::path& path,
                                        std::optional<std::string_view> family) {
    if (!family) return path;
    // "run/f006.bin" with family "x" becomes "run/x/f006.bin".
    return path.parent_path() / std::filesystem::path(*family) / path.filename();
}

}  // namespace kiv
