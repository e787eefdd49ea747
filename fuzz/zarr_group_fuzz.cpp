// Arbitrary text through the root-group reader: a record or a message, never a
// crash. An accepted group's metadata text must read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zarr/group.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto group = kiv::zarr::parse_group_metadata({reinterpret_cast<const char*>(data), size});
    if (!group) return 0;
    const auto again = kiv::zarr::parse_bundle_metadata(group->text);
    if (group->profile == 0 || !again ||
        again->variables.size() != group->metadata.variables.size() ||
        again->frame_offsets != group->metadata.frame_offsets)
        std::abort();
    return 0;
}
