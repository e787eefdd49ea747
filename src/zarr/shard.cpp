/*
 * Writes and reads the shard index: 16 bytes per chunk, then a CRC-32C over the entries alone. An
 * absent chunk is written as two kAbsentChunk fields, and reading maps that pair back to nullopt.
 * Reading refuses a wrong size, a CRC mismatch, values at or above 2^53 and zero lengths.
 */
#include "zarr/shard.hpp"

#include "format/format.hpp"
#include "zarr/crc32c.hpp"

namespace kiv::zarr {

using format::load_u32;
using format::load_u64;

std::vector<std::uint8_t> encode_shard_index(std::span<const IndexEntry> entries) {
    std::vector<std::uint8_t> out(shard_index_size(entries.size()));
    std::uint8_t* p = out.data();
    for (const IndexEntry& entry : entries) {
        format::store_u64(p, entry ? entry->offset : kAbsentChunk);
        format::store_u64(p + 8, entry ? entry->length : kAbsentChunk);
        p += 16;
    }
    // p is now at the last four bytes. The CRC covers only entries.size() x 16 bytes.
    format::store_u32(p, crc32c({out.data(), entries.size() * 16}));
    return out;
}

Result<std::vector<IndexEntry>> parse_shard_index(std::span<const std::uint8_t> bytes,
                                                  std::uint64_t chunk_count) {
    // In 128 bits so that a huge count cannot wrap onto the actual length.
    const unsigned __int128 expected = static_cast<unsigned __int128>(chunk_count) * 16 + 4;
    // For example, a chunk_count of 2 needs exactly 36 bytes.
    if (bytes.size() != expected)
        return fail("shard index is {} bytes, not {}", bytes.size(), expected);
    const std::size_t entry_bytes = bytes.size() - 4;
    if (load_u32(bytes.data() + entry_bytes) != crc32c(bytes.first(entry_bytes)))
        return fail("shard index CRC-32C mismatch");
    std::vector<IndexEntry> entries;
    entries.reserve(chunk_count);
    for (std::size_t at = 0; at < entry_bytes; at += 16) {
        const std::uint64_t offset = load_u64(bytes.data() + at);
        const std::uint64_t length = load_u64(bytes.data() + at + 8);
        // Only a pair with both fields all ones means absent. A single all-ones field is refused
        // by the range check below.
        if (offset == kAbsentChunk && length == kAbsentChunk) {
            entries.emplace_back(std::nullopt);
            continue;
        }
        if (offset >= kSafeIntegerLimit || length >= kSafeIntegerLimit)
            return fail("shard index entry exceeds the safe integer range");
        // A present chunk must be non-empty.
        if (length == 0) return fail("shard index names an empty chunk");
        entries.emplace_back(ChunkRange{offset, length});
    }
    return entries;
}

}  // namespace kiv::zarr
