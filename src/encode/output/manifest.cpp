/*
 * Builds the run manifest and the latest pointer from per-bundle reports, and checks a manifest
 * before returning it. Report paths are rewritten relative to the manifest's directory through
 * components_beneath and path_text, and bundle_manifest_entry copies only the listed members of
 * the report, its variants, poster and stores. validate_manifest checks each bundle's name,
 * container fields, zarr descriptors and variants, refuses duplicate names, and in full mode
 * requires a catalogued dataset whose required bundles are all present. build_bin_manifest
 * assembles the top-level fields and runs that validation, so it returns only a manifest that
 * passes.
 */
#include "encode/output/manifest.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "encode/model/metadata.hpp"
#include "encode/output/atomic_file.hpp"
#include "format/result.hpp"
#include "format/utc.hpp"
#include "format/utf8.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Reading and building documents: every touch of the JSON value type is here.

// The member `key`; null when `value` is not an object or lacks it.
const json::Value* member(const json::Value& value, std::string_view key) {
    return value.find(key);
}

// An absent key counts as null.
bool is_null(const json::Value* value) {
    return value == nullptr || value->is_null();
}

const std::string* text(const json::Value* value) {
    return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// A non-negative integer, however the value holds it; a float never is one.
std::optional<std::uint64_t> unsigned_integer(const json::Value* value) {
    // Floats are refused even when whole, so 3.0 gives nothing; a signed integer is accepted only
    // when non-negative.
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) return value->as_uint64();
    const std::int64_t number = value->as_int64();
    return number >= 0 ? std::optional(static_cast<std::uint64_t>(number)) : std::nullopt;
}

void put(json::Value& object, std::string_view key, json::Value value) {
    object[key] = std::move(value);
}

// Copies the member `key` of `from` when it has one.
void copy_member(json::Value& to, const json::Value& from, std::string_view key) {
    if (const json::Value* value = member(from, key)) put(to, key, *value);
}

// The rules themselves.

bool is_bundle_name(std::string_view id) {
    // ASCII only: a lowercase letter, then lowercase letters or digits. "t2m" passes; "", "2t",
    // "T2m" and "wind_u" fail.
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return !id.empty() && lower(id.front()) &&
           std::all_of(id.begin() + 1, id.end(), [&](char c) { return lower(c) || digit(c); });
}

bool is_crc32_text(const json::Value* value) {
    const std::string* digits = text(value);
    // Exactly eight lowercase hex digits: "DEADBEEF" in capitals or a "0x" prefix fails.
    return digits != nullptr && digits->size() == 8 &&
           std::all_of(digits->begin(), digits->end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_relative_store_path(std::string_view path) {
    return is_relative_artifact_path(path, ".zarr");
}

std::vector<std::string_view> split_components(std::string_view path) {
    // Splits at every '/' and keeps empty components: "a//b/" gives "a", "", "b", "".
    std::vector<std::string_view> components;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        // With no slash left, slash - start is huge and substr takes the rest of the text.
        components.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) return components;
        start = slash + 1;
    }
}

// The components of `path` below `directory`, or nothing when it does not lie
// beneath it. "." components (and the empty one of a trailing separator) say
// nothing about where a path lies, so neither side's count. When only one side
// is absolute, both are read from the working directory, as the system would
// resolve them, with their "." and ".." components worked out.
std::optional<std::vector<fs::path>> components_beneath(const fs::path& path,
                                                        const fs::path& directory) {
    if (path.has_root_directory() != directory.has_root_directory()) {
        std::error_code error;
        // lexically_normal works out "." and ".." from the text alone, without looking at the file
        // system.
        const fs::path absolute_path = fs::absolute(path, error).lexically_normal();
        if (error) return std::nullopt;
        const fs::path absolute_directory = fs::absolute(directory, error).lexically_normal();
        if (error) return std::nullopt;
        // Both sides now have a root, so the recursion takes the comparison below and goes no
        // deeper.
        return components_beneath(absolute_path, absolute_directory);
    }
    const auto meaningful = [](const fs::path& p) {
        std::vector<fs::path> components;
        for (const auto& component : p)
            if (!component.empty() && component.native() != ".") components.push_back(component);
        return components;
    };
    auto components = meaningful(path);
    const auto prefix = meaningful(directory);
    // Components are compared by their native text, byte for byte.
    if (prefix.size() > components.size() ||
        !std::equal(prefix.begin(), prefix.end(), components.begin(),
                    [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }))
        return std::nullopt;
    // The rest lies below the directory: "out/run/a.kiv" beneath "out" gives "run", "a.kiv"; the
    // directory itself gives an empty list, which path_text turns into "".
    components.erase(components.begin(), components.begin() + std::ptrdiff_t(prefix.size()));
    return components;
}

