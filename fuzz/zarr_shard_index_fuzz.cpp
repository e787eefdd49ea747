// The first two bytes give the expected chunk count, the rest is the index. An
// accepted index must encode back to exactly the bytes it was read from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zarr/shard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t count = data[0] | (std::uint64_t{data[1]} << 8);
    const std::span<const std::uint8_t> index(data + 2, size - 2);
    const auto entries = kiv::zarr::parse_shard_index(index, count);
    if (!entries) return 0;
    if (entries->size() != count) std::abort();
    const auto encoded = kiv::zarr::encode_shard_index(*entries);
    if (!std::equal(encoded.begin(), encoded.end(), index.begin(), index.end())) std::abort();
    return 0;
}
