#include "format/json_parse.hpp"

#include <simdjson.h>

#include <cmath>
#include <optional>
#include <vector>

namespace kiv::json {
namespace {

namespace od = simdjson::ondemand;

// The parser keeps its buffers between calls; one per thread, since the store
// writer and the build parse from several threads at once.
od::parser& thread_parser() {
    thread_local od::parser parser;
    return parser;
}

struct Failure {
    simdjson::error_code code;
    const char* what = nullptr;  // our own reason, when the library has none
};

template <typename T>
using Step = std::expected<T, Failure>;

std::unexpected<Failure> failed(simdjson::error_code code) {
    return std::unexpected(Failure{code});
}

// A number as written: integral text without a minus sign is unsigned, with one
// signed; fraction or exponent, or an integer beyond 64 bits, is a double.
// The number's text (with any whitespace after it).
std::string_view number_token(od::value& value) {
    return value.raw_json_token();
}
std::string_view number_token(od::document& document) {
    std::string_view token;
    return document.raw_json_token().get(token) ? std::string_view() : token;
}

template <typename Source>
Step<Value> read_number(Source& source) {
    const std::string_view token = number_token(source);
    const bool integral = token.find_first_of(".eE") == std::string_view::npos;
    if (integral && !token.empty() && token.front() == '-') {
        std::int64_t number = 0;
        if (!source.get_int64().get(number)) return Value::signed_integer(number);
    } else if (integral) {
        std::uint64_t number = 0;
        if (!source.get_uint64().get(number)) return Value(number);
    }
    double number = 0;
    if (auto error = source.get_double().get(number)) return failed(error);
    if (!std::isfinite(number)) return failed(simdjson::NUMBER_ERROR);
    return Value(number);
}

template <typename Source>
Step<Value> read_scalar(Source& source, od::json_type type) {
    switch (type) {
        case od::json_type::number:
            return read_number(source);
        case od::json_type::string: {
            std::string_view text;
            if (auto error = source.get_string().get(text)) return failed(error);
            return Value(text);
        }
        case od::json_type::boolean: {
            bool flag = false;
            if (auto error = source.get_bool().get(flag)) return failed(error);
            return Value(flag);
        }
        case od::json_type::null: {
            bool null = false;
            if (auto error = source.is_null().get(null)) return failed(error);
            if (!null) return failed(simdjson::N_ATOM_ERROR);
            return Value();
        }
        default:
            return failed(simdjson::TAPE_ERROR);
    }
}

// One open container: its value and where its iteration stands. `started` is
// false until the first child has been taken, so that the iterator advances
// only after a child has been read completely, as the library requires.
struct Frame {
    Value* target = nullptr;
    std::optional<od::array_iterator> array_at, array_end;
    std::optional<od::object_iterator> object_at, object_end;
    bool started = false;
};

template <typename Source>
std::optional<Failure> open_container(Source& source, od::json_type type, Value& target,
                                      std::vector<Frame>& stack) {
    if (stack.size() >= kMaxDepth) return Failure{simdjson::DEPTH_ERROR, "nesting is too deep"};
    Frame frame;
    frame.target = &target;
    if (type == od::json_type::array) {
        od::array array;
        if (auto error = source.get_array().get(array)) return Failure{error};
        od::array_iterator begin, end;
        if (auto error = array.begin().get(begin)) return Failure{error};
        if (auto error = array.end().get(end)) return Failure{error};
        target = Value(Array());
        frame.array_at = begin;
        frame.array_end = end;
    } else {
        od::object object;
        if (auto error = source.get_object().get(object)) return Failure{error};
        od::object_iterator begin, end;
        if (auto error = object.begin().get(begin)) return Failure{error};
        if (auto error = object.end().get(end)) return Failure{error};
        target = Value(Object());
        frame.object_at = begin;
        frame.object_end = end;
    }
    stack.push_back(std::move(frame));
    return std::nullopt;
}

// Reads `source` into `target`: a scalar at once, a container by pushing a frame.
template <typename Source>
std::optional<Failure> read_value(Source& source, Value& target, std::vector<Frame>& stack) {
    od::json_type type;
    if (auto error = source.type().get(type)) return Failure{error};
    if (type == od::json_type::array || type == od::json_type::object)
        return open_container(source, type, target, stack);
    auto scalar = read_scalar(source, type);
    if (!scalar) return scalar.error();
    target = std::move(*scalar);
    return std::nullopt;
}

// The next child of the innermost container, read into place; pops the frame
// when the container is complete.
std::optional<Failure> step(std::vector<Frame>& stack) {
    Frame& frame = stack.back();
    if (frame.array_at) {
        if (frame.started) ++*frame.array_at;
        frame.started = true;
        if (*frame.array_at == *frame.array_end) {
            stack.pop_back();
            return std::nullopt;
        }
        od::value child;
        if (auto error = (**frame.array_at).get(child)) return Failure{error};
        Array& elements = frame.target->elements();
        elements.emplace_back();
        return read_value(child, elements.back(), stack);
    }
    if (frame.started) ++*frame.object_at;
    frame.started = true;
    if (*frame.object_at == *frame.object_end) {
        stack.pop_back();
        return std::nullopt;
    }
    od::field field;
    if (auto error = (**frame.object_at).get(field)) return Failure{error};
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return Failure{error};
    Value& slot = frame.target->members().assign(std::string(key), Value());
    return read_value(field.value(), slot, stack);
}

std::string describe(const Failure& failure, od::document& document,
                     const simdjson::padded_string& padded) {
    const char* what =
        failure.what != nullptr ? failure.what : simdjson::error_message(failure.code);
    const char* location = nullptr;
    if (document.current_location().get(location) == simdjson::SUCCESS && location != nullptr)
        return fmt::format("{} at byte {}", what, location - padded.data());
    return what;
}

bool is_null_text(std::string_view text) {
    constexpr std::string_view json_white_space = " \t\n\r";
    const auto first = text.find_first_not_of(json_white_space);
    return first != std::string_view::npos &&
           text.substr(first, text.find_last_not_of(json_white_space) + 1 - first) == "null";
}

}  // namespace

format::Result<Value> parse(std::string_view text) {
    // simdjson would skip a byte order mark silently; a JSON text has none.
    if (text.starts_with("\xEF\xBB\xBF")) return format::fail("a byte order mark at byte 0");
    // simdjson refuses a lone `null` followed by white space, which is valid.
    if (is_null_text(text)) return Value();
    const simdjson::padded_string padded(text);
    od::document document;
    if (auto error = thread_parser().iterate(padded).get(document))
        return format::fail(simdjson::error_message(error));

    Value root;
    std::vector<Frame> stack;
    std::optional<Failure> failure = read_value(document, root, stack);
    while (!failure && !stack.empty()) failure = step(stack);
    if (failure) return format::fail(describe(*failure, document, padded));
    // Anything left after a container root is trailing content (a scalar root
    // has been checked for it by its own read).
    const char* rest = nullptr;
    if (document.current_location().get(rest) == simdjson::SUCCESS && rest != nullptr &&
        rest < padded.data() + padded.size())
        return format::fail("unexpected content after the value at byte {}", rest - padded.data());
    return root;
}

}  // namespace kiv::json
