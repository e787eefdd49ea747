#pragma once

// Test documents written as literal JSON text. A typo in one fails the test
// loudly (bad_expected_access) instead of passing a refusal along.

#include <string_view>

#include "format/json_parse.hpp"

namespace kiv::testing {

inline json::Value json_value(std::string_view text) {
    return json::parse(text).value();
}

}  // namespace kiv::testing
