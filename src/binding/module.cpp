// The extension module kiv._native.
//
// Adding a function:
//   1. In src/binding/<unit>.{hpp,cpp} define the docstring and the body:
//
//        extern const char frobnicate_doc[];           // in the header
//        PyObject* frobnicate(PyObject* args, PyObject* kwargs);
//
//        const char frobnicate_doc[] =                  // first line: the text signature
//            "frobnicate(codes, width, *, level=None)\n--\n\nWhat it does.";
//        PyObject* frobnicate(PyObject* args, PyObject* kwargs) {
//            static constexpr Signature<3> signature{"frobnicate", {"codes", "width", "level"},
//                                                    /*required=*/2, /*positional=*/2};
//            auto bound = bind(signature, args, kwargs);   // TypeError on bad arity/keywords
//            if (!bound) return nullptr;
//            auto codes = to_u8_array("codes", (*bound)[0]);
//            if (!codes) return nullptr;
//            auto width = to_int<std::uint32_t>("width", (*bound)[1]);
//            if (!width) return nullptr;
//            std::optional<int> level;                      // None or omitted: absent
//            if (!is_absent((*bound)[2])) { ... to_int<int>("level", (*bound)[2]) ... }
//            auto bytes = codes->bytes();                   // contiguity is checked here
//            if (!bytes) return nullptr;
//            auto result = kiv::frobnicate(*bytes, *width, level);  // one core call
//            if (!result) return raise_encode_error(result.error());  // EncodeError ->
//            RuntimeError return new_u8_array(*result);
//        }
//
//      Every converter in binding/convert.hpp returns an empty optional (or nullptr)
//      with the Python exception set: return nullptr at once. Reader messages go
//      through raise_value_error, I/O failures through raise_os_error.
//   2. Include the header below and add one line to `functions`, in the module's order.
//
// Every entry runs under `guarded`, so a C++ exception escaping the core becomes
// a Python exception instead of unwinding into the interpreter.

#include "binding/bundle.hpp"
#include "binding/catalogue.hpp"
#include "binding/convert.hpp"
#include "binding/convert_bin.hpp"
#include "binding/entry.hpp"
#include "binding/gdal_info.hpp"
#include "binding/plane.hpp"
#include "binding/quantize.hpp"
#include "binding/write_store.hpp"

namespace kiv::binding {

namespace {

PyMethodDef functions[] = {
    function<convert_bin>("convert_bin", convert_bin_doc()),
    function<encode_poster>("encode_poster", encode_poster_doc),
    function<quantize>("quantize", quantize_doc),
    function<gdal_info>("gdal_info", gdal_info_doc),
    function<write_store>("write_store", write_store_doc),
    function<encode_residual>("encode_residual", encode_residual_doc),
    function<decimate>("decimate", decimate_doc),
    function<catalogue>("catalogue", catalogue_doc),
    function<inventory>("inventory", inventory_doc),
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError,
                        "the module exec step was given something that is not a module");
        return -1;
    }
    if (!import_numpy()) return -1;
    Ref doc(PyUnicode_FromString("Kiv bundle decoder and experimental native encoder"));
    if (!doc || PyObject_SetAttrString(module, "__doc__", doc.get()) < 0) return -1;
    if (!add_bundle_type(module)) return -1;
    return PyModule_AddFunctions(module, functions);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_native", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kiv::binding

PyMODINIT_FUNC PyInit__native() {
    return PyModuleDef_Init(&kiv::binding::module_definition);
}
