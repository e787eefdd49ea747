/*
 * Implements Value as a tagged union: kind_ says which member is live. Strings, arrays and objects
 * sit on the heap behind owned pointers, while scalars are stored inline. Copying, destruction and
 * equality walk the tree with explicit work lists rather than recursion, so deep nesting cannot
 * exhaust the stack. Object keeps its members in insertion order in a vector. Once it reaches
 * kIndexFrom members it also keeps an open-addressing index of 64-bit slots, each holding a key's
 * hash tag in the high half and the member's position in the low half, and every change to the
 * members must keep this index in step. Const accessors return shared empty defaults for the wrong
 * kind, while mutable accessors turn a null into the container they need.
 */
#include "format/json_value.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <functional>

namespace kiv::json {
namespace {

// These are returned by const accessors when the value is of another kind, so callers always get a
// reference.
const std::string kEmptyString;
const Array kEmptyArray;
const Object kEmptyObject;
const Value kNull;

bool is_container(Kind kind) {
    return kind == Kind::array || kind == Kind::object;
}

// Signed and unsigned holdings of one integer are the same number.
bool integers_equal(const Value& a, const Value& b) {
    // Only a negative signed value differs from every unsigned one. Otherwise both sides compare
    // as uint64, so signed 5 equals unsigned 5.
    const bool a_negative = a.kind() == Kind::signed_integer && a.as_int64() < 0;
    const bool b_negative = b.kind() == Kind::signed_integer && b.as_int64() < 0;
    if (a_negative != b_negative) return false;
    return a_negative ? a.as_int64() == b.as_int64() : a.as_uint64() == b.as_uint64();
}

bool numbers_equal(const Value& a, const Value& b) {
    // If either side is a double, both compare as doubles, so unsigned 3 equals floating 3.0.
    if (a.is_number_float() || b.is_number_float()) return a.as_double() == b.as_double();
    return integers_equal(a, b);
}

std::uint32_t key_tag(std::string_view key) {
    // The tag picks the starting slot (its low bits under the mask) and is also stored in the
    // slot's high half, so most mismatches are ruled out before any string comparison.
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key) >> 32);
}

}  // namespace

Value::Value(std::string text) : kind_(Kind::string) {
    string_ = new std::string(std::move(text));
}

Value::Value(Array elements) : kind_(Kind::array) {
    array_ = new Array(std::move(elements));
}

Value::Value(Object members) : kind_(Kind::object) {
    object_ = new Object(std::move(members));
}

Value Value::array(std::initializer_list<Value> elements) {
    return Value(Array(elements));
}

Value Value::object() {
    return Value(Object());
}

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
    Object object;
    for (const auto& [key, value] : members) object.assign(std::string(key), value);
    return Value(std::move(object));
}

Value Value::signed_integer(std::int64_t number) noexcept {
    Value value;
    value.kind_ = Kind::signed_integer;
    value.signed_ = number;
    return value;
}

Value::Value(const Value& other) : kind_(Kind::null) {
    copy_from(other);
}

Value::Value(Value&& other) noexcept : kind_(other.kind_) {
    // Copies the union's raw bits, so whichever alternative was live moves across, heap pointer
    // included. other is then left null so that its destructor frees nothing.
    unsigned_ = other.unsigned_;  // the widest member carries every alternative's bits
    static_assert(sizeof(std::uint64_t) >= sizeof(void*));
    other.kind_ = Kind::null;
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // Copying first and then move-assigning means a source nested inside this value is copied
        // before this value's old contents are released.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this value: detach it before releasing.
        Value taken;
        // Copying other's bits out and nulling it before release() keeps release() from freeing
        // what other owns, even when other is a child of this value.
        taken.kind_ = other.kind_;
        taken.unsigned_ = other.unsigned_;
        other.kind_ = Kind::null;
        release();
        kind_ = taken.kind_;
        unsigned_ = taken.unsigned_;
        taken.kind_ = Kind::null;
    }
    return *this;
}

Value::~Value() {
    release();
}

