/*
 * Tests parse_metadata, which takes the raw metadata bytes and either refuses them with one
 * message or returns a Metadata holding the exact text, the derived frame offsets, the variable
 * ids, the grid size and the time unit. Checks run in a fixed order: UTF-8, then JSON syntax, the
 * top-level object, schemaVersion, grid, time axis, and then each variable with its parameter,
 * band, producer and aerosol blocks. Because only the first failure is reported, most cases change
 * one field of a valid version 1, 2 or 3 document and expect one exact message. The run helper
 * checks a table of such edits. Each edit builds a fresh document, serializes it and parses the
 * text.
 */
#include "decode/metadata.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "format/json.hpp"
#include "format/json_parse.hpp"
#include "support/json_text.hpp"

namespace kiv::decode {
namespace {

using Json = json::Value;

// Views the characters as bytes without copying or a terminator, so the text passed is exactly
// what the parser reads.
std::expected<Metadata, std::string> parse_text(std::string_view text) {
    return parse_metadata({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The writer of the test documents cannot emit "-0"; this placeholder string stands for it.
const Json kMinusZero = "<minus zero>";

// The compact form of kMinusZero includes its quotes, so every quoted placeholder becomes a bare
// -0 number. A label equal to the placeholder would be replaced too. The search restarts from the
// start after each change, and this ends because "-0" never contains the placeholder.
std::expected<Metadata, std::string> parse_json(const Json& document) {
    std::string text = json::to_compact_json(document);
    const std::string placeholder = json::to_compact_json(kMinusZero);
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
        text.replace(at, placeholder.size(), "-0");
    }
    return parse_text(text);
}

// The same valid parameter block as the first variable of version3, kept separate so it can be
// placed into version 1 or 2 documents.
Json parameter_block() {
    return kiv::testing::json_value(
        R"({"discipline": 0, "parameterCategory": 0, "parameterNumber": 0,
        "typeOfFirstFixedSurface": 103, "scaleFactorOfFirstFixedSurface": 0,
        "scaledValueOfFirstFixedSurface": 2})");
}

// A valid aerosol block with all eleven fields. The size interval type 255 has all its limits
// null, while the wavelength interval type 0 has both limits present. The tests show this pairing
// is required: limits are null exactly when their interval is 255.
Json aerosol_block() {
    return kiv::testing::json_value(R"({"aerosolType": 62000, "typeOfSizeInterval": 255,
        "scaleFactorOfFirstSize": null, "scaledValueOfFirstSize": null,
        "scaleFactorOfSecondSize": null, "scaledValueOfSecondSize": null,
        "typeOfWavelengthInterval": 0,
        "scaleFactorOfFirstWavelength": 9, "scaledValueOfFirstWavelength": 545,
        "scaleFactorOfSecondWavelength": 9, "scaledValueOfSecondWavelength": 565})");
}

// Exactly five fields, the count the band check demands.
Json band_block() {
    return kiv::testing::json_value(
        R"({"satelliteSeries": 333, "satelliteNumber": 16, "instrumentType": 1,
        "scaleFactorOfCentralWaveNumber": 0, "scaledValueOfCentralWaveNumber": 96154})");
}

// A valid version-3 document with two variables on a uniform axis.
Json version3() {
    // Step 3 from offset 0 over 3 frames gives offsets 0, 3, 6, and the 4 by 3 grid gives a
    // 12-code plane. The second variable, id 7, has a null fixed-surface pair and a statistical
    // processing code, so both optional shapes are covered.
    return kiv::testing::json_value(R"({
        "schemaVersion": 3, "model": "m", "product": "p", "runTime": "2025-03-01T06:00:00Z", "profile": "web",
        "time": {"unitSeconds": 3600, "firstFrameOffset": 0, "frameCount": 3, "frameStep": 3},
        "grid": {"width": 4, "height": 3, "layout": "row-major"},
        "variables": [
            {"numericId": 1, "id": "tmp2m", "label": "T", "unit": "K",
             "parameter": {"discipline": 0, "parameterCategory": 0, "parameterNumber": 0,
                           "typeOfFirstFixedSurface": 103, "scaleFactorOfFirstFixedSurface": 0,
                           "scaledValueOfFirstFixedSurface": 2}},
            {"numericId": 7, "id": "apcp", "label": "P", "unit": "mm",
             "parameter": {"discipline": 0, "parameterCategory": 1, "parameterNumber": 8,
                           "typeOfFirstFixedSurface": 1, "scaleFactorOfFirstFixedSurface": null,
                           "scaledValueOfFirstFixedSurface": null, "typeOfStatisticalProcessing": 1}}
        ]})");
}

// A valid version-1 document (hours, uniform step, no identity blocks).
Json version1() {
    // First hour 6 with step 6 over 4 frames gives offsets 6, 12, 18, 24. The tests show the unit
    // comes out as 3600 seconds.
    return kiv::testing::json_value(R"({
        "schemaVersion": 1,
        "time": {"firstForecastHour": 6, "frameCount": 4, "stepHours": 6},
        "grid": {"width": 2, "height": 2},
        "variables": [{"numericId": 1, "id": "tmp2m"}]})");
}

// A valid version-2 document (hours, listed).
Json version2() {
    // The listed hours 0, 1, 3 are not evenly spaced, which a list requires. firstForecastHour 0
    // matches the first element.
    Json document = version1();
    document["schemaVersion"] = 2;
    document["time"] = kiv::testing::json_value(
        R"({"firstForecastHour": 0, "frameCount": 3, "hours": [0, 1, 3]})");
    return document;
}

Json& first_variable(Json& document) {
    return document["variables"][0];
}
Json& time_of(Json& document) {
    return document["time"];
}

