/*
 * Turns a bundle selection into one job per bundle and resolution, runs the jobs on a bounded set
 * of workers, and collects their JSON entries for the report. Each job takes its frame offsets
 * from its first variable's hours and describes the bundle. It then writes a container, a store,
 * or both into staging paths, plus a series store for listed bundles at full resolution. Code
 * planes are borrowed from shared plane tables. `run_bundle_jobs` sorts the results into full and
 * reduced entries, and `report_entries` arranges them in report order.
 */
#include "encode/driver/bundle_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "encode/driver/parallel.hpp"
#include "encode/model/bundle_description.hpp"
#include "encode/model/temporal.hpp"
#include "encode/output/binformat.hpp"
#include "encode/output/log.hpp"
#include "format/integer_division.hpp"
#include "format/result.hpp"

namespace kiv {

namespace {

// At most this many bundle jobs write at once; their chunks share one pool.
constexpr std::size_t bundle_job_workers = 4;

// The plane of `id` at `offset` in the job's table, borrowed from it.
EncodeResult<std::span<const std::uint8_t>> plane_of(const PlaneTable& planes, std::int64_t offset,
                                                     std::string_view id) {
    // Finds the frame by offset, then scans its variables for `id`. The span borrows the table's
    // codes, so the table must outlive any use of the span.
    if (const auto frame = planes.find(offset); frame != planes.end()) {
        for (const auto& [variable, codes] : frame->second)
            if (variable == id) return std::span<const std::uint8_t>(codes);
    }
    // A missing frame and a missing variable give the same error.
    return conversion_error("missing {} plane at offset {}", id, offset);
}

EncodeResult<std::vector<format::GroupEntry>> temporal_groups(
    std::span<const std::int64_t> offsets) {
    // Each group becomes a start index and a count into the offsets. For example, hour groups of
    // sizes 3 and 2 give {0,3} and {3,2}, stored narrowed to 16 and 8 bits.
    KIV_ASSIGN_OR_RETURN(const auto hours, group_forecast_hours(offsets));
    std::vector<format::GroupEntry> groups;
    std::size_t first = 0;
    for (const auto& group : hours) {
        groups.push_back(
            {static_cast<std::uint16_t>(first), static_cast<std::uint8_t>(group.size())});
        first += group.size();
    }
    return groups;
}

EncodeResult<json::Value> write_bundle_container(const BundleJobContext& context,
                                                 const BundleJob& job,
                                                 const BundleDescription& description,
                                                 std::span<const std::int64_t> offsets,
                                                 CellSize tile) {
    KIV_ASSIGN_OR_RETURN(const auto groups, temporal_groups(offsets));
    const PlaneTable& planes = *job.planes;
    // The `planes` callback captures the table by reference and converts each 16-bit offset to the
    // table's 64-bit key.
    const ContainerRequest request{
        .bundle_id = job.bundle,
        .output = context.output_path(fmt::format("{}{}.kiv", job.bundle, job.suffix)),
        .description = description,
        .groups = groups,
        .tile_width = tile.width,
        .tile_height = tile.height,
        .planes = [&planes](std::uint16_t offset,
                            std::string_view id) { return plane_of(planes, offset, id); },
        .level = context.zstd_level,
        .pool = context.pool,
        .verbose = context.verbose,
    };
    return write_container(request);
}

EncodeResult<json::Value> write_bundle_store(const BundleJobContext& context,
                                             std::string_view bundle,
                                             const BundleDescription& description,
                                             std::span<const StoreVariable> codes, CellSize tile,
                                             const OutputPath& path, bool delta,
                                             std::optional<CellSize> block) {
    // `delta` chooses between a series store and a plain store, and also sets the `kind` in the
    // progress log.
    KIV_ASSIGN_OR_RETURN(const StoreReport report,
                         write_store(description, codes, tile, path, delta, block, context.pool));
    const std::string published = path.published.string();
    log_progress(context.verbose, "file-written",
                 {{"path", published},
                  {"bytes", report.byte_length},
                  {"bundle", bundle},
                  {"kind", delta ? "series" : "store"}},
                 "wrote {} ({:.2f} MB)", published, static_cast<double>(report.byte_length) / 1e6);
    return report.to_value();
}

}  // namespace

// Jobs are ordered by group: volumes, composites, vectors, then scalars. Each bundle's
// full-resolution job comes first, followed by one job per rung in rung order.
EncodeResult<std::vector<BundleJob>> bundle_jobs(const BundleSelection& selection,
                                                 const SourceSpec& spec, const FamilyGrids& grids,
                                                 const PlaneTable& planes,
                                                 std::span<const Rung> rungs) {
    std::vector<BundleJob> jobs;
    for (const auto* group :
         {&selection.volumes, &selection.composites, &selection.vectors, &selection.scalars}) {
        for (const std::string& bundle : *group) {
            KIV_ASSIGN_OR_RETURN(const auto family, bundle_grid_family(spec, bundle));
            std::optional<std::string> name;
            // The family is copied into an owned string because the job keeps it after this loop.
            if (family) name.emplace(*family);
            KIV_ASSIGN_OR_RETURN(const GridInfo* grid, family_grid_of(grids, family));
            // The full-resolution job points at the shared planes, with an empty suffix and factor
            // 1. Rung jobs point into each rung's own grids and planes, so `rungs` and `grids`
            // must outlive the jobs.
            jobs.push_back({bundle, name, "", grid, &planes, 1});
            for (const Rung& rung : rungs) {
                KIV_ASSIGN_OR_RETURN(const GridInfo* reduced, family_grid_of(rung.grids, family));
                jobs.push_back({bundle, name, rung.suffix, reduced, &rung.planes, rung.factor});
            }
        }
    }
    return jobs;
}

EncodeResult<CellSize> bundle_tile(const SourceSpec& spec, std::optional<std::string_view> family,
                                   const GridInfo& grid, std::uint64_t factor) {
    KIV_ASSIGN_OR_RETURN(const auto shape, encode_result(family_grid(spec, family)));
    // For example, a tile width of 512 with factor 3 gives ceil(512/3) = 171, which a grid 100
    // wide limits to 100.
    const std::uint64_t width = std::min(grid.width, format::ceil_div(shape.tile_width, factor));
    const std::uint64_t height = std::min(grid.height, format::ceil_div(shape.tile_height, factor));
    return CellSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::uint64_t bandwidth(const json::Value& entry, std::size_t frames) {
    const json::Value* bytes = entry.find("byteLength");
    if (bytes == nullptr || !bytes->is_number_unsigned()) {
        const json::Value* store = entry.find("zarr");
        bytes = store != nullptr ? store->find("byteLength") : nullptr;
    }
    // A missing or non-unsigned length counts as 0.
    const double length = bytes != nullptr && bytes->is_number_unsigned()
                              ? static_cast<double>(bytes->as_uint64())
                              : 0;
    // For example, 1000 bytes over 4 frames gives round(1000*96/4) = 24000. Zero frames are
    // treated as one, and the result is never below 1.
    const double rate =
        std::round(length * 8 * 12 / static_cast<double>(std::max<std::size_t>(frames, 1)));
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate));
}

