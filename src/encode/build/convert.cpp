/*
 * Checks conversion options against the source registry, turns the given paths into GRIB input
 * lists, and plans how precipitation frames reuse earlier frames. `check_options` resolves the
 * model to its `SourceSpec` and narrows the published bundle ids. `discover_inputs` and
 * `discover_family_frames` both list directories through `grib_entries`, which returns a sorted
 * list. `sharing_plan` and `plane_hours` then take that spec, together with frame leads in seconds
 * or offsets in hours, and return per-frame sharing steps and per-variable hour lists.
 */
#include "encode/build/convert.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "encode/catalog/variables.hpp"
#include "encode/model/temporal.hpp"
#include "format/result.hpp"

namespace kiv {

namespace {

// Ids as a bracketed list of quoted ids: ["tmp2m", "prate"].
std::string quoted_list(std::span<const std::string> ids) {
    // An empty span gives "[]".
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", ids[i]);
    return text + "]";
}

// Only the last suffix counts and case is ignored, so "a.GRB2" matches but "a.grib2.idx" does not.
bool is_grib_name(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".grib2" || extension == ".grb2" || extension == ".grb";
}

// Lists one level only and reports failures through error codes instead of exceptions; a failed
// increment stops the loop and is returned as the same "cannot list" error.
EncodeResult<std::vector<std::filesystem::path>> grib_entries(
    const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) return conversion_error("cannot list {}: {}", directory.string(), error.message());
    std::vector<std::filesystem::path> found;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) break;
        if (is_grib_name(entries->path())) found.push_back(entries->path());
    }
    if (error) return conversion_error("cannot list {}: {}", directory.string(), error.message());
    // Directory iteration order is unspecified, so sorting keeps the input order the same from run
    // to run.
    std::ranges::sort(found);
    return found;
}

// Rounds toward negative infinity: 5400 s gives 1, while -5400 s gives -(8999 / 3600) = -2 and
// -3600 s gives exactly -1.
std::int64_t whole_hours(std::int64_t seconds) {
    return seconds >= 0 ? seconds / 3600 : -((-seconds + 3599) / 3600);
}

}  // namespace

unsigned processor_count() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // Falls back to 4 when sysconf fails or reports no processors.
    return online > 0 ? static_cast<unsigned>(online) : 4u;
}

// Checks run in a fixed order: model, then store or container, then profile, then bundle ids.
// Requested ids may be any subset of the published ones, in any order; the first unknown id fails
// with both full lists.
EncodeResult<BuildSource> check_options(const ConvertOptions& options) {
    const SourceSpec* spec = find_source(options.model);
    if (spec == nullptr) return conversion_error("unsupported model: {}", options.model);
    if (!options.zarr && !options.container)
        return conversion_error("a build without the container needs the store: pass zarr=True");
    if (options.profile != "balanced" && options.profile != "quality" &&
        options.profile != "compact")
        return conversion_error("unknown profile: {}", options.profile);
    BuildSource source{spec, published_bundle_ids(*spec)};
    if (options.bundle_ids) {
        for (const std::string& id : *options.bundle_ids) {
            if (std::ranges::find(source.published, id) == source.published.end())
                return conversion_error("{} publishes {}, not {}", spec->dataset,
                                        quoted_list(source.published),
                                        quoted_list(*options.bundle_ids));
        }
        // The requested list replaces the published one as given, including its order and any
        // repeats.
        source.published = *options.bundle_ids;
    }
    return source;
}

EncodeResult<std::vector<std::filesystem::path>> discover_inputs(
    std::span<const std::filesystem::path> inputs) {
    if (inputs.empty()) return conversion_error("no GRIB files given");
    std::error_code error;
    // A single directory is expanded to its GRIB files; if is_directory fails it returns false,
    // and the path is then checked as a plain input.
    if (inputs.size() == 1 && std::filesystem::is_directory(inputs.front(), error)) {
        KIV_ASSIGN_OR_RETURN(auto found, grib_entries(inputs.front()));
        if (found.empty())
            return conversion_error("no GRIB files found in {}", inputs.front().string());
        return found;
    }
    // Several inputs are never expanded, even directories, and keep their given order.
    for (const auto& input : inputs) {
        if (!std::filesystem::exists(input, error))
            return conversion_error("input does not exist: {}", input.string());
    }
    return std::vector<std::filesystem::path>(inputs.begin(), inputs.end());
}