// Serializes and parses the same text, so the stored text must equal the input byte for byte.
TEST(ParseMetadata, ReadsAVersion3Document) {
    const std::string text = json::to_compact_json(version3());
    const auto metadata = parse_text(text);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(std::string(metadata->text.begin(), metadata->text.end()), text);
    EXPECT_EQ(metadata->frame_offsets, (std::vector<std::uint16_t>{0, 3, 6}));
    EXPECT_EQ(metadata->variable_ids, (std::vector<std::uint8_t>{1, 7}));
    EXPECT_EQ(metadata->width, 4u);
    EXPECT_EQ(metadata->height, 3u);
    EXPECT_EQ(metadata->plane_length, 12u);
    EXPECT_EQ(metadata->frame_count, 3u);
    EXPECT_EQ(metadata->unit_seconds, 3600u);
    EXPECT_EQ(metadata->schema_version, 3);
}

TEST(ParseMetadata, ReadsHourAxesOfVersions1And2) {
    const auto uniform = parse_json(version1());
    ASSERT_TRUE(uniform) << uniform.error();
    EXPECT_EQ(uniform->frame_offsets, (std::vector<std::uint16_t>{6, 12, 18, 24}));
    EXPECT_EQ(uniform->unit_seconds, 3600u);
    EXPECT_EQ(uniform->schema_version, 1);

    const auto listed = parse_json(version2());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->frame_offsets, (std::vector<std::uint16_t>{0, 1, 3}));
    EXPECT_EQ(listed->schema_version, 2);
}

// Leading and trailing whitespace around pretty-printed JSON is accepted and kept in the stored
// text.
TEST(ParseMetadata, KeepsTheTextExactlyAsRead) {
    const std::string text = "  \n" + json::to_pretty_json(version1()) + "\n\t ";
    const auto metadata = parse_text(text);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(std::string(metadata->text.begin(), metadata->text.end()), text);
}

// `name` labels the failing case in test output, `text` is fed raw to the parser, and `message` is
// the exact error expected.
struct TextCase {
    const char* name;
    std::string text;
    const char* message;
};

// UTF-8 validity is checked before JSON syntax, since each malformed-byte case gets the UTF-8
// message. The byte order mark passes that check but the JSON parser refuses it. A number too
// large for a double is a JSON failure, not a value. Any valid JSON other than an object gets the
// last message.
TEST(ParseMetadata, RefusesBytesThatAreNotAJsonObject) {
    const TextCase cases[] = {
        {"invalid lead byte", "{\"a\": \"\xff\"}", "metadata is not UTF-8"},
        {"truncated sequence", "{\"a\": \"\xc3\"}", "metadata is not UTF-8"},
        {"overlong slash", "{\"a\": \"\xc0\xaf\"}", "metadata is not UTF-8"},
        {"surrogate", "{\"a\": \"\xed\xa0\x80\"}", "metadata is not UTF-8"},
        {"above U+10FFFF", "{\"a\": \"\xf4\x90\x80\x80\"}", "metadata is not UTF-8"},
        {"empty", "", "metadata is not valid JSON"},
        {"trailing text", "{} x", "metadata is not valid JSON"},
        {"unclosed", "{\"schemaVersion\": 3", "metadata is not valid JSON"},
        {"byte order mark", "\xef\xbb\xbf{}", "metadata is not valid JSON"},
        {"number overflowing a double", "{\"a\": 1e400}", "metadata is not valid JSON"},
        {"array", "[]", "metadata must be a JSON object"},
        {"string", "\"{}\"", "metadata must be a JSON object"},
        {"null", "null", "metadata must be a JSON object"},
    };
    // ASSERT_FALSE ends the test at the first text that is wrongly accepted, and later cases are
    // not run.
    for (const auto& c : cases) {
        const auto result = parse_text(c.text);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.message) << c.name;
    }
}

// Multibyte characters in a string value are accepted.
TEST(ParseMetadata, AcceptsMultibyteCharactersInStrings) {
    Json document = version3();
    first_variable(document)["label"] = "Température 😀";
    EXPECT_TRUE(parse_json(document));
}

// `document` is a factory, so each case builds a new document and no edit leaks into another case.
struct EditCase {
    const char* name;
    std::function<Json()> document;
    const char* message;  // nullptr: accepted
};

// Takes the document by value, so the caller's base is edited only in its copy.
Json edited(Json document, const std::function<void(Json&)>& edit) {
    edit(document);
    return document;
}

// Captures the edit by value, so the returned factory outlives the caller's temporary lambda. v1
// and v2 below do the same for their bases.
std::function<Json()> v3(std::function<void(Json&)> edit) {
    return [edit] { return edited(version3(), edit); };
}
std::function<Json()> v1(std::function<void(Json&)> edit) {
    return [edit] { return edited(version1(), edit); };
}
std::function<Json()> v2(std::function<void(Json&)> edit) {
    return [edit] { return edited(version2(), edit); };
}

// For an expected acceptance, the refusal text is printed. For an expected refusal, ASSERT_FALSE
// returns from run only, and the remaining cases in the table are skipped.
void run(const std::vector<EditCase>& cases) {
    for (const auto& c : cases) {
        const auto result = parse_json(c.document());
        if (c.message == nullptr) {
            EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.message) << c.name;
        }
    }
}

// Only the integers 1, 2 and 3 are accepted: 3.0 and "3" fail like 0 and 4. A stepped hour axis
// must declare 1 and a listed one 2, because a higher version than needed is refused. Declaring 3
// over an hour axis fails in the time block, because the version 3 time block refuses the hour
// keys.
TEST(ParseMetadata, ChecksTheSchemaVersion) {
    run({
        {"missing", v3([](Json& d) { d.erase("schemaVersion"); }),
         "unsupported metadata schemaVersion"},
        {"zero", v3([](Json& d) { d["schemaVersion"] = 0; }), "unsupported metadata schemaVersion"},
        {"four", v3([](Json& d) { d["schemaVersion"] = 4; }), "unsupported metadata schemaVersion"},
        {"float", v3([](Json& d) { d["schemaVersion"] = 3.0; }),
         "unsupported metadata schemaVersion"},
        {"string", v3([](Json& d) { d["schemaVersion"] = "3"; }),
         "unsupported metadata schemaVersion"},
        {"version 2 for a stepped hour axis", v1([](Json& d) { d["schemaVersion"] = 2; }),
         "metadata declares a schemaVersion other than the lowest it needs"},
        {"version 1 for a listed hour axis", v2([](Json& d) { d["schemaVersion"] = 1; }),
         "metadata declares a schemaVersion other than the lowest it needs"},
        {"version 3 with an hour axis", v1([](Json& d) { d["schemaVersion"] = 3; }),
         "metadata time block has an unknown field"},
    });
}

