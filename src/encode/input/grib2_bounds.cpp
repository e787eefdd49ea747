/*
 * Checks, from GRIB2 section headers alone, that each field declares sizes its own bytes can hold
 * before a decoder relies on them. `bands_out_of_bounds` walks the fields in file order through
 * one SectionReader, up to the highest wanted band. For each wanted band, `check_field_bounds`
 * compares the grid's points with the first file's grid, the packed values with the points and the
 * bitmap, and then hands the data section to the check of its packing template. A band listed as
 * decoded also has its PNG image decoded by `check_png_image`. Each refusal pairs a band number
 * with a message.
 */
#include "encode/input/grib2_bounds.hpp"

#include <algorithm>
#include <cstring>

#include "encode/input/png.hpp"

namespace kiv::grib2 {

using format::fail;
using format::Result;

namespace {

// All four octets set: GRIB2's "missing" for a 32-bit count.
constexpr std::uint32_t kMissing = 0xFFFFFFFF;
// The length and section-number octets before a section's content; data offsets below are counted
// after them.
constexpr std::uint64_t kSectionHeader = 5;
constexpr std::uint8_t kNoBitmap = 255;
constexpr std::uint8_t kBitmapFollows = 0;

// Grid templates that give their columns and rows at octets 31-38: latitude/longitude,
// Mercator, polar stereographic, Lambert conformal, Albers and Gaussian, plain, rotated
// or stretched.
bool gives_columns_and_rows(std::uint16_t grid_template) {
    // Octet positions here and below are 1-based, as GRIB2 numbers them: `u32(7)` is octets 7-10.
    constexpr std::uint16_t templates[] = {0, 1, 2, 3, 10, 20, 30, 31, 40, 41, 42, 43};
    return std::ranges::find(templates, grid_template) != std::end(templates);
}

// Rounds up to whole bytes: 13 bits give 2 bytes, 16 bits give 2.
std::uint64_t bytes_of_bits(std::uint64_t bits) {
    return bits / 8 + (bits % 8 != 0);
}

// Big-endian unsigned numbers of up to 32 bits each, packed without padding.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // The caller keeps the reads within the bytes.
    std::uint32_t take(unsigned bits) {
        std::uint64_t value = 0;
        while (bits != 0) {
            const unsigned offset = static_cast<unsigned>(position_ % 8);
            const unsigned count = std::min(8 - offset, bits);
            const unsigned byte = bytes_[static_cast<std::size_t>(position_ / 8)];
            value = (value << count) | ((byte >> (8 - offset - count)) & ((1u << count) - 1));
            position_ += count;
            bits -= count;
        }
        return static_cast<std::uint32_t>(value);
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

// The first `octets` octets of a section, or all of a shorter one.
Result<std::vector<std::uint8_t>> head(SectionReader& reader, SectionSpan span,
                                       std::uint64_t octets) {
    // Never asks for more than the section holds; a short section comes back short, and the
    // `reaches` tests of the callers refuse it.
    return reader.section_part(span, 0, std::min(octets, span.length));
}

Result<void> check_simple(const Octets& representation, std::uint64_t values, std::uint64_t data) {
    if (!representation.reaches(20))
        return fail("data representation section too short for template 5.0");
    // Bits per packed value; zero bits need no data bytes. For example, 1000 values of 12 bits
    // need 1500 bytes.
    const unsigned bits = representation.u8(20);
    // Values below 2^32 times bits below 2^8: no overflow.
    if (bytes_of_bits(values * bits) > data)
        return fail("data section of {} bytes cannot hold {} values of {} bits", data, values,
                    bits);
    return {};
}

// The data section of complex packing: spatial differencing's first values and minimum
// (template 5.3), then the groups' reference values, widths and lengths, each run
// padded to a whole octet, then every group's values in width × length bits.
Result<void> check_complex(SectionReader& reader, SectionSpan data_span,
                           const Octets& representation, std::uint16_t packing,
                           std::uint64_t values, std::uint64_t data) {
    // Template 5.3 adds octets 48-49 for spatial differencing after the 47 octets of template 5.2.
    const std::size_t last_octet = packing == 3 ? 49 : 47;
    if (!representation.reaches(last_octet))
        return fail("data representation section too short for template 5.{}", packing);
    const std::uint64_t groups = representation.u32(32);
    const unsigned reference_bits = representation.u8(20);
    const unsigned width_bits = representation.u8(37);
    const unsigned length_bits = representation.u8(47);
    // BitReader::take returns at most 32 bits, so wider codes could not be read.
    if (width_bits > 32 || length_bits > 32)
        return fail("group widths and lengths coded in {} and {} bits, more than 32", width_bits,
                    length_bits);
    // A group holds at least one value (one empty group for a field of none), so the
    // walk below is bounded by the values, themselves bounded by the grid.
    if (groups > std::max<std::uint64_t>(values, 1))
        return fail("{} groups for {} values packed", groups, values);
    // Order o with n octets each stores o + 1 numbers, the first values and the minimum: order 2
    // in 2 octets takes 6 bytes.
    const std::uint64_t differencing =
        packing == 3 ? (std::uint64_t{representation.u8(48)} + 1) * representation.u8(49) : 0;
    // Offsets within the data after its header. With 10 groups, 12-bit references, 4-bit widths,
    // 8-bit lengths and no differencing: widths at 15, lengths at 20, descriptors ending at 30.
    const std::uint64_t widths_at = differencing + bytes_of_bits(groups * reference_bits);
    const std::uint64_t lengths_at = widths_at + bytes_of_bits(groups * width_bits);
    const std::uint64_t descriptors = lengths_at + bytes_of_bits(groups * length_bits);
    if (descriptors > data)
        return fail("data section of {} bytes cannot hold the descriptors of {} groups", data,
                    groups);

    // Only the widths and lengths are read, since the sizes do not depend on the reference values;
    // the header is skipped because `section_part` counts from the section's start.
    KIV_ASSIGN_OR_RETURN(
        const std::vector<std::uint8_t> coded,
        reader.section_part(data_span, kSectionHeader + widths_at, descriptors - widths_at));
    const std::span<const std::uint8_t> bytes(coded);
    BitReader widths(bytes.first(static_cast<std::size_t>(lengths_at - widths_at)));
    BitReader lengths(bytes.subspan(static_cast<std::size_t>(lengths_at - widths_at)));
    const std::uint64_t width_reference = representation.u8(36);
    const std::uint64_t length_reference = representation.u32(38);
    const std::uint64_t length_increment = representation.u8(42);
    const std::uint64_t last_length = representation.u32(43);
    std::uint64_t held = 0;
    unsigned __int128 bits = 0;  // up to 2^32 groups of 2^33-bit widths × 2^40 values
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint64_t width = width_reference + widths.take(width_bits);
        const std::uint64_t scaled = lengths.take(length_bits);
        // The last group's true length is stated outright; every other group's length is the
        // reference plus the increment times its scaled length, so reference 5, increment 2 and
        // scaled 3 give 11.
        const std::uint64_t length =
            g + 1 == groups ? last_length : length_reference + length_increment * scaled;
        held += length;
        // Stopping as soon as the sum passes the value count keeps `held` from overflowing, since
        // each length is below 2^41.
        if (held > values) return fail("groups hold more than the {} values packed", values);
        bits += static_cast<unsigned __int128>(width) * length;
    }
    // Groups that hold fewer values than declared are refused as well.
    if (held != values) return fail("groups hold {} of the {} values packed", held, values);
    const unsigned __int128 needed = bits / 8 + (bits % 8 != 0);
    // The needed bytes are rounded up from the 128-bit total; `data >= descriptors` already holds
    // here. The count in the message is clamped only so that it fits 64 bits.
    if (needed > data - descriptors)
        return fail("groups need {} bytes of data, more than the {} left in the data section",
                    static_cast<std::uint64_t>(std::min<unsigned __int128>(needed, UINT64_MAX)),
                    data - descriptors);
    return {};
}

// Only the image's header is read: a decoder allocates for the size it declares.
Result<void> check_png(SectionReader& reader, SectionSpan data_span, const Octets& representation,
                       std::uint64_t values, std::uint64_t data) {
    if (!representation.reaches(20))
        return fail("data representation section too short for template 5.41");
    const unsigned bits = representation.u8(20);
    // A field of zero-bit values is passed without reading its data section.
    if (bits == 0) return {};
    KIV_ASSIGN_OR_RETURN(
        const std::vector<std::uint8_t> start,
        reader.section_part(data_span, kSectionHeader,
                            std::min<std::uint64_t>(data, png::kImageHeaderBytes)));
    const auto header = png::image_header(start);
    if (!header) return fail("GRIB2 PNG field: {}", header.error());
    // The image must have exactly one pixel per value, and pixels as wide as the packed values;
    // the product is taken in 64 bits so that two 32-bit sides cannot overflow.
    if (std::uint64_t{header->width} * header->height != values || header->pixel_bits() != bits)
        return fail(
            "GRIB2 PNG field: image of {}x{} pixels of {} bits cannot hold {} values of {} bits",
            header->width, header->height, header->pixel_bits(), values, bits);
    return {};
}

}  // namespace

Result<void> check_field_bounds(SectionReader& reader, const Field& field, GridLimit limit) {
    // 38 octets reach the column and row counts at octets 31-38 of the templates listed above.
    KIV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> grid_bytes, head(reader, field.grid, 38));
    const Octets grid(grid_bytes);
    if (!grid.reaches(14)) return fail("grid definition section too short");
    const std::uint64_t points = grid.u32(7);
    // Columns times rows is compared with the point count only when both are present and neither
    // is missing: a 360x181 grid must declare 65160 points.
    if (gives_columns_and_rows(grid.u16(13)) && grid.reaches(38) && grid.u32(31) != kMissing &&
        grid.u32(35) != kMissing && std::uint64_t{grid.u32(31)} * grid.u32(35) != points)
        return fail("grid of {}x{} columns and rows declares {} points", grid.u32(31), grid.u32(35),
                    points);
    if (points > limit.width * limit.height)
        return fail("grid of {} points is larger than the {}x{} grid of the first file", points,
                    limit.width, limit.height);

