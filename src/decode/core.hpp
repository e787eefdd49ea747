#pragma once

// Reconstruction of planes and chunks from a validated container held in memory.
//
// `Core` owns the file bytes and their `Structure` and turns payloads back into codes:
// decompression, residual chains and checksum verification. It keeps no caches; `Bundle`
// decides what to keep. Every operation that fails returns one of the reader's fixed messages.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "decode/structure.hpp"

struct ZSTD_DCtx_s;

namespace kiv::decode {

// Where a payload lies in the file; the structure parser has checked it against the file size.
struct PayloadRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

class Core {
  public:
    // `structure` must be the result of parsing `file`.
    Core(Structure structure, std::vector<std::uint8_t> file);

    const Structure& structure() const { return structure_; }

    // Chunk `chunk_index` of a tiled file, decompressed, residuals undone and checked against its
    // CRC-32, written into `out` (resized; its capacity is reused). The index must be below the
    // chunk count. Fails with "not a tiled file" on a version 1 file.
    Result<void> build_chunk(std::size_t chunk_index, std::vector<std::uint8_t>& out);
    Result<std::vector<std::uint8_t>> build_chunk(std::size_t chunk_index);

    // The RAW or ZERO plane named by `request`, reconstructed and verified, into `out`.
    Result<void> decode_base(FrameRequest request, std::vector<std::uint8_t>& out);

    // The payload's bytes undone from `compression` into `out`, which must end up `expected`
    // bytes long.
    Result<void> decompress(PayloadRange payload, Compression compression, std::size_t expected,
                            std::vector<std::uint8_t>& out);

    // Verifies a reconstructed version 1 plane against its entry's CRC-32 and code range.
    static Result<void> checked_plane(const PlaneEntry& entry, std::span<const std::uint8_t> plane);

  private:
    struct FreeContext {
        void operator()(ZSTD_DCtx_s* context) const;
    };

    Result<void> decompress_zstd(std::span<const std::uint8_t> frame, std::size_t expected,
                                 std::vector<std::uint8_t>& out);
    Result<void> decompress_growing(std::span<const std::uint8_t> frame, std::size_t expected,
                                    std::vector<std::uint8_t>& out);

    Structure structure_;
    std::vector<std::uint8_t> file_;
    std::unique_ptr<ZSTD_DCtx_s, FreeContext> context_;
};

// Smallest and largest code in one pass; {255, 0} for an empty plane.
struct CodeRange {
    std::uint8_t minimum = 255;
    std::uint8_t maximum = 0;
};
CodeRange code_range(std::span<const std::uint8_t> plane);

}  // namespace kiv::decode
