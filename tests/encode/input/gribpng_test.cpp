/*
 * Tests the native decoder of PNG-packed GRIB2 fields. GribPngFile::scan (from bytes) or read
 * (from a path) builds an index of fields, field(n) looks one up by its 1-based band number, and
 * unpack turns its samples into doubles using either fused or separate arithmetic. Messages are
 * built in memory with the support builders and checked against values computed independently;
 * fixture files are checked against GDAL's read of the same band through kiv::Dataset. The
 * calibration tests share the process-wide mode that settle, calibrate and png_mode read and
 * write, and each one sets that mode back to undecided before it ends.
 */
#include "encode/input/gribpng.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "encode/input/fixture_files.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/grib2_bounds.hpp"
#include "support/grib2_builder.hpp"

namespace {

using kiv::GribPngFile;
using kiv::PngMode;
using kiv::testing::fixture;
using kiv::testing::fixture_dir;
using namespace kiv::testing;

// Fills columns*rows samples by multiplying the index by a constant, which wraps modulo 2^32, and
// keeping the top 8 bits for depth 8 or the top 16 otherwise. For example, i = 1 gives 158 at
// depth 8 and 40503 at depth 16, so neighbouring samples are far apart and rounding differences
// are likely to show.
PngMessage ramp(std::uint32_t columns, std::uint32_t rows, std::uint8_t bits) {
    PngMessage m;
    m.columns = columns;
    m.rows = rows;
    m.bits = bits;
    for (std::uint32_t i = 0; i < columns * rows; ++i)
        m.samples.push_back(static_cast<std::uint16_t>((i * 2654435761u) >> (bits == 8 ? 24 : 16)));
    return m;
}

// The values both arithmetics must give, computed apart from the decoder: in long
// double every product and sum below is exact, so each cast rounds exactly once.
struct Expected {
    // fused rounds x*s + offset once; separate rounds x*s to float, then rounds the sum again.
    std::vector<double> fused, separate;
};
Expected expected_values(const PngMessage& m) {
    // 10^-D as repeated double multiplications of 0.1 or 10, which for |D| <= 3 group
    // the factors as repeated squaring does; 2^E is exact.
    const auto power = [](double base, int n) {
        double r = 1;
        for (int i = 0; i < n; ++i) r *= base;
        return r;
    };
    const double decimal =
        m.decimal_scale > 0 ? power(0.1, m.decimal_scale) : power(10.0, -m.decimal_scale);
    // d, b, x and offset are each rounded to float once, so the expected values use the same
    // single-precision scale factors as the decoder.
    const float d = static_cast<float>(decimal);
    const float b = static_cast<float>(std::ldexp(1.0, m.binary_scale));
    const float x = static_cast<float>(static_cast<long double>(b) * d);
    const float offset = static_cast<float>(static_cast<long double>(m.reference) * d);
    Expected e;
    for (std::uint32_t r = 0; r < m.rows; ++r) {
        // Scanning mode 64 stores rows south first, so output row r reads stored row rows-1-r;
        // with 3 rows, output row 0 reads stored row 2.
        const std::uint32_t stored = m.scanning_mode == 64 ? m.rows - 1 - r : r;
        for (std::uint32_t c = 0; c < m.columns; ++c) {
            const long double s = m.samples[stored * m.columns + c];
            e.fused.push_back(static_cast<float>(static_cast<long double>(x) * s + offset));
            // Rounding the product to float before adding is the only step where separate differs
            // from fused.
            const float product = static_cast<float>(static_cast<long double>(x) * s);
            e.separate.push_back(static_cast<float>(static_cast<long double>(product) + offset));
        }
    }
    return e;
}

TEST(GribPng, UnpacksInBothArithmetics) {
    struct Case {
        std::uint8_t bits;
        float reference;
        int binary_scale, decimal_scale;
        std::uint8_t scanning_mode;
    };
    // Covers both bit depths, positive, negative and zero binary and decimal scales, and scanning
    // modes 0 and 64.
    const Case cases[] = {
        {16, 273.0f, 0, 1, 0},   {16, 25000.0f, -3, 2, 0}, {16, -1.5e-3f, 4, -2, 64},
        {8, 101325.0f, 1, 0, 0}, {8, 0.0f, -7, 3, 64},     {16, 3.14159f, -12, 0, 0},
    };
    // Counts the cases where the two arithmetics give different bits; the check after the loop
    // relies on it.
    int differing = 0;
    for (const Case& c : cases) {
        PngMessage m = ramp(37, 11, c.bits);
        m.reference = c.reference;
        m.binary_scale = c.binary_scale;
        m.decimal_scale = c.decimal_scale;
        m.scanning_mode = c.scanning_mode;
        auto file = GribPngFile::scan(png_message(m));
        ASSERT_TRUE(file.has_value());
        const kiv::PngField* field = file->field(1);
        ASSERT_NE(field, nullptr);
        // In this test, south-first storage gives layout 1 and the default scanning mode gives
        // layout 0.
        EXPECT_EQ(field->layout, c.scanning_mode == 64 ? 1 : 0);
        const Expected e = expected_values(m);
        auto fused = file->unpack(*field, true);
        auto separate = file->unpack(*field, false);
        ASSERT_TRUE(fused && separate);
        EXPECT_TRUE(kiv::same_bits(*fused, e.fused)) << c.reference;
        EXPECT_TRUE(kiv::same_bits(*separate, e.separate)) << c.reference;
        // The comparison is by bit pattern, not by ==, so a difference in the last bit counts.
        differing += !kiv::same_bits(*fused, *separate);
    }
    // The fixture is only meaningful if the two arithmetics can disagree.
    EXPECT_GT(differing, 0);
}

TEST(GribPng, ScaleOfTheWorkedExample) {
    // R = 273, E = 0, D = 1, sample 125: d = 0.1 in single precision, M = 27.3.
    PngMessage m;
    m.columns = m.rows = 1;
    m.reference = 273.0f;
    m.decimal_scale = 1;
    m.samples = {125};
    auto file = GribPngFile::scan(png_message(m));
    ASSERT_TRUE(file.has_value());
    // offset = 273 * 0.1f rounds to about 27.3; adding 125 * d gives about 39.8, within 1e-5 for
    // either rounding.
    const float d = 0.1f;
    const float offset = 273.0f * d;
    for (bool fused : {true, false}) {
        auto values = file->unpack(file->fields()[0], fused);
        ASSERT_TRUE(values.has_value());
        ASSERT_EQ(values->size(), 1u);
        // std::fma on floats rounds d*125 + offset once, which matches the fused path; the other
        // expression rounds the product first.
        const float expected = fused ? std::fma(d, 125.0f, offset) : offset + d * 125.0f;
        EXPECT_EQ((*values)[0], static_cast<double>(expected));
        EXPECT_NEAR((*values)[0], 39.8, 1e-5);
    }
}

TEST(GribPng, ScanningModeSixtyFourReversesRows) {
    PngMessage m;
    m.columns = 2;
    m.rows = 3;
    m.bits = 8;
    m.scanning_mode = 64;
    // Three stored rows {1,2}, {3,4}, {5,6} must come out as {5,6}, {3,4}, {1,2}.
    m.samples = {1, 2, 3, 4, 5, 6};  // stored south first
    auto file = GribPngFile::scan(png_message(m));
    ASSERT_TRUE(file.has_value());
    auto values = file->unpack(file->fields()[0], false);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, (std::vector<double>{5, 6, 3, 4, 1, 2}));
    // A buffer reused from a larger band holds this field's cells only.
    std::vector<double> reused(10, -1.0);
    // The overload that takes an output buffer must resize the 10-element buffer to the field's 6
    // cells, not leave the stale tail.
    ASSERT_TRUE(file->unpack(file->fields()[0], true, reused).has_value());
    EXPECT_EQ(reused, *values);
}

