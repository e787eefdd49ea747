#pragma once

// How messages word an operating system error.

#include <string>
#include <system_error>

namespace kiv::format {

// The errno value as the operating system words it ("No such file or directory").
inline std::string system_error_text(int error) {
    return std::generic_category().message(error);
}

}  // namespace kiv::format
