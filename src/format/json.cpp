#include "format/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kiv::json {
namespace {

// compact and pretty keep non-ASCII bytes raw; spaced is the only ASCII-only layout.
enum class Layout { compact, spaced, pretty };

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    const char escape[6] = {'\\',
                            'u',
                            kHex[(unit >> 12) & 0xF],
                            kHex[(unit >> 8) & 0xF],
                            kHex[(unit >> 4) & 0xF],
                            kHex[unit & 0xF]};
    out.append(escape, sizeof escape);
}

void append_control(std::string& out, unsigned char c) {
    switch (c) {
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            append_u_escape(out, c);
    }
}

// Decodes the UTF-8 sequence at text[i]; returns the code point and advances i.
// An invalid sequence yields U+FFFD and consumes one byte.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t code = 0, minimum = 0;
    // Lead bytes 0xC0 and 0xC1 fall in this range but can only give overlong forms, which the
    // minimum check below rejects.
    if (lead >= 0xC0 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    }
    // Continuation bytes 0x80-0xBF and leads 0xF5-0xFF leave length at 0, and a sequence cut off
    // by the end of the text also fails here.
    if (length == 0 || text.size() - i < length) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) {
        // A bad continuation consumes only the lead byte, so the next byte is examined afresh on
        // the following call.
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong encodings, values past U+10FFFF and UTF-16 surrogate halves. Example: C0 80
    // decodes to 0, which is below the minimum of 0x80, so the result is U+FFFD.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return code;
}

void append_ascii_escaped(std::string& out, std::uint32_t code) {
    if (code <= 0xFFFF) {
        append_u_escape(out, code);
        return;
    }
    // A supplementary code point becomes a surrogate pair. For U+1F600 the offset is 0xF600,
    // giving high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
    const std::uint32_t offset = code - 0x10000;
    append_u_escape(out, 0xD800 + (offset >> 10));
    append_u_escape(out, 0xDC00 + (offset & 0x3FF));
}

bool needs_escape(unsigned char c, bool ascii_only) {
    // Only bytes that need work end a run. In raw mode, bytes of 0x80 and above are copied as they
    // are, whether or not they form valid UTF-8.
    return c < 0x20 || c == '"' || c == '\\' || (ascii_only && c >= 0x80);
}

// Runs of characters that need no escaping are copied whole; only the
// characters between them are looked at one by one.
void append_string(std::string& out, std::string_view text, bool ascii_only) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() &&
               !needs_escape(static_cast<unsigned char>(text[run]), ascii_only))
            ++run;
        out.append(text, i, run - i);
        i = run;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            append_control(out, c);
            ++i;
        } else {
            // Reached only in ASCII-only mode, for a byte of 0x80 or above. next_code_point
            // advances i by the length of the sequence, or by one for invalid input.
            append_ascii_escaped(out, next_code_point(text, i));
        }
    }
    out += '"';
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
    // 24 chars hold any 64-bit integer in decimal (20 digits plus a sign), so to_chars has room
    // for every value.
    std::array<char, 24> buffer;
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    out.append(buffer.data(), end);
}

void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        // JSON has no NaN or infinity, so these values are written as null.
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
    std::array<char, 32> buffer;
    // 32 chars cover a double's shortest scientific form: at most 17 digits, a sign, a point, the
    // e with its sign, and a three-digit exponent.
    const char* end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific)
                          .ptr;
    std::string_view text(buffer.data(), end - buffer.data());
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    // Scientific form always contains an exponent, so e is found. A '+' sign is skipped because
    // from_chars does not accept one.
    const std::size_t e = text.find('e');
    int exponent = 0;
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    exponent);
    std::string digits;
    digits += text[0];
    // digits is the mantissa without its point: 1.25e+02 gives "125" with exponent 2.
    if (e > 1) digits.append(text.substr(2, e - 2));

    // Very large or very small magnitudes use exponent form with an unpadded exponent: 1.5e16
    // prints as 1.5e+16, and 1e-6 as 1e-6.
    if (exponent >= 16 || exponent <= -6) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        append_integer(out, exponent < 0 ? -exponent : exponent);
    } else if (exponent >= 0) {
        // whole is the number of digits before the point. For "125" with exponent 2, whole is 3
        // and the output is 125.0; for "12" with exponent 3, two zeros are added, giving 1200.0.
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
            out += ".0";
        } else {
            // For "125" with exponent 0, whole is 1 and the output is 1.25.
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole);
        }
    } else {
        // Exponents from -1 down to -5 print in fixed form: 1.5e-03 has -exponent - 1 = 2 leading
        // zeros after the point and prints as 0.0015.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
}