// Nested containers are dismantled through one work list instead of by
// recursive destructors: every child container is emptied into the list
// before it is destroyed, so no destructor ever meets a non-empty child.
void Value::release() noexcept {
    switch (kind_) {
        case Kind::string:
            delete string_;
            break;
        case Kind::array:
        case Kind::object: {
            Array work;
            if (kind_ == Kind::array) {
                // An array hands over all its children at once through swap. An object moves out
                // only its container members; its strings and scalars are freed by delete.
                work.swap(*array_);
                delete array_;
            } else {
                work.reserve(object_->size());
                for (Member& member : object_->members_)
                    if (is_container(member.value.kind_)) work.push_back(std::move(member.value));
                delete object_;
            }
            kind_ = Kind::null;
            while (!work.empty()) {
                // Each popped item first has its container children moved into the list. When item
                // is destroyed at the end of the iteration, its own release finds no nested
                // containers and does not go any deeper.
                Value item = std::move(work.back());
                work.pop_back();
                if (item.kind_ == Kind::array) {
                    for (Value& child : *item.array_)
                        if (is_container(child.kind_)) work.push_back(std::move(child));
                } else if (item.kind_ == Kind::object) {
                    for (Member& member : item.object_->members_)
                        if (is_container(member.value.kind_))
                            work.push_back(std::move(member.value));
                }
            }
            break;
        }
        default:
            break;
    }
    // Leaves the value null, so a later release or assignment has nothing to free.
    kind_ = Kind::null;
}

// Copies level by level: each container's children are reserved at once, so
// the addresses of the copies still to fill stay valid.
void Value::copy_from(const Value& other) {
    struct Task {
        const Value* source;
        Value* target;
    };
    // Each task copies one source node into a target that already exists as a null.
    std::vector<Task> tasks{{&other, this}};
    while (!tasks.empty()) {
        const auto [source, target] = tasks.back();
        tasks.pop_back();
        switch (source->kind_) {
            case Kind::string:
                target->string_ = new std::string(*source->string_);
                target->kind_ = Kind::string;
                break;
            case Kind::array: {
                target->array_ = new Array();
                target->kind_ = Kind::array;
                Array& elements = *target->array_;
                elements.reserve(source->array_->size());
                for (const Value& child : *source->array_) {
                    elements.emplace_back();
                    // Children are created as nulls and filled later by their own tasks, which are
                    // popped in reverse order.
                    tasks.push_back({&child, &elements.back()});
                }
                break;
            }
            case Kind::object: {
                target->object_ = new Object();
                target->kind_ = Kind::object;
                Object& object = *target->object_;
                object.members_.reserve(source->object_->size());
                for (const Member& member : source->object_->members_) {
                    object.members_.push_back({member.key, Value()});
                    tasks.push_back({&member.value, &object.members_.back().value});
                }
                // The index holds only tags and positions, so it carries over unchanged; the
                // positions match because members were appended in source order.
                object.slots_ = source->object_->slots_;  // same keys at the same positions
                break;
            }
            default:
                // Scalars copy their raw bits, as the move constructor does.
                target->kind_ = source->kind_;
                target->unsigned_ = source->unsigned_;
                break;
        }
    }
}

std::int64_t Value::as_int64() const noexcept {
    switch (kind_) {
        case Kind::signed_integer:
            return signed_;
        case Kind::unsigned_integer:
            return static_cast<std::int64_t>(unsigned_);
        case Kind::floating:
            return static_cast<std::int64_t>(floating_);
        default:
            return 0;
    }
}

std::uint64_t Value::as_uint64() const noexcept {
    switch (kind_) {
        case Kind::signed_integer:
            return static_cast<std::uint64_t>(signed_);
        case Kind::unsigned_integer:
            return unsigned_;
        case Kind::floating:
            return static_cast<std::uint64_t>(floating_);
        default:
            return 0;
    }
}

double Value::as_double() const noexcept {
    switch (kind_) {
        case Kind::signed_integer:
            return static_cast<double>(signed_);
        case Kind::unsigned_integer:
            return static_cast<double>(unsigned_);
        case Kind::floating:
            return floating_;
        default:
            return 0;
    }
}

const std::string& Value::as_string() const noexcept {
    // A value that is not a string yields the shared empty string.
    return kind_ == Kind::string ? *string_ : kEmptyString;
}

