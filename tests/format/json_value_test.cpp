/*
 * Tests the in-memory JSON Value: deep trees that are copied, compared, moved and destroyed,
 * objects that keep their insertion order through assignment and erasure, equality between numbers
 * of different kinds, and the kind each C++ type maps to. A final table contrasts same_document
 * with operator==. same_document treats objects as sets of keys, but it does not equal an integer
 * to a float, while operator== does. The builders at the top make 100000-level trees for the depth
 * test.
 */
#include "format/json_value.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "format/json_parse.hpp"

namespace kiv::json {
namespace {

Value nested_arrays(int depth) {
    Value value = Value::array();
    for (int i = 0; i < depth; ++i) {
        Value outer = Value::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

// Each level holds the deeper object under "k" and its own depth under "n", so every level but the
// innermost has two members.
Value nested_objects(int depth) {
    Value value = Value::object();
    for (int i = 0; i < depth; ++i) {
        Value outer = Value::object();
        outer["k"] = std::move(value);
        outer["n"] = i;
        value = std::move(outer);
    }
    return value;
}

// Any of these, done recursively, overflows the machine stack at this depth.
TEST(JsonValue, DeepValuesCopyCompareAndDestroyWithoutRecursion) {
    for (Value (*make)(int) : {nested_arrays, nested_objects}) {
        Value deep = make(100000);
        Value copy = deep;
        EXPECT_EQ(copy, deep);
        Value other = make(100000);
        EXPECT_EQ(other, deep);
        // For arrays this is the copy's single child and for objects its "k" member, so assigning
        // to it drops almost the whole deep subtree from the copy only.
        Value& innermost_parent = copy.is_array() ? copy[0] : copy["k"];
        innermost_parent = Value(1);  // replaces a child deep inside the copy
        EXPECT_NE(copy, deep);
        Value moved = std::move(deep);
        // A moved-from Value is required to be null, not left holding part of the tree.
        EXPECT_TRUE(deep.is_null());
        // A value can take one of its own descendants.
        moved = Value(moved.is_array() ? moved[0] : moved["k"]);
        // One level down an array still holds one child, and an object still holds "k" and "n".
        EXPECT_EQ(moved.size(), moved.is_array() ? 1u : 2u);
    }
}

TEST(JsonValue, ObjectsKeepInsertionOrderThroughAssignAndErase) {
    Value object = Value::object();
    for (int i = 0; i < 100; ++i) object[fmt::format("k{}", i)] = i;
    object["k5"] = "again";  // an existing key keeps its place
    // erase returns how many members it removed, so a second erase of the same key returns 0.
    EXPECT_EQ(object.erase("k0"), 1u);
    EXPECT_EQ(object.erase("k0"), 0u);
    EXPECT_EQ(object.erase("k50"), 1u);
    ASSERT_EQ(object.size(), 98u);
    // With k0 removed, k1 is first and k5 sits at position 4 after k1 through k4. Removing k50
    // further on does not move them.
    EXPECT_EQ(object.members()[0].key, "k1");
    EXPECT_EQ(object.members()[4].key, "k5");
    EXPECT_EQ(object["k5"], "again");
    for (int i = 1; i < 100; ++i) {
        const Value* member = object.find(fmt::format("k{}", i));
        if (i == 50) {
            EXPECT_EQ(member, nullptr);
        } else if (i != 5) {
            ASSERT_NE(member, nullptr) << i;
            EXPECT_EQ(member->as_int64(), i);
        }
    }
    const Value copy = object;
    // A copy must find its members on its own, which shows a lookup into the copy does not go
    // through the original.
    EXPECT_EQ(copy.find("k99")->as_int64(), 99);  // the copy's index finds its own members
}

TEST(JsonValue, NumbersCompareByValueAcrossKinds) {
    EXPECT_EQ(Value(1), Value(1u));
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value::signed_integer(0), Value(0u));
    // -1 and the uint64 maximum share a bit pattern but not a value, so the comparison must not
    // wrap.
    EXPECT_NE(Value(-1), Value(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_NE(Value(1), Value("1"));
    EXPECT_NE(Value(true), Value(1));
    EXPECT_EQ(Value::array({1, "a", nullptr}), Value::array({1u, "a", Value()}));
    // operator== compares object members in order, so the same keys in a different order are
    // unequal. same_document below does the opposite.
    EXPECT_NE(Value::object({{"a", 1}, {"b", 2}}), Value::object({{"b", 2}, {"a", 1}}));
}

TEST(JsonValue, CppTypesChooseTheirKind) {
    EXPECT_EQ(Value(std::int8_t{-3}).kind(), Kind::signed_integer);
    EXPECT_EQ(Value(std::uint8_t{3}).kind(), Kind::unsigned_integer);
    EXPECT_EQ(Value(std::size_t{3}).kind(), Kind::unsigned_integer);
    EXPECT_EQ(Value(2.5).kind(), Kind::floating);
    EXPECT_EQ(Value("x").kind(), Kind::string);
    EXPECT_EQ(Value(false).kind(), Kind::boolean);
    EXPECT_EQ(Value(nullptr).kind(), Kind::null);
    const Value text = "x";
    // The const operator[] on a non-object returns null instead of failing, and as_uint64 on a
    // string gives 0.
    EXPECT_EQ(text["missing"], Value());  // the const lookup of a scalar sees null
    EXPECT_EQ(text.find("x"), nullptr);
    EXPECT_EQ(text.as_uint64(), 0u);
}

TEST(JsonSameDocument, ObjectsAsKeySetsNumbersByValueWithinTheirKind) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    const Case cases[] = {
        {R"({"a":1,"b":[true,null,"x"]})", R"({"b":[true,null,"x"],"a":1})", true},
        {R"({"a":{"c":1,"d":2}})", R"({"a":{"d":2,"c":1}})", true},
        {R"({"a":1})", R"({"a":1,"b":2})", false},
        {R"({"a":1,"b":2})", R"({"a":1})", false},
        {R"({"a":1})", R"({"b":1})", false},
        {R"([1,2])", R"([2,1])", false},
        {R"([1,2])", R"([1,2,3])", false},
        {"1", "1.0", false},  // an integer never equals a float
        {"1.0", "1.00", true},
        {"1e2", "100.0", true},
        {"-0", "0", true},
        {"-0.0", "0.0", true},
        {"-1", "18446744073709551615", false},
        {"-5", "-5", true},
        {"null", "false", false},
        {R"("x")", R"("x")", true},
        {R"("x")", R"("X")", false},
        {"[]", "{}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_document(*parse(c.a), *parse(c.b)), c.same) << c.a << " vs " << c.b;
        // Each pair is also checked in reverse order, so a one-sided key subset check would fail.
        EXPECT_EQ(same_document(*parse(c.b), *parse(c.a)), c.same) << c.b << " vs " << c.a;
    }
    // Signed and unsigned holdings of one integer are the same number.
    EXPECT_TRUE(same_document(Value(std::int64_t{5}), Value(std::uint64_t{5})));
}

}  // namespace
}  // namespace kiv::json
