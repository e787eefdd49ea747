#pragma once

// The bounds a GRIB2 field's own sections set on its decoding, checked before any
// decoder (this program's or GDAL's) allocates for it: a grid no larger than the
// grid of the build, a data section that can hold the values its packing declares,
// a bitmap that covers the grid. A decoder sizes its buffers from these numbers, so
// a field that lies about them must be refused by reading its headers alone.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encode/input/grib2_sections.hpp"
#include "format/result.hpp"

namespace kiv::grib2 {

// The most points a field may have: the grid read from the first file.
struct GridLimit {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Refuses a field whose grid declares more points than `limit`, that packs more
// values than its grid holds (other than its grid's count without a bitmap), whose
// bitmap does not cover its grid, or whose data section cannot hold its values:
// simple packing (5.0) needs bits × values; complex packing (5.2, 5.3) needs no
// more groups than values, the descriptors of its groups, group lengths that add up
// to the values and the bits of each group's width × length; PNG (5.41) needs an image of as many
// pixels as values, each of the field's bits. Zero bits per value in simple and PNG packing make a
// constant field, with nothing stored to bound. The error is the reason.
format::Result<void> check_field_bounds(SectionReader& reader, const Field& field, GridLimit limit);

// Decodes the image of a PNG-packed field of 8- or 16-bit grey samples (the kinds
// this program decodes) that passed check_field_bounds, and refuses it when the
// image is damaged, with the PNG decoder's reason: the judgement of a field that
// only GDAL decodes, which reads a damaged image as a constant plane without an
// error. Other fields pass.
format::Result<void> check_png_image(SectionReader& reader, const Field& field);

// Checks the fields of `bands` (1-based, GDAL's numbering) of the GRIB2 bytes of
// `source` in one walk up to the last of them, and returns each refused band with
// its reason, in band order; the images of those also in `decoded_images` are
// checked too. A source that is not GRIB2 is left alone, and so is a band past the
// last field; a structural fault met before a band refuses it.
std::vector<std::pair<std::uint64_t, std::string>> bands_out_of_bounds(
    ByteSource& source, std::span<const std::uint64_t> bands, GridLimit limit,
    std::span<const std::uint64_t> decoded_images = {});

}  // namespace kiv::grib2
