/*
 * Checks the PNG reader used for grey images. unfilter reverses the per-row filters, given the row
 * length in bytes, the row count and the bytes per sample. decode_png checks the signature, chunk
 * framing, CRCs and header against the expected width, height and depth before it inflates and
 * unfilters. image_header reads only the leading header chunk. The PNG files are assembled with
 * the builder helpers from the support header. Each refusal is pinned to its exact error text, so
 * changing a message in the reader means changing it here too.
 */
#include "encode/input/png.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/grib2_builder.hpp"

namespace {

using namespace kiv::testing;

// Draws count samples from a generator seeded with seed, so each seed gives a repeatable image;
// any width other than 8 keeps the full 16 bits.
std::vector<std::uint16_t> random_samples(std::size_t count, std::uint8_t bits, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint16_t> out(count);
    for (auto& s : out) s = static_cast<std::uint16_t>(rng() & (bits == 8 ? 0xFF : 0xFFFF));
    return out;
}

// Lays samples out as the decoder returns them: one byte each at 8 bits, or two bytes high byte
// first at 16, so 0x1234 becomes {0x12, 0x34}.
Bytes raw_bytes(const std::vector<std::uint16_t>& samples, std::uint8_t bits) {
    Bytes out;
    for (std::uint16_t s : samples) {
        if (bits == 16) out.push_back(static_cast<std::uint8_t>(s >> 8));
        out.push_back(static_cast<std::uint8_t>(s));
    }
    return out;
}

TEST(PngUnfilter, UndoesEveryFilterAtBothSampleSizes) {
    // Each filter type on every row, and all five mixed, against an encoder's filtering.
    const std::vector<std::vector<std::uint8_t>> filter_runs = {{0}, {1}, {2},
                                                                {3}, {4}, {4, 3, 2, 1, 0}};
    for (std::uint8_t bits : {8, 16}) {
        for (const auto& filters : filter_runs) {
            const std::uint32_t columns = 13, rows = 7;
            // The seed mixes depth and first filter so each run gets its own image, e.g. 16 + 4 =
            // 20 for the all-Paeth run at 16 bits.
            const auto samples = random_samples(columns * rows, bits, bits + filters[0]);
            const Bytes filtered = filter_image(samples, columns, rows, bits, filters);
            // Row length is passed in bytes, 13 at 8 bits and 26 at 16. The last argument is bytes
            // per sample, the distance back to the left neighbour used by the Sub, Average and
            // Paeth filters.
            auto out = kiv::png::unfilter(filtered, columns * bits / 8, rows, bits / 8);
            ASSERT_TRUE(out.has_value()) << out.error();
            EXPECT_EQ(*out, raw_bytes(samples, bits))
                << "bits " << int(bits) << " first filter " << int(filters[0]);
        }
    }
}

TEST(PngUnfilter, PaethBreaksTiesLeftThenAbove) {
    // Row 0 is (upper-left c, above b); row 1 stores (a - c) under Paeth, whose first
    // predictor is the above value c, then 0, so its second sample is paeth(a, b, c).
    const auto second_sample = [](std::uint8_t a, std::uint8_t b, std::uint8_t c) {
        // a - c wraps modulo 256, and unfiltering adds c back, so any three values can be tested;
        // out holds c, b, a, then the Paeth estimate at index 3.
        const Bytes filtered{0, c, b, 4, static_cast<std::uint8_t>(a - c), 0};
        auto out = kiv::png::unfilter(filtered, 2, 2, 1);
        EXPECT_TRUE(out.has_value());
        return out ? (*out)[3] : 0;
    };
    // |p-a| = |p-c| = 50 < |p-b| = 100: left wins over upper-left.
    EXPECT_EQ(second_sample(200, 50, 100), 200);
    // |p-b| = |p-c| = 50 < |p-a| = 100: above wins over upper-left.
    EXPECT_EQ(second_sample(50, 200, 100), 200);
    // c lies midway between a and b: the estimate equals c.
    EXPECT_EQ(second_sample(10, 20, 15), 15);
}

TEST(PngUnfilter, RefusesUnknownFiltersAndWrongSizes) {
    // The second row's filter byte is 5, outside the five PNG filter types 0 to 4.
    auto unknown = kiv::png::unfilter(Bytes{0, 1, 1, 5, 2, 2}, 2, 2, 1);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "unknown row filter 5");
    // Five bytes where two rows of one filter byte and two data bytes need six.
    EXPECT_FALSE(kiv::png::unfilter(Bytes{0, 1, 1, 0, 2}, 2, 2, 1).has_value());
    // A sample wider than the row: Sub and Paeth see no left neighbour at all.
    auto narrow = kiv::png::unfilter(Bytes{1, 7, 4, 9}, 1, 2, 2);
    ASSERT_TRUE(narrow.has_value());
    EXPECT_EQ(*narrow, (Bytes{7, 16}));
}