EncodeResult<json::Value> run_bundle_job(const BundleJobContext& context, const BundleJob& job) {
    // The offsets come from the bundle's first variable only, and every variable of the bundle is
    // read at those same offsets.
    const std::vector<std::string> ids = bundle_variable_ids(job.bundle);
    const auto hours = context.variable_hours.find(ids.front());
    if (hours == context.variable_hours.end())
        return conversion_error("internal fault: no frame hours for {}", ids.front());
    const std::vector<std::int64_t>& offsets = hours->second;

    KIV_ASSIGN_OR_RETURN(const CellSize tile,
                         bundle_tile(context.spec, job.family, *job.grid, job.factor));
    std::vector<std::string_view> id_views(ids.begin(), ids.end());
    KIV_ASSIGN_OR_RETURN(
        const BundleDescription description,
        describe_bundle(context.run_time, offsets, *job.grid, context.codebooks, id_views,
                        context.spec, context.unit_seconds, context.stamps));

    json::Value entry = json::Value::object();
    // Without a container, the entry is only a placeholder naming the bundle with `container` set
    // to false. Any store entry is then added under `zarr`.
    if (context.container) {
        KIV_ASSIGN_OR_RETURN(entry,
                             write_bundle_container(context, job, description, offsets, tile));
    } else {
        entry["variable"] = job.bundle;
        entry["container"] = false;
    }

    if (context.zarr) {
        std::vector<StoreVariable> codes;
        for (const DescribedVariable& described : description.variables()) {
            // The flag is set only for variables whose predictor is `previous`.
            StoreVariable variable{
                described.id, {}, described.predictor == format::Predictor::previous};
            variable.planes.reserve(offsets.size());
            for (const std::int64_t offset : offsets) {
                // Each plane is borrowed, not copied. A frame missing any variable fails the job.
                KIV_ASSIGN_OR_RETURN(const auto plane, plane_of(*job.planes, offset, described.id));
                variable.planes.push_back(plane);
            }
            codes.push_back(std::move(variable));
        }
        const OutputPath store_path =
            context.output_path(fmt::format("{}{}.zarr", job.bundle, job.suffix));
        KIV_ASSIGN_OR_RETURN(entry["zarr"],
                             write_bundle_store(context, job.bundle, description, codes, tile,
                                                store_path, false, std::nullopt));
        // A series store is written only at full resolution, marked by an empty suffix, and only
        // for bundles listed in `series_bundle_ids`.
        const bool series =
            job.suffix.empty() && std::ranges::find(context.series_bundle_ids, job.bundle) !=
                                      context.series_bundle_ids.end();
        if (series) {
            const OutputPath series_path =
                context.output_path(fmt::format("{}.series.zarr", job.bundle));
            // The series store is written with delta on and a fixed 8 by 8 block, under the
            // `series` key.
            KIV_ASSIGN_OR_RETURN(entry["series"],
                                 write_bundle_store(context, job.bundle, description, codes, tile,
                                                    series_path, true, CellSize{8, 8}));
        }
    }

    // Only reduced entries get their grid size and a bandwidth. The bandwidth is read from the
    // container's byte length, else from the `zarr` entry just written.
    if (!job.suffix.empty()) {
        entry["width"] = job.grid->width;
        entry["height"] = job.grid->height;
        entry["bandwidth"] = bandwidth(entry, offsets.size());
    }
    return entry;
}

