/*
 * Tests the byte-plane helpers. PlaneView::of refuses too few codes and trims extra ones, and
 * decimate keeps every factor-th row and column. reduced_extent is a ceiling division that must
 * not overflow, decimation_factor refuses 0, and residual subtracts two planes with wrap-around.
 */
#include "encode/model/plane.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

// Each code equals its index, so any output value shows which cell it came from.
std::vector<std::uint8_t> iota_plane(std::size_t length) {
    std::vector<std::uint8_t> codes(length);
    std::iota(codes.begin(), codes.end(), std::uint8_t{0});
    return codes;
}

TEST(PlaneView, RefusesTooFewCodesAndIgnoresExtraOnes) {
    const auto codes = iota_plane(14);
    auto refused = kiv::PlaneView::of(codes, 5, 3);
    ASSERT_FALSE(refused.has_value());
    // With 14 codes for a 5 × 3 plane, one code is missing.
    EXPECT_EQ(refused.error(), "plane holds 14 codes, fewer than 5 x 3");

    const auto longer = iota_plane(16);
    auto plane = kiv::PlaneView::of(longer, 5, 3);
    ASSERT_TRUE(plane.has_value());
    EXPECT_EQ(plane->length(), 15u);
    EXPECT_EQ(plane->codes().size(), 15u);
    EXPECT_EQ(plane->codes().back(), 14);
    EXPECT_EQ(plane->row(2)[4], 14);
}

TEST(Decimate, KeepsRowsAndColumnsAtMultiplesOfTheFactor) {
    const auto codes = iota_plane(7 * 5);
    auto plane = kiv::PlaneView::of(codes, 7, 5);
    ASSERT_TRUE(plane.has_value());
    // For a 7 × 5 plane with factor 3, columns 0, 3, 6 and rows 0, 3 remain, giving 0, 3, 6, 21,
    // 24, 27. A factor larger than both sides keeps only the first cell.
    EXPECT_EQ(kiv::decimate(*plane, 3), (std::vector<std::uint8_t>{0, 3, 6, 21, 24, 27}));
    EXPECT_EQ(kiv::decimate(*plane, 1), codes);
    EXPECT_EQ(kiv::decimate(*plane, 8), (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(kiv::decimated_length(7, 5, 2), 4u * 3u);
}

TEST(Decimate, ReducedExtentRoundsUpWithoutOverflow) {
    EXPECT_EQ(kiv::reduced_extent(0, 2), 0u);
    EXPECT_EQ(kiv::reduced_extent(5, 2), 3u);
    // Computes ceil(0xFFFFFFFF / 2) = 0x80000000 without forming n + f − 1 in 32 bits.
    EXPECT_EQ(kiv::reduced_extent(0xFFFFFFFFu, 2), 0x80000000u);
    EXPECT_EQ(kiv::reduced_extent(0xFFFFFFFFu, 0xFFFFFFFFu), 1u);
}

TEST(Decimate, FactorZeroIsRefused) {
    EXPECT_EQ(kiv::decimation_factor(0).error(), "decimation factor must be positive");
    EXPECT_EQ(kiv::decimation_factor(4).value(), 4u);
}

TEST(Residual, WrapsAndRefusesPlanesOfDifferentLengths) {
    const std::vector<std::uint8_t> current{0, 1, 255};
    const std::vector<std::uint8_t> base{1, 1, 0};
    std::vector<std::uint8_t> out(3);
    ASSERT_TRUE(kiv::residual(current, base, out).has_value());
    // Differences wrap modulo 256: 0 − 1 gives 255, and 255 − 0 stays 255.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{255, 0, 255}));

    auto refused = kiv::residual(current, std::vector<std::uint8_t>{1, 2}, out);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "plane lengths differ");
}

}  // namespace
