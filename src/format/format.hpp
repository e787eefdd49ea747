#pragma once

// Shared value types of the .kiv container: enumerations, temporal groups,
// tile geometry, the plane key, CRC-32 and the one-byte residual arithmetic.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "format/container_layout.hpp"
#include "format/result.hpp"

namespace kiv::format {

enum class Compression : std::uint8_t { none = 0, zstd = 1, zstd_dict = 2 };

Result<Compression> parse_compression(std::uint8_t byte);

enum class Predictor : std::uint8_t { raw = 0, anchor = 1, previous = 2, zero = 3 };

Result<Predictor> parse_predictor(std::uint8_t byte);
std::string_view display_name(Predictor predictor);

// A run of consecutive frames of the time axis.
struct GroupEntry {
    std::uint16_t first_frame = 0;
    std::uint8_t frame_count = 0;

    static Result<GroupEntry> unpack(std::span<const std::uint8_t, 4> bytes);
    // The entry's bytes in a version 2 group table; the reserved byte is zero.
    void pack(std::span<std::uint8_t, 4> bytes) const;
    friend bool operator==(const GroupEntry&, const GroupEntry&) = default;
};

// How one group breaks the in-order partition of the axis, given how many frames the groups
// before it hold. Both sides walk the groups with it and word the fault in their own messages.
enum class GroupFault : std::uint8_t { none, empty, misplaced };
constexpr GroupFault group_fault(GroupEntry group, std::uint64_t frames_before) {
    if (group.frame_count == 0) return GroupFault::empty;
    if (group.first_frame != frames_before) return GroupFault::misplaced;
    return GroupFault::none;
}

// A grid cut into row-major tiles; edge tiles are clipped, never padded.
struct TileGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t tile_width = 0;
    std::uint32_t tile_height = 0;

    std::uint32_t columns() const { return (width + tile_width - 1) / tile_width; }
    std::uint32_t rows() const { return (height + tile_height - 1) / tile_height; }
    std::uint32_t count() const { return columns() * rows(); }

    // Clipped extent of tile `tile` (row-major numbering).
    std::uint32_t clipped_width(std::uint32_t tile) const;
    std::uint32_t clipped_height(std::uint32_t tile) const;
    std::size_t tile_plane_length(std::uint32_t tile) const {
        return std::size_t{clipped_width(tile)} * clipped_height(tile);
    }
    std::uint32_t first_column(std::uint32_t tile) const { return (tile % columns()) * tile_width; }
    std::uint32_t first_row(std::uint32_t tile) const { return (tile / columns()) * tile_height; }

    // "tile size must be between 1 and the grid dimensions" unless 1 <= tile <= grid both ways.
    Result<void> check_tile_size() const;

    friend bool operator==(const TileGeometry&, const TileGeometry&) = default;
};

// Names one plane of a bundle; the key of the reader's maps and caches.
struct FrameRequest {
    std::uint16_t frame_offset = 0;
    std::uint8_t variable_id = 0;

    friend bool operator==(const FrameRequest&, const FrameRequest&) = default;
    friend auto operator<=>(const FrameRequest&, const FrameRequest&) = default;
};

struct FrameRequestHash {
    std::size_t operator()(FrameRequest request) const {
        return (std::size_t{request.frame_offset} << 8) | request.variable_id;
    }
};

// CRC-32 (zlib polynomial); `crc32_update` continues a running value.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);
// A CRC-32 as published in reports and manifests: eight lowercase hex digits.
std::string crc32_text(std::uint32_t crc);
std::string crc32_hex(std::span<const std::uint8_t> bytes);

// residual[i] = current[i] - base[i] (mod 256). All spans have equal length; `residual` may be
// `current` itself.
void encode_residual(std::span<const std::uint8_t> current, std::span<const std::uint8_t> base,
                     std::span<std::uint8_t> residual);
// current[i] = base[i] + residual[i] (mod 256), in place over `residual_in_current_out`.
void add_residual(std::span<const std::uint8_t> base,
                  std::span<std::uint8_t> residual_in_current_out);

// The PREVIOUS predictor over a run of size() / plane_length planes, in place: every plane after
// the first becomes its residual against the plane before it, and back again. Bytes past the last
// whole plane, and every byte when plane_length is 0, are left alone.
void encode_previous(std::span<std::uint8_t> planes, std::size_t plane_length);
void decode_previous(std::span<std::uint8_t> planes, std::size_t plane_length);

// Little-endian field access.
inline std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
    return std::uint64_t{load_u32(p)} | (std::uint64_t{load_u32(p + 4)} << 32);
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace kiv::format
