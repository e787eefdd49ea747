/*
 * Checks GRIB2 grid-point unpacking against GDAL and against hand-built sections. The first three
 * tests open each fixture twice, through GribPngFile's index and through kiv::Dataset. They
 * require the natively unpacked band to equal GDAL's read of the same 1-based band bit for bit,
 * including which points the bitmap marks missing and in which scanning order. The last three
 * build a data representation section octet by octet with Representation and pack a data section
 * with bits_of. They then call unpack_grid_values or spread_over_bitmap directly to check worked
 * decodes, exact refusal messages and bitmap spreading.
 */
#include "encode/input/grib2_grid_unpack.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "encode/input/fixture_files.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/gribpng.hpp"

namespace {

using kiv::GribPngFile;
using kiv::testing::fixture;

// Result of compare: how many cells differ, and the index and both values of the first one that
// does.
struct Difference {
    std::size_t cells = 0, first = 0;
    double ours = 0, theirs = 0;
};

// Compares only the indices both vectors hold, by bit pattern rather than by ==, so a NaN matches
// a NaN with the same bits and -0.0 differs from 0.0. The first difference is recorded as cells
// goes from 0 to 1.
Difference compare(const std::vector<double>& ours, const std::vector<double>& theirs) {
    Difference d;
    for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
        if (std::bit_cast<std::uint64_t>(ours[i]) == std::bit_cast<std::uint64_t>(theirs[i]))
            continue;
        if (d.cells++ == 0) {
            d.first = i;
            d.ours = ours[i];
            d.theirs = theirs[i];
        }
    }
    return d;
}

// Every field of ecCodes' simple- and complex-packed files against GDAL's read of its band.
TEST(GridUnpackAgainstGdal, SeparateArithmeticReproducesGdalBitForBit) {
    // Bands are numbered from 1 in both the index's field() and GDAL's read_band_f64, so one
    // number addresses the same field in both.
    for (const char* name :
         {"packed_simple.grib2", "packed_complex.grib2", "packed_global.grib2"}) {
        SCOPED_TRACE(name);
        const auto path = fixture(name);
        auto index = GribPngFile::read(path);
        ASSERT_TRUE(index.has_value());
        auto dataset = kiv::Dataset::open(path);
        ASSERT_TRUE(dataset.has_value()) << dataset.error().message();
        for (std::size_t band = 1; band <= index->fields().size(); ++band) {
            const kiv::PngField& field = *index->field(band);
            ASSERT_TRUE(field.decodable()) << band;
            auto gdal = dataset->read_band_f64(band);
            ASSERT_TRUE(gdal.has_value()) << gdal.error().message();
            // false asks for the separate arithmetic and true for the fused one. Only the separate
            // result must equal GDAL; the fused difference count appears only in the failure
            // message.
            auto separate = index->unpack(field, false);
            auto fused = index->unpack(field, true);
            ASSERT_TRUE(separate.has_value()) << separate.error().message();
            ASSERT_TRUE(fused.has_value()) << fused.error().message();
            const Difference d = compare(*separate, *gdal);
            const Difference f = compare(*fused, *gdal);
            EXPECT_EQ(d.cells, 0u) << "band " << band << " first at " << d.first << ": " << d.ours
                                   << " vs " << d.theirs << "; fused " << f.cells;
        }
    }
}

}  // namespace

namespace {

// The points tests/fixtures/grid_packing_fixtures.py leaves out, in stored (scanning)
// order: a block over the first three stored rows' five western columns and every
// seventh point from the twelfth.
std::vector<bool> stored_missing(std::size_t width, std::size_t height) {
    // For the 23 by 13 grids below, the block sets 15 points and the stride sets the 42 indices
    // 11, 18, … 298. Two of those (25 and 46) fall inside the block, so 55 points are missing in
    // all.
    std::vector<bool> mask(width * height, false);
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 5; ++c) mask[r * width + c] = true;
    for (std::size_t i = 11; i < mask.size(); i += 7) mask[i] = true;
    return mask;
}

