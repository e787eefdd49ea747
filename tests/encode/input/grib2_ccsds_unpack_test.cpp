/*
 * Checks the GRIB2 unpacking reached through GribPngFile against values ecCodes decoded from the
 * same fixtures, stored beside them as raw doubles. Fields are unpacked in band order and compared
 * with a cursor over the concatenated expected values, which must be used up exactly. CCSDS fields
 * must match bit for bit, while simple and complex packing are held to a tolerance built from each
 * field's reference value and decimal scale. A separate test feeds unpack_ccsds_values damaged
 * parameters and truncated data and checks its exact refusal text.
 */
#include "encode/input/grib2_ccsds_unpack.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encode/input/fixture_files.hpp"
#include "encode/input/grib2_grid_unpack.hpp"
#include "encode/input/gribpng.hpp"

namespace {

using kiv::GribPngFile;
using kiv::testing::fixture;

// Reinterprets the file as native-endian doubles of 8 bytes each; the division drops any trailing
// partial value.
std::vector<double> doubles_in(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
    std::vector<double> values(bytes.size() / 8);
    std::memcpy(values.data(), bytes.data(), values.size() * 8);
    return values;
}

// ecCodes' CCSDS fields (tests/fixtures/grid_packing_fixtures.py) decode to the values
// ecCodes itself decodes from them, bit for bit: 8 to 24 bits, block sizes 8 to 32,
// rows stored south first, a bitmap and a constant field.
TEST(CcsdsUnpack, ReproducesEccodesBitForBit) {
    const auto path = fixture("packed_ccsds.grib2");
    const std::vector<double> expected = doubles_in(fixture("packed_ccsds.values"));
    auto index = GribPngFile::read(path);
    ASSERT_TRUE(index.has_value());
    // Cursor into expected, since each band's values follow the previous band's.
    std::size_t at = 0;
    for (std::size_t band = 1; band <= index->fields().size(); ++band) {
        SCOPED_TRACE(band);
        const kiv::PngField& field = *index->field(band);
        ASSERT_TRUE(field.decodable());
        ASSERT_TRUE(field.ccsds());
        auto values = index->unpack(field, false);
        ASSERT_TRUE(values.has_value()) << values.error().message();
        ASSERT_LE(at + values->size(), expected.size());
        const std::span<const double> theirs(expected.data() + at, values->size());
        EXPECT_TRUE(kiv::same_bits(*values, theirs));
        at += values->size();
    }
    // Every expected value is consumed, so the bands decoded to neither too few nor too many
    // values in total.
    EXPECT_EQ(at, expected.size());
}

// The first field of the fixture with its data section cut or its parameters changed.
TEST(CcsdsUnpack, RefusesWhatLibaecCannotDecode) {
    const auto path = fixture("packed_ccsds.grib2");
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file(std::istreambuf_iterator<char>(in), {});
    auto index = GribPngFile::scan(file);
    ASSERT_TRUE(index.has_value());
    const kiv::PngField& field = index->fields().front();
    // The first field's packed data, sliced from the file by its offset and length.
    const std::span<const std::uint8_t> data(file.data() + field.data_offset,
                                             static_cast<std::size_t>(field.data_length));
    std::vector<double> out(static_cast<std::size_t>(field.values));
    // Copies the 49-octet representation section with one 1-based octet replaced.
    const auto representation = [&](std::size_t octet, std::uint8_t value) {
        auto r = field.representation;
        r[octet - 1] = value;
        if (octet == 25) r[23] = 0;  // the interval's high octet
        return r;
    };
    struct Case {
        const char* reason;
        std::array<std::uint8_t, 49> representation;
        std::span<const std::uint8_t> data;
    };
    // Half the data holds only 156 of 299 values; block sizes 0 and 7 are refused, as is 32 with a
    // reference interval of 0; 33 bits exceeds 32; and flag 16 in octet 22 is refused at 16 bits
    // per value.
    const Case cases[] = {
        {"CCSDS data hold 156 of the 299 values packed", field.representation,
         data.first(data.size() / 2)},
        {"CCSDS blocks of 0 samples, 128 blocks to a reference sample", representation(23, 0),
         data},
        {"CCSDS blocks of 7 samples, 128 blocks to a reference sample", representation(23, 7),
         data},
        {"CCSDS blocks of 32 samples, 0 blocks to a reference sample", representation(25, 0), data},
        {"33 bits per value, more than 32", representation(20, 33), data},
        {"CCSDS restricted coding of 16 bits per value, more than 4",
         representation(22, field.representation[21] | 16), data},
    };
    for (const Case& c : cases) {
        auto done = kiv::grib2::unpack_ccsds_values(c.representation, c.data, out);
        ASSERT_FALSE(done.has_value()) << c.reason;
        EXPECT_EQ(done.error(), c.reason);
    }
    auto short_section =
        kiv::grib2::unpack_ccsds_values(std::span(field.representation).first(24), data, out);
    ASSERT_FALSE(short_section.has_value());
    EXPECT_EQ(short_section.error(), "data representation section too short for template 5.42");
}

}  // namespace

