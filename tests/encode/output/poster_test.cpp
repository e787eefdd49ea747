/*
 * Tests `encode_poster`, which keeps every second row and column of a code plane. Its grid gets
 * doubled steps, the same first coordinates, and no crop or resampler. Its payload is a zlib
 * stream of the reduced plane, where each row after the first is stored as its difference from the
 * kept row above, modulo 256.
 */
#include "encode/output/poster.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<std::uint8_t> inflate_all(const std::vector<std::uint8_t>& payload,
                                      std::size_t expected) {
    // One spare byte means a payload longer than `expected` inflates to a wrong length or fails
    // `uncompress`, instead of being cut to size unnoticed.
    std::vector<std::uint8_t> out(expected + 1);
    uLongf length = out.size();
    EXPECT_EQ(uncompress(out.data(), &length, payload.data(), payload.size()), Z_OK);
    out.resize(length);
    return out;
}

kiv::GridInfo grid(std::uint64_t width, std::uint64_t height) {
    kiv::GridInfo g;
    g.width = width;
    g.height = height;
    g.first_longitude = -10.5;
    g.first_latitude = 60.25;
    g.longitude_step = 0.25;
    g.latitude_step = -0.125;
    // A crop is set here so the tests can show that the poster grid drops it.
    g.crop = kiv::CropWindow{100, 50, 1, 2, width, height};
    g.roll = 3;
    return g;
}

TEST(Poster, GridIsEverySecondCellWithDoubledSteps) {
    std::vector<std::uint8_t> codes(5 * 3, 7);
    auto poster = kiv::encode_poster(codes, grid(5, 3));
    ASSERT_TRUE(poster.has_value());
    // Width 5 keeps columns 0, 2 and 4, giving 3. Height 3 keeps rows 0 and 2, giving 2. The steps
    // 0.25 and -0.125 double to 0.5 and -0.25.
    EXPECT_EQ(poster->grid.width, 3u);
    EXPECT_EQ(poster->grid.height, 2u);
    EXPECT_EQ(poster->grid.first_longitude, -10.5);
    EXPECT_EQ(poster->grid.first_latitude, 60.25);
    EXPECT_EQ(poster->grid.longitude_step, 0.5);
    EXPECT_EQ(poster->grid.latitude_step, -0.25);
    EXPECT_FALSE(poster->grid.crop.has_value());
    EXPECT_EQ(poster->grid.resampler, nullptr);
}

TEST(Poster, PayloadIsTheReducedPlaneWithTheUpPredictor) {
    // 4 x 3: rows {1 2 3 4} {5 6 7 8} {9 10 11 12}; poster keeps rows 0, 2 and columns 0, 2.
    std::vector<std::uint8_t> codes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto poster = kiv::encode_poster(codes, grid(4, 3));
    ASSERT_TRUE(poster.has_value());
    // The kept rows are {1 3} and {9 11}. The second is stored as 9-1 and 11-3, which gives {1 3 8
    // 8}.
    EXPECT_EQ(inflate_all(poster->payload, 4), (std::vector<std::uint8_t>{1, 3, 8, 8}));
}

TEST(Poster, DifferencesWrapModulo256) {
    std::vector<std::uint8_t> tall{200, 0, 10};  // 1 x 3: rows 0 and 2 are kept
    auto poster = kiv::encode_poster(tall, grid(1, 3));
    ASSERT_TRUE(poster.has_value());
    EXPECT_EQ(poster->grid.height, 2u);
    // The kept codes are 200 and 10. The difference 10-200 = -190 wraps to 66.
    EXPECT_EQ(inflate_all(poster->payload, 2), (std::vector<std::uint8_t>{200, 66}));
}

TEST(Poster, RefusesAPlaneShorterThanTheGrid) {
    std::vector<std::uint8_t> codes(8);
    auto poster = kiv::encode_poster(codes, grid(3, 3));
    ASSERT_FALSE(poster.has_value());
    // A 3 x 3 grid needs 9 codes, but the plane holds only 8.
    EXPECT_EQ(poster.error().message(), "plane holds 8 codes, fewer than 3 x 3");
}

TEST(Poster, EmptyGridGivesAnEmptyStream) {
    // Even an empty grid yields a valid zlib stream, one that inflates to nothing.
    auto poster = kiv::encode_poster({}, grid(0, 0));
    ASSERT_TRUE(poster.has_value());
    EXPECT_TRUE(inflate_all(poster->payload, 0).empty());
    EXPECT_EQ(poster->grid.width, 0u);
}

}  // namespace
