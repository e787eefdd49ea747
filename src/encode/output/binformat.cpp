/*
 * Builds a version 2 tiled container in memory and publishes it. write_container derives the tile
 * geometry and a variable table, cut_chunks slices each group's planes into per-tile chunks, and
 * compress_all compresses them through the pool. plan_layout and lay_out then place the header,
 * JSON metadata, index and chunk data at aligned offsets. The whole file is written with
 * write_atomic and decoded again by read_back before a JSON summary of path, size and CRC-32 is
 * returned. The index and the data section share one chunk order: group, then tile, then variable.
 */
#include "encode/output/binformat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <limits>

#include "decode/bundle.hpp"
#include "encode/output/atomic_file.hpp"
#include "encode/output/compress.hpp"
#include "encode/output/log.hpp"

namespace kiv {

using format::Predictor;

EncodeResult<std::vector<ChunkPayload>> compress_all(std::vector<ChunkPayload> chunks, int level,
                                                     CompressionPool& pool) {
    // Each task writes only its own chunks[i], so tasks share no state; a failing task's error
    // comes back through KIV_TRY.
    KIV_TRY(pool.run(chunks.size(), [&](std::size_t i) -> EncodeResult<void> {
        KIV_ASSIGN_OR_RETURN(auto frame, zstd_compress(chunks[i].bytes, level));
        // The index stores compressed lengths in 32 bits, so a larger frame is refused before the
        // cast.
        if (frame.size() > std::numeric_limits<std::uint32_t>::max())
            return conversion_error("a chunk of {} compressed bytes does not fit the index",
                                    frame.size());
        // Afterwards bytes holds the zstd frame and compressed_length equals its size, which
        // plan_layout checks.
        chunks[i].compressed_length = static_cast<std::uint32_t>(frame.size());
        chunks[i].bytes = std::move(frame);
        return {};
    }));
    return chunks;
}

namespace {

namespace header = format::header;
namespace tiled_index = format::tiled_index;

// Offsets cannot overflow for a file that fits in memory; the check stays all the same.
EncodeResult<std::uint64_t> aligned(std::uint64_t x) {
    // Turns the format library's aligned result into an EncodeResult so that KIV_ASSIGN_OR_RETURN
    // can pass its failure on.
    return encode_result(format::aligned(x));
}

struct VariableEntry {
    std::uint8_t id;
    Predictor predictor;
};

// Variable position p is variableId p + 1, as the metadata numbers it.
std::vector<VariableEntry> variable_table(std::span<const DescribedVariable> variables) {
    // Ids ascend from 1 in variable order, which check_variable_table later requires: positions 0,
    // 1 and 2 become ids 1, 2 and 3.
    std::vector<VariableEntry> table;
    table.reserve(variables.size());
    for (std::size_t p = 0; p < variables.size(); ++p)
        table.push_back({static_cast<std::uint8_t>(p + 1), variables[p].predictor});
    return table;
}

// The grid's extents as the container's 32-bit fields hold them.
std::uint32_t grid_width(const ContainerRequest& request) {
    return static_cast<std::uint32_t>(request.description.grid().width);
}
std::uint32_t grid_height(const ContainerRequest& request) {
    return static_cast<std::uint32_t>(request.description.grid().height);
}

EncodeResult<format::TileGeometry> tile_geometry(const ContainerRequest& request) {
    // The grid size and the requested tile size define the tiles; check_tile_size runs before the
    // 16-bit check below.
    const format::TileGeometry tiles{grid_width(request), grid_height(request), request.tile_width,
                                     request.tile_height};
    KIV_TRY(encode_result(tiles.check_tile_size()));
    // The index stores each tile extent in 16 bits.
    constexpr std::uint32_t u16_max = std::numeric_limits<std::uint16_t>::max();
    if (tiles.tile_width > u16_max || tiles.tile_height > u16_max)
        return conversion_error("tile size {}x{} does not fit the container index",
                                tiles.tile_width, tiles.tile_height);
    return tiles;
}

EncodeResult<void> check_variable_table(std::span<const VariableEntry> table) {
    // Ids must be strictly ascending, so each must exceed its predecessor and a repeated id fails
    // as well as a smaller one.
    for (std::size_t i = 1; i < table.size(); ++i)
        if (table[i].id <= table[i - 1].id)
            return conversion_error("variable table must be sorted and unique by variableId");
    return {};
}

EncodeResult<void> check_groups(std::span<const format::GroupEntry> groups,
                                std::size_t frame_count) {
    std::size_t total = 0;
    for (const auto& group : groups) {
        // group_fault is given the number of frames counted so far, so each group is checked
        // against where the previous one ended.
        if (format::group_fault(group, total) != format::GroupFault::none)
            return conversion_error("temporal groups must partition the axis in order");
        total += group.frame_count;
    }
    // The groups' frame counts must add up exactly to the axis length.
    if (total != frame_count) return conversion_error("temporal groups must cover the whole axis");
    return {};
}

ChunkPayload cut_chunk(std::span<const std::span<const std::uint8_t>> planes,
                       const format::TileGeometry& tiles, std::uint32_t tile, Predictor predictor) {
    // width is the full grid row length, used to step from one row of a plane to the next.
    const std::size_t width = tiles.width;
    const std::size_t clipped_width = tiles.clipped_width(tile);
    const std::size_t clipped_height = tiles.clipped_height(tile);
    const std::size_t row0 = tiles.first_row(tile);
    const std::size_t column0 = tiles.first_column(tile);
    const std::size_t tile_plane_length = clipped_width * clipped_height;

    ChunkPayload chunk;
    chunk.bytes.resize(tile_plane_length * planes.size());
    std::uint8_t* out = chunk.bytes.data();
    for (const auto plane : planes) {
        // Copies each clipped tile row from a plane, plane after plane. With grid width 10, a tile
        // starting at row 4 and column 8 that is two columns wide reads row r from index (4 + r) *
        // 10 + 8.
        for (std::size_t r = 0; r < clipped_height; ++r, out += clipped_width)
            std::copy_n(plane.data() + (row0 + r) * width + column0, clipped_width, out);
    }
    // The CRC-32 is taken over the tile bytes before the previous predictor rewrites them.
    chunk.crc32 = format::crc32(chunk.bytes);
    // encode_previous is given tile_plane_length, the length of one frame's tile within the
    // concatenated bytes.
    if (predictor == Predictor::previous) format::encode_previous(chunk.bytes, tile_plane_length);
    return chunk;
}

// Chunks in chunk-index order: group, then tile, then variable.
EncodeResult<std::vector<ChunkPayload>> cut_chunks(const ContainerRequest& request,
                                                   const format::TileGeometry& tiles,
                                                   std::span<const VariableEntry> table) {
    // Only raw and previous are accepted in a v2 chunk, and any other predictor stops the build
    // before any plane is read.
    for (const auto& entry : table)
        if (entry.predictor != Predictor::raw && entry.predictor != Predictor::previous)
            return conversion_error("predictor {} is not valid in a v2 chunk",
                                    format::display_name(entry.predictor));

    const std::size_t plane_length = std::size_t{grid_width(request)} * grid_height(request);
    const auto frame_offsets = std::span(request.description.time().frame_offsets);
    const auto variables = request.description.variables();
    std::vector<ChunkPayload> chunks;
    // The reservation is one chunk per group, tile and variable, the same count plan_layout
    // expects later.
    chunks.reserve(request.groups.size() * tiles.count() * table.size());
    // planes[v][j]: variable v's plane at frame j of the group.
    std::vector<std::vector<std::span<const std::uint8_t>>> planes(table.size());
    for (const auto& group : request.groups) {
        // A group reaching past the axis cannot pass the layout checks either;
        // their message is the answer, before any frame outside the axis is read.
        if (std::size_t{group.first_frame} + group.frame_count > frame_offsets.size()) {
            KIV_TRY(check_groups(request.groups, frame_offsets.size()));
            // Not reached: a group past the axis leaves the walk's total past the frame count.
            return conversion_error("temporal groups must cover the whole axis");
        }
        for (std::size_t v = 0; v < table.size(); ++v) {
            // Each group reuses the per-variable span lists, cleared so that only this group's
            // frames remain.
            planes[v].clear();
            for (std::size_t j = 0; j < group.frame_count; ++j) {
                KIV_ASSIGN_OR_RETURN(
                    auto plane,
                    request.planes(frame_offsets[group.first_frame + j], variables[v].id));
                // Every plane must hold exactly width times height bytes, since cut_chunk indexes
                // it as rows of the grid width.
                if (plane.size() != plane_length)
                    return conversion_error("plane does not match the grid");
                planes[v].push_back(plane);
            }
        }
        // Tile is the outer loop and variable the inner one, so within a group the chunks for one
        // tile of all variables lie next to each other.
        for (std::uint32_t tile = 0; tile < tiles.count(); ++tile)
            for (std::size_t v = 0; v < table.size(); ++v)
                chunks.push_back(cut_chunk(planes[v], tiles, tile, table[v].predictor));
    }
    return chunks;
}

struct Layout {
    std::uint64_t metadata_length;
    std::uint64_t index_offset;
    std::uint64_t index_length;
    std::uint64_t data_offset;
    std::uint64_t file_size;
};

EncodeResult<Layout> plan_layout(std::size_t metadata_length, std::size_t variables,
                                 std::size_t groups, std::size_t tile_count,
                                 std::span<const ChunkPayload> chunks) {
    // For example, 3 variables, 2 groups and 4 tiles expect 24 chunks.
    const std::size_t expected = variables * groups * tile_count;
    if (chunks.size() != expected)
        return conversion_error("expected {} chunks, got {}", expected, chunks.size());
    Layout layout{};
    layout.metadata_length = metadata_length;
    // The metadata starts right after the header; the index starts at the next aligned offset
    // after the metadata, and the data at the next aligned offset after the index.
    KIV_ASSIGN_OR_RETURN(layout.index_offset, aligned(header::size + metadata_length));
    layout.index_length = tiled_index::length(variables, groups, chunks.size());
    KIV_ASSIGN_OR_RETURN(layout.data_offset, aligned(layout.index_offset + layout.index_length));
    std::uint64_t end = layout.data_offset;
    for (const auto& chunk : chunks) {
        // An empty chunk, or one whose size disagrees with its recorded compressed_length, would
        // make the index wrong, so either one stops the layout.
        if (chunk.bytes.empty()) return conversion_error("a chunk must have a payload");
        if (chunk.bytes.size() != chunk.compressed_length)
            return conversion_error("chunk compressedLength does not match payload");
        end += chunk.bytes.size();
    }
    // The file ends at the aligned end of the data, while the chunks themselves are packed back to
    // back without padding.
    KIV_ASSIGN_OR_RETURN(layout.file_size, aligned(end));
    return layout;
}

std::vector<std::uint8_t> lay_out(const Layout& layout, std::string_view metadata,
                                  const format::TileGeometry& tiles,
                                  std::span<const VariableEntry> table,
                                  std::span<const format::GroupEntry> groups,
                                  std::span<const ChunkPayload> chunks) {
    using format::store_u16, format::store_u32, format::store_u64;
    std::vector<std::uint8_t> file(layout.file_size);  // zero-filled: every gap stays zero
    std::uint8_t* p = file.data();
    // The header holds the magic, version 2, the header size, and the offsets and lengths from
    // plan_layout; the metadata goes right after the header.
    std::copy(std::begin(format::magic), std::end(format::magic), p);
    store_u16(p + header::version, 2);
    store_u16(p + header::header_size, header::size);
    store_u64(p + header::file_size, layout.file_size);
    store_u64(p + header::metadata_offset, header::size);
    store_u64(p + header::metadata_length, layout.metadata_length);
    store_u64(p + header::index_offset, layout.index_offset);
    store_u64(p + header::index_length, layout.index_length);
    store_u64(p + header::data_offset, layout.data_offset);
    std::copy(metadata.begin(), metadata.end(), p + header::size);

    std::uint8_t* index = p + layout.index_offset;
    std::copy(tiled_index::magic.begin(), tiled_index::magic.end(), index);
    store_u16(index + tiled_index::version, 2);
    store_u16(index + tiled_index::header_size_field, tiled_index::header_size);
    store_u16(index + tiled_index::tile_width, static_cast<std::uint16_t>(tiles.tile_width));
    store_u16(index + tiled_index::tile_height, static_cast<std::uint16_t>(tiles.tile_height));
    // The index header holds the tile size, the counts and the compression kind; variable entries,
    // group entries and chunk entries then follow back to back from header_size.
    store_u16(index + tiled_index::group_count, static_cast<std::uint16_t>(groups.size()));
    index[tiled_index::variable_count] = static_cast<std::uint8_t>(table.size());
    index[tiled_index::compression] = static_cast<std::uint8_t>(format::Compression::zstd);
    store_u32(index + tiled_index::chunk_count, static_cast<std::uint32_t>(chunks.size()));
    std::uint8_t* entry = index + tiled_index::header_size;
    for (const auto& variable : table) {
        entry[tiled_index::variable_entry::variable_id] = variable.id;
        entry[tiled_index::variable_entry::predictor] =
            static_cast<std::uint8_t>(variable.predictor);
        entry += tiled_index::variable_entry_size;
    }
    for (const auto& group : groups) {
        group.pack(std::span<std::uint8_t, tiled_index::group_entry_size>(
            entry, tiled_index::group_entry_size));
        entry += tiled_index::group_entry_size;
    }
    std::uint8_t* data = p + layout.data_offset;
    // Each chunk entry and its payload advance together, so a chunk's data starts at data_offset
    // plus the lengths of all the chunks before it.
    for (const auto& chunk : chunks) {
        store_u32(entry + tiled_index::chunk_entry::compressed_length, chunk.compressed_length);
        store_u32(entry + tiled_index::chunk_entry::crc32, chunk.crc32);
        entry += tiled_index::chunk_entry_size;
        data = std::copy(chunk.bytes.begin(), chunk.bytes.end(), data);
    }
    return file;
}

// Decodes every plane of the written bytes, which checks every chunk's CRC-32.
EncodeResult<void> read_back(std::span<const std::uint8_t> file,
                             std::span<const VariableEntry> table,
                             std::span<const std::uint16_t> frame_offsets) {
    // Parses the in-memory bytes that were just written, not the file on disk.
    auto bundle = decode::Bundle::open(file);
    if (!bundle) return conversion_error("read-back parse failed: {}", bundle.error());
    for (const auto& variable : table) {
        // Every variable is decoded at every frame offset of the axis.
        for (const auto offset : frame_offsets) {
            if (auto plane = bundle->decode_frame(offset, variable.id); !plane)
                return conversion_error("read-back decode failed for variable {} at offset {}: {}",
                                        variable.id, offset, plane.error());
        }
    }
    return {};
}

}  // namespace

EncodeResult<json::Value> write_container(const ContainerRequest& request) {
    KIV_ASSIGN_OR_RETURN(auto tiles, tile_geometry(request));
    const auto table = variable_table(request.description.variables());
    const auto& frame_offsets = request.description.time().frame_offsets;

    // Chunks are cut before the table and the groups are checked; cut_chunks catches a group
    // reaching past the axis itself, so no frame outside the axis is read.
    KIV_ASSIGN_OR_RETURN(auto chunks, cut_chunks(request, tiles, table));
    const std::size_t chunk_count = chunks.size();
    log_info(request.verbose, "compressing {} {} chunks at zstd level {}", chunk_count,
             request.bundle_id, request.level);
    // Compression replaces each chunk's bytes in place through the pool.
    KIV_ASSIGN_OR_RETURN(chunks, compress_all(std::move(chunks), request.level, request.pool));

    const std::string metadata = json::to_compact_json(request.description.document());
    // These checks and plan_layout run before any byte is laid out, so a failure writes nothing.
    KIV_TRY(check_variable_table(table));
    KIV_TRY(check_groups(request.groups, frame_offsets.size()));
    KIV_ASSIGN_OR_RETURN(auto layout, plan_layout(metadata.size(), table.size(),
                                                  request.groups.size(), tiles.count(), chunks));
    auto file = lay_out(layout, metadata, tiles, table, request.groups, chunks);
    // The file now holds copies of the chunk bytes, so the chunk buffers are released before the
    // write and the read-back.
    chunks.clear();
    chunks.shrink_to_fit();

    // The file is written at output.written, while the log messages and the result name
    // output.published.
    KIV_TRY(write_atomic(request.output.written, file));
    const std::string published = request.output.published.string();
    log_progress(request.verbose, "file-written",
                 {{"path", published},
                  {"bytes", file.size()},
                  {"bundle", request.bundle_id},
                  {"kind", "container"}},
                 "wrote {} ({:.2f} MB)", published, static_cast<double>(file.size()) / 1e6);

    // The read-back runs after write_atomic, on the same bytes that were written.
    KIV_TRY(read_back(file, table, frame_offsets));
    log_info(request.verbose, "verified {} {} chunks by full read-back decode", chunk_count,
             request.bundle_id);

    json::Value result = json::Value::object();
    result["variable"] = request.bundle_id;
    result["output"] = request.output.published.string();
    result["byteLength"] = file.size();
    // This CRC-32 covers the whole file, unlike the per-chunk CRCs stored in the index.
    result["crc32"] = format::crc32_hex(file);
    return result;
}

}  // namespace kiv
