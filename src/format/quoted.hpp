#pragma once

// How messages show a path.

#include <fmt/format.h>

#include <filesystem>
#include <string>

namespace kiv::format {

// The path between double quotes, with quotes, backslashes and control bytes
// escaped, so that a name with spaces or line breaks reads unambiguously.
inline std::string quoted(const std::filesystem::path& path) {
    return fmt::format("{:?}", path.string());
}

}  // namespace kiv::format
