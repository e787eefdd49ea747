#pragma once

// The build of one run: its options, the steps of the driver that decide what
// is read and written, and the helpers its report is made with.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "encode/driver/bundles.hpp"
#include "encode/driver/quantize_file.hpp"
#include "encode/errors.hpp"
#include "encode/model/frame.hpp"
#include "encode/model/grid.hpp"
#include "encode/output/compress.hpp"
#include "format/json.hpp"

namespace kiv {

// Online processors as the system reports them, or 4 when it cannot tell.
unsigned processor_count();

struct ConvertOptions {
    std::optional<std::array<double, 4>> bbox;  // west, south, east, north (degrees)
    std::optional<std::int64_t> last_hour;
    std::string profile = "quality";
    std::string model = "gfs";
    std::vector<std::string> series_bundle_ids;
    std::optional<std::filesystem::path> manifest_path;
    std::optional<std::filesystem::path> latest_path;
    std::optional<std::string> run_id;
    std::optional<std::vector<std::string>> bundle_ids;
    std::int64_t expected_hours = 120;
    unsigned extract_workers = std::min(processor_count(), 16u);
    unsigned compress_workers = processor_count();
    std::int32_t zstd_level = 15;
    bool require_complete = false;
    bool force = false;
    bool skip_variants = false;
    bool verbose = false;
    bool zarr = true;
    bool container = false;
};

// The first checks of a build, before any input is touched: the source, an
// output format, the profile, and that every requested bundle is published.
// Returns the source and its published bundles (only the requested ones when
// `bundle_ids` is given, in the order requested).
struct BuildSource {
    const SourceSpec* spec = nullptr;
    std::vector<std::string> published;
};
EncodeResult<BuildSource> check_options(const ConvertOptions& options);

// The GRIB2 files of a run: one directory's GRIB2 entries in path order, or
// the given files as they are.
EncodeResult<std::vector<std::filesystem::path>> discover_inputs(
    std::span<const std::filesystem::path> inputs);

// A run directory holding a subdirectory named after a gridded family takes
// its frames from that subdirectory: each of its files stands for the file of
// the same name in the run directory, which must exist ("input does not exist:
// {}"). None when there is no such subdirectory.
EncodeResult<std::optional<std::vector<std::filesystem::path>>> discover_family_frames(
    const std::filesystem::path& directory, const SourceSpec& spec);

// The reference inventory: the records of `wanted` found in the first input
// and, for every family, in its file of the same frame where that file exists;
// family entries replace entries of the same id.
EncodeResult<Frame> reference_inventory(const std::filesystem::path& first, const SourceSpec& spec,
                                        std::span<const std::string> wanted);

// How precipitation flows between consecutive frames: the predecessor's hour
// and the frame whose slot it waits on, and whether this frame publishes its
// plane into a slot for its successor.
struct SharingStep {
    std::optional<std::int64_t> predecessor_hour;
    std::optional<std::size_t> predecessor_slot;  // index of the frame that publishes it
    bool makes_slot = false;

    friend bool operator==(const SharingStep&, const SharingStep&) = default;
};
EncodeResult<std::vector<SharingStep>> sharing_plan(std::span<const Frame> frames,
                                                    std::optional<std::string_view> precipitation,
                                                    const SourceSpec& spec,
                                                    std::uint8_t cycle_hour);

// Plane id -> the offsets it has a plane at: every offset, except that an
// analysis-optional id skips a leading 0 (with at least two frames) and a
// static id keeps only the first.
VariableHours plane_hours(std::span<const std::string> plane_ids,
                          std::span<const std::int64_t> offsets,
                          std::span<const std::string> analysis_optional);

// The output grid of the raster at `path` for the source: its resampler's
// grid for a projected source, else the regular grid of its pixel centres,
// snapped, rotated and thinned. Messages name the path.
EncodeResult<GridInfo> grid_info(const std::filesystem::path& path, const SourceSpec& spec);

// Every linear codebook's plane statistics within half a step (plus a hair),
// by ascending id: "{} quantization error exceeds half a step". Log-type
// codebooks are not checked.
EncodeResult<void> check_accuracy(std::string_view profile, std::span<const std::string> plane_ids,
                                  std::span<const PlaneStats> stats);

// The whole build of one run: every selected bundle's store (and series store
// and container) in `output_dir`, its posters, and with `manifest_path` the
// manifest and latest pointer. Returns the build report.
EncodeResult<json::Value> convert_bin(std::span<const std::filesystem::path> inputs,
                                      const std::filesystem::path& output_dir,
                                      const ConvertOptions& options);

}  // namespace kiv
