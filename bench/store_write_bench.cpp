// write_store (chunking, compression, verifying decompression, shards,
// documents and self-check) against bare Zstandard compression plus
// decompression of the same chunks on the same pool. Prints the ratio; the
// writer should stay within 1.2.

#include <zstd.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "bench_support.hpp"
#include "encode/output/compress.hpp"
#include "encode/output/zarrstore.hpp"
#include "zarr/chunk.hpp"
#include "zarr/delta.hpp"
#include "zarr/geometry.hpp"

namespace {

using kiv::bench::best_of;

// The 1440 x 721 size and 24 frames feed the metadata document, the planes and both geometries, so
// changing one of them changes every layout measured below.
constexpr std::uint32_t kWidth = 1440, kHeight = 721;
constexpr std::size_t kFrames = 24;

}  // namespace

int main() {
    const auto offsets = kiv::testing::uniform_axis(kFrames, 1);
    const auto planes = kiv::bench::smooth_frames(kWidth, kHeight, kFrames);
    kiv::StoreCodes codes{
        {}, kiv::testing::metadata_document({kWidth, kHeight, offsets, {"tmp2m"}}), {512, 256}};
    // The variable starts with no planes, and the next line appends one plane per generated frame,
    // so the variable holds kFrames planes in frame order.
    codes.variables.push_back({"tmp2m", {}, true});
    for (const auto& plane : planes) codes.variables[0].planes.emplace_back(plane);
    kiv::testing::ScratchDirectory dir("bench-store");

    struct Layout {
        const char* name;
        bool delta;
        std::optional<kiv::CellSize> block;
        kiv::zarr::Geometry geometry;
    };
    const Layout layouts[] = {
        {"tiled", false, std::nullopt,
         kiv::zarr::Geometry::tiled(kFrames, kHeight, kWidth, 512, 256)},
        {"series", true, kiv::CellSize{8, 8},
         kiv::zarr::Geometry::series(kFrames, kHeight, kWidth, 8, 8)},
    };
    // Chunks are cut once per layout, outside the timed lambdas, so the bare baseline times only
    // compression and decompression, never the cutting.
    for (const auto& layout : layouts) {
        std::vector<std::vector<std::uint8_t>> chunks;
        // Only chunks_per_shard chunks are cut, each at the position chunk_position gives for its
        // index.
        for (std::uint64_t i = 0; i < layout.geometry.chunks_per_shard(); ++i) {
            auto chunk = kiv::zarr::cut_chunk(layout.geometry, codes.variables[0].planes,
                                              layout.geometry.chunk_position(i), 255);
            // The series layout delta-encodes each chunk over its plane length, so the baseline
            // compresses the same kind of bytes the writer is asked to store when layout.delta is
            // true.
            if (layout.delta) kiv::zarr::delta_encode(chunk, layout.geometry.chunk_plane_length());
            chunks.push_back(std::move(chunk));
        }
        // Each layout is timed with one and then two workers; a new pool is made per worker count,
        // and both lambdas run on that same pool.
        for (std::size_t workers : {1, 2}) {
            auto pool = kiv::compression_pool(workers);
            const auto bare_round_trip = [&] {
                (void)pool->run(chunks.size(), [&](std::size_t i) -> kiv::EncodeResult<void> {
                    // Each task compresses its chunk at level 15, then decompresses it into a
                    // buffer the size of the uncompressed chunk.
                    auto frame = kiv::zstd_compress(chunks[i], 15);
                    std::vector<std::uint8_t> decoded(chunks[i].size());
                    ZSTD_decompress(decoded.data(), decoded.size(), frame->data(), frame->size());
                    return {};
                });
            };
            const auto store_write = [&] {
                // Every timed run writes to the same path in the scratch directory.
                auto report =
                    kiv::write_store(codes, dir / "tmp2m.zarr", layout.delta, layout.block, *pool);
                // A failed write is only reported; the run is still timed.
                if (!report)
                    std::fprintf(stderr, "write failed: %s\n", report.error().message().c_str());
            };
            // best_of takes the best of three runs of each lambda and returns the times in
            // argument order, bare first; the printed ratio is writer over bare.
            const auto [bare, writer] = best_of(3, bare_round_trip, store_write);
            std::printf(
                "write_store %s %ux%u x %zu frames, %zu chunks, %zu threads: writer %.3f s, "
                "bare zstd+unzstd %.3f s, ratio %.3f (target <= 1.2)\n",
                layout.name, kWidth, kHeight, kFrames, chunks.size(), workers, writer, bare,
                writer / bare);
        }
    }
}
