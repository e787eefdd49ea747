#pragma once

// Lookups shared by the store's document readers. An "integer" is a number the
// JSON reader holds as a non-negative integer: 3.0, 1e1 and -0 never are.

#include <cstdint>
#include <string_view>

#include "format/json.hpp"

namespace kiv::zarr {

// The member `key` of an object; null when `value` is not an object or lacks it.
inline const json::Value* field(const json::Value* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) return nullptr;
    const auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}
inline const json::Value* field(const json::Value& value, std::string_view key) {
    return field(&value, key);
}

inline bool is_integer(const json::Value* value) {
    return value != nullptr && value->is_number_unsigned();
}

inline bool is_integer_equal(const json::Value* value, std::uint64_t expected) {
    return is_integer(value) && value->get<std::uint64_t>() == expected;
}

inline bool is_string_equal(const json::Value* value, std::string_view expected) {
    return value != nullptr && value->is_string() &&
           value->get_ref<const std::string&>() == expected;
}

// Parses without throwing; a discarded value marks a text that is not JSON.
inline json::Value parse_json(std::string_view text) {
    return json::Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace kiv::zarr
