#include "encode/output/compress.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

namespace kiv {

namespace {

struct FreeCompression {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

struct FreeDecompression {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// One context per thread, kept for the thread's life: a fresh context per chunk would allocate
// and initialise its match-finder tables again for every chunk. Null when allocation failed;
// the next call tries again.
ZSTD_CCtx* thread_compression_context() {
    thread_local std::unique_ptr<ZSTD_CCtx, FreeCompression> context;
    if (!context) context.reset(ZSTD_createCCtx());
    return context.get();
}

ZSTD_DCtx* thread_decompression_context() {
    thread_local std::unique_ptr<ZSTD_DCtx, FreeDecompression> context;
    if (!context) context.reset(ZSTD_createDCtx());
    return context.get();
}

}  // namespace

EncodeResult<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> bytes,
                                                      int level) {
    ZSTD_CCtx* context = thread_compression_context();
    if (context == nullptr)
        return conversion_error("zstd compression failed: {}",
                                ZSTD_getErrorString(ZSTD_error_memory_allocation));
    // Parameters are sticky: start from the defaults so that every frame is what a fresh context
    // would write.
    ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
    for (auto [parameter, value] :
         {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_checksumFlag, 1}}) {
        if (const auto status = ZSTD_CCtx_setParameter(context, parameter, value);
            ZSTD_isError(status))
            return conversion_error("zstd parameter rejected: {}", ZSTD_getErrorName(status));
    }
    // The frame is returned at its exact size: writers hold many frames at once (a time chunk
    // of every store being written, or a whole container), and a vector of the compression
    // bound each would hold, and first zero, about the raw size of every chunk. The bound-sized
    // scratch is the thread's own, kept like its context.
    const std::size_t bound = ZSTD_compressBound(bytes.size());
    thread_local std::unique_ptr<std::uint8_t[]> scratch;
    thread_local std::size_t scratch_size = 0;
    if (scratch_size < bound) {
        scratch = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
        scratch_size = bound;
    }
    const auto written = ZSTD_compress2(context, scratch.get(), bound, bytes.data(), bytes.size());
    if (ZSTD_isError(written))
        return conversion_error("zstd compression failed: {}", ZSTD_getErrorName(written));
    return std::vector<std::uint8_t>(scratch.get(), scratch.get() + written);
}

format::Result<std::size_t> zstd_decompress(std::span<const std::uint8_t> frame,
                                            std::span<std::uint8_t> out) {
    ZSTD_DCtx* context = thread_decompression_context();
    if (context == nullptr) return format::fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));
    const std::size_t length =
        ZSTD_decompressDCtx(context, out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(length)) return format::fail(ZSTD_getErrorName(length));
    return length;
}

std::string zstd_version() {
    const unsigned n = ZSTD_versionNumber();
    return fmt::format("{}.{}.{}", n / 10000, n / 100 % 100, n % 100);
}

}  // namespace kiv
