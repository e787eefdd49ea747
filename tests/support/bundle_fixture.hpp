#pragma once

// Valid metadata documents and smooth synthetic planes for writer tests,
// benchmarks and fuzzers.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/json.hpp"

namespace kiv::testing {

struct DocumentSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> offsets;  // the time axis, in hours
    std::vector<std::string> ids;        // variable ids, metadata order
    std::string run_time = "2025-03-01T06:00:00Z";
    int nodata = 255;
};

// A schema version 3 document with a linear quantization block per variable.
json::Value metadata_document(const DocumentSpec& spec);

// A smooth field that drifts with the frame: compressible, never constant.
std::vector<std::uint8_t> smooth_plane(std::uint32_t width, std::uint32_t height, std::size_t frame,
                                       std::size_t variable);

// A fresh directory under the system's temporary directory, removed on destruction.
class ScratchDirectory {
  public:
    explicit ScratchDirectory(std::string_view name);
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Every regular file under `root`, as (relative path, contents), sorted by path.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> read_tree(
    const std::filesystem::path& root);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// Hours 0, step, 2 step, ...
std::vector<std::uint16_t> uniform_axis(std::size_t frames, std::uint16_t step = 1);

}  // namespace kiv::testing
