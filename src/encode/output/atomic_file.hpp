#pragma once

// Publishing a file so that its final name never holds a partial file, and
// the temporaries that get it there: each under a name no other writer uses,
// created where nothing stood, so a link planted beside the target is never
// written through.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "encode/errors.hpp"
#include "format/quoted.hpp"
#include "format/system_error.hpp"

namespace kiv {

// Paths in messages, and the OS error text that follows them.
using format::quoted;
using format::system_error_text;

// Writes every byte to `fd`, retrying interrupted and short writes: the errno, or 0.
int write_all(int fd, std::span<const std::uint8_t> bytes);

// Eight random lowercase hexadecimal digits: what tells one writer's scratch
// names from another's.
std::string random_tag();

// ".NAME.<tag><suffix>" beside `path`, with a fresh tag on each call.
std::filesystem::path beside(const std::filesystem::path& path, std::string_view suffix);

// Flushes a directory's entries (a new name, a rename) to stable storage.
EncodeResult<void> sync_directory(const std::filesystem::path& directory);

// Creates `path`, which must not exist (a link there counts as existing), and
// writes and flushes `bytes` into it; a failed write removes it again.
EncodeResult<void> write_new_file(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes);

// Creates the parent directories, then a fresh file beside `path` (never an
// existing name, never through a link) holding `bytes`, flushed to stable
// storage; returns its path. A failed step removes it again.
EncodeResult<std::filesystem::path> write_beside(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes);

// write_beside, then the rename onto `path` (which replaces a link there
// rather than following it) and the flush of the directory that holds it.
EncodeResult<void> write_atomic(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes);

}  // namespace kiv
