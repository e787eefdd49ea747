/*
 * Exposes the build's source catalogue and a run file's variable inventory to Python, each as a
 * function that binds its arguments, converts them, calls the encode driver and turns the JSON
 * result into Python objects. The conversions, binding and exception raising all come from
 * binding/convert.
 */
#include "binding/catalogue.hpp"

#include "encode/driver/catalogue.hpp"

namespace kiv::binding {

const char catalogue_doc[] =
    "catalogue()\n--\n\n"
    "Every source the build knows, in catalogue order, as a list of dicts: id, dataset,\n"
    "product, observation, netcdfSeries, families (name, ownGrid, variables),\n"
    "analysisAbsent, requiredBundles, firstHour, schedule and extendedSchedule\n"
    "([until, step] hours), extendedCycles, and bundles (id, kind, variables with id,\n"
    "label, unit and quantity, and the inputs the bundle reads from the files).";

PyObject* catalogue(PyObject* args, PyObject* kwargs) {
    // No parameters, so bind rejects any positional or keyword argument with a TypeError.
    static constexpr Signature<0> signature{"catalogue", {}, 0};
    if (!bind(signature, args, kwargs)) return nullptr;
    return to_python(catalogue_description());
}

const char inventory_doc[] =
    "inventory(path, *, model='gfs')\n--\n\n"
    "The variable ids a run's file at `path` carries, with those of its family files\n"
    "beside it where they exist, as a build of `model` finds them in its first file.";

PyObject* inventory(PyObject* args, PyObject* kwargs) {
    static constexpr Signature<2> signature{"inventory", {"path", "model"}, 1, 1};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return nullptr;
    auto path = to_path("path", (*bound)[0]);
    if (!path) return nullptr;
    // An absent model falls back to "gfs". A given one must be a str.
    std::string model = "gfs";
    if (!is_absent((*bound)[1])) {
        auto given = to_string("model", (*bound)[1]);
        if (!given) return nullptr;
        model = std::move(*given);
    }
    auto found = file_inventory(*path, model);
    // A failing inventory lookup becomes a RuntimeError carrying the EncodeError's formatted text.
    if (!found) return raise_encode_error(found.error());
    // The ids are copied into a JSON array so that the shared to_python conversion can turn them
    // into a Python list.
    json::Array ids(found->begin(), found->end());
    return to_python(json::Value(std::move(ids)));
}

}  // namespace kiv::binding
