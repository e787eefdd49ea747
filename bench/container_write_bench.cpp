// Container write (chunking, compression, layout, publish, full read-back)
// against bare Zstandard compression of the same chunks at the same level on
// the same pool. Prints the ratio; the writer should stay within 1.15.

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "encode/output/binformat.hpp"
#include "encode/output/compress.hpp"
#include "support/description.hpp"

namespace {

using kiv::bench::best_of;

// Tiles of 512 x 256 over a 1440 x 721 grid fall 3 across and 3 down, and the last column and row
// of tiles cover only 416 columns and 209 rows.
constexpr std::uint32_t kWidth = 1440, kHeight = 721, kTileWidth = 512, kTileHeight = 256;
constexpr std::size_t kFrames = 24;
constexpr int kLevel = 15;

// The chunks the writer compresses: per group of six frames, per tile, the
// tile's clipped rows frame after frame, as residuals against the frame before.
std::vector<std::vector<std::uint8_t>> same_chunks(
    const std::vector<std::vector<std::uint8_t>>& planes) {
    const kiv::format::TileGeometry tiles{kWidth, kHeight, kTileWidth, kTileHeight};
    std::vector<std::vector<std::uint8_t>> chunks;
    for (std::size_t first = 0; first < kFrames; first += 6) {
        // With 24 frames every group has six, but the minimum keeps a short last group if kFrames
        // is not a multiple of six.
        const std::size_t count = std::min<std::size_t>(6, kFrames - first);
        for (std::uint32_t t = 0; t < tiles.count(); ++t) {
            const std::size_t cw = tiles.clipped_width(t), ch = tiles.clipped_height(t),
                              q = cw * ch;
            // The count frames lie one after another, q bytes each, with the tile's rows packed at
            // width cw.
            std::vector<std::uint8_t> chunk(q * count);
            for (std::size_t j = 0; j < count; ++j)
                for (std::size_t r = 0; r < ch; ++r)
                    std::copy_n(planes[first + j].data() + (tiles.first_row(t) + r) * kWidth +
                                    tiles.first_column(t),
                                cw, chunk.data() + j * q + r * cw);
            // Differencing runs from the last frame down to the second, so each frame is reduced
            // by its predecessor before that predecessor is itself replaced; frame 0 stays raw,
            // and uint8_t subtraction wraps modulo 256.
            for (std::size_t k = count; k-- > 1;)
                for (std::size_t i = 0; i < q; ++i) chunk[k * q + i] -= chunk[(k - 1) * q + i];
            chunks.push_back(std::move(chunk));
        }
    }
    return chunks;
}

}  // namespace

int main() {
    const auto offsets = kiv::testing::uniform_axis(kFrames, 1);
    const auto planes = kiv::bench::smooth_frames(kWidth, kHeight, kFrames);
    const std::vector<std::string> ids = {"tmp2m"};
    const auto description = kiv::testing::described({kWidth, kHeight, offsets, ids});
    std::vector<kiv::format::GroupEntry> groups;
    // Each entry is a first offset and a frame count, in the same six-frame grouping that
    // same_chunks uses.
    for (std::size_t first = 0; first < kFrames; first += 6)
        groups.push_back({static_cast<std::uint16_t>(first),
                          static_cast<std::uint8_t>(std::min<std::size_t>(6, kFrames - first))});
    // The lookup ignores the variable id and serves the plane at index offset.
    kiv::PlaneLookup source =
        [&](std::uint16_t offset,
            std::string_view) -> kiv::EncodeResult<std::span<const std::uint8_t>> {
        return std::span<const std::uint8_t>(planes[offset]);
    };
    kiv::testing::ScratchDirectory dir("bench-container");
    // The chunks are built before any timing, so the baseline times compression alone.
    const auto chunks = same_chunks(planes);

    // Each worker count gets a fresh pool, which both timed bodies share.
    for (std::size_t workers : {1, 2}) {
        auto pool = kiv::compression_pool(workers);
        const auto bare_compression = [&] {
            // Each task writes only its own slot, so the workers never share an element.
            std::vector<std::size_t> sizes(chunks.size());
            (void)pool->run(chunks.size(), [&](std::size_t i) -> kiv::EncodeResult<void> {
                auto frame = kiv::zstd_compress(chunks[i], kLevel);
                sizes[i] = frame->size();
                return {};
            });
        };
        const auto container_write = [&] {
            // Every run writes to the same path in the scratch directory.
            auto result =
                kiv::write_container({"tmp2m", dir / "tmp2m.kiv", description, groups, kTileWidth,
                                      kTileHeight, source, kLevel, *pool, false});
            if (!result)
                std::fprintf(stderr, "write failed: %s\n", result.error().message().c_str());
        };
        // The two bodies alternate for three rounds, and each keeps its best time.
        const auto [bare, writer] = best_of(3, bare_compression, container_write);
        std::printf(
            "container write %ux%u x %zu frames, level %d, %zu threads: writer %.3f s, bare zstd "
            "%.3f s, "
            "ratio %.3f (target <= 1.15)\n",
            kWidth, kHeight, kFrames, kLevel, workers, writer, bare, writer / bare);
    }
}
