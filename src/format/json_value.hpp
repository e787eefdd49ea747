#pragma once

// A JSON value: null, boolean, signed or unsigned 64-bit integer, double,
// string, array, or object. Objects keep their members in insertion order
// (key order is part of every document this system writes) and index their
// keys once they grow past a handful, so that lookups never scan a large
// object. Copying, comparing and destroying never recurse, so any nesting
// depth built in code is safe.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::json {

class Value;
class Object;
using Array = std::vector<Value>;

enum class Kind : std::uint8_t {
    null,
    boolean,
    signed_integer,    // a negative integer (or "-0") as parsed, or any signed C++ integer
    unsigned_integer,  // a non-negative integer as parsed, or any unsigned C++ integer
    floating,
    string,
    array,
    object,
};

class Value {
  public:
    Value() noexcept : kind_(Kind::null) {}
    Value(std::nullptr_t) noexcept : kind_(Kind::null) {}
    Value(bool flag) noexcept : kind_(Kind::boolean) { boolean_ = flag; }
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T number) noexcept {
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::signed_integer;
            signed_ = number;
        } else {
            kind_ = Kind::unsigned_integer;
            unsigned_ = number;
        }
    }
    Value(double number) noexcept : kind_(Kind::floating) { floating_ = number; }
    Value(const char* text) : Value(std::string(text)) {}
    Value(std::string_view text) : Value(std::string(text)) {}
    Value(std::string text);
    Value(Array elements);
    Value(Object members);

    static Value array(std::initializer_list<Value> elements = {});
    static Value object();
    static Value object(std::initializer_list<std::pair<std::string_view, Value>> members);
    // A signed zero integer: what the text "-0" parses to.
    static Value signed_integer(std::int64_t number) noexcept;

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::null; }
    bool is_boolean() const noexcept { return kind_ == Kind::boolean; }
    bool is_number() const noexcept {
        return kind_ == Kind::signed_integer || kind_ == Kind::unsigned_integer ||
               kind_ == Kind::floating;
    }
    // Either integer kind; a number written with a fraction or an exponent never is.
    bool is_number_integer() const noexcept {
        return kind_ == Kind::signed_integer || kind_ == Kind::unsigned_integer;
    }
    // What readers call an integer in a range from 0: "-0" and negatives are not.
    bool is_number_unsigned() const noexcept { return kind_ == Kind::unsigned_integer; }
    bool is_number_float() const noexcept { return kind_ == Kind::floating; }
    bool is_string() const noexcept { return kind_ == Kind::string; }
    bool is_array() const noexcept { return kind_ == Kind::array; }
    bool is_object() const noexcept { return kind_ == Kind::object; }

    // Scalars. A number converts between its kinds as a static_cast would; a
    // call on the wrong kind returns the zero value (false, 0, 0.0).
    bool as_bool() const noexcept { return kind_ == Kind::boolean && boolean_; }
    std::int64_t as_int64() const noexcept;
    std::uint64_t as_uint64() const noexcept;
    double as_double() const noexcept;
    // The text of a string; the empty string for any other kind.
    const std::string& as_string() const noexcept;

    template <typename T>
    T get() const {
        if constexpr (std::same_as<T, bool>) {
            return as_bool();
        } else if constexpr (std::same_as<T, std::string>) {
            return as_string();
        } else if constexpr (std::floating_point<T>) {
            return static_cast<T>(as_double());
        } else if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(as_int64());
        } else {
            return static_cast<T>(as_uint64());
        }
    }

    // Containers. The const accessors of the wrong kind see an empty container.
    const Array& elements() const noexcept;
    Array& elements();  // a null value becomes an empty array first
    const Object& members() const noexcept;
    Object& members();  // a null value becomes an empty object first

    // Elements of an array or members of an object; 0 for a scalar.
    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }

    // The member `key`, or nullptr when this is not an object or lacks it.
    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    // The member `key`, inserted as null at the end when absent (a null value
    // becomes an object first). The const form yields null when absent.
    Value& operator[](std::string_view key);
    const Value& operator[](std::string_view key) const noexcept;
    Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
    const Value& operator[](const char* key) const noexcept {
        return (*this)[std::string_view(key)];
    }
    // The element at `index` of an array (which must hold it).
    Value& operator[](std::size_t index);
    const Value& operator[](std::size_t index) const;
    Value& operator[](int index) { return (*this)[static_cast<std::size_t>(index)]; }
    const Value& operator[](int index) const { return (*this)[static_cast<std::size_t>(index)]; }
    Value& at(std::size_t index) { return (*this)[index]; }
    const Value& at(std::size_t index) const { return (*this)[index]; }

    // Appends to an array (a null value becomes an array first).
    void push_back(Value element);
    // Removes the member `key` of an object, keeping the order of the others;
    // returns how many were removed (0 or 1).
    std::size_t erase(std::string_view key);

    // Deep equality; numbers compare by value across their kinds.
    friend bool operator==(const Value& a, const Value& b) noexcept;
    template <typename Text>
        requires std::convertible_to<const Text&, std::string_view>
    friend bool operator==(const Value& value, const Text& text) noexcept {
        return value.is_string() && value.as_string() == std::string_view(text);
    }

  private:
    friend class Object;
    void release() noexcept;
    void copy_from(const Value& other);

    Kind kind_;
    union {
        bool boolean_;
        std::int64_t signed_;
        std::uint64_t unsigned_;
        double floating_;
        std::string* string_;
        Array* array_;
        Object* object_;
    };
};

struct Member {
    std::string key;
    Value value;
};

// Members in insertion order, with a hash index of their keys beside them once
// the object is large enough for a scan to cost more than a lookup.
class Object {
  public:
    Object() = default;
    Object(const Object& other);
    Object(Object&&) noexcept = default;
    Object& operator=(const Object& other);
    Object& operator=(Object&&) noexcept = default;
    ~Object() = default;

    std::size_t size() const noexcept { return members_.size(); }
    bool empty() const noexcept { return members_.empty(); }
    auto begin() const noexcept { return members_.begin(); }
    auto end() const noexcept { return members_.end(); }
    auto begin() noexcept { return members_.begin(); }
    auto end() noexcept { return members_.end(); }
    const Member& operator[](std::size_t position) const { return members_[position]; }
    Member& operator[](std::size_t position) { return members_[position]; }

    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;
    // Sets `key` to `value`: a repeated key keeps its first position and takes
    // the new value, as a parsed document with a repeated key does.
    Value& assign(std::string key, Value value);
    // The member `key`, appended as null when absent.
    Value& at_or_insert(std::string_view key);
    std::size_t erase(std::string_view key);
    void reserve(std::size_t count) { members_.reserve(count); }

  private:
    friend class Value;
    static constexpr std::size_t kIndexFrom = 16;  // scanning fewer keys is faster than hashing
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    std::size_t locate(std::string_view key) const noexcept;  // position, or size() when absent
    void index_last();
    void rebuild_index();
    void grow_index();
    void insert_slot(std::uint32_t tag, std::size_t position);

    std::vector<Member> members_;
    // Open addressing: each slot holds a 32-bit hash of the key (which also
    // picks the slot) in its high half and the member's position in its low
    // half, so probing and growing compare and move numbers, not keys. Empty
    // below kIndexFrom members.
    std::vector<std::uint64_t> slots_;
};

// The same document, as a reader sees it: objects as key sets with equal
// members whatever their order, arrays element by element, integers by value
// whether held signed or unsigned, floats by value; an integer never equals a
// float. (operator== also orders members and lets 1 equal 1.0.)
bool same_document(const Value& a, const Value& b);

}  // namespace kiv::json
