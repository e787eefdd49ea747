/*
 * Checks the layout building blocks behind the Zarr store. `Geometry` sizes chunks and shards and
 * maps a grid code to a chunk and an offset. `cut_chunk` copies one chunk out of per-frame planes
 * and pads it with a fill byte. The delta codec differences each frame against the frame before
 * it. CRC-32C, the shard index and the coordinate encoders are checked too. Expected values are
 * worked out by hand from the sizes, so the comments trace how each one arises.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <string_view>
#include <vector>

#include "zarr/chunk.hpp"
#include "zarr/coordinates.hpp"
#include "zarr/crc32c.hpp"
#include "zarr/delta.hpp"
#include "zarr/geometry.hpp"
#include "zarr/shard.hpp"

namespace kiv::zarr {
namespace {

// Views the characters of a string as raw bytes for the CRC functions, without copying.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Geometry, TiledAndSeriesSizes) {
    const Geometry tiled = Geometry::tiled(13, 721, 1440, 512, 256);
    EXPECT_EQ(tiled, (Geometry{13, 721, 1440, 6, 256, 512}));
    EXPECT_EQ(tiled.shard_shape(), (std::array<std::uint64_t, 3>{18, 768, 1536}));
    EXPECT_EQ(tiled.chunks_per_shard(), 27u);
    // A chunk is 6 x 256 x 512 = 786432 codes.
    EXPECT_EQ(tiled.chunk_length(), 786432u);
    // Each index entry takes 16 bytes, plus a 4-byte checksum: 27 x 16 + 4 = 436.
    EXPECT_EQ(shard_index_size(tiled.chunks_per_shard()), 436u);

    const Geometry series = Geometry::series(13, 721, 1440, 8, 8);
    EXPECT_EQ(series, (Geometry{13, 721, 1440, 13, 8, 8}));
    EXPECT_EQ(series.shard_shape(), (std::array<std::uint64_t, 3>{13, 728, 1440}));
    EXPECT_EQ(series.chunks_per_shard(), 16380u);
    // 13 frames x 8 x 8 = 832 codes per series chunk.
    EXPECT_EQ(series.chunk_length(), 832u);
}

TEST(Geometry, SmallGridsClampTheTileButNotTheBlock) {
    // The spatial tile shrinks to the 200 x 300 grid, but the time block stays at 6 frames. A
    // one-frame array therefore still gets a 6-frame shard.
    const Geometry tiled = Geometry::tiled(1, 200, 300, 512, 256);
    EXPECT_EQ(tiled.chunk_height, 200u);
    EXPECT_EQ(tiled.chunk_width, 300u);
    EXPECT_EQ(tiled.chunks_per_shard(), 1u);
    EXPECT_EQ(tiled.shard_shape(), (std::array<std::uint64_t, 3>{6, 200, 300}));
    const Geometry series = Geometry::series(4, 5, 6, 8, 8);
    // Series chunks take every frame (4), but their 8 x 8 tile is not clamped to the 5 x 6 grid.
    EXPECT_EQ(series.shard_shape(), (std::array<std::uint64_t, 3>{4, 8, 8}));
    EXPECT_TRUE(series.valid());
    // A zero tile or block dimension makes the geometry invalid.
    EXPECT_FALSE(Geometry::tiled(4, 5, 6, 0, 8).valid());
    EXPECT_FALSE(Geometry::series(4, 5, 6, 8, 0).valid());
}

TEST(Geometry, LocatesCodesAndChunks) {
    const Geometry g = Geometry::tiled(13, 721, 1440, 512, 256);
    EXPECT_EQ(g.locate(0, 0, 0), (CodeLocation{0, 0}));
    // frame 12 -> time chunk 2, row 720 -> chunk row 2, column 1439 -> chunk column 2.
    EXPECT_EQ(g.locate(12, 720, 1439), (CodeLocation{26, (0 * 256 + 208) * 512 + 415}));
    EXPECT_EQ(g.locate(7, 300, 600),
              (CodeLocation{(1 * 3 + 1) * 3 + 1, (1 * 256 + 44) * 512 + 88}));
    // `chunk_position` and `chunk_index` must be inverses for every chunk in the shard.
    for (std::uint64_t i = 0; i < g.chunks_per_shard(); ++i)
        EXPECT_EQ(g.chunk_index(g.chunk_position(i)), i);
    // 14 = 1 x 9 + 1 x 3 + 2, giving time 1, row 1, column 2.
    EXPECT_EQ(g.chunk_position(14), (ChunkPosition{1, 1, 2}));
}

TEST(Crc32c, CheckValueAndIncrementalUpdate) {
    EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
    EXPECT_EQ(crc32c({}), 0u);
    // Passing an earlier CRC to `crc32c_update` continues it, so checksumming in pieces equals
    // checksumming all at once.
    EXPECT_EQ(crc32c_update(crc32c(bytes_of("1234")), bytes_of("56789")), 0xE3069283u);
    EXPECT_EQ(crc32c_update_portable(0, bytes_of("123456789")), 0xE3069283u);
    // 32 zero bytes and 32 0xFF bytes (RFC 3720 test vectors).
    const std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xFF);
    EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
    EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
}

TEST(Crc32c, HardwareAndTablePathsAgreeAtEveryLengthAndAlignment) {
    std::vector<std::uint8_t> data(4096 + 64);
    std::mt19937 random(7);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    // Starting at offsets 0 to 8 covers every alignment of an 8-byte word. The lengths sit on
    // either side of the 8-, 16- and 64-byte boundaries. The buffer holds 4096 + 64 bytes, so the
    // largest start plus the longest length still fits.
    for (std::size_t start = 0; start < 9; ++start)
        for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 1000u, 4096u}) {
            const auto piece = std::span(data).subspan(start, length);
            ASSERT_EQ(crc32c(piece), crc32c_update_portable(0, piece)) << start << " " << length;
        }
}

TEST(Delta, EncodesAlongTimeAndDecodesBack) {
    // Three frames of a 2 x 2 plane.
    std::vector<std::uint8_t> chunk = {10, 20, 30, 40, 15, 10, 30, 0, 5, 250, 31, 255};
    const std::vector<std::uint8_t> original = chunk;
    // Each byte becomes itself minus the same byte one plane earlier, modulo 256, using the
    // original previous frame. For example 10 - 20 = 246, 0 - 40 = 216, and in the third frame 5 -
    // 15 = 246. The first frame is unchanged.
    delta_encode(chunk, 4);
    EXPECT_EQ(chunk, (std::vector<std::uint8_t>{10, 20, 30, 40, 5, 246, 0, 216, 246, 240, 1, 255}));
    delta_decode(chunk, 4);
    EXPECT_EQ(chunk, original);

    std::vector<std::uint8_t> single = {1, 2, 3};
    // A chunk of one plane has no earlier frame, so encoding leaves it as it is.
    delta_encode(single, 3);
    EXPECT_EQ(single, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Delta, RoundTripsLargeChunks) {
    std::vector<std::uint8_t> chunk(6 * 256 * 512);
    std::mt19937 random(3);
    for (auto& b : chunk) b = static_cast<std::uint8_t>(random());
    const std::vector<std::uint8_t> original = chunk;
    delta_encode(chunk, 256 * 512);
    EXPECT_NE(chunk, original);
    // Only the first plane is unchanged by encoding.
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.begin() + 256 * 512, original.begin()));
    delta_decode(chunk, 256 * 512);
    EXPECT_EQ(chunk, original);
}

TEST(CutChunk, PadsEdgesAndMissingFramesWithFill) {
    // 3 frames of a 5 x 3 grid, chunks of 2 frames x 2 rows x 4 columns.
    const Geometry g{3, 3, 5, 2, 2, 4};
    std::vector<std::vector<std::uint8_t>> storage;
    for (int t = 0; t < 3; ++t) {
        std::vector<std::uint8_t> plane(15);
        std::iota(plane.begin(), plane.end(), static_cast<std::uint8_t>(t * 20));
        storage.push_back(plane);
    }
    const std::vector<std::span<const std::uint8_t>> planes(storage.begin(), storage.end());
    // Each plane holds t x 20 + row x 5 + column. The chunk at time 0, row 0, column 0 takes rows
    // 0 to 1 and columns 0 to 3 of frames 0 and 1.
    EXPECT_EQ(cut_chunk(g, planes, {0, 0, 0}, 99),
              (std::vector<std::uint8_t>{0, 1, 2, 3, 5, 6, 7, 8, 20, 21, 22, 23, 25, 26, 27, 28}));
    // Chunk row 1 and chunk column 1 cover only row 2 and column 4 of the grid, so each frame
    // keeps one real code (14, then 34), and the rest is the fill 99.
    EXPECT_EQ(cut_chunk(g, planes, {0, 1, 1}, 99),
              (std::vector<std::uint8_t>{14, 99, 99, 99, 99, 99, 99, 99, 34, 99, 99, 99, 99, 99, 99,
                                         99}));
    // Time chunk 1 spans frames 2 and 3. Frame 2 keeps codes 44 and 49, while frame 3 does not
    // exist and is all fill.
    EXPECT_EQ(cut_chunk(g, planes, {1, 0, 1}, 99),
              (std::vector<std::uint8_t>{44, 99, 99, 99, 49, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                         99}));
}

TEST(ShardIndex, EncodesEntriesAndChecksum) {
    const std::vector<IndexEntry> entries = {ChunkRange{0, 5}, std::nullopt};
    const std::vector<std::uint8_t> index = encode_shard_index(entries);
    // Two 16-byte entries plus a 4-byte CRC make 36. A present entry is its offset and length as
    // little-endian 64-bit values; an absent one is all 0xFF bytes.
    ASSERT_EQ(index.size(), 36u);
    const std::vector<std::uint8_t> head = {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), index.begin()));
    EXPECT_TRUE(std::all_of(index.begin() + 16, index.begin() + 32,
                            [](std::uint8_t b) { return b == 0xFF; }));
    const std::uint32_t crc = crc32c(std::span(index).first(32));
    EXPECT_EQ(std::memcmp(index.data() + 32, &crc, 4), 0);
    EXPECT_EQ(parse_shard_index(index, 2).value(), entries);
    // With no entries, the index is just the CRC of zero bytes, which is 0.
    EXPECT_EQ(encode_shard_index({}), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_TRUE(parse_shard_index(encode_shard_index({}), 0).value().empty());
}

// Builds index bytes straight from raw offset and length pairs, bypassing the encoder. This lets
// the tests feed the parser entries the encoder would never produce.
std::vector<std::uint8_t> raw_index(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries) {
    std::vector<std::uint8_t> out;
    for (const auto& [offset, length] : entries)
        for (const std::uint64_t v : {offset, length})
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    const std::uint32_t crc = crc32c(out);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return out;
}

TEST(ShardIndex, Refusals) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::uint64_t i = 0; i < 27; ++i) ranges.push_back({i * 100, 100});
    const std::vector<std::uint8_t> valid = raw_index(ranges);
    ASSERT_EQ(valid.size(), 436u);
    EXPECT_EQ(parse_shard_index(valid, 27).value().size(), 27u);
    // The size is checked before the CRC, so a truncated index reports its length.
    EXPECT_EQ(parse_shard_index(std::span(valid).first(435), 27).error(),
              "shard index is 435 bytes, not 436");
    EXPECT_EQ(parse_shard_index(valid, 28).error(), "shard index is 436 bytes, not 452");
    // The expected size is 2^62 x 16 + 4, which is larger than 64 bits can hold; the message shows
    // the full value rather than a wrapped one.
    EXPECT_EQ(parse_shard_index(valid, std::uint64_t{1} << 62).error(),
              "shard index is 436 bytes, not 73786976294838206468");
    // Bit flips are placed in the first entry, inside an entry, in the last entry and in the
    // stored CRC itself. Each one must be caught.
    for (const std::size_t bit : {0u, 77u, 431u * 8u, 432u * 8u + 5u}) {
        std::vector<std::uint8_t> flipped = valid;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(parse_shard_index(flipped, 27).error(), "shard index CRC-32C mismatch");
    }
    // With zero entries the stored CRC must equal the CRC of nothing, so any nonzero 4 bytes are
    // refused.
    EXPECT_EQ(parse_shard_index(std::vector<std::uint8_t>{0, 0, 0, 1}, 0).error(),
              "shard index CRC-32C mismatch");

    constexpr std::uint64_t all = kAbsentChunk;
    constexpr std::uint64_t safe = kSafeIntegerLimit;
    struct Case {
        std::pair<std::uint64_t, std::uint64_t> entry;
        const char* message;
    };
    // A present chunk needs a nonzero length, and offsets and lengths must stay below
    // `kSafeIntegerLimit`. An entry with only its offset set to the absent marker counts as an
    // out-of-range value, not as absent.
    for (const Case& c : {Case{{0, 0}, "shard index names an empty chunk"},
                          Case{{safe, 1}, "shard index entry exceeds the safe integer range"},
                          Case{{0, safe}, "shard index entry exceeds the safe integer range"},
                          Case{{all, 0}, "shard index entry exceeds the safe integer range"},
                          Case{{safe, 0}, "shard index entry exceeds the safe integer range"}}) {
        EXPECT_EQ(parse_shard_index(raw_index({{0, 4}, c.entry, {all, all}}), 3).error(),
                  c.message);
    }
    // Both fields set to the marker means absent, and values just under the limit are accepted, so
    // the limit is exclusive.
    const auto mixed = parse_shard_index(raw_index({{all, all}, {safe - 1, safe - 1}}), 2);
    ASSERT_TRUE(mixed);
    EXPECT_FALSE((*mixed)[0]);
    EXPECT_EQ((*mixed)[1], (ChunkRange{safe - 1, safe - 1}));
}

TEST(Coordinates, ValuesAndLittleEndianChunks) {
    const std::vector<std::int64_t> offsets = {0, 3, 6};
    // Time values are offset x unit seconds: 3 x 3600 = 10800 and 6 x 3600 = 21600.
    EXPECT_EQ(time_values(3600, offsets).value(), (std::vector<std::int32_t>{0, 10800, 21600}));
    const std::vector<std::int64_t> far = {596524};  // 596524 h = 2147486400 s > INT32_MAX
    EXPECT_EQ(time_values(3600, far).error(), "a frame offset overflows the int32 time coordinate");
    const std::vector<std::int64_t> negative = {-596524};
    EXPECT_EQ(time_values(3600, negative).error(),
              "a frame offset overflows the int32 time coordinate");

    // Axis values are first + i x step.
    EXPECT_EQ(axis_values(90, -0.25, 3), (std::vector<double>{90, 89.75, 89.5}));
    EXPECT_EQ(axis_values(170, 0.25, 2), (std::vector<double>{170, 170.25}));

    const std::vector<std::int32_t> times = {1, -2};
    // Values are written little-endian: 1 becomes 01 00 00 00, and -2 in two's complement becomes
    // FE FF FF FF.
    EXPECT_EQ(coordinate_chunk(std::span<const std::int32_t>(times)),
              (std::vector<std::uint8_t>{1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
    const std::vector<double> degrees = {1.0};
    // 1.0 as an IEEE 754 double is 0x3FF0000000000000, written low byte first.
    EXPECT_EQ(coordinate_chunk(std::span<const double>(degrees)),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    EXPECT_EQ(coordinate_name(Coordinate::longitude), "longitude");
}

}  // namespace
}  // namespace kiv::zarr
