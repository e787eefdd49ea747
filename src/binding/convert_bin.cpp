#include "binding/convert_bin.hpp"

#include "encode/build/convert.hpp"

namespace kiv::binding {

const char convert_bin_doc[] =
    "convert_bin(inputs, output_dir, *, profile='quality', model='gfs', zstd_level=None, "
    "require_complete=False, expected_hours=120, manifest_path=None, latest_path=None, "
    "run_id=None, force=False, skip_variants=False, bbox=None, bundle_ids=None, last_hour=None, "
    "extract_workers=None, compress_workers=None, verbose=False, zarr=True, container=False, "
    "series_bundle_ids=None)\n--\n\n"
    "Build one run's bundles into output_dir and return the build report.";

namespace {

bool set_bool(std::string_view name, PyObject* object, bool& field) {
    if (object == nullptr) return true;
    auto value = to_bool(name, object);
    if (!value) return false;
    field = *value;
    return true;
}

template <typename T>
bool set_int(std::string_view name, PyObject* object, T& field) {
    if (is_absent(object)) return true;
    auto value = to_int<T>(name, object);
    if (!value) return false;
    field = *value;
    return true;
}

template <typename T>
bool set_optional_int(std::string_view name, PyObject* object, std::optional<T>& field) {
    if (is_absent(object)) return true;
    auto value = to_int<T>(name, object);
    if (!value) return false;
    field = *value;
    return true;
}

bool set_path(std::string_view name, PyObject* object,
              std::optional<std::filesystem::path>& field) {
    if (is_absent(object)) return true;
    auto value = to_path(name, object);
    if (!value) return false;
    field = std::move(*value);
    return true;
}

bool set_bbox(PyObject* object, std::optional<std::array<double, 4>>& field) {
    if (is_absent(object)) return true;
    auto items = to_items("bbox", object, 4);
    if (!items) return false;
    std::array<double, 4> box{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto value = to_double(fmt::format("bbox[{}]", i), (*items)[i].get());
        if (!value) return false;
        box[i] = *value;
    }
    field = box;
    return true;
}

// The whole build, run without the interpreter lock on copies of every
// argument: nothing may escape it, since the lock must be taken back first.
EncodeResult<json::Value> convert_unlocked(const std::vector<std::filesystem::path>& inputs,
                                           const std::filesystem::path& output_dir,
                                           const ConvertOptions& options) noexcept {
    try {
        return kiv::convert_bin(inputs, output_dir, options);
    } catch (const std::bad_alloc&) {
        return std::unexpected(EncodeError::conversion("out of memory"));
    } catch (const std::exception& fault) {
        return std::unexpected(EncodeError::conversion(fault.what()));
    } catch (...) {
        return std::unexpected(EncodeError::conversion("unknown internal fault"));
    }
}

}  // namespace

PyObject* convert_bin(PyObject* args, PyObject* kwargs) {
    static constexpr Signature<21> signature{"convert_bin",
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
    if (!bound) return nullptr;
    const auto& a = *bound;

    auto inputs = to_path_list("inputs", a[0]);
    if (!inputs) return nullptr;
    auto output_dir = to_path("output_dir", a[1]);
    if (!output_dir) return nullptr;

    ConvertOptions options;
    if (a[2] != nullptr) {
        auto profile = to_string("profile", a[2]);
        if (!profile) return nullptr;
        options.profile = std::move(*profile);
    }
    if (a[3] != nullptr) {
        auto model = to_string("model", a[3]);
        if (!model) return nullptr;
        options.model = std::move(*model);
    }
    if (!set_int("zstd_level", a[4], options.zstd_level)) return nullptr;
    if (!set_bool("require_complete", a[5], options.require_complete)) return nullptr;
    if (a[6] != nullptr) {
        auto hours = to_int<std::int64_t>("expected_hours", a[6]);
        if (!hours) return nullptr;
        options.expected_hours = *hours;
    }
    if (!set_path("manifest_path", a[7], options.manifest_path)) return nullptr;
    if (!set_path("latest_path", a[8], options.latest_path)) return nullptr;
    if (!is_absent(a[9])) {
        auto run_id = to_string("run_id", a[9]);
        if (!run_id) return nullptr;
        options.run_id = std::move(*run_id);
    }
    if (!set_bool("force", a[10], options.force)) return nullptr;
    if (!set_bool("skip_variants", a[11], options.skip_variants)) return nullptr;
    if (!set_bbox(a[12], options.bbox)) return nullptr;
    if (!is_absent(a[13])) {
        auto ids = to_string_list("bundle_ids", a[13]);
        if (!ids) return nullptr;
        options.bundle_ids = std::move(*ids);
    }
    if (!set_optional_int("last_hour", a[14], options.last_hour)) return nullptr;
    if (!set_int("extract_workers", a[15], options.extract_workers)) return nullptr;
    if (!set_int("compress_workers", a[16], options.compress_workers)) return nullptr;
    if (!set_bool("verbose", a[17], options.verbose)) return nullptr;
    if (!set_bool("zarr", a[18], options.zarr)) return nullptr;
    if (!set_bool("container", a[19], options.container)) return nullptr;
    if (!is_absent(a[20])) {
        auto ids = to_string_list("series_bundle_ids", a[20]);
        if (!ids) return nullptr;
        options.series_bundle_ids = std::move(*ids);
    }

    EncodeResult<json::Value> report = std::unexpected(EncodeError::conversion(""));
    Py_BEGIN_ALLOW_THREADS report = convert_unlocked(*inputs, *output_dir, options);
    Py_END_ALLOW_THREADS if (!report) return raise_encode_error(report.error());
    return to_python(*report);
}

}  // namespace kiv::binding
