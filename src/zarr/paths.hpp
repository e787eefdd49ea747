#pragma once

// Paths inside a store directory, relative to its root ("/" separated).

#include <string>
#include <string_view>

namespace kiv::zarr {

// Every node's document is named zarr.json; the root group's sits at the top.
inline constexpr std::string_view kDocumentName = "zarr.json";

inline std::string array_document_path(std::string_view array) {
    return std::string(array) + "/zarr.json";
}
// The one shard of a variable array (chunk key encoding "default", separator "/").
inline std::string shard_path(std::string_view variable) {
    return std::string(variable) + "/c/0/0/0";
}
// The one chunk of a coordinate array.
inline std::string coordinate_chunk_path(std::string_view coordinate) {
    return std::string(coordinate) + "/c/0";
}

}  // namespace kiv::zarr
