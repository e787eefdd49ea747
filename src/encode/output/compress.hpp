#pragma once

// One-shot Zstandard frames as every chunk writer stores them.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "encode/errors.hpp"

namespace kiv {

// One frame at `level` with the content checksum, from a fresh context.
EncodeResult<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> bytes,
                                                      int level);

// The library in use as "{major}.{minor}.{patch}".
std::string zstd_version();

}  // namespace kiv