TEST(PngDecode, ReadsGreyImagesOfEitherDepth) {
    for (std::uint8_t bits : {8, 16}) {
        const std::uint32_t columns = 40, rows = 9;
        const auto samples = random_samples(columns * rows, bits, 7);
        const std::vector<std::uint8_t> filters{0, 1, 2, 3, 4};
        // decode_png refuses a PNG whose header differs from the field, so the same width, height
        // and depth go to both builder and decoder.
        auto out = kiv::png::decode_png(grey_png(samples, columns, rows, bits, filters), columns,
                                        rows, bits);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(*out, raw_bytes(samples, bits));
    }
}

TEST(PngDecode, JoinsIdatChunksAndSkipsOthers) {
    const std::uint32_t columns = 30, rows = 5;
    const auto samples = random_samples(columns * rows, 16, 3);
    const std::vector<std::uint8_t> filters{2};
    // The compressed stream is cut into IDAT payloads of 5, 1, 0 and the remaining bytes. Decoding
    // only matches if they are joined in file order, with the tEXt and gAMA chunks between them
    // skipped.
    const Bytes stream = zlib_compress(filter_image(samples, columns, rows, 16, filters));
    const std::span<const std::uint8_t> whole(stream);
    const Bytes png = concat({png_signature(), png_chunk("IHDR", png_header(99, 99, 8)),
                              png_chunk("tEXt", Bytes{'a', 0, 'b'}),
                              png_chunk("IHDR", png_header(columns, rows, 16)),  // the last wins
                              png_chunk("IDAT", whole.first(5)), png_chunk("gAMA", Bytes(4)),
                              png_chunk("IDAT", whole.subspan(5, 1)), png_chunk("IDAT", {}),
                              png_chunk("IDAT", whole.subspan(6)), png_chunk("IEND", {}),
                              png_chunk("IDAT", Bytes{1, 2, 3})});  // after IEND: ignored
    // Decoding at 30x5 and 16 bits succeeds only because the second IHDR replaced the 99x99 8-bit
    // one.
    auto out = kiv::png::decode_png(png, columns, rows, 16);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, raw_bytes(samples, 16));
}

