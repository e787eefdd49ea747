#pragma once

// The container writer: cuts a bundle's planes into tiled chunks per temporal
// group, compresses them on the pool, lays out a version 2 file in one
// allocation, publishes it atomically and proves it by decoding it back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode/errors.hpp"
#include "encode/model/bundle_description.hpp"
#include "encode/output/output_path.hpp"
#include "encode/output/parallel.hpp"
#include "format/format.hpp"
#include "format/json.hpp"

namespace kiv {

// One chunk: raw codes until compressed, then one Zstandard frame.
struct ChunkPayload {
    std::vector<std::uint8_t> bytes;
    std::uint32_t compressed_length = 0;
    std::uint32_t crc32 = 0;  // of the raw codes, before any residual
};

// Compresses every chunk in place on the pool, keeping the order.
EncodeResult<std::vector<ChunkPayload>> compress_all(std::vector<ChunkPayload> chunks, int level,
                                                     CompressionPool& pool);

// The plane of a variable at a frame offset, or "missing {} plane at offset {}".
using PlaneLookup = std::function<EncodeResult<std::span<const std::uint8_t>>(
    std::uint16_t frame_offset, std::string_view variable_id)>;

// Everything one container write needs. References are borrowed for the call;
// the grid, the time axis, the variables and the document are the description's.
struct ContainerRequest {
    std::string bundle_id;
    OutputPath output;
    const BundleDescription& description;
    std::span<const format::GroupEntry> groups;
    std::uint32_t tile_width = 0;
    std::uint32_t tile_height = 0;
    PlaneLookup planes;
    int level = 0;
    CompressionPool& pool;
    bool verbose = false;
};

// Writes and verifies one container; returns {"variable", "output", "byteLength", "crc32"}.
EncodeResult<json::Value> write_container(const ContainerRequest& request);

}  // namespace kiv