const Array& Value::elements() const noexcept {
    return kind_ == Kind::array ? *array_ : kEmptyArray;
}

Array& Value::elements() {
    // A null first becomes an empty array, so push_back and operator[] can build an array from
    // nothing. Any other kind fails the assert.
    if (kind_ == Kind::null) *this = Value(Array());
    assert(kind_ == Kind::array);
    return *array_;
}

const Object& Value::members() const noexcept {
    return kind_ == Kind::object ? *object_ : kEmptyObject;
}

Object& Value::members() {
    if (kind_ == Kind::null) *this = Value(Object());
    assert(kind_ == Kind::object);
    return *object_;
}

std::size_t Value::size() const noexcept {
    if (kind_ == Kind::array) return array_->size();
    if (kind_ == Kind::object) return object_->size();
    return 0;
}

const Value* Value::find(std::string_view key) const noexcept {
    return kind_ == Kind::object ? object_->find(key) : nullptr;
}

Value* Value::find(std::string_view key) noexcept {
    return kind_ == Kind::object ? object_->find(key) : nullptr;
}

// Turns a null into an object and inserts a null member for a missing key.
Value& Value::operator[](std::string_view key) {
    return members().at_or_insert(key);
}

const Value& Value::operator[](std::string_view key) const noexcept {
    const Value* member = find(key);
    // A missing key or a non-object yields the shared null, and nothing is inserted.
    return member != nullptr ? *member : kNull;
}

Value& Value::operator[](std::size_t index) {
    // at() throws std::out_of_range past the end. On a null value, elements() first makes an empty
    // array, so any index throws.
    return elements().at(index);
}

const Value& Value::operator[](std::size_t index) const {
    // On a non-array, the shared empty array makes every index throw.
    return elements().at(index);
}

void Value::push_back(Value element) {
    elements().push_back(std::move(element));
}

std::size_t Value::erase(std::string_view key) {
    // Returns how many members were removed, 0 or 1. A value that is not an object is left alone.
    return kind_ == Kind::object ? object_->erase(key) : 0;
}

bool operator==(const Value& a, const Value& b) noexcept {
    std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        // Numbers compare by value across kinds before the kind check, so signed 1, unsigned 1 and
        // 1.0 are all equal.
        if (x->is_number() && y->is_number()) {
            if (!numbers_equal(*x, *y)) return false;
            continue;
        }
        if (x->kind_ != y->kind_) return false;
        switch (x->kind_) {
            case Kind::boolean:
                if (x->boolean_ != y->boolean_) return false;
                break;
            case Kind::string:
                if (*x->string_ != *y->string_) return false;
                break;
            case Kind::array:
                if (x->array_->size() != y->array_->size()) return false;
                for (std::size_t i = 0; i < x->array_->size(); ++i)
                    pending.emplace_back(&(*x->array_)[i], &(*y->array_)[i]);
                break;
            case Kind::object:
                if (x->object_->size() != y->object_->size()) return false;
                // Objects compare member by member in order, so the same keys in another order
                // make the values unequal.
                for (std::size_t i = 0; i < x->object_->size(); ++i) {
                    const Member& left = (*x->object_)[i];
                    const Member& right = (*y->object_)[i];
                    if (left.key != right.key) return false;
                    pending.emplace_back(&left.value, &right.value);
                }
                break;
            default:
                break;
        }
    }
    return true;
}

// ------------------------------------------------------------------- Object

Object::Object(const Object& other) : members_(other.members_), slots_(other.slots_) {}

Object& Object::operator=(const Object& other) {
    if (this != &other) {
        members_ = other.members_;
        slots_ = other.slots_;
    }
    return *this;
}

