#pragma once

// Test-side assembly and reading of Zarr stores of the bundle profile. The
// assembler builds every file of a store in memory from planes of codes, using
// the layout pieces but not the production writer; tests break a file by
// editing the map before writing it out. The reader walks a store directory
// with the validating parsers and returns its codes, so writer tests can prove a
// store round-trips.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "format/json.hpp"
#include "zarr/geometry.hpp"
#include "zarr/result.hpp"

namespace kiv::testing {

// Codes of one variable: one plane of width x height codes per frame.
using Planes = std::vector<std::vector<std::uint8_t>>;

struct StoreVariableSpec {
    std::string id;
    Planes planes;
    bool previous = false;
};

struct StoreSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames = 0;
    std::vector<StoreVariableSpec> variables;
    zarr::Geometry geometry;  // chunking of every variable array
    bool delta = false;       // kiv.delta on the variables with `previous`
    std::uint8_t nodata = 255;
    std::string run_time = "2025-03-01T06:00:00Z";
};

// A valid schema-3 metadata document for the reference grid, hourly axis and variables.
json::Value store_metadata(const StoreSpec& spec);

// A spec of `ids.size()` variables filled with a deterministic pattern.
StoreSpec pattern_store(std::uint32_t width, std::uint32_t height, std::uint32_t frames,
                        const std::vector<std::string>& ids, const zarr::Geometry& geometry);

// Store-relative path -> file bytes.
using StoreFiles = std::map<std::string, std::vector<std::uint8_t>>;

// Every file of the store. `metadata` overrides the generated document when not null.
StoreFiles assemble_store(const StoreSpec& spec, const json::Value& metadata = nullptr);

void write_store_files(const StoreFiles& files, const std::filesystem::path& root);

std::vector<std::uint8_t> bytes_of(const std::string& text);
std::string text_of(const std::vector<std::uint8_t>& bytes);

// What a store holds: the group's metadata text and the codes of every variable.
struct StoreContent {
    std::string metadata;  // the kiv attribute, compact
    std::vector<std::string> ids;
    std::vector<Planes> codes;  // per variable, per frame
};

// Reads a store directory back through the parsers, checking every document,
// index range, chunk frame and the coordinate arrays; the first fault is the message.
zarr::Result<StoreContent> read_store(const std::filesystem::path& root);

// A fresh empty directory under the system's temporary directory, removed on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace kiv::testing