TEST(PngDecode, RefusesImagesThatLie) {
    const std::uint32_t columns = 6, rows = 4;
    // Every sample is 300, stored as bytes 0x01, 0x2C; filter 0 gives rows of 1 + 6 * 2 = 13
    // bytes, 52 in all.
    const std::vector<std::uint16_t> samples(columns * rows, 300);
    const std::vector<std::uint8_t> filters{0};
    const Bytes image = filter_image(samples, columns, rows, 16, filters);
    const Bytes header = png_chunk("IHDR", png_header(columns, rows, 16));
    const auto png_of = [&](const Bytes& idat_data, const Bytes& ihdr) {
        return concat({png_signature(), ihdr, png_chunk("IDAT", idat_data), png_chunk("IEND", {})});
    };
    const Bytes good = png_of(zlib_compress(image), header);
    Bytes lying_length = good;
    // Byte 33 starts the IDAT chunk, after the 8-byte signature and the 25-byte IHDR chunk
    // (length, type, 13 data bytes, CRC). Setting the second byte of its big-endian length to 0x10
    // adds 0x10 << 16 = 1048576.
    lying_length[8 + 25 + 1] = 0x10;  // the IDAT chunk claims a megabyte that is not there

    struct Case {
        const char* name;
        Bytes png;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "no PNG signature"},
        {"seven bytes",
         [] {
             Bytes b = png_signature();
             b.pop_back();
             return b;
         }(),
         "no PNG signature"},
        {"wrong signature",
         [&] {
             Bytes b = good;
             // Only a signature byte changes, so only the signature check can refuse this file.
             b[1] = 'Q';
             return b;
         }(),
         "no PNG signature"},
        {"signature only", png_signature(), "no IHDR"},
        {"short of a chunk header", concat({png_signature(), Bytes(7)}), "no IHDR"},
        {"no header chunk",
         concat({png_signature(), png_chunk("IDAT", zlib_compress(image)), png_chunk("IEND", {})}),
         "no IHDR"},
        {"chunk data past the end", lying_length, "truncated chunk"},
        {"chunk without its CRC", Bytes(good.begin(), good.begin() + 8 + 25 - 2),
         "truncated chunk"},
        {"truecolour",
         png_of(zlib_compress(image), png_chunk("IHDR", png_header(columns, rows, 16, 2))),
         "not a grey PNG of the field's size and depth"},
        {"interlaced",
         png_of(zlib_compress(image), png_chunk("IHDR", png_header(columns, rows, 16, 0, 1))),
         "not a grey PNG of the field's size and depth"},
        {"other width", png_of(zlib_compress(image), png_chunk("IHDR", png_header(5, rows, 16))),
         "not a grey PNG of the field's size and depth"},
        {"other height",
         png_of(zlib_compress(image), png_chunk("IHDR", png_header(columns, 3, 16))),
         "not a grey PNG of the field's size and depth"},
        {"other depth",
         png_of(zlib_compress(image), png_chunk("IHDR", png_header(columns, rows, 8))),
         "not a grey PNG of the field's size and depth"},
        {"short header",
         png_of(zlib_compress(image), png_chunk("IHDR",
                                                [&] {
                                                    Bytes b = png_header(columns, rows, 16);
                                                    // Twelve bytes of IHDR data instead of 13:
                                                    // decode_png reports a header mismatch here, where
                                                    // image_header below reports no IHDR.
                                                    b.pop_back();
                                                    return b;
                                                }())),
         "not a grey PNG of the field's size and depth"},
        {"not zlib", png_of(Bytes(40, 0x55), header),
         "inflate failed: invalid or corrupt zlib stream"},
        {"cut stream",
         png_of(
             [&] {
                 Bytes z = zlib_compress(image);
                 // Dropping six bytes removes the four-byte Adler-32 trailer and two more of the
                 // deflate data, so inflation cannot complete.
                 z.resize(z.size() - 6);
                 return z;
             }(),
             header),
         "inflate failed: invalid or corrupt zlib stream"},
        {"one byte short", png_of(zlib_compress(Bytes(image.begin(), image.end() - 1)), header),
         "inflated size does not match the image"},
        {"one byte long", png_of(zlib_compress(concat({image, Bytes{0}})), header),
         "inflated size does not match the image"},
        {"claims a vast image",
         png_of(zlib_compress(image), png_chunk("IHDR", png_header(4000000, 4000000, 16))),
         "inflated size does not match the image"},
        {"a data byte of the IDAT chunk",
         [&] {
             Bytes b = good;
             // Offset 44 is the fourth data byte of the IDAT chunk at 33, whose length and type
             // take 8 bytes; the error names the chunk's start, 33, not the changed byte.
             b[8 + 25 + 8 + 3] ^= 0x40;
             return b;
         }(),
         "bad CRC in the chunk at byte 33"},
        {"the CRC of the IEND chunk",
         [&] {
             Bytes b = good;
             // IEND is the last 12 bytes (zero length, type, CRC), so its offset is size - 12, and
             // flipping the final bit shows that even a chunk without data has its CRC checked.
             b.back() ^= 1;
             return b;
         }(),
         "bad CRC in the chunk at byte " + std::to_string(good.size() - 12)},
        {"row filter 5",
         png_of(zlib_compress([&] {
                    Bytes b = image;
                    // Rows are 13 bytes, so index 26 is the third row's filter byte; the unfilter
                    // message comes through decode_png unchanged.
                    b[(columns * 2 + 1) * 2] = 5;
                    return b;
                }()),
                header),
         "unknown row filter 5"},
    };
    for (const Case& c : cases) {
        // The vast header is met with matching vast dimensions, so it passes the header check and
        // fails on size instead. 4000000 rows of 1 + 8000000 bytes would come to 32000004000000
        // bytes.
        const bool vast = std::string(c.name) == "claims a vast image";
        auto out = kiv::png::decode_png(c.png, vast ? 4000000 : columns, vast ? 4000000 : rows, 16);
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error(), c.error) << c.name;
    }
    // The unchanged file decodes, so each refusal above comes from its own edit.
    ASSERT_TRUE(kiv::png::decode_png(good, columns, rows, 16).has_value());
}

