#pragma once

// One-shot Zstandard frames as every chunk writer stores them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "encode/errors.hpp"
#include "format/result.hpp"

namespace kiv {

// One frame at `level` with the content checksum, exactly as a fresh context writes it; the
// calling thread's context is reused from call to call.
EncodeResult<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> bytes,
                                                      int level);

// Decodes one whole frame into `out` with the calling thread's context: the number of bytes
// written, or the library's error name.
format::Result<std::size_t> zstd_decompress(std::span<const std::uint8_t> frame,
                                            std::span<std::uint8_t> out);

// The library in use as "{major}.{minor}.{patch}".
std::string zstd_version();

}  // namespace kiv