EncodeResult<std::optional<std::vector<std::filesystem::path>>> discover_family_frames(
    const std::filesystem::path& directory, const SourceSpec& spec) {
    // The first grid family whose subdirectory exists decides the result; families without one are
    // skipped, and a nullopt result means no family has a subdirectory.
    for (const FamilySpec& family : spec.families) {
        if (!family.grid) continue;
        const auto subdirectory = directory / family.name;
        std::error_code error;
        if (!std::filesystem::is_directory(subdirectory, error)) continue;
        KIV_ASSIGN_OR_RETURN(auto found, grib_entries(subdirectory));
        if (found.empty())
            return conversion_error("no GRIB files found in {}", subdirectory.string());
        // Each file found in the family subdirectory is renamed to the same file name directly
        // under `directory`.
        for (auto& path : found) path = directory / path.filename();
        return std::optional(std::move(found));
    }
    return std::optional<std::vector<std::filesystem::path>>();
}

EncodeResult<std::vector<SharingStep>> sharing_plan(std::span<const Frame> frames,
                                                    std::optional<std::string_view> precipitation,
                                                    const SourceSpec& spec,
                                                    std::uint8_t cycle_hour) {
    // One default step per frame; without a precipitation variable nothing shares.
    std::vector<SharingStep> plan(frames.size());
    if (!precipitation) return plan;
    auto has = [&](std::size_t i) { return frame_of(frames[i], *precipitation) != nullptr; };
    auto lead = [&](std::size_t i) { return frame_of(frames[i], *precipitation)->lead; };

    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!has(i)) continue;
        SharingStep& step = plan[i];
        const std::int64_t hour = whole_hours(lead(i));
        // Interval precipitation takes the lead of the previous frame, even when that frame lacks
        // precipitation. The first frame instead takes the entry before last of the
        // `forecast_hours` schedule, or 0 once at least an hour has passed.
        if (spec.interval_precipitation) {
            if (i >= 1) {
                step.predecessor_hour = whole_hours(frame_lead(frames[i - 1]));
                continue;
            }
            const auto schedule = forecast_hours(spec, hour, cycle_hour);
            if (schedule && schedule->size() >= 2) {
                step.predecessor_hour = (*schedule)[schedule->size() - 2];
            } else if (lead(i) < 3600) {
                return conversion_error(
                    "the interval precipitation frame at hour {} names no interval", hour);
            } else {
                step.predecessor_hour = 0;
            }
            continue;
        }
        // Reads `plan[i - 1]`, which the previous iteration has already finished, so the loop must
        // run forward.
        if (i >= 1 && plan[i - 1].makes_slot) {
            step.predecessor_hour = whole_hours(lead(i - 1));
            step.predecessor_slot = i - 1;
        }
        // A frame makes a slot only when the next frame also has precipitation.
        if (i + 1 >= frames.size() || !has(i + 1)) continue;
        if (*precipitation == "tp") {
            step.makes_slot = true;
            continue;
        }
        if (lead(i + 1) < 3600)
            return conversion_error("averaged precipitation has no analysis frame");
        const auto bucket = static_cast<std::int64_t>(spec.bucket_hours);
        const std::int64_t next_hour = whole_hours(lead(i + 1));
        // floor((h+1 - 1) / B) with h+1 >= 1, so plain division floors.
        step.makes_slot = bucket > 0 && bucket * ((next_hour - 1) / bucket) < hour;
    }
    return plan;
}

// With offsets {0, 3, 6}, a static id keeps {0}, an analysis-optional id keeps {3, 6}, and any
// other id keeps all three; an empty span stays empty for every id.
VariableHours plane_hours(std::span<const std::string> plane_ids,
                          std::span<const std::int64_t> offsets,
                          std::span<const std::string> analysis_optional) {
    VariableHours hours;
    for (const std::string& id : plane_ids) {
        std::span<const std::int64_t> own = offsets;
        if (is_static(id)) {
            own = own.first(std::min<std::size_t>(own.size(), 1));
        } else if (std::ranges::find(analysis_optional, id) != analysis_optional.end() &&
                   own.size() >= 2 && own.front() == 0) {
            own = own.subspan(1);
        }
        hours.insert_or_assign(id, std::vector<std::int64_t>(own.begin(), own.end()));
    }
    return hours;
}

}  // namespace kiv
