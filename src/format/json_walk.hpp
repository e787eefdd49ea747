#pragma once

// Depth-first traversal of a JSON value without recursion, for converters
// that build another representation of it (the Python objects of the
// binding). The builder receives, in document order:
//   begin_array(size), begin_object(size), key(text), scalar(value), end()
// each returning false to stop the walk (walk then returns false).

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "format/json_value.hpp"

namespace kiv::json {

template <typename Builder>
bool walk(const Value& root, Builder& builder) {
    struct Frame {
        const Value* container;
        std::size_t next;
    };
    std::vector<Frame> stack;
    const auto enter = [&](const Value& value) {
        if (value.is_array()) {
            if (!builder.begin_array(value.size())) return false;
            stack.push_back({&value, 0});
            return true;
        }
        if (value.is_object()) {
            if (!builder.begin_object(value.size())) return false;
            stack.push_back({&value, 0});
            return true;
        }
        return builder.scalar(value);
    };
    if (!enter(root)) return false;
    while (!stack.empty()) {
        const Value& container = *stack.back().container;
        const std::size_t index = stack.back().next++;
        if (index == container.size()) {
            stack.pop_back();
            if (!builder.end()) return false;
        } else if (container.is_array()) {
            if (!enter(container.elements()[index])) return false;
        } else {
            const Member& member = container.members()[index];
            if (!builder.key(member.key) || !enter(member.value)) return false;
        }
    }
    return true;
}

// A walk's builder that makes a tree of another object model, placing every
// finished value in the container open above it. The model supplies owned
// handles through:
//   Handle list(size), Handle dict(), Handle key(text), Handle scalar(value)
//   bool set_item(list, index, Handle), bool set_entry(dict, key, Handle)
//   bool is_list(handle)
// A handle converts to false when making it failed; every failure stops the
// walk, and the handles made so far are released by their owners.
template <typename Model>
class TreeBuilder {
  public:
    using Handle = typename Model::Handle;

    explicit TreeBuilder(Model& model) : model_(model) {}

    bool begin_array(std::size_t size) { return open(model_.list(size)); }
    bool begin_object(std::size_t) { return open(model_.dict()); }
    bool key(std::string_view text) {
        key_ = model_.key(text);
        return static_cast<bool>(key_);
    }
    bool scalar(const Value& value) { return place(model_.scalar(value)); }
    bool end() {
        Open finished = std::move(open_.back());
        open_.pop_back();
        key_ = std::move(finished.parent_key);
        return place(std::move(finished.container));
    }
    // The root, once the walk has completed.
    Handle result() { return std::move(result_); }

  private:
    struct Open {
        Handle container;
        std::size_t next = 0;  // the next list index
        Handle parent_key;     // the key the enclosing dict holds this container under
    };

    bool open(Handle container) {
        if (!container) return false;
        open_.push_back({std::move(container), 0, std::move(key_)});
        key_ = Handle();
        return true;
    }

    bool place(Handle item) {
        if (!item) return false;
        if (open_.empty()) {
            result_ = std::move(item);
            return true;
        }
        Open& parent = open_.back();
        if (model_.is_list(parent.container))
            return model_.set_item(parent.container, parent.next++, std::move(item));
        const bool stored = model_.set_entry(parent.container, key_, std::move(item));
        key_ = Handle();
        return stored;
    }

    Model& model_;
    std::vector<Open> open_;
    Handle key_;  // the pending key of the innermost open dict
    Handle result_;
};

}  // namespace kiv::json
