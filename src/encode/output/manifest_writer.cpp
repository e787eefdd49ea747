/*
 * Decides how a JSON document such as the run manifest gets published next to what may already be
 * on disk, and publishes it. json_update reads any existing file and compares it as a parsed
 * document, not as bytes. Without force, a different document is refused, and an equal one is left
 * alone and keeps the CRC-32 of its own bytes. write_json writes the chosen text atomically.
 * stage_manifest hands the manifest and then the latest pointer to Staging, so the pointer carries
 * the checksum of the manifest bytes that will actually be on disk.
 */
#include "encode/output/manifest_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "encode/output/atomic_file.hpp"
#include "encode/output/manifest.hpp"
#include "format/format.hpp"
#include "format/json_parse.hpp"
#include "format/result.hpp"
#include "format/whole_file.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::unexpected<EncodeError> invalid_existing(const fs::path& path, std::string_view reason) {
    return conversion_error("existing manifest is invalid, pass --force to replace it: {} ({})",
                            quoted(path), reason);
}

}  // namespace

std::string serialize_json(const json::Value& value) {
    return json::to_pretty_json(value);
}

EncodeResult<bool> existing_json_matches(const fs::path& path,
                                         std::span<const std::uint8_t> existing,
                                         const json::Value& value) {
    const std::string_view text(reinterpret_cast<const char*>(existing.data()), existing.size());
    auto parsed = json::parse(text);
    if (!parsed) return invalid_existing(path, parsed.error());
    return json::same_document(*parsed, value);
}

EncodeResult<JsonUpdate> json_update(const fs::path& path, const json::Value& value, bool force) {
    std::error_code status_error;
    // symlink_status does not follow links, so a dangling link counts as existing. Any status
    // other than not_found takes the read path, and a read failure there is reported as an invalid
    // existing manifest.
    if (!force && fs::symlink_status(path, status_error).type() != fs::file_type::not_found) {
        const auto existing = decode::read_whole_file(path);
        if (!existing) return invalid_existing(path, existing.error().message());
        KIV_ASSIGN_OR_RETURN(const bool same, existing_json_matches(path, *existing, value));
        if (!same)
            return conversion_error(
                "existing manifest describes different data, pass --force to replace it: {}",
                quoted(path));
        // The CRC is taken over the existing bytes, not a fresh serialization, because the file
        // may be spaced or ordered differently from serialize_json output while still holding an
        // equal document.
        return JsonUpdate{.text = std::nullopt, .crc32 = format::crc32(*existing)};
    }
    std::string text = serialize_json(value);
    // The checksum covers exactly the bytes about to be written, so it matches the file once it is
    // published.
    const std::uint32_t crc = format::crc32(as_bytes(text));
    return JsonUpdate{.text = std::move(text), .crc32 = crc};
}

EncodeResult<JsonFileState> write_json(const fs::path& path, const json::Value& value, bool force) {
    KIV_ASSIGN_OR_RETURN(const JsonUpdate update, json_update(path, value, force));
    if (!update.text) return JsonFileState{.crc32 = update.crc32, .unchanged = true};
    KIV_TRY(write_atomic(path, as_bytes(*update.text)));
    return JsonFileState{.crc32 = update.crc32, .unchanged = false};
}

EncodeResult<void> stage_manifest(Staging& staging, const fs::path& manifest_path,
                                  const json::Value& manifest, bool force,
                                  const std::optional<LatestPointerTarget>& latest,
                                  std::chrono::sys_seconds run_time, std::string_view dataset,
                                  std::string_view product) {
    KIV_ASSIGN_OR_RETURN(const JsonUpdate update, json_update(manifest_path, manifest, force));
    // A refused manifest has already returned above, so nothing is staged. An equal one stages no
    // manifest bytes but still goes on to the pointer.
    if (update.text) KIV_TRY(staging.stage_beside(manifest_path, as_bytes(*update.text)));
    if (!latest) return {};
    const json::Value pointer = build_latest_pointer(
        latest->run_id, run_time, pointer_manifest_path(manifest_path, latest->path),
        format::crc32_text(update.crc32), dataset, product);
    // The pointer skips json_update, so it is replaced whatever force says.
    return staging.stage_beside(latest->path, as_bytes(serialize_json(pointer)));
}

}  // namespace kiv
