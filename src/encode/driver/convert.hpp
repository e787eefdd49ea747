#pragma once

// The build of one run: its options, and the whole build (its stages are in
// build.hpp).

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encode/errors.hpp"
#include "format/json.hpp"
#include "format/processors.hpp"

namespace kiv {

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
    unsigned extract_workers = std::min(format::processor_count(), 16u);
    unsigned compress_workers = format::processor_count();
    std::int32_t zstd_level = 15;
    bool require_complete = false;
    bool force = false;
    bool skip_variants = false;
    bool verbose = false;
    bool zarr = true;
    bool container = false;
};

// The whole build of one run: every selected bundle's store (and series store
// and container) in `output_dir`, its posters, and with `manifest_path` the
// manifest and latest pointer. Returns the build report.
EncodeResult<json::Value> convert_bin(std::span<const std::filesystem::path> inputs,
                                      const std::filesystem::path& output_dir,
                                      const ConvertOptions& options);

}  // namespace kiv
