// CRC-32C and kiv.delta throughput against plain byte-at-a-time baselines run in
// the same process; prints ratios (baseline time / measured time).
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <vector>

#include "bench_support.hpp"
#include "zarr/crc32c.hpp"
#include "zarr/delta.hpp"

namespace {

using kiv::bench::best_seconds;

// One table lookup per byte: the textbook CRC-32C.
std::uint32_t crc32c_bytewise(std::span<const std::uint8_t> bytes) {
    // The table is built once, on the first call, from the reflected CRC-32C polynomial.
    static const auto table = [] {
        std::vector<std::uint32_t> t(256);
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Each entry takes eight shift steps over its index, xoring in the polynomial whenever
            // the low bit shifted out is set.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // The register starts at all ones and is inverted at the end.
    std::uint32_t c = 0xFFFFFFFFu;
    // The low byte of the register xored with the input byte picks the table entry.
    for (const std::uint8_t b : bytes) c = (c >> 8) ^ table[(c ^ b) & 0xFF];
    return ~c;
}

// The backward in-place walk over the whole chunk, one byte at a time.
void delta_bytewise(std::vector<std::uint8_t>& chunk, std::size_t plane) {
    // Walking down from the end keeps each byte's subtrahend, one plane earlier, unchanged until
    // it is used, and the first plane stays as it is. With plane 2, [5, 7, 9, 10] becomes [5, 7,
    // 4, 3].
    for (std::size_t i = chunk.size(); i-- > plane;)
        chunk[i] = static_cast<std::uint8_t>(chunk[i] - chunk[i - plane]);
}

}  // namespace

int main() {
    // 16 MiB of bytes from a fixed seed, so every run hashes the same data.
    std::vector<std::uint8_t> data(16 << 20);
    std::mt19937 random(1);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());

    // Writing each result to a volatile keeps the timed calls from being optimised away.
    volatile std::uint32_t sink = 0;
    const double baseline = best_seconds(7, [&] { sink = crc32c_bytewise(data); });
    const double sliced =
        best_seconds(7, [&] { sink = kiv::zarr::crc32c_update_portable(0, data); });
    const double fast = best_seconds(7, [&] { sink = kiv::zarr::crc32c(data); });
    std::printf(
        "crc32c 16 MiB: slicing-by-8 %.1fx, dispatched (hardware when available) %.1fx the "
        "bytewise table\n",
        baseline / sliced, baseline / fast);

    const std::size_t plane = 256 * 512;
    // The chunk is six planes of 256 x 512 bytes taken from the random data.
    std::vector<std::uint8_t> chunk(data.begin(), data.begin() + 6 * plane);
    // Every repeat works in place on the output of the one before, so the bytes change from run to
    // run while the amount of work does not.
    const double delta_baseline = best_seconds(21, [&] { delta_bytewise(chunk, plane); });
    const double delta_encode = best_seconds(21, [&] { kiv::zarr::delta_encode(chunk, plane); });
    const double delta_decode = best_seconds(21, [&] { kiv::zarr::delta_decode(chunk, plane); });
    std::printf(
        "kiv.delta 6x256x512 chunk: encode %.1fx, decode %.1fx the bytewise backward walk\n",
        delta_baseline / delta_encode, delta_baseline / delta_decode);
    // The exit code depends on sink, so the results count as used.
    return sink == 1 ? 1 : 0;
}
