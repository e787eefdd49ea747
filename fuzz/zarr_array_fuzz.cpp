// Arbitrary text through the array-document reader: a record or a message,
// never a crash. An accepted record must describe a shard of whole chunks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zarr/array.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto array = kiv::zarr::parse_array_metadata({reinterpret_cast<const char*>(data), size});
    if (!array) return 0;
    const auto& a = *array;
    const bool consistent =
        a.frames > 0 && a.time_chunk > 0 && a.chunk_height > 0 && a.chunk_width > 0 &&
        a.shard_frames % a.time_chunk == 0 &&
        std::uint64_t{a.chunk_rows} * a.chunk_height >= a.height &&
        std::uint64_t{a.chunk_columns} * a.chunk_width >= a.width &&
        a.chunks_per_time_chunk == std::uint64_t{a.chunk_rows} * a.chunk_columns &&
        a.chunks_per_shard ==
            std::uint64_t{a.shard_frames / a.time_chunk} * a.chunks_per_time_chunk;
    if (!consistent) std::abort();
    return 0;
}
