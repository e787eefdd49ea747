#pragma once

// The shard file of a variable array: compressed chunks back to back from
// offset 0, then the index: one (offset u64, length u64) little-endian entry per
// chunk in C order, then the CRC-32C of the entries as a little-endian u32.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zarr/result.hpp"

namespace kiv::zarr {

// A present chunk's byte range in the shard file.
struct ChunkRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// An index entry: a present chunk, or none (an absent chunk reads as all fill value).
using IndexEntry = std::optional<ChunkRange>;

// Both numbers of an absent entry.
inline constexpr std::uint64_t kAbsentChunk = 0xFFFFFFFFFFFFFFFFull;
// Offsets and lengths stay below 2^53 so that a double holds them exactly.
inline constexpr std::uint64_t kSafeIntegerLimit = 1ull << 53;

inline constexpr std::size_t shard_index_size(std::uint64_t chunk_count) {
    return 16 * chunk_count + 4;
}

// The index bytes for these entries, checksum included.
std::vector<std::uint8_t> encode_shard_index(std::span<const IndexEntry> entries);

// Reads and checks the index of a shard of `chunk_count` chunks. It does not
// compare the ranges with the shard's size or with each other.
Result<std::vector<IndexEntry>> parse_shard_index(std::span<const std::uint8_t> bytes,
                                                  std::uint64_t chunk_count);

}  // namespace kiv::zarr
