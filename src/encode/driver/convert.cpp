#include "encode/driver/convert.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>
#include <variant>

#include "encode/catalog/quantize.hpp"
#include "encode/catalog/variables.hpp"
#include "encode/driver/bundle_job.hpp"
#include "encode/driver/derive.hpp"
#include "encode/driver/frames.hpp"
#include "encode/driver/ladder.hpp"
#include "encode/driver/parallel.hpp"
#include "encode/driver/plane_slot.hpp"
#include "encode/driver/quantize_file.hpp"
#include "encode/input/inspect.hpp"
#include "encode/input/observation.hpp"
#include "encode/input/projection_wkt.hpp"
#include "encode/input/raster_file.hpp"
#include "encode/input/series_datasets.hpp"
#include "encode/model/metadata.hpp"
#include "encode/model/temporal.hpp"
#include "encode/output/atomic_file.hpp"
#include "encode/output/manifest.hpp"
#include "encode/output/manifest_writer.hpp"
#include "encode/output/output_lock.hpp"
#include "encode/output/parallel.hpp"
#include "encode/output/poster.hpp"
#include "encode/output/publication.hpp"
#include "format/format.hpp"
#include "format/json.hpp"
#include "format/result.hpp"
#include "format/text.hpp"

namespace kiv {

namespace {

// Ids as a bracketed list of quoted ids: ["tmp2m", "prate"].
std::string quoted_list(std::span<const std::string> ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", ids[i]);
    return text + "]";
}

bool is_grib_name(const std::filesystem::path& path) {
    const std::string extension = format::lower(path.extension().string());
    return extension == ".grib2" || extension == ".grb2" || extension == ".grb";
}

// Producers such as NCEP name their files without a GRIB extension
// ("gfs.t12z.pgrb2.0p25.f000"): such a file is known by its first bytes.
bool starts_with_grib_magic(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    char magic[4] = {};
    return file.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "GRIB";
}

EncodeResult<std::vector<std::filesystem::path>> grib_entries(
    const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    std::vector<std::filesystem::path> found;
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto& path = entries->path();
        std::error_code unreadable;  // a dangling link is passed over, as before
        if (is_grib_name(path) ||
            (entries->is_regular_file(unreadable) && starts_with_grib_magic(path)))
            found.push_back(path);
    }
    if (error) return conversion_error("cannot list {}: {}", quoted(directory), error.message());
    std::ranges::sort(found);
    return found;
}

// An input the build can read. A missing file, one that cannot be looked at, and
// anything but a file (a directory, a fifo, a symbolic link that loops) are told
// apart: "does not exist" would send the reader looking for the wrong fault.
EncodeResult<void> check_input_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return conversion_error("input does not exist: {}", quoted(path));
    if (error && error != std::errc::too_many_symbolic_link_levels)
        return conversion_error("cannot read {}: {}", quoted(path), error.message());
    if (!std::filesystem::is_regular_file(status))
        return conversion_error("{} is not a regular file", quoted(path));
    return {};
}

std::int64_t whole_hours(std::int64_t seconds) {
    return seconds >= 0 ? seconds / 3600 : -((-seconds + 3599) / 3600);
}

}  // namespace

unsigned processor_count() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 4u;
}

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
        source.published = *options.bundle_ids;
    }
    return source;
}

EncodeResult<std::vector<std::filesystem::path>> discover_inputs(
    std::span<const std::filesystem::path> inputs) {
    if (inputs.empty()) return conversion_error("no GRIB files given");
    std::error_code error;
    if (inputs.size() == 1 && std::filesystem::is_directory(inputs.front(), error)) {
        KIV_ASSIGN_OR_RETURN(auto found, grib_entries(inputs.front()));
        if (found.empty())
            return conversion_error("no GRIB files found in {}", quoted(inputs.front()));
        for (const auto& path : found) KIV_TRY(check_input_file(path));
        return found;
    }
    for (const auto& input : inputs) KIV_TRY(check_input_file(input));
    return std::vector<std::filesystem::path>(inputs.begin(), inputs.end());
}

