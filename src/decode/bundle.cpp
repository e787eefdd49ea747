/*
 * Implements the Bundle reader on top of Core and dispatches each decode on the layout variant the
 * structure holds. For a plane-major (version 1) file, a plane is rebuilt by applying residuals
 * along its dependency chain onto a base plane, and bases are kept in anchors_ keyed by their
 * FrameRequest. For a tiled (version 2) file, a plane is copied tile by tile out of chunks, and
 * the chunks of one temporal group at a time are kept in chunks_. Every decode writes into the
 * shared plane_, and residuals and series chunks pass through scratch_.
 */
#include "decode/bundle.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

namespace kiv::decode {

using format::fail;

namespace {

// Index of `frame_offset` on the axis.
std::optional<std::size_t> frame_index(const std::vector<std::uint16_t>& axis,
                                       std::uint16_t frame_offset) {
    // lower_bound needs the axis sorted ascending, and the offset must be present exactly. With
    // axis {0, 3, 6}, offset 6 gives 2, while offset 4 lands on 6 and gives none.
    const auto it = std::lower_bound(axis.begin(), axis.end(), frame_offset);
    if (it == axis.end() || *it != frame_offset) return std::nullopt;
    return static_cast<std::size_t>(it - axis.begin());
}

}  // namespace

Result<Bundle> Bundle::open(std::span<const std::uint8_t> bytes) {
    // The bytes are copied first so that the Core built below owns the same buffer the structure's
    // payload offsets were parsed against.
    std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
    KIV_ASSIGN_OR_RETURN(auto structure, parse_structure(file));
    return Bundle(Core(std::move(structure), std::move(file)));
}

std::optional<TileGeometry> Bundle::tile_geometry() const {
    if (const auto* layout = std::get_if<TiledLayout>(&structure().layout)) return layout->geometry;
    return std::nullopt;
}

void Bundle::ChunkCache::reset(std::optional<std::size_t> new_group) {
    group = new_group;
    // The slot vectors and their capacities stay; only the filled flags are cleared, so the next
    // decode rebuilds each chunk in place.
    std::fill(filled.begin(), filled.end(), false);
}

void Bundle::clear_cache() {
    anchors_.clear();
    chunks_.reset(std::nullopt);
}

Result<std::span<const std::uint8_t>> Bundle::decode_frame(std::uint16_t frame_offset,
                                                           std::uint8_t variable_id) {
    if (std::holds_alternative<PlaneLayout>(structure().layout))
        return decode_plane_major(frame_offset, variable_id);
    return decode_tiled(frame_offset, variable_id);
}

// Returns a pointer into anchors_. Elements of an unordered_map keep their address across later
// insertions, so the pointer stays valid until clear_cache.
Result<const std::vector<std::uint8_t>*> Bundle::cached_base(FrameRequest base) {
    auto found = anchors_.find(base);
    if (found == anchors_.end()) {
        std::vector<std::uint8_t> plane;
        KIV_TRY(core_.decode_base(base, plane));
        found = anchors_.emplace(base, std::move(plane)).first;
        ++anchor_decodes_;
    }
    return &found->second;
}

// Rebuilds the plane from the base of its dependency chain, verifying every intermediate plane.
Result<std::span<const std::uint8_t>> Bundle::decode_plane_major(std::uint16_t frame_offset,
                                                                 std::uint8_t variable_id) {
    const auto& layout = std::get<PlaneLayout>(structure().layout);
    KIV_ASSIGN_OR_RETURN(const auto chain, layout.dependency_chain(frame_offset, variable_id,
                                                                   metadata().frame_count));
    // A one-element chain means the requested plane is itself a base. It is decoded straight into
    // plane_ and neither uses nor fills the anchor cache.
    if (chain.size() == 1) {
        KIV_TRY(core_.decode_base(chain.front(), plane_));
        return std::span<const std::uint8_t>(plane_);
    }

    // The chain runs from the requested plane to its base at the back. The base is copied so that
    // the cached anchor is never altered.
    KIV_ASSIGN_OR_RETURN(const auto base, cached_base(chain.back()));
    plane_.assign((base)->begin(), (base)->end());
    // Walks from the plane just above the base down to the requested one at index 0: with a chain
    // of three, index 1 is applied first and then index 0.
    for (std::size_t k = chain.size() - 1; k-- > 0;) {
        const PlaneEntry& entry =
            layout.entries[layout.entry_position((chain)[k].frame_offset, variable_id).value()];
        KIV_TRY(core_.decompress({entry.payload_offset, entry.payload_length}, entry.compression,
                                 entry.decoded_length, scratch_));
        // Each residual must cover the plane exactly before it is added.
        if (scratch_.size() != plane_.size()) return fail("residual length mismatch");
        format::add_residual(scratch_, plane_);
        // Every intermediate plane is verified, not just the final one, so a corrupt link fails at
        // the step that produced it.
        KIV_TRY(Core::checked_plane(entry, plane_));
    }
    return std::span<const std::uint8_t>(plane_);
}

// Assembles the plane from one chunk per tile; the chunks of the frame's group stay cached.
Result<std::span<const std::uint8_t>> Bundle::decode_tiled(std::uint16_t frame_offset,
                                                           std::uint8_t variable_id) {
    const auto& layout = std::get<TiledLayout>(structure().layout);
    const auto frame = frame_index(metadata().frame_offsets, frame_offset);
    if (!frame) return fail("no plane for the requested variable and forecast hour");
    const auto variable = layout.variable_position(variable_id);
    if (!variable) return fail("no chunks for the requested variable");
    const FramePlace place = layout.frames[*frame];
    const TileGeometry& geometry = layout.geometry;
    const std::size_t tile_count = geometry.count();
    // Chunks are numbered (group × tile_count + tile) × variable_count + variable, so one group
    // holds tile_count × variable_count consecutive chunks; 4 tiles and 2 variables give 8 per
    // group.
    const std::size_t group_chunks = tile_count * layout.variables.size();

    if (plane_.size() != metadata().plane_length) plane_.assign(metadata().plane_length, 0);
    // Moving to another group drops every cached chunk. resize then sets the slot count to
    // group_chunks, and any new flags start false.
    if (chunks_.group != place.group) {
        chunks_.reset(place.group);
        chunks_.chunks.resize(group_chunks);
        chunks_.filled.resize(group_chunks, false);
    }
    const std::size_t first_chunk = std::size_t{place.group} * group_chunks;
    const std::size_t width = geometry.width;
    for (std::uint32_t t = 0; t < tile_count; ++t) {
        // Position of this tile's chunk within the group: with 4 tiles and 2 variables, group 1,
        // tile 3, variable 1 is chunk 15, which is slot 7.
        const std::size_t slot = layout.chunk_index(place.group, t, *variable) - first_chunk;
        std::vector<std::uint8_t>& chunk = chunks_.chunks[slot];
        if (!chunks_.filled[slot]) {
            KIV_TRY(core_.build_chunk(first_chunk + slot, chunk));
            chunks_.filled[slot] = true;
            ++chunk_builds_;
        }
        const std::size_t cw = geometry.clipped_width(t), ch = geometry.clipped_height(t);
        // A chunk stores its group's frames one after another, each a cw × ch tile plane in
        // row-major order, so frame position 2 of a 100 × 50 tile starts at byte 10000.
        const std::uint8_t* from = chunk.data() + place.position * cw * ch;
        std::uint8_t* to =
            plane_.data() + std::size_t{geometry.first_row(t)} * width + geometry.first_column(t);
        // Copies row by row: the source advances by the clipped tile width, the destination by the
        // full grid width.
        for (std::size_t r = 0; r < ch; ++r, from += cw, to += width) std::memcpy(to, from, cw);
    }
    return std::span<const std::uint8_t>(plane_);
}

Result<std::vector<std::uint8_t>> Bundle::series(std::uint8_t variable_id, std::uint32_t column,
                                                 std::uint32_t row) {
    const auto* layout = std::get_if<TiledLayout>(&structure().layout);
    if (layout == nullptr) return fail("not a tiled file");
    const auto variable = layout->variable_position(variable_id);
    if (!variable) return fail("no chunks for the requested variable");
    const TileGeometry& geometry = layout->geometry;
    if (row >= geometry.height || column >= geometry.width) return fail("cell is outside the grid");

    // Tiles are numbered row-major across the tile grid: with 256 × 256 tiles and 4 tile columns,
    // cell (600, 300) lies in tile 1 × 4 + 2 = 6.
    const std::uint32_t tile =
        (row / geometry.tile_height) * geometry.columns() + column / geometry.tile_width;
    // Row-major offset of the cell inside its tile, using the tile's clipped width so that edge
    // tiles line up.
    const std::size_t cell =
        (column - geometry.first_column(tile)) +
        std::size_t{geometry.clipped_width(tile)} * (row - geometry.first_row(tile));
    const std::size_t tile_plane = geometry.tile_plane_length(tile);
    std::vector<std::uint8_t> codes;
    codes.reserve(metadata().frame_count);
    for (std::size_t g = 0; g < layout->groups.size(); ++g) {
        // Builds into scratch_ rather than chunks_, leaving the decode_frame cache as it was.
        // Frame j of group g holds the cell at cell + j × tile_plane.
        KIV_TRY(core_.build_chunk(layout->chunk_index(g, tile, *variable), scratch_));
        for (std::size_t j = 0; j < layout->groups[g].frame_count; ++j)
            codes.push_back(scratch_[cell + j * tile_plane]);
    }
    return codes;
}

}  // namespace kiv::decode
