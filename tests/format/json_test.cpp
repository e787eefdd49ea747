/*
 * Tests the three JSON writers, compact, spaced and pretty, on numbers, strings and layouts.
 * Floats use the shortest digits that read back exactly, switching to an exponent outside a fixed
 * range, and non-finite values are written as null. Compact output keeps UTF-8 bytes as they are,
 * while spaced output escapes every non-ASCII character so its text is pure ASCII. Pretty output
 * indents nested containers and ends with a newline. Several tests parse the text back through
 * kiv::testing::json_value to confirm it reads back as the same value.
 */
#include "format/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "support/json_text.hpp"

namespace kiv::json {
namespace {

struct NumberCase {
    double value;
    const char* text;
};

TEST(JsonNumbers, FloatsUseShortestDigitsInTheFixedLayout) {
    // Integral values keep ".0" in fixed layout up to 1.5e15, and 1e16 switches to an exponent. At
    // the small end 0.00001 stays fixed while 0.000001 becomes "1e-6". Positive exponents carry
    // "+", and neither sign pads the exponent with zeros. 9007199254740993.0 cannot be stored as a
    // double and rounds to 2^53, so it prints as 9007199254740992.0. Infinities and NaN have no
    // JSON form and are written as null.
    const NumberCase cases[] = {
        {90.0, "90.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-40.0, "-40.0"},
        {0.5, "0.5"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {-0.1, "-0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1.5e15, "1500000000000000.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e+16"},
        {1.2345e16, "1.2345e+16"},
        {-1e16, "-1e+16"},
        {1e100, "1e+100"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {2.5e-6, "2.5e-6"},
        {-2.5e-6, "-2.5e-6"},
        {1e-300, "1e-300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        const Value value = c.value;
        EXPECT_EQ(to_compact_json(value), c.text) << c.text;
        EXPECT_EQ(to_spaced_json(value), c.text) << c.text;
        // A scalar prints the same in every layout, except that pretty output adds a trailing
        // newline.
        EXPECT_EQ(to_pretty_json(value), std::string(c.text) + "\n") << c.text;
    }
}

TEST(JsonNumbers, FloatsReadBackExactly) {
    for (const double value :
         {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-7, 6.02214076e23, -273.15, 1e15 + 0.5, 4.35e-6}) {
        // EXPECT_EQ on doubles requires exact equality, so the printed digits must reproduce the
        // same double, not just a close one.
        EXPECT_EQ(kiv::testing::json_value(to_compact_json(Value(value))).get<double>(), value)
            << value;
    }
}

TEST(JsonNumbers, IntegersArePlainDecimal) {
    EXPECT_EQ(to_compact_json(Value(0)), "0");
    EXPECT_EQ(to_compact_json(Value(-1)), "-1");
    EXPECT_EQ(to_compact_json(Value(std::numeric_limits<std::int64_t>::min())),
              "-9223372036854775808");
    EXPECT_EQ(to_compact_json(Value(std::numeric_limits<std::int64_t>::max())),
              "9223372036854775807");
    // 9223372036854775808 is one past the int64 maximum, so it can only be held as an unsigned
    // integer.
    EXPECT_EQ(to_compact_json(Value(std::uint64_t{9223372036854775808u})), "9223372036854775808");
    EXPECT_EQ(to_spaced_json(Value(std::numeric_limits<std::uint64_t>::max())),
              "18446744073709551615");
    EXPECT_EQ(to_pretty_json(Value(std::uint64_t{4294967294u})), "4294967294\n");
}

struct TextCase {
    const char* name;
    std::string text;
    const char* compact;  // also the pretty form
    const char* spaced;
};

TEST(JsonStrings, EscapeAlike) {
    const TextCase cases[] = {
        {"plain", "tmp2m", R"("tmp2m")", R"("tmp2m")"},
        {"empty", "", R"("")", R"("")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
        {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
         R"("\u0000\u0001\u001f")"},
        {"vertical tab", "\v", R"("\u000b")", R"("\u000b")"},
        {"delete is not escaped", "\x7f", "\"\x7f\"", "\"\x7f\""},
        {"slash is not escaped", "a/b", R"("a/b")", R"("a/b")"},
        {"e acute", "Temp\xc3\xa9rature", "\"Temp\xc3\xa9rature\"", R"("Temp\u00e9rature")"},
        {"two-byte boundary", "\xc2\x80", "\"\xc2\x80\"", R"("\u0080")"},
        {"three bytes", "\xe2\x82\xac", "\"\xe2\x82\xac\"", R"("\u20ac")"},
        {"hex digits lowercase", "\xef\xbf\xbd", "\"\xef\xbf\xbd\"", R"("\ufffd")"},
        {"surrogate pair", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")"},
        {"last code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", R"("\udbff\udfff")"},
        {"mixed runs",
         "a\xc3\xa9\"b\xf0\x9f\x98\x80"
         "c\n",
         "\"a\xc3\xa9\\\"b\xf0\x9f\x98\x80"
         "c\\n\"",
         R"("a\u00e9\"b\ud83d\ude00c\n")"},
    };
    for (const auto& c : cases) {
        const Value value = c.text;
        EXPECT_EQ(to_compact_json(value), c.compact) << c.name;
        EXPECT_EQ(to_pretty_json(value), std::string(c.compact) + "\n") << c.name;
        EXPECT_EQ(to_spaced_json(value), c.spaced) << c.name;
        // Keys are escaped like values.
        const Value object = Value::object({{c.text, 1}});
        // In fmt format strings "{{" and "}}" produce literal braces, so these lines build an
        // object with one key around the escaped text.
        EXPECT_EQ(to_spaced_json(object), fmt::format("{{{}: 1}}", c.spaced)) << c.name;
        EXPECT_EQ(to_compact_json(object), fmt::format("{{{}:1}}", c.compact)) << c.name;
    }
}

TEST(JsonStrings, SpacedTextIsAsciiEvenForBrokenUtf8) {
    // Invalid sequences are replaced, one byte at a time, rather than copied.
    const Value value = std::string("a\xff\xc3(\xed\xa0\x80z");
    EXPECT_EQ(to_spaced_json(value), R"("a\ufffd\ufffd(\ufffd\ufffd\ufffdz")");
}

TEST(JsonStrings, SpacedTextReadsBackToTheSameString) {
    const std::string text = "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"\\\x01\x7f";
    // The string mixes multi-byte characters, a quote, a backslash and two control bytes, and both
    // the escaped and the raw forms must decode back to the same bytes.
    EXPECT_EQ(kiv::testing::json_value(to_spaced_json(Value(text))).get<std::string>(), text);
    EXPECT_EQ(kiv::testing::json_value(to_compact_json(Value(text))).get<std::string>(), text);
}

// Covers non-empty and empty objects and arrays at several depths, for the layout tests and the
// round trip.
Value nested() {
    Value document = Value::object();
    document["a"] = 1;
    document["b"] = Value::array({true, false, nullptr});
    document["empty"] = Value::object();
    document["none"] = Value::array();
    document["c"] = Value::object(
        {{"d", 0.5}, {"e", Value::array({Value::array(), Value::object({{"f", "g"}})})}});
    return document;
}

TEST(JsonLayout, CompactHasNoSpaces) {
    EXPECT_EQ(
        to_compact_json(nested()),
        R"({"a":1,"b":[true,false,null],"empty":{},"none":[],"c":{"d":0.5,"e":[[],{"f":"g"}]}})");
}

TEST(JsonLayout, SpacedSeparatesWithOneSpace) {
    EXPECT_EQ(
        to_spaced_json(nested()),
        R"({"a": 1, "b": [true, false, null], "empty": {}, "none": [], "c": {"d": 0.5, "e": [[], {"f": "g"}]}})");
}

TEST(JsonLayout, PrettyIndentsByTwo) {
    EXPECT_EQ(to_pretty_json(nested()),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [\n"
              "    true,\n"
              "    false,\n"
              "    null\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"none\": [],\n"
              "  \"c\": {\n"
              "    \"d\": 0.5,\n"
              "    \"e\": [\n"
              "      [],\n"
              "      {\n"
              "        \"f\": \"g\"\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}\n");
}

TEST(JsonLayout, EmptyTopLevelContainers) {
    // Empty containers stay on one line as "{}" or "[]" even in pretty layout, which would
    // otherwise break after the opening bracket.
    for (const Value& value : {Value::object(), Value::array()}) {
        const std::string text = value.is_object() ? "{}" : "[]";
        EXPECT_EQ(to_compact_json(value), text);
        EXPECT_EQ(to_spaced_json(value), text);
        EXPECT_EQ(to_pretty_json(value), text + "\n");
    }
    EXPECT_EQ(to_compact_json(Value()), "null");
}

TEST(JsonLayout, KeepsInsertionOrder) {
    Value value = Value::object();
    value["z"] = 1;
    value["a"] = 2;
    value["m"] = 3;
    EXPECT_EQ(to_compact_json(value), R"({"z":1,"a":2,"m":3})");
}

TEST(JsonLayout, SurvivesDeepNesting) {
    Value value = Value::array();
    // Each pass wraps the current array in a new one, so 100000 passes around the starting empty
    // array make 100001 levels.
    for (int i = 0; i < 100000; ++i) {
        Value outer = Value::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    const std::string text = to_compact_json(value);
    // Every level writes one '[' and one ']', so 100001 levels give 200002 characters.
    EXPECT_EQ(text.size(), 2 * 100001u);
    EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(JsonLayout, AllFormsParseBackToTheSameValue) {
    const Value value = nested();
    EXPECT_EQ(kiv::testing::json_value(to_compact_json(value)), value);
    EXPECT_EQ(kiv::testing::json_value(to_spaced_json(value)), value);
    EXPECT_EQ(kiv::testing::json_value(to_pretty_json(value)), value);
}

}  // namespace
}  // namespace kiv::json