EncodeResult<std::optional<std::vector<std::filesystem::path>>> discover_family_frames(
    const std::filesystem::path& directory, const SourceSpec& spec) {
    for (const FamilySpec& family : spec.families) {
        if (!family.grid) continue;
        const auto subdirectory = directory / family.name;
        std::error_code error;
        if (!std::filesystem::is_directory(subdirectory, error)) continue;
        KIV_ASSIGN_OR_RETURN(auto found, grib_entries(subdirectory));
        if (found.empty())
            return conversion_error("no GRIB files found in {}", quoted(subdirectory));
        for (auto& path : found) {
            path = directory / path.filename();
            KIV_TRY(check_input_file(path));
        }
        return std::optional(std::move(found));
    }
    return std::optional<std::vector<std::filesystem::path>>();
}

EncodeResult<std::vector<SharingStep>> sharing_plan(std::span<const Frame> frames,
                                                    std::optional<std::string_view> precipitation,
                                                    const SourceSpec& spec,
                                                    std::uint8_t cycle_hour) {
    std::vector<SharingStep> plan(frames.size());
    if (!precipitation) return plan;
    auto has = [&](std::size_t i) { return frame_of(frames[i], *precipitation) != nullptr; };
    auto lead = [&](std::size_t i) { return frame_of(frames[i], *precipitation)->lead; };

    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!has(i)) continue;
        SharingStep& step = plan[i];
        const std::int64_t hour = whole_hours(lead(i));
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
        if (i >= 1 && plan[i - 1].makes_slot) {
            step.predecessor_hour = whole_hours(lead(i - 1));
            step.predecessor_slot = i - 1;
        }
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

// ------------------------------------------------------------------- the build