    KIV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> representation_bytes,
                         head(reader, field.representation, 49));
    const Octets representation(representation_bytes);
    if (!representation.reaches(11)) return fail("data representation section too short");
    const std::uint64_t values = representation.u32(6);
    const std::uint16_t packing = representation.u16(10);

    KIV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bitmap_bytes,
                         head(reader, field.bitmap, 6));
    const Octets bitmap(bitmap_bytes);
    if (!bitmap.reaches(6)) return fail("bitmap section too short");
    const std::uint8_t indicator = bitmap.u8(6);
    // Without a bitmap, every point carries a value, so the counts must be equal. With any other
    // indicator, missing points allow fewer values but never more.
    if (indicator == kNoBitmap ? values != points : values > points)
        return fail("{} values packed for {} grid points", values, points);
    // Cannot underflow, because `reaches(6)` needs six octets and `head` never returns more than
    // the section's length.
    const std::uint64_t bitmap_bytes_held = field.bitmap.length - 6;
    if (indicator == kBitmapFollows && bitmap_bytes_held < bytes_of_bits(points))
        return fail("bitmap of {} bytes cannot cover {} points", bitmap_bytes_held, points);

    const std::uint64_t data = field.data.length - kSectionHeader;
    switch (packing) {
        case 0:
            return check_simple(representation, values, data);
        case 2:
        case 3:
            return check_complex(reader, field.data, representation, packing, values, data);
        case 41:
            return check_png(reader, field.data, representation, values, data);
        // Fields of other packing templates are passed without a size check.
        default:
            return {};
    }
}

