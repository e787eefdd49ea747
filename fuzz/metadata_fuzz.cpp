// Arbitrary bytes through the metadata reader: it must answer with a record or
// one of its messages, never crash. An accepted record must be self-consistent.
#include <cstdint>
#include <cstdlib>

#include "decode/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto metadata = kiv::decode::parse_metadata({data, size});
    if (!metadata) return 0;
    const bool consistent =
        metadata->frame_offsets.size() == metadata->frame_count &&
        metadata->plane_length == std::uint64_t{metadata->width} * metadata->height &&
        !metadata->variable_ids.empty() && metadata->text.size() == size;
    if (!consistent) std::abort();
    return 0;
}
