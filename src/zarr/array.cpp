/*
 * Validates a Zarr v3 array metadata document against a narrow profile and reduces it to a
 * ZarrArray of 32-bit counts. parse_array_metadata parses the JSON and then checks the format,
 * type, shape, chunk grid, key encoding, fill and the single sharding codec with its inner and
 * index chains. Each helper returns its first failure as the result. Only after every check passes
 * does it derive tile and shard counts and narrow them to 32 bits. The order of the checks decides
 * which message a document with several faults receives.
 */
#include "zarr/array.hpp"

#include <limits>

#include "format/integer_division.hpp"
#include "zarr/json_fields.hpp"

namespace kiv::zarr {
namespace {

using format::ceil_div;

using Extents = std::array<std::uint64_t, 3>;

// 2^32: every extent and count must stay strictly below this to fit a uint32_t.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

// Three positive integers that the 32-bit record can hold.
Result<Extents> extents(const json::Value& value, std::string_view label) {
    KIV_ASSIGN_OR_RETURN(const Extents ints, positive_ints(value, label));
    for (const std::uint64_t extent : ints)
        if (extent >= kU32Limit) return fail("{} exceeds the 32-bit range of this profile", label);
    return ints;
}

Result<Extents> outer_chunk_shape(const json::Value& document) {
    const json::Value* grid = field(document, "chunk_grid");
    if (grid == nullptr || !grid->is_object()) return fail("chunk grid missing");
    // The outer chunk shape read here becomes the shard shape that is later checked against the
    // tiles.
    if (!is_string_equal(field(grid, "name"), "regular")) return fail("chunk grid must be regular");
    const json::Value* shape = field(field(grid, "configuration"), "chunk_shape");
    if (shape == nullptr) return fail("chunk shape missing");
    return extents(*shape, "chunk shape");
}

Result<void> check_chunk_key_encoding(const json::Value& document) {
    const json::Value* encoding = field(document, "chunk_key_encoding");
    if (encoding == nullptr || !encoding->is_object()) return fail("chunk key encoding missing");
    if (!is_string_equal(field(encoding, "name"), "default"))
        return fail("chunk key encoding must be default");
    const json::Value* separator = field(field(encoding, "configuration"), "separator");
    // An absent or non-string separator passes; only a string other than "/" is refused.
    if (separator != nullptr && separator->is_string() && *separator != "/")
        return fail("chunk key separator must be /");
    return {};
}

Result<std::uint8_t> fill_code(const json::Value& document) {
    const json::Value* fill = field(document, "fill_value");
    // Requires an integer from 0 to 255 so the code fits the uint8 data type: 256 fails.
    if (!is_integer(fill) || fill->as_uint64() > 255)
        return fail("fill value must be a uint8 code");
    return static_cast<std::uint8_t>(fill->as_uint64());
}

// The single sharding codec's configuration.
Result<const json::Value*> sharding_configuration(const json::Value& document) {
    const json::Value* codecs = field(document, "codecs");
    if (codecs == nullptr) return fail("codecs missing");
    KIV_ASSIGN_OR_RETURN(const auto names, codec_names(*codecs, "codecs"));
    // A list that has the sharding codec plus any other codec, or no codec at all, fails here, so
    // codecs->at(0) below always names sharding_indexed.
    if (names != std::vector<std::string>{"sharding_indexed"})
        return fail("array must carry exactly one sharding_indexed codec");
    const json::Value* configuration = field(&codecs->at(0), "configuration");
    if (configuration == nullptr || !configuration->is_object())
        return fail("sharding configuration missing");
    return configuration;
}

// Whether the inner chain begins with kiv.delta.
Result<bool> inner_chain(const json::Value& sharding) {
    const json::Value* codecs = field(sharding, "codecs");
    if (codecs == nullptr) return fail("inner codecs missing");
    KIV_ASSIGN_OR_RETURN(const auto names, codec_names(*codecs, "inner codecs"));
    // Exactly two chains are read: bytes then zstd, which gives false, or that chain preceded by
    // kiv.delta along axis 0, which gives true.
    if (names == std::vector<std::string>{"bytes", "zstd"}) return false;
    if (names == std::vector<std::string>{"kiv.delta", "bytes", "zstd"}) {
        if (!is_integer_equal(field(field(&codecs->at(0), "configuration"), "axis"), 0))
            return fail("kiv.delta must run along axis 0");
        return true;
    }
    return fail("inner codec chain is not one this profile reads");
}

Result<void> check_index_codecs(const json::Value& sharding) {
    const json::Value* codecs = field(sharding, "index_codecs");
    if (codecs == nullptr) return fail("index codecs missing");
    KIV_ASSIGN_OR_RETURN(const auto names, codec_names(*codecs, "index codecs"));
    if (names != std::vector<std::string>{"bytes", "crc32c"})
        return fail("index codecs must be [bytes, crc32c]");
    const json::Value* endian = field(field(&codecs->at(0), "configuration"), "endian");
    // As with the separator, a missing or non-string endian passes.
    if (endian != nullptr && endian->is_string() && *endian != "little")
        return fail("shard index must be little-endian");
    return {};
}

Result<bool> index_at_end(const json::Value& sharding) {
    const json::Value* location = field(sharding, "index_location");
    // A missing or non-string index_location means the index sits at the end of the shard.
    if (location == nullptr || !location->is_string()) return true;
    const std::string& text = location->as_string();
    if (text == "end") return true;
    if (text == "start") return false;
    return fail("unknown index location {}", text);
}

}  // namespace

Result<Extents> positive_ints(const json::Value& value, std::string_view label) {
    if (!value.is_array() || value.size() != 3) return fail("{} must list {} entries", label, 3);
    Extents out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const json::Value& element = value[i];
        // Zero is refused here alongside non-unsigned numbers, so [0, 10, 10] fails.
        if (!element.is_number_unsigned() || element.as_uint64() == 0)
            return fail("{} must be positive integers", label);
        out[i] = element.as_uint64();
    }
    return out;
}