Result<void> check_png_image(SectionReader& reader, const Field& field) {
    KIV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> representation_bytes,
                         head(reader, field.representation, 20));
    const Octets representation(representation_bytes);
    // Only template 5.41 fields of 8- or 16-bit values are decoded; all others pass unchanged.
    if (!representation.reaches(20) || representation.u16(10) != 41) return {};
    const std::uint8_t bits = representation.u8(20);
    if (bits != 8 && bits != 16) return {};
    KIV_ASSIGN_OR_RETURN(
        const std::vector<std::uint8_t> image,
        reader.section_part(field.data, kSectionHeader, field.data.length - kSectionHeader));
    const auto header = png::image_header(image);
    if (!header) return fail("GRIB2 PNG field: {}", header.error());
    // Only a greyscale image, PNG colour type 0, is decoded; images of other colour types pass.
    if (header->colour != 0) return {};
    // Unlike `check_png`, this reads the whole data section and decodes every sample; the samples
    // are discarded, and only a decoding error counts.
    const auto samples = png::decode_png(image, header->width, header->height, bits);
    if (!samples) return fail("GRIB2 PNG field: {}", samples.error());
    return {};
}

std::vector<std::pair<std::uint64_t, std::string>> bands_out_of_bounds(
    ByteSource& source, std::span<const std::uint64_t> bands, GridLimit limit,
    std::span<const std::uint64_t> decoded_images) {
    std::vector<std::pair<std::uint64_t, std::string>> refused;
    std::uint8_t start[8];
    // Only an edition-2 file starting "GRIB" is checked; a short file or any other file yields no
    // refusals.
    if (bands.empty() || source.size() < 16 || !source.read(0, start) ||
        std::memcmp(start, "GRIB", 4) != 0 || start[7] != 2)
        return refused;
    const auto wanted = [&](std::uint64_t band) {
        return std::ranges::find(bands, band) != bands.end();
    };
    // Fields after the highest wanted band are never read.
    const std::uint64_t last = std::ranges::max(bands);
    SectionReader reader(source);
    for (std::uint64_t next_band = 1; next_band <= last;) {
        auto field = reader.next();
        if (!field) {
            // The fields from here on cannot be told apart: every wanted one is refused.
            for (const std::uint64_t band : bands)
                if (band >= next_band) refused.emplace_back(band, field.error());
            break;
        }
        // At the end of the file, wanted bands not reached get no refusal.
        if (!*field) break;
        const std::uint64_t band = (*field)->band;
        next_band = band + 1;
        if (!wanted(band)) continue;
        auto checked = check_field_bounds(reader, **field, limit);
        // The image is decoded only for a band whose bounds passed.
        if (checked && std::ranges::find(decoded_images, band) != decoded_images.end())
            checked = check_png_image(reader, **field);
        if (!checked) refused.emplace_back(band, std::move(checked).error());
    }
    // The bands may be given in any order and failures may arrive out of order, so the refusals
    // are sorted by band and then by message.
    std::ranges::sort(refused);
    return refused;
}

}  // namespace kiv::grib2
