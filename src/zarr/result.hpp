#pragma once

// Store readers refuse with a one-line message; callers add their own context.

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace kiv::zarr {

template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

template <typename... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kiv::zarr
