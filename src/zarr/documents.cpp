/*
 * Builds the Zarr v3 JSON documents of a store as json::Value trees, inserting keys in the order
 * they are to be written. A variable array has one outer chunk covering the whole array rounded up
 * to whole chunks. That chunk is sharded into T x ch x cw inner chunks coded by an optional
 * kiv.delta, then bytes, then zstd, with a crc32c-checked index at the end. Coordinate arrays are
 * one uncompressed little-endian chunk each. The group document embeds the metadata, the profile
 * version and every array document, so the root alone describes the store.
 */
#include "zarr/documents.hpp"

#include <fmt/format.h>

#include "zarr/json_fields.hpp"

namespace kiv::zarr {
namespace {

using json::Value;

// The extents go into a JSON array in (time, row, column) order.
Value shape_of(const std::array<std::uint64_t, 3>& extents) {
    return Value::array({extents[0], extents[1], extents[2]});
}

// Builds a codec or grid object holding only its name. The overload below appends configuration
// after it, so name is always the first key.
Value named(std::string_view name) {
    Value codec = Value::object();
    codec["name"] = name;
    return codec;
}

Value named(std::string_view name, Value configuration) {
    Value codec = named(name);
    codec["configuration"] = std::move(configuration);
    return codec;
}

Value regular_grid(Value chunk_shape) {
    Value configuration = Value::object();
    configuration["chunk_shape"] = std::move(chunk_shape);
    return named("regular", std::move(configuration));
}

Value little_endian_bytes() {
    Value configuration = Value::object();
    configuration["endian"] = "little";
    return named("bytes", std::move(configuration));
}

// The value at key, or null when the object lacks it.
Value member(const Value& object, std::string_view key) {
    const Value* value = field(object, key);
    // Returns a copy, or null when the key is missing. Nested calls on that null keep yielding
    // null, so member(member(v, "quantization"), k) never fails.
    return value != nullptr ? *value : Value(nullptr);
}

// kiv.delta works on the uint8 array along axis 0 (time), so it comes before the bytes codec that
// serializes the array.
Value inner_codecs(bool delta_codec) {
    Value codecs = Value::array();
    if (delta_codec) {
        Value axis = Value::object();
        axis["axis"] = 0;
        codecs.push_back(named("kiv.delta", std::move(axis)));
    }
    codecs.push_back(named("bytes"));
    Value zstd = Value::object();
    zstd["level"] = 15;
    zstd["checksum"] = true;
    codecs.push_back(named("zstd", std::move(zstd)));
    return codecs;
}

Value sharding_codec(const Geometry& geometry, bool delta_codec) {
    Value configuration = Value::object();
    // The inner chunk is T x ch x cw, while the outer grid at array_document uses shard_shape.
    configuration["chunk_shape"] = shape_of(geometry.chunk_shape());
    configuration["codecs"] = inner_codecs(delta_codec);
    configuration["index_codecs"] = Value::array({little_endian_bytes(), named("crc32c")});
    // Places the index and its CRC after the chunk data, matching the shard layout.
    configuration["index_location"] = "end";
    return named("sharding_indexed", std::move(configuration));
}

// Keeps the whole variable object under kiv. For linear quantization it adds scale_factor and
// add_offset copied from scale and offset. _FillValue is null when nodataCode is absent.
Value variable_attributes(const Value& variable, std::string_view predictor) {
    const Value quantization = member(variable, "quantization");
    Value kiv = Value::object();
    kiv["variable"] = variable;
    kiv["predictor"] = predictor;
    Value attributes = Value::object();
    attributes["kiv"] = std::move(kiv);
    // A missing quantization or type yields null, which is not equal to "linear", so no scale
    // attributes are written.
    if (member(quantization, "type") == "linear") {
        attributes["scale_factor"] = member(quantization, "scale");
        attributes["add_offset"] = member(quantization, "offset");
    }
    attributes["_FillValue"] = member(quantization, "nodataCode");
    return attributes;
}

}  // namespace

Value array_document(const Geometry& geometry, const Value& variable, std::string_view predictor,
                     bool delta_codec) {
    Value document = Value::object();
    document["zarr_format"] = 3;
    document["node_type"] = "array";
    document["shape"] = shape_of(geometry.shape());
    document["data_type"] = "uint8";
    // The outer chunk covers the whole array, so every variable array has exactly one shard. For
    // example, 7 frames with T 6 give a time extent of 12.
    document["chunk_grid"] = regular_grid(shape_of(geometry.shard_shape()));
    document["chunk_key_encoding"] = named("default");
    // fill_value is null when the variable has no quantization or no nodataCode.
    document["fill_value"] = member(member(variable, "quantization"), "nodataCode");
    document["codecs"] = Value::array({sharding_codec(geometry, delta_codec)});
    document["attributes"] = variable_attributes(variable, predictor);
    document["dimension_names"] = Value::array({"time", "latitude", "longitude"});
    return document;
}

Value coordinate_document(Coordinate coordinate, std::uint64_t length, std::string_view run_time) {
    const std::string_view name = coordinate_name(coordinate);
    Value attributes = Value::object();
    switch (coordinate) {
        case Coordinate::time:
            // run_time is written verbatim after "seconds since ".
            attributes["units"] = fmt::format("seconds since {}", run_time);
            attributes["calendar"] = "proleptic_gregorian";
            attributes["standard_name"] = "time";
            break;
        case Coordinate::latitude:
            attributes["units"] = "degrees_north";
            attributes["standard_name"] = "latitude";
            break;
        case Coordinate::longitude:
            attributes["units"] = "degrees_east";
            attributes["standard_name"] = "longitude";
            break;
    }
    const bool is_time = coordinate == Coordinate::time;
    Value document = Value::object();
    document["zarr_format"] = 3;
    document["node_type"] = "array";
    document["shape"] = Value::array({length});
    // int32 for time and float64 for the axes match the bytes that coordinate_chunk writes.
    document["data_type"] = is_time ? "int32" : "float64";
    // One chunk holds all length values, so each coordinate has the single chunk file c/0.
    document["chunk_grid"] = regular_grid(Value::array({length}));
    document["chunk_key_encoding"] = named("default");
    // NaN is written as the string form Zarr v3 uses for floating-point fill values.
    document["fill_value"] = is_time ? Value(0) : Value("NaN");
    document["codecs"] = Value::array({little_endian_bytes()});
    document["attributes"] = std::move(attributes);
    document["dimension_names"] = Value::array({name});
    return document;
}

Value group_document(const Value& metadata, std::span<const NamedDocument> arrays) {
    Value attributes = Value::object();
    attributes["kiv"] = metadata;
    attributes["kiv_profile"] = kProfileVersion;
    Value consolidated = Value::object();
    consolidated["kind"] = "inline";
    // must_understand false lets readers that do not know consolidated metadata still open the
    // group.
    consolidated["must_understand"] = false;
    Value documents = Value::object();
    // Documents are keyed by array name and inserted in the span's order.
    for (const NamedDocument& array : arrays) documents[array.name] = array.document;
    consolidated["metadata"] = std::move(documents);
    Value document = Value::object();
    document["zarr_format"] = 3;
    document["node_type"] = "group";
    document["attributes"] = std::move(attributes);
    document["consolidated_metadata"] = std::move(consolidated);
    return document;
}

}  // namespace kiv::zarr
