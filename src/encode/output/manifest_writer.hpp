#pragma once

// Publishing the manifest and the latest pointer: a manifest never silently
// replaces one that describes different data, and a pointer is published only
// after its manifest, with the checksum of the manifest bytes on disk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "encode/errors.hpp"
#include "encode/output/publication.hpp"
#include "format/json.hpp"

namespace kiv {

// The pretty JSON text, ending in one line break.
std::string serialize_json(const json::Value& value);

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

// What publishing `value` at `path` takes: its text, or none when the file
// already holds an equal document and `force` is off (it is then left as it
// is, bytes and time stamps). Without `force`, a file holding a different
// value is refused: "existing manifest describes different data, pass --force
// to replace it: {}".
struct JsonUpdate {
    std::optional<std::string> text;
    std::uint32_t crc32 = 0;  // of the bytes the file holds once published
};
EncodeResult<JsonUpdate> json_update(const std::filesystem::path& path, const json::Value& value,
                                     bool force);

// json_update, then write_atomic of the text.
EncodeResult<JsonFileState> write_json(const std::filesystem::path& path, const json::Value& value,
                                       bool force);

// Where the latest pointer goes and which run it names.
struct LatestPointerTarget {
    std::filesystem::path path;
    std::string run_id;
};

// Stages the manifest (decided with `force`) and then, with a target, the
// latest pointer (always replaced) naming the manifest and the CRC-32 of its
// bytes as they will be on disk. A refused manifest stages nothing.
EncodeResult<void> stage_manifest(Staging& staging, const std::filesystem::path& manifest_path,
                                  const json::Value& manifest, bool force,
                                  const std::optional<LatestPointerTarget>& latest,
                                  std::chrono::sys_seconds run_time, std::string_view dataset,
                                  std::string_view product);

}  // namespace kiv
