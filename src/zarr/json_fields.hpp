#pragma once

// Lookups shared by the store's document readers. An "integer" is a number the
// JSON reader holds as a non-negative integer: 3.0, 1e1 and -0 never are.

#include <cstdint>
#include <string_view>

#include "format/json_parse.hpp"
#include "format/json_value.hpp"

namespace kiv::zarr {

// The member `key` of an object; null when `value` is not an object or lacks it.
inline const json::Value* field(const json::Value* value, std::string_view key) {
    return value == nullptr ? nullptr : value->find(key);
}
inline const json::Value* field(const json::Value& value, std::string_view key) {
    return field(&value, key);
}

inline bool is_integer(const json::Value* value) {
    return value != nullptr && value->is_number_unsigned();
}

inline bool is_integer_equal(const json::Value* value, std::uint64_t expected) {
    return is_integer(value) && value->as_uint64() == expected;
}

inline bool is_string_equal(const json::Value* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->as_string() == expected;
}

// The store's documents go through the one parser of outside text.
using json::parse;

}  // namespace kiv::zarr
