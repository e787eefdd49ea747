/*
 * Unit tests for the format helpers: CRC-32 values and their text form, parsing of compression and
 * predictor codes, unpacking of four-byte group entries, tile grid arithmetic with clipped edge
 * tiles, and byte residuals taken modulo 256.
 */
#include "format/format.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

namespace kiv::format {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc32, CheckValueAndIncrementalUpdate) {
    // 0xCBF43926 is the standard CRC-32 check value for the nine digits; an empty input gives 0,
    // and updating a partial checksum must match a one-shot one.
    EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
    EXPECT_EQ(crc32_update(crc32(bytes_of("1234")), bytes_of("56789")), 0xCBF43926u);
}

TEST(Crc32, TextIsEightLowercaseDigitsZeroPadded) {
    EXPECT_EQ(crc32_hex(bytes_of("123456789")), "cbf43926");
    EXPECT_EQ(crc32_hex({}), "00000000");
    EXPECT_EQ(crc32_text(0xABCu), "00000abc");
}

TEST(Enumerations, ParseAndRefuse) {
    EXPECT_EQ(parse_compression(1).value(), Compression::zstd);
    EXPECT_EQ(parse_compression(3).error(), "unknown compression 3");
    EXPECT_EQ(parse_predictor(3).value(), Predictor::zero);
    EXPECT_EQ(parse_predictor(200).error(), "unknown predictor 200");
    EXPECT_EQ(display_name(Predictor::raw), "Raw");
    EXPECT_EQ(display_name(Predictor::anchor), "Anchor");
    EXPECT_EQ(display_name(Predictor::previous), "Previous");
    EXPECT_EQ(display_name(Predictor::zero), "Zero");
}

TEST(GroupEntry, UnpackRequiresZeroReserved) {
    const std::array<std::uint8_t, 4> good{0x34, 0x12, 6, 0};
    // The first two bytes form a little-endian 16-bit field, 0x34 then 0x12 giving 0x1234; a
    // nonzero fourth, reserved byte is refused.
    EXPECT_EQ(GroupEntry::unpack(good).value(), (GroupEntry{0x1234, 6}));
    const std::array<std::uint8_t, 4> bad{0, 0, 1, 1};
    EXPECT_EQ(GroupEntry::unpack(bad).error(), "group entry reserved must be 0");
}

TEST(TileGeometry, CountsRoundUpAndEdgeTilesClip) {
    // 10 x 7 cells in 4 x 4 tiles give ceil(10/4) = 3 columns and ceil(7/4) = 2 rows. Tiles are
    // numbered row by row, so tile 5 is row 1, column 2, and is clipped to 10 - 8 = 2 by 7 - 4 =
    // 3, that is, 6 cells.
    const TileGeometry g{10, 7, 4, 4};
    EXPECT_EQ(g.columns(), 3u);
    EXPECT_EQ(g.rows(), 2u);
    EXPECT_EQ(g.count(), 6u);
    EXPECT_EQ(g.clipped_width(2), 2u);   // right-hand column is narrower
    EXPECT_EQ(g.clipped_height(5), 3u);  // bottom row is shorter
    EXPECT_EQ(g.tile_plane_length(5), 6u);
    EXPECT_EQ((TileGeometry{5, 5, 5, 5}.count()), 1u);
}

TEST(Residual, WrapsModulo256BothWays) {
    const std::vector<std::uint8_t> current{0, 1, 255}, base{1, 1, 0};
    std::vector<std::uint8_t> residual(3);
    // The residual is current minus base modulo 256: 0 - 1 gives 255, 1 - 1 gives 0, 255 - 0 gives
    // 255; add_residual adds base in place and restores current.
    encode_residual(current, base, residual);
    EXPECT_EQ(residual, (std::vector<std::uint8_t>{255, 0, 255}));
    add_residual(base, residual);
    EXPECT_EQ(residual, current);
}

}  // namespace
}  // namespace kiv::format