TEST(PngHeader, ReadsTheFirstChunkAlone) {
    const std::vector<std::uint16_t> samples(12, 7);
    const Bytes png = grey_png(samples, 4, 3, 16, every_filter());
    // Only the leading bytes are passed; the slices below show that 33 bytes, signature plus IHDR
    // chunk, are enough and 32 are not.
    auto header = kiv::png::image_header(std::span(png).first(kiv::png::kImageHeaderBytes));
    ASSERT_TRUE(header.has_value()) << header.error();
    EXPECT_EQ(header->width, 4u);
    EXPECT_EQ(header->height, 3u);
    EXPECT_EQ(header->pixel_bits(), 16u);
    // Bits of a pixel by colour type: grey, RGB, palette, grey and alpha, RGBA, unknown.
    const std::pair<std::uint8_t, unsigned> colours[] = {{0, 8},  {2, 24}, {3, 8},
                                                         {4, 16}, {6, 32}, {5, 0}};
    for (const auto& [colour, bits] : colours) {
        const Bytes other =
            concat({png_signature(), png_chunk("IHDR", png_header(4, 3, 8, colour))});
        auto read = kiv::png::image_header(other);
        ASSERT_TRUE(read.has_value());
        // At depth 8 the expected bits are 8 times the channel count, and an unknown colour type
        // yields 0 rather than an error.
        EXPECT_EQ(read->pixel_bits(), bits) << int(colour);
    }

    struct Case {
        const char* name;
        Bytes start;
        std::string error;
    };
    Bytes bad_crc(png.begin(), png.begin() + 33);
    // Byte 20 is the first height byte, since IHDR data starts at 16 after the signature, length
    // and type; the stored CRC no longer matches.
    bad_crc[20] ^= 1;
    const std::vector<Case> cases = {
        {"too short for the header", Bytes(png.begin(), png.begin() + 32), "no IHDR"},
        {"no signature", concat({Bytes(8), Bytes(png.begin() + 8, png.begin() + 33)}),
         "no PNG signature"},
        {"another chunk first",
         concat({png_signature(), png_chunk("tEXt", Bytes(13)), Bytes(png.begin() + 8, png.end())}),
         "no IHDR"},
        {"a short IHDR", concat({png_signature(), png_chunk("IHDR", Bytes(12)), Bytes(8)}),
         "no IHDR"},
        {"a header byte changed", bad_crc, "bad CRC in the chunk at byte 8"},
    };
    for (const Case& c : cases) {
        auto read = kiv::png::image_header(c.start);
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_EQ(read.error(), c.error) << c.name;
    }
}

}  // namespace
