// Manifest validation and the reading of an existing manifest, from arbitrary
// bytes and from mutated valid manifests: nothing crashes, a text is refused
// exactly when it is not JSON, a file always matches the value it holds, key
// order never matters, a valid manifest stays valid through its own text, and
// what matches a valid manifest is itself valid.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encode/output/manifest.hpp"
#include "encode/output/manifest_writer.hpp"
#include "format/json_parse.hpp"
#include "format/utf8.hpp"

namespace {

using kiv::json::Value;

Value parse(std::string_view text) {
    return kiv::json::parse(text).value();
}

void require(bool condition) {
    if (!condition) std::abort();
}

// Every object's keys in reverse order, recursively (the parser bounds the depth).
Value reversed(const Value& value) {
    if (value.is_array()) {
        Value copy = Value::array();
        for (const Value& element : value.elements()) copy.push_back(reversed(element));
        return copy;
    }
    if (!value.is_object()) return value;
    Value copy = Value::object();
    const auto& members = value.members();
    for (auto it = members.end(); it != members.begin();) {
        --it;
        copy[it->key] = reversed(it->value);
    }
    return copy;
}

// A valid full gfs manifest with every kind of entry the seeds also carry.
const Value& reference() {
    static const Value manifest = [] {
        using namespace std::chrono;
        const Value bundles[] = {
            parse(R"({"variable":"tmp2m","path":"tmp2m.kiv","byteLength":900,
                "crc32":"0000abcd","variants":[{"path":"tmp2m.half.kiv","width":2,"height":2,
                "byteLength":300,"crc32":"00000001","bandwidth":40}],
                "zarr":{"path":"tmp2m.zarr","byteLength":700,"crc32":"12345678"}})"),
            parse(R"({"variable":"prate","zarr":{"segments":[
                {"path":"../../r1/prate.zarr","byteLength":3,"crc32":"00000000"},
                {"path":"r2/prate.zarr","byteLength":4,"crc32":"00000001"}],"byteLength":7}})"),
        };
        return *kiv::build_bin_manifest(sys_days{2025y / 3 / 1} + 6h, bundles, 120, "GFS",
                                        "pgrb2.0p25", true);
    }();
    return manifest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The path rules: a relative store path is a segment path; relative text is clean.
    require(!kiv::is_relative_artifact_path(text, ".zarr") || kiv::is_segment_path(text));
    if (const auto relative = kiv::manifest_relative_path(std::string(text), "out")) {
        require(kiv::format::is_utf8(*relative));
        require(relative->find('\\') == std::string::npos);
    }

    const std::span<const std::uint8_t> bytes(data, size);
    const auto verdict = kiv::existing_json_matches("manifest.json", bytes, reference());
    const auto parsed = kiv::json::parse(text);
    require(verdict.has_value() == parsed.has_value());
    if (!parsed) return 0;
    const Value& value = *parsed;

    require(*kiv::existing_json_matches("manifest.json", bytes, value));
    const Value mirror = reversed(value);
    require(kiv::json::same_document(value, mirror) && kiv::json::same_document(mirror, value));

    for (const bool full : {false, true}) {
        const auto valid = kiv::validate_manifest(value, full);
        require(valid.has_value() == kiv::validate_manifest(mirror, full).has_value());
        if (*verdict) require(valid.has_value());
        if (!valid) continue;
        const Value again = parse(kiv::serialize_json(value));
        require(kiv::json::same_document(again, value) && kiv::validate_manifest(again, full));
    }
    return 0;
}
