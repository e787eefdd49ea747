// Arbitrary text through the store's metadata reader: a record or a message,
// never a crash. An accepted record has at least one variable and a frame axis.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zarr/bundle_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto metadata =
        kiv::zarr::parse_bundle_metadata({reinterpret_cast<const char*>(data), size});
    if (!metadata) return 0;
    if (metadata->variables.empty() || metadata->frame_offsets.empty()) std::abort();
    for (const auto& variable : metadata->variables)
        if (variable.numeric_id == 0) std::abort();
    return 0;
}
