#pragma once

// Chunking of every variable array of one store: one shard per array, made of
// whole time chunks of whole tiles, chunks in C order (time, row, column).

#include <array>
#include <cstddef>
#include <cstdint>

#include "format/integer_division.hpp"

namespace kiv::zarr {

// A chunk's place in the chunk grid.
struct ChunkPosition {
    std::uint64_t time_chunk = 0;
    std::uint64_t row = 0;
    std::uint64_t column = 0;

    friend bool operator==(const ChunkPosition&, const ChunkPosition&) = default;
};

// Where one code lies: the chunk's index in its shard and the element within the chunk.
struct CodeLocation {
    std::uint64_t chunk = 0;
    std::uint64_t element = 0;

    friend bool operator==(const CodeLocation&, const CodeLocation&) = default;
};

// Every count is >= 1; the factories below guarantee it for valid inputs.
struct Geometry {
    std::uint64_t frames = 0;        // F
    std::uint64_t height = 0;        // H, grid rows
    std::uint64_t width = 0;         // W, grid columns
    std::uint64_t time_chunk = 0;    // T, frames per chunk
    std::uint64_t chunk_height = 0;  // ch
    std::uint64_t chunk_width = 0;   // cw

    // Tiled store: six frames of one tile per chunk, the tile clamped to the grid.
    static Geometry tiled(std::uint64_t frames, std::uint64_t height, std::uint64_t width,
                          std::uint64_t tile_width, std::uint64_t tile_height);
    // Series store: the whole time axis of one block per chunk, the block unclamped.
    static Geometry series(std::uint64_t frames, std::uint64_t height, std::uint64_t width,
                           std::uint64_t block_width, std::uint64_t block_height);

    // All six counts are at least 1 (a zero tile or block gives an invalid geometry).
    bool valid() const {
        return frames > 0 && height > 0 && width > 0 && time_chunk > 0 && chunk_height > 0 &&
               chunk_width > 0;
    }

    std::uint64_t time_chunks() const { return format::ceil_div(frames, time_chunk); }
    std::uint64_t chunk_rows() const { return format::ceil_div(height, chunk_height); }
    std::uint64_t chunk_columns() const { return format::ceil_div(width, chunk_width); }
    std::uint64_t chunks_per_time_chunk() const { return chunk_rows() * chunk_columns(); }
    std::uint64_t chunks_per_shard() const { return time_chunks() * chunks_per_time_chunk(); }

    // Codes in one chunk: T x ch x cw, always full size.
    std::uint64_t chunk_length() const { return time_chunk * chunk_height * chunk_width; }
    std::uint64_t chunk_plane_length() const { return chunk_height * chunk_width; }

    // The array's outer chunk shape: the whole array rounded up to whole chunks.
    std::array<std::uint64_t, 3> shard_shape() const {
        return {time_chunks() * time_chunk, chunk_rows() * chunk_height,
                chunk_columns() * chunk_width};
    }
    std::array<std::uint64_t, 3> shape() const { return {frames, height, width}; }
    std::array<std::uint64_t, 3> chunk_shape() const {
        return {time_chunk, chunk_height, chunk_width};
    }

    // Index of a chunk in the shard (and its index entry).
    std::uint64_t chunk_index(const ChunkPosition& chunk) const {
        return (chunk.time_chunk * chunk_rows() + chunk.row) * chunk_columns() + chunk.column;
    }
    ChunkPosition chunk_position(std::uint64_t index) const {
        const std::uint64_t columns = chunk_columns();
        const std::uint64_t per_time = chunks_per_time_chunk();
        return {index / per_time, index % per_time / columns, index % columns};
    }
    // The chunk and element that hold frame t, row y, column x.
    CodeLocation locate(std::uint64_t t, std::uint64_t y, std::uint64_t x) const {
        return {
            chunk_index({t / time_chunk, y / chunk_height, x / chunk_width}),
            ((t % time_chunk) * chunk_height + y % chunk_height) * chunk_width + x % chunk_width};
    }

    friend bool operator==(const Geometry&, const Geometry&) = default;
};

}  // namespace kiv::zarr
