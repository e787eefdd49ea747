/*
 * Turns convert_bin's Python arguments into the build's inputs, output directory and
 * ConvertOptions, then runs the build without the interpreter lock. One constexpr table,
 * kKeywords, drives both the docstring and the argument binding. Each entry gives a keyword's
 * name, a setter that converts the value and stores it in one ConvertOptions member, and the
 * default that the text signature shows. kNames puts the two positional names first, then the
 * table's names, so keyword i is bound at index kPositional + i. build_arguments is shared through
 * the header, and convert_bin passes its owned result to run_unlocked.
 */
#include "binding/convert_bin.hpp"

#include <fmt/ranges.h>

#include "encode/driver/convert.hpp"

namespace kiv::binding {

namespace {

// How one keyword lands in the build's options; false with the Python error set.
using Setter = bool (*)(std::string_view name, PyObject* object, ConvertOptions& options);

// A keyword given stores its conversion in `member`; one left out keeps the
// core's default. None is converted like any other value (and so refused).
template <auto member, auto convert>
bool set_given(std::string_view name, PyObject* object, ConvertOptions& options) {
    // An omitted keyword arrives as nullptr from bind, so the member keeps the value a
    // default-constructed ConvertOptions gives it.
    if (object == nullptr) return true;
    auto value = convert(name, object);
    if (!value) return false;
    options.*member = std::move(*value);
    return true;
}

// As set_given, for a keyword whose None means the core's default.
template <auto member, auto convert>
bool set_unless_none(std::string_view name, PyObject* object, ConvertOptions& options) {
    // The check short-circuits: None or an omitted keyword returns true without converting, so
    // zstd_level=None leaves the core's default, while any other value goes through set_given and
    // may fail.
    return is_absent(object) || set_given<member, convert>(name, object, options);
}

// The core's default as Python writes it, for the text signature.
std::string python_literal(const std::string& text) {
    // Wraps the text in single quotes, so a default of abc appears as 'abc' in the signature.
    return fmt::format("'{}'", text);
}
std::string python_literal(bool flag) {
    return flag ? "True" : "False";
}
std::string python_literal(std::int64_t number) {
    return fmt::format("{}", number);
}

// Reads the member from a value-initialised ConvertOptions, so the signature follows the core's
// defaults; the member's type picks the python_literal overload.
template <auto member>
std::string core_default() {
    return python_literal(ConvertOptions{}.*member);
}

// Used for none_for_default keywords, whose core default is kept when None is passed, so the
// signature shows None.
std::string none() {
    return "None";
}

// One keyword of the build: its name, how its value is set, and its default as
// the signature shows it.
struct Keyword {
    const char* name;
    Setter set;
    // A function rather than a string, since std::string cannot live in the constexpr table; the
    // text is only built when the docstring is made.
    std::string (*shown_default)();
};

template <auto member, auto convert>
constexpr Keyword given(const char* name) {
    return {name, set_given<member, convert>, core_default<member>};
}

template <auto member, auto convert>
constexpr Keyword none_for_default(const char* name) {
    return {name, set_unless_none<member, convert>, none};
}

// Takes a tuple or list of exactly four items and converts each to double under a name such as
// "bbox[2]", so an error points at the element.
std::optional<std::array<double, 4>> to_bbox(std::string_view name, PyObject* object) {
    auto items = to_items(name, object, 4);
    if (!items) return std::nullopt;
    std::array<double, 4> box{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto value = to_double(fmt::format("{}[{}]", name, i), (*items)[i].get());
        if (!value) return std::nullopt;
        box[i] = *value;
    }
    return box;
}

using O = ConvertOptions;

// The build's keywords, in signature order, after inputs and output_dir.
constexpr Keyword kKeywords[] = {
    given<&O::profile, to_string>("profile"),
    given<&O::model, to_string>("model"),
    none_for_default<&O::zstd_level, to_int<std::int32_t>>("zstd_level"),
    given<&O::require_complete, to_bool>("require_complete"),
    given<&O::expected_hours, to_int<std::int64_t>>("expected_hours"),
    none_for_default<&O::manifest_path, to_path>("manifest_path"),
    none_for_default<&O::latest_path, to_path>("latest_path"),
    none_for_default<&O::run_id, to_string>("run_id"),
    given<&O::force, to_bool>("force"),
    given<&O::skip_variants, to_bool>("skip_variants"),
    none_for_default<&O::bbox, to_bbox>("bbox"),
    none_for_default<&O::bundle_ids, to_string_list>("bundle_ids"),
    none_for_default<&O::last_hour, to_int<std::int64_t>>("last_hour"),
    none_for_default<&O::extract_workers, to_int<unsigned>>("extract_workers"),
    none_for_default<&O::compress_workers, to_int<unsigned>>("compress_workers"),
    given<&O::verbose, to_bool>("verbose"),
    given<&O::zarr, to_bool>("zarr"),
    given<&O::container, to_bool>("container"),
    none_for_default<&O::series_bundle_ids, to_string_list>("series_bundle_ids"),
};

// The signature uses this count both as the number of required parameters and as the number of
// positional ones, so every keyword is optional and keyword-only.
constexpr std::size_t kPositional = 2;  // inputs, output_dir
constexpr std::size_t kParameters = kPositional + std::size(kKeywords);

// Filled at compile time by an immediately invoked lambda; build_arguments relies on the same
// kPositional offset when it reads a[kPositional + i].
constexpr std::array<const char*, kParameters> kNames = [] {
    std::array<const char*, kParameters> names{"inputs", "output_dir"};
    for (std::size_t i = 0; i < std::size(kKeywords); ++i)
        names[kPositional + i] = kKeywords[i].name;
    return names;
}();

}  // namespace

const char* convert_bin_doc() {
    // Built once, on the first call, as a function-local static; the returned pointer stays valid
    // for the program's life, which the method table needs. The "\n--\n\n" after the first line
    // marks it as the text signature for Python.
    static const std::string doc = [] {
        std::vector<std::string> keywords;
        for (const Keyword& keyword : kKeywords)
            keywords.push_back(fmt::format("{}={}", keyword.name, keyword.shown_default()));
        return fmt::format(
            "convert_bin(inputs, output_dir, *, {})\n--\n\n"
            "Build one run's bundles into output_dir and return the build report.",
            fmt::join(keywords, ", "));
    }();
    return doc.c_str();
}

std::optional<BuildArguments> build_arguments(const char* function, PyObject* args,
                                              PyObject* kwargs) {
    // The caller's function name is passed in, so TypeErrors name whichever entry reuses this
    // binding.
    const Signature<kParameters> signature{function, kNames, kPositional, kPositional};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return std::nullopt;
    const auto& a = *bound;

    BuildArguments arguments;
    // a[0] and a[1] are never null here, because both are required and bind has already refused a
    // call without them.
    auto inputs = to_path_list("inputs", a[0]);
    if (!inputs) return std::nullopt;
    arguments.inputs = std::move(*inputs);
    auto output_dir = to_path("output_dir", a[1]);
    if (!output_dir) return std::nullopt;
    arguments.output_dir = std::move(*output_dir);

    // Keywords are applied in table order; the first failure returns with its exception set and
    // leaves the later keywords unconverted.
    for (std::size_t i = 0; i < std::size(kKeywords); ++i) {
        if (!kKeywords[i].set(kKeywords[i].name, a[kPositional + i], arguments.options))
            return std::nullopt;
    }
    return arguments;
}

PyObject* convert_bin(PyObject* args, PyObject* kwargs) {
    auto arguments = build_arguments("convert_bin", args, kwargs);
    if (!arguments) return nullptr;
    // Every Python value was converted above, while the lock was held; the lambda captures
    // arguments by reference, and only owned C++ values are used inside.
    return run_unlocked([&] {
        return kiv::convert_bin(arguments->inputs, arguments->output_dir, arguments->options);
    });
}

}  // namespace kiv::binding
