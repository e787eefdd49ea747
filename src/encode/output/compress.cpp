#include "encode/output/compress.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

namespace kiv {

namespace {

struct CctxDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

}  // namespace

EncodeResult<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> bytes,
                                                      int level) {
    std::unique_ptr<ZSTD_CCtx, CctxDeleter> context(ZSTD_createCCtx());
    if (!context)
        return bundle_error("zstd compression failed: {}",
                            ZSTD_getErrorString(ZSTD_error_memory_allocation));
    for (auto [parameter, value] :
         {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_checksumFlag, 1}}) {
        if (const auto status = ZSTD_CCtx_setParameter(context.get(), parameter, value);
            ZSTD_isError(status))
            return bundle_error("zstd parameter rejected: {}", ZSTD_getErrorName(status));
    }
    std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
    const auto written =
        ZSTD_compress2(context.get(), frame.data(), frame.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(written))
        return bundle_error("zstd compression failed: {}", ZSTD_getErrorName(written));
    frame.resize(written);
    return frame;
}

std::string zstd_version() {
    const unsigned n = ZSTD_versionNumber();
    return fmt::format("{}.{}.{}", n / 10000, n / 100 % 100, n % 100);
}

}  // namespace kiv
