#pragma once

// Publishing a file so that its final name never holds a partial file.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "encode/errors.hpp"

namespace kiv {

// The path as it appears in messages: between double quotes, with escapes.
std::string quoted(const std::filesystem::path& path);

// The current errno as the operating system words it.
std::string system_error_text(int error);

// Writes every byte to `fd`, retrying interrupted and short writes: the errno, or 0.
int write_all(int fd, std::span<const std::uint8_t> bytes);

// Creates the parent directories, writes "<path>.tmp", flushes it to stable
// storage and renames it onto `path`. A failed step leaves the temporary file
// behind and any existing file at `path` untouched.
EncodeResult<void> write_atomic(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes);

}  // namespace kiv