namespace {

namespace fs = std::filesystem;

template <typename... Args>
void info(bool verbose, fmt::format_string<Args...> format, Args&&... args) {
    if (verbose) fmt::print(stderr, "INFO {}\n", fmt::format(format, std::forward<Args>(args)...));
}

bool contains(std::span<const std::string> list, std::string_view id) {
    return std::ranges::find(list, id) != list.end();
}
bool contains(std::span<const std::string_view> list, std::string_view id) {
    return std::ranges::find(list, id) != list.end();
}

void append_unique(std::vector<std::string>& list, std::span<const std::string> ids) {
    for (const std::string& id : ids)
        if (!contains(list, id)) list.push_back(id);
}

bool has_all(const Frame& inventory, std::span<const std::string> ids) {
    return std::ranges::all_of(ids, [&](const std::string& id) { return frame_of(inventory, id); });
}

// The catalogue family whose files carry `id`, gridded or not.
std::optional<std::string_view> file_family(const SourceSpec& spec, std::string_view id) {
    for (const FamilySpec& family : spec.families)
        if (contains(family.variables, id)) return family.name;
    return std::nullopt;
}

bool is_derived_vector(std::string_view bundle) {
    return bundle == "wave" || bundle == "windwave" || bundle == "swell" ||
           vapour_flux_level(bundle).has_value();
}

// What the selection decided: the bundles, and the variables read and kept.
struct Selection {
    BundleSelection bundles;
    std::vector<std::string> derived_scalars;
    std::vector<std::string> in_play;  // anchor first
    std::vector<std::string> dropped;
    std::vector<std::string> plane_ids;
};

// A bundle left out because the first input lacks some of what it reads.
struct LeftOut {
    std::string bundle;
    std::vector<std::string> inputs;
    bool announced = true;  // volumes and composites are left out without a WARNING
};

// "wind100m lacks ugrd100m, vgrd100m; ptype lacks crain".
std::string lacking(std::span<const LeftOut> left_out, const Frame& inventory) {
    std::string text;
    for (const LeftOut& out : left_out) {
        text += fmt::format("{}{} lacks ", text.empty() ? "" : "; ", out.bundle);
        std::string_view separator;
        for (const std::string& id : out.inputs) {
            if (frame_of(inventory, id)) continue;
            text += fmt::format("{}{}", separator, id);
            separator = ", ";
        }
    }
    return text;
}

EncodeResult<Selection> select_bundles(const SourceSpec& spec,
                                       std::span<const std::string> published,
                                       const Frame& inventory, const fs::path& first_input,
                                       bool series) {
    Selection selection;
    std::vector<LeftOut> left_out;
    auto is_published = [&](std::string_view id) { return contains(published, id); };
    // Whether the first input holds every one of `inputs`; else the bundle is left out.
    auto readable = [&](std::string_view bundle, std::vector<std::string> inputs, bool announced) {
        if (has_all(inventory, inputs)) return true;
        left_out.push_back({std::string(bundle), std::move(inputs), announced});
        return false;
    };
    for (const std::string_view bundle : spec.vector_bundles)
        if (is_published(bundle) && readable(bundle, vector_input_ids(bundle), true))
            selection.bundles.vectors.emplace_back(bundle);
    for (const std::string_view bundle : spec.scalar_bundles)
        if (is_published(bundle) && derived_scalar_inputs(bundle) &&
            readable(bundle, bundle_input_ids(spec.variables, bundle), true))
            selection.derived_scalars.emplace_back(bundle);
    for (const std::string_view bundle : spec.volume_bundles)
        if (is_published(bundle) && readable(bundle, bundle_variable_ids(bundle), false))
            selection.bundles.volumes.emplace_back(bundle);
    if (series) {
        for (const std::string_view bundle : spec.composite_bundles)
            if (is_published(bundle) && composite_components(bundle) &&
                readable(bundle, bundle_input_ids(spec.variables, bundle), false))
                selection.bundles.composites.emplace_back(bundle);
    }
    for (const std::string_view bundle : spec.scalar_bundles) {
        if (!is_published(bundle)) continue;
        if (!derived_scalar_inputs(bundle) || contains(selection.derived_scalars, bundle))
            selection.bundles.scalars.emplace_back(bundle);
    }

    for (const std::string& bundle : selection.bundles.scalars)
        if (!derived_scalar_inputs(bundle))
            append_unique(selection.in_play, bundle_input_ids(spec.variables, bundle));
    for (const std::string& bundle : selection.bundles.vectors)
        append_unique(selection.in_play, vector_input_ids(bundle));
    for (const std::string& bundle : selection.derived_scalars)
        append_unique(selection.in_play, bundle_input_ids(spec.variables, bundle));
    for (const auto* group : {&selection.bundles.composites, &selection.bundles.volumes})
        for (const std::string& bundle : *group)
            append_unique(selection.in_play, bundle_input_ids(spec.variables, bundle));

    selection.plane_ids = selection.bundles.scalars;
    for (const auto* group :
         {&selection.bundles.vectors, &selection.bundles.composites, &selection.bundles.volumes})
        for (const std::string& bundle : *group)
            append_unique(selection.plane_ids, bundle_variable_ids(bundle));
    for (const std::string& id : selection.in_play)
        if (!contains(selection.plane_ids, id)) selection.dropped.push_back(id);

    std::ranges::stable_sort(selection.in_play, {}, [&](const std::string& id) {
        return std::pair(contains(spec.analysis_absent, id), is_static(id));
    });
    if (selection.in_play.empty()) {
        if (left_out.empty()) return conversion_error("no {} bundle was selected", spec.dataset);
        return conversion_error("no selected {} bundle has its inputs in {}: {}", spec.dataset,
                                quoted(first_input), lacking(left_out, inventory));
    }
    for (const LeftOut& out : left_out) {
        if (!out.announced) continue;
        fmt::print(stderr, "WARNING building without the {} bundle, {} are not all in {}\n",
                   out.bundle, fmt::join(out.inputs, ", "), quoted(first_input));
    }
    const std::string& anchor = selection.in_play.front();
    if (contains(spec.analysis_absent, anchor) || is_static(anchor))
        return conversion_error(
            "a {} build needs at least one variable present in every file, including the "
            "analysis; {} is not enough",
            spec.dataset, anchor);
    return selection;
}

std::chrono::sys_seconds run_seconds(UtcTime reference) {
    return std::chrono::floor<std::chrono::seconds>(reference);
}

double largest_error(std::span<const PlaneStats> stats,
                     std::initializer_list<std::string_view> ids) {
    double largest = 0;
    for (const PlaneStats& s : stats)
        if (std::ranges::find(ids, s.id) != ids.end() && s.max_abs_error > largest)
            largest = s.max_abs_error;
    return largest;
}

std::uint64_t total(std::span<const PlaneStats> stats, std::initializer_list<std::string_view> ids,
                    std::uint64_t PlaneStats::* field) {
    std::uint64_t sum = 0;
    for (const PlaneStats& s : stats)
        if (std::ranges::find(ids, s.id) != ids.end()) sum += s.*field;
    return sum;
}

constexpr std::string_view posterless[] = {"prmsl",  "hgt1000", "hgt925", "hgt850", "hgt700",
                                           "hgt500", "hgt300",  "hgt250", "hgt200"};

// The entries of the output folder the build may write: every bundle's
// container and stores at each resolution, its series store and its poster.
std::vector<std::string> written_names(const BundleSelection& bundles, const SourceSpec& spec,
                                       const ConvertOptions& options) {
    std::vector<std::string> suffixes = {""};
    if (!options.skip_variants)
        for (const std::uint64_t factor : spec.ladder)
            if (const auto tier = tier_name(factor)) suffixes.push_back(fmt::format(".{}", *tier));
    std::vector<std::string> names;
    for (const auto* group :
         {&bundles.scalars, &bundles.vectors, &bundles.composites, &bundles.volumes}) {
        for (const std::string& bundle : *group) {
            for (const std::string& suffix : suffixes) {
                names.push_back(fmt::format("{}{}.kiv", bundle, suffix));
                names.push_back(fmt::format("{}{}.zarr", bundle, suffix));
            }
            names.push_back(fmt::format("{}.series.zarr", bundle));
            names.push_back(fmt::format("{}.poster.bin", bundle));
        }
    }
    return names;
}

}  // namespace

