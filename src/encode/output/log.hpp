#pragma once

// The build's progress lines: "INFO " and the text on standard error, only
// when the caller asked for them.

#include <fmt/format.h>

#include <cstdio>
#include <utility>

namespace kiv {

template <typename... Args>
void log_info(bool verbose, fmt::format_string<Args...> format, Args&&... args) {
    if (verbose) fmt::print(stderr, "INFO {}\n", fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kiv
