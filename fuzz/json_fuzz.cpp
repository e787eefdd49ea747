// Any JSON value read from arbitrary bytes must come back, through each of the
// three serializations, as the same value; the spaced form must be pure ASCII.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "format/json.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Value comparison recurses; keep the nesting well inside the stack.
    if (std::count_if(data, data + size, [](std::uint8_t c) { return c == '[' || c == '{'; }) > 512)
        return 0;
    const auto value =
        kiv::json::Value::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
    const std::string compact = kiv::json::to_compact_json(value);
    const std::string spaced = kiv::json::to_spaced_json(value);
    const std::string pretty = kiv::json::to_pretty_json(value);
    require(std::all_of(spaced.begin(), spaced.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    require(!pretty.empty() && pretty.back() == '\n');
    for (const std::string* text : {&compact, &spaced, &pretty}) {
        const auto again = kiv::json::Value::parse(*text, nullptr, /*allow_exceptions=*/false);
        require(!again.is_discarded() && again == value);
    }
    return 0;
}
