#pragma once

// Validating parser of a whole .kiv file: header, metadata and index.
//
// `parse_structure` accepts a file only when every structural rule of the
// container holds and stops at the first rule that fails, with that rule's
// fixed message. Every offset and length read from the file is checked with
// overflow-safe 64-bit arithmetic before any byte it names is read, so a
// hostile file cannot make the parser read out of bounds. The decoder relies
// on everything checked here and repeats none of it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "decode/metadata.hpp"
#include "format/format.hpp"

namespace kiv::decode {

using format::Compression;
using format::FrameRequest;
using format::GroupEntry;
using format::Predictor;
using format::Result;
using format::TileGeometry;

// One version 1 index entry: a (variable, frame) plane.
struct PlaneEntry {
    std::uint8_t variable_id = 0;
    Predictor predictor = Predictor::raw;
    Compression compression = Compression::none;
    std::uint8_t flags = 0;
    std::uint16_t frame_offset = 0;
    std::uint16_t dependency_offset = format::no_dependency;
    std::uint16_t group = 0;
    std::uint32_t payload_length = 0;
    std::uint64_t payload_offset = 0;
    std::uint32_t decoded_length = 0;
    std::uint32_t crc32 = 0;
    std::uint8_t minimum_code = 0;
    std::uint8_t maximum_code = 0;
};

// Version 1: one entry per plane, sorted by (variable_id, frame_offset).
struct PlaneLayout {
    std::vector<PlaneEntry> entries;
    std::unordered_map<FrameRequest, std::size_t, format::FrameRequestHash> positions;

    // Position of the plane's entry, or "no plane for the requested variable and forecast hour".
    Result<std::size_t> entry_position(std::uint16_t frame_offset, std::uint8_t variable_id) const;

    // The planes from the requested one down to the RAW or ZERO base it rests on, requested
    // plane first. Fails on a missing plane or with "cyclic or too-deep dependency chain".
    Result<std::vector<FrameRequest>> dependency_chain(std::uint16_t frame_offset,
                                                       std::uint8_t variable_id,
                                                       std::uint32_t frame_count) const;
};

struct VariableEntry {
    std::uint8_t variable_id = 0;
    Predictor predictor = Predictor::raw;
};

struct ChunkEntry {
    std::uint32_t compressed_length = 0;
    std::uint32_t crc32 = 0;
};

// Where one frame of the axis lives: its temporal group and its position inside it.
struct FramePlace {
    std::uint16_t group = 0;
    std::uint8_t position = 0;
};

// Version 2: one chunk per (group, tile, variable), variable fastest.
struct TiledLayout {
    std::vector<VariableEntry> variables;  // sorted by variable_id
    std::vector<GroupEntry> groups;
    std::vector<FramePlace> frames;  // one per axis frame
    std::vector<ChunkEntry> chunks;
    std::vector<std::uint64_t> chunk_offsets;  // absolute file offset of every chunk
    TileGeometry geometry;
    Compression compression = Compression::zstd;

    // Position of the variable in the variable table.
    std::optional<std::size_t> variable_position(std::uint8_t variable_id) const;
    std::size_t chunk_index(std::size_t group, std::size_t tile, std::size_t variable) const {
        return (group * geometry.count() + tile) * variables.size() + variable;
    }
};

using Layout = std::variant<PlaneLayout, TiledLayout>;

// Offsets and lengths of the fixed header, all validated.
struct Sections {
    std::uint64_t file_size = 0;
    std::uint64_t metadata_offset = 0;
    std::uint64_t metadata_length = 0;
    std::uint64_t index_offset = 0;
    std::uint64_t index_length = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t dictionary_offset = 0;
    std::uint64_t dictionary_length = 0;
};

struct Structure {
    std::uint16_t version = 0;  // 1 or 2
    Sections sections;
    std::string metadata_text;  // the metadata section, byte for byte
    Metadata metadata;
    Layout layout;
};

// Validates a whole file: header checks, metadata document, then the index of its version.
Result<Structure> parse_structure(std::span<const std::uint8_t> file);

Result<PlaneLayout> parse_plane_index(std::span<const std::uint8_t> file, const Metadata& metadata,
                                      std::uint64_t index_offset, std::uint64_t index_length,
                                      std::uint64_t data_offset, std::uint64_t file_size,
                                      std::uint64_t dictionary_length);

Result<TiledLayout> parse_tiled_index(std::span<const std::uint8_t> file, const Metadata& metadata,
                                      std::uint64_t index_offset, std::uint64_t index_length,
                                      std::uint64_t data_offset, std::uint64_t file_size,
                                      std::uint64_t dictionary_length);

using format::aligned;

// offset + length, or "{name} range overflows" / "{name} range exceeds file size".
Result<std::uint64_t> checked_end(std::string_view name, std::uint64_t offset, std::uint64_t length,
                                  std::uint64_t file_size);

// Success when every byte of [from, to) is zero, else "{name} padding bytes must be zero".
// The range must lie inside `file`.
Result<void> require_zero(std::span<const std::uint8_t> file, std::uint64_t from, std::uint64_t to,
                          std::string_view name);

}  // namespace kiv::decode
