/*
 * Round-trip tests for the Zarr store writer and reader. Each test builds a pattern StoreSpec,
 * turns it into in-memory files with assemble_store, can edit those bytes, writes them to a
 * TempDir and reads them back with read_store. The result is either decoded ids, codes and
 * metadata, or an error string. The tests check that clean stores reproduce the spec exactly. They
 * also check that absent chunks read as fill and that each kind of byte or document damage gives a
 * specific error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zarr_store.hpp"
#include "zarr/geometry.hpp"
#include "zarr/paths.hpp"
#include "zarr/shard.hpp"

namespace kiv::testing {
namespace {

using zarr::Geometry;

// Collects each variable's planes in spec order, giving the shape that read_store reports in
// content->codes.
std::vector<Planes> codes_of(const StoreSpec& spec) {
    std::vector<Planes> codes;
    for (const StoreVariableSpec& variable : spec.variables) codes.push_back(variable.planes);
    return codes;
}

TEST(Store, TiledAndSeriesStoresRoundTrip) {
    struct Case {
        const char* name;
        Geometry geometry;
        bool delta;
    };
    // 7 frames (a partial last time chunk) on a 37 x 11 grid.
    const std::vector<Case> cases = {
        {"tiled", Geometry::tiled(7, 11, 37, 16, 8), false},
        {"tiled delta", Geometry::tiled(7, 11, 37, 16, 8), true},
        {"series delta", Geometry::series(7, 11, 37, 8, 8), true},
        {"block beyond the grid", Geometry::series(7, 11, 37, 64, 64), true},
        {"one chunk", Geometry::tiled(7, 11, 37, 512, 256), false},
    };
    // The ASSERT stops the test at the first store that fails to open, so later cases do not run
    // after that failure.
    for (const Case& c : cases) {
        StoreSpec spec = pattern_store(37, 11, 7, {"tmp2m", "rh2m", "apcp"}, c.geometry);
        // delta is set after pattern_store builds the spec, so the same planes are written once
        // with and once without it.
        spec.delta = c.delta;
        TempDir dir;
        write_store_files(assemble_store(spec), dir.path());
        const auto content = read_store(dir.path());
        ASSERT_TRUE(content) << c.name << ": " << content.error();
        EXPECT_EQ(content->ids, (std::vector<std::string>{"tmp2m", "rh2m", "apcp"})) << c.name;
        EXPECT_EQ(content->codes, codes_of(spec)) << c.name;
        // The reader's metadata string must equal the compact JSON of the spec's own metadata,
        // byte for byte.
        EXPECT_EQ(content->metadata, json::to_compact_json(store_metadata(spec))) << c.name;
    }
}

TEST(Store, AbsentChunksReadAsFill) {
    StoreSpec spec = pattern_store(5, 4, 2, {"tmp2m"}, Geometry::tiled(2, 4, 5, 4, 4));
    StoreFiles files = assemble_store(spec);
    // Keep only the first chunk present.
    std::vector<std::uint8_t>& shard = files[zarr::shard_path("tmp2m")];
    // The shard index sits at the end of the shard and has one entry per chunk, here 2.
    const auto entries =
        zarr::parse_shard_index(std::span(shard).last(zarr::shard_index_size(2)), 2).value();
    // Dropping the second entry marks that chunk as absent rather than broken.
    const std::vector<zarr::IndexEntry> kept = {entries[0], std::nullopt};
    const std::vector<std::uint8_t> index = zarr::encode_shard_index(kept);
    // Truncating to the first entry's length keeps only the first chunk's bytes, which assumes
    // that chunk starts at offset 0. The rebuilt index is then appended where the reader expects
    // it.
    shard.resize(entries[0]->length);
    shard.insert(shard.end(), index.begin(), index.end());
    TempDir dir;
    write_store_files(files, dir.path());
    const auto content = read_store(dir.path());
    ASSERT_TRUE(content) << content.error();
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t y = 0; y < 4; ++y) {
            // Column 4 of the 5-wide grid falls in the dropped chunk, so it must read the fill
            // code 255 at every frame and row. Column 0 is still in the kept chunk and must match
            // the spec.
            EXPECT_EQ(content->codes[0][t][y * 5 + 4], 255);
            EXPECT_EQ(content->codes[0][t][y * 5], spec.variables[0].planes[t][y * 5]);
        }
}

TEST(Store, BrokenFilesAreCaught) {
    const StoreSpec spec = pattern_store(9, 6, 3, {"tmp2m"}, Geometry::tiled(3, 6, 9, 4, 4));
    const StoreFiles valid = assemble_store(spec);
    struct Case {
        const char* name;
        std::function<void(StoreFiles&)> edit;
        std::string message;
    };
    // Each case damages a fresh copy of the same valid store in exactly one place and expects a
    // matching error substring.
    const std::vector<Case> cases = {
        {"chunk byte", [](StoreFiles& f) { f[zarr::shard_path("tmp2m")][20] ^= 0x40; },
         "does not decompress"},
        {"index byte", [](StoreFiles& f) { f[zarr::shard_path("tmp2m")].end()[-10] ^= 1; },
         "shard index CRC-32C mismatch"},
        {"short shard", [](StoreFiles& f) { f[zarr::shard_path("tmp2m")].resize(50); },
         "shorter than its index"},
        {"array document",
         [](StoreFiles& f) {
             std::string text = text_of(f[zarr::array_document_path("tmp2m")]);
             // The 7 replaced characters are exactly the quoted "uint8" token.
             text.replace(text.find("\"uint8\""), 7, "\"int16\"");
             f[zarr::array_document_path("tmp2m")] = bytes_of(text);
         },
         "tmp2m: array data type must be uint8"},
        {"consolidated copy",
         [](StoreFiles& f) {
             std::string text = text_of(f[zarr::array_document_path("tmp2m")]);
             // The 10 replaced characters are the quoted "previous" token. Only the array document
             // changes, so it no longer matches the root's consolidated copy.
             text.replace(text.find("\"previous\""), 10, "\"raw\"");
             f[zarr::array_document_path("tmp2m")] = bytes_of(text);
         },
         "consolidated metadata of tmp2m differs"},
        {"root", [](StoreFiles& f) { f["zarr.json"].resize(10); },
         "root: group metadata is not valid JSON"},
        {"latitudes", [](StoreFiles& f) { f[zarr::coordinate_chunk_path("latitude")][3] ^= 1; },
         "latitude values differ"},
    };
    for (const Case& c : cases) {
        StoreFiles files = valid;
        c.edit(files);
        TempDir dir;
        write_store_files(files, dir.path());
        const auto content = read_store(dir.path());
        ASSERT_FALSE(content) << c.name;
        // A substring match lets the reader add context, such as a path, around the expected
        // message.
        EXPECT_NE(content.error().find(c.message), std::string::npos)
            << c.name << ": " << content.error();
    }
}

}  // namespace
}  // namespace kiv::testing