// Section 6 lists the points in the scanning order of the data: under scanning mode 64
// its first bits are the southern row's, which GDAL presents last.
TEST(GridUnpackAgainstGdal, BitmapFollowsTheScanningOrder) {
    struct Case {
        const char* file;
        std::size_t band, width, height;
        bool south_first;
    };
    const Case cases[] = {
        {"packed_simple.grib2", 5, 23, 13, false},  {"packed_simple.grib2", 6, 23, 13, true},
        {"packed_complex.grib2", 2, 23, 13, false}, {"packed_complex.grib2", 6, 23, 13, false},
        {"packed_complex.grib2", 7, 23, 13, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " band " + std::to_string(c.band));
        const auto path = fixture(c.file);
        auto index = GribPngFile::read(path);
        ASSERT_TRUE(index.has_value());
        auto dataset = kiv::Dataset::open(path);
        ASSERT_TRUE(dataset.has_value());
        auto gdal = dataset->read_band_f64(c.band);
        auto native = index->unpack(*index->field(c.band), false);
        ASSERT_TRUE(gdal && native);
        const std::vector<bool> mask = stored_missing(c.width, c.height);
        std::size_t missing = 0;
        for (std::size_t r = 0; r < c.height; ++r) {
            // GDAL returns rows north first. For a south-first field, GDAL row r is stored row
            // height - 1 - r, so with height 13, row 0 reads stored row 12, which lies outside the
            // block.
            const std::size_t stored_row = c.south_first ? c.height - 1 - r : r;
            for (std::size_t col = 0; col < c.width; ++col) {
                const bool expected = mask[stored_row * c.width + col];
                const std::size_t at = r * c.width + col;
                // Both readers must put kBitmapMissing exactly where the stored mask says and
                // nowhere else, checked in GDAL's row order.
                EXPECT_EQ((*native)[at] == kiv::grib2::kBitmapMissing, expected) << r << "," << col;
                EXPECT_EQ((*gdal)[at] == kiv::grib2::kBitmapMissing, expected) << r << "," << col;
                missing += expected;
            }
        }
        // The 55 points of the mask keep this well above 40 for every case.
        EXPECT_GT(missing, 40u);
    }
}

}  // namespace

namespace {

// Every simple- and complex-packed band of every GRIB2 input the tests write, read
// natively and through GDAL: the build reads these natively once calibrated, so its
// bytes stay those of GDAL's reads. Bands GDAL converts to Celsius are converted as
// GDAL converts them.
TEST(GridUnpackAgainstGdal, EveryGridPointBandOfEveryFixtureReproducesGdal) {
    std::size_t compared = 0, celsius = 0;
    // Files the index or GDAL cannot open are skipped, not failed, so the counts checked at the
    // end are what shows the walk compared enough bands.
    for (const auto& entry : std::filesystem::directory_iterator(kiv::testing::fixture_dir())) {
        const auto path = entry.path();
        auto index = GribPngFile::read(path);
        if (!index) continue;
        auto dataset = kiv::Dataset::open(path);
        if (!dataset) continue;
        for (std::size_t band = 1; band <= index->fields().size(); ++band) {
            const kiv::PngField& field = *index->field(band);
            // Only grid-point packed fields with the dataset's own dimensions are compared; PNG,
            // CCSDS and undecodable fields are left out.
            if (!field.decodable() || field.png() || field.ccsds() ||
                field.columns != dataset->width() || field.rows != dataset->height())
                continue;
            auto info = dataset->band_info(band);
            ASSERT_TRUE(info.has_value());
            auto gdal = dataset->read_band_f64(band);
            auto native = index->unpack(field, false);
            // When GDAL reports the band in Celsius, the native values get the same conversion
            // before comparing. A field that converts_like_gdal rejects is skipped instead.
            if (native && info->item("GRIB_UNIT") == std::string_view("[C]")) {
                if (!kiv::converts_like_gdal(field)) continue;
                kiv::kelvin_to_celsius_like_gdal(field, *native);
                ++celsius;
            }
            if (!gdal) {
                // A field GDAL refuses is refused natively too.
                EXPECT_FALSE(native.has_value()) << path << " band " << band;
                continue;
            }
            ASSERT_TRUE(native.has_value())
                << path << " band " << band << ": " << native.error().message();
            const Difference d = compare(*native, *gdal);
            EXPECT_EQ(d.cells, 0u) << path << " band " << band << " first at " << d.first << ": "
                                   << d.ours << " vs " << d.theirs;
            ++compared;
        }
    }
    // These floors fail the test if the walk skips most bands or meets few Celsius bands.
    EXPECT_GT(compared, 100u);
    EXPECT_GT(celsius, 10u);
}

}  // namespace

