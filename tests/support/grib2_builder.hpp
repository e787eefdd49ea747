#pragma once

// Test-side assembly of GRIB2 messages and greyscale PNG images, octet by octet,
// so that tests reach every refusal of the GRIB2 and PNG readers with a one-line
// change to a valid message. Real files written by ecCodes cover the rest.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kiv::testing {

using Bytes = std::vector<std::uint8_t>;

// A section of `length` octets with its length and number filled in, written by
// the octet numbers of the GRIB2 tables (octet 1 is the first byte).
class Section {
  public:
    Section(std::uint8_t number, std::size_t length);

    Section& u8(std::size_t octet, std::uint8_t value);
    Section& u16(std::size_t octet, std::uint16_t value);
    Section& u32(std::size_t octet, std::uint32_t value);
    Section& f32(std::size_t octet, float value);
    // GRIB2 sign-and-magnitude forms.
    Section& s8(std::size_t octet, int value);
    Section& s16(std::size_t octet, int value);
    Section& s32(std::size_t octet, std::int64_t value);
    Section& append(std::span<const std::uint8_t> bytes);  // grows the section

    const Bytes& bytes() const { return bytes_; }
    operator const Bytes&() const { return bytes_; }

  private:
    Bytes bytes_;
};

// Indicator section, the sections in order, and "7777".
Bytes grib2_message(std::uint8_t discipline, const std::vector<Bytes>& sections);
Bytes concat(const std::vector<Bytes>& parts);

// Section 1 with the reference time.
Section identification(int year, int month, int day, int hour, int minute = 0, int second = 0);
// Section 3, template 3.0 (regular latitude/longitude), 72 octets.
Section lat_lon_grid(std::uint32_t columns, std::uint32_t rows, std::uint8_t scanning_mode = 0);

// Section 4, template 4.0: parameter, first fixed surface (scale factor, scaled
// value), forecast time in `time_unit`. The second surface is missing.
struct Product0 {
    std::uint8_t category = 0;
    std::uint8_t number = 0;
    std::uint8_t surface_type = 1;
    int surface_scale = 0;
    std::uint32_t surface_scaled = 0;  // raw 32 bits: 0xFFFFFFFF is missing
    std::uint8_t time_unit = 1;
    std::uint32_t forecast = 0;
};
Section product_template0(const Product0& p, std::uint16_t template_number = 0);
// Template 4.8: as above plus the end of the overall interval and the statistical
// processing over `hours` hours.
Section product_template8(const Product0& p, int year, int month, int day, int hour,
                          std::uint8_t statistical, std::uint32_t hours);

// Section 5: template 5.0 (simple packing) or 5.41 (PNG), 21 octets.
Section simple_representation(std::uint32_t values, std::uint8_t bits = 16);
Section png_representation(std::uint32_t values, float reference, int binary_scale,
                           int decimal_scale, std::uint8_t bits);
// Section 6 with the bitmap indicator; section 7 around `payload`.
Section bitmap(std::uint8_t indicator = 255);
Section data_section(std::span<const std::uint8_t> payload);

// A PNG chunk: length, type, data and their CRC.
Bytes png_chunk(std::string_view type, std::span<const std::uint8_t> data);
Bytes png_signature();
// IHDR data: size, bit depth, then colour type, compression, filter, interlace.
Bytes png_header(std::uint32_t columns, std::uint32_t rows, std::uint8_t bits,
                 std::uint8_t colour = 0, std::uint8_t interlace = 0);
// zlib stream of `bytes` (level 6).
Bytes zlib_compress(std::span<const std::uint8_t> bytes);
// Filters the rows of a rows × columns image of `bits`-bit samples (16-bit stored
// big-endian), row r with filter filters[r % filters.size()], as a PNG encoder does.
Bytes filter_image(std::span<const std::uint16_t> samples, std::uint32_t columns,
                   std::uint32_t rows, std::uint8_t bits, std::span<const std::uint8_t> filters);
// A whole greyscale PNG of the samples, filtered as above, in one IDAT chunk.
Bytes grey_png(std::span<const std::uint16_t> samples, std::uint32_t columns, std::uint32_t rows,
               std::uint8_t bits, std::span<const std::uint8_t> filters);

// The five PNG filter types, in order.
std::vector<std::uint8_t> every_filter();

// One single-field GRIB2 message holding a PNG-packed field of the samples.
struct PngMessage {
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::uint8_t bits = 16;
    float reference = 0;
    int binary_scale = 0;
    int decimal_scale = 0;
    std::uint8_t scanning_mode = 0;
    std::vector<std::uint16_t> samples;
    std::vector<std::uint8_t> filters = every_filter();
};
Bytes png_message(const PngMessage& m);
// A single-field message with simple packing (its data are not meant to be decoded).
Bytes simple_message(std::uint32_t columns, std::uint32_t rows);

}  // namespace kiv::testing
