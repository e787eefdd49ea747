#pragma once

// The three exact serializations of a JSON value. All share one string escaping
// and one number formatter and keep the insertion order of object keys.

#include <string>

#include "format/json_value.hpp"

namespace kiv::json {

// One line, "," and ":" separators, non-ASCII characters raw.
std::string to_compact_json(const Value& value);
// One line, ", " and ": " separators, pure ASCII (\uXXXX escapes, surrogate pairs).
std::string to_spaced_json(const Value& value);
// Two-space indentation, one entry per line, final newline.
std::string to_pretty_json(const Value& value);

}  // namespace kiv::json