// Published path text: "/"-separated, valid UTF-8, never a backslash.
std::string path_text(std::string_view native) {
    // The lossy conversion makes the native bytes into valid UTF-8 so the text can go into JSON.
    std::string text = format::to_utf8_lossy(native);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string path_text(const std::vector<fs::path>& components) {
    std::string joined;
    for (const auto& component : components) {
        // A separator goes only between components, so one component gets none and an empty list
        // gives "".
        if (!joined.empty()) joined += '/';
        joined += component.native();
    }
    return path_text(joined);
}

// A report path made relative to the manifest directory; a value that is not
// text is carried over for the validation to refuse.
EncodeResult<json::Value> relative_member(const json::Value& from, std::string_view key,
                                          const fs::path& directory) {
    const json::Value* value = member(from, key);
    const std::string* path = text(value);
    // An absent key gives null and a non-text value comes back unchanged, for validate_manifest to
    // refuse where a path is required.
    if (path == nullptr) return value == nullptr ? json::Value() : *value;
    // A path outside the manifest directory fails the whole entry.
    KIV_ASSIGN_OR_RETURN(auto relative, manifest_relative_path(fs::path(*path), directory));
    return json::Value(std::move(relative));
}

EncodeResult<json::Value> store_descriptor(const json::Value& report, const fs::path& directory) {
    // Only path, byteLength and crc32 are kept; any other member of a store report is dropped.
    json::Value descriptor = json::Value::object();
    KIV_ASSIGN_OR_RETURN(auto path, relative_member(report, "path", directory));
    put(descriptor, "path", std::move(path));
    copy_member(descriptor, report, "byteLength");
    copy_member(descriptor, report, "crc32");
    return descriptor;
}

EncodeResult<json::Value> variant_entry(const json::Value& variant, const fs::path& directory) {
    json::Value entry = json::Value::object();
    // Only a variant with an "output" is a container: its path, byteLength and crc32 are carried
    // just then, so a store-only variant has no container fields for validation to refuse.
    const bool container = member(variant, "output") != nullptr;
    if (container) {
        KIV_ASSIGN_OR_RETURN(auto path, relative_member(variant, "output", directory));
        put(entry, "path", std::move(path));
    }
    copy_member(entry, variant, "width");
    copy_member(entry, variant, "height");
    if (container) {
        copy_member(entry, variant, "byteLength");
        copy_member(entry, variant, "crc32");
    }
    copy_member(entry, variant, "bandwidth");
    // An absent or null zarr report adds no descriptor.
    if (const json::Value* zarr = member(variant, "zarr"); !is_null(zarr)) {
        KIV_ASSIGN_OR_RETURN(auto descriptor, store_descriptor(*zarr, directory));
        put(entry, "zarr", std::move(descriptor));
    }
    return entry;
}

EncodeResult<json::Value> poster_entry(const json::Value& poster, const fs::path& directory) {
    json::Value entry = json::Value::object();
    KIV_ASSIGN_OR_RETURN(auto path, relative_member(poster, "path", directory));
    put(entry, "path", std::move(path));
    // Keys the poster lacks are skipped by copy_member, not written as null.
    for (const std::string_view key : {"width", "height", "byteLength", "crc32", "metadataJson"})
        copy_member(entry, poster, key);
    return entry;
}

const SourceSpec* source_with_dataset(std::string_view dataset) {
    // The first catalogue source whose dataset matches wins.
    for (const SourceSpec& source : source_catalogue())
        if (source.dataset == dataset) return &source;
    return nullptr;
}

}  // namespace