// Any width or height that is not a plain unsigned integer gets the "missing" message: negative,
// 4.0, 4e0, or 2^64. Zero is caught separately. 8192 by 8192 is 67108864 codes and is the largest
// plane accepted. The 2^32 by 2^32 case shows the product is not allowed to wrap, since 2^64 wraps
// to 0 in 64 bits and would otherwise pass.
TEST(ParseMetadata, ChecksTheGrid) {
    // Builds a version 3 factory that overwrites both dimensions with arbitrary JSON values,
    // including out-of-range and non-integer ones.
    auto grid = [](Json width, Json height) {
        return v3([=](Json& d) {
            d["grid"]["width"] = width;
            d["grid"]["height"] = height;
        });
    };
    run({
        {"missing", v3([](Json& d) { d.erase("grid"); }), "metadata grid missing"},
        {"not an object", v3([](Json& d) { d["grid"] = Json::array({4, 3}); }),
         "metadata grid missing"},
        {"width missing", v3([](Json& d) { d["grid"].erase("width"); }), "grid width missing"},
        {"width negative", grid(-4, 3), "grid width missing"},
        {"width float", grid(4.0, 3), "grid width missing"},
        {"width exponent", grid(kiv::testing::json_value("4e0"), 3), "grid width missing"},
        {"width above u64", grid(kiv::testing::json_value("18446744073709551616"), 1),
         "grid width missing"},
        {"height missing", v3([](Json& d) { d["grid"].erase("height"); }), "grid height missing"},
        {"height string", grid(4, "3"), "grid height missing"},
        {"width zero", grid(0, 3), "grid dimensions must be positive"},
        {"height zero", grid(3, 0), "grid dimensions must be positive"},
        {"exactly the limit", grid(8192, 8192), nullptr},
        {"one column beyond", grid(8193, 8192), "grid exceeds the plane safety limit"},
        {"product overflows 64 bits", grid(std::uint64_t{1} << 32, std::uint64_t{1} << 32),
         "grid exceeds the plane safety limit"},
        {"width beyond u32", grid(std::uint64_t{1} << 32, 1),
         "grid exceeds the plane safety limit"},
        {"unknown keys ignored", v3([](Json& d) { d["grid"]["colour"] = Json::array(); }), nullptr},
    });
}

// frameCount must be an integer from 1 to 65535. 3.0 is refused like a missing value.
TEST(ParseMetadata, ChecksTheFrameCount) {
    run({
        {"time missing", v3([](Json& d) { d.erase("time"); }), "metadata time missing"},
        {"time not an object", v3([](Json& d) { d["time"] = 3; }), "metadata time missing"},
        {"frameCount missing", v3([](Json& d) { time_of(d).erase("frameCount"); }),
         "metadata frameCount is invalid"},
        {"frameCount zero", v3([](Json& d) { time_of(d)["frameCount"] = 0; }),
         "metadata frameCount is invalid"},
        {"frameCount 65536", v3([](Json& d) { time_of(d)["frameCount"] = 65536; }),
         "metadata frameCount is invalid"},
        {"frameCount float", v3([](Json& d) { time_of(d)["frameCount"] = 3.0; }),
         "metadata frameCount is invalid"},
    });
}

// Replaces the whole time block with the given JSON text, for cases where fields interact.
std::function<Json()> v3_time(const char* time) {
    return v3([time](Json& d) { d["time"] = kiv::testing::json_value(time); });
}

