#pragma once

// Test-side assembly of .kiv containers, version 1 (plane-major) and version 2 (tiled), from
// planes of codes. Not the production writer: it can produce every coding the reader accepts
// (ANCHOR, ZERO, NONE payloads, dictionaries) and offers hooks to break any field, so that tests
// reach each of the reader's refusals with a one-line change to a valid file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/format.hpp"

namespace kiv::testing {

using format::Compression;
using format::GroupEntry;
using format::Predictor;

using Plane = std::vector<std::uint8_t>;

// The codes of one bundle: one plane per (variable, frame).
struct Planes {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> frame_offsets;
    std::vector<std::uint8_t> variable_ids;  // metadata order
    std::vector<Plane> codes;                // [variable position * frame count + frame]

    std::size_t frame_count() const { return frame_offsets.size(); }
    Plane& plane(std::size_t variable, std::size_t frame) {
        return codes[variable * frame_count() + frame];
    }
    const Plane& plane(std::size_t variable, std::size_t frame) const {
        return codes[variable * frame_count() + frame];
    }
};

// Smooth, slowly moving fields with a little deterministic noise, like quantized model output.
Planes smooth_planes(std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint16_t> frame_offsets,
                     std::vector<std::uint8_t> variable_ids, unsigned seed = 1);

// A valid schemaVersion 3 metadata document (hourly axis, one parameter block per variable).
std::string metadata_document(std::uint32_t width, std::uint32_t height,
                              const std::vector<std::uint16_t>& frame_offsets,
                              const std::vector<std::uint8_t>& variable_ids);

// One Zstandard frame with the content size and checksum recorded, like the writer's.
std::vector<std::uint8_t> zstd_frame(std::span<const std::uint8_t> bytes, int level = 3);

// An assembled file and where its parts lie, with helpers to overwrite fields in place.
struct Container {
    std::vector<std::uint8_t> bytes;
    std::uint16_t version = 0;
    std::uint64_t metadata_length = 0;
    std::uint64_t index_offset = 0;
    std::uint64_t index_length = 0;
    std::uint64_t dictionary_offset = 0;
    std::uint64_t data_offset = 0;
    std::size_t variable_count = 0;  // version 2 table sizes
    std::size_t group_count = 0;
    std::vector<std::uint64_t> payload_offsets;  // per v1 entry (index order) or v2 chunk

    // Version 1: file offset of entry i. Version 2: file offsets of table rows.
    std::uint64_t entry(std::size_t i) const {
        return index_offset + format::plane_index::length(i);
    }
    std::uint64_t variable_entry(std::size_t i) const {
        return index_offset + format::tiled_index::length(i, 0, 0);
    }
    std::uint64_t group_entry(std::size_t i) const {
        return index_offset + format::tiled_index::length(variable_count, i, 0);
    }
    std::uint64_t chunk_entry(std::size_t i) const {
        return index_offset + format::tiled_index::length(variable_count, group_count, i);
    }

    // Little-endian field access; out-of-range offsets throw std::out_of_range.
    void put8(std::uint64_t at, std::uint8_t v) { bytes.at(at) = v; }
    void put16(std::uint64_t at, std::uint16_t v) { format::store_u16(field(at, 2), v); }
    void put32(std::uint64_t at, std::uint32_t v) { format::store_u32(field(at, 4), v); }
    void put64(std::uint64_t at, std::uint64_t v) { format::store_u64(field(at, 8), v); }
    std::uint16_t get16(std::uint64_t at) { return format::load_u16(field(at, 2)); }
    std::uint32_t get32(std::uint64_t at) { return format::load_u32(field(at, 4)); }
    std::uint64_t get64(std::uint64_t at) { return format::load_u64(field(at, 8)); }
    std::uint8_t* field(std::uint64_t at, std::size_t width) {
        return &bytes.at(at + width - 1) - (width - 1);
    }
    // Appends zero bytes and records the new length in the header's fileSize.
    void grow(std::size_t extra);
};

// Layout choices shared by both versions; the defaults give a valid file.
struct SectionOptions {
    std::optional<std::string> metadata_text;  // replaces the generated document
    std::vector<std::uint8_t> dictionary;      // embedded as the dictionary section when non-empty
    std::size_t extra_index_bytes = 0;         // zero bytes appended to the index (and counted)
    int zstd_level = 3;
    // Sees every stored payload after compression (v1: entry position, v2: chunk index) and may
    // replace it; the file is laid out around whatever it leaves.
    std::function<void(std::size_t, std::vector<std::uint8_t>&)> payload_hook;
};

// How one version 1 plane is stored.
struct PlaneCoding {
    Predictor predictor = Predictor::raw;
    Compression compression = Compression::zstd;
    std::size_t anchor_frame = 0;  // frame index of the anchor, for ANCHOR
    std::uint16_t group = 0;
};

struct V1Options : SectionOptions {
    // Coding of the plane of metadata variable position v at frame index f; RAW + ZSTD if unset.
    std::function<PlaneCoding(std::size_t v, std::size_t f)> coding;
};

struct V2Options : SectionOptions {
    std::uint16_t tile_width = 0;       // 0: the grid width
    std::uint16_t tile_height = 0;      // 0: the grid height
    std::vector<GroupEntry> groups;     // empty: runs of at most 255 frames
    std::vector<Predictor> predictors;  // per metadata variable position; empty: all PREVIOUS
};

Container build_v1(const Planes& planes, const V1Options& options = {});
Container build_v2(const Planes& planes, const V2Options& options = {});

}  // namespace kiv::testing