TEST(GribPng, IndexesOneFieldPerMessage) {
    // The file holds four messages: simple-packed, PNG at 16 bits, PNG with columns running west
    // (mode 128), and PNG stored south first at 8 bits.
    PngMessage png = ramp(4, 3, 16);
    PngMessage south = ramp(4, 3, 8);
    south.scanning_mode = 64;
    PngMessage flipped = ramp(4, 3, 16);
    flipped.scanning_mode = 128;
    const Bytes file =
        concat({simple_message(4, 3), png_message(png), png_message(flipped), png_message(south)});
    auto index = GribPngFile::scan(file);
    ASSERT_TRUE(index.has_value());
    ASSERT_EQ(index->fields().size(), 4u);
    std::vector<int> layouts;
    for (const auto& f : index->fields()) layouts.push_back(f.layout);
    // The simple-packed field is a grid point field the native decoders read too.
    EXPECT_EQ(layouts, (std::vector<int>{0, 0, 2, 1}));
    EXPECT_FALSE(index->field(1)->png());
    const kiv::PngField& second = *index->field(2);
    EXPECT_EQ(second.columns, 4u);
    EXPECT_EQ(second.rows, 3u);
    EXPECT_EQ(second.bits, 16);
    // Bands are numbered from 1, so 0 and one past the count both give nullptr.
    EXPECT_EQ(index->field(5), nullptr);
    EXPECT_EQ(index->field(0), nullptr);
    // Undecodable fields refuse, the others decode.
    auto refused = index->unpack(*index->field(3), true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "GRIB2 PNG field: the field cannot be decoded natively");
    EXPECT_TRUE(index->unpack(*index->field(4), true).has_value());
    EXPECT_TRUE(index->unpack(*index->field(1), true).has_value());
}

