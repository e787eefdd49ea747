/*
 * Checks the JSON documents that describe a Zarr v3 store: the sharded `uint8` array for one
 * variable, the time, latitude and longitude coordinate arrays, and the root group that
 * consolidates them. Most checks compare the pretty-printed text byte for byte, so key order,
 * number spelling and indentation all count. Array documents are built from a `Geometry` and a
 * variable's JSON, then parsed back with `parse_array_metadata` to show that the writer and reader
 * agree. The store-path helpers are checked last, against the one-shard layout the documents
 * describe.
 */
#include "zarr/documents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_text.hpp"
#include "zarr/array.hpp"
#include "zarr/paths.hpp"

namespace kiv::zarr {
namespace {

// Linear variable: the CF `scale_factor` and `add_offset` attributes come from its scale and
// offset, and both fill values come from its `nodataCode` 255.
const json::Value kLinearVariable =
    kiv::testing::json_value(R"({"numericId":1,"id":"tmp2m","quantization":
    {"type":"linear","offset":-40.0,"scale":0.5,"minimumCode":0,"maximumCode":200,"nodataCode":255}})");

// Log1p variable: it has no offset, so its documents carry no CF scale attributes, only
// `_FillValue` from `nodataCode` 254.
const json::Value kLog1pVariable =
    kiv::testing::json_value(R"({"numericId":2,"id":"apcp","quantization":
    {"type":"log1p","trace":0.1,"scale":1.0,"maximum":500.0,"minimumCode":1,"maximumCode":250,"zeroCode":0,
     "overflowCode":251,"nodataCode":254}})");

TEST(ArrayDocument, TiledDeltaDocumentByteForByte) {
    // Tiled 13 x 721 x 1440 in chunks of 6 frames x 256 rows x 512 columns. The outer grid is one
    // shard, rounded up to whole chunks: 18 = 3 x 6, 768 = 3 x 256 and 1536 = 3 x 512. Passing
    // true puts the `kiv.delta` codec along axis 0 (time) ahead of `bytes` and `zstd`.
    const std::string text = json::to_pretty_json(array_document(
        Geometry::tiled(13, 721, 1440, 512, 256), kLinearVariable, "previous", true));
    EXPECT_EQ(text, R"({
  "zarr_format": 3,
  "node_type": "array",
  "shape": [
    13,
    721,
    1440
  ],
  "data_type": "uint8",
  "chunk_grid": {
    "name": "regular",
    "configuration": {
      "chunk_shape": [
        18,
        768,
        1536
      ]
    }
  },
  "chunk_key_encoding": {
    "name": "default"
  },
  "fill_value": 255,
  "codecs": [
    {
      "name": "sharding_indexed",
      "configuration": {
        "chunk_shape": [
          6,
          256,
          512
        ],
        "codecs": [
          {
            "name": "kiv.delta",
            "configuration": {
              "axis": 0
            }
          },
          {
            "name": "bytes"
          },
          {
            "name": "zstd",
            "configuration": {
              "level": 15,
              "checksum": true
            }
          }
        ],
        "index_codecs": [
          {
            "name": "bytes",
            "configuration": {
              "endian": "little"
            }
          },
          {
            "name": "crc32c"
          }
        ],
        "index_location": "end"
      }
    }
  ],
  "attributes": {
    "kiv": {
      "variable": {
        "numericId": 1,
        "id": "tmp2m",
        "quantization": {
          "type": "linear",
          "offset": -40.0,
          "scale": 0.5,
          "minimumCode": 0,
          "maximumCode": 200,
          "nodataCode": 255
        }
      },
      "predictor": "previous"
    },
    "scale_factor": 0.5,
    "add_offset": -40.0,
    "_FillValue": 255
  },
  "dimension_names": [
    "time",
    "latitude",
    "longitude"
  ]
}
)");
    // The text the writer emits must be accepted by the reader, which keeps the two in step.
    EXPECT_TRUE(parse_array_metadata(text).has_value());
}

TEST(ArrayDocument, SeriesLog1pDocumentWithoutDelta) {
    // The series geometry puts all 13 frames in each 8 x 8 chunk. Passing false leaves out the
    // delta codec, so the inner codecs are only `bytes` and `zstd`.
    const json::Value document =
        array_document(Geometry::series(13, 721, 1440, 8, 8), kLog1pVariable, "raw", false);
    const std::string text = json::to_pretty_json(document);
    // No CF scale for a log1p quantization; fill values from nodataCode.
    EXPECT_EQ(text.substr(text.find("\"attributes\"")), R"("attributes": {
    "kiv": {
      "variable": {
        "numericId": 2,
        "id": "apcp",
        "quantization": {
          "type": "log1p",
          "trace": 0.1,
          "scale": 1.0,
          "maximum": 500.0,
          "minimumCode": 1,
          "maximumCode": 250,
          "zeroCode": 0,
          "overflowCode": 251,
          "nodataCode": 254
        }
      },
      "predictor": "raw"
    },
    "_FillValue": 254
  },
  "dimension_names": [
    "time",
    "latitude",
    "longitude"
  ]
}
)");
    EXPECT_EQ(document["fill_value"], 254);
    EXPECT_EQ(document["chunk_grid"]["configuration"]["chunk_shape"],
              kiv::testing::json_value("[13, 728, 1440]"));
    const json::Value& sharding = document["codecs"][0]["configuration"];
    EXPECT_EQ(sharding["chunk_shape"], kiv::testing::json_value("[13, 8, 8]"));
    EXPECT_EQ(
        sharding["codecs"],
        kiv::testing::json_value(
            R"([{"name":"bytes"},{"name":"zstd","configuration":{"level":15,"checksum":true}}])"));
    const auto parsed = parse_array_metadata(text);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->delta);
    // 1 time chunk x 91 row chunks x 180 column chunks gives 16380 chunks in the single shard.
    EXPECT_EQ(parsed->chunks_per_shard, 16380u);
}