namespace {

// Random valid fields packed by ecCodes (tests/fixtures/grid_random_fixtures.py) against
// ecCodes' own decoding: CCSDS bit for bit; simple and complex packing, whose native
// values are GDAL's single-precision evaluation, within its three roundings of the
// unscaled value; the points a bitmap leaves out in the same places.
TEST(DecodersAgainstEccodes, RandomFieldsDecodeToEccodesValues) {
    const auto path = fixture("random_packings.grib2");
    const std::vector<double> expected = doubles_in(fixture("random_packings.values"));
    auto index = GribPngFile::read(path);
    ASSERT_TRUE(index.has_value());
    std::size_t at = 0, ccsds = 0, grid = 0, with_bitmap = 0;
    for (std::size_t band = 1; band <= index->fields().size(); ++band) {
        SCOPED_TRACE("band " + std::to_string(band));
        const kiv::PngField& field = *index->field(band);
        ASSERT_TRUE(field.decodable());
        auto values = index->unpack(field, false);
        ASSERT_TRUE(values.has_value()) << values.error().message();
        ASSERT_LE(at + values->size(), expected.size());
        const std::span<const double> theirs(expected.data() + at, values->size());
        at += values->size();
        with_bitmap += field.has_bitmap();
        if (field.ccsds()) {
            ++ccsds;
            EXPECT_TRUE(kiv::same_bits(*values, theirs));
            continue;
        }
        ++grid;
        // Octets 12 to 15 of section 5 hold the reference value R as a big-endian IEEE single.
        const double reference = std::bit_cast<float>(
            (std::uint32_t{field.representation[11]} << 24) |
            (std::uint32_t{field.representation[12]} << 16) |
            (std::uint32_t{field.representation[13]} << 8) | field.representation[14]);
        // scale is the largest magnitude among R and ecCodes' non-missing values.
        double scale = std::abs(reference);
        for (const double v : theirs)
            if (v != kiv::grib2::kBitmapMissing) scale = std::max(scale, std::abs(v));
        // Octets 18 and 19 hold the decimal scale factor D with its sign in the top bit; decimal
        // is 10^-D.
        const double decimal =
            std::pow(10.0, -static_cast<double>((field.representation[17] & 0x7F) *
                                                ((field.representation[16] & 0x80) ? -1 : 1)));
        // Four single-precision roundings over |R| x 10^-D + 2 x scale: for R = 100, D = 1 and
        // scale = 300 it is 4 x 2^-24 x 610, about 1.45e-4.
        const double tolerance = 4 * 0x1p-24 * (std::abs(reference) * decimal + 2 * scale);
        for (std::size_t i = 0; i < theirs.size(); ++i) {
            // Points the bitmap leaves out must carry the same kBitmapMissing value in both
            // decodings.
            if (theirs[i] == kiv::grib2::kBitmapMissing) {
                EXPECT_EQ((*values)[i], theirs[i]) << i;
            } else {
                EXPECT_NEAR((*values)[i], theirs[i], tolerance) << i;
            }
        }
    }
    EXPECT_EQ(at, expected.size());
    // Lower bounds so the comparison covers many CCSDS, grid-packed and bitmapped fields rather
    // than passing on a few.
    EXPECT_GT(ccsds, 5u);
    EXPECT_GT(grid, 20u);
    EXPECT_GT(with_bitmap, 10u);
}

}  // namespace
