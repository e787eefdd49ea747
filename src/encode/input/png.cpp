/*
 * Decodes PNG data that must hold one grey field of a known size and bit depth. image_header reads
 * only the leading IHDR. decode_png walks every chunk verifying its CRC, joins the IDAT data into
 * one zlib stream and checks the header against the expected columns, rows and bits. It then
 * inflates the stream with libdeflate into a buffer of exactly the filtered size and hands that
 * buffer to unfilter. unfilter reverses each row's filter and returns rows of stride bytes without
 * their filter bytes.
 */
#include "encode/input/png.hpp"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "encode/input/grib2_sections.hpp"

namespace kiv::png {

using format::fail;
using format::Result;

namespace {

constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::size_t kChunkHeader = 8;  // length, type
constexpr std::size_t kChunkCrc = 4;
// image_header requires exactly this IHDR length. decode_png accepts a longer IHDR and reads its
// first 13 bytes.
constexpr std::size_t kHeaderLength = 13;  // IHDR data

// Deflate emits at most 258 bytes per two bits; a stream that claims more
// output than that cannot inflate to the image, and is refused before allocating.
constexpr std::uint64_t kMaxInflateRatio = 1032;

// Compares the four type bytes only; the literal's terminator is ignored.
bool chunk_is(const std::uint8_t* type, const char (&name)[5]) {
    return std::memcmp(type, name, 4) == 0;
}

std::uint8_t paeth(std::uint8_t left, std::uint8_t above, std::uint8_t upper_left) {
    // Picks the neighbour closest to left + above - upper_left, preferring left, then above, on
    // ties. Example: left 10, above 20 and upper-left 15 give an estimate of 15 and distances 5, 5
    // and 0, so 15 is returned.
    const int estimate = left + above - upper_left;
    const int to_left = std::abs(estimate - left);
    const int to_above = std::abs(estimate - above);
    const int to_upper_left = std::abs(estimate - upper_left);
    if (to_left <= to_above && to_left <= to_upper_left) return left;
    if (to_above <= to_upper_left) return above;
    return upper_left;
}

// The CRC that follows a chunk's type and data, over both.
bool crc_matches(std::span<const std::uint8_t> type_and_data) {
    // The stored CRC is read from the four bytes just past the span, so callers must make sure
    // those bytes exist.
    const std::uint32_t computed = libdeflate_crc32(0, type_and_data.data(), type_and_data.size());
    return computed == grib2::load_be32(type_and_data.data() + type_and_data.size());
}

// Lets unique_ptr free the decompressor on every return path of decode_png.
struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// LIBDEFLATE_INSUFFICIENT_SPACE never reaches here, because decode_png reports it as a size
// mismatch.
const char* inflate_text(libdeflate_result result) {
    switch (result) {
        case LIBDEFLATE_BAD_DATA:
            return "invalid or corrupt zlib stream";
        case LIBDEFLATE_SHORT_OUTPUT:
            return "stream ends early";
        default:
            return "decompressor failure";
    }
}

}  // namespace

unsigned ImageHeader::pixel_bits() const {
    // One sample per pixel for types 0 and 3, three for type 2, two for type 4 and four for type
    // 6. Type 6 at depth 8 gives 32 bits. An unknown type gives 0.
    switch (colour) {
        case 0:
        case 3:
            return depth;
        case 2:
            return 3u * depth;
        case 4:
            return 2u * depth;
        case 6:
            return 4u * depth;
        default:
            return 0;
    }
}

// The IHDR must follow the signature directly and declare length 13, and the CRC covers its type
// and data. The compression, filter and interlace bytes are not read.
Result<ImageHeader> image_header(std::span<const std::uint8_t> start) {
    if (start.size() < sizeof kSignature || std::memcmp(start.data(), kSignature, 8) != 0)
        return fail("no PNG signature");
    const std::size_t at = sizeof kSignature;
    if (start.size() < kImageHeaderBytes || grib2::load_be32(start.data() + at) != kHeaderLength ||
        !chunk_is(start.data() + at + 4, "IHDR"))
        return fail("no IHDR");
    if (!crc_matches(start.subspan(at + 4, 4 + kHeaderLength)))
        return fail("bad CRC in the chunk at byte {}", at);
    const std::uint8_t* data = start.data() + at + kChunkHeader;
    return ImageHeader{.width = grib2::load_be32(data),
                       .height = grib2::load_be32(data + 4),
                       .depth = data[8],
                       .colour = data[9]};
}

// Each input row is a filter-type byte followed by stride bytes. For 3 columns of 16-bit samples,
// stride is 6 and each input row takes 7 bytes.
Result<std::vector<std::uint8_t>> unfilter(std::span<const std::uint8_t> data, std::size_t stride,
                                           std::size_t rows, std::size_t bytes_per_sample) {
    // Guards the product rows * (stride + 1) in the next check against overflow; with a zero
    // stride that product cannot overflow.
    if (stride != 0 && rows > (SIZE_MAX / (stride + 1)))
        return fail("filtered image of {} rows of {} bytes is too large", rows, stride);
    if (data.size() != rows * (stride + 1))
        return fail("filtered image holds {} bytes, not {} rows of {}", data.size(), rows,
                    stride + 1);
    const std::size_t n = bytes_per_sample;
    std::vector<std::uint8_t> out(rows * stride);
    // Stands in for the row above the first row, so the up and average filters see zeros there.
    const std::vector<std::uint8_t> zero_row(stride);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t type = data[r * (stride + 1)];
        const std::uint8_t* in = data.data() + r * (stride + 1) + 1;
        std::uint8_t* row = out.data() + r * stride;
        // Points at the previous decoded output row, not at the filtered input.
        const std::uint8_t* up = r == 0 ? zero_row.data() : row - stride;
        // The first n bytes of a row have no left neighbour, which counts as 0. min keeps this
        // within a row shorter than one sample.
        const std::size_t lead = std::min(n, stride);
        switch (type) {
            case 0:
                std::memcpy(row, in, stride);
                break;
            case 1:
                std::memcpy(row, in, lead);
                for (std::size_t i = lead; i < stride; ++i)
                    row[i] = static_cast<std::uint8_t>(in[i] + row[i - n]);
                break;
            case 2:
                for (std::size_t i = 0; i < stride; ++i)
                    row[i] = static_cast<std::uint8_t>(in[i] + up[i]);
                break;
            case 3:
                for (std::size_t i = 0; i < lead; ++i)
                    row[i] = static_cast<std::uint8_t>(in[i] + (up[i] >> 1));
                for (std::size_t i = lead; i < stride; ++i)
                    row[i] = static_cast<std::uint8_t>(in[i] + ((row[i - n] + up[i]) >> 1));
                break;
            case 4:
                for (std::size_t i = 0; i < lead; ++i)
                    row[i] = static_cast<std::uint8_t>(in[i] + paeth(0, up[i], 0));
                for (std::size_t i = lead; i < stride; ++i)
                    row[i] = static_cast<std::uint8_t>(in[i] + paeth(row[i - n], up[i], up[i - n]));
                break;
            default:
                return fail("unknown row filter {}", type);
        }
    }
    return out;
}

