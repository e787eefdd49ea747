#pragma once

// The per-bundle writes of a build: one job per (bundle, resolution) writes the
// bundle's store, series store and container from the shared plane tables and
// returns its report entry.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "encode/catalog/sources.hpp"
#include "encode/driver/bundles.hpp"
#include "encode/driver/ladder.hpp"
#include "encode/errors.hpp"
#include "encode/model/metadata.hpp"
#include "encode/output/output_path.hpp"
#include "encode/output/parallel.hpp"
#include "encode/output/zarrstore.hpp"
#include "format/json.hpp"
#include "format/utc.hpp"

namespace kiv {

// Everything the jobs of one build share; read-only while they run.
struct BundleJobContext {
    const SourceSpec& spec;
    std::filesystem::path output_dir;   // where the files are published
    std::filesystem::path staging_dir;  // where they are written, under the same names
    std::chrono::sys_seconds run_time;
    std::int64_t unit_seconds = format::kSecondsPerHour;
    const CodebookSet& codebooks;
    std::span<const ProducerStamp> stamps;
    const VariableHours& variable_hours;
    std::span<const std::string> series_bundle_ids;
    int zstd_level = 15;
    bool zarr = true;
    bool container = false;
    bool verbose = false;
    CompressionPool& pool;

    // The file `name` of the output folder, written into the staging folder.
    OutputPath output_path(const std::string& name) const {
        return {staging_dir / name, output_dir / name};
    }
};

// One (bundle, resolution); the full resolution has an empty suffix and factor 1.
struct BundleJob {
    std::string bundle;
    std::optional<std::string> family;
    std::string suffix;
    const GridInfo* grid = nullptr;
    const PlaneTable* planes = nullptr;
    std::uint64_t factor = 1;
};

// Volumes, composites, vectors, then scalars, each bundle at full resolution
// and then on every rung; the bundle lies on the grid of its inputs' family.
EncodeResult<std::vector<BundleJob>> bundle_jobs(const BundleSelection& selection,
                                                 const SourceSpec& spec, const FamilyGrids& grids,
                                                 const PlaneTable& planes,
                                                 std::span<const Rung> rungs);

// The family's production tile divided by the factor (rounding up) and
// limited to the grid.
EncodeResult<CellSize> bundle_tile(const SourceSpec& spec, std::optional<std::string_view> family,
                                   const GridInfo& grid, std::uint64_t factor);

// Bits per frame-hour of a reduced entry: max(1, round(bytes * 96 / max(frames, 1))),
// from the container's byteLength, else the store's.
std::uint64_t bandwidth(const json::Value& entry, std::size_t frames);

// Writes one job's files and returns its entry.
EncodeResult<json::Value> run_bundle_job(const BundleJobContext& context, const BundleJob& job);

// The entries of every job, full resolution by bundle id and reduced ones per
// bundle in job order.
struct BundleEntries {
    std::map<std::string, json::Value> full;
    std::map<std::string, std::vector<json::Value>> reduced;
};

// Runs the jobs four at a time; the lowest failing job's error once all ended.
EncodeResult<BundleEntries> run_bundle_jobs(const BundleJobContext& context,
                                            std::span<const BundleJob> jobs);

// The report's `bundles` (scalars, vectors, composites, volumes, in selection
// order) and `variants` (by ascending bundle id, each in ladder order).
struct ReportEntries {
    json::Value bundles;
    json::Value variants;
};
ReportEntries report_entries(const BundleSelection& selection, const BundleEntries& entries);

}  // namespace kiv
