#pragma once

// Where every field of a .kiv container lies: the fixed header, both index
// versions and their tables, and the 8-byte section alignment. The reader, the
// writer and the test-side builder all address the file through these names.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "format/result.hpp"

namespace kiv::format {

inline constexpr std::uint8_t magic[8] = {'K', 'I', 'V', 0, 0, 0, 0, 0};
inline constexpr std::uint16_t no_dependency = 0xFFFF;

// Sections start at multiples of this; the gaps before them are zero.
inline constexpr std::uint64_t section_alignment = 8;

// x rounded up to the section alignment, or "offset arithmetic overflow".
inline Result<std::uint64_t> aligned(std::uint64_t x) {
    if (x > UINT64_MAX - (section_alignment - 1)) return fail("offset arithmetic overflow");
    return (x + section_alignment - 1) & ~(section_alignment - 1);
}

// The fixed header: byte offsets of its fields.
namespace header {
inline constexpr std::size_t size = 80;
inline constexpr std::size_t version = 8;             // u16
inline constexpr std::size_t header_size = 10;        // u16
inline constexpr std::size_t flags = 12;              // u32
inline constexpr std::size_t file_size = 16;          // u64
inline constexpr std::size_t metadata_offset = 24;    // u64
inline constexpr std::size_t metadata_length = 32;    // u64
inline constexpr std::size_t index_offset = 40;       // u64
inline constexpr std::size_t index_length = 48;       // u64
inline constexpr std::size_t data_offset = 56;        // u64
inline constexpr std::size_t dictionary_offset = 64;  // u64
inline constexpr std::size_t dictionary_length = 72;  // u64
}  // namespace header

inline constexpr std::size_t header_size = header::size;

// Version 1 index: a header, then one entry per (variable, frame) plane.
namespace plane_index {
inline constexpr std::string_view magic = "IDX1";
inline constexpr std::size_t header_size = 16;
inline constexpr std::size_t entry_size_field = 4;  // u16
inline constexpr std::size_t version = 6;           // u16
inline constexpr std::size_t entry_count = 8;       // u32
inline constexpr std::size_t reserved = 12;         // u32
inline constexpr std::size_t entry_size = 40;

constexpr std::uint64_t length(std::uint64_t entries) {
    return header_size + entry_size * entries;
}

// Byte offsets inside one entry.
namespace entry {
inline constexpr std::size_t variable_id = 0;        // u8
inline constexpr std::size_t predictor = 1;          // u8
inline constexpr std::size_t compression = 2;        // u8
inline constexpr std::size_t flags = 3;              // u8
inline constexpr std::size_t frame_offset = 4;       // u16
inline constexpr std::size_t dependency_offset = 6;  // u16
inline constexpr std::size_t group = 8;              // u16
inline constexpr std::size_t reserved = 10;          // 2 bytes
inline constexpr std::size_t payload_length = 12;    // u32
inline constexpr std::size_t payload_offset = 16;    // u64
inline constexpr std::size_t decoded_length = 24;    // u32
inline constexpr std::size_t crc32 = 28;             // u32
inline constexpr std::size_t minimum_code = 32;      // u8
inline constexpr std::size_t maximum_code = 33;      // u8
inline constexpr std::size_t reserved_tail = 34;     // up to the entry's end
}  // namespace entry
}  // namespace plane_index

// Version 2 index: a header, then the variable, group and chunk tables back to back.
namespace tiled_index {
inline constexpr std::string_view magic = "IDX2";
inline constexpr std::size_t header_size = 32;
inline constexpr std::size_t version = 4;            // u16
inline constexpr std::size_t header_size_field = 6;  // u16
inline constexpr std::size_t tile_width = 8;         // u16
inline constexpr std::size_t tile_height = 10;       // u16
inline constexpr std::size_t group_count = 12;       // u16
inline constexpr std::size_t variable_count = 14;    // u8
inline constexpr std::size_t compression = 15;       // u8
inline constexpr std::size_t chunk_count = 16;       // u32
inline constexpr std::size_t reserved = 20;          // u32
inline constexpr std::size_t reserved_long = 24;     // u64

inline constexpr std::size_t variable_entry_size = 4;
namespace variable_entry {
inline constexpr std::size_t variable_id = 0;  // u8
inline constexpr std::size_t predictor = 1;    // u8
inline constexpr std::size_t reserved = 2;     // u16
}  // namespace variable_entry

inline constexpr std::size_t group_entry_size = 4;
namespace group_entry {
inline constexpr std::size_t first_frame = 0;  // u16
inline constexpr std::size_t frame_count = 2;  // u8
inline constexpr std::size_t reserved = 3;     // u8
}  // namespace group_entry

inline constexpr std::size_t chunk_entry_size = 8;
namespace chunk_entry {
inline constexpr std::size_t compressed_length = 0;  // u32
inline constexpr std::size_t crc32 = 4;              // u32, of the reconstructed codes
}  // namespace chunk_entry

constexpr std::uint64_t length(std::uint64_t variables, std::uint64_t groups,
                               std::uint64_t chunks) {
    return header_size + variable_entry_size * variables + group_entry_size * groups +
           chunk_entry_size * chunks;
}
}  // namespace tiled_index

}  // namespace kiv::format
