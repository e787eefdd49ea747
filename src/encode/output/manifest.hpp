#pragma once

// The run manifest (everything a publisher needs to copy and verify a run without
// opening a bundle) and the latest pointer a client follows to the newest run:
// their documents, the path rules, and the validation a manifest passes before it
// is written. Every failure here is a manifest error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "encode/errors.hpp"
#include "format/json.hpp"

namespace kiv {

inline constexpr std::int64_t kManifestSchemaVersion = 5;
inline constexpr std::int64_t kLatestPointerSchemaVersion = 1;

// A path a publisher may join to the manifest directory: it ends with `suffix`,
// is neither absolute nor an http(s) address, and has no ".." component.
bool is_relative_artifact_path(std::string_view path, std::string_view suffix);
// A store of a segmented descriptor: up to two leading ".." components, then a
// relative ".zarr" path.
bool is_segment_path(std::string_view path);

// The directory manifest paths are relative to: the parent of `manifest_path`, or ".".
std::filesystem::path manifest_directory(const std::filesystem::path& manifest_path);

// `path` relative to `directory`, compared component by component ("." components
// ignored), as "/"-separated text (ill-formed UTF-8 replaced, "\" written "/").
// A path outside the directory: "{} is not inside the manifest directory {}".
EncodeResult<std::string> manifest_relative_path(const std::filesystem::path& path,
                                                 const std::filesystem::path& directory);

// The manifest's path as the latest pointer names it: relative to the pointer's
// directory when it lies beneath it, otherwise unchanged; "\" written "/".
std::string pointer_manifest_path(const std::filesystem::path& manifest_path,
                                  const std::filesystem::path& pointer_path);

// One bundle's manifest entry from its build report entry, its reduced variants
// (ladder order), its poster entry (null when it has none) and the metadata of
// its family's grid. Report paths become relative to `directory`.
EncodeResult<json::Value> bundle_manifest_entry(const json::Value& report_entry,
                                                std::span<const json::Value> variants,
                                                const json::Value* poster,
                                                const std::filesystem::path& directory,
                                                const json::Value& grid);

// The container fields of a bundle entry, or of a variant entry with `label`
// " variant"; an absent key counts as null.
EncodeResult<void> validate_container_fields(const json::Value& entry, std::string_view bundle_id,
                                             std::string_view label);
// A plain store descriptor, or a segmented one whose byteLength is the sum of its segments.
EncodeResult<void> validate_zarr_descriptor(const json::Value& descriptor,
                                            std::string_view bundle_id);
// A plain store descriptor whose path passes `path_test`; its byteLength.
EncodeResult<std::uint64_t> validate_store(const json::Value& store, std::string_view bundle_id,
                                           bool (*path_test)(std::string_view));

// Every rule a manifest is held to, in document order; `full` adds the dataset
// and required-bundle checks of a build that selected no bundles.
EncodeResult<void> validate_manifest(const json::Value& manifest, bool full);

// The manifest document (schema version 5), validated.
EncodeResult<json::Value> build_bin_manifest(std::chrono::sys_seconds run_time,
                                             std::span<const json::Value> bundles,
                                             std::int64_t forecast_hours, std::string_view dataset,
                                             std::string_view product, bool full);

// The latest pointer document (schema version 1); `manifest_crc32` is the eight
// hexadecimal digits of the manifest file's CRC-32.
json::Value build_latest_pointer(std::string_view run_id, std::chrono::sys_seconds run_time,
                                 std::string_view manifest_path, std::string_view manifest_crc32,
                                 std::string_view dataset, std::string_view product);

}  // namespace kiv
