/*
 * Tests parse_array_metadata starting from the document array_document writes for a tiled
 * geometry. Each case applies one edit to a fresh copy, parses the pretty-printed text and checks
 * either the accepted fields or the exact refusal message. Separate tests cover text that is not a
 * valid array document, a chunk count past 32 bits, and the helpers codec_names and positive_ints.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/json_text.hpp"
#include "zarr/array.hpp"
#include "zarr/documents.hpp"

namespace kiv::zarr {
namespace {

using Edit = std::function<void(json::Value&)>;

json::Value tiled_document() {
    const json::Value variable = kiv::testing::json_value(
        R"({"numericId":1,"id":"tmp2m","quantization":{"type":"linear","offset":-40.0,"scale":0.5,
            "minimumCode":0,"maximumCode":200,"nodataCode":255}})");
    // Round trip through text so that integers are held as the reader holds them.
    return kiv::testing::json_value(json::to_pretty_json(
        array_document(Geometry::tiled(13, 721, 1440, 512, 256), variable, "previous", false)));
}

// Every call builds a new document, so an edit from one case never leaks into the next.
Result<ZarrArray> parse_edited(const Edit& edit) {
    json::Value document = tiled_document();
    edit(document);
    return parse_array_metadata(json::to_pretty_json(document));
}

// Assumes the sharding codec is the first entry of the outer codec list, as it is in the written
// document.
json::Value& sharding(json::Value& document) {
    return document["codecs"][0]["configuration"];
}

// The derived counts follow from 13 x 721 x 1440 cells with 6 x 256 x 512 chunks. ceil(721/256) =
// 3 rows and ceil(1440/512) = 3 columns give 9 chunks per time chunk. ceil(13/6) = 3 time chunks
// fit one 18-frame shard, which holds 27 chunks.
TEST(ArrayReader, AcceptsTheTiledExample) {
    const auto array = parse_edited([](json::Value&) {});
    ASSERT_TRUE(array) << array.error();
    const ZarrArray expected{.frames = 13,
                             .height = 721,
                             .width = 1440,
                             .time_chunk = 6,
                             .chunk_height = 256,
                             .chunk_width = 512,
                             .chunk_rows = 3,
                             .chunk_columns = 3,
                             .chunks_per_time_chunk = 9,
                             .time_chunks = 3,
                             .shard_frames = 18,
                             .time_shards = 1,
                             .chunks_per_shard = 27,
                             .fill = 255,
                             .delta = false,
                             .index_at_end = true};
    EXPECT_EQ(*array, expected);
}

TEST(ArrayReader, AcceptsTheFreedomsTheWriterDoesNotUse) {
    // A 12 x 768 x 1536 outer chunk holds 2 time chunks of 3 x 3 tiles, which is 18 chunks. 13
    // frames then need 2 shards.
    const auto two_shards = parse_edited([](json::Value& d) {
        d["chunk_grid"]["configuration"]["chunk_shape"] =
            kiv::testing::json_value("[12, 768, 1536]");
    });
    ASSERT_TRUE(two_shards) << two_shards.error();
    EXPECT_EQ(two_shards->time_shards, 2u);
    EXPECT_EQ(two_shards->chunks_per_shard, 18u);

    const auto start =
        parse_edited([](json::Value& d) { sharding(d)["index_location"] = "start"; });
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->index_at_end);

    // kiv.delta is inserted ahead of the existing inner codecs, the only place the reader accepts
    // it.
    const auto delta = parse_edited([](json::Value& d) {
        json::Array& codecs = sharding(d)["codecs"].elements();
        codecs.insert(codecs.begin(), kiv::testing::json_value(
                                          R"({"name":"kiv.delta","configuration":{"axis":0}})"));
    });
    ASSERT_TRUE(delta) << delta.error();
    EXPECT_TRUE(delta->delta);

    // Each edit here changes something the writer always emits the same way. The reader still
    // accepts all of them: any separator setting other than ".", a zero fill value, a missing or
    // non-string index location, a missing or odd endian configuration, another zstd level, and no
    // attributes or dimension names. The index is streamed on failure to name the offending edit.
    const std::vector<Edit> accepted = {
        [](json::Value& d) {
            d["chunk_key_encoding"]["configuration"] =
                kiv::testing::json_value(R"({"separator":"/"})");
        },
        [](json::Value& d) {
            d["chunk_key_encoding"]["configuration"] =
                kiv::testing::json_value(R"({"separator":1})");
        },
        [](json::Value& d) { d["chunk_key_encoding"]["configuration"] = 7; },
        [](json::Value& d) { d["fill_value"] = 0; },
        [](json::Value& d) { sharding(d).erase("index_location"); },
        [](json::Value& d) { sharding(d)["index_location"] = 3; },
        [](json::Value& d) { sharding(d)["index_codecs"][0].erase("configuration"); },
        [](json::Value& d) {
            sharding(d)["index_codecs"][0]["configuration"] =
                kiv::testing::json_value(R"({"endian":5})");
        },
        [](json::Value& d) { sharding(d)["codecs"][1]["configuration"]["level"] = 3; },
        [](json::Value& d) {
            d.erase("attributes");
            d.erase("dimension_names");
        },
    };
    for (std::size_t i = 0; i < accepted.size(); ++i) EXPECT_TRUE(parse_edited(accepted[i])) << i;
}

TEST(ArrayReader, RefusalsInOrder) {
    struct Case {
        Edit edit;
        std::string message;
    };
    // The JSON text is parsed when the edit runs, not when the case is built, so a typo fails
    // inside parse_edited.
    const auto set = [](std::string key, const char* json) {
        return [key, json](json::Value& d) { d[key] = kiv::testing::json_value(json); };
    };
    const auto set_sharding = [](std::string key, const char* json) {
        return [key, json](json::Value& d) { sharding(d)[key] = kiv::testing::json_value(json); };
    };
    // Each case makes exactly one edit and expects the reader's exact message. ASSERT_FALSE stops
    // at the first case that is wrongly accepted and prints the message that was expected.
    const std::vector<Case> cases = {
        {set("zarr_format", "2"), "not a Zarr v3 array"},
        {set("zarr_format", "3.0"), "not a Zarr v3 array"},
        {set("node_type", R"("group")"), "not a Zarr v3 array"},
        {[](json::Value& d) { d.erase("data_type"); }, "array data type must be uint8"},
        {set("data_type", R"("int8")"), "array data type must be uint8"},
        {[](json::Value& d) { d.erase("shape"); }, "array shape missing"},
        {set("shape", "[13, 721]"), "array shape must list 3 entries"},
        {set("shape", "{}"), "array shape must list 3 entries"},
        {set("shape", "[13, 0, 1440]"), "array shape must be positive integers"},
        {set("shape", "[13.0, 721, 1440]"), "array shape must be positive integers"},
        {set("shape", "[-13, 721, 1440]"), "array shape must be positive integers"},
        {set("shape", "[4294967296, 721, 1440]"),
         "array shape exceeds the 32-bit range of this profile"},
        {set("chunk_grid", "[]"), "chunk grid missing"},
        {[](json::Value& d) { d["chunk_grid"]["name"] = "rectilinear"; },
         "chunk grid must be regular"},
        {[](json::Value& d) { d["chunk_grid"]["configuration"] = 1; }, "chunk shape missing"},
        {[](json::Value& d) { d["chunk_grid"]["configuration"]["chunk_shape"] = 1; },
         "chunk shape must list 3 entries"},
        {[](json::Value& d) { d.erase("chunk_key_encoding"); }, "chunk key encoding missing"},
        {[](json::Value& d) { d["chunk_key_encoding"]["name"] = "v2"; },
         "chunk key encoding must be default"},
        {[](json::Value& d) {
             // "/" and non-object configurations are accepted above; an explicit "." separator is
             // the one refused.
             d["chunk_key_encoding"]["configuration"] =
                 kiv::testing::json_value(R"({"separator":"."})");
         },
         "chunk key separator must be /"},
        {set("fill_value", "256"), "fill value must be a uint8 code"},
        {set("fill_value", "-1"), "fill value must be a uint8 code"},
        {set("fill_value", "255.0"), "fill value must be a uint8 code"},
        {[](json::Value& d) { d.erase("fill_value"); }, "fill value must be a uint8 code"},
        {[](json::Value& d) { d.erase("codecs"); }, "codecs missing"},
        {set("codecs", "{}"), "codecs must be a list"},
        {set("codecs", "[1]"), "codecs entry is not an object"},
        {set("codecs", R"([{"name":2}])"), "codecs entry is not an object"},
        {set("codecs", "[]"), "array must carry exactly one sharding_indexed codec"},
        {[](json::Value& d) { d["codecs"].push_back(d["codecs"][0]); },
         "array must carry exactly one sharding_indexed codec"},
        {set("codecs", R"([{"name":"sharding_indexed"}])"), "sharding configuration missing"},
        {[](json::Value& d) { sharding(d).erase("chunk_shape"); }, "inner chunk shape missing"},
        {set_sharding("chunk_shape", "[6, 256, 0]"), "inner chunk shape must be positive integers"},
        {[](json::Value& d) { sharding(d).erase("codecs"); }, "inner codecs missing"},
        {set_sharding("codecs", "7"), "inner codecs must be a list"},
        {set_sharding("codecs", R"([{}])"), "inner codecs entry is not an object"},
        {set_sharding("codecs", R"([{"name":"bytes"},{"name":"zstd"},{"name":"crc32c"}])"),
         "inner codec chain is not one this profile reads"},
        {set_sharding("codecs", R"([{"name":"zstd"},{"name":"bytes"}])"),
         "inner codec chain is not one this profile reads"},
        {set_sharding("codecs", "[]"), "inner codec chain is not one this profile reads"},
        {set_sharding(
             "codecs",
             R"([{"name":"kiv.delta","configuration":{"axis":1}},{"name":"bytes"},{"name":"zstd"}])"),
         "kiv.delta must run along axis 0"},
        {set_sharding("codecs", R"([{"name":"kiv.delta"},{"name":"bytes"},{"name":"zstd"}])"),
         "kiv.delta must run along axis 0"},
        {set_sharding(
             "codecs",
             R"([{"name":"kiv.delta","configuration":{"axis":0.0}},{"name":"bytes"},{"name":"zstd"}])"),
         "kiv.delta must run along axis 0"},
        {[](json::Value& d) { sharding(d).erase("index_codecs"); }, "index codecs missing"},
        {set_sharding("index_codecs", "null"), "index codecs must be a list"},
        {set_sharding("index_codecs", R"([{"name":"bytes"}])"),
         "index codecs must be [bytes, crc32c]"},
        {set_sharding("index_codecs",
                      R"([{"name":"bytes","configuration":{"endian":"big"}},{"name":"crc32c"}])"),
         "shard index must be little-endian"},
        {set_sharding("index_location", R"("middle")"), "unknown index location middle"},
        {[](json::Value& d) {
             // 16 frames is not a multiple of the 6-frame time chunk. The 512-row and 1024-column
             // shapes are whole multiples of the tile, but they fall short of the 721 x 1440 grid,
             // and they are refused with the same message.
             d["chunk_grid"]["configuration"]["chunk_shape"] =
                 kiv::testing::json_value("[18, 512, 1536]");
         },
         "outer chunk must be whole time chunks of whole tiles"},
        {[](json::Value& d) {
             d["chunk_grid"]["configuration"]["chunk_shape"] =
                 kiv::testing::json_value("[16, 768, 1536]");
         },
         "outer chunk must be whole time chunks of whole tiles"},
        {[](json::Value& d) {
             d["chunk_grid"]["configuration"]["chunk_shape"] =
                 kiv::testing::json_value("[18, 768, 1024]");
         },
         "outer chunk must be whole time chunks of whole tiles"},
    };
    for (const Case& c : cases) {
        const auto result = parse_edited(c.edit);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error(), c.message);
    }
}

// Text that fails to parse gets the JSON message. A JSON array fails the format check. An object
// carrying only the format and node type gets past both and stops at the data type.
TEST(ArrayReader, RefusesTextThatIsNotADocument) {
    EXPECT_EQ(parse_array_metadata("").error(), "array metadata is not valid JSON");
    EXPECT_EQ(parse_array_metadata("{\"zarr_format\": 3,").error(),
              "array metadata is not valid JSON");
    EXPECT_EQ(parse_array_metadata("[3]").error(), "not a Zarr v3 array");
    EXPECT_EQ(parse_array_metadata("{\"zarr_format\": 3, \"node_type\": \"array\"}").error(),
              "array data type must be uint8");
}

TEST(ArrayReader, RefusesChunkCountsBeyondThirtyTwoBits) {
    // 65536 x 65536 one-cell chunks per time chunk.
    const auto result = parse_edited([](json::Value& d) {
        d["shape"] = kiv::testing::json_value("[1, 65536, 65536]");
        d["chunk_grid"]["configuration"]["chunk_shape"] =
            kiv::testing::json_value("[6, 65536, 65536]");
        sharding(d)["chunk_shape"] = kiv::testing::json_value("[6, 1, 1]");
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "shard chunk count exceeds the 32-bit range of this profile");
}

// codec_names returns each entry's name in list order and ignores other keys; an empty list gives
// no names. positive_ints requires exactly three entries.
TEST(CodecNames, ListsNamesInOrder) {
    EXPECT_EQ(
        codec_names(kiv::testing::json_value(R"([{"name":"a"},{"name":"b","x":1}])"), "codecs")
            .value(),
        (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(codec_names(json::Value::array(), "codecs").value().empty());
    EXPECT_EQ(positive_ints(kiv::testing::json_value("[1, 2, 3]"), "chunk shape").value(),
              (std::array<std::uint64_t, 3>{1, 2, 3}));
    EXPECT_EQ(positive_ints(kiv::testing::json_value("[1, 2, 3, 4]"), "chunk shape").error(),
              "chunk shape must list 3 entries");
}

}  // namespace
}  // namespace kiv::zarr