// Returns members_.size() when the key is absent. Below kIndexFrom members there is no index, and
// the search is linear.
std::size_t Object::locate(std::string_view key) const noexcept {
    if (slots_.empty()) {
        for (std::size_t i = 0; i < members_.size(); ++i)
            if (members_[i].key == key) return i;
        return members_.size();
    }
    const std::uint32_t tag = key_tag(key);
    const std::size_t mask = slots_.size() - 1;
    // Linear probing. The loop ends because the table is kept at most half full, so an empty slot
    // is always reached.
    for (std::size_t slot = tag & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t entry = slots_[slot];
        if (entry == kEmpty) return members_.size();
        const auto position = static_cast<std::size_t>(entry & 0xFFFFFFFF);
        // The tag comparison skips most non-matching keys before any string comparison.
        if ((entry >> 32) == tag && members_[position].key == key) return position;
    }
}

const Value* Object::find(std::string_view key) const noexcept {
    const std::size_t position = locate(key);
    return position < members_.size() ? &members_[position].value : nullptr;
}

Value* Object::find(std::string_view key) noexcept {
    const std::size_t position = locate(key);
    return position < members_.size() ? &members_[position].value : nullptr;
}

void Object::insert_slot(std::uint32_t tag, std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = tag & mask;
    while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
    // The position is stored in the low 32 bits.
    slots_[slot] = (std::uint64_t{tag} << 32) | position;
}

// The table stays at most half full, so probes stay short.
void Object::rebuild_index() {
    slots_.clear();
    if (members_.size() < kIndexFrom) return;
    // The table size is the power of two at or above twice the member count: 9 members give
    // bit_ceil(18) = 32 slots. A power-of-two size lets the mask stand in for a modulo.
    slots_.assign(std::bit_ceil(members_.size() * 2), kEmpty);
    for (std::size_t i = 0; i < members_.size(); ++i) insert_slot(key_tag(members_[i].key), i);
}

void Object::grow_index() {
    // Each old entry carries its tag, so it is reinserted without hashing its key again.
    std::vector<std::uint64_t> old(slots_.size() * 2, kEmpty);
    old.swap(slots_);
    for (const std::uint64_t entry : old)
        if (entry != kEmpty)
            insert_slot(static_cast<std::uint32_t>(entry >> 32), entry & 0xFFFFFFFF);
}

void Object::index_last() {
    if (members_.size() < kIndexFrom) return;
    if (slots_.empty()) {
        // Reaching kIndexFrom builds the index for all members at once.
        rebuild_index();
        return;
    }
    // The new member is already in members_. With 16 slots, the ninth member makes 18 > 16, so the
    // table doubles to 32 before that member is inserted.
    if (members_.size() * 2 > slots_.size()) grow_index();
    insert_slot(key_tag(members_.back().key), members_.size() - 1);
}

Value& Object::assign(std::string key, Value value) {
    // An existing key keeps its position and takes the new value, so a repeated key keeps its
    // first position and its last value.
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    members_.push_back({std::move(key), std::move(value)});
    index_last();
    return members_.back().value;
}

Value& Object::at_or_insert(std::string_view key) {
    if (Value* existing = find(key)) return *existing;
    members_.push_back({std::string(key), Value()});
    index_last();
    return members_.back().value;
}

std::size_t Object::erase(std::string_view key) {
    const std::size_t position = locate(key);
    if (position == members_.size()) return 0;
    // Erasing shifts every later position down, so the whole index is rebuilt, or dropped when the
    // count falls below kIndexFrom.
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(position));
    rebuild_index();
    return 1;
}

// Recursion stops at the shallower value, and the build's own documents are a
// handful of levels deep, however deeply an existing file nests.
bool same_document(const Value& a, const Value& b) {
    // Unlike operator==, an integer never equals a double here, so 1 and 1.0 differ, and object
    // keys are matched by name whatever their order.
    if (a.is_number_integer() && b.is_number_integer()) return integers_equal(a, b);
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::floating:
            return a.as_double() == b.as_double();
        case Kind::array:
            return std::ranges::equal(a.elements(), b.elements(), same_document);
        case Kind::object:
            // Equal sizes plus every key of a being found in b mean the two objects hold the same
            // key set, since keys within an object are unique.
            return a.size() == b.size() &&
                   std::ranges::all_of(a.members(), [&](const Member& member) {
                       const Value* other = b.find(member.key);
                       return other != nullptr && same_document(member.value, *other);
                   });
        default:
            return a == b;  // null, boolean, string
    }
}

}  // namespace kiv::json