// Reads the big-endian 32-bit count of points along a parallel from octets 31-34 of the grid
// section (zero-based bytes 30-33).
std::uint32_t load_columns(const Bytes& grid) {
    return (std::uint32_t{grid[30]} << 24) | (std::uint32_t{grid[31]} << 16) |
           (std::uint32_t{grid[32]} << 8) | grid[33];
}

// A PNG-packed message of `columns` × 2 samples on `grid`; every sample is its column.
Bytes column_numbers_on(const Bytes& grid, std::uint32_t columns) {
    // Both rows count 0, 1, ..., columns-1, so after unpacking, the value at any position names
    // the stored column placed there.
    std::vector<std::uint16_t> samples;
    for (std::uint32_t r = 0; r < 2; ++r)
        for (std::uint32_t c = 0; c < columns; ++c)
            samples.push_back(static_cast<std::uint16_t>(c));
    const Bytes png = grey_png(samples, columns, 2, 16, every_filter());
    return grib2_message(
        0, {identification(2024, 1, 1, 0), grid, product_template0({}),
            png_representation(columns * 2, 0, 0, 0, 16), bitmap(), data_section(png)});
}

// split_column is the stored column that output column 0 takes. Row 1 position k must hold stored
// column (k + split) % columns; with 360 columns and split 180, position 0 holds 180 and position
// 359 holds 179.
TEST(GribPng, GlobalGridsComeRewrappedAtTheAntimeridian) {
    // The builder's grid runs from 0° to 359° by 1°: 360 columns close the circle.
    const auto grid = [](std::uint32_t columns = 360) { return Section(lat_lon_grid(columns, 2)); };
    struct Case {
        const char* name;
        Bytes grid;
        std::optional<std::uint64_t> split;  // none: the file has no index
    };
    // A split of 0 keeps the stored order; std::nullopt means the grid's longitudes make scan
    // refuse the whole file.
    const std::vector<Case> cases = {
        {"global from 0", grid(), 180},
        {"one column short", grid(359), 0},
        {"millidegrees of a basic angle",
         grid().u32(39, 1).u32(43, 1000).u32(51, 0).u32(60, 359000).u32(64, 1000).u32(68, 1000),
         180},
        {"zero subdivisions of a basic angle", grid().u32(39, 1).u32(43, 0), std::nullopt},
        // Only the j increment given: it stands for i, whatever octets 64-67 hold.
        {"j increment only", grid().u32(64, 5000000).u8(55, 0x10), 180},
        {"both increments given", grid().u32(64, 5000000).u8(55, 0x30), 0},
        {"sign bit on the first longitude", grid().u32(51, 0x80000000u | 1000000), std::nullopt},
        {"missing increment", grid().u32(64, 0xFFFFFFFFu), std::nullopt},
        {"starting east of 180", grid().u32(51, 181000000).u32(60, 180000000), 0},
        {"starting at 180", grid().u32(51, 180000000).u32(60, 179000000), 0},
        // Wrapping from 90° to 89°: no column lies a step beyond 180°, so GDAL keeps the order.
        {"starting at 90", grid().u32(51, 90000000).u32(60, 89000000), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t columns = load_columns(c.grid);
        auto index = GribPngFile::scan(column_numbers_on(c.grid, columns));
        // The scan either yields an index or not, exactly as the case expects; a refused file is
        // not unpacked.
        ASSERT_EQ(index.has_value(), c.split.has_value());
        if (!index) continue;
        EXPECT_EQ(index->fields()[0].split_column, *c.split);
        auto values = index->unpack(index->fields()[0], false);
        ASSERT_TRUE(values.has_value());
        // Checking the first, second and last positions of row 1 is enough to tell a rotation
        // apart from the stored order.
        for (std::uint32_t k : {0u, 1u, columns - 1})
            EXPECT_EQ((*values)[columns + k], static_cast<double>((k + *c.split) % columns)) << k;
    }
}

TEST(GribPng, TheFirstGridDecidesTheSplitOfEveryFieldAsWide) {
    // Every field in this test has two rows; only the width and the first grid's longitudes decide
    // the split.
    const Bytes global = column_numbers_on(lat_lon_grid(360, 2), 360);
    const Bytes narrow = png_message(ramp(37, 2, 16));
    const Bytes mercator = column_numbers_on(Section(lat_lon_grid(360, 2)).u16(13, 10), 360);
    auto index = GribPngFile::scan(concat({global, narrow, global}));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->field(1)->split_column, 180u);
    // Field 2 is 37 columns wide, not as wide as the first grid, so it keeps split 0; field 3 is
    // as wide and takes the first grid's 180.
    EXPECT_EQ(index->field(2)->split_column, 0u);
    EXPECT_EQ(index->field(3)->split_column, 180u);
    // GDAL reads no longitudes from a first grid that is not latitude/longitude.
    index = GribPngFile::scan(concat({mercator, global}));
    ASSERT_TRUE(index.has_value());
    // Template 10 in octets 13-14 makes the first grid Mercator: that field is undecodable, and
    // the later global field is left unsplit.
    EXPECT_EQ(index->field(1)->layout, 2);
    EXPECT_EQ(index->field(2)->split_column, 0u);
}

