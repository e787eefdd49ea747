#pragma once

// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value
// 0xFFFFFFFF, final complement. Checksums the shard index of a store.

#include <cstdint>
#include <span>

namespace kiv::zarr {

std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

// Continues a CRC: crc32c_update(crc32c(a), b) == crc32c(a followed by b).
std::uint32_t crc32c_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// The table-driven path (slicing by eight), used where the CPU lacks the CRC32C
// instruction; exposed so tests and benchmarks can hold both paths to the same result.
std::uint32_t crc32c_update_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace kiv::zarr
