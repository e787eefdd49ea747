#pragma once

// Just enough PNG to read GRIB2's PNG-packed fields: greyscale images of 8- or
// 16-bit samples, one zlib stream over the IDAT chunks, five row filters. The
// errors are plain reasons; the GRIB2 reader wraps them with the field.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/result.hpp"

namespace kiv::png {

// What a PNG's first chunk, its IHDR, declares of the image.
struct ImageHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;   // bits per sample
    std::uint8_t colour = 0;  // colour type: 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA

    // Bits of one pixel: the depth times the samples of the colour type; 0 for an
    // unknown colour type.
    unsigned pixel_bits() const;
};

// The bytes image_header reads: signature, chunk length and type, IHDR data, CRC.
inline constexpr std::size_t kImageHeaderBytes = 33;

// The header of a PNG from its first kImageHeaderBytes bytes, without reading the
// rest: the standard puts a 13-byte IHDR first. Reasons: "no PNG signature", "no
// IHDR", "bad CRC in the chunk at byte 8".
format::Result<ImageHeader> image_header(std::span<const std::uint8_t> start);

// Undoes the row filters of `rows` stored rows, each a filter-type byte and
// `stride` bytes; the filters look `bytes_per_sample` bytes to the left and the
// row above the first is all zeros. Returns rows × stride bytes, or "unknown row
// filter {}" with the first type byte outside 0-4.
format::Result<std::vector<std::uint8_t>> unfilter(std::span<const std::uint8_t> data,
                                                   std::size_t stride, std::size_t rows,
                                                   std::size_t bytes_per_sample);

// The samples of a PNG that must be a greyscale, non-interlaced image of
// `columns` × `rows` samples of `bits` (8 or 16) bits: rows × columns × bits / 8
// bytes, 16-bit samples big-endian. Every chunk's CRC is checked (the offset in
// the reason is the chunk's). Reasons: "no PNG signature", "truncated chunk", "bad
// CRC in the chunk at byte {}", "no IHDR", "not a grey PNG of the field's size and
// depth", "inflate failed: {}", "inflated size does not match the image", and
// unfilter's.
format::Result<std::vector<std::uint8_t>> decode_png(std::span<const std::uint8_t> data,
                                                     std::uint64_t columns, std::uint64_t rows,
                                                     std::uint8_t bits);

}  // namespace kiv::png
