#pragma once

// Reading a whole file into memory, for opening a container from a path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kiv::decode {

// Every byte of the file at `path`, or the operating system's error.
std::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(
    const std::filesystem::path& path);

}  // namespace kiv::decode
