#pragma once

// The JSON documents of a store, as values whose key order is the document's.
// Serialized with json::to_pretty_json they are the store's exact bytes.

#include <span>
#include <string>
#include <string_view>

#include "format/json.hpp"
#include "zarr/coordinates.hpp"
#include "zarr/geometry.hpp"

namespace kiv::zarr {

// The version of this store profile, written as the root's `kiv_profile`.
inline constexpr int kProfileVersion = 1;

// A variable array's document. `variable` is the variable's object from the
// metadata document (its quantization gives fill_value, _FillValue and, when
// linear, scale_factor and add_offset); `predictor` is "previous" or "raw";
// `delta_codec` puts kiv.delta at the head of the inner chain.
json::Value array_document(const Geometry& geometry, const json::Value& variable,
                           std::string_view predictor, bool delta_codec);

// A coordinate array's document: `length` values; `run_time` is the metadata's
// runTime text (used by the time array's units).
json::Value coordinate_document(Coordinate coordinate, std::uint64_t length,
                                std::string_view run_time);

// One array of the store and its document, for the root's consolidated metadata.
struct NamedDocument {
    std::string name;
    json::Value document;
};

// The root group: the metadata document as the `kiv` attribute, the profile
// version, and every array's document inline, in the order given (variables in
// the metadata's order, then time, latitude, longitude).
json::Value group_document(const json::Value& metadata, std::span<const NamedDocument> arrays);

}  // namespace kiv::zarr