bool is_relative_artifact_path(std::string_view path, std::string_view suffix) {
    if (!path.ends_with(suffix) || path.starts_with('/')) return false;
    if ((path.size() > 4 && path.starts_with("http:")) ||
        (path.size() > 5 && path.starts_with("https:")))
        return false;
    const auto components = split_components(path);
    // A ".." anywhere fails, "a/../b.zarr" included; "." and empty components are let through.
    return std::find(components.begin(), components.end(), "..") == components.end();
}

bool is_segment_path(std::string_view path) {
    const auto components = split_components(path);
    const auto first_kept =
        std::find_if(components.begin(), components.end(), [](auto c) { return c != ".."; });
    const auto climbs = first_kept - components.begin();
    // Up to two leading ".." components are allowed: "../../s/x.zarr" passes, "../../../x.zarr"
    // fails, and "../.." fails because nothing is kept.
    if (climbs > 2 || first_kept == components.end()) return false;
    // The kept components are a suffix of the path text, separators included.
    std::size_t offset = 0;
    // Each climbed component counts with its slash: for "../x.zarr" the offset is 3, leaving
    // "x.zarr".
    for (auto it = components.begin(); it != first_kept; ++it) offset += it->size() + 1;
    // A ".." after the first kept component still fails here, so "../a/../x.zarr" is refused.
    return is_relative_store_path(path.substr(offset));
}

fs::path manifest_directory(const fs::path& manifest_path) {
    const fs::path parent = manifest_path.parent_path();
    // A bare file name has an empty parent, so "." stands for the working directory and
    // components_beneath has a directory to compare with.
    return parent.empty() ? fs::path(".") : parent;
}

EncodeResult<std::string> manifest_relative_path(const fs::path& path, const fs::path& directory) {
    const auto beneath = components_beneath(path, directory);
    if (!beneath)
        return conversion_error("{} is not inside the manifest directory {}", quoted(path),
                                quoted(directory));
    return path_text(*beneath);
}

// A relative manifest path outside an absolute pointer's folder is written
// whole, so that the pointer names the same file from wherever it was built.
std::string pointer_manifest_path(const fs::path& manifest_path, const fs::path& pointer_path) {
    const fs::path pointer_directory = manifest_directory(pointer_path);
    // A manifest inside the pointer's folder is written relative to it.
    if (const auto beneath = components_beneath(manifest_path, pointer_directory))
        return path_text(*beneath);
    // When absolute() fails, this falls through to the path text as given.
    if (manifest_path.is_relative() && pointer_directory.is_absolute()) {
        std::error_code error;
        const fs::path whole = fs::absolute(manifest_path, error).lexically_normal();
        if (!error) return path_text(whole.native());
    }
    // Otherwise the text as given, such as a relative manifest outside a relative pointer folder.
    return path_text(manifest_path.native());
}

EncodeResult<json::Value> bundle_manifest_entry(const json::Value& report_entry,
                                                std::span<const json::Value> variants,
                                                const json::Value* poster,
                                                const fs::path& directory,
                                                const json::Value& grid) {
    json::Value entry = json::Value::object();
    copy_member(entry, report_entry, "variable");
    put(entry, "grid", grid);
    // As for variants, container fields are copied only when the report has an output.
    if (member(report_entry, "output") != nullptr) {
        KIV_ASSIGN_OR_RETURN(auto path, relative_member(report_entry, "output", directory));
        put(entry, "path", std::move(path));
        copy_member(entry, report_entry, "byteLength");
        copy_member(entry, report_entry, "crc32");
    }
    if (!variants.empty()) {
        json::Value list = json::Value::array();
        for (const json::Value& variant : variants) {
            KIV_ASSIGN_OR_RETURN(auto converted, variant_entry(variant, directory));
            list.push_back(std::move(converted));
        }
        put(entry, "variants", std::move(list));
    }
    if (poster != nullptr) {
        KIV_ASSIGN_OR_RETURN(auto converted, poster_entry(*poster, directory));
        put(entry, "poster", std::move(converted));
    }
    for (const std::string_view key : {"zarr", "series"}) {
        // The zarr and series stores each get a descriptor when present and not null.
        if (const json::Value* store = member(report_entry, key); !is_null(store)) {
            KIV_ASSIGN_OR_RETURN(auto descriptor, store_descriptor(*store, directory));
            put(entry, key, std::move(descriptor));
        }
    }
    return entry;
}

