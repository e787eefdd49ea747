// The bounds a field's headers set, on ecCodes' fields of every packing a decoder
// sizes from them, each damaged by a byte edit of one header or length.

#include "encode/input/grib2_bounds.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "encode/input/fixture_files.hpp"
#include "support/grib2_builder.hpp"

namespace {

using kiv::grib2::Field;
using kiv::grib2::GridLimit;
using kiv::grib2::MemorySource;
using kiv::grib2::SectionReader;
using kiv::grib2::SectionSpan;
using kiv::testing::Bytes;
using kiv::testing::fixture;

// Reads the whole fixture into memory as bytes.
Bytes file_bytes(const std::string& name) {
    std::ifstream in(fixture(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Collects fields from the start of a buffer until the reader runs out or reports an error, so a
// broken field ends the list; the clean fixture must yield all five.
std::vector<Field> fields_of(const Bytes& bytes) {
    MemorySource source(bytes);
    SectionReader reader(source);
    std::vector<Field> fields;
    while (auto field = reader.next()) {
        if (!*field) break;
        fields.push_back(**field);
    }
    return fields;
}

// Writes value big-endian into width bytes, as GRIB2 stores integers: put(b, at, 685, 4) writes 00
// 00 02 AD. bytes.at throws on a write past the end instead of corrupting memory.
void put(Bytes& bytes, std::uint64_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// Reads width bytes big-endian, the inverse of put.
std::uint64_t get(const Bytes& bytes, std::uint64_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | bytes.at(at + i);
    return value;
}

// Octet `octet` (1-based, as the tables number them) of a section.
std::uint64_t at(SectionSpan span, std::uint64_t octet) {
    // A section's octet 1 is at its offset, so octet 20 is offset + 19.
    return span.offset + octet - 1;
}

// Removes the last `count` bytes of a section, its own length and its message's kept right.
void cut(Bytes& bytes, const Field& field, SectionSpan span, std::uint64_t count) {
    // end is one past the section's last byte; the count bytes just before it are erased.
    const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(span.offset + span.length);
    bytes.erase(end - static_cast<std::ptrdiff_t>(count), end);
    // A section's length is held in its first four octets.
    put(bytes, span.offset, span.length - count, 4);
    // Octets 9 to 16 of the indicator section hold the message's total length, hence
    // message_offset + 8 and a width of 8.
    put(bytes, field.message_offset + 8, get(bytes, field.message_offset + 8, 8) - count, 8);
}

// The IHDR chunk of a PNG-packed field, rewritten with its CRC right.
void rewrite_png_header(Bytes& bytes, const Field& field, std::uint32_t rows) {
    // The width is taken from grid octet 31, the column count, so only the row count changes; 16
    // is the bit depth.
    const Bytes chunk = kiv::testing::png_chunk(
        "IHDR", kiv::testing::png_header(
                    static_cast<std::uint32_t>(get(bytes, at(field.grid, 31), 4)), rows, 16));
    // IHDR begins at octet 6 + 8 of section 7: five octets of section header, then the eight-byte
    // PNG signature.
    std::ranges::copy(chunk, bytes.begin() + static_cast<std::ptrdiff_t>(at(field.data, 6 + 8)));
}

// One edit to a copy of the clean file, the band it targets, and the first refusal
// bands_out_of_bounds must report.
struct Damage {
    const char* name;
    // 1-based band of the field the edit targets, which must also be the first band refused.
    std::uint64_t band;
    std::function<void(Bytes&, const Field&)> edit;
    std::string reason;   // the first refusal's; empty when the field is still accepted
    bool prefix = false;  // the reason begins the message
};

TEST(Grib2Bounds, EachPackingRefusesAFieldItsDataCannotHold) {
    const Bytes clean = file_bytes("bounds_packings.grib2");
    const std::vector<Field> fields = fields_of(clean);
    ASSERT_EQ(fields.size(), 5u);
    // 36 x 19 = 684 points, the limit the refusal messages quote as the first file's grid.
    const GridLimit limit{36, 19};
    // Bytes of packed data: section 7's length minus its five-octet header.
    const auto data_length = [&](std::uint64_t band) { return fields[band - 1].data.length - 5; };
    // Reads an octet of a band's representation section from the unedited file, for messages that
    // quote a value the edit leaves alone.
    const auto octet = [&](std::uint64_t band, std::uint64_t number) {
        return clean.at(at(fields[band - 1].representation, number));
    };

    // For simple packing, 684 values of 16 bits need 684 x 16 / 8 = 1368 data bytes; the cases
    // below shorten the data or widen the values until they no longer fit.
    const std::vector<Damage> damages = {
        // Simple packing (band 1): 684 values of 16 bits.
        {"simple: data section a byte short", 1,
         [](Bytes& b, const Field& f) { cut(b, f, f.data, 1); },
         fmt::format("data section of {} bytes cannot hold 684 values of 16 bits",
                     data_length(1) - 1)},
        {"simple: a bit more per value", 1,
         [](Bytes& b, const Field& f) { b.at(at(f.representation, 20)) = 17; },
         fmt::format("data section of {} bytes cannot hold 684 values of 17 bits", data_length(1))},
        {"simple: zero bits, a constant field with no data", 1,
         [&](Bytes& b, const Field& f) {
             // Octet 20 of section 5 is bits per value; at 0 the field is constant, so its data
             // section may keep no data bytes at all and is still accepted.
             b.at(at(f.representation, 20)) = 0;
             cut(b, f, f.data, data_length(1));
         },
         ""},
        {"simple: more values than grid points", 1,
         [](Bytes& b, const Field& f) { put(b, at(f.representation, 6), 685, 4); },
         "685 values packed for 684 grid points"},
        {"simple: a grid larger than the first file's", 1,
         [](Bytes& b, const Field& f) {
             // Octets 7 to 10 of section 3 count the points and 35 to 38 the rows; setting both,
             // and the packed count, to 36 x 38 = 1368 keeps the field consistent, so only the
             // limit refuses it.
             put(b, at(f.grid, 7), 36 * 38, 4);
             put(b, at(f.grid, 35), 38, 4);
             put(b, at(f.representation, 6), 36 * 38, 4);
         },
         "grid of 1368 points is larger than the 36x19 grid of the first file"},
        {"simple: columns and rows that disagree with the points", 1,
         [](Bytes& b, const Field& f) { put(b, at(f.grid, 31), 37, 4); },
         "grid of 37x19 columns and rows declares 684 points"},
        {"simple: a data section length past its message", 1,
         [](Bytes& b, const Field& f) { put(b, f.data.offset, f.data.length + 1000, 4); },
         fmt::format("section 7 at offset {} of length {} runs past the end of its message",
                     fields[0].data.offset, fields[0].data.length + 1000)},

        // Complex packing (band 2): groups of widths and lengths.
        {"complex: data section ten bytes short", 2,
         [](Bytes& b, const Field& f) { cut(b, f, f.data, 10); }, "groups need ", true},
        {"complex: last group one value longer", 2,
         [](Bytes& b, const Field& f) {
             // Octets 43 to 46 hold the true length of the last group; one more or one fewer
             // breaks the sum of group lengths against the 684 values.
             put(b, at(f.representation, 43), get(b, at(f.representation, 43), 4) + 1, 4);
         },
         "groups hold more than the 684 values packed"},
        {"complex: last group one value shorter", 2,
         [](Bytes& b, const Field& f) {
             put(b, at(f.representation, 43), get(b, at(f.representation, 43), 4) - 1, 4);
         },
         "groups hold 683 of the 684 values packed"},
        {"complex: a vast number of groups", 2,
         [](Bytes& b, const Field& f) { put(b, at(f.representation, 32), 0x7FFFFFFF, 4); },
         "2147483647 groups for 684 values packed"},
        {"complex: a vast number of groups coded in no bits at all", 2,
         [](Bytes& b, const Field& f) {
             // With bits per value, group width bits and group length bits all zero the
             // descriptors take no space, so only the group count against the value count can
             // refuse it.
             put(b, at(f.representation, 32), 0xFFFFFFFF, 4);
             for (const std::uint64_t octet : {20, 37, 47}) b.at(at(f.representation, octet)) = 0;
         },
         "4294967295 groups for 684 values packed"},
        {"complex: more groups than the descriptors hold", 2,
         [](Bytes& b, const Field& f) { put(b, at(f.representation, 32), 684, 4); },
         fmt::format("data section of {} bytes cannot hold the descriptors of 684 groups",
                     data_length(2))},
        {"complex: widths coded in 33 bits", 2,
         [](Bytes& b, const Field& f) { b.at(at(f.representation, 37)) = 33; },
         fmt::format("group widths and lengths coded in 33 and {} bits, more than 32",
                     octet(2, 47))},

        {"complex: a data section length past its message", 2,
         [](Bytes& b, const Field& f) { put(b, f.data.offset, f.data.length + 1, 4); },
         fmt::format("section 7 at offset {} of length {} runs past the end of its message",
                     fields[1].data.offset, fields[1].data.length + 1)},
        {"complex: a representation section cut before the group lengths", 2,
         [](Bytes& b, const Field& f) {
             // Keeps 40 octets of section 5, ending before the last group's length at octets 43 to
             // 46.
             cut(b, f, f.representation, f.representation.length - 40);
         },
         "data representation section too short for template 5.2"},

        // Complex packing with spatial differencing (band 3).
        {"spatial differencing: data section ten bytes short", 3,
         [](Bytes& b, const Field& f) { cut(b, f, f.data, 10); }, "groups need ", true},
        {"spatial differencing: extra descriptors of 255 octets", 3,
         [](Bytes& b, const Field& f) {
             // Octet 48 is the order of spatial differencing and 49 the octets per extra
             // descriptor; at 255 octets each, the extras leave no room for the group descriptors.
             b.at(at(f.representation, 48)) = 2;
             b.at(at(f.representation, 49)) = 255;
         },
         fmt::format("data section of {} bytes cannot hold the descriptors of {} groups",
                     data_length(3), get(clean, at(fields[2].representation, 32), 4))},

        // PNG packing (band 4): the image's header against the values.
        {"png: data section cut inside the image header", 4,
         [&](Bytes& b, const Field& f) { cut(b, f, f.data, data_length(4) - 20); },
         "GRIB2 PNG field: no IHDR"},
        {"png: an image one row taller", 4,
         [](Bytes& b, const Field& f) { rewrite_png_header(b, f, 20); },
         "GRIB2 PNG field: image of 36x20 pixels of 16 bits cannot hold 684 values of 16 bits"},
        {"png: eight bits per value in section 5", 4,
         [](Bytes& b, const Field& f) { b.at(at(f.representation, 20)) = 8; },
         "GRIB2 PNG field: image of 36x19 pixels of 16 bits cannot hold 684 values of 8 bits"},
        {"png: the image header's CRC", 4,
         [](Bytes& b, const Field& f) { b.at(at(f.data, 6 + 8 + 8 + 13)) ^= 1; },
         "GRIB2 PNG field: bad CRC in the chunk at byte 8"},
        {"png: a data section length past its message", 4,
         [](Bytes& b, const Field& f) { put(b, f.data.offset, f.data.length + 1, 4); },
         fmt::format("section 7 at offset {} of length {} runs past the end of its message",
                     fields[3].data.offset, fields[3].data.length + 1)},
        {"png: a representation section cut before its bits", 4,
         [](Bytes& b, const Field& f) {
             // Keeps 19 octets, one short of octet 20, which holds bits per value.
             cut(b, f, f.representation, f.representation.length - 19);
         },
         "data representation section too short for template 5.41"},
        {"png: zero bits, a constant field", 4,
         [](Bytes& b, const Field& f) { b.at(at(f.representation, 20)) = 0; }, ""},

        // Simple packing under a bitmap (band 5): 586 of 684 points hold values.
        {"bitmap: a byte short of the grid", 5,
         [](Bytes& b, const Field& f) { cut(b, f, f.bitmap, 1); },
         "bitmap of 85 bytes cannot cover 684 points"},
        {"bitmap: data section a byte short", 5,
         [](Bytes& b, const Field& f) { cut(b, f, f.data, 1); },
         fmt::format("data section of {} bytes cannot hold 586 values of 16 bits",
                     data_length(5) - 1)},
    };

    const std::vector<std::uint64_t> every_band{1, 2, 3, 4, 5};
    {
        MemorySource source(clean);
        // The unedited file must pass every band, so each refusal below comes from its edit alone.
        EXPECT_TRUE(kiv::grib2::bands_out_of_bounds(source, every_band, limit).empty());
    }
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        // Each case edits a fresh copy, so edits never accumulate across cases.
        Bytes damaged = clean;
        d.edit(damaged, fields[d.band - 1]);
        MemorySource source(damaged);
        const auto refused = kiv::grib2::bands_out_of_bounds(source, every_band, limit);
        // An empty reason means the edited field is still valid and nothing may be refused.
        if (d.reason.empty()) {
            EXPECT_TRUE(refused.empty());
            continue;
        }
        ASSERT_FALSE(refused.empty());
        // The front entry must name the damaged band and carry its reason.
        EXPECT_EQ(refused.front().first, d.band);
        if (d.prefix) {
            EXPECT_TRUE(refused.front().second.starts_with(d.reason)) << refused.front().second;
        } else {
            EXPECT_EQ(refused.front().second, d.reason);
        }
        // Only the bands from the damaged one on are refused, and only when the walk
        // itself broke there.
        for (const auto& [band, reason] : refused) EXPECT_GE(band, d.band);
    }
}

TEST(Grib2Bounds, ThePngImagesAskedForAreDecodedToo) {
    const Bytes clean = file_bytes("bounds_packings.grib2");
    const std::vector<Field> fields = fields_of(clean);
    ASSERT_EQ(fields.size(), 5u);
    // A byte in the middle of the image data: the headers still hold.
    Bytes damaged = clean;
    // Flips one bit halfway through the PNG field's data section; IHDR near its start is
    // untouched, so header checks still pass.
    damaged.at(fields[3].data.offset + fields[3].data.length / 2) ^= 0x10;
    const std::vector<std::uint64_t> every_band{1, 2, 3, 4, 5};
    // images lists the bands whose PNG data is decoded, not only their headers checked.
    const auto refused = [&](const Bytes& bytes, std::span<const std::uint64_t> images) {
        MemorySource source(bytes);
        return kiv::grib2::bands_out_of_bounds(source, every_band, {36, 19}, images);
    };
    EXPECT_TRUE(refused(clean, every_band).empty());
    // With no images asked for, only headers are checked, and the flipped bit is beyond them.
    EXPECT_TRUE(refused(damaged, {}).empty());
    const auto judged = refused(damaged, every_band);
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0].first, 4u);
    // Byte 33 is the chunk after IHDR: the 8 signature bytes plus IHDR's 4 + 4 + 13 + 4 = 25.
    EXPECT_EQ(judged[0].second, "GRIB2 PNG field: bad CRC in the chunk at byte 33");
}

TEST(Grib2Bounds, AFieldWiderThanTheFirstFilesGridIsRefused) {
    const Bytes bytes = file_bytes("bounds_wider.grib2");
    MemorySource source(bytes);
    // Band 2 is a 37 x 19 grid of 703 points, over the 684 of a 36 x 19 limit; band 1 fits.
    const std::vector<std::uint64_t> bands{2, 1};
    const auto refused = kiv::grib2::bands_out_of_bounds(source, bands, GridLimit{36, 19});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].first, 2u);
    EXPECT_EQ(refused[0].second,
              "grid of 703 points is larger than the 36x19 grid of the first file");
    // A band past the last field is left to the reader that numbers bands.
    const std::vector<std::uint64_t> beyond{1, 9};
    MemorySource again(bytes);
    // With a 37 x 19 limit band 1 fits, and band 9, past the last field, is not reported.
    EXPECT_TRUE(kiv::grib2::bands_out_of_bounds(again, beyond, GridLimit{37, 19}).empty());
}

TEST(Grib2Bounds, FilesThatAreNotGrib2AreLeftAlone) {
    const std::vector<std::uint64_t> bands{1};
    // An empty buffer, 40 bytes with no GRIB marker, and a real file whose edition octet (octet 8
    // of the indicator section) is set to 1: none is judged, even against a 1 x 1 limit.
    for (const Bytes& bytes : {Bytes{}, Bytes(40, 'x'), [] {
                                   Bytes b = file_bytes("bounds_wider.grib2");
                                   b.at(7) = 1;  // edition 1
                                   return b;
                               }()}) {
        MemorySource source(bytes);
        EXPECT_TRUE(kiv::grib2::bands_out_of_bounds(source, bands, GridLimit{1, 1}).empty());
    }
}

}  // namespace
