#include "zarr/shard.hpp"

#include "zarr/crc32c.hpp"

namespace kiv::zarr {
namespace {

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get_le(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

}  // namespace

std::vector<std::uint8_t> encode_shard_index(std::span<const IndexEntry> entries) {
    std::vector<std::uint8_t> out;
    out.reserve(shard_index_size(entries.size()));
    for (const IndexEntry& entry : entries) {
        put_le(out, entry ? entry->offset : kAbsentChunk, 8);
        put_le(out, entry ? entry->length : kAbsentChunk, 8);
    }
    put_le(out, crc32c(out), 4);
    return out;
}

Result<std::vector<IndexEntry>> parse_shard_index(std::span<const std::uint8_t> bytes, std::uint64_t chunk_count) {
    // In 128 bits so that a huge count cannot wrap onto the actual length.
    const unsigned __int128 expected = static_cast<unsigned __int128>(chunk_count) * 16 + 4;
    if (bytes.size() != expected) return fail("shard index is {} bytes, not {}", bytes.size(), expected);
    const std::size_t entry_bytes = bytes.size() - 4;
    if (get_le(bytes.data() + entry_bytes, 4) != crc32c(bytes.first(entry_bytes)))
        return fail("shard index CRC-32C mismatch");
    std::vector<IndexEntry> entries;
    entries.reserve(chunk_count);
    for (std::size_t at = 0; at < entry_bytes; at += 16) {
        const std::uint64_t offset = get_le(bytes.data() + at, 8);
        const std::uint64_t length = get_le(bytes.data() + at + 8, 8);
        if (offset == kAbsentChunk && length == kAbsentChunk) {
            entries.emplace_back(std::nullopt);
            continue;
        }
        if (offset >= kSafeIntegerLimit || length >= kSafeIntegerLimit)
            return fail("shard index entry exceeds the safe integer range");
        if (length == 0) return fail("shard index names an empty chunk");
        entries.emplace_back(ChunkRange{offset, length});
    }
    return entries;
}

}  // namespace kiv::zarr