// The reference inventory: the first input and, for every family, its file of
// the same frame; family entries replace entries of the same id.
EncodeResult<Frame> reference_inventory(const fs::path& first, const SourceSpec& spec,
                                        std::span<const std::string> wanted) {
    const auto overrides = spec.statistical_overrides;
    KIV_ASSIGN_OR_RETURN(Frame inventory, inspect_grib_multi(first, wanted, wanted, overrides));
    for (const FamilySpec& family : spec.families) {
        std::vector<std::string> ids;
        for (const std::string& id : wanted)
            if (contains(family.variables, id)) ids.push_back(id);
        const fs::path path = family_frame_path(first, family.name);
        std::error_code error;
        if (ids.empty() || !fs::exists(path, error)) continue;
        KIV_ASSIGN_OR_RETURN(Frame entries, inspect_grib_multi(path, ids, ids, overrides));
        for (auto& entry : entries) {
            auto same = std::ranges::find(inventory, entry.first, &FrameEntry::first);
            if (same != inventory.end())
                *same = std::move(entry);
            else
                inventory.push_back(std::move(entry));
        }
    }
    return inventory;
}

EncodeResult<void> check_accuracy(std::string_view profile, std::span<const std::string> plane_ids,
                                  std::span<const PlaneStats> stats) {
    std::vector<std::string> checked(plane_ids.begin(), plane_ids.end());
    std::ranges::sort(checked);
    for (const std::string& id : checked) {
        KIV_ASSIGN_OR_RETURN(const Codebook book, codebook(profile, id));
        const auto* linear = std::get_if<LinearCodebook>(&book.kind());
        if (linear == nullptr) continue;
        if (largest_error(stats, {id}) > 0.5001 * linear->scale)
            return conversion_error("{} quantization error exceeds half a step", id);
    }
    return {};
}

EncodeResult<GridInfo> grid_info(const fs::path& path, const SourceSpec& spec) {
    KIV_ASSIGN_OR_RETURN(const RasterFile file, RasterFile::open(path));
    KIV_ASSIGN_OR_RETURN(const RasterGeometry raster, file.geometry());
    return raster_grid(path.string(), raster, file.projection_wkt(), spec);
}