TEST(GribPng, FieldsThatAreNotDecodableHere) {
    // Appends a decodable PNG message after the one under test so the file as a whole still scans,
    // then returns the first field's layout, or -1 if there is no index.
    const auto layout_of = [](const Bytes& message) {
        auto index = GribPngFile::scan(concat({message, png_message(ramp(2, 2, 8))}));
        EXPECT_TRUE(index.has_value());
        return index ? index->fields()[0].layout : -1;
    };
    PngMessage m = ramp(2, 2, 8);
    const Bytes png = grey_png(m.samples, 2, 2, 8, m.filters);
    const auto message = [&](const Bytes& grid, const Bytes& representation, const Bytes& bits) {
        return grib2_message(0, {identification(2024, 1, 1, 0), grid, product_template0({}),
                                 representation, bits, data_section(png)});
    };
    const Bytes grid = lat_lon_grid(2, 2);
    const Bytes representation = png_representation(4, 0, 0, 0, 8);
    // The unaltered message decodes as layout 0; each following variation changes one section and
    // must yield layout 2.
    EXPECT_EQ(layout_of(message(grid, representation, bitmap())), 0);
    EXPECT_EQ(layout_of(message(grid, representation, bitmap(0))), 2);  // a bitmap
    // The representation declares 12 bits while the image holds 8-bit samples.
    EXPECT_EQ(layout_of(message(grid, png_representation(4, 0, 0, 0, 12), bitmap())), 2);
    EXPECT_EQ(layout_of(message(Section(lat_lon_grid(2, 2)).u16(13, 10), representation, bitmap())),
              2);                                                                  // Mercator
    // A data representation section of 11 bytes is too short for the PNG template's fields.
    EXPECT_EQ(layout_of(message(grid, Section(5, 11).u16(10, 41), bitmap())), 2);  // too short
    const Bytes short_grid = [&] {
        Bytes b = grid;
        b.resize(71);
        // Byte 3 is the low byte of the section's 4-byte length, so the truncated grid still
        // declares its own 71 bytes and only its shortness is under test.
        b[3] = 71;
        return b;
    }();
    EXPECT_EQ(layout_of(message(short_grid, representation, bitmap())), 2);
}