// unitSeconds must divide 3600 and be at most 3600, so 7 and 7200 fail. firstFrameOffset must be
// an integer from 0 to 65535, and -0 is refused. Exactly one of frameStep and frameOffsets must be
// present. Stepped offsets must end at 65534 or below: 65532+2×1=65534 passes and 65533+2=65535
// fails. The largest inputs, 65535+65534×65535, are refused the same way rather than wrapping.
TEST(ParseMetadata, ChecksTheVersion3Axis) {
    // A list must not be evenly spaced, and one or two frames always are, so [5] and [0, 7] fail.
    // The unit must be the coarsest that fits. Offsets 0, 2, 6 in half hours are all even, so
    // hours would serve and the case fails. 0, 3, 4 has odd values and needs half hours. A lone
    // offset 0 fits any unit, so only 3600 is accepted for it. Seconds offsets 0, 1 need the
    // one-second unit.
    run({
        {"unknown key", v3([](Json& d) { time_of(d)["zone"] = "UTC"; }),
         "metadata time block has an unknown field"},
        {"unit missing", v3([](Json& d) { time_of(d).erase("unitSeconds"); }),
         "metadata unitSeconds must be a whole divisor of 3600"},
        {"unit zero",
         v3_time(R"({"unitSeconds": 0, "firstFrameOffset": 0, "frameCount": 1, "frameStep": 1})"),
         "metadata unitSeconds must be a whole divisor of 3600"},
        {"unit not a divisor",
         v3_time(R"({"unitSeconds": 7, "firstFrameOffset": 0, "frameCount": 1, "frameStep": 1})"),
         "metadata unitSeconds must be a whole divisor of 3600"},
        {"unit above an hour",
         v3_time(
             R"({"unitSeconds": 7200, "firstFrameOffset": 0, "frameCount": 1, "frameStep": 1})"),
         "metadata unitSeconds must be a whole divisor of 3600"},
        {"first offset missing", v3([](Json& d) { time_of(d).erase("firstFrameOffset"); }),
         "metadata firstFrameOffset is invalid"},
        {"first offset negative", v3([](Json& d) { time_of(d)["firstFrameOffset"] = -1; }),
         "metadata firstFrameOffset is invalid"},
        {"first offset minus zero",
         v3([](Json& d) { time_of(d)["firstFrameOffset"] = kMinusZero; }),
         "metadata firstFrameOffset is invalid"},
        {"first offset 65536", v3([](Json& d) { time_of(d)["firstFrameOffset"] = 65536; }),
         "metadata firstFrameOffset is invalid"},
        {"neither step nor list", v3([](Json& d) { time_of(d).erase("frameStep"); }),
         "metadata time must declare exactly one of frameStep and frameOffsets"},
        {"both step and list",
         v3([](Json& d) { time_of(d)["frameOffsets"] = Json::array({0, 1, 3}); }),
         "metadata time must declare exactly one of frameStep and frameOffsets"},
        {"step zero", v3([](Json& d) { time_of(d)["frameStep"] = 0; }),
         "metadata frameStep is invalid"},
        {"step null", v3([](Json& d) { time_of(d)["frameStep"] = nullptr; }),
         "metadata frameStep is invalid"},
        {"step ends at 65534",
         v3_time(
             R"({"unitSeconds": 3600, "firstFrameOffset": 65532, "frameCount": 3, "frameStep": 1})"),
         nullptr},
        {"step ends at 65535",
         v3_time(
             R"({"unitSeconds": 3600, "firstFrameOffset": 65533, "frameCount": 3, "frameStep": 1})"),
         "frame offsets exceed the u16 range"},
        {"largest step and count",
         v3_time(
             R"({"unitSeconds": 3600, "firstFrameOffset": 65535, "frameCount": 65535, "frameStep": 65535})"),
         "frame offsets exceed the u16 range"},
        {"single frame stepped",
         v3_time(
             R"({"unitSeconds": 3600, "firstFrameOffset": 5, "frameCount": 1, "frameStep": 1})"),
         nullptr},
        {"single frame listed",
         v3_time(
             R"({"unitSeconds": 3600, "firstFrameOffset": 5, "frameCount": 1, "frameOffsets": [5]})"),
         "a uniform axis must be encoded as a step"},
        {"two frames listed",
         v3_time(
             R"({"unitSeconds": 3600, "firstFrameOffset": 0, "frameCount": 2, "frameOffsets": [0, 7]})"),
         "a uniform axis must be encoded as a step"},
        {"uniform list",
         v3_time(
             R"({"unitSeconds": 3600, "firstFrameOffset": 0, "frameCount": 3, "frameOffsets": [0, 2, 4]})"),
         "a uniform axis must be encoded as a step"},
        {"hours listed",
         v3_time(
             R"({"unitSeconds": 3600, "firstFrameOffset": 0, "frameCount": 3, "frameOffsets": [0, 1, 3]})"),
         nullptr},
        {"half hours too fine",
         v3_time(
             R"({"unitSeconds": 1800, "firstFrameOffset": 0, "frameCount": 3, "frameOffsets": [0, 2, 6]})"),
         "metadata unitSeconds is finer than the axis needs"},
        {"half hours needed",
         v3_time(
             R"({"unitSeconds": 1800, "firstFrameOffset": 0, "frameCount": 3, "frameOffsets": [0, 3, 4]})"),
         nullptr},
        {"stepped half hours too fine",
         v3_time(
             R"({"unitSeconds": 1800, "firstFrameOffset": 0, "frameCount": 3, "frameStep": 2})"),
         "metadata unitSeconds is finer than the axis needs"},
        {"a lone zero offset in seconds",
         v3_time(R"({"unitSeconds": 1, "firstFrameOffset": 0, "frameCount": 1, "frameStep": 1})"),
         "metadata unitSeconds is finer than the axis needs"},
        {"a lone zero offset in hours",
         v3_time(
             R"({"unitSeconds": 3600, "firstFrameOffset": 0, "frameCount": 1, "frameStep": 1})"),
         nullptr},
        {"seconds",
         v3_time(R"({"unitSeconds": 1, "firstFrameOffset": 0, "frameCount": 2, "frameStep": 1})"),
         nullptr},
    });
}

// Builds a version 3 time block in hours with the given first offset and count. The frameOffsets
// value is parsed from text, so it can be any JSON, such as an object or a float.
std::function<Json()> listed(const char* offsets, int first = 0, int count = 3) {
    return v3([=](Json& d) {
        d["time"] = Json::object(
            {{"unitSeconds", 3600}, {"firstFrameOffset", first}, {"frameCount", count}});
        d["time"]["frameOffsets"] = kiv::testing::json_value(offsets);
    });
}

// The list must be an array whose length equals frameCount, holding integers below 65535, in
// strictly increasing order, and starting at firstFrameOffset. The "first bad element decides"
// pair shows elements are checked in order, each for its type and against the one before it. In
// [0, 0, 1.5] the repeat is found before the float. In [0, "1", 0] the string is found before the
// decrease. [1, 2, 4] is valid in form and fails only the start check.
TEST(ParseMetadata, ChecksAListedAxis) {
    run({
        {"not an array", listed(R"({"0": 0})"), "metadata listed time axis is invalid"},
        {"too short", listed("[0, 1]"), "metadata listed time axis is invalid"},
        {"too long", listed("[0, 1, 3, 4]"), "metadata listed time axis is invalid"},
        {"float element", listed("[0, 1.0, 3]"), "metadata listed time axis is invalid"},
        {"negative element", listed("[0, -1, 3]"), "metadata listed time axis is invalid"},
        {"ends at 65535", listed("[0, 1, 65535]"), "metadata listed time axis is invalid"},
        {"ends at 65534", listed("[0, 1, 65534]"), nullptr},
        {"repeated", listed("[0, 1, 1]"), "metadata listed time axis must be strictly increasing"},
        {"decreasing", listed("[0, 3, 1]"),
         "metadata listed time axis must be strictly increasing"},
        {"first bad element decides", listed("[0, 0, 1.5]"),
         "metadata listed time axis must be strictly increasing"},
        {"first bad element decides, other way", listed("[0, \"1\", 0]"),
         "metadata listed time axis is invalid"},
        {"wrong first", listed("[1, 2, 4]"),
         "metadata listed time axis must begin with the declared first offset"},
    });
}

