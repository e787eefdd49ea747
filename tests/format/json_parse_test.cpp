/*
 * Tests the JSON parser on text it must accept and text it must refuse. Numbers keep the kind
 * implied by how they were written. Anything other than exactly one JSON value in valid UTF-8 is
 * refused, and a refusal can name the byte where it happened. Nesting depth is capped at
 * kMaxDepth, and repeated or very many object keys keep a stable order. Each test calls parse and
 * reads the result, or its error text, directly.
 */
#include "format/json_parse.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "format/json.hpp"

namespace kiv::json {
namespace {

using namespace std::string_literals;

TEST(JsonParse, NumbersKeepHowTheyWereWritten) {
    struct Case {
        std::string_view text;
        Kind kind;
        double value;
    };
    // With no minus sign an integer is unsigned, with a minus it is signed, and a fraction or
    // exponent makes it floating. 18446744073709551616 is one past the uint64 maximum and
    // -9223372036854775809 is one below the int64 minimum, so each falls back to floating. 1e-400
    // underflows to zero and is accepted, while 1e400 is refused in the list below.
    const Case cases[] = {
        {"0", Kind::unsigned_integer, 0},
        {"7", Kind::unsigned_integer, 7},
        {"-0", Kind::signed_integer, 0},
        {"-7", Kind::signed_integer, -7},
        {"1.0", Kind::floating, 1},
        {"1e3", Kind::floating, 1000},
        {"1E+2", Kind::floating, 100},
        {"-0.0", Kind::floating, -0.0},
        {"1e-400", Kind::floating, 0},
        {"18446744073709551615", Kind::unsigned_integer, 18446744073709551615.0},
        {"18446744073709551616", Kind::floating, 18446744073709551616.0},
        {"-9223372036854775808", Kind::signed_integer, -9223372036854775808.0},
        {"-9223372036854775809", Kind::floating, -9223372036854775809.0},
    };
    for (const Case& c : cases) {
        // Each number is parsed alone and as the only element of an array, so it is checked both
        // where it ends the input and where a ']' follows it.
        for (const std::string& text : {std::string(c.text), fmt::format("[{}]", c.text)}) {
            const auto parsed = parse(text);
            ASSERT_TRUE(parsed) << text << ": " << parsed.error();
            const Value& number = parsed->is_array() ? (*parsed)[0] : *parsed;
            EXPECT_EQ(number.kind(), c.kind) << text;
            EXPECT_EQ(number.as_double(), c.value) << text;
        }
    }
    EXPECT_EQ(parse("18446744073709551615")->as_uint64(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse("-9223372036854775808")->as_int64(), std::numeric_limits<std::int64_t>::min());
    // -0.0 compares equal to 0.0, so only the sign bit shows that negative zero survived parsing.
    EXPECT_TRUE(std::signbit(parse("-0.0")->as_double()));
}

TEST(JsonParse, RefusesWhatIsNotExactlyOneJsonValue) {
    // The std::string "s" suffix keeps embedded NUL bytes that a plain literal would cut off, so
    // each NUL case reaches the parser at its full length.
    const std::string refused[] = {
        "",
        " ",
        "1e400",
        "[-1e400]",
        "\xEF\xBB\xBF{}",    // byte order mark
        "[1]\0"s,            // a NUL after the value
        "[1]\0x"s,           // a NUL, then anything
        "\0[1]"s,            // a NUL before the value
        "{\"a\":\0 1}"s,     // a NUL between tokens
        "[\"a\0b\"]"s,       // a raw NUL inside a string is an unescaped control character
        "[\"a\x01\"]",       // any raw control character
        "{\"a\":\"\xff\"}",  // not UTF-8
        "[\"\\ud800\"]",     // a lone surrogate escape
        "[1] 2",
        "{\"a\":1}}",
        "\"a\" \"b\"",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "[01]",
        "[1.]",
        "[nul]",
        "[truex]",
        "[1 2]",
        "{",
        "[1,2",
        "NaN",
        "[Infinity]",
        "nul",
        "null x",
        "null\f",  // form feed is not JSON white space
        "nullnull",
        "true x",
    };
    // The quotes around the text make the empty and blank cases visible in a failure message.
    for (const std::string& text : refused) EXPECT_FALSE(parse(text)) << '"' << text << '"';
}

TEST(JsonParse, AScalarRootMayBeSurroundedByWhiteSpace) {
    const std::pair<std::string_view, Value> cases[] = {
        {"null", Value()},       {"null\n", Value()},      {" \t\r\nnull \n", Value()},
        {"true\n", Value(true)}, {"false ", Value(false)}, {"\"a\"\n", Value("a")},
        {"1\n", Value(1u)},      {" -2.5 ", Value(-2.5)},
    };
    for (const auto& [text, expected] : cases) {
        const auto parsed = parse(text);
        ASSERT_TRUE(parsed) << '"' << text << "\": " << parsed.error();
        EXPECT_EQ(*parsed, expected) << '"' << text << '"';
    }
}

TEST(JsonParse, AnEscapedNulIsPartOfTheString) {
    const auto parsed = parse(R"(["a\u0000b"])");
    ASSERT_TRUE(parsed);
    // The expected value is built with the "s" suffix so its embedded NUL counts toward its
    // length.
    EXPECT_EQ((*parsed)[0].as_string(), "a\0b"s);
}

TEST(JsonParse, ARefusalNamesTheByteWhereKnown) {
    const auto refused = parse("{\"a\": [1, 2,]}");
    ASSERT_FALSE(refused);
    // Counting from zero, the bytes run '{' 0, '"' 1, 'a' 2, '"' 3, ':' 4, space 5, '[' 6, '1' 7,
    // ',' 8, space 9, '2' 10, ',' 11, so byte 12 is the ']' that follows the trailing comma.
    EXPECT_NE(refused.error().find("at byte 12"), std::string::npos) << refused.error();
}

TEST(JsonParse, NestingIsBoundedWithoutRecursion) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    // One level past the cap is refused, and the million-level case must also be refused without
    // exhausting the stack.
    EXPECT_FALSE(parse(nested(kMaxDepth + 1)));
    EXPECT_FALSE(parse(nested(1000000)));
    std::string objects;
    for (std::size_t i = 0; i < kMaxDepth; ++i) objects += "{\"k\":";
    objects += "1" + std::string(kMaxDepth, '}');
    EXPECT_TRUE(parse(objects));
    // Wrapping kMaxDepth nested objects in one array gives kMaxDepth + 1 levels, which shows that
    // arrays and objects count toward the same depth.
    EXPECT_FALSE(parse("[" + objects + "]"));
}

TEST(JsonParse, ARepeatedKeyKeepsItsFirstPlaceAndItsLastValue) {
    const auto parsed = parse(R"({"a": 1, "b": 2, "a": [3]})");
    ASSERT_TRUE(parsed);
    // "a" keeps its first position ahead of "b", and its value is replaced by the later [3].
    EXPECT_EQ(to_compact_json(*parsed), R"({"a":[3],"b":2})");
}

TEST(JsonParse, ObjectsWithManyKeysKeepOrderAndFindEveryKey) {
    constexpr int kKeys = 200000;
    std::string text = "{";
    for (int i = 0; i < kKeys; ++i) {
        if (i > 0) text += ',';
        text += fmt::format("\"k{}\":{}", i, i);
    }
    text += "}";
    const auto parsed = parse(text);
    ASSERT_TRUE(parsed);
    // With 200000 keys the test checks that no member is lost, that the last member keeps its
    // place in order, and that find locates every key by name.
    ASSERT_EQ(parsed->size(), std::size_t{kKeys});
    EXPECT_EQ(parsed->members()[kKeys - 1].key, fmt::format("k{}", kKeys - 1));
    for (int i = 0; i < kKeys; ++i) {
        const Value* member = parsed->find(fmt::format("k{}", i));
        ASSERT_NE(member, nullptr) << i;
        ASSERT_EQ(member->as_uint64(), std::uint64_t(i));
    }
    EXPECT_EQ(parsed->find("k-1"), nullptr);
}

TEST(JsonParse, TextsAndEscapesAreDecoded) {
    const auto parsed = parse(R"({"caf\u00e9": "\ud83d\ude00\t\"\\\/", "": ""})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->members()[0].key, "caf\xC3\xA9");
    EXPECT_EQ(parsed->members()[0].value, "\xF0\x9F\x98\x80\t\"\\/");
    EXPECT_EQ(parsed->members()[1].key, "");
}

}  // namespace
}  // namespace kiv::json