EncodeResult<BundleEntries> run_bundle_jobs(const BundleJobContext& context,
                                            std::span<const BundleJob> jobs) {
    // Results come back indexed by job, so `results[i]` belongs to `jobs[i]` whatever order the
    // jobs finished in.
    KIV_ASSIGN_OR_RETURN(auto results,
                         for_each_ordered(jobs.size(), bundle_job_workers, [&](std::size_t i) {
                             return run_bundle_job(context, jobs[i]);
                         }));
    BundleEntries entries;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // Full entries are keyed by bundle id, and a later full job for the same bundle replaces
        // the earlier one. Reduced entries are appended in job order, which is rung order.
        if (jobs[i].suffix.empty())
            entries.full.insert_or_assign(jobs[i].bundle, std::move(results[i]));
        else
            entries.reduced[jobs[i].bundle].push_back(std::move(results[i]));
    }
    return entries;
}

ReportEntries report_entries(const BundleSelection& selection, const BundleEntries& entries) {
    ReportEntries report{json::Value::array(), json::Value::array()};
    // The report uses the reverse of the job group order. Bundles with no full entry are skipped.
    for (const auto* group :
         {&selection.scalars, &selection.vectors, &selection.composites, &selection.volumes}) {
        for (const std::string& bundle : *group)
            if (const auto found = entries.full.find(bundle); found != entries.full.end())
                report.bundles.push_back(found->second);
    }
    // Variants follow the map's ascending bundle id, with each bundle's list in rung order.
    for (const auto& [bundle, variants] : entries.reduced)
        for (const json::Value& variant : variants) report.variants.push_back(variant);
    return report;
}

}  // namespace kiv