EncodeResult<void> validate_container_fields(const json::Value& entry, std::string_view bundle_id,
                                             std::string_view label) {
    const json::Value* path = member(entry, "path");
    // With no path the entry is store-only: byteLength and crc32 are refused and a zarr store is
    // required.
    if (is_null(path)) {
        if (!is_null(member(entry, "byteLength")) || !is_null(member(entry, "crc32")))
            return conversion_error(
                "manifest bundle{} carries container fields without a path for {}", label,
                bundle_id);
        if (is_null(member(entry, "zarr")))
            return conversion_error(
                "manifest bundle{} must carry a .kiv path or a zarr store for {}", label,
                bundle_id);
        return {};
    }
    if (const std::string* relative = text(path);
        relative == nullptr || !is_relative_artifact_path(*relative, ".kiv"))
        return conversion_error("manifest bundle{} path must be a relative .kiv path for {}", label,
                                bundle_id);
    const auto length = unsigned_integer(member(entry, "byteLength"));
    // 0, -5 and 1.5 all fail; the cap is the largest signed 64-bit value, so the length also fits
    // an std::int64_t.
    if (!length || *length == 0 ||
        *length > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return conversion_error("manifest bundle{} byteLength must be a positive integer for {}",
                                label, bundle_id);
    if (!is_crc32_text(member(entry, "crc32")))
        return conversion_error("manifest bundle{} crc32 must be 8 lowercase hex characters for {}",
                                label, bundle_id);
    return {};
}

EncodeResult<std::uint64_t> validate_store(const json::Value& store, std::string_view bundle_id,
                                           bool (*path_test)(std::string_view)) {
    // path_test sets which relative forms pass: plain store paths for a single store, paths that
    // may climb two folders for segments.
    if (const std::string* path = text(member(store, "path")); path == nullptr || !path_test(*path))
        return conversion_error("manifest bundle zarr path must be a relative .zarr path for {}",
                                bundle_id);
    const auto length = unsigned_integer(member(store, "byteLength"));
    // Unlike a container length, a store length has no upper cap here.
    if (!length || *length == 0)
        return conversion_error("manifest bundle zarr byteLength must be a positive integer for {}",
                                bundle_id);
    if (!is_crc32_text(member(store, "crc32")))
        return conversion_error(
            "manifest bundle zarr crc32 must be 8 lowercase hex characters for {}", bundle_id);
    return *length;
}

EncodeResult<void> validate_zarr_descriptor(const json::Value& descriptor,
                                            std::string_view bundle_id) {
    const json::Value* segments = member(descriptor, "segments");
    if (segments == nullptr) {
        // Without segments the descriptor is one store, checked whole.
        KIV_TRY(validate_store(descriptor, bundle_id, is_relative_store_path));
        return {};
    }
    // A segmented store names no path or crc32 of its own; its only total is byteLength.
    if (!is_null(member(descriptor, "path")) || !is_null(member(descriptor, "crc32")))
        return conversion_error(
            "manifest bundle segmented zarr store carries a path or a crc32 for {}", bundle_id);
    if (!segments->is_array() || segments->empty())
        return conversion_error("manifest bundle zarr segments must be a non-empty list for {}",
                                bundle_id);
    std::uint64_t total = 0;
    for (const json::Value& segment : segments->elements()) {
        KIV_ASSIGN_OR_RETURN(const std::uint64_t length,
                             validate_store(segment, bundle_id, is_segment_path));
        // The sum saturates: on overflow it stays at the largest uint64 value, which byteLength
        // then has to equal. Segments of 100 and 250 need a byteLength of 350.
        total = length > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + length;
    }
    // A missing or non-integer byteLength is an empty optional, which compares unequal to the
    // total and fails.
    if (unsigned_integer(member(descriptor, "byteLength")) != total)
        return conversion_error(
            "manifest bundle segmented zarr byteLength must be the sum of its segments for {}",
            bundle_id);
    return {};
}

EncodeResult<void> validate_manifest(const json::Value& manifest, bool full) {
    const json::Value* bundles = member(manifest, "bundles");
    if (bundles == nullptr || !bundles->is_array())
        return conversion_error("manifest bundles must be a list");
    std::unordered_set<std::string_view> seen;
    for (const json::Value& entry : bundles->elements()) {
        const std::string* id = text(member(entry, "variable"));
        // {:?} writes the name as an escaped, quoted string; a missing name shows as empty.
        if (id == nullptr || !is_bundle_name(*id))
            return conversion_error("manifest bundle variable is not a bundle name: {:?}",
                                    id == nullptr ? std::string_view() : std::string_view(*id));
        KIV_TRY(validate_container_fields(entry, *id, ""));
        if (const json::Value* zarr = member(entry, "zarr"); !is_null(zarr))
            KIV_TRY(validate_zarr_descriptor(*zarr, *id));
        // A variants member that is not a list is passed over here, not refused.
        if (const json::Value* variants = member(entry, "variants");
            variants != nullptr && variants->is_array()) {
            for (const json::Value& variant : variants->elements()) {
                KIV_TRY(validate_container_fields(variant, *id, " variant"));
                if (const json::Value* zarr = member(variant, "zarr"); !is_null(zarr))
                    KIV_TRY(validate_zarr_descriptor(*zarr, *id));
            }
        }
        // The duplicate check runs after the entry's own checks, so a repeated name with a bad
        // field reports the field first. The views point into the manifest, which outlives the
        // set.
        if (!seen.insert(*id).second)
            return conversion_error("manifest contains duplicate bundle variables");
    }
    // A partial manifest stops here, with its model and required bundles left unchecked.
    if (!full) return {};
    const std::string* model = text(member(manifest, "model"));
    // The model has to equal the dataset of a catalogued source.
    const SourceSpec* source = model == nullptr ? nullptr : source_with_dataset(*model);
    if (source == nullptr)
        return conversion_error("manifest model is not a registered dataset: {}",
                                model == nullptr ? std::string_view() : std::string_view(*model));
    // Each bundle the source requires must be among the names seen above.
    for (const std::string_view required : source->required_bundles)
        if (!seen.contains(required))
            return conversion_error("manifest is missing the required {} bundle", required);
    return {};
}

EncodeResult<json::Value> build_bin_manifest(std::chrono::sys_seconds run_time,
                                             std::span<const json::Value> bundles,
                                             std::int64_t forecast_hours, std::string_view dataset,
                                             std::string_view product, bool full) {
    json::Value manifest = json::Value::object();
    put(manifest, "schemaVersion", kManifestSchemaVersion);
    put(manifest, "model", std::string(dataset));
    put(manifest, "product", std::string(product));
    put(manifest, "runTime", format::iso_z(run_time));
    put(manifest, "forecastHours", forecast_hours);
    json::Value list = json::Value::array();
    // Bundles keep the order they are given in.
    for (const json::Value& bundle : bundles) list.push_back(bundle);
    put(manifest, "bundles", std::move(list));
    // On failure the validation error is returned in place of the manifest.
    KIV_TRY(validate_manifest(manifest, full));
    return manifest;
}

json::Value build_latest_pointer(std::string_view run_id, std::chrono::sys_seconds run_time,
                                 std::string_view manifest_path, std::string_view manifest_crc32,
                                 std::string_view dataset, std::string_view product) {
    // The pointer is built from its arguments as given, with no validation.
    json::Value pointer = json::Value::object();
    put(pointer, "schemaVersion", kLatestPointerSchemaVersion);
    put(pointer, "model", std::string(dataset));
    put(pointer, "product", std::string(product));
    put(pointer, "run", std::string(run_id));
    put(pointer, "runTime", format::iso_z(run_time));
    put(pointer, "manifestPath", std::string(manifest_path));
    put(pointer, "manifestCrc32", std::string(manifest_crc32));
    return pointer;
}

}  // namespace kiv
