#pragma once

// The one parser of JSON text from outside the program: container metadata,
// store documents, the write_store argument and existing manifests.

#include <cstddef>
#include <string_view>

#include "format/json_value.hpp"
#include "format/result.hpp"

namespace kiv::json {

// Deeper nesting is refused: a document of this system is a few levels deep,
// and the bound keeps hostile input from costing more than its own size.
inline constexpr std::size_t kMaxDepth = 1024;

// Parses exactly the bytes of `text` (a NUL is a byte like any other, so one
// outside a string makes the text invalid) as one JSON value. The text must be
// UTF-8, without a byte order mark, with nothing but whitespace around the
// value. Numbers keep how they were written: an integer without a sign is
// unsigned, one with a minus sign (even "-0") is signed, anything with a
// fraction or an exponent is a double, an integer too large for 64 bits
// becomes the nearest double, and a number beyond the double range is refused.
// A repeated key keeps its first position and its last value. The error
// names what was wrong and, where known, the byte offset.
format::Result<Value> parse(std::string_view text);

}  // namespace kiv::json
