#pragma once

// ASCII text helpers for the fields that files and GDAL hand us: units, levels,
// attribute values. ASCII only: units carry "°", "µ" and "²", which must pass
// through untouched.

#include <string>
#include <string_view>

namespace kiv::format {

inline constexpr std::string_view ascii_white_space = " \t\n\v\f\r";

// `text` without leading and trailing ASCII white space.
constexpr std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(ascii_white_space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(ascii_white_space) - first + 1);
}

// `text` with A-Z lowered and every other byte kept.
inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace kiv::format
