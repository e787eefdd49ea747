#pragma once

// The container reader: a validated .kiv file held in memory, from which any plane comes back as
// width x height codes and, for a tiled (version 2) file, one cell's codes over the whole axis.
//
//   auto bundle = kiv::decode::Bundle::open(bytes);        // copies and validates the bytes
//   auto plane = bundle->decode_frame(frame_offset, id);   // view valid until the next call
//   auto codes = bundle->series(id, column, row);          // frame_count codes, version 2 only
//
// Every failure is one of the reader's fixed messages; the Bundle stays usable after any failure.
// A Bundle is not safe for concurrent use: decodes change its caches and output plane.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "decode/core.hpp"
#include "decode/structure.hpp"

namespace kiv::decode {

class Bundle {
  public:
    // Copies `bytes` (a whole file) and validates them; the message of the first broken rule
    // otherwise. On success every cache is empty.
    static Result<Bundle> open(std::span<const std::uint8_t> bytes);

    // The plane_length codes of one plane, verified against the stored CRC-32. The view points
    // into the reader's output plane and stays valid until the next decode or cache operation.
    Result<std::span<const std::uint8_t>> decode_frame(std::uint16_t frame_offset,
                                                       std::uint8_t variable_id);

    // One grid cell's code on every frame of the axis, in axis order (frame_count codes). Reads one
    // chunk per temporal group of the tile holding the cell; neither reads nor fills the chunk
    // cache. Fails with "not a tiled file", "no chunks for the requested variable" or "cell is
    // outside the grid".
    Result<std::vector<std::uint8_t>> series(std::uint8_t variable_id, std::uint32_t column,
                                             std::uint32_t row);

    // Drops the anchor planes (version 1) and the cached group's chunks (version 2), keeping
    // their allocations; the output plane is kept.
    void clear_cache();

    const Structure& structure() const { return core_.structure(); }
    const Metadata& metadata() const { return structure().metadata; }
    std::uint16_t version() const { return structure().version; }
    // The metadata document exactly as stored.
    std::string_view metadata_text() const { return structure().metadata_text; }
    // Tile size and grid of a version 2 file; none for version 1.
    std::optional<TileGeometry> tile_geometry() const;

    // Chunks built for decode_frame since open (cache misses); series builds are not counted.
    std::uint64_t chunk_builds() const { return chunk_builds_; }
    // Chain bases decoded into the anchor cache since open (cache misses).
    std::uint64_t anchor_decodes() const { return anchor_decodes_; }

  private:
    // Reconstructed chunks of one temporal group, indexed by their position inside the group.
    struct ChunkCache {
        std::optional<std::size_t> group;
        std::vector<std::vector<std::uint8_t>> chunks;
        std::vector<bool> filled;

        void reset(std::optional<std::size_t> new_group);
    };

    explicit Bundle(Core core) : core_(std::move(core)) {}

    Result<std::span<const std::uint8_t>> decode_plane_major(std::uint16_t frame_offset,
                                                             std::uint8_t variable_id);
    Result<std::span<const std::uint8_t>> decode_tiled(std::uint16_t frame_offset,
                                                       std::uint8_t variable_id);
    Result<const std::vector<std::uint8_t>*> cached_base(FrameRequest base);

    Core core_;
    std::vector<std::uint8_t> plane_;    // output plane, reused by every decode
    std::vector<std::uint8_t> scratch_;  // residuals (version 1) and series chunks (version 2)
    std::unordered_map<FrameRequest, std::vector<std::uint8_t>, format::FrameRequestHash> anchors_;
    ChunkCache chunks_;
    std::uint64_t chunk_builds_ = 0;
    std::uint64_t anchor_decodes_ = 0;
};

}  // namespace kiv::decode
