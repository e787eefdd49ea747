/*
 * Computes CRC-32C over byte spans. On x86 it uses the SSE4.2 crc32 instruction when the CPU has
 * it, and a portable slicing-by-eight routine otherwise. Both inner routines work on the
 * complemented register; the public functions invert on entry and on exit, which is what lets
 * crc32c_update continue from an earlier result. The eight lookup tables are built at compile time
 * so that the portable path can consume eight input bytes per step.
 */
#include "zarr/crc32c.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define KIV_CRC32C_X86 1
#endif

namespace kiv::zarr {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // One bit at a time, the reflected polynomial is XORed in whenever a set low bit shifts
        // out, giving the CRC step for byte i.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t s = 1; s < 8; ++s)
        for (std::uint32_t i = 0; i < 256; ++i)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = make_tables();

// Reads eight bytes as little-endian whatever the host order, so the byte lanes below follow input
// order. memcpy avoids unaligned loads.
std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// Operates on the inverted register (no initial or final complement).
std::uint32_t slice8(std::uint32_t c, const std::uint8_t* p, std::size_t n) {
    while (n >= 8) {
        // The register is folded into the first four bytes. The earliest byte has the most bytes
        // still to pass, so it uses table 7, and the last byte uses table 0.
        const std::uint64_t v = load_le64(p) ^ c;
        c = kTables[7][v & 0xFF] ^ kTables[6][(v >> 8) & 0xFF] ^ kTables[5][(v >> 16) & 0xFF] ^
            kTables[4][(v >> 24) & 0xFF] ^ kTables[3][(v >> 32) & 0xFF] ^
            kTables[2][(v >> 40) & 0xFF] ^ kTables[1][(v >> 48) & 0xFF] ^ kTables[0][v >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
    return c;
}

#if KIV_CRC32C_X86
// Only this function is compiled for SSE4.2, so it may run only after has_hardware returns true.
__attribute__((target("sse4.2"))) std::uint32_t hardware(std::uint32_t c, const std::uint8_t* p,
                                                         std::size_t n) {
#if defined(__x86_64__)
    std::uint64_t c64 = c;
    while (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        c64 = _mm_crc32_u64(c64, v);
        p += 8;
        n -= 8;
    }
    c = static_cast<std::uint32_t>(c64);
#endif
    while (n--) c = _mm_crc32_u8(c, *p++);
    return c;
}

bool has_hardware() {
    // The CPU check runs once and is kept in a function-local static.
    static const bool supported = __builtin_cpu_supports("sse4.2");
    return supported;
}
#endif

}  // namespace

std::uint32_t crc32c_update_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    return ~slice8(~crc, bytes.data(), bytes.size());
}

std::uint32_t crc32c_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
#if KIV_CRC32C_X86
    if (has_hardware()) return ~hardware(~crc, bytes.data(), bytes.size());
#endif
    return crc32c_update_portable(crc, bytes);
}

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
    // A start of 0 becomes an all-ones register after the inversion in crc32c_update.
    return crc32c_update(0, bytes);
}

}  // namespace kiv::zarr
