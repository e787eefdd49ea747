// The build of one run, stage by stage. Each stage takes the plan and what the
// stages before it found, and returns its own part; the report is assembled
// from the parts and serialised once, after publication.

#include "encode/driver/convert.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "encode/catalog/variables.hpp"
#include "encode/driver/build.hpp"
#include "encode/driver/bundle_job.hpp"
#include "encode/driver/derive.hpp"
#include "encode/driver/frames.hpp"
#include "encode/driver/grids.hpp"
#include "encode/driver/inputs.hpp"
#include "encode/driver/parallel.hpp"
#include "encode/driver/plane_slot.hpp"
#include "encode/driver/posters.hpp"
#include "encode/driver/selection.hpp"
#include "encode/driver/sharing_plan.hpp"
#include "encode/input/observation.hpp"
#include "encode/input/series_datasets.hpp"
#include "encode/model/temporal.hpp"
#include "encode/output/log.hpp"
#include "encode/output/manifest.hpp"
#include "encode/output/manifest_writer.hpp"
#include "encode/output/output_lock.hpp"
#include "encode/output/parallel.hpp"
#include "format/integer_division.hpp"
#include "format/utc.hpp"

namespace kiv {

namespace fs = std::filesystem;

// Plans first, then takes the folder lock, finishes or takes back any interrupted publication, and
// only then opens a staging area. stage_build writes every file of the build into staging and
// publish_build makes it visible. An error at any step returns at once, and the JSON report is
// produced only after publication succeeds.
EncodeResult<json::Value> convert_bin(std::span<const fs::path> inputs, const fs::path& output_dir,
                                      const ConvertOptions& options) {
    KIV_ASSIGN_OR_RETURN(const BuildPlan plan, plan_build(inputs, output_dir, options));
    // One build at a time in a folder, and none before a killed one's
    // publication is finished or taken back.
    KIV_ASSIGN_OR_RETURN(const OutputLock lock, OutputLock::acquire(output_dir));
    KIV_TRY(recover_publications(output_dir));
    // Staging is handed by reference to publish_build, which publishes it. The lock object stays
    // in scope until the report is returned.
    KIV_ASSIGN_OR_RETURN(Staging staging, Staging::create(output_dir));
    KIV_ASSIGN_OR_RETURN(const BuildReport report, stage_build(plan, staging.files()));
    KIV_TRY(publish_build(plan, report, staging));
    return report_json(plan, report);
}

// ------------------------------------------------------------------ the stages

namespace {

// Inputs and inventory: the files of the run, what the first one holds, and
// the bundles and variables the build makes of it.
struct RunInputs {
    // The discovered input files, or, for a single directory input with family files, the list
    // discover_family_frames returns instead.
    std::vector<fs::path> files;
    Frame inventory;                 // the first input's records of what the build may read
    Selection selection;             // this build's (or part's) bundles
    std::vector<std::string> order;  // every selected bundle, in report order
    std::optional<ObservationInputs> observed;  // a NetCDF series, inspected whole
};

// Frames and axis.
struct RunFrames {
    std::vector<Frame> frames;
    // Starts as a default-constructed PlaneSource and is replaced by the series' per-plane sources
    // when the input is an observation series.
    PlaneSources sources = PlaneSource{};
    // Filled only from an observation series; empty for other builds.
    std::vector<ProducerStamp> stamps;
    TimeAxis axis;
};

// Quantization: every plane's codes by frame offset, and their accuracy.
struct QuantizedRun {
    // Keyed by each frame's axis offset.
    PlaneTable planes;
    Accuracy accuracy;
    // For each plane id, the offsets at which it has a plane, as computed by plane_hours.
    VariableHours hours;
};

// Collects the inputs of every published bundle and reads the run's inventory, either from a
// NetCDF series or from the first discovered file. It then selects the bundles, records the report
// order and, for a part, narrows the selection. The order is taken before narrowing, so a part
// still reports the whole build's order.
EncodeResult<RunInputs> read_inputs(const BuildPlan& plan) {
    const SourceSpec& spec = plan.spec;
    const auto& options = plan.options;
    std::vector<std::string> wanted;
    for (const std::string& bundle : plan.published)
        for (std::string& id : bundle_input_ids(spec.variables, bundle))
            if (std::ranges::find(wanted, id) == wanted.end()) wanted.push_back(std::move(id));

    RunInputs run;
    Frame& inventory = run.inventory;
    if (spec.netcdf_series) {
        // A series build takes exactly one path; more paths, or none, fail before anything is
        // read.
        if (plan.inputs.size() != 1)
            return conversion_error(
                "a {} build takes one NetCDF series, or the directory holding them", spec.dataset);
        // Completeness can only be required when the source defines a complete run:
        // observation_params.first for an observation source, latest_file for any other.
        if (options.require_complete &&
            !(spec.observation ? spec.observation_params.first.has_value()
                               : spec.latest_file.has_value()))
            return conversion_error("{} has no complete run to require", spec.dataset);
        run.files = plan.inputs;
        KIV_ASSIGN_OR_RETURN(run.observed, inspect_observation(run.files.front(), spec, wanted));
        // A variable missing at the first step (an analysis-absent one) is
        // still part of the series: take every id where it first appears.
        for (const Frame& frame : run.observed->frames)
            for (const FrameEntry& entry : frame)
                if (!frame_of(inventory, entry.first)) inventory.push_back(entry);
    } else {
        KIV_ASSIGN_OR_RETURN(run.files, discover_inputs(plan.inputs));
        std::error_code error;
        // The error_code overload makes an unreadable path count as not a directory instead of
        // throwing. Only a single directory input can hold family files, and when none are found
        // the discovered files stay.
        if (plan.inputs.size() == 1 && fs::is_directory(plan.inputs.front(), error)) {
            KIV_ASSIGN_OR_RETURN(auto family_files,
                                 discover_family_frames(plan.inputs.front(), spec));
            if (family_files) run.files = std::move(*family_files);
        }
        // The inventory comes from the first file alone.
        KIV_ASSIGN_OR_RETURN(inventory, reference_inventory(run.files.front(), spec, wanted));
    }
    KIV_ASSIGN_OR_RETURN(run.selection, select_bundles(spec, plan.published, inventory,
                                                       run.files.front(), spec.netcdf_series));
    run.order = report_order(run.selection.bundles);
    if (plan.part) {
        KIV_ASSIGN_OR_RETURN(run.selection, select_part(spec, run.selection, *plan.part));
    }
    return run;
}

EncodeResult<RunFrames> extract_frames(const BuildPlan& plan, RunInputs& run) {
    const SourceSpec& spec = plan.spec;
    const auto& options = plan.options;
    const Selection& selection = run.selection;
    RunFrames frames;
    if (run.observed) {
        // The series frames are moved out and run.observed is left emptied, which is why run is
        // taken by non-const reference.
        frames.frames = std::move(run.observed->frames);
        if (options.last_hour)
            KIV_TRY(trim_series(frames.frames, *options.last_hour, run.files.front()));
        frames.sources = std::move(run.observed->plane_sources);
        frames.stamps = std::move(run.observed->stamps);
    } else {
        // families[i] is the file family of in_play[i], while statics keeps only the static ids.
        std::vector<std::optional<std::string_view>> families;
        std::vector<std::string> statics;
        for (const std::string& id : selection.in_play) {
            families.push_back(variable_file_family(spec, id));
            if (is_static(id)) statics.push_back(id);
        }
        const FramePreparation preparation{
            .inputs = run.files,
            .variables = selection.in_play,
            .analysis_absent = spec.analysis_absent,
            .reference_frame = &run.inventory,
            .observation = spec.observation,
            .slot_seconds = spec.observation_params.second.value_or(0),
            .variable_families = families,
            .static_variables = statics,
            .verbose = options.verbose,
            .workers = options.extract_workers,
        };
        KIV_ASSIGN_OR_RETURN(frames.frames,
                             prepare_frames_all(preparation, spec.statistical_overrides));
    }
    // Publication paths are checked before the axis is built. The manifest path is passed whenever
    // it is set, but the latest pointer only when the manifest path, latest path and run id are
    // all set. publish_build writes a pointer under the same condition.
    KIV_TRY(check_publication_paths(
        plan.output_dir, written_names(selection.bundles, spec, !options.skip_variants),
        options.manifest_path ? &*options.manifest_path : nullptr,
        options.manifest_path && options.latest_path && options.run_id ? &*options.latest_path
                                                                       : nullptr));
    KIV_ASSIGN_OR_RETURN(frames.axis, time_axis(frames.frames, selection.anchor()));
    // Observation series skip the contiguity and completeness checks.
    if (!spec.observation) {
        KIV_TRY(check_contiguous_axis(frames.axis, spec));
        if (options.require_complete)
            KIV_TRY(check_complete_axis(frames.axis, spec, options.expected_hours));
    }
    return frames;
}

EncodeResult<RunGrids> build_grids(const BuildPlan& plan, const RunInputs& run,
                                   const RunFrames& frames) {
    const SourceSpec& spec = plan.spec;
    const Selection& selection = run.selection;
    // Every bundle's single-grid check runs first and its result is dropped, so a bundle mixing
    // grids fails before any grid is read. made_report repeats the call and relies on it passing.
    for (const std::string& bundle : report_order(selection.bundles))
        KIV_TRY(bundle_grid_family(spec, bundle));
    // For a series, first_frame is the file holding the anchor variable in the first frame.
    // frame_of must find the anchor there, because its result is dereferenced.
    const GridRequest request{
        .first_frame = spec.netcdf_series
                           ? fs::path(frame_of(frames.frames.front(), selection.anchor())->path)
                           : run.files.front(),
        .require_complete = plan.options.require_complete,
        .bbox = plan.options.bbox,
        .verbose = plan.options.verbose,
    };
    return run_grids(spec, selection.in_play, selection.plane_ids, request);
}

EncodeResult<QuantizedRun> quantize_frames(const BuildPlan& plan, const RunInputs& run,
                                           const RunFrames& run_frames, const RunGrids& grids) {
    const SourceSpec& spec = plan.spec;
    const Selection& selection = run.selection;
    const std::vector<Frame>& frames = run_frames.frames;
    const unsigned workers = plan.options.extract_workers;
    const bool verbose = plan.options.verbose;
    log_progress(verbose, "extracting", {{"frames", frames.size()}, {"workers", workers}},
                 "extracting and quantizing {} files with {} workers", frames.size(), workers);

    std::optional<std::string_view> precipitation;
    // Keeps the first precipitation source that is in play, in precipitation_sources order.
    for (const std::string_view id : precipitation_sources())
        if (!precipitation && std::ranges::find(selection.in_play, id) != selection.in_play.end())
            precipitation = id;
    KIV_ASSIGN_OR_RETURN(const auto sharing,
                         sharing_plan(frames, precipitation, spec, run_frames.axis.cycle_hour));
    // Slots are made before any worker starts, only for frames whose sharing entry asks for one,
    // and the other entries stay null. Shared ownership lets one slot be passed both to its own
    // frame and, as a predecessor, to a later frame.
    std::vector<std::shared_ptr<PlaneSlot>> slots(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (sharing[i].makes_slot) slots[i] = std::make_shared<PlaneSlot>();
    // Only derived vectors are passed to quantization.
    std::vector<std::string> derived_vectors;
    for (const std::string& bundle : selection.bundles.vectors)
        if (is_derived_vector(bundle)) derived_vectors.push_back(bundle);
    // Declared here so it lives as long as the quantization that points to it is used by the
    // workers.
    SeriesDatasets series;
    const FrameQuantization quantization{
        .grids = grids.variables,
        .codebooks = plan.codebooks,
        .sources = run_frames.sources,
        .bucket_hours = spec.bucket_hours,
        .vector_bundles = derived_vectors,
        .dropped = selection.dropped,
        .derived_scalars = selection.derived_scalars,
        .calibration = spec.cat_calibration,
        .series = &series,
    };
    // Quantizes every frame with the configured worker count, and returns the results indexed by
    // frame.
    KIV_ASSIGN_OR_RETURN(
        auto quantized,
        for_each_ordered(
            frames.size(), workers,
            [&](std::size_t i) {
                std::optional<Predecessor> predecessor;
                // A frame with a predecessor hour gets that hour and, when the plan names one, the
                // predecessor's slot; otherwise the slot is null.
                if (sharing[i].predecessor_hour)
                    predecessor = Predecessor{*sharing[i].predecessor_hour,
                                              sharing[i].predecessor_slot
                                                  ? slots[*sharing[i].predecessor_slot]
                                                  : nullptr};
                return quantize_file(frames[i], quantization, predecessor, slots[i]);
            },
            // In frame order, so that a reader of the log sees the count only rise.
            [&](std::size_t i, const QuantizedFrame& frame) {
                log_progress(
                    verbose, "frame-quantized",
                    {{"frame", i + 1}, {"frames", frames.size()}, {"planes", frame.codes.size()}},
                    "quantized frame {} of {} ({} planes)", i + 1, frames.size(),
                    frame.codes.size());
            }));

    QuantizedRun run_planes;
    std::size_t plane_count = 0;
    const TimeAxis& axis = run_frames.axis;
    // Result i is stored at axis.offsets[i], so the frames, their results and the axis offsets
    // must stay index-aligned.
    for (std::size_t i = 0; i < quantized.size(); ++i) {
        plane_count += quantized[i].codes.size();
        run_planes.planes[axis.offsets[i]] = std::move(quantized[i].codes);
        for (const PlaneStats& stats : quantized[i].stats) add_stats(run_planes.accuracy, stats);
    }
    log_progress(verbose, "quantized", {{"planes", plane_count}}, "quantized {} planes",
                 plane_count);
    // The analysis-optional ids come from the selected scalar bundles only.
    run_planes.hours = plane_hours(selection.plane_ids, axis.offsets,
                                   analysis_optional_ids(spec, selection.bundles.scalars));
    return run_planes;
}

EncodeResult<BundleEntries> write_bundles(const BuildPlan& plan, const BundleJobContext& context,
                                          const Selection& selection, const RunGrids& grids,
                                          const PlaneTable& planes) {
    std::vector<Rung> rungs;
    // With variants skipped, the ladder stays empty and bundle_jobs gets no rungs.
    if (!plan.options.skip_variants) {
        KIV_ASSIGN_OR_RETURN(rungs, build_ladder(plan.spec.ladder, grids.families, planes,
                                                 plan.codebooks, plan.spec));
    }
    KIV_ASSIGN_OR_RETURN(const auto jobs,
                         bundle_jobs(selection.bundles, plan.spec, grids.families, planes, rungs));
    return run_bundle_jobs(context, jobs);
}

// The part of the report this build (or part) made.
EncodeResult<BuildReport> made_report(const BuildPlan& plan, RunInputs run, const RunFrames& frames,
                                      const RunGrids& grids, QuantizedRun quantized,
                                      std::map<std::string, json::Value> posters,
                                      BundleEntries entries) {
    const TimeAxis& axis = frames.axis;
    // With fewer than two offsets, forecast_hours takes the expected hours. Otherwise it is the
    // last offset in seconds rounded up to whole hours: a last offset of 91 at 1800-second units
    // is 163800 s, or 45.5 h, giving 46.
    BuildReport report{
        .grid = grids.of(plan.spec, run.selection.anchor()).metadata(),
        .run_time = std::chrono::floor<std::chrono::seconds>(axis.reference),
        .forecast_hours = axis.offsets.size() < 2 ? plan.options.expected_hours
                                                  : static_cast<std::int64_t>(format::ceil_div(
                                                        axis.offsets.back() * axis.unit_seconds,
                                                        format::kSecondsPerHour)),
        .order = std::move(run.order),
        .bundles = {},
        .accuracy = std::move(quantized.accuracy),
    };
    // Only bundles with a full entry reach the report. Each one gets its own family's grid, plus
    // its reduced variants and its poster when they exist.
    for (auto& [bundle, entry] : entries.full) {
        KIV_ASSIGN_OR_RETURN(const auto family, bundle_grid_family(plan.spec, bundle));
        KIV_ASSIGN_OR_RETURN(const GridInfo* grid, family_grid_of(grids.families, family));
        BundleReport made{
            .entry = std::move(entry), .variants = {}, .poster = {}, .grid = grid->metadata()};
        if (auto reduced = entries.reduced.find(bundle); reduced != entries.reduced.end())
            made.variants = std::move(reduced->second);
        if (auto poster = posters.find(bundle); poster != posters.end())
            made.poster = std::move(poster->second);
        report.bundles.emplace(bundle, std::move(made));
    }
    return report;
}

}  // namespace

EncodeResult<BuildReport> stage_build(const BuildPlan& plan, const fs::path& staging_dir) {
    KIV_ASSIGN_OR_RETURN(RunInputs run, read_inputs(plan));
    KIV_ASSIGN_OR_RETURN(const RunFrames frames, extract_frames(plan, run));
    KIV_ASSIGN_OR_RETURN(const RunGrids grids, build_grids(plan, run, frames));
    KIV_ASSIGN_OR_RETURN(QuantizedRun quantized, quantize_frames(plan, run, frames, grids));

    // The compression pool is made only after quantization succeeds.
    KIV_ASSIGN_OR_RETURN(CompressionPool pool, compression_pool(plan.options.compress_workers));
    const BundleJobContext context{
        .spec = plan.spec,
        .output_dir = plan.output_dir,
        .staging_dir = staging_dir,
        .run_time = std::chrono::floor<std::chrono::seconds>(frames.axis.reference),
        .unit_seconds = frames.axis.unit_seconds,
        .codebooks = plan.codebooks,
        .stamps = frames.stamps,
        .variable_hours = quantized.hours,
        .series_bundle_ids = plan.options.series_bundle_ids,
        .zstd_level = plan.options.zstd_level,
        .zarr = plan.options.zarr,
        .container = plan.options.container,
        .verbose = plan.options.verbose,
        .pool = pool};
    // Posters are written for the scalar bundles only, and before the bundle files.
    KIV_ASSIGN_OR_RETURN(auto posters, write_posters(context, run.selection.bundles.scalars,
                                                     quantized.planes, grids));
    KIV_ASSIGN_OR_RETURN(auto entries,
                         write_bundles(plan, context, run.selection, grids, quantized.planes));
    // After every file is written, before anything is published.
    KIV_TRY(check_accuracy(plan.codebooks, run.selection.plane_ids, quantized.accuracy));
    // run and quantized are moved last, after every use above.
    return made_report(plan, std::move(run), frames, grids, std::move(quantized),
                       std::move(posters), std::move(entries));
}

// Runs the first three stages without quantizing, then sizes each bundle in the whole build's
// report order. Cells come from the grid of its first published variable, or of the bundle id if
// it publishes none; frames is the frame count; planes is at least 1. A two-component vector on a
// 100 by 50 grid over 10 frames gives cells 5000, frames 10, planes 2.
EncodeResult<json::Value> bundle_costs(const BuildPlan& plan) {
    KIV_ASSIGN_OR_RETURN(RunInputs run, read_inputs(plan));
    KIV_ASSIGN_OR_RETURN(const RunFrames frames, extract_frames(plan, run));
    KIV_ASSIGN_OR_RETURN(const RunGrids grids, build_grids(plan, run, frames));
    json::Value list = json::Value::array();
    for (const std::string& bundle : run.order) {
        const std::vector<std::string> ids = bundle_variable_ids(bundle);
        const GridInfo& grid = grids.of(plan.spec, ids.empty() ? bundle : ids.front());
        json::Value cost = json::Value::object();
        cost["id"] = bundle;
        cost["cells"] = grid.width * grid.height;
        cost["frames"] = frames.frames.size();
        cost["planes"] = std::max<std::size_t>(ids.size(), 1);
        list.push_back(std::move(cost));
    }
    return list;
}

EncodeResult<void> publish_build(const BuildPlan& plan, const BuildReport& report,
                                 Staging& staging) {
    const auto& options = plan.options;
    // Without a manifest, only the staged files are published and no pointer is written.
    if (!options.manifest_path) return staging.publish();
    const fs::path directory = manifest_directory(*options.manifest_path);
    std::vector<json::Value> entries;
    for (const std::string& bundle : report.order) {
        const auto made = report.bundles.find(bundle);
        // report.order covers the whole build while report.bundles holds only what this build or
        // part made, so bundles made elsewhere are skipped.
        if (made == report.bundles.end()) continue;
        const BundleReport& files = made->second;
        KIV_ASSIGN_OR_RETURN(
            json::Value entry,
            bundle_manifest_entry(files.entry, files.variants,
                                  files.poster ? &*files.poster : nullptr, directory, files.grid));
        entries.push_back(std::move(entry));
    }
    const SourceSpec& spec = plan.spec;
    KIV_ASSIGN_OR_RETURN(const json::Value manifest,
                         build_bin_manifest(report.run_time, entries, report.forecast_hours,
                                            spec.dataset, spec.product, !options.bundle_ids));
    std::optional<LatestPointerTarget> latest;
    // A live pointer needs both a latest path and a run id.
    if (options.latest_path && options.run_id)
        latest = LatestPointerTarget{*options.latest_path, *options.run_id};
    // The manifest, and the pointer when requested, is staged before publication so it goes out
    // together with the files. The log lines are written only after publishing succeeds.
    KIV_TRY(stage_manifest(staging, *options.manifest_path, manifest, options.force, latest,
                           report.run_time, spec.dataset, spec.product));
    KIV_TRY(staging.publish());
    const std::string manifest_path = options.manifest_path->string();
    log_progress(options.verbose, "manifest-written", {{"path", manifest_path}},
                 "wrote manifest {}", manifest_path);
    if (latest) {
        const std::string latest_path = latest->path.string();
        log_progress(options.verbose, "pointer-written",
                     {{"path", latest_path}, {"run", latest->run_id}},
                     "wrote live pointer {} -> run {}", latest_path, latest->run_id);
    }
    return {};
}

}  // namespace kiv
