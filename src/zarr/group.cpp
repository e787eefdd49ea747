#include "zarr/group.hpp"

#include <exception>

#include "zarr/json_fields.hpp"

namespace kiv::zarr {
namespace {

Result<std::string> compact(const json::Value& value) {
    try {
        return json::to_compact_json(value);
    } catch (const std::exception&) {
        return fail("kiv metadata is not serializable");
    }
}

}  // namespace

Result<ZarrGroup> parse_group_metadata(std::string_view text) {
    const json::Value document = parse_json(text);
    if (document.is_discarded()) return fail("group metadata is not valid JSON");
    if (!is_integer_equal(field(document, "zarr_format"), 3) ||
        !is_string_equal(field(document, "node_type"), "group"))
        return fail("not a Zarr v3 group");
    const json::Value* attributes = field(document, "attributes");
    if (attributes == nullptr || !attributes->is_object()) return fail("group attributes missing");
    const json::Value* kiv = field(attributes, "kiv");
    if (kiv == nullptr || !kiv->is_object())
        return fail("group attributes carry no kiv metadata block");
    const json::Value* profile = field(attributes, "kiv_profile");
    if (!is_integer(profile) || profile->get<std::uint64_t>() == 0)
        return fail("group attributes carry no kiv_profile version");

    auto metadata_text = compact(*kiv);
    if (!metadata_text) return std::unexpected(metadata_text.error());
    auto metadata = parse_bundle_metadata(*metadata_text);
    if (!metadata) return std::unexpected(metadata.error());
    return ZarrGroup{std::move(*metadata), std::move(*metadata_text),
                     profile->get<std::uint64_t>()};
}

}  // namespace kiv::zarr
