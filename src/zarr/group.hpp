#pragma once

// Reader of the root group's document.

#include <cstdint>
#include <string>
#include <string_view>

#include "zarr/bundle_metadata.hpp"
#include "zarr/result.hpp"

namespace kiv::zarr {

struct ZarrGroup {
    BundleMetadata metadata;    // the parsed `kiv` attribute
    std::string text;           // the `kiv` attribute serialized again in the compact form
    std::uint64_t profile = 0;  // `kiv_profile`
};

Result<ZarrGroup> parse_group_metadata(std::string_view text);

}  // namespace kiv::zarr
