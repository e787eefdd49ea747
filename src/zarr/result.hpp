#pragma once

// Store readers refuse with a one-line message, as the container reader does;
// callers add their own context.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "format/format.hpp"

namespace kiv::zarr {

using format::fail;
using format::Result;

template <typename... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kiv::zarr