TEST(CoordinateDocuments, ByteForByte) {
    // Time is an `int32` array whose units string is "seconds since" followed by the run time
    // passed as the third argument.
    EXPECT_EQ(
        json::to_pretty_json(coordinate_document(Coordinate::time, 13, "2025-03-01T06:00:00Z")),
        R"({
  "zarr_format": 3,
  "node_type": "array",
  "shape": [
    13
  ],
  "data_type": "int32",
  "chunk_grid": {
    "name": "regular",
    "configuration": {
      "chunk_shape": [
        13
      ]
    }
  },
  "chunk_key_encoding": {
    "name": "default"
  },
  "fill_value": 0,
  "codecs": [
    {
      "name": "bytes",
      "configuration": {
        "endian": "little"
      }
    }
  ],
  "attributes": {
    "units": "seconds since 2025-03-01T06:00:00Z",
    "calendar": "proleptic_gregorian",
    "standard_name": "time"
  },
  "dimension_names": [
    "time"
  ]
}
)");
    const std::string latitude =
        json::to_pretty_json(coordinate_document(Coordinate::latitude, 721, ""));
    EXPECT_NE(latitude.find(R"(  "data_type": "float64",)"), std::string::npos);
    // JSON has no NaN literal, so the float64 fill value is spelled as the string "NaN", as Zarr
    // v3 does for non-finite floats.
    EXPECT_NE(latitude.find(R"(  "fill_value": "NaN",)"), std::string::npos);
    EXPECT_EQ(latitude.substr(latitude.find("  \"attributes\"")), R"(  "attributes": {
    "units": "degrees_north",
    "standard_name": "latitude"
  },
  "dimension_names": [
    "latitude"
  ]
}
)");
    const json::Value longitude = coordinate_document(Coordinate::longitude, 1440, "");
    EXPECT_EQ(longitude["attributes"],
              kiv::testing::json_value(R"({"units":"degrees_east","standard_name":"longitude"})"));
    EXPECT_EQ(longitude["shape"], kiv::testing::json_value("[1440]"));
    EXPECT_EQ(longitude["dimension_names"], kiv::testing::json_value(R"(["longitude"])"));
}

TEST(GroupDocument, CarriesMetadataProfileAndConsolidatedArrays) {
    const json::Value metadata = kiv::testing::json_value(R"({"schemaVersion":3,"variables":[]})");
    const Geometry g = Geometry::tiled(2, 3, 4, 512, 256);
    const std::vector<NamedDocument> arrays = {
        {"tmp2m", array_document(g, kLinearVariable, "raw", false)},
        {"time", coordinate_document(Coordinate::time, 2, "T")},
        {"latitude", coordinate_document(Coordinate::latitude, 3, "T")},
        {"longitude", coordinate_document(Coordinate::longitude, 4, "T")},
    };
    // The metadata object goes verbatim under `attributes.kiv`, with `kiv_profile` 1 beside it.
    // Each named array document is inlined under `consolidated_metadata`.
    const json::Value group = group_document(metadata, arrays);
    const std::string text = json::to_pretty_json(group);
    const std::string head = R"({
  "zarr_format": 3,
  "node_type": "group",
  "attributes": {
    "kiv": {
      "schemaVersion": 3,
      "variables": []
    },
    "kiv_profile": 1
  },
  "consolidated_metadata": {
    "kind": "inline",
    "must_understand": false,
    "metadata": {
      "tmp2m": {)";
    EXPECT_EQ(text.substr(0, head.size()), head);
    std::vector<std::string> names;
    for (const json::Member& member : group["consolidated_metadata"]["metadata"].members())
        names.push_back(member.key);
    // Members keep the order they were passed in, not alphabetical order (which would put latitude
    // first).
    EXPECT_EQ(names, (std::vector<std::string>{"tmp2m", "time", "latitude", "longitude"}));
    for (const NamedDocument& array : arrays)
        EXPECT_EQ(group["consolidated_metadata"]["metadata"][array.name], array.document);
}

TEST(Paths, StoreLayout) {
    EXPECT_EQ(kDocumentName, "zarr.json");
    EXPECT_EQ(array_document_path("tmp2m"), "tmp2m/zarr.json");
    // The whole array is one shard, so its single shard key has three zero indices. A
    // one-dimensional coordinate has a single chunk key, "c/0".
    EXPECT_EQ(shard_path("tmp2m"), "tmp2m/c/0/0/0");
    EXPECT_EQ(coordinate_chunk_path("time"), "time/c/0");
}

}  // namespace
}  // namespace kiv::zarr