TEST(GribPng, FilesWithoutAnIndex) {
    const Bytes png = png_message(ramp(3, 2, 16));
    PngMessage west = ramp(3, 2, 16);
    west.scanning_mode = 128;
    // Returns a copy of b with one byte replaced; at() throws if the offset is out of range rather
    // than writing past the end.
    const auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
        b.at(at) = v;
        return b;
    };
    // Two fields in one message.
    PngMessage m = ramp(3, 2, 16);
    const Bytes image = grey_png(m.samples, 3, 2, 16, m.filters);
    const Bytes two_fields =
        grib2_message(0, {identification(2024, 1, 1, 0), lat_lon_grid(3, 2), product_template0({}),
                          png_representation(6, 0, 0, 0, 16), bitmap(), data_section(image),
                          product_template0({}), png_representation(6, 0, 0, 0, 16), bitmap(),
                          data_section(image)});
    const Bytes no_bitmap =
        grib2_message(0, {identification(2024, 1, 1, 0), lat_lon_grid(3, 2), product_template0({}),
                          png_representation(6, 0, 0, 0, 16), data_section(image)});
    struct Case {
        const char* name;
        Bytes file;
    };
    // Each case must make scan return no index rather than an error or a partial index.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"fifteen bytes", Bytes(png.begin(), png.begin() + 15)},
        {"only columns running west", concat({png_message(west), png_message(west)})},
        {"two fields in a message", two_fields},
        {"no section 6", no_bitmap},
        {"trailing bytes", concat({png, Bytes(3)})},
        {"trailing sixteen bytes", concat({png, Bytes(16)})},
        {"truncated", Bytes(png.begin(), png.end() - 1)},
        {"edition 1", with(png, 7, 1)},
        {"not GRIB", with(png, 0, 'g')},
        {"length below 20", with(with(png, 15, 19), 14, 0)},
        {"section length 4", with(png, 16 + 3, 4)},
        {"section past the message", with(png, 16 + 2, 0x10)},
    };
    for (const Case& c : cases) EXPECT_FALSE(GribPngFile::scan(c.file).has_value()) << c.name;
}

TEST(GribPng, DecodingErrorsNameTheField) {
    PngMessage m = ramp(3, 2, 16);
    Bytes message = png_message(m);
    // Make the PNG truecolour inside the data section: the IHDR chunk starts 8 bytes in.
    auto index = GribPngFile::scan(message);
    ASSERT_TRUE(index.has_value());
    // Colour type 2 is truecolour; the header keeps the field's size and depth, so only the grey
    // check can refuse it.
    const Bytes truecolour = png_chunk("IHDR", png_header(3, 2, 16, 2));
    std::ranges::copy(truecolour, message.begin() + static_cast<std::ptrdiff_t>(
                                                        index->fields()[0].data_offset + 8));
    auto broken = GribPngFile::scan(message);
    ASSERT_TRUE(broken.has_value());
    auto values = broken->unpack(broken->fields()[0], true);
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error().message(),
              "GRIB2 PNG field: not a grey PNG of the field's size and depth");

    // A field that does not belong to the file is refused, not read.
    kiv::PngField foreign = index->fields()[0];
    // A data offset at the end of the message points past the bytes the index was built from.
    foreign.data_offset = message.size();
    EXPECT_FALSE(index->unpack(foreign, false).has_value());
}

TEST(GribPng, SameBits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Setting the lowest bit gives a NaN with a different payload, which same_bits must tell
    // apart.
    const double other_nan = std::bit_cast<double>(std::bit_cast<std::uint64_t>(nan) | 1);
    const std::vector<double> a{1.0, nan, 0.0};
    EXPECT_TRUE(kiv::same_bits(a, std::vector<double>{1.0, nan, 0.0}));
    EXPECT_FALSE(kiv::same_bits(a, std::vector<double>{1.0, other_nan, 0.0}));
    // 0.0 and -0.0 compare equal with == but differ in their sign bit.
    EXPECT_FALSE(kiv::same_bits(a, std::vector<double>{1.0, nan, -0.0}));
    EXPECT_FALSE(kiv::same_bits(a, std::vector<double>{1.0, nan}));
    EXPECT_FALSE(kiv::same_bits(a, std::vector<double>{std::nextafter(1.0, 2.0), nan, 0.0}));
    EXPECT_TRUE(kiv::same_bits({}, {}));
}

