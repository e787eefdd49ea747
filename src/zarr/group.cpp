/*
 * Reads the root group's document. It checks for a Zarr v3 group and requires a kiv object and a
 * nonzero integer kiv_profile among the attributes. It then serializes kiv again in compact form
 * and parses that text as bundle metadata, refusing at the first failure with a one-line message.
 */
#include "zarr/group.hpp"

#include "format/json.hpp"
#include "zarr/json_fields.hpp"

namespace kiv::zarr {

Result<ZarrGroup> parse_group_metadata(std::string_view text) {
    const auto parsed = parse(text);
    if (!parsed) return fail("group metadata is not valid JSON");
    const json::Value& document = *parsed;
    if (!is_integer_equal(field(document, "zarr_format"), 3) ||
        !is_string_equal(field(document, "node_type"), "group"))
        return fail("not a Zarr v3 group");
    const json::Value* attributes = field(document, "attributes");
    if (attributes == nullptr || !attributes->is_object()) return fail("group attributes missing");
    const json::Value* kiv = field(attributes, "kiv");
    if (kiv == nullptr || !kiv->is_object())
        return fail("group attributes carry no kiv metadata block");
    const json::Value* profile = field(attributes, "kiv_profile");
    // A missing profile, a non-integer one (such as 1.0) and 0 are all refused.
    if (!is_integer(profile) || profile->as_uint64() == 0)
        return fail("group attributes carry no kiv_profile version");

    // A parsed value always serializes: its strings are valid UTF-8.
    std::string metadata_text = json::to_compact_json(*kiv);
    // A metadata error is passed up as it is.
    KIV_ASSIGN_OR_RETURN(BundleMetadata metadata, parse_bundle_metadata(metadata_text));
    return ZarrGroup{std::move(metadata), std::move(metadata_text), profile->as_uint64()};
}

}  // namespace kiv::zarr