// Any of the version 3 time keys (unitSeconds, frameStep, frameOffsets, firstFrameOffset) in a
// version 1 or 2 document gets the same message. firstForecastHour and stepHours must be
// non-negative and positive integers. A step of 30000 from hour 6 over 4 frames ends at
// 6+3×30000=90006, beyond the u16 range. Hour axes obey the same rules as version 3 for one-of,
// evenly spaced lists and the start offset. Unlike the version 3 block, they ignore unknown keys.
TEST(ParseMetadata, ChecksHourAxes) {
    run({
        {"version-3 key in version 1", v1([](Json& d) { time_of(d)["unitSeconds"] = 3600; }),
         "a unit-neutral time axis requires schemaVersion 3"},
        {"frameStep in version 1", v1([](Json& d) { time_of(d)["frameStep"] = 6; }),
         "a unit-neutral time axis requires schemaVersion 3"},
        {"frameOffsets in version 2",
         v2([](Json& d) { time_of(d)["frameOffsets"] = Json::array({0, 1, 3}); }),
         "a unit-neutral time axis requires schemaVersion 3"},
        {"firstFrameOffset in version 2", v2([](Json& d) { time_of(d)["firstFrameOffset"] = 0; }),
         "a unit-neutral time axis requires schemaVersion 3"},
        {"first hour missing", v1([](Json& d) { time_of(d).erase("firstForecastHour"); }),
         "metadata firstForecastHour is invalid"},
        {"first hour negative", v1([](Json& d) { time_of(d)["firstForecastHour"] = -6; }),
         "metadata firstForecastHour is invalid"},
        {"step zero", v1([](Json& d) { time_of(d)["stepHours"] = 0; }),
         "metadata stepHours is invalid"},
        {"step string", v1([](Json& d) { time_of(d)["stepHours"] = "6"; }),
         "metadata stepHours is invalid"},
        {"step overruns", v1([](Json& d) { time_of(d)["stepHours"] = 30000; }),
         "frame offsets exceed the u16 range"},
        {"both", v1([](Json& d) { time_of(d)["hours"] = Json::array({6, 12, 18, 24}); }),
         "metadata time must declare exactly one of stepHours and hours"},
        {"neither", v1([](Json& d) { time_of(d).erase("stepHours"); }),
         "metadata time must declare exactly one of stepHours and hours"},
        {"uniform hours", v2([](Json& d) { time_of(d)["hours"] = Json::array({0, 1, 2}); }),
         "a uniform axis must be encoded as a step"},
        {"hours with wrong start", v2([](Json& d) { time_of(d)["firstForecastHour"] = 1; }),
         "metadata listed time axis must begin with the declared first offset"},
        {"unknown time keys ignored", v1([](Json& d) { time_of(d)["zone"] = "UTC"; }), nullptr},
    });
}

// variables must be a non-empty array. A non-object element is reported as an invalid numericId,
// and here it is the third element, after two valid ones. numericId must be an integer from 1 to
// 255, and id must be a string. Setting the first id to 7 collides with the second variable.
// Unknown keys, including quantization, are ignored at both the variable and top level.
TEST(ParseMetadata, ChecksVariables) {
    // Returns a version 3 factory that sets the first variable's numericId to the given JSON
    // value.
    auto numeric_id = [](Json id) {
        return v3([=](Json& d) { first_variable(d)["numericId"] = id; });
    };
    run({
        {"missing", v3([](Json& d) { d.erase("variables"); }), "metadata variables missing"},
        {"object", v3([](Json& d) { d["variables"] = Json::object(); }),
         "metadata variables missing"},
        {"empty", v3([](Json& d) { d["variables"] = Json::array(); }),
         "metadata must declare at least one variable"},
        {"element not an object", v3([](Json& d) { d["variables"].push_back(1); }),
         "variable numericId is invalid"},
        {"numericId missing", v3([](Json& d) { first_variable(d).erase("numericId"); }),
         "variable numericId is invalid"},
        {"numericId 0", numeric_id(0), "variable numericId is invalid"},
        {"numericId 256", numeric_id(256), "variable numericId is invalid"},
        {"numericId 1.0", numeric_id(1.0), "variable numericId is invalid"},
        {"numericId \"1\"", numeric_id("1"), "variable numericId is invalid"},
        {"numericId -1", numeric_id(-1), "variable numericId is invalid"},
        {"numericId 255", numeric_id(255), nullptr},
        {"id missing", v3([](Json& d) { first_variable(d).erase("id"); }),
         "variable id is invalid"},
        {"id number", v3([](Json& d) { first_variable(d)["id"] = 1; }), "variable id is invalid"},
        {"duplicate numericId", numeric_id(7), "duplicate variable numericId"},
        {"unknown keys ignored", v3([](Json& d) { first_variable(d)["colour"] = "red"; }), nullptr},
        {"quantization not read", v3([](Json& d) { first_variable(d)["quantization"] = 5; }),
         nullptr},
        {"unknown top-level keys ignored", v3([](Json& d) { d["extra"] = Json::array({1}); }),
         nullptr},
    });
}

// The first variable has a bad parameter code and the second repeats id 1, and the parameter error
// is reported. So each variable is fully checked before the next, and the duplicate is never
// reached.
TEST(ParseMetadata, ReportsTheFirstFailingVariable) {
    Json document = version3();
    first_variable(document)["parameter"]["discipline"] = 256;
    document["variables"][1]["numericId"] = 1;
    const auto result = parse_json(document);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "metadata parameter code is invalid");
}

