#include "binding/convert_bin.hpp"

#include "encode/driver/convert.hpp"

namespace kiv::binding {

const char convert_bin_doc[] =
    "convert_bin(inputs, output_dir, *, profile='quality', model='gfs', zstd_level=None, "
    "require_complete=False, expected_hours=120, manifest_path=None, latest_path=None, "
    "run_id=None, force=False, skip_variants=False, bbox=None, bundle_ids=None, last_hour=None, "
    "extract_workers=None, compress_workers=None, verbose=False, zarr=True, container=False, "
    "series_bundle_ids=None)\n--\n\n"
    "Build one run's bundles into output_dir and return the build report.";

namespace {

// A keyword given stores its conversion in `field`; one left out keeps the
// default. None is converted like any other value (and so refused).
template <auto convert, typename Field>
bool set_given(std::string_view name, PyObject* object, Field& field) {
    if (object == nullptr) return true;
    auto value = convert(name, object);
    if (!value) return false;
    field = std::move(*value);
    return true;
}

// As set_given, for a parameter whose None means its default.
template <auto convert, typename Field>
bool set_unless_none(std::string_view name, PyObject* object, Field& field) {
    return is_absent(object) || set_given<convert>(name, object, field);
}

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

}  // namespace

std::optional<BuildArguments> build_arguments(const char* function, PyObject* args,
                                              PyObject* kwargs) {
    const Signature<21> signature{function,
                                  {"inputs",
                                   "output_dir",
                                   "profile",
                                   "model",
                                   "zstd_level",
                                   "require_complete",
                                   "expected_hours",
                                   "manifest_path",
                                   "latest_path",
                                   "run_id",
                                   "force",
                                   "skip_variants",
                                   "bbox",
                                   "bundle_ids",
                                   "last_hour",
                                   "extract_workers",
                                   "compress_workers",
                                   "verbose",
                                   "zarr",
                                   "container",
                                   "series_bundle_ids"},
                                  2,
                                  2};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return std::nullopt;
    const auto& a = *bound;

    BuildArguments arguments;
    auto inputs = to_path_list("inputs", a[0]);
    if (!inputs) return std::nullopt;
    arguments.inputs = std::move(*inputs);
    auto output_dir = to_path("output_dir", a[1]);
    if (!output_dir) return std::nullopt;
    arguments.output_dir = std::move(*output_dir);

    ConvertOptions& options = arguments.options;
    const bool converted =
        set_given<to_string>("profile", a[2], options.profile) &&
        set_given<to_string>("model", a[3], options.model) &&
        set_unless_none<to_int<std::int32_t>>("zstd_level", a[4], options.zstd_level) &&
        set_given<to_bool>("require_complete", a[5], options.require_complete) &&
        set_given<to_int<std::int64_t>>("expected_hours", a[6], options.expected_hours) &&
        set_unless_none<to_path>("manifest_path", a[7], options.manifest_path) &&
        set_unless_none<to_path>("latest_path", a[8], options.latest_path) &&
        set_unless_none<to_string>("run_id", a[9], options.run_id) &&
        set_given<to_bool>("force", a[10], options.force) &&
        set_given<to_bool>("skip_variants", a[11], options.skip_variants) &&
        set_unless_none<to_bbox>("bbox", a[12], options.bbox) &&
        set_unless_none<to_string_list>("bundle_ids", a[13], options.bundle_ids) &&
        set_unless_none<to_int<std::int64_t>>("last_hour", a[14], options.last_hour) &&
        set_unless_none<to_int<unsigned>>("extract_workers", a[15], options.extract_workers) &&
        set_unless_none<to_int<unsigned>>("compress_workers", a[16], options.compress_workers) &&
        set_given<to_bool>("verbose", a[17], options.verbose) &&
        set_given<to_bool>("zarr", a[18], options.zarr) &&
        set_given<to_bool>("container", a[19], options.container) &&
        set_unless_none<to_string_list>("series_bundle_ids", a[20], options.series_bundle_ids);
    if (!converted) return std::nullopt;
    return arguments;
}

PyObject* convert_bin(PyObject* args, PyObject* kwargs) {
    auto arguments = build_arguments("convert_bin", args, kwargs);
    if (!arguments) return nullptr;
    return run_unlocked([&] {
        return kiv::convert_bin(arguments->inputs, arguments->output_dir, arguments->options);
    });
}

}  // namespace kiv::binding