namespace {

using kiv::grib2::Arithmetic;
using kiv::grib2::unpack_grid_values;

// A data representation section of template 5.0, 5.2 or 5.3, octet numbers as in the tables.
struct Representation {
    // 49 octets is the length of template 5.3 with its spatial differencing octets; octet n is
    // stored at octets[n - 1].
    std::vector<std::uint8_t> octets = std::vector<std::uint8_t>(49, 0);

    Representation(std::uint16_t packing, float reference, std::uint8_t bits) {
        // Octets 1-4 get the section length 49, octet 5 section number 5, octets 10-11 the
        // template number and octets 12-15 the IEEE bits of the reference value, all big-endian.
        u32(1, 49).u8(5, 5).u16(10, packing).u32(12, std::bit_cast<std::uint32_t>(reference));
        // Octet 20 is the number of bits per packed value.
        u8(20, bits);
    }
    Representation& u8(std::size_t octet, std::uint8_t v) {
        octets[octet - 1] = v;
        return *this;
    }
    Representation& u16(std::size_t octet, std::uint16_t v) {
        // High byte first, so u16(10, 2) writes 0x00 to octet 10 and 0x02 to octet 11.
        return u8(octet, static_cast<std::uint8_t>(v >> 8)).u8(octet + 1, v & 0xFF);
    }
    Representation& u32(std::size_t octet, std::uint32_t v) {
        return u16(octet, static_cast<std::uint16_t>(v >> 16)).u16(octet + 2, v & 0xFFFF);
    }
    // Groups of complex packing: count, width reference and bits, length reference,
    // increment, last length and bits.
    Representation& groups(std::uint32_t count, std::uint8_t width_reference,
                           std::uint8_t width_bits, std::uint32_t length_reference,
                           std::uint8_t increment, std::uint32_t last, std::uint8_t length_bits) {
        // Written at octets 32, 36, 37, 38, 42, 43 and 47 in that order.
        return u32(32, count)
            .u8(36, width_reference)
            .u8(37, width_bits)
            .u32(38, length_reference)
            .u8(42, increment)
            .u32(43, last)
            .u8(47, length_bits);
    }
};

// Big-endian bit packing of (value, width) runs, each run list padded to whole octets.
std::vector<std::uint8_t> bits_of(
    std::initializer_list<std::vector<std::pair<std::uint32_t, int>>> runs) {
    // Each run starts on a fresh octet, so {{10, 4}, {7, 4}} gives 0xA7 and {{2, 2}, {0, 2}} gives
    // 0x80. An empty run adds no octet.
    std::vector<std::uint8_t> out;
    for (const auto& run : runs) {
        std::uint64_t accumulator = 0;
        int held = 0;
        for (const auto& [value, width] : run) {
            for (int b = width - 1; b >= 0; --b) {
                accumulator = (accumulator << 1) | ((value >> b) & 1);
                if (++held == 8) {
                    out.push_back(static_cast<std::uint8_t>(accumulator));
                    accumulator = held = 0;
                }
            }
        }
        // Left-aligns the last partial octet and leaves its low bits zero.
        if (held != 0) out.push_back(static_cast<std::uint8_t>(accumulator << (8 - held)));
    }
    return out;
}

std::vector<float> unpacked(const Representation& r, const std::vector<std::uint8_t>& data,
                            std::uint64_t count) {
    std::vector<float> out(count);
    // On failure the expectation reports the error, and the caller then compares whatever out
    // holds.
    auto done = unpack_grid_values(r.octets, data, Arithmetic::separate, out);
    EXPECT_TRUE(done.has_value()) << done.error();
    return out;
}

TEST(GridUnpack, ComplexPackingWorkedExamples) {
    // Two groups: three values of 2 bits over reference 10, two constant values of 7.
    Representation two_groups(2, 1.5f, 4);
    // Group references 10 and 7 take 4 bits each, and group widths are 2 and 0. Both scaled
    // lengths are 0, giving 3 + 0·1 = 3 values for the first group and the true last length 2 for
    // the second. Codes 0, 3 and 1 are added to 10 and to the reference 1.5, giving 11.5, 14.5 and
    // 12.5. The width-0 group gives 7 + 1.5 = 8.5 twice.
    two_groups.groups(2, 0, 2, 3, 1, 2, 1);
    const auto data =
        bits_of({{{10, 4}, {7, 4}}, {{2, 2}, {0, 2}}, {{0, 1}, {0, 1}}, {{0, 2}, {3, 2}, {1, 2}}});
    EXPECT_EQ(unpacked(two_groups, data, 5), (std::vector<float>{11.5f, 14.5f, 12.5f, 8.5f, 8.5f}));

    // Second-order differencing: first values 5 and 8, minimum -2, differences over it
    // 2, 3, 1: each value is difference + minimum + 2·previous - the one before.
    Representation second(3, 0.0f, 4);
    // One group of 5 values with width reference 2 and no width or length bits. Octet 48 selects
    // second-order differencing, and octet 49 gives one octet to each first value and to the
    // minimum.
    second.groups(1, 2, 0, 0, 0, 5, 0).u8(48, 2).u8(49, 1);
    // 0x82 is -2 in 8-bit sign and magnitude. The group reference takes 4 bits, and the empty
    // width and length runs take none. The first two 2-bit codes give way to the first values 5
    // and 8 in the output.
    const auto differenced = bits_of(
        {{{5, 8}, {8, 8}, {0x82, 8}}, {{0, 4}}, {}, {}, {{0, 2}, {0, 2}, {2, 2}, {3, 2}, {1, 2}}});
    // 2 - 2 + 16 - 5 = 11, 3 - 2 + 22 - 8 = 15, 1 - 2 + 30 - 11 = 18.
    EXPECT_EQ(unpacked(second, differenced, 5), (std::vector<float>{5, 8, 11, 15, 18}));

    // Missing value management 2: the all-ones code is the primary substitute, the one
    // below it the secondary; a constant group whose reference is all ones is missing.
    Representation missing(2, 0.0f, 3);
    // Octet 21 of 0 marks floating-point originals. Octet 23 of 2 selects primary and secondary
    // missing values, read as IEEE floats from octets 24 and 28.
    missing.groups(2, 0, 2, 3, 1, 2, 1).u8(21, 0).u8(23, 2);
    missing.u32(24, std::bit_cast<std::uint32_t>(-1.0f))
        .u32(28, std::bit_cast<std::uint32_t>(-2.0f));
    const auto with_missing =
        bits_of({{{1, 3}, {7, 3}}, {{2, 2}, {0, 2}}, {{0, 1}, {0, 1}}, {{3, 2}, {0, 2}, {2, 2}}});
    EXPECT_EQ(unpacked(missing, with_missing, 5), (std::vector<float>{-1, 1, -2, -1, -1}));

    // No groups: the reference value itself, without the decimal scale, as GDAL has it.
    Representation constant(2, 287.25f, 0);
    // Octets 18-19 hold decimal scale factor 1, a division by 10.
    constant.u16(18, 1);
    EXPECT_EQ(unpacked(constant, {}, 3), (std::vector<float>(3, 287.25f)));
    // Simple packing in no bits scales the reference.
    Representation simple_constant(0, 287.25f, 0);
    simple_constant.u16(18, 1);
    EXPECT_EQ(unpacked(simple_constant, {}, 2), (std::vector<float>(2, 287.25f * 0.1f)));
}

TEST(GridUnpack, RefusesWhatTheDataCannotHold) {
    struct Case {
        const char* reason;
        Representation representation;
        std::vector<std::uint8_t> data;
        std::uint64_t count;
    };
    // Truncates a section to its first octets. The sizes used are one short of the last octet each
    // template reads: 20 for 5.0, 47 for 5.2 and 49 for 5.3.
    const auto cut = [](Representation r, std::size_t octets) {
        r.octets.resize(octets);
        return r;
    };
    // One group of four values: 8-bit references and scaled lengths, 8 width bits over reference
    // 0, and a true last length of 4.
    const auto complex = [](std::uint16_t packing) {
        Representation r(packing, 0.0f, 8);
        r.groups(1, 0, 8, 0, 0, 4, 8);
        return r;
    };
    // Eight zero octets, so every reference, width and length code read from them is 0.
    const std::vector<std::uint8_t> four(8, 0);
    // Each reason is the exact error text expected. In the case with 5 data octets, the group
    // reference takes one octet, the widths none and the lengths one, leaving 24 bits for four
    // 8-bit values.
    std::vector<Case> cases = {
        {"data representation section too short for template 5.0", cut(Representation(0, 0, 8), 19),
         four, 4},
        {"data representation section too short for template 5.2", cut(complex(2), 46), four, 4},
        {"data representation section too short for template 5.3", cut(complex(3), 48), four, 4},
        {"data representation template 5.41 is not grid point packing", Representation(41, 0, 8),
         four, 4},
        {"33 bits per value, more than 32", Representation(0, 0, 33), four, 1},
        {"data section of 8 bytes cannot hold 9 values of 8 bits", Representation(0, 0, 8), four,
         9},
        {"group descriptors coded in more than 32 bits", complex(2).u8(47, 33), four, 4},
        {"spatial differencing values of more than 4 octets", complex(3).u8(48, 1).u8(49, 5), four,
         4},
        {"missing value management 3", complex(2).u8(23, 3), four, 4},
        {"15 groups for 4 values packed", complex(2).u32(32, 15), four, 4},
        {"data section of 8 bytes cannot hold the descriptors of 6 groups", complex(2).u32(32, 6),
         four, 4},
        {"group 0 of 33 bits per value, more than 32", complex(2).u8(36, 33).u8(37, 0), four, 4},
        {"groups hold more than the 3 values packed", complex(2), four, 3},
        {"groups hold 4 of the 5 values packed", complex(2), four, 5},
        {"groups need 32 bits of data, more than the 24 left", complex(2).u8(37, 0).u8(36, 8),
         std::vector<std::uint8_t>(5, 0), 4},
        {"data section of 0 bytes cannot hold the spatial differencing values",
         complex(3).u8(48, 1).u8(49, 1),
         {},
         4},
    };
    // First value 0x7FFFFFFF and a positive minimum: the recurrence leaves 32 bits.
    Representation overflow(3, 0.0f, 0);
    // Order 1 with 4-octet extra descriptors and one group of 2 values in 0 bits. The minimum 1
    // plus the first value 0x7FFFFFFF gives 0x80000000, one past the largest 32-bit signed
    // integer.
    overflow.groups(1, 0, 0, 0, 0, 2, 0).u8(48, 1).u8(49, 4);
    cases.push_back({"spatial differencing leaves the range of 32-bit integers", overflow,
                     bits_of({{{0x7FFFFFFF, 32}, {1, 32}}, {}, {}, {}}), 2});
    for (const Case& c : cases) {
        std::vector<float> out(c.count);
        // Every case must fail, with exactly its reason as the message.
        auto done = unpack_grid_values(c.representation.octets, c.data, Arithmetic::separate, out);
        ASSERT_FALSE(done.has_value()) << c.reason;
        EXPECT_EQ(done.error(), c.reason);
    }
}

TEST(GridUnpack, BitmapSpreadsValuesInItsOwnOrder) {
    // The first three entries are the packed values, moved in place to the set points; 0x90 sets
    // bits 0 and 3 and 0x40 sets bit 9, most significant bit first.
    std::vector<float> values{1, 2, 3, 0, 0, 0, 0, 0, 0, 0};
    // Points 0, 3 and 9 of ten.
    ASSERT_TRUE(
        kiv::grib2::spread_over_bitmap<float>(std::vector<std::uint8_t>{0x90, 0x40}, values, 3));
    const float m = kiv::grib2::kBitmapMissing;
    EXPECT_EQ(values, (std::vector<float>{1, m, m, 2, m, m, m, m, m, 3}));

    std::vector<float> ten(10);
    // One octet covers 8 points, fewer than the 10 to fill.
    auto short_map = kiv::grib2::spread_over_bitmap<float>(std::vector<std::uint8_t>{0xFF}, ten, 2);
    ASSERT_FALSE(short_map);
    EXPECT_EQ(short_map.error(), "bitmap of 1 bytes cannot cover 10 points");
    // Bits past the last point do not count.
    auto miscount =
        kiv::grib2::spread_over_bitmap<float>(std::vector<std::uint8_t>{0x90, 0x7F}, ten, 2);
    // 0x7F sets bits 9 to 15, but only bit 9 lies within ten points, so with bits 0 and 3, three
    // points are set against two values.
    ASSERT_FALSE(miscount);
    EXPECT_EQ(miscount.error(), "bitmap sets 3 points for 2 values packed");
}

}  // namespace