TEST(GribPng, CalibrationSettlesTheProcessMode) {
    // The first argument to calibrate is GDAL's read; the case says which arithmetic, if any,
    // matches it.
    const std::vector<double> gdal{1.0, 2.0};
    const std::vector<double> other{1.0, 2.5};
    struct Case {
        std::vector<double> fused, separate;
        PngMode outcome;
    };
    const Case cases[] = {
        {gdal, other, PngMode::fused},
        {other, gdal, PngMode::separate},
        {other, other, PngMode::gdal},
        {gdal, gdal, PngMode::undecided},
    };
    for (const Case& c : cases) {
        // Each case starts from undecided, because calibrate only settles the mode when it is
        // open.
        kiv::settle(PngMode::undecided);
        EXPECT_EQ(kiv::calibrate(gdal, c.fused, c.separate), c.outcome);
        EXPECT_EQ(kiv::png_mode(), c.outcome);
    }
    // Both arithmetics agreeing decides nothing and leaves a settled mode alone.
    kiv::settle(PngMode::separate);
    EXPECT_EQ(kiv::calibrate(gdal, gdal, gdal), PngMode::undecided);
    // The grid point decoders' mode is apart, and both arithmetics agreeing settles it.
    kiv::settle(PngMode::undecided, kiv::Decoder::grid);
    // For the grid decoders, both arithmetics matching GDAL settles separate, unlike the PNG case
    // above.
    EXPECT_EQ(kiv::calibrate(gdal, gdal, gdal, kiv::Decoder::grid), PngMode::separate);
    EXPECT_EQ(kiv::png_mode(kiv::Decoder::grid), PngMode::separate);
    kiv::settle(PngMode::undecided, kiv::Decoder::grid);
    EXPECT_EQ(kiv::png_mode(), PngMode::separate);
    // Leaves both modes undecided for later tests in the process.
    kiv::settle(PngMode::undecided);
}

// Every decodable field of ecCodes' PNG-packed files against GDAL's read of its band.
// GDAL's decoder rounds the product before adding the reference (no fused
// multiply-add), so the separate arithmetic reproduces it bit for bit.
TEST(GribPngAgainstGdal, SeparateArithmeticReproducesGdalBitForBit) {
    // The expected layout of each band, in band order; a 2 marks a band the test skips.
    const std::pair<const char*, std::vector<int>> files[] = {
        {"png_north16.grib2", {0, 0, 0, 0, 0}},
        {"png_north8.grib2", {0, 0, 0}},
        {"png_south.grib2", {1, 1}},
        {"png_mode128.grib2", {2, 0}},
        {"png_mixed.grib2", {0, 0, 0, 0}},
        {"png_global.grib2", {0}},
    };
    int fused_differs = 0;
    for (const auto& [name, layouts] : files) {
        SCOPED_TRACE(name);
        const auto path = fixture(name);
        auto index = GribPngFile::read(path);
        ASSERT_TRUE(index.has_value());
        auto dataset = kiv::Dataset::open(path);
        ASSERT_TRUE(dataset.has_value()) << dataset.error().message();
        ASSERT_EQ(index->fields().size(), layouts.size());
        for (std::size_t band = 1; band <= layouts.size(); ++band) {
            const kiv::PngField& field = *index->field(band);
            EXPECT_EQ(field.layout, layouts[band - 1]) << band;
            // Undecodable bands have no native values to compare, so only the layout is checked.
            if (!field.decodable()) continue;
            EXPECT_EQ(field.columns, dataset->width());
            EXPECT_EQ(field.rows, dataset->height());
            auto gdal = dataset->read_band_f64(band);
            ASSERT_TRUE(gdal.has_value()) << gdal.error().message();
            auto separate = index->unpack(field, false);
            auto fused = index->unpack(field, true);
            ASSERT_TRUE(separate && fused);
            EXPECT_TRUE(kiv::same_bits(*gdal, *separate)) << "band " << band;
            // Only counts fused mismatches; whether fused matches any one band is not asserted.
            fused_differs += !kiv::same_bits(*gdal, *fused);
        }
    }
    // On these files the fused arithmetic is distinguishable from GDAL's, so a
    // calibration on them settles the mode instead of staying undecided.
    EXPECT_GT(fused_differs, 0);
}