Result<std::vector<std::string>> codec_names(const json::Value& value, std::string_view label) {
    if (!value.is_array()) return fail("{} must be a list", label);
    std::vector<std::string> names;
    names.reserve(value.size());
    for (const json::Value& codec : value.elements()) {
        const json::Value* name = field(codec, "name");
        // Each entry must carry a string name. The names keep the list's order, and callers
        // compare them exactly.
        if (name == nullptr || !name->is_string()) return fail("{} entry is not an object", label);
        names.push_back(name->as_string());
    }
    return names;
}

Result<ZarrArray> parse_array_metadata(std::string_view text) {
    const auto parsed = parse(text);
    if (!parsed) return fail("array metadata is not valid JSON");
    const json::Value& document = *parsed;
    if (!is_integer_equal(field(document, "zarr_format"), 3) ||
        !is_string_equal(field(document, "node_type"), "array"))
        return fail("not a Zarr v3 array");
    if (!is_string_equal(field(document, "data_type"), "uint8"))
        return fail("array data type must be uint8");

    const json::Value* shape_value = field(document, "shape");
    if (shape_value == nullptr) return fail("array shape missing");
    KIV_ASSIGN_OR_RETURN(const Extents shape, extents(*shape_value, "array shape"));
    KIV_ASSIGN_OR_RETURN(const Extents outer, outer_chunk_shape(document));
    KIV_TRY(check_chunk_key_encoding(document));
    KIV_ASSIGN_OR_RETURN(const std::uint8_t fill, fill_code(document));

    KIV_ASSIGN_OR_RETURN(const json::Value* sharding, sharding_configuration(document));
    const json::Value* inner_value = field(*sharding, "chunk_shape");
    if (inner_value == nullptr) return fail("inner chunk shape missing");
    KIV_ASSIGN_OR_RETURN(const Extents inner, extents(*inner_value, "inner chunk shape"));
    KIV_ASSIGN_OR_RETURN(const bool delta, inner_chain(*sharding));
    KIV_TRY(check_index_codecs(*sharding));
    KIV_ASSIGN_OR_RETURN(const bool at_end, index_at_end(*sharding));

    const auto [frames, height, width] = shape;
    const auto [time_chunk, chunk_height, chunk_width] = inner;
    const auto [shard_frames, shard_height, shard_width] = outer;
    // Worked example: shape [10, 100, 150], inner [4, 64, 64], outer [8, 128, 192]. Here
    // chunk_rows = ceil(100 / 64) = 2 and chunk_columns = ceil(150 / 64) = 3. The shard must then
    // be 64 * 2 = 128 by 64 * 3 = 192, which is the whole grid padded to whole tiles, and 8 % 4 =
    // 0 passes.
    const std::uint64_t chunk_rows = ceil_div(height, chunk_height);
    const std::uint64_t chunk_columns = ceil_div(width, chunk_width);
    if (shard_frames % time_chunk != 0 || shard_height != chunk_height * chunk_rows ||
        shard_width != chunk_width * chunk_columns)
        return fail("outer chunk must be whole time chunks of whole tiles");
    const std::uint64_t chunks_per_time_chunk =
        chunk_rows * chunk_columns;  // each factor < 2^32: no wrap
    // The shard count multiplies the frame ratio by a product that can approach 2^64, so it is
    // formed in 128 bits before the range check. In the example, (8 / 4) * 6 = 12.
    const unsigned __int128 chunks_per_shard =
        static_cast<unsigned __int128>(shard_frames / time_chunk) * chunks_per_time_chunk;
    if (chunks_per_time_chunk >= kU32Limit || chunks_per_shard >= kU32Limit)
        return fail("shard chunk count exceeds the 32-bit range of this profile");

    ZarrArray array;
    // Every value cast from here on is below 2^32, either by the checks above or because a
    // ceil_div result is at most its dividend, so the narrowing loses nothing.
    array.frames = static_cast<std::uint32_t>(frames);
    array.height = static_cast<std::uint32_t>(height);
    array.width = static_cast<std::uint32_t>(width);
    array.time_chunk = static_cast<std::uint32_t>(time_chunk);
    array.chunk_height = static_cast<std::uint32_t>(chunk_height);
    array.chunk_width = static_cast<std::uint32_t>(chunk_width);
    array.chunk_rows = static_cast<std::uint32_t>(chunk_rows);
    array.chunk_columns = static_cast<std::uint32_t>(chunk_columns);
    array.chunks_per_time_chunk = static_cast<std::uint32_t>(chunks_per_time_chunk);
    // In the example, ceil(10 / 4) = 3 time chunks and ceil(10 / 8) = 2 time shards; the last of
    // each runs partly past the array's frames.
    array.time_chunks = static_cast<std::uint32_t>(ceil_div(frames, time_chunk));
    array.shard_frames = static_cast<std::uint32_t>(shard_frames);
    array.time_shards = static_cast<std::uint32_t>(ceil_div(frames, shard_frames));
    array.chunks_per_shard = static_cast<std::uint32_t>(chunks_per_shard);
    array.fill = fill;
    array.delta = delta;
    array.index_at_end = at_end;
    return array;
}

}  // namespace kiv::zarr
