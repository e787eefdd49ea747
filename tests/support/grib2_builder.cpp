/*
 * Builds GRIB2 messages and greyscale PNG images byte by byte for tests. A Section holds one GRIB2
 * section, with its 4-octet big-endian length and its number written when it is constructed; its
 * setters take 1-based octet numbers and return the section, so calls chain. The template helpers
 * fill fixed octets of sections 1 and 3 to 7, and grib2_message wraps them between the 16-octet
 * indicator and "7777". The PNG helpers emit the signature, IHDR, one IDAT of zlib-compressed
 * filtered rows, and IEND; png_message places such an image in section 7 behind a template 5.41
 * section.
 */
#include "support/grib2_builder.hpp"

#include <zlib.h>

#include <bit>
#include <cstdlib>
#include <stdexcept>

namespace kiv::testing {

namespace {

// Writes the low `width` bytes of value, most significant first; for example, 0x0102 with width 2
// gives 0x01, 0x02. bytes.at throws std::out_of_range past the end.
void put_be(Bytes& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

Bytes be32(std::uint32_t value) {
    Bytes out(4);
    put_be(out, 0, value, 4);
    return out;
}

// The PNG predictor, written out from the PNG specification's pseudo-code.
int paeth_predictor(int a, int b, int c) {
    // For a=10, b=20, c=15: p=15, pa=5, pb=5, pc=0, so c is returned; ties go to a, then to b.
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

}  // namespace

// Octets 1 to 4 hold the length and octet 5 the number; every other octet starts at zero.
Section::Section(std::uint8_t number, std::size_t length) : bytes_(length) {
    put_be(bytes_, 0, length, 4);
    bytes_.at(4) = number;
}

Section& Section::u8(std::size_t octet, std::uint8_t value) {
    // The octet - 1 converts the tables' 1-based numbering to an index.
    bytes_.at(octet - 1) = value;
    return *this;
}
Section& Section::u16(std::size_t octet, std::uint16_t value) {
    put_be(bytes_, octet - 1, value, 2);
    return *this;
}
Section& Section::u32(std::size_t octet, std::uint32_t value) {
    put_be(bytes_, octet - 1, value, 4);
    return *this;
}
Section& Section::f32(std::size_t octet, float value) {
    return u32(octet, std::bit_cast<std::uint32_t>(value));
}
Section& Section::s8(std::size_t octet, int value) {
    // Sign-and-magnitude: -3 becomes 0x83, the sign in the top bit and the magnitude below it.
    return u8(octet, static_cast<std::uint8_t>(value < 0 ? 0x80 | -value : value));
}
Section& Section::s16(std::size_t octet, int value) {
    return u16(octet, static_cast<std::uint16_t>(value < 0 ? 0x8000 | -value : value));
}
Section& Section::s32(std::size_t octet, std::int64_t value) {
    return u32(octet, static_cast<std::uint32_t>(value < 0 ? 0x80000000 | -value : value));
}
Section& Section::append(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    // Rewrites the length after growing, so octets 1 to 4 always equal the section's size;
    // data_section depends on this.
    put_be(bytes_, 0, bytes_.size(), 4);
    return *this;
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes grib2_message(std::uint8_t discipline, const std::vector<Bytes>& sections) {
    // "GRIB", two zero octets, the discipline at octet 7, edition 2 at octet 8, and octets 9 to 16
    // left for the total length.
    Bytes out{'G', 'R', 'I', 'B', 0, 0, discipline, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const Bytes& section : sections) out.insert(out.end(), section.begin(), section.end());
    for (char c : std::string_view("7777")) out.push_back(static_cast<std::uint8_t>(c));
    // Written last, so the length covers the indicator, every section and the trailing "7777".
    put_be(out, 8, out.size(), 8);
    return out;
}

Section identification(int year, int month, int day, int hour, int minute, int second) {
    Section s(1, 21);
    // The year goes to octets 13 and 14, then month through second to octets 15 to 19.
    s.u16(6, 7).u16(13, static_cast<std::uint16_t>(year)).u8(12, 1);
    s.u8(15, static_cast<std::uint8_t>(month)).u8(16, static_cast<std::uint8_t>(day));
    s.u8(17, static_cast<std::uint8_t>(hour)).u8(18, static_cast<std::uint8_t>(minute));
    s.u8(19, static_cast<std::uint8_t>(second));
    return s;
}

Section lat_lon_grid(std::uint32_t columns, std::uint32_t rows, std::uint8_t scanning_mode) {
    Section s(3, 72);
    s.u32(7, columns * rows).u16(13, 0).u8(15, 6).u32(31, columns).u32(35, rows);
    // Coordinates are written with u32; the last latitude sets the sign bit directly, giving the
    // sign-and-magnitude negative of 90000000.
    s.u32(47, 90000000).u32(51, 0).u32(56, 0x80000000u | 90000000).u32(60, 359000000);
    s.u32(64, 1000000).u32(68, 1000000).u8(72, scanning_mode);
    return s;
}

Section product_template0(const Product0& p, std::uint16_t template_number) {
    Section s(4, 34);
    s.u16(8, template_number).u8(10, p.category).u8(11, p.number).u8(12, 2);
    s.u8(18, p.time_unit).u32(19, p.forecast);
    s.u8(23, p.surface_type).s8(24, p.surface_scale).u32(25, p.surface_scaled);
    // 255, 255 and 0xFFFFFFFF leave the second fixed surface missing.
    s.u8(29, 255).u8(30, 255).u32(31, 0xFFFFFFFF);
    return s;
}

Section product_template8(const Product0& p, int year, int month, int day, int hour,
                          std::uint8_t statistical, std::uint32_t hours) {
    // Repeats template 4.0's octets, then adds the interval end time at octets 35 to 39 and one
    // time range from octet 42, with `hours` at octets 50 to 53.
    Section s(4, 58);
    s.u16(8, 8).u8(10, p.category).u8(11, p.number).u8(12, 2);
    s.u8(18, p.time_unit).u32(19, p.forecast);
    s.u8(23, p.surface_type).s8(24, p.surface_scale).u32(25, p.surface_scaled);
    s.u8(29, 255).u8(30, 255).u32(31, 0xFFFFFFFF);
    s.u16(35, static_cast<std::uint16_t>(year)).u8(37, static_cast<std::uint8_t>(month));
    s.u8(38, static_cast<std::uint8_t>(day)).u8(39, static_cast<std::uint8_t>(hour));
    s.u8(42, 1).u8(47, statistical).u8(48, 2).u8(49, 1).u32(50, hours).u8(54, 1);
    return s;
}

Section simple_representation(std::uint32_t values, std::uint8_t bits) {
    Section s(5, 21);
    s.u32(6, values).u16(10, 0).u8(20, bits);
    return s;
}

Section png_representation(std::uint32_t values, float reference, int binary_scale,
                           int decimal_scale, std::uint8_t bits) {
    Section s(5, 21);
    // The reference is stored as the raw IEEE bits of the float at octets 12 to 15.
    s.u32(6, values).u16(10, 41).f32(12, reference).s16(16, binary_scale);
    s.s16(18, decimal_scale).u8(20, bits);
    return s;
}

Section bitmap(std::uint8_t indicator) {
    Section s(6, 6);
    s.u8(6, indicator);
    return s;
}

Section data_section(std::span<const std::uint8_t> payload) {
    Section s(7, 5);
    s.append(payload);
    return s;
}

Bytes png_signature() {
    return {137, 80, 78, 71, 13, 10, 26, 10};
}

Bytes png_chunk(std::string_view type, std::span<const std::uint8_t> data) {
    Bytes out = be32(static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the type and data only, hence the skip of the 4 length bytes.
    const Bytes crc = be32(
        static_cast<std::uint32_t>(crc32(0, out.data() + 4, static_cast<uInt>(out.size() - 4))));
    out.insert(out.end(), crc.begin(), crc.end());
    return out;
}

Bytes png_header(std::uint32_t columns, std::uint32_t rows, std::uint8_t bits, std::uint8_t colour,
                 std::uint8_t interlace) {
    Bytes out = concat({be32(columns), be32(rows)});
    // Compression and filter method are always 0.
    out.insert(out.end(), {bits, colour, 0, 0, interlace});
    return out;
}

Bytes zlib_compress(std::span<const std::uint8_t> bytes) {
    // compressBound gives the worst-case size; the buffer is shrunk to what compress2 actually
    // wrote.
    uLongf length = compressBound(static_cast<uLong>(bytes.size()));
    Bytes out(length);
    if (compress2(out.data(), &length, bytes.data(), static_cast<uLong>(bytes.size()), 6) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(length);
    return out;
}

Bytes filter_image(std::span<const std::uint16_t> samples, std::uint32_t columns,
                   std::uint32_t rows, std::uint8_t bits, std::span<const std::uint8_t> filters) {
    // Bytes per sample: 16 bits gives n=2, so a stride of 2 × columns.
    const std::size_t n = bits / 8;
    const std::size_t stride = columns * n;
    Bytes raw(rows * stride);
    // Samples past columns × rows are ignored; missing ones stay zero.
    for (std::size_t i = 0; i < samples.size() && i < std::size_t{columns} * rows; ++i)
        put_be(raw, i * n, samples[i], static_cast<int>(n));
    Bytes out;
    for (std::size_t r = 0; r < rows; ++r) {
        // Filters cycle by row: with every_filter, row 5 uses type 0 again.
        const std::uint8_t type = filters[r % filters.size()];
        out.push_back(type);
        for (std::size_t i = 0; i < stride; ++i) {
            // Neighbours are bytes, not samples: a is the same byte of the previous sample, b the
            // byte above, and c the byte above-left, each 0 outside the image.
            const int x = raw[r * stride + i];
            const int a = i >= n ? raw[r * stride + i - n] : 0;
            const int b = r > 0 ? raw[(r - 1) * stride + i] : 0;
            const int c = r > 0 && i >= n ? raw[(r - 1) * stride + i - n] : 0;
            int predicted = 0;
            switch (type) {
                case 1:
                    predicted = a;
                    break;
                case 2:
                    predicted = b;
                    break;
                case 3:
                    // Integer division floors, as PNG's average filter does.
                    predicted = (a + b) / 2;
                    break;
                case 4:
                    predicted = paeth_predictor(a, b, c);
                    break;
                // Any other type byte is still emitted, with unfiltered data after it.
                default:
                    predicted = 0;
                    break;
            }
            // The difference wraps modulo 256: x=5 and predicted=10 store 251.
            out.push_back(static_cast<std::uint8_t>(x - predicted));
        }
    }
    return out;
}

Bytes grey_png(std::span<const std::uint16_t> samples, std::uint32_t columns, std::uint32_t rows,
               std::uint8_t bits, std::span<const std::uint8_t> filters) {
    // png_header's default colour type 0 makes the image greyscale, all in one IDAT chunk.
    return concat(
        {png_signature(), png_chunk("IHDR", png_header(columns, rows, bits)),
         png_chunk("IDAT", zlib_compress(filter_image(samples, columns, rows, bits, filters))),
         png_chunk("IEND", {})});
}

std::vector<std::uint8_t> every_filter() {
    return {0, 1, 2, 3, 4};
}

Bytes png_message(const PngMessage& m) {
    const Bytes png = grey_png(m.samples, m.columns, m.rows, m.bits, m.filters);
    // The reference time and parameter are fixed; only the grid, the representation and the data
    // follow m.
    return grib2_message(
        0, {identification(2024, 5, 1, 0), lat_lon_grid(m.columns, m.rows, m.scanning_mode),
            product_template0({.category = 3, .number = 0, .surface_type = 1}),
            png_representation(m.columns * m.rows, m.reference, m.binary_scale, m.decimal_scale,
                               m.bits),
            bitmap(), data_section(png)});
}

Bytes simple_message(std::uint32_t columns, std::uint32_t rows) {
    // All-zero payload, 2 bytes per point to match the default 16 bits of simple_representation.
    const Bytes payload(std::size_t{columns} * rows * 2);
    return grib2_message(0,
                         {identification(2024, 5, 1, 0), lat_lon_grid(columns, rows),
                          product_template0({.category = 3, .number = 0, .surface_type = 1}),
                          simple_representation(columns * rows), bitmap(), data_section(payload)});
}

}  // namespace kiv::testing
