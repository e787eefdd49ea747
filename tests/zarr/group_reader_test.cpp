/*
 * Checks two readers. `parse_bundle_metadata` turns the kiv metadata JSON into a `BundleMetadata`,
 * and `parse_group_metadata` pulls that same block and the profile number out of a Zarr v3 group
 * document. Each test starts from one valid bundle with a linear and a log1p variable, applies a
 * single `Edit` to the JSON, then parses it again. For refused input the tests compare exact error
 * strings; the group refusals show which check fails first when several could. Grid fields that
 * are missing or mistyped fall back to defaults, while `given` records which of them the document
 * actually supplied.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/json_text.hpp"
#include "support/zarr_store.hpp"
#include "zarr/bundle_metadata.hpp"
#include "zarr/documents.hpp"
#include "zarr/group.hpp"

namespace kiv::zarr {
namespace {

using Edit = std::function<void(json::Value&)>;

// Builds the bundle metadata for a 1440 x 3 grid with four frames. It then swaps the second
// variable's quantization for a log1p one, so both quantization kinds are parsed.
json::Value bundle_document() {
    testing::StoreSpec spec = testing::pattern_store(1440, 3, 4, {"tmp2m", "apcp"},
                                                     Geometry::tiled(4, 3, 1440, 512, 256));
    json::Value metadata = testing::store_metadata(spec);
    metadata["variables"][1]["quantization"] = kiv::testing::json_value(
        R"({"type":"log1p","trace":0.1,"scale":1.0,"maximum":500.0,"minimumCode":1,"maximumCode":250,
            "zeroCode":0,"overflowCode":251,"nodataCode":254})");
    return metadata;
}

// Wraps the metadata in a group document with no consolidated arrays. It reparses that text into a
// value the edit can change, then renders it again; the default edit leaves the group untouched.
std::string group_text(const json::Value& metadata, const Edit& edit = [](json::Value&) {}) {
    json::Value group =
        kiv::testing::json_value(json::to_pretty_json(group_document(metadata, {})));
    edit(group);
    return json::to_pretty_json(group);
}

// Edits a fresh copy of the bundle on every call, so one case never leaks into the next. The
// result is serialised compactly, as the reader would see it.
Result<BundleMetadata> parse_edited(const Edit& edit) {
    json::Value metadata = bundle_document();
    edit(metadata);
    return parse_bundle_metadata(json::to_compact_json(metadata));
}

TEST(BundleMetadataReader, ReadsVariablesGridAndAxis) {
    // The empty edit gives the baseline: every grid field is present in the unedited bundle.
    const auto metadata = parse_edited([](json::Value&) {});
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->frame_offsets, (std::vector<std::uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(metadata->unit_seconds, 3600u);
    EXPECT_EQ(metadata->schema_version, 3u);
    EXPECT_EQ(metadata->run_time, "2025-03-01T06:00:00Z");
    EXPECT_EQ(metadata->width, 1440u);
    EXPECT_EQ(metadata->height, 3u);
    EXPECT_EQ(metadata->first_longitude, -180.0);
    EXPECT_EQ(metadata->first_latitude, 90.0);
    EXPECT_EQ(metadata->longitude_step, 0.25);
    EXPECT_EQ(metadata->latitude_step, -0.25);
    EXPECT_TRUE(metadata->wrap_longitude);
    ASSERT_EQ(metadata->variables.size(), 2u);
    const VariableMetadata& first = metadata->variables[0];
    EXPECT_EQ(first.numeric_id, 1u);
    EXPECT_EQ(first.id, "tmp2m");
    EXPECT_EQ(first.label, "Field tmp2m");
    EXPECT_EQ(first.unit, "K");
    EXPECT_EQ(std::get<LinearQuantization>(first.quantization),
              (LinearQuantization{-40, 0.5, 0, 200, 255}));
    EXPECT_EQ(std::get<Log1pQuantization>(metadata->variables[1].quantization),
              (Log1pQuantization{0.1, 1, 500, 1, 250, 0, 251, 254}));
    // What the writers take as given, beside the readers' defaults.
    EXPECT_EQ(metadata->given.first_longitude, -180.0);
    EXPECT_EQ(metadata->given.latitude_step, -0.25);
    // Each variable's fill is its `nodataCode`: 255 for the linear variable and 254 for the log1p
    // one.
    EXPECT_EQ(first.fill, 255u);
    EXPECT_EQ(metadata->variables[1].fill, 254u);
}

TEST(BundleMetadataReader, AFillIsANodataCodeSpelledAsAnIntegerWithinAByte) {
    const std::pair<json::Value, std::optional<std::uint8_t>> cases[] = {{0, 0},
                                                                         {255, 255},
                                                                         {std::int64_t{7}, 7},
                                                                         {256, std::nullopt},
                                                                         {-1, std::nullopt},
                                                                         {7.0, std::nullopt}};
    // Parsing succeeds for every case; only `fill` changes. 0, 255 and 7 fit in a byte. 256 and -1
    // fall outside it, and 7.0 is a floating spelling, so those three leave `fill` empty instead
    // of failing the parse.
    for (const auto& [code, fill] : cases) {
        SCOPED_TRACE(json::to_compact_json(code));
        const auto metadata = parse_edited(
            [&](json::Value& m) { m["variables"][0]["quantization"]["nodataCode"] = code; });
        ASSERT_TRUE(metadata) << metadata.error();
        EXPECT_EQ(metadata->variables[0].fill, fill);
    }
}

TEST(BundleMetadataReader, OptionalTextsAndGridDefaults) {
    const auto metadata = parse_edited([](json::Value& m) {
        m.erase("runTime");
        // A label that is not a string is read as absent, not refused.
        m["variables"][0]["label"] = 5;
        m["variables"][0].erase("unit");
        m["grid"].erase("firstLongitude");
        // A non-numeric `firstLatitude` falls back to the default 90, just as an erased one does.
        m["grid"]["firstLatitude"] = "north";
        m["grid"].erase("longitudeStep");
        m["grid"].erase("latitudeStep");
        m["grid"].erase("wrapLongitude");
    });
    ASSERT_TRUE(metadata) << metadata.error();
    // `runTime` and `unit` are optional texts, so erasing them leaves the fields empty rather than
    // failing.
    EXPECT_FALSE(metadata->run_time);
    EXPECT_FALSE(metadata->variables[0].label);
    EXPECT_FALSE(metadata->variables[0].unit);
    EXPECT_EQ(metadata->first_longitude, -180.0);
    EXPECT_EQ(metadata->first_latitude, 90.0);
    EXPECT_EQ(metadata->longitude_step, 0.25);
    EXPECT_EQ(metadata->latitude_step, -0.25);
    EXPECT_TRUE(metadata->wrap_longitude);  // 1440 x 0.25 closes the circle
    // `given` stays empty wherever a default was used, which separates a defaulted value from the
    // same value written out.
    EXPECT_FALSE(metadata->given.first_longitude);
    EXPECT_FALSE(metadata->given.first_latitude);
    EXPECT_FALSE(metadata->given.longitude_step);

    const auto explicit_false =
        parse_edited([](json::Value& m) { m["grid"]["wrapLongitude"] = false; });
    ASSERT_TRUE(explicit_false);
    EXPECT_FALSE(explicit_false->wrap_longitude);
    const auto narrow = parse_edited([](json::Value& m) {
        m["grid"].erase("wrapLongitude");
        // With wrap left to be inferred, 1440 x 0.2 = 288 degrees does not close the circle, so
        // longitude does not wrap.
        m["grid"]["longitudeStep"] = 0.2;
    });
    ASSERT_TRUE(narrow);
    EXPECT_FALSE(narrow->wrap_longitude);
    // An integer coordinate is accepted and widened to a double.
    const auto integral = parse_edited([](json::Value& m) { m["grid"]["firstLongitude"] = -180; });
    ASSERT_TRUE(integral);
    EXPECT_EQ(integral->first_longitude, -180.0);
}

TEST(BundleMetadataReader, QuantizationRefusals) {
    struct Case {
        Edit edit;
        std::string message;
    };
    // Each case makes one change and expects the exact message back. A non-object quantization, a
    // missing type, an unknown type and a non-string type all give the same message.
    const std::vector<Case> cases = {
        {[](json::Value& m) { m["variables"][0].erase("quantization"); },
         "variable quantization missing"},
        {[](json::Value& m) { m["variables"][0]["quantization"] = 3; },
         "unsupported bundle quantization"},
        {[](json::Value& m) { m["variables"][0]["quantization"].erase("type"); },
         "unsupported bundle quantization"},
        {[](json::Value& m) { m["variables"][0]["quantization"]["type"] = "exp"; },
         "unsupported bundle quantization"},
        {[](json::Value& m) { m["variables"][0]["quantization"]["type"] = 1; },
         "unsupported bundle quantization"},
        {[](json::Value& m) { m["variables"][0]["quantization"]["scale"] = "0.5"; },
         "quantization scale is invalid"},
        {[](json::Value& m) { m["variables"][0]["quantization"].erase("offset"); },
         "quantization offset is invalid"},
        {[](json::Value& m) { m["variables"][0]["quantization"]["nodataCode"] = nullptr; },
         "quantization nodataCode is invalid"},
        {[](json::Value& m) { m["variables"][1]["quantization"].erase("zeroCode"); },
         "quantization zeroCode is invalid"},
        {[](json::Value& m) { m["variables"][1]["quantization"]["type"] = "linear"; },
         "quantization offset is invalid"},
        {[](json::Value& m) {
             // Two log1p fields are removed, and the message names `trace`, so `trace` is checked
             // before `overflowCode`.
             m["variables"][1]["quantization"].erase("trace");
             m["variables"][1]["quantization"].erase("overflowCode");
         },
         "quantization trace is invalid"},
    };
    for (const Case& c : cases) {
        const auto result = parse_edited(c.edit);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error(), c.message);
    }
}

TEST(BundleMetadataReader, PassesDocumentRefusalsOnUnchanged) {
    // These errors come from the underlying metadata document parse and are returned without
    // rewording.
    EXPECT_EQ(parse_bundle_metadata("not json").error(), "metadata is not valid JSON");
    EXPECT_EQ(parse_bundle_metadata("[]").error(), "metadata must be a JSON object");
    const auto version = parse_edited([](json::Value& m) { m["schemaVersion"] = 9; });
    EXPECT_EQ(version.error(), "unsupported metadata schemaVersion");
}

TEST(GroupReader, ReadsMetadataTextAndProfile) {
    const json::Value metadata = bundle_document();
    const auto group = parse_group_metadata(group_text(metadata));
    ASSERT_TRUE(group) << group.error();
    EXPECT_EQ(group->profile, 1u);
    // The group keeps the compact text of the kiv block, as well as the parsed metadata.
    EXPECT_EQ(group->text, json::to_compact_json(metadata));
    EXPECT_EQ(group->metadata.variables.size(), 2u);

    const auto later = parse_group_metadata(
        group_text(metadata, [](json::Value& g) { g["attributes"]["kiv_profile"] = 2; }));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->profile, 2u);
    const auto bare = parse_group_metadata(
        group_text(metadata, [](json::Value& g) { g.erase("consolidated_metadata"); }));
    EXPECT_TRUE(bare);
}

TEST(GroupReader, RefusalsInOrder) {
    const json::Value metadata = bundle_document();
    struct Case {
        Edit edit;
        std::string message;
    };
    // Errors are reported in this order: the `zarr_format` and `node_type` checks, then an object
    // `attributes`, then an object `kiv` block (a string holding JSON is refused), then
    // `kiv_profile`, which must be a positive integer (0, -1 and 1.0 are refused). Errors from the
    // bundle inside the group come through unchanged.
    const std::vector<Case> cases = {
        {[](json::Value& g) { g["zarr_format"] = 2; }, "not a Zarr v3 group"},
        {[](json::Value& g) { g["node_type"] = "array"; }, "not a Zarr v3 group"},
        {[](json::Value& g) { g.erase("node_type"); }, "not a Zarr v3 group"},
        {[](json::Value& g) { g.erase("attributes"); }, "group attributes missing"},
        {[](json::Value& g) { g["attributes"] = json::Value::array(); },
         "group attributes missing"},
        {[](json::Value& g) { g["attributes"].erase("kiv"); },
         "group attributes carry no kiv metadata block"},
        {[](json::Value& g) { g["attributes"]["kiv"] = "{}"; },
         "group attributes carry no kiv metadata block"},
        {[](json::Value& g) { g["attributes"].erase("kiv_profile"); },
         "group attributes carry no kiv_profile version"},
        {[](json::Value& g) { g["attributes"]["kiv_profile"] = 0; },
         "group attributes carry no kiv_profile version"},
        {[](json::Value& g) { g["attributes"]["kiv_profile"] = -1; },
         "group attributes carry no kiv_profile version"},
        {[](json::Value& g) { g["attributes"]["kiv_profile"] = 1.0; },
         "group attributes carry no kiv_profile version"},
        {[](json::Value& g) { g["attributes"]["kiv"]["schemaVersion"] = 0; },
         "unsupported metadata schemaVersion"},
        {[](json::Value& g) {
             g["attributes"]["kiv"]["variables"][0]["quantization"]["type"] = "cubic";
         },
         "unsupported bundle quantization"},
    };
    for (const Case& c : cases) {
        const auto result = parse_group_metadata(group_text(metadata, c.edit));
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error(), c.message);
    }
    EXPECT_EQ(parse_group_metadata("{").error(), "group metadata is not valid JSON");
    // Valid JSON that is not an object fails the group check, not a separate type error.
    EXPECT_EQ(parse_group_metadata("3").error(), "not a Zarr v3 group");
}

}  // namespace
}  // namespace kiv::zarr
