// Container reader throughput against its own floor, measured in one process:
//   (a) decoding every plane of a bundle / bare zstd decompression + CRC-32 of the same chunks
//   (b) one cell series over the whole axis / one full-plane decode
// Each figure is the best of several interleaved runs.

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "decode/bundle.hpp"
#include "support/container_builder.hpp"

namespace {

using namespace kiv;
using kiv::bench::best_seconds;

// A 0.25-degree global bundle: 121 hourly frames in groups of 6, one PREVIOUS and one RAW variable.
testing::Container realistic_bundle() {
    std::vector<std::uint16_t> offsets(121);
    for (std::uint16_t i = 0; i < offsets.size(); ++i) offsets[i] = i;
    const testing::Planes planes = testing::smooth_planes(1440, 721, offsets, {1, 2});
    testing::V2Options options;
    options.tile_width = 48;
    options.tile_height = 52;
    for (std::uint16_t first = 0; first < offsets.size(); first += 6) {
        options.groups.push_back(
            {first, static_cast<std::uint8_t>(std::min<std::size_t>(6, offsets.size() - first))});
    }
    options.predictors = {format::Predictor::previous, format::Predictor::raw};
    return testing::build_v2(planes, options);
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "reader_bench: %s failed\n", what);
        std::exit(1);
    }
}

}  // namespace

int main() {
    const testing::Container container = realistic_bundle();
    auto opened = decode::Bundle::open(container.bytes);
    check(opened.has_value(), "open");
    decode::Bundle& bundle = *opened;
    const decode::Metadata& m = bundle.metadata();
    const auto& layout = std::get<decode::TiledLayout>(bundle.structure().layout);
    std::printf("bundle: %u x %u, %u frames, %zu variables, %zu chunks, %zu bytes\n", m.width,
                m.height, m.frame_count, m.variable_ids.size(), layout.chunks.size(),
                container.bytes.size());

    // (a) Floor: each chunk decompressed once into one reused buffer and checksummed.
    ZSTD_DCtx* context = ZSTD_createDCtx();
    std::vector<std::uint8_t> buffer(std::size_t{48} * 52 * 6);
    std::uint32_t sink = 0;
    const auto bare_chunks = [&] {
        for (std::size_t i = 0; i < layout.chunks.size(); ++i) {
            const std::uint8_t* src = container.bytes.data() + layout.chunk_offsets[i];
            const std::size_t n = ZSTD_decompressDCtx(context, buffer.data(), buffer.size(), src,
                                                      layout.chunks[i].compressed_length);
            check(!ZSTD_isError(n), "bare decompression");
            sink ^= format::crc32(std::span<const std::uint8_t>(buffer.data(), n));
        }
    };
    const auto every_plane = [&] {
        bundle.clear_cache();
        for (const std::uint8_t id : m.variable_ids) {
            for (const std::uint16_t offset : m.frame_offsets) {
                const auto plane = bundle.decode_frame(offset, id);
                check(plane.has_value(), "decode");
                sink ^= (*plane)[offset];
            }
        }
    };
    // (b) One cell over the whole axis against one plane decoded from a cold cache.
    const auto one_plane = [&] {
        bundle.clear_cache();
        const auto plane = bundle.decode_frame(0, 1);
        check(plane.has_value(), "decode");
        sink ^= (*plane)[0];
    };
    const auto one_series = [&] {
        const auto codes = bundle.series(1, 700, 360);
        check(codes.has_value(), "series");
        sink ^= codes->back();
    };

    // Runs alternate, so that load from elsewhere on the machine hits both sides of a ratio alike.
    double floor = 1e300, full = 1e300, plane = 1e300, series = 1e300;
    for (int round = 0; round < 5; ++round) {
        floor = std::min(floor, best_seconds(1, bare_chunks));
        full = std::min(full, best_seconds(1, every_plane));
        plane = std::min(plane, best_seconds(5, one_plane));
        series = std::min(series, best_seconds(5, one_series));
    }
    ZSTD_freeDCtx(context);

    std::printf("(a) full decode %.1f ms / zstd+crc floor %.1f ms = %.3f (target <= 1.3)\n",
                full * 1e3, floor * 1e3, full / floor);
    std::printf("(b) series %.3f ms / one plane %.3f ms = %.4f (target < 0.05)\n", series * 1e3,
                plane * 1e3, series / plane);
    return sink == 0x12345678u ? 1 : 0;  // keeps the work observable
}
