/*
 * Implements the shared container helpers declared alongside: byte-to-enum parsing that rejects
 * out-of-range codes, the four-byte group-entry codec, clipped tile extents, CRC-32 through
 * libdeflate, and the mod-256 residual arithmetic. The residual helpers come in pairs that undo
 * each other: encode_residual with add_residual, and encode_previous with decode_previous. The
 * PREVIOUS pair works in place over consecutive planes. Encoding must therefore run backward and
 * decoding forward, so that each plane is always paired with its predecessor's original codes.
 */
#include "format/format.hpp"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <climits>

namespace kiv::format {

Result<Compression> parse_compression(std::uint8_t byte) {
    // Compression's largest enumerator is zstd_dict = 2, so any byte above it has no meaning, and
    // the message carries the byte itself.
    if (byte > 2) return std::unexpected(fmt::format("unknown compression {}", byte));
    return static_cast<Compression>(byte);
}

Result<Predictor> parse_predictor(std::uint8_t byte) {
    // Predictors follow the same rule; their codes run from 0 to 3.
    if (byte > 3) return std::unexpected(fmt::format("unknown predictor {}", byte));
    return static_cast<Predictor>(byte);
}

std::string_view display_name(Predictor predictor) {
    switch (predictor) {
        case Predictor::raw:
            return "Raw";
        case Predictor::anchor:
            return "Anchor";
        case Predictor::previous:
            return "Previous";
        case Predictor::zero:
            return "Zero";
    }
    // Reached only for a value outside the enumerators, such as a cast of an unchecked byte, since
    // the switch covers every named case.
    return "Unknown";
}

Result<GroupEntry> GroupEntry::unpack(std::span<const std::uint8_t, 4> bytes) {
    namespace field = tiled_index::group_entry;
    // Refusing a nonzero reserved byte keeps unpack and pack a round trip, because pack always
    // writes zero there.
    if (bytes[field::reserved] != 0) return fail("group entry reserved must be 0");
    return GroupEntry{load_u16(bytes.data() + field::first_frame), bytes[field::frame_count]};
}

Result<void> TileGeometry::check_tile_size() const {
    // This also rules out a tile dimension of 0, which columns() and rows() divide by.
    if (tile_width < 1 || tile_width > width || tile_height < 1 || tile_height > height)
        return fail("tile size must be between 1 and the grid dimensions");
    return {};
}

void GroupEntry::pack(std::span<std::uint8_t, 4> bytes) const {
    namespace field = tiled_index::group_entry;
    store_u16(bytes.data() + field::first_frame, first_frame);
    bytes[field::frame_count] = frame_count;
    bytes[field::reserved] = 0;
}

std::uint32_t TileGeometry::clipped_width(std::uint32_t tile) const {
    // Example: width 10 and tile_width 4 give 3 columns; tile 2 starts at column 8, so its width
    // is min(4, 10 - 8) = 2.
    return std::min(tile_width, width - first_column(tile));
}

std::uint32_t TileGeometry::clipped_height(std::uint32_t tile) const {
    return std::min(tile_height, height - first_row(tile));
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    // libdeflate takes a size_t length; feed it in pieces no larger than UINT_MAX for portability.
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const std::size_t n = std::min<std::size_t>(left, UINT_MAX);
        crc = libdeflate_crc32(crc, p, n);
        p += n;
        left -= n;
    }
    return crc;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    // A fresh checksum starts from 0; passing the result back to crc32_update over more bytes
    // gives the same value as one call over all the bytes.
    return crc32_update(0, bytes);
}

std::string crc32_text(std::uint32_t crc) {
    // Zero-padded to eight digits, so 0x1a2b becomes 00001a2b.
    return fmt::format("{:08x}", crc);
}

std::string crc32_hex(std::span<const std::uint8_t> bytes) {
    return crc32_text(crc32(bytes));
}

namespace {

// The planes of one run never overlap, so the element loops vectorise.
void subtract(std::uint8_t* __restrict out, const std::uint8_t* __restrict base, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(out[i] - base[i]);
}

void add(std::uint8_t* __restrict out, const std::uint8_t* __restrict base, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(out[i] + base[i]);
}

}  // namespace

void encode_residual(std::span<const std::uint8_t> current, std::span<const std::uint8_t> base,
                     std::span<std::uint8_t> residual) {
    const std::size_t n = residual.size();
    const std::uint8_t* c = current.data();
    const std::uint8_t* b = base.data();
    std::uint8_t* r = residual.data();
    // Works through raw pointers so that residual may alias current: each byte is read before it
    // is overwritten at the same index. The length comes from residual alone.
    for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint8_t>(c[i] - b[i]);
}

void add_residual(std::span<const std::uint8_t> base,
                  std::span<std::uint8_t> residual_in_current_out) {
    // Goes through the restrict helper, so base must not overlap the output. The wrap-around
    // cancels encode_residual's: (5 - 250) mod 256 = 11, and 250 + 11 = 261 mod 256 = 5.
    add(residual_in_current_out.data(), base.data(), residual_in_current_out.size());
}

void encode_previous(std::span<std::uint8_t> planes, std::size_t plane_length) {
    // Guards the divisions by plane_length.
    if (plane_length == 0) return;
    // Last plane first, so that each residual is taken against the codes of the plane before it.
    for (std::size_t k = planes.size() / plane_length; k-- > 1;)
        subtract(planes.data() + k * plane_length, planes.data() + (k - 1) * plane_length,
                 plane_length);
}

void decode_previous(std::span<std::uint8_t> planes, std::size_t plane_length) {
    if (plane_length == 0) return;
    // The integer division leaves out trailing bytes that do not fill a whole plane.
    const std::size_t count = planes.size() / plane_length;
    // Forward order, so that plane k-1 has already been restored to its codes when plane k adds
    // it.
    for (std::size_t k = 1; k < count; ++k)
        add(planes.data() + k * plane_length, planes.data() + (k - 1) * plane_length, plane_length);
}

}  // namespace kiv::format