// ecCodes' grids against GDAL: the column GDAL's raster starts at, worked out by hand
// from each grid's longitudes (tests/fixtures/roll_fixtures.py), and the native values
// equal to GDAL's bit for bit in that order.
TEST(GribPngAgainstGdal, ColumnsComeInGdalsOrder) {
    // The split column expected for each fixture; files with split 0 must keep the stored column
    // order.
    const std::pair<const char*, std::uint64_t> files[] = {
        {"roll_quarter.grib2", 720},     {"roll_offset.grib2", 180},
        {"roll_south.grib2", 72},        {"roll_from180.grib2", 0},
        {"roll_from100.grib2", 0},       {"roll_near_global.grib2", 0},
        {"roll_regional_east.grib2", 0}, {"roll_regional_across.grib2", 0},
    };
    for (const auto& [name, split] : files) {
        SCOPED_TRACE(name);
        const auto path = fixture(name);
        auto index = GribPngFile::read(path);
        ASSERT_TRUE(index.has_value());
        auto dataset = kiv::Dataset::open(path);
        ASSERT_TRUE(dataset.has_value()) << dataset.error().message();
        const kiv::PngField& field = *index->field(1);
        ASSERT_TRUE(field.decodable());
        EXPECT_EQ(field.split_column, split);
        auto gdal = dataset->read_band_f64(1);
        ASSERT_TRUE(gdal.has_value()) << gdal.error().message();
        auto native = index->unpack(field, false);
        ASSERT_TRUE(native.has_value());
        EXPECT_TRUE(kiv::same_bits(*gdal, *native));
        if (split != 0) {
            // The fixture shows the split: the stored order is not GDAL's.
            kiv::PngField stored = field;
            stored.split_column = 0;
            // Unpacking with split 0 must then differ from GDAL, which proves the fixture really
            // exercises the rotation.
            EXPECT_FALSE(kiv::same_bits(*gdal, *index->unpack(stored, false)));
        }
    }
}

TEST(GribPngAgainstGdal, CalibrationOnARealBandSettlesOnSeparate) {
    const auto path = fixture("png_north16.grib2");
    auto index = GribPngFile::read(path);
    auto dataset = kiv::Dataset::open(path);
    ASSERT_TRUE(index && dataset);
    auto gdal = dataset->read_band_f64(2);
    ASSERT_TRUE(gdal.has_value());
    const kiv::PngField& field = *index->field(2);
    // Starting undecided lets calibrate settle the mode from this one band.
    kiv::settle(PngMode::undecided);
    auto fused = index->unpack(field, true);
    auto separate = index->unpack(field, false);
    ASSERT_TRUE(fused && separate);
    EXPECT_EQ(kiv::calibrate(*gdal, *fused, *separate), PngMode::separate);
    EXPECT_EQ(kiv::png_mode(), PngMode::separate);
    // Resets the shared mode so later tests start undecided.
    kiv::settle(PngMode::undecided);
}