// Edits the first variable's parameter block in place within a version 3 document.
std::function<Json()> parameter(std::function<void(Json&)> edit) {
    return v3([edit](Json& d) { edit(first_variable(d)["parameter"]); });
}

// A parameter block, even a null one, is refused below version 3, and version 3 needs a non-null
// block on every variable. Unknown keys are refused. The codes are required integers from 0 to
// 255, and null is not allowed. Both fixed-surface keys must exist, and they are both null or both
// numbers. The scale factor runs from -127 to 127, and the scaled value from 0 to 4294967294.
// typeOfStatisticalProcessing is optional, may be null, and otherwise must be 0 to 255.
TEST(ParseMetadata, ChecksTheParameterBlock) {
    run({
        {"in version 1", v1([](Json& d) { first_variable(d)["parameter"] = parameter_block(); }),
         "a GRIB2 parameter block requires schemaVersion 3"},
        {"null in version 2", v2([](Json& d) { first_variable(d)["parameter"] = nullptr; }),
         "a GRIB2 parameter block requires schemaVersion 3"},
        {"missing in version 3", v3([](Json& d) { first_variable(d).erase("parameter"); }),
         "schemaVersion 3 requires a parameter block on every variable"},
        {"null in version 3", v3([](Json& d) { first_variable(d)["parameter"] = nullptr; }),
         "schemaVersion 3 requires a parameter block on every variable"},
        {"unknown key", parameter([](Json& p) { p["level"] = 2; }),
         "metadata parameter block has an unknown field"},
        {"discipline missing", parameter([](Json& p) { p.erase("discipline"); }),
         "metadata parameter code is invalid"},
        {"category 256", parameter([](Json& p) { p["parameterCategory"] = 256; }),
         "metadata parameter code is invalid"},
        {"number negative", parameter([](Json& p) { p["parameterNumber"] = -1; }),
         "metadata parameter code is invalid"},
        {"surface type null", parameter([](Json& p) { p["typeOfFirstFixedSurface"] = nullptr; }),
         "metadata parameter code is invalid"},
        {"scale factor absent",
         parameter([](Json& p) { p.erase("scaleFactorOfFirstFixedSurface"); }),
         "metadata parameter fixed surface value is incomplete"},
        {"scaled value absent",
         parameter([](Json& p) { p.erase("scaledValueOfFirstFixedSurface"); }),
         "metadata parameter fixed surface value is incomplete"},
        {"one null", parameter([](Json& p) { p["scaleFactorOfFirstFixedSurface"] = nullptr; }),
         "metadata parameter fixed surface must be wholly present or wholly null"},
        {"scale factor -127",
         parameter([](Json& p) { p["scaleFactorOfFirstFixedSurface"] = -127; }), nullptr},
        {"scale factor -128",
         parameter([](Json& p) { p["scaleFactorOfFirstFixedSurface"] = -128; }),
         "metadata parameter scaleFactorOfFirstFixedSurface is invalid"},
        {"scale factor 128", parameter([](Json& p) { p["scaleFactorOfFirstFixedSurface"] = 128; }),
         "metadata parameter scaleFactorOfFirstFixedSurface is invalid"},
        {"scale factor float",
         parameter([](Json& p) { p["scaleFactorOfFirstFixedSurface"] = 1.5; }),
         "metadata parameter scaleFactorOfFirstFixedSurface is invalid"},
        {"scaled value 4294967294",
         parameter([](Json& p) { p["scaledValueOfFirstFixedSurface"] = 4294967294u; }), nullptr},
        {"scaled value missing marker",
         parameter([](Json& p) { p["scaledValueOfFirstFixedSurface"] = 4294967295u; }),
         "metadata parameter scaledValueOfFirstFixedSurface is invalid"},
        {"scaled value negative",
         parameter([](Json& p) { p["scaledValueOfFirstFixedSurface"] = -2; }),
         "metadata parameter scaledValueOfFirstFixedSurface is invalid"},
        {"statistics null", parameter([](Json& p) { p["typeOfStatisticalProcessing"] = nullptr; }),
         nullptr},
        {"statistics 256", parameter([](Json& p) { p["typeOfStatisticalProcessing"] = 256; }),
         "metadata parameter typeOfStatisticalProcessing is invalid"},
        {"statistics string", parameter([](Json& p) { p["typeOfStatisticalProcessing"] = "avg"; }),
         "metadata parameter typeOfStatisticalProcessing is invalid"},
    });
}

// Places a band block, built from the valid one and then edited, on the first variable of a
// version 3 document.
std::function<Json()> band(std::function<void(Json&)> edit) {
    return v3([edit](Json& d) {
        Json block = band_block();
        edit(block);
        first_variable(d)["band"] = block;
    });
}

// The band must be an object with exactly five keys, counted before names are checked. A renamed
// key keeps the count at five and fails as an invalid field. satelliteSeries must fit below 65536.
// A scale factor of -1 passes and 200 fails. A scaled wave number of 4294967295 fails.
TEST(ParseMetadata, ChecksTheBandBlock) {
    run({
        {"valid", band([](Json&) {}), nullptr},
        {"in version 1", v1([](Json& d) { first_variable(d)["band"] = band_block(); }),
         "a band block requires schemaVersion 3"},
        {"not an object", v3([](Json& d) { first_variable(d)["band"] = Json::array(); }),
         "metadata band must be an object"},
        {"null", v3([](Json& d) { first_variable(d)["band"] = nullptr; }),
         "metadata band must be an object"},
        {"four keys", band([](Json& b) { b.erase("instrumentType"); }),
         "metadata band block must carry exactly its five fields"},
        {"six keys", band([](Json& b) { b["extra"] = 0; }),
         "metadata band block must carry exactly its five fields"},
        {"renamed key", band([](Json& b) {
             b.erase("instrumentType");
             b["instrument"] = 1;
         }),
         "metadata band field is invalid"},
        {"series 65536", band([](Json& b) { b["satelliteSeries"] = 65536; }),
         "metadata band field is invalid"},
        {"scale factor -1", band([](Json& b) { b["scaleFactorOfCentralWaveNumber"] = -1; }),
         nullptr},
        {"scale factor 200", band([](Json& b) { b["scaleFactorOfCentralWaveNumber"] = 200; }),
         "metadata band field is invalid"},
        {"wave number missing marker",
         band([](Json& b) { b["scaledValueOfCentralWaveNumber"] = 4294967295u; }),
         "metadata band field is invalid"},
    });
}

