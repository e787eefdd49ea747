#pragma once

// Reader of a variable array's document: which arrays the store profile reads.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/json_value.hpp"
#include "zarr/result.hpp"

namespace kiv::zarr {

// A variable array as the profile reads it; all counts are 32-bit.
struct ZarrArray {
    std::uint32_t frames = 0;         // F = shape[0]
    std::uint32_t height = 0;         // H = shape[1]
    std::uint32_t width = 0;          // W = shape[2]
    std::uint32_t time_chunk = 0;     // T = inner chunk_shape[0]
    std::uint32_t chunk_height = 0;   // ch
    std::uint32_t chunk_width = 0;    // cw
    std::uint32_t chunk_rows = 0;     // ceil(H / ch)
    std::uint32_t chunk_columns = 0;  // ceil(W / cw)
    std::uint32_t chunks_per_time_chunk = 0;
    std::uint32_t time_chunks = 0;       // ceil(F / T)
    std::uint32_t shard_frames = 0;      // S = outer chunk_shape[0]
    std::uint32_t time_shards = 0;       // ceil(F / S)
    std::uint32_t chunks_per_shard = 0;  // (S / T) * chunks_per_time_chunk
    std::uint8_t fill = 0;
    bool delta = false;        // the inner chain begins with kiv.delta
    bool index_at_end = true;  // index_location "end" (or absent)

    friend bool operator==(const ZarrArray&, const ZarrArray&) = default;
};

Result<ZarrArray> parse_array_metadata(std::string_view text);

// Three positive integers ("{label} must list 3 entries", "{label} must be positive integers").
Result<std::array<std::uint64_t, 3>> positive_ints(const json::Value& value,
                                                   std::string_view label);
// The `name` of every codec object in a list ("{label} must be a list", "{label} entry is not an
// object").
Result<std::vector<std::string>> codec_names(const json::Value& value, std::string_view label);

}  // namespace kiv::zarr
