/*
 * Tests decode::Bundle on containers built in memory by the test support builder. Version 1 files
 * code each plane through its own prediction chain; version 2 files group frames, with one chunk
 * per tile and variable in each group. Beyond round trips, the counters chunk_builds and
 * anchor_decodes pin down caching: one group of chunks stays cached at a time, chain bases stay
 * until clear_cache, and failures leave nothing bad behind. A parameterized suite corrupts one
 * plane or chunk per case and checks the exact message and that untouched data still decodes.
 */
#include "decode/bundle.hpp"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/container_builder.hpp"

namespace kiv::decode {
namespace {

using testing::Container;
using testing::PlaneCoding;
using testing::Planes;
using testing::V1Options;
using testing::V2Options;

// A failed open is recorded as a non-fatal expectation together with its message.
Bundle open(const Container& c) {
    auto bundle = Bundle::open(c.bytes);
    EXPECT_TRUE(bundle) << bundle.error();
    return std::move(*bundle);
}

// Any decode error gives an empty vector, so comparing it with an expected plane fails without
// aborting the test.
std::vector<std::uint8_t> decoded(Bundle& bundle, std::uint16_t frame_offset,
                                  std::uint8_t variable_id) {
    const auto plane = bundle.decode_frame(frame_offset, variable_id);
    if (!plane) return {};
    return {plane->begin(), plane->end()};
}

// Returns the error text, or the marker "<decoded>" on success, so one string compare can check
// either outcome.
std::string decode_error(Bundle& bundle, std::uint16_t frame_offset, std::uint8_t variable_id) {
    const auto plane = bundle.decode_frame(frame_offset, variable_id);
    return plane ? std::string("<decoded>") : plane.error();
}

// Version 1 fixture: 5 x 3 grid, frames 0, 3, 6, 9; variable 1 runs RAW, ANCHOR (uncompressed),
// PREVIOUS, PREVIOUS; variable 2 rests on a ZERO plane and follows it with PREVIOUS residuals.
Planes v1_planes() {
    // A 5 x 3 grid has 15 codes per plane. The first plane of variable position 1 is all zero, so
    // its ZERO predictor reproduces it exactly.
    Planes planes = testing::smooth_planes(5, 3, {0, 3, 6, 9}, {1, 2});
    planes.plane(1, 0).assign(15, 0);
    return planes;
}

V1Options v1_chains() {
    V1Options o;
    // At frame 0, position 0 is RAW and position 1 is ZERO. Position 0 at frame index 1 is an
    // uncompressed ANCHOR, and every other plane is PREVIOUS.
    o.coding = [](std::size_t v, std::size_t f) {
        if (f == 0) return PlaneCoding{v == 0 ? Predictor::raw : Predictor::zero};
        if (v == 0 && f == 1) return PlaneCoding{Predictor::anchor, Compression::none, 0};
        return PlaneCoding{Predictor::previous};
    };
    return o;
}

// Version 2 fixture: 5 x 3 grid in 2 x 2 tiles, frames 0..4 in groups [0,2), [2,3), [3,5);
// metadata lists variable 4 (RAW) before variable 3 (PREVIOUS), the reverse of the table order.
Planes v2_planes() {
    // Frame offsets are not consecutive, so from index 3 on the frame index and the offset differ.
    return testing::smooth_planes(5, 3, {0, 1, 2, 4, 8}, {4, 3});
}

V2Options v2_options() {
    V2Options o;
    o.tile_width = 2;
    o.tile_height = 2;
    // Each pair is a first frame index and a frame count.
    o.groups = {{0, 2}, {2, 1}, {3, 2}};
    // Predictors follow the metadata's variable order: 4 is RAW and 3 is PREVIOUS.
    o.predictors = {Predictor::raw, Predictor::previous};
    return o;
}

TEST(DecodeV1, EveryPlaneThroughItsChain) {
    const Planes planes = v1_planes();
    Bundle bundle = open(testing::build_v1(planes, v1_chains()));
    for (std::size_t v = 0; v < 2; ++v) {
        for (std::size_t f = 0; f < 4; ++f) {
            EXPECT_EQ(decoded(bundle, planes.frame_offsets[f], planes.variable_ids[v]),
                      planes.plane(v, f))
                << "variable " << v << " frame " << f;
        }
    }
    bundle.clear_cache();
    // After clear_cache, the last frame of variable 2 must rebuild its chain from its base.
    EXPECT_EQ(decoded(bundle, 9, 2), planes.plane(1, 3));
}

TEST(DecodeV2, EveryPlaneFromItsTiles) {
    const Planes planes = v2_planes();
    Bundle bundle = open(testing::build_v2(planes, v2_options()));
    for (std::size_t v = 0; v < 2; ++v) {
        for (std::size_t f = 0; f < 5; ++f) {
            EXPECT_EQ(decoded(bundle, planes.frame_offsets[f], planes.variable_ids[v]),
                      planes.plane(v, f))
                << "variable " << v << " frame " << f;
        }
    }
}

TEST(DecodeV2, ChunkCacheHoldsOneGroup) {
    Bundle bundle = open(testing::build_v2(v2_planes(), v2_options()));
    ASSERT_EQ(decode_error(bundle, 0, 3), "<decoded>");
    // 2 x 2 tiles over a 5 x 3 grid make ceil(5/2) = 3 columns by ceil(3/2) = 2 rows, so 6 tiles.
    EXPECT_EQ(bundle.chunk_builds(), 6u);  // one chunk per tile
    decoded(bundle, 0, 3);
    decoded(bundle, 1, 3);  // same group
    EXPECT_EQ(bundle.chunk_builds(), 6u);
    decoded(bundle, 1, 4);  // other variable, same group
    EXPECT_EQ(bundle.chunk_builds(), 12u);
    decoded(bundle, 2, 3);  // next group drops the first one
    EXPECT_EQ(bundle.chunk_builds(), 18u);
    decoded(bundle, 0, 3);
    // Group 0 was dropped when group 1 was decoded, so its 6 chunks are built again.
    EXPECT_EQ(bundle.chunk_builds(), 24u);
    bundle.clear_cache();
    decoded(bundle, 0, 3);
    EXPECT_EQ(bundle.chunk_builds(), 30u);
}

TEST(DecodeV1, AnchorCacheKeepsChainBasesUntilCleared) {
    const Planes planes = v1_planes();
    Bundle bundle = open(testing::build_v1(planes, v1_chains()));
    // Decoding a base frame by itself does not count as an anchor decode.
    EXPECT_EQ(decoded(bundle, 0, 1), planes.plane(0, 0));  // a base on its own is not cached
    EXPECT_EQ(bundle.anchor_decodes(), 0u);
    EXPECT_EQ(decoded(bundle, 3, 1), planes.plane(0, 1));  // 3 -> 0
    EXPECT_EQ(bundle.anchor_decodes(), 1u);
    EXPECT_EQ(decoded(bundle, 9, 1), planes.plane(0, 3));  // 9 -> 6 -> 3 -> 0, same base
    EXPECT_EQ(decoded(bundle, 6, 1), planes.plane(0, 2));
    EXPECT_EQ(bundle.anchor_decodes(), 1u);
    // Variable 2's chain ends at its own ZERO base, which is a second, separate anchor decode.
    EXPECT_EQ(decoded(bundle, 6, 2),
              planes.plane(1, 2));  // the other variable rests on its ZERO plane
    EXPECT_EQ(bundle.anchor_decodes(), 2u);
    bundle.clear_cache();
    EXPECT_EQ(decoded(bundle, 9, 1), planes.plane(0, 3));
    EXPECT_EQ(bundle.anchor_decodes(), 3u);
}

TEST(DecodeV1, BaseStaysCachedAfterAFailedChain) {
    Container c = testing::build_v1(v1_planes(), v1_chains());
    // Writing 1 at byte 28 of entry 2 makes that plane's CRC check fail, as the expected message
    // shows.
    c.put32(c.entry(2) + 28, 1);  // variable 1, frame 6
    Bundle bundle = open(c);
    EXPECT_EQ(decode_error(bundle, 9, 1), "plane CRC32 mismatch for variable 1 hour 6");
    // The chain 9 -> 6 -> 3 -> 0 decodes base 0 and fails at 6. The base stays cached, so decoding
    // offset 3 afterwards adds no anchor decode.
    EXPECT_EQ(bundle.anchor_decodes(), 1u);
    EXPECT_EQ(decoded(bundle, 3, 1), v1_planes().plane(0, 1));
    EXPECT_EQ(bundle.anchor_decodes(), 1u);
}

TEST(DecodeV2, ChunksBuiltBeforeAFailureStayCached) {
    Container c = testing::build_v2(v2_planes(), v2_options());
    // Chunks are built in tile order and chunk_builds counts only built chunks. Tiles 0 and 1 are
    // built and kept; tile 2 fails.
    c.put32(c.chunk_entry(4) + 4, 0);  // group 0, tile 2, variable 3
    Bundle bundle = open(c);
    EXPECT_EQ(decode_error(bundle, 0, 3), "chunk CRC32 mismatch at position 4");
    EXPECT_EQ(bundle.chunk_builds(), 2u);  // tiles 0 and 1
    EXPECT_EQ(decode_error(bundle, 1, 3), "chunk CRC32 mismatch at position 4");
    EXPECT_EQ(bundle.chunk_builds(), 2u);  // only the broken chunk was tried again
    EXPECT_EQ(decoded(bundle, 1, 4), v2_planes().plane(0, 1));
    // Variable 4 builds its 6 chunks of group 0, on top of the 2 kept ones.
    EXPECT_EQ(bundle.chunk_builds(), 8u);
}

TEST(Series, MatchesFullDecodesOnEveryCell) {
    const Planes planes = v2_planes();
    Bundle bundle = open(testing::build_v2(planes, v2_options()));
    for (std::size_t v = 0; v < 2; ++v) {
        for (std::uint32_t row = 0; row < 3; ++row) {
            for (std::uint32_t column = 0; column < 5;
                 ++column) {  // column 4 lies in a narrow tile
                std::vector<std::uint8_t> expected;
                for (std::size_t f = 0; f < 5; ++f)
                    expected.push_back(planes.plane(v, f)[row * 5 + column]);
                // For every cell, the series must equal the code at row x 5 + column of each fully
                // decoded frame.
                const auto series = bundle.series(planes.variable_ids[v], column, row);
                ASSERT_TRUE(series) << series.error();
                EXPECT_EQ(*series, expected) << "cell " << column << "," << row;
            }
        }
    }
    EXPECT_EQ(bundle.chunk_builds(), 0u);
}

TEST(Series, LeavesTheChunkCacheAlone) {
    Bundle bundle = open(testing::build_v2(v2_planes(), v2_options()));
    decoded(bundle, 0, 3);
    // A series read between two plane decodes of one group must not evict that group, so the
    // second decode adds no builds.
    ASSERT_TRUE(bundle.series(3, 1, 1));
    decoded(bundle, 1, 3);
    EXPECT_EQ(bundle.chunk_builds(), 6u);
}

TEST(Series, Refusals) {
    Bundle tiled = open(testing::build_v2(v2_planes(), v2_options()));
    // Variable 5 is not in the file. Row 3 and column 5 lie just past the 5 x 3 grid, and
    // UINT32_MAX tests the bounds at the type's limit.
    EXPECT_EQ(tiled.series(5, 0, 0).error(), "no chunks for the requested variable");
    EXPECT_EQ(tiled.series(3, 0, 3).error(), "cell is outside the grid");
    EXPECT_EQ(tiled.series(3, 5, 0).error(), "cell is outside the grid");
    EXPECT_EQ(tiled.series(3, UINT32_MAX, UINT32_MAX).error(), "cell is outside the grid");
    Bundle plane_major = open(testing::build_v1(v1_planes(), v1_chains()));
    // A version 1 file has no tiles, so series is refused.
    EXPECT_EQ(plane_major.series(1, 0, 0).error(), "not a tiled file");
}

TEST(Accessors, VersionMetadataAndTiles) {
    const Planes planes = v2_planes();
    Bundle tiled = open(testing::build_v2(planes, v2_options()));
    EXPECT_EQ(tiled.version(), 2);
    EXPECT_EQ(tiled.metadata_text(),
              testing::metadata_document(5, 3, planes.frame_offsets, planes.variable_ids));
    EXPECT_EQ(tiled.metadata().variable_ids, (std::vector<std::uint8_t>{4, 3}));
    ASSERT_TRUE(tiled.tile_geometry());
    // ceil(5/2) = 3 tile columns and ceil(3/2) = 2 tile rows.
    EXPECT_EQ(tiled.tile_geometry()->columns(), 3u);
    EXPECT_EQ(tiled.tile_geometry()->rows(), 2u);
    Bundle plane_major = open(testing::build_v1(v1_planes(), v1_chains()));
    EXPECT_EQ(plane_major.version(), 1);
    EXPECT_EQ(plane_major.tile_geometry(), std::nullopt);
}

TEST(Open, CopiesTheBytesAndRefusesBrokenFiles) {
    Container c = testing::build_v1(v1_planes(), v1_chains());
    auto bundle = Bundle::open(c.bytes);
    ASSERT_TRUE(bundle);
    std::fill(c.bytes.begin(), c.bytes.end(), 0);  // the caller's buffer is not referenced
    EXPECT_EQ(decoded(*bundle, 3, 1), v1_planes().plane(0, 1));
    // An all-zero buffer of 79 bytes is refused with the header-size message.
    EXPECT_EQ(Bundle::open(std::vector<std::uint8_t>(79)).error(),
              "file is smaller than the fixed header");
}

TEST(Lookups, UnknownFrameOrVariable) {
    Bundle plane_major = open(testing::build_v1(v1_planes(), v1_chains()));
    // Offset 4 is not among the version 1 frames 0, 3, 6, 9, and variable 9 is not listed.
    EXPECT_EQ(decode_error(plane_major, 4, 1),
              "no plane for the requested variable and forecast hour");
    EXPECT_EQ(decode_error(plane_major, 3, 9),
              "no plane for the requested variable and forecast hour");
    Bundle tiled = open(testing::build_v2(v2_planes(), v2_options()));
    // Offset 3 is not one of the tiled frames 0, 1, 2, 4, 8.
    EXPECT_EQ(decode_error(tiled, 3, 3), "no plane for the requested variable and forecast hour");
    EXPECT_EQ(decode_error(tiled, 2, 9), "no chunks for the requested variable");
}

// Index of the v1 fixture's entry for (variable position, frame index): sorted by id, then frame.
std::size_t v1_entry(std::size_t v, std::size_t f) {
    // There are four frames per variable. For example, variable position 1 at frame index 1 is
    // entry 5.
    return v * 4 + f;
}

struct Corruption {
    // Each case has a builder for the corrupted container, the plane that must fail with the given
    // message, and a plane that must still decode.
    const char* name;
    std::function<Container()> make;
    std::uint16_t frame_offset;
    std::uint8_t variable_id;
    std::string message;
    std::uint16_t good_frame;  // a plane the corruption does not touch
    std::uint8_t good_variable;
};

class CorruptFile : public ::testing::TestWithParam<Corruption> {};

// A corrupt plane or chunk is refused with its message, and the Bundle still decodes the rest.
TEST_P(CorruptFile, IsRefusedAndTheBundleStaysUsable) {
    const Corruption& p = GetParam();
    Bundle bundle = open(p.make());
    EXPECT_EQ(decode_error(bundle, p.frame_offset, p.variable_id), p.message);
    EXPECT_EQ(decode_error(bundle, p.frame_offset, p.variable_id),
              p.message);  // nothing bad was cached
    const Planes planes = bundle.version() == 1 ? v1_planes() : v2_planes();
    // The good plane's variable id and frame offset are mapped back to fixture positions to find
    // its expected codes.
    const auto v =
        std::find(planes.variable_ids.begin(), planes.variable_ids.end(), p.good_variable) -
        planes.variable_ids.begin();
    const auto f =
        std::find(planes.frame_offsets.begin(), planes.frame_offsets.end(), p.good_frame) -
        planes.frame_offsets.begin();
    EXPECT_EQ(decoded(bundle, p.good_frame, p.good_variable), planes.plane(v, f));
}

std::string corrupt_case_name(const ::testing::TestParamInfo<Corruption>& info) {
    return info.param.name;
}

Container v1_with(std::function<void(Container&)> mutate, V1Options o = v1_chains()) {
    Container c = testing::build_v1(v1_planes(), o);
    mutate(c);
    return c;
}

Container v2_with(std::function<void(Container&)> mutate, V2Options o = v2_options()) {
    Container c = testing::build_v2(v2_planes(), o);
    mutate(c);
    return c;
}

// Replaces the payload at `position` with a valid frame of `content` bytes of one value.
std::function<void(std::size_t, std::vector<std::uint8_t>&)> replace_with_frame(
    std::size_t position, std::int64_t length_change) {
    // Builds a new zstd frame of the original content size plus length_change, every byte 7. A
    // change of 0 keeps the length, so only the CRC check can catch it.
    return [=](std::size_t at, std::vector<std::uint8_t>& payload) {
        if (at != position) return;
        const auto size = ZSTD_getFrameContentSize(payload.data(), payload.size());
        payload = testing::zstd_frame(
            std::vector<std::uint8_t>(std::size_t(std::int64_t(size) + length_change), 7));
    };
}

std::string zstd_text(ZSTD_ErrorCode code) {
    return ZSTD_getErrorString(code);
}

// The v2 positions follow group, tile, then variable in table order (3 before 4). For example, 12
// is group 1, tile 0, variable 3, which comes after group 0's 6 tiles x 2 variables.
const Corruption corruptions[] = {
    {"v1_plane_crc",
     [] { return v1_with([](Container& c) { c.put32(c.entry(v1_entry(0, 0)) + 28, 1); }); }, 0, 1,
     "plane CRC32 mismatch for variable 1 hour 0", 9, 2},
    {"v1_intermediate_plane_crc",
     [] { return v1_with([](Container& c) { c.put32(c.entry(v1_entry(1, 1)) + 28, 1); }); }, 9, 2,
     "plane CRC32 mismatch for variable 2 hour 3", 9, 1},
    {"v1_code_range",
     [] {
         return v1_with([](Container& c) {
             const auto e = c.entry(v1_entry(0, 2));
             // Lowering byte 32 of the entry for variable 1, frame 6 by one makes the stored code
             // range disagree with the plane.
             c.put8(e + 32, c.bytes[e + 32] - 1);
         });
     },
     6, 1, "plane code range mismatch", 6, 2},
    {"v1_altered_payload",
     [] {
         V1Options o = v1_chains();
         o.payload_hook = replace_with_frame(v1_entry(0, 2), 0);
         return v1_with([](Container&) {}, o);
     },
     6, 1, "plane CRC32 mismatch for variable 1 hour 6", 3, 1},
    {"v1_uncompressed_length",
     [] {
         V1Options o = v1_chains();
         o.payload_hook = [](std::size_t at, std::vector<std::uint8_t>& payload) {
             // Removing one byte from the uncompressed ANCHOR at offset 3 leaves it one short of
             // its 15 codes.
             if (at == v1_entry(0, 1)) payload.pop_back();
         };
         return v1_with([](Container&) {}, o);
     },
     3, 1, "uncompressed payload length mismatch", 3, 2},
    {"v1_dictionary_payload",
     [] {
         V1Options o = v1_chains();
         o.dictionary = {1, 2, 3};
         // Adds a dictionary and sets byte 2 of the entry for variable 2, frame 9 to 2. The
         // decoder then reports that payload as needing a dictionary decoder.
         return v1_with([](Container& c) { c.put8(c.entry(v1_entry(1, 3)) + 2, 2); }, o);
     },
     9, 2, "ZSTD_DICT payloads require an embedded dictionary decoder", 6, 2},
    {"v2_chunk_crc", [] { return v2_with([](Container& c) { c.put32(c.chunk_entry(4) + 4, 0); }); },
     0, 3, "chunk CRC32 mismatch at position 4", 0, 4},
    {"v2_altered_payload",
     [] {
         V2Options o = v2_options();
         o.payload_hook = replace_with_frame(12, 0);  // group 1, tile 0, variable 3
         return v2_with([](Container&) {}, o);
     },
     2, 3, "chunk CRC32 mismatch at position 12", 2, 4},
    {"v2_broken_frame",
     [] { return v2_with([](Container& c) { c.put8(c.payload_offsets[12], 0); }); }, 2, 3,
     "zstd frame error: " + zstd_text(ZSTD_error_prefix_unknown), 4, 3},
    {"v2_broken_block",
     [] {
         // The frame's content checksum is its last four bytes.
         return v2_with([](Container& c) { c.bytes[c.payload_offsets[13] - 1] ^= 0x5A; });
     },
     2, 3, "zstd decode error: " + zstd_text(ZSTD_error_checksum_wrong), 1, 3},
    {"v2_chunk_length",
     [] {
         V2Options o = v2_options();
         // The shortened frame is valid zstd, so the refusal comes from the decompressed size
         // check.
         o.payload_hook = replace_with_frame(12, -1);
         return v2_with([](Container&) {}, o);
     },
     2, 3, "decompressed payload length mismatch", 2, 4},
};
// Each case runs under its own name, taken from corrupt_case_name.
INSTANTIATE_TEST_SUITE_P(Decode, CorruptFile, ::testing::ValuesIn(corruptions), corrupt_case_name);

TEST(Series, RefusesACorruptChunk) {
    // Breaking position 12 fails the series at cell (0, 0) in tile 0. Cell (2, 0) lies in tile 1
    // and must still succeed.
    Bundle bundle = open(v2_with([](Container& c) { c.put32(c.chunk_entry(12) + 4, 0); }));
    EXPECT_EQ(bundle.series(3, 0, 0).error(), "chunk CRC32 mismatch at position 12");
    EXPECT_TRUE(bundle.series(3, 2, 0));  // another tile
}

TEST(DecodeV1, PayloadsInAnyOrder) {
    V1Options o;
    o.coding = [](std::size_t, std::size_t) {
        return PlaneCoding{Predictor::raw, Compression::none};
    };
    Container c = testing::build_v1(v1_planes(), o);
    // Entries 0 and 5 trade places in the data section (equal lengths, uncompressed).
    const std::uint64_t a = c.get64(c.entry(0) + 16), b = c.get64(c.entry(5) + 16);
    // Both payloads are 15 raw, uncompressed codes, so swapping the bytes and the offset fields at
    // byte 16 of each entry keeps the file consistent.
    std::swap_ranges(c.bytes.begin() + a, c.bytes.begin() + a + 15, c.bytes.begin() + b);
    c.put64(c.entry(0) + 16, b);
    c.put64(c.entry(5) + 16, a);
    Bundle bundle = open(c);
    EXPECT_EQ(decoded(bundle, 0, 1), v1_planes().plane(0, 0));
    EXPECT_EQ(decoded(bundle, 3, 2), v1_planes().plane(1, 1));
}

TEST(DecodeV1, AllZeroFile) {
    Planes planes = v1_planes();
    for (auto& plane : planes.codes) plane.assign(plane.size(), 0);
    V1Options o;
    o.coding = [](std::size_t, std::size_t) { return PlaneCoding{Predictor::zero}; };
    Bundle bundle = open(testing::build_v1(planes, o));
    // With every plane zero and coded ZERO, each plane decodes to 15 zero codes.
    EXPECT_EQ(decoded(bundle, 6, 2), std::vector<std::uint8_t>(15, 0));
}

}  // namespace
}  // namespace kiv::decode