// Sets the first variable's producer to any JSON value, so non-object blocks can be tested.
std::function<Json()> producer(Json block) {
    return v3([block](Json& d) { first_variable(d)["producer"] = block; });
}

// The producer must be an object with exactly two keys. The count is checked first, then id, then
// version, so a renamed key gives that field's message. Going by the cases, id is a non-empty
// string that starts with a lowercase ASCII letter and continues with lowercase letters or digits.
// version must be a non-empty string.
TEST(ParseMetadata, ChecksTheProducerBlock) {
    // Builds a producer with the given id and a fixed valid version, so only the id varies.
    auto with_id = [](Json id) { return producer(Json::object({{"id", id}, {"version", "1.2"}})); };
    run({
        {"abc2", with_id("abc2"), nullptr},
        {"single letter", with_id("a"), nullptr},
        {"in version 2", v2([](Json& d) {
             first_variable(d)["producer"] = Json::object({{"id", "a"}, {"version", "1"}});
         }),
         "a producer block requires schemaVersion 3"},
        {"not an object", producer("a"), "metadata producer must be an object"},
        {"one key", producer(Json::object({{"id", "a"}})),
         "metadata producer block must carry exactly id and version"},
        {"three keys", producer(Json::object({{"id", "a"}, {"version", "1"}, {"x", 1}})),
         "metadata producer block must carry exactly id and version"},
        {"starts with a digit", with_id("2abc"), "metadata producer id is invalid"},
        {"uppercase", with_id("Abc"), "metadata producer id is invalid"},
        {"hyphen", with_id("a-b"), "metadata producer id is invalid"},
        {"empty", with_id(""), "metadata producer id is invalid"},
        {"non-ASCII", with_id("aé"), "metadata producer id is invalid"},
        {"number", with_id(1), "metadata producer id is invalid"},
        {"id key renamed", producer(Json::object({{"name", "a"}, {"version", "1"}})),
         "metadata producer id is invalid"},
        {"empty version", producer(Json::object({{"id", "a"}, {"version", ""}})),
         "metadata producer version is invalid"},
        {"numeric version", producer(Json::object({{"id", "a"}, {"version", 1}})),
         "metadata producer version is invalid"},
        {"version key renamed", producer(Json::object({{"id", "a"}, {"release", "1"}})),
         "metadata producer version is invalid"},
    });
}

// Places an edited copy of the valid aerosol block on the first variable of a version 3 document.
std::function<Json()> aerosol(std::function<void(Json&)> edit) {
    return v3([edit](Json& d) {
        Json block = aerosol_block();
        edit(block);
        first_variable(d)["aerosol"] = block;
    });
}

// The block must carry exactly eleven keys. A renamed limit key keeps the count and fails as
// incomplete. The three type fields are required integers, at most 65535 for aerosolType and 255
// for the interval types. Each limit pair is both null or both set, and null exactly when its
// interval type is 255. The last case breaks a wavelength pair and also gives the size interval a
// real type while its limits stay null. The size mismatch is reported, so the size interval is
// checked before the wavelength one.
TEST(ParseMetadata, ChecksTheAerosolBlock) {
    run({
        {"size missing, wavelength given", aerosol([](Json&) {}), nullptr},
        {"in version 1", v1([](Json& d) { first_variable(d)["aerosol"] = aerosol_block(); }),
         "an aerosol block requires schemaVersion 3"},
        {"not an object", v3([](Json& d) { first_variable(d)["aerosol"] = 1; }),
         "metadata aerosol must be an object"},
        {"ten keys", aerosol([](Json& a) { a.erase("aerosolType"); }),
         "metadata aerosol block must carry exactly its eleven fields"},
        {"twelve keys", aerosol([](Json& a) { a["x"] = nullptr; }),
         "metadata aerosol block must carry exactly its eleven fields"},
        {"type renamed", aerosol([](Json& a) {
             a.erase("aerosolType");
             a["type"] = 1;
         }),
         "metadata aerosol type field is invalid"},
        {"type 65536", aerosol([](Json& a) { a["aerosolType"] = 65536; }),
         "metadata aerosol type field is invalid"},
        {"size type 256", aerosol([](Json& a) { a["typeOfSizeInterval"] = 256; }),
         "metadata aerosol type field is invalid"},
        {"wavelength type null", aerosol([](Json& a) { a["typeOfWavelengthInterval"] = nullptr; }),
         "metadata aerosol type field is invalid"},
        {"limit key renamed", aerosol([](Json& a) {
             a.erase("scaledValueOfSecondSize");
             a["scaledValueOfThirdSize"] = nullptr;
         }),
         "metadata aerosol limit is incomplete"},
        {"half null", aerosol([](Json& a) { a["scaleFactorOfFirstWavelength"] = nullptr; }),
         "metadata aerosol limit must be wholly present or wholly null"},
        {"size limit given while missing", aerosol([](Json& a) {
             a["scaleFactorOfFirstSize"] = 0;
             a["scaledValueOfFirstSize"] = 1;
         }),
         "metadata aerosol limit must be null exactly when its interval is missing"},
        {"second size limit given while missing", aerosol([](Json& a) {
             a["scaleFactorOfSecondSize"] = 0;
             a["scaledValueOfSecondSize"] = 1;
         }),
         "metadata aerosol limit must be null exactly when its interval is missing"},
        {"wavelength limit null while present", aerosol([](Json& a) {
             a["scaleFactorOfSecondWavelength"] = nullptr;
             a["scaledValueOfSecondWavelength"] = nullptr;
         }),
         "metadata aerosol limit must be null exactly when its interval is missing"},
        {"scale factor -128", aerosol([](Json& a) { a["scaleFactorOfFirstWavelength"] = -128; }),
         "metadata aerosol scale factor is invalid"},
        {"scale factor string", aerosol([](Json& a) { a["scaleFactorOfSecondWavelength"] = "9"; }),
         "metadata aerosol scale factor is invalid"},
        {"scaled value missing marker",
         aerosol([](Json& a) { a["scaledValueOfFirstWavelength"] = 4294967295u; }),
         "metadata aerosol scaled value is invalid"},
        {"scaled value float", aerosol([](Json& a) { a["scaledValueOfSecondWavelength"] = 565.0; }),
         "metadata aerosol scaled value is invalid"},
        {"size checked before wavelength", aerosol([](Json& a) {
             a["scaleFactorOfFirstWavelength"] = nullptr;
             a["typeOfSizeInterval"] = 0;
         }),
         "metadata aerosol limit must be null exactly when its interval is missing"},
    });
}

