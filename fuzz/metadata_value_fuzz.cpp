// Arbitrary documents through what Bundle.metadata does with a container's
// metadata: the reader's gate (a bundle opens only if parse_metadata accepts its
// text), then the parse and the tree builder that makes the Python objects,
// here building a JSON value instead of Python objects. A text the reader
// accepts must always convert, and the tree built must equal the parsed value.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "decode/metadata.hpp"
#include "format/json_parse.hpp"
#include "format/json_walk.hpp"

namespace {

using kiv::json::Value;

void require(bool condition) {
    if (!condition) std::abort();
}

// The same shape of model as the binding's, over JSON values.
struct ValueModel {
    using Handle = std::unique_ptr<Value>;
    Handle list(std::size_t size) {
        auto array = std::make_unique<Value>(kiv::json::Array(size));
        return array;
    }
    Handle dict() { return std::make_unique<Value>(Value::object()); }
    Handle key(std::string_view text) { return std::make_unique<Value>(text); }
    Handle scalar(const Value& value) { return std::make_unique<Value>(value); }
    bool is_list(const Handle& container) { return container->is_array(); }
    bool set_item(const Handle& list, std::size_t index, Handle item) {
        if (index >= list->size()) return false;
        (*list)[index] = std::move(*item);
        return true;
    }
    bool set_entry(const Handle& dict, const Handle& key, Handle item) {
        if (!key || !key->is_string()) return false;
        dict->members().assign(key->as_string(), std::move(*item));
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool opens = kiv::decode::parse_metadata({data, size}).has_value();
    const auto parsed =
        kiv::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    require(!opens || parsed.has_value());
    if (!parsed) return 0;
    ValueModel model;
    kiv::json::TreeBuilder builder(model);
    require(kiv::json::walk(*parsed, builder));
    const auto built = builder.result();
    require(built != nullptr && *built == *parsed);
    return 0;
}