EncodeResult<json::Value> convert_bin(std::span<const fs::path> inputs, const fs::path& output_dir,
                                      const ConvertOptions& options) {
    // 1. Options and source.
    KIV_ASSIGN_OR_RETURN(const BuildSource source, check_options(options));
    const SourceSpec& spec = *source.spec;
    const bool verbose = options.verbose;
    // One build at a time in a folder, and none before a killed one's
    // publication is finished or taken back.
    KIV_ASSIGN_OR_RETURN(const OutputLock lock, OutputLock::acquire(output_dir));
    KIV_TRY(recover_publications(output_dir));

    // 2-5. Inputs, reference inventory, selection, frames and axis.
    std::vector<fs::path> files;
    Frame inventory;
    Selection selection;
    std::vector<Frame> frames;
    PlaneSources plane_sources = PlaneSource{};
    std::vector<ProducerStamp> stamps;
    std::vector<std::string> wanted;
    for (const std::string& bundle : source.published)
        append_unique(wanted, bundle_input_ids(spec.variables, bundle));

    if (spec.netcdf_series) {
        if (inputs.size() != 1)
            return conversion_error(
                "a {} build takes one NetCDF series, or the directory holding them", spec.dataset);
        if (options.require_complete &&
            !(spec.observation ? spec.observation_params.first.has_value()
                               : spec.latest_file.has_value()))
            return conversion_error("{} has no complete run to require", spec.dataset);
        files.assign(inputs.begin(), inputs.end());
        KIV_ASSIGN_OR_RETURN(ObservationInputs observed,
                             inspect_observation(inputs.front(), spec, wanted));
        // A variable missing at the first step (an analysis-absent one) is
        // still part of the series: take every id where it first appears.
        for (const Frame& frame : observed.frames)
            for (const FrameEntry& entry : frame)
                if (!frame_of(inventory, entry.first)) inventory.push_back(entry);
        KIV_ASSIGN_OR_RETURN(
            selection, select_bundles(spec, source.published, inventory, inputs.front(), true));
        frames = std::move(observed.frames);
        if (options.last_hour) KIV_TRY(trim_series(frames, *options.last_hour, inputs.front()));
        plane_sources = std::move(observed.plane_sources);
        stamps = std::move(observed.stamps);
    } else {
        KIV_ASSIGN_OR_RETURN(files, discover_inputs(inputs));
        std::error_code error;
        if (inputs.size() == 1 && fs::is_directory(inputs.front(), error)) {
            KIV_ASSIGN_OR_RETURN(auto family_files, discover_family_frames(inputs.front(), spec));
            if (family_files) files = std::move(*family_files);
        }
        KIV_ASSIGN_OR_RETURN(inventory, reference_inventory(files.front(), spec, wanted));
        KIV_ASSIGN_OR_RETURN(
            selection, select_bundles(spec, source.published, inventory, files.front(), false));
        std::vector<std::optional<std::string_view>> families;
        std::vector<std::string> statics;
        for (const std::string& id : selection.in_play) {
            families.push_back(file_family(spec, id));
            if (is_static(id)) statics.push_back(id);
        }
        const FramePreparation preparation{
            .inputs = files,
            .variables = selection.in_play,
            .analysis_absent = spec.analysis_absent,
            .reference_frame = &inventory,
            .observation = spec.observation,
            .slot_seconds = spec.observation_params.second.value_or(0),
            .variable_families = families,
            .static_variables = statics,
            .verbose = verbose,
            .workers = options.extract_workers,
        };
        KIV_ASSIGN_OR_RETURN(frames, prepare_frames_all(preparation, spec.statistical_overrides));
    }
    KIV_TRY(check_publication_paths(output_dir, written_names(selection.bundles, spec, options),
                                    options.manifest_path ? &*options.manifest_path : nullptr,
                                    options.manifest_path && options.latest_path && options.run_id
                                        ? &*options.latest_path
                                        : nullptr));
    const std::string& anchor = selection.in_play.front();
    KIV_ASSIGN_OR_RETURN(const TimeAxis axis, time_axis(frames, anchor));
    if (!spec.observation) {
        KIV_TRY(check_contiguous_axis(axis, spec));
        if (options.require_complete)
            KIV_TRY(check_complete_axis(axis, spec, options.expected_hours));
    }

    // 6. One grid per family in play.
    for (const auto* group : {&selection.bundles.scalars, &selection.bundles.vectors,
                              &selection.bundles.composites, &selection.bundles.volumes})
        for (const std::string& bundle : *group) KIV_TRY(bundle_grid_family(spec, bundle));
    std::vector<std::optional<std::string_view>> families_in_play;
    for (const std::string& id : selection.in_play) {
        const auto family = variable_grid_family(spec, id);
        if (std::ranges::find(families_in_play, family) == families_in_play.end())
            families_in_play.push_back(family);
    }
    const fs::path grid_source =
        spec.netcdf_series ? fs::path(frame_of(frames.front(), anchor)->path) : files.front();
    FamilyGrids grids;
    for (const auto family : families_in_play) {
        KIV_ASSIGN_OR_RETURN(GridInfo grid,
                             grid_info(family_frame_path(grid_source, family), spec));
        if (options.require_complete) {
            const auto shape = family_grid(spec, family);
            if (shape && (grid.width != shape->width || grid.height != shape->height))
                return conversion_error(
                    "production build requires a {}x{} grid{}", shape->width, shape->height,
                    family ? fmt::format(" for the {} family", *family) : std::string());
        }
        if (options.bbox) {
            const auto& box = *options.bbox;
            KIV_ASSIGN_OR_RETURN(grid,
                                 crop_grid(grid, BoundingBox{box[0], box[1], box[2], box[3]}));
            info(verbose, "cropped {} to {}x{} from {:.4f},{:.4f}", family ? *family : "the run",
                 grid.width, grid.height, grid.first_longitude, grid.first_latitude);
        }
        grids.emplace_back(family ? std::optional<std::string>(*family) : std::nullopt,
                           std::move(grid));
    }

    // 7. Quantization, frame by frame.
    // Every selected bundle passed the family check above, so a plane's family is known;
    // an id on a family not in play (the "prate" slot of a run without it) takes the first.
    auto grid_of = [&](std::string_view id) -> const GridInfo& {
        const auto family = plane_grid_family(spec, id).value_or(std::nullopt);
        for (const auto& [name, grid] : grids)
            if (name ? family && *name == *family : !family) return grid;
        return grids.front().second;
    };
    std::vector<std::pair<std::string, GridInfo>> variable_grids;
    std::vector<std::string> gridded = selection.in_play;
    append_unique(gridded, selection.plane_ids);
    gridded.emplace_back("prate");
    for (const std::string& id : gridded) variable_grids.emplace_back(id, grid_of(id));

    info(verbose, "extracting and quantizing {} files with {} workers", frames.size(),
         options.extract_workers);
    std::optional<std::string_view> precipitation;
    for (const std::string_view id : {"tp", "prate_ave", "apcp"})
        if (!precipitation && contains(selection.in_play, id)) precipitation = id;
    KIV_ASSIGN_OR_RETURN(const auto plan,
                         sharing_plan(frames, precipitation, spec, axis.cycle_hour));
    std::vector<std::shared_ptr<PlaneSlot>> slots(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (plan[i].makes_slot) slots[i] = std::make_shared<PlaneSlot>();
    std::vector<std::string> derived_vectors;
    for (const std::string& bundle : selection.bundles.vectors)
        if (is_derived_vector(bundle)) derived_vectors.push_back(bundle);
    SeriesDatasets series;

    KIV_ASSIGN_OR_RETURN(
        auto quantized,
        for_each_ordered(
            frames.size(), options.extract_workers,
            [&](std::size_t i) {
                std::optional<Predecessor> predecessor;
                if (plan[i].predecessor_hour)
                    predecessor = Predecessor{
                        *plan[i].predecessor_hour,
                        plan[i].predecessor_slot ? slots[*plan[i].predecessor_slot] : nullptr};
                return quantize_file(frames[i], variable_grids, options.profile, plane_sources,
                                     spec.bucket_hours, predecessor, slots[i], derived_vectors,
                                     selection.dropped, selection.derived_scalars,
                                     spec.cat_calibration, &series);
            },
            // In frame order, so that a reader of the log sees the count only rise.
            [&](std::size_t i, const QuantizedFrame& frame) {
                info(verbose, "quantized frame {} of {} ({} planes)", i + 1, frames.size(),
                     frame.codes.size());
            }));
    PlaneTable planes;
    std::vector<PlaneStats> stats;
    std::size_t plane_count = 0;
    for (std::size_t i = 0; i < quantized.size(); ++i) {
        plane_count += quantized[i].codes.size();
        planes[axis.offsets[i]] = std::move(quantized[i].codes);
        for (auto& s : quantized[i].stats) stats.push_back(std::move(s));
    }
    info(verbose, "quantized {} planes", plane_count);

    // 8. Variable hours.
    const VariableHours hours = plane_hours(selection.plane_ids, axis.offsets,
                                            analysis_optional_ids(spec, selection.bundles.scalars));
    const std::chrono::sys_seconds run_time = run_seconds(axis.reference);

    // 9. Posters, staged like every file of the build until its publication.
    KIV_ASSIGN_OR_RETURN(Staging staging, Staging::create(output_dir));
    std::map<std::string, json::Value> posters;
    for (const std::string& bundle : selection.bundles.scalars) {
        if (contains(posterless, bundle)) continue;
        const auto& bundle_hours = hours.at(bundle);
        const PlaneCodes* first = bundle_hours.empty() ? nullptr : &planes.at(bundle_hours.front());
        const auto plane = first ? std::ranges::find(*first, bundle, &PlaneCodes::value_type::first)
                                 : PlaneCodes::const_iterator();
        if (!first || plane == first->end())
            return conversion_error("missing {} plane at the first frame", bundle);
        const GridInfo& grid = grid_of(bundle);
        KIV_ASSIGN_OR_RETURN(const Poster poster, encode_poster(plane->second, grid));
        const std::string name = fmt::format("{}.poster.bin", bundle);
        const fs::path path = output_dir / name;
        KIV_TRY(write_atomic(staging.files() / name, poster.payload));
        const std::string_view ids[] = {bundle};
        KIV_ASSIGN_OR_RETURN(const json::Value metadata,
                             build_metadata(run_time, bundle_hours, poster.grid, options.profile,
                                            ids, spec, axis.unit_seconds, stamps));
        json::Value entry = json::Value::object();
        entry["path"] = path.string();
        entry["width"] = poster.grid.width;
        entry["height"] = poster.grid.height;
        entry["byteLength"] = poster.payload.size();
        entry["crc32"] = format::crc32_hex(poster.payload);
        entry["metadataJson"] = json::to_spaced_json(metadata);
        posters.emplace(bundle, std::move(entry));
        info(verbose, "wrote {} ({:.1f} KB)", path.string(),
             static_cast<double>(poster.payload.size()) / 1000);
    }

    // 10. The ladder and the bundle jobs.
    std::vector<Rung> rungs;
    if (!options.skip_variants) {
        KIV_ASSIGN_OR_RETURN(rungs,
                             build_ladder(spec.ladder, grids, planes, options.profile, spec));
    }
    KIV_ASSIGN_OR_RETURN(CompressionPool pool, compression_pool(options.compress_workers));
    const BundleJobContext context{.spec = spec,
                                   .output_dir = output_dir,
                                   .staging_dir = staging.files(),
                                   .run_time = run_time,
                                   .unit_seconds = axis.unit_seconds,
                                   .profile = options.profile,
                                   .stamps = stamps,
                                   .variable_hours = hours,
                                   .series_bundle_ids = options.series_bundle_ids,
                                   .zstd_level = options.zstd_level,
                                   .zarr = options.zarr,
                                   .container = options.container,
                                   .verbose = verbose,
                                   .pool = pool};
    KIV_ASSIGN_OR_RETURN(const auto jobs,
                         bundle_jobs(selection.bundles, spec, grids, planes, rungs));
    KIV_ASSIGN_OR_RETURN(const BundleEntries entries, run_bundle_jobs(context, jobs));

    // 11. The report.
    ReportEntries collected = report_entries(selection.bundles, entries);
    json::Value report = json::Value::object();
    report["outputDir"] = output_dir.string();
    report["model"] = spec.dataset;
    report["grid"] = grid_of(anchor).metadata();
    report["profile"] = options.profile;
    report["zstdLevel"] = options.zstd_level;
    report["zstdVersion"] = zstd_version();
    std::uint64_t byte_length = 0;
    for (const json::Value& entry : collected.bundles.elements()) {
        const json::Value* length = entry.find("byteLength");
        if (length == nullptr || !length->is_number_unsigned()) {
            const json::Value* store = entry.find("zarr");
            length = store ? store->find("byteLength") : nullptr;
        }
        if (length != nullptr && length->is_number_unsigned()) byte_length += length->as_uint64();
    }
    report["bundles"] = collected.bundles;
    report["variants"] = collected.variants;
    json::Value poster_list = json::Value::array();
    for (const auto& [bundle, entry] : posters) poster_list.push_back(entry);
    report["posters"] = std::move(poster_list);
    report["videos"] = json::Value::array();
    report["byteLength"] = byte_length;
    report["temperatureMaxAbsError"] = largest_error(stats, {"tmp2m"});
    report["temperatureClampedPoints"] = total(stats, {"tmp2m"}, &PlaneStats::clamped);
    report["precipitationOverflowPoints"] = total(stats, {"prate"}, &PlaneStats::overflow);
    if (contains(selection.bundles.vectors, "wind10m")) {
        report["windMaxAbsError"] = largest_error(stats, {"ugrd10m", "vgrd10m"});
        report["windClampedPoints"] = total(stats, {"ugrd10m", "vgrd10m"}, &PlaneStats::clamped);
    }

    // 12. Accuracy check, after every file is written and before the manifest.
    KIV_TRY(check_accuracy(options.profile, selection.plane_ids, stats));

    // 13. Manifest and latest pointer.
    if (options.manifest_path) {
        const fs::path directory = manifest_directory(*options.manifest_path);
        std::vector<json::Value> manifest_entries;
        for (const json::Value& entry : collected.bundles.elements()) {
            const std::string& bundle = entry["variable"].as_string();
            const auto variants = entries.reduced.find(bundle);
            const std::span<const json::Value> bundle_variants =
                variants != entries.reduced.end() ? std::span<const json::Value>(variants->second)
                                                  : std::span<const json::Value>();
            const auto poster = posters.find(bundle);
            KIV_ASSIGN_OR_RETURN(const auto family, bundle_grid_family(spec, bundle));
            KIV_ASSIGN_OR_RETURN(const GridInfo* grid, family_grid_of(grids, family));
            KIV_ASSIGN_OR_RETURN(
                json::Value manifest_entry,
                bundle_manifest_entry(entry, bundle_variants,
                                      poster != posters.end() ? &poster->second : nullptr,
                                      directory, *grid));
            manifest_entries.push_back(std::move(manifest_entry));
        }
        const std::int64_t forecast_hours =
            axis.offsets.size() < 2 ? options.expected_hours
                                    : (axis.offsets.back() * axis.unit_seconds + 3599) / 3600;
        KIV_ASSIGN_OR_RETURN(const json::Value manifest,
                             build_bin_manifest(run_time, manifest_entries, forecast_hours,
                                                spec.dataset, spec.product, !options.bundle_ids));
        std::optional<LatestPointerTarget> latest;
        if (options.latest_path && options.run_id)
            latest = LatestPointerTarget{*options.latest_path, *options.run_id};
        KIV_TRY(stage_manifest(staging, *options.manifest_path, manifest, options.force, latest,
                               run_time, spec.dataset, spec.product));
        KIV_TRY(staging.publish());
        info(verbose, "wrote manifest {}", options.manifest_path->string());
        if (latest)
            info(verbose, "wrote live pointer {} -> run {}", latest->path.string(), latest->run_id);
        return report;
    }
    KIV_TRY(staging.publish());
    return report;
}

}  // namespace kiv