Result<std::vector<std::uint8_t>> decode_png(std::span<const std::uint8_t> data,
                                             std::uint64_t columns, std::uint64_t rows,
                                             std::uint8_t bits) {
    if (data.size() < sizeof kSignature || std::memcmp(data.data(), kSignature, 8) != 0)
        return fail("no PNG signature");

    // The IDAT data form one zlib stream; one chunk is used in place, several are joined.
    std::span<const std::uint8_t> stream;
    std::vector<std::uint8_t> joined;
    const std::uint8_t* header = nullptr;
    std::size_t header_length = 0;
    // Stops when fewer bytes than a chunk header remain; any such trailing bytes, and everything
    // after IEND, are ignored.
    for (std::size_t at = sizeof kSignature; data.size() - at >= kChunkHeader;) {
        const std::uint64_t length = grib2::load_be32(data.data() + at);
        const std::uint8_t* type = data.data() + at + 4;
        const std::size_t body = at + kChunkHeader;
        // Compared as remaining sizes so that body + length + 4 is never formed and cannot
        // overflow.
        if (length > data.size() - body || kChunkCrc > data.size() - body - length)
            return fail("truncated chunk");
        // A damaged field must fail here: the other readers of these files decode a
        // damaged stream without a word, into a plausible constant plane.
        if (!crc_matches(data.subspan(at + 4, static_cast<std::size_t>(length) + 4)))
            return fail("bad CRC in the chunk at byte {}", at);
        if (chunk_is(type, "IEND")) break;
        if (chunk_is(type, "IDAT")) {
            const auto chunk = data.subspan(body, static_cast<std::size_t>(length));
            // A null data pointer means no IDAT has been seen yet.
            if (stream.data() == nullptr) {
                stream = chunk;
            } else {
                // The first chunk is copied only when a second arrives. stream is re-pointed after
                // each insert because insert may reallocate joined.
                if (joined.empty()) joined.assign(stream.begin(), stream.end());
                joined.insert(joined.end(), chunk.begin(), chunk.end());
                stream = joined;
            }
        } else if (chunk_is(type, "IHDR")) {
            // If several IHDR chunks appear, the last one is used.
            header = data.data() + body;
            header_length = length;
        }
        at = body + length + kChunkCrc;
    }
    if (header == nullptr) return fail("no IHDR");
    // Colour type 0 (grey) with zero compression, filter and interlace bytes, and a depth of 8 or
    // 16 that matches the expected bits.
    if (header_length < kHeaderLength || grib2::load_be32(header) != columns ||
        grib2::load_be32(header + 4) != rows || header[8] != bits || header[9] != 0 ||
        header[10] != 0 || header[11] != 0 || header[12] != 0 || (bits != 8 && bits != 16))
        return fail("not a grey PNG of the field's size and depth");

    // Columns and rows are 32-bit here, so the sizes fit 64 bits.
    const std::uint64_t n = bits / 8;
    // Example: 100 columns at 16 bits give n = 2 and stride = 200; 50 rows then give 50 * 201 =
    // 10050 filtered bytes.
    const std::uint64_t stride = columns * n;
    const std::uint64_t image = rows * (stride + 1);
    // The 1024-byte allowance admits tiny streams; the SIZE_MAX / 2 cap bounds the allocation.
    if (image > kMaxInflateRatio * stream.size() + 1024 || image > SIZE_MAX / 2)
        return fail("inflated size does not match the image");

    std::vector<std::uint8_t> filtered(static_cast<std::size_t>(image));
    const std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor) return fail("inflate failed: out of memory");
    std::size_t produced = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress(decompressor.get(), stream.data(), stream.size(),
                                   filtered.data(), filtered.size(), &produced);
    // Output must fill the buffer exactly. Both too much and too little data report the size
    // mismatch, before other inflate errors.
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE ||
        (result == LIBDEFLATE_SUCCESS && produced != filtered.size()))
        return fail("inflated size does not match the image");
    if (result != LIBDEFLATE_SUCCESS) return fail("inflate failed: {}", inflate_text(result));
    // unfilter checks the buffer size again and reverses the row filters.
    return unfilter(filtered, static_cast<std::size_t>(stride), static_cast<std::size_t>(rows),
                    static_cast<std::size_t>(n));
}

}  // namespace kiv::png
