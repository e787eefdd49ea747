#pragma once

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// scanned one sequence at a time.

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::format {

// The UTF-8 sequence at the start of some bytes: its length when well formed,
// else the length of its longest ill-formed prefix that could still have
// begun a sequence (at least 1).
struct Utf8Sequence {
    std::size_t length;
    bool valid;
};

inline Utf8Sequence utf8_sequence(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char min = k == 1 ? low : 0x80, max = k == 1 ? high : 0xBF;
        if (k >= bytes.size() || byte(k) < min || byte(k) > max) return {k, false};
    }
    return {length, true};
}

inline bool is_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sequence = utf8_sequence(bytes);
        if (!sequence.valid) return false;
        bytes.remove_prefix(sequence.length);
    }
    return true;
}

// The bytes as text: every maximal ill-formed subsequence becomes one U+FFFD, as
// Python's "replace" decoding words the same bytes.
inline std::string to_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto sequence = utf8_sequence(bytes);
        if (sequence.valid)
            text.append(bytes.substr(0, sequence.length));
        else
            text += "\xEF\xBF\xBD";
        bytes.remove_prefix(sequence.length);
    }
    return text;
}

}  // namespace kiv::format