// Setting a block to the number 1 makes it invalid. The message shows which block is checked
// first: band before producer, producer before aerosol, and parameter before band. A non-object
// parameter is reported as missing.
TEST(ParseMetadata, ChecksBlocksInOrderParameterBandProducerAerosol) {
    // Sets each named block on the first variable to 1 in a version 3 document.
    auto broken = [](std::initializer_list<const char*> blocks) {
        return v3([blocks](Json& d) {
            for (const char* block : blocks) first_variable(d)[block] = 1;
        });
    };
    run({
        {"band before producer", broken({"band", "producer", "aerosol"}),
         "metadata band must be an object"},
        {"producer before aerosol", broken({"producer", "aerosol"}),
         "metadata producer must be an object"},
        {"parameter first", broken({"parameter", "band"}),
         "schemaVersion 3 requires a parameter block on every variable"},
    });
}

// The inserted schemaVersion 3 comes before the document's own 1, and 1 wins. The producer with id
// twice is accepted, so its two distinct keys meet the exactly-two rule, and the later value "b"
// is a valid id.
TEST(ParseMetadata, KeepsTheLastOfRepeatedKeys) {
    // A repeated key keeps its last value (and a block's key count counts it once).
    std::string text = json::to_compact_json(version1());
    // Position 1 is just after the opening brace of the compact text.
    text.insert(1, R"("schemaVersion": 3, )");
    const auto repeated_before = parse_text(text);
    ASSERT_TRUE(repeated_before) << repeated_before.error();
    EXPECT_EQ(repeated_before->schema_version, 1);

    // Inserts the producer right after the first variable's id, inside that variable's object.
    std::string producer_text = json::to_compact_json(version3());
    const std::string anchor = R"("id":"tmp2m",)";
    producer_text.insert(producer_text.find(anchor) + anchor.size(),
                         R"("producer":{"id":"a","id":"b","version":"1"},)");
    EXPECT_TRUE(parse_text(producer_text));
}

// Numbers outside every integer type, like 1e30 or -99999999999999999999, still parse as JSON and
// fail only as the field they sit in. The same holds at the limits of the u64 and i64 types. A
// scale factor of -0 is refused like any other non-integer.
TEST(ParseMetadata, RefusesHugeAndNegativeNumbersWithoutFailingOtherwise) {
    run({
        {"numericId beyond u64",
         v3([](Json& d) { first_variable(d)["numericId"] = kiv::testing::json_value("1e30"); }),
         "variable numericId is invalid"},
        {"numericId beyond i64", v3([](Json& d) {
             first_variable(d)["numericId"] = kiv::testing::json_value("-99999999999999999999");
         }),
         "variable numericId is invalid"},
        {"frameCount u64 max", v3([](Json& d) { time_of(d)["frameCount"] = UINT64_MAX; }),
         "metadata frameCount is invalid"},
        {"scale factor i64 min", parameter([](Json& p) {
             p["scaleFactorOfFirstFixedSurface"] = std::numeric_limits<std::int64_t>::min();
         }),
         "metadata parameter scaleFactorOfFirstFixedSurface is invalid"},
        {"scale factor u64 max",
         parameter([](Json& p) { p["scaleFactorOfFirstFixedSurface"] = UINT64_MAX; }),
         "metadata parameter scaleFactorOfFirstFixedSurface is invalid"},
        {"scale factor minus zero",
         parameter([](Json& p) { p["scaleFactorOfFirstFixedSurface"] = kMinusZero; }),
         "metadata parameter scaleFactorOfFirstFixedSurface is invalid"},
    });
}

// The first case, one level short of the bound, parses, and its content is then refused for
// lacking a grid. That shows nesting alone does not fail a document below the bound.
TEST(ParseMetadata, NestingIsBoundedNotFatal) {
    // Builds a version 3 object holding `depth` nested empty arrays. With the enclosing object,
    // the text nests `depth` plus one levels.
    const auto nested = [](std::size_t depth) {
        return "{\"schemaVersion\": 3, \"x\": " + std::string(depth, '[') +
               std::string(depth, ']') + "}";
    };
    // Up to the bound the text is JSON and the document fails on its content;
    // beyond it the text is refused as JSON, however deep it goes.
    EXPECT_EQ(parse_text(nested(json::kMaxDepth - 1)).error(), "metadata grid missing");
    // Here the arrays plus the enclosing object exceed kMaxDepth levels, and the text is refused
    // as JSON.
    EXPECT_EQ(parse_text(nested(json::kMaxDepth)).error(), "metadata is not valid JSON");
    EXPECT_EQ(parse_text(nested(100000)).error(), "metadata is not valid JSON");
}

}  // namespace
}  // namespace kiv::decode