// ecCodes' PNG-packed field damaged in its image (tests/fixtures/png_damage_fixtures.py).
// GDAL reads each of these without an error, as a constant plane; the native decoder
// refuses every one, and the bounds of the field's headers refuse those whose image
// header lies about the field.
TEST(GribPngAgainstGdal, EveryDamageOfTheImageIsRefused) {
    struct Case {
        const char* damage;
        // The exact message unpack gives for band 2 of the damaged file, the same for both
        // arithmetics.
        std::string decoder;  // the native decoder's error
        std::string bounds;   // the header bounds' reason; empty when they hold
    };
    const std::vector<Case> cases = {
        {"signature", "GRIB2 PNG field: no PNG signature", "GRIB2 PNG field: no PNG signature"},
        {"chunk_crc", "GRIB2 PNG field: bad CRC in the chunk at byte 33", ""},
        {"row_filter", "GRIB2 PNG field: unknown row filter 5", ""},
        {"cut_idat", "GRIB2 PNG field: inflate failed: invalid or corrupt zlib stream", ""},
        {"image_row_short", "GRIB2 PNG field: inflated size does not match the image", ""},
        {"header_row_short", "GRIB2 PNG field: not a grey PNG of the field's size and depth",
         "GRIB2 PNG field: image of 36x18 pixels of 16 bits cannot hold 684 values of 16 bits"},
        {"bit_depth", "GRIB2 PNG field: not a grey PNG of the field's size and depth",
         "GRIB2 PNG field: image of 36x19 pixels of 8 bits cannot hold 684 values of 16 bits"},
    };
    // Every damage directory holds a file of this name; the clean copy supplies the reference
    // values for the undamaged bands.
    const std::string name = "gfs.t00z.pgrb2.0p25.f002.grib2";
    const auto clean = GribPngFile::read(fixture("png_damage/clean/" + name));
    ASSERT_TRUE(clean.has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        const auto path = fixture(std::string("png_damage/") + c.damage + "/" + name);
        auto index = GribPngFile::read(path);
        ASSERT_TRUE(index.has_value());
        // The damage is in band 2 alone.
        for (std::size_t band : {1, 3, 4}) {
            auto values = index->unpack(*index->field(band), false);
            ASSERT_TRUE(values.has_value()) << band << ": " << values.error().message();
            EXPECT_EQ(*values, *clean->unpack(*clean->field(band), false));
        }
        for (bool fused : {true, false}) {
            auto damaged = index->unpack(*index->field(2), fused);
            ASSERT_FALSE(damaged.has_value());
            EXPECT_EQ(damaged.error().message(), c.decoder);
        }
        auto source = kiv::grib2::FileSource::open(path);
        ASSERT_TRUE(source.has_value());
        const std::vector<std::uint64_t> bands{1, 2, 3, 4};
        // {36, 19} is the field's grid; 36*19 = 684 values, which the damaged image headers of
        // 36x18 pixels or 8-bit depth cannot hold.
        const auto refused = kiv::grib2::bands_out_of_bounds(**source, bands, {36, 19});
        // An empty reason means the headers still fit, and only the decoder notices the damage.
        if (c.bounds.empty()) {
            EXPECT_TRUE(refused.empty());
        } else {
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0], std::make_pair(std::uint64_t{2}, c.bounds));
        }
    }
}

TEST(GribPngAgainstGdal, ReadingAFileForTheIndex) {
    // Not GRIB, missing, or a directory: no index, never an error.
    EXPECT_FALSE(GribPngFile::read(fixture_dir() / "no_such_file.grib2").has_value());
    EXPECT_FALSE(GribPngFile::read(fixture_dir()).has_value());
    const auto text = std::filesystem::path(::testing::TempDir()) / "not_grib.txt";
    {
        std::ofstream out(text);
        out << "GRIDDED TEXT";
    }
    EXPECT_FALSE(GribPngFile::read(text).has_value());
}

TEST(GribPng, AFieldReadFromDiskIsReadWhenDecoded) {
    // The index of a file holds its section headers only; a file cut short after the
    // scan fails the decode of the fields it no longer holds, and only those.
    const auto path = std::filesystem::path(::testing::TempDir()) / "shrinking.grib2";
    const Bytes first = png_message(ramp(5, 4, 16));
    const Bytes file = concat({first, png_message(ramp(6, 3, 8))});
    const auto write = [&](const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    };
    write(file);
    // read indexes only the section headers; the data is read from disk again on each unpack.
    auto index = GribPngFile::read(path);
    ASSERT_TRUE(index.has_value());
    const auto in_memory = GribPngFile::scan(file);
    ASSERT_TRUE(in_memory.has_value());
    for (std::size_t band = 1; band <= 2; ++band) {
        auto from_disk = index->unpack(*index->field(band), false);
        ASSERT_TRUE(from_disk.has_value()) << from_disk.error().message();
        EXPECT_EQ(*from_disk, *in_memory->unpack(*in_memory->field(band), false));
    }
    // Rewriting the file with only the first message makes band 2's data lie beyond the new end.
    write(first);
    // Field 1 is still within the shortened file, so it decodes as before.
    EXPECT_TRUE(index->unpack(*index->field(1), true).has_value());
    auto gone = index->unpack(*index->field(2), true);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message(), "GRIB2 PNG field: the field lies outside the file");
    std::filesystem::remove(path);
}

}  // namespace
