// Any JSON value read from arbitrary bytes must come back, through each of the
// three serializations, as the same value; the spaced form must be pure ASCII.
// Nesting of any depth is fed in: the parser refuses what is beyond its bound,
// and copying, comparing and destroying never recurse.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "format/json.hpp"
#include "format/json_parse.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value =
        kiv::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    const std::string compact = kiv::json::to_compact_json(*value);
    const std::string spaced = kiv::json::to_spaced_json(*value);
    const std::string pretty = kiv::json::to_pretty_json(*value);
    require(std::all_of(spaced.begin(), spaced.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    require(!pretty.empty() && pretty.back() == '\n');
    for (const std::string* text : {&compact, &spaced, &pretty}) {
        const auto again = kiv::json::parse(*text);
        require(again && *again == *value);
    }
    const kiv::json::Value copy = *value;
    require(copy == *value);
    return 0;
}
