#pragma once

// Publishing the manifest and the latest pointer: a manifest never silently
// replaces one that describes different data, and a pointer is written only
// after its manifest, with the checksum of the manifest bytes actually on disk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "encode/errors.hpp"
#include "format/json.hpp"

namespace kiv {

// The pretty JSON text, ending in one line break.
std::string serialize_json(const json::Value& value);

// The same JSON value: objects as key sets with equal members whatever their
// order, arrays element by element, integers by value whether held signed or
// unsigned, floats by value; an integer never equals a float.
bool same_json_value(const json::Value& a, const json::Value& b);

// Whether the existing file's bytes hold a document equal to `value`; bytes that
// are not UTF-8 or not JSON: "existing manifest is invalid, pass --force to
// replace it: {} ({})".
EncodeResult<bool> existing_json_matches(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> existing,
                                         const json::Value& value);

struct JsonFileState {
    std::uint32_t crc32 = 0;  // of the bytes the file holds now
    bool unchanged = false;   // an equal document was there and was left untouched
};

// Publishes `value` at `path` through write_atomic. Without `force`, an existing
// file holding the same value is left as it is (bytes and time stamps), and one
// holding a different value is refused: "existing manifest describes different
// data, pass --force to replace it: {}".
EncodeResult<JsonFileState> write_json(const std::filesystem::path& path, const json::Value& value,
                                       bool force);

// Where the latest pointer goes and which run it names.
struct LatestPointerTarget {
    std::filesystem::path path;
    std::string run_id;
};

// Writes the manifest with `force`, then, with a target, the latest pointer
// (always replaced) naming the manifest and the CRC-32 of its bytes on disk.
// A refused manifest leaves both files as they were.
EncodeResult<void> publish_manifest(const std::filesystem::path& manifest_path,
                                    const json::Value& manifest, bool force,
                                    const std::optional<LatestPointerTarget>& latest,
                                    std::chrono::sys_seconds run_time, std::string_view dataset,
                                    std::string_view product);

}  // namespace kiv