void append_scalar(std::string& out, const Value& value, bool ascii_only) {
    switch (value.kind()) {
        case Kind::boolean:
            out += value.as_bool() ? "true" : "false";
            break;
        case Kind::signed_integer:
            append_integer(out, value.as_int64());
            break;
        case Kind::unsigned_integer:
            append_integer(out, value.as_uint64());
            break;
        case Kind::floating:
            append_number(out, value.as_double());
            break;
        case Kind::string:
            append_string(out, value.as_string(), ascii_only);
            break;
        // null prints as null, and so does any kind not listed. Containers never reach here,
        // because open() handles them.
        default:
            out += "null";
            break;
    }
}

bool is_open_container(const Value& value) {
    // Empty containers are written at once as {} or [] and get no frame, so pretty output never
    // puts a line break inside them.
    return (value.is_object() || value.is_array()) && !value.empty();
}

void newline(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(2 * depth, ' ');
}

// Iterative, so that no nesting depth can exhaust the stack.
std::string serialize(const Value& root, Layout layout) {
    const bool ascii_only = layout == Layout::spaced;
    // compact and pretty share a bare comma; pretty puts its line break after the comma where
    // spaced puts a space.
    const std::string_view item_separator = layout == Layout::compact  ? ","
                                            : layout == Layout::spaced ? ", "
                                                                       : ",";
    const std::string_view key_separator = layout == Layout::compact ? ":" : ": ";
    const bool pretty = layout == Layout::pretty;

    std::string out;
    struct Frame {
        const Value* container;
        std::size_t next;
    };
    // Each frame holds a container and the index of its next child. A child container pushes its
    // own frame, so the back frame is always the innermost open container.
    std::vector<Frame> stack;

    const auto open = [&](const Value& value) {
        if (!is_open_container(value)) {
            if (value.is_object()) {
                out += "{}";
            } else if (value.is_array()) {
                out += "[]";
            } else {
                append_scalar(out, value, ascii_only);
            }
            return;
        }
        out += value.is_object() ? '{' : '[';
        stack.push_back({&value, 0});
    };

    open(root);
    while (!stack.empty()) {
        // frame refers into the vector, which is why index is taken before open(): a push inside
        // open() may reallocate the vector.
        Frame& frame = stack.back();
        const Value& container = *frame.container;
        if (frame.next == container.size()) {
            stack.pop_back();
            // After the pop, stack.size() is the depth of the enclosing level, so the closing
            // bracket lines up with the line that opened the container.
            if (pretty) newline(out, stack.size());
            out += container.is_object() ? '}' : ']';
            continue;
        }
        if (frame.next > 0) out += item_separator;
        // Children are indented one level deeper than their container's bracket, because the depth
        // here still counts this frame.
        if (pretty) newline(out, stack.size());
        const std::size_t index = frame.next++;
        if (container.is_object()) {
            const Member& entry = container.members()[index];
            append_string(out, entry.key, ascii_only);
            out += key_separator;
            open(entry.value);
        } else {
            open(container.elements()[index]);
        }
    }
    // Only the pretty layout ends with a newline.
    if (pretty) out += '\n';
    return out;
}

}  // namespace

std::string to_compact_json(const Value& value) {
    return serialize(value, Layout::compact);
}
std::string to_spaced_json(const Value& value) {
    return serialize(value, Layout::spaced);
}
std::string to_pretty_json(const Value& value) {
    return serialize(value, Layout::pretty);
}

}  // namespace kiv::json
