// The extension module kiv._cluster: the build of one run split between
// processes, for kiv.cluster. The tasks stage groups of bundles; the process
// holding the output folder publishes them as one build. kiv._native keeps
// its own functions unchanged.

#include <fmt/format.h>

#include <memory>

#include "binding/convert.hpp"
#include "binding/convert_bin.hpp"
#include "binding/entry.hpp"
#include "encode/driver/group_publication.hpp"
#include "format/json_parse.hpp"

namespace kiv::binding {

namespace {

// (first, *rest) of a call's positional arguments, for the entries that take
// one argument before convert_bin's own.
struct Leading {
    // first is borrowed from the caller's argument tuple and stays valid only while that tuple
    // lives. rest is a new tuple owned by the Ref.
    PyObject* first;
    Ref rest;
};
// Peels one positional argument off a tuple. stage and publish call it twice in a row. For
// example, stage(s, ['a'], ins, out) first gives s and (['a'], ins, out), then ['a'] and (ins,
// out), which build_arguments reads like convert_bin's own arguments.
std::optional<Leading> split_first(const char* function, PyObject* args) {
    // An empty tuple raises TypeError here, before any slicing.
    if (PyTuple_Size(args) < 1) {
        PyErr_Format(PyExc_TypeError, "%s() missing its first argument", function);
        return std::nullopt;
    }
    Ref rest(PyTuple_GetSlice(args, 1, PyTuple_Size(args)));
    if (!rest) return std::nullopt;
    return Leading{PyTuple_GetItem(args, 0), std::move(rest)};
}

const char plan_doc[] =
    "plan(inputs, output_dir, **keywords)\n--\n\n"
    "Check the build's options and read its inputs' headers as convert_bin does, writing\n"
    "nothing; return the bundles it would build, in report order, each as\n"
    "{'id', 'cells', 'frames', 'planes'}.";

PyObject* plan(PyObject* args, PyObject* kwargs) {
    // plan takes exactly convert_bin's arguments, so the whole call goes to build_arguments
    // unchanged.
    auto arguments = build_arguments("plan", args, kwargs);
    if (!arguments) return nullptr;
    return run_unlocked(
        [&] { return plan_bundles(arguments->inputs, arguments->output_dir, arguments->options); });
}

const char stage_doc[] =
    "stage(staging_dir, bundles, inputs, output_dir, **keywords)\n--\n\n"
    "Build the given bundles of the build convert_bin(inputs, output_dir, **keywords)\n"
    "makes into staging_dir, under the names it publishes them under, with no lock and\n"
    "no publication; return the group's part of the build report.";

PyObject* stage(PyObject* args, PyObject* kwargs) {
    // The positional order is fixed: staging_dir, then bundles, then convert_bin's arguments. Each
    // conversion names its argument in any error it raises.
    auto leading = split_first("stage", args);
    if (!leading) return nullptr;
    auto staging_dir = to_path("staging_dir", leading->first);
    if (!staging_dir) return nullptr;
    auto group = split_first("stage", leading->rest.get());
    if (!group) return nullptr;
    auto bundles = to_string_list("bundles", group->first);
    if (!bundles) return nullptr;
    auto arguments = build_arguments("stage", group->rest.get(), kwargs);
    if (!arguments) return nullptr;
    return run_unlocked([&] {
        return stage_group(arguments->inputs, arguments->output_dir, *staging_dir, *bundles,
                           arguments->options);
    });
}

// ------------------------------------------------------------- Publication

struct PublicationObject {
    // Owned pointer. It is non-null from construction until release, which sets it to nullptr so
    // that later calls fail through open_publication.
    PyObject_HEAD GroupPublication* publication;
};

// Returns nullptr with RuntimeError set once close has run. Every method and the area getter check
// it before touching the publication.
GroupPublication* open_publication(PyObject* self) {
    GroupPublication* publication = reinterpret_cast<PublicationObject*>(self)->publication;
    if (publication == nullptr) PyErr_SetString(PyExc_RuntimeError, "the publication is closed");
    return publication;
}

const char publication_doc[] =
    "Publication(output_dir)\n--\n\n"
    "Holds output_dir for one build: locks it, finishes what killed builds left, and\n"
    "opens a staging area whose attempt folders publish() moves into place.";

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature<1> signature{"Publication", {"output_dir"}, 1};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return nullptr;
    auto output_dir = to_path("output_dir", (*bound)[0]);
    if (!output_dir) return nullptr;
    // Wrapped in optional because the result is created inside the block that runs without the GIL
    // and is only read after the GIL is taken back.
    std::optional<EncodeResult<GroupPublication>> begun;
    // begin locks the folder and finishes earlier builds' leftovers with the GIL released. No
    // Python object is touched until Py_END_ALLOW_THREADS.
    Py_BEGIN_ALLOW_THREADS begun.emplace(GroupPublication::begin(*output_dir));
    Py_END_ALLOW_THREADS if (!*begun) return raise_encode_error(begun->error());
    // The unique_ptr keeps ownership until the Python object exists. If alloc fails, the
    // publication is destroyed on return, so the folder is not left locked by an object nobody
    // holds.
    auto owned = std::make_unique<GroupPublication>(std::move(**begun));
    // The allocator is fetched through the type's slot because the type is a heap type built from
    // publication_spec.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<PublicationObject*>(self)->publication = owned.release();
    return self;
}

// Removes what is staged unless it was published, and unlocks the folder.
void release(PyObject* self) {
    auto* object = reinterpret_cast<PublicationObject*>(self);
    // Clearing the field before destroying makes a second release, such as close followed by
    // dealloc, a no-op. The destructor then runs with the GIL released.
    std::unique_ptr<GroupPublication> owned(std::exchange(object->publication, nullptr));
    Py_BEGIN_ALLOW_THREADS owned.reset();
    Py_END_ALLOW_THREADS
}

// Instances of a heap type hold a reference to their type. It is dropped only after the memory is
// freed through the type's own tp_free.
void dealloc(PyObject* self) {
    release(self);
    PyTypeObject* type = Py_TYPE(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

PyObject* area(PyObject* self, void*) {
    GroupPublication* publication = open_publication(self);
    if (publication == nullptr) return nullptr;
    // The attempts folder is returned as a str. After close this raises instead.
    return new_str(publication->attempts().string());
}

const char publish_doc[] =
    "publish($self, staged, parts, inputs, output_dir, **keywords)\n--\n\n"
    "Move the staged attempt folders into place with the manifest and pointer, as\n"
    "convert_bin publishes, from the groups' parts (JSON texts); return the report.";

// Positional order: staged, parts, then convert_bin's arguments. Every part is parsed before any
// work runs, so one text that is not JSON raises ValueError and nothing is published.
PyObject* publish(PyObject* self, PyObject* args, PyObject* kwargs) {
    GroupPublication* publication = open_publication(self);
    if (publication == nullptr) return nullptr;
    auto staged_args = split_first("publish", args);
    if (!staged_args) return nullptr;
    auto staged = to_path_list("staged", staged_args->first);
    if (!staged) return nullptr;
    auto parts_args = split_first("publish", staged_args->rest.get());
    if (!parts_args) return nullptr;
    auto texts = to_string_list("parts", parts_args->first);
    if (!texts) return nullptr;
    std::vector<json::Value> parts;
    for (const std::string& text : *texts) {
        auto part = json::parse(text);
        if (!part) return raise_value_error(fmt::format("a part is not JSON: {}", part.error()));
        parts.push_back(std::move(*part));
    }
    auto arguments = build_arguments("publish", parts_args->rest.get(), kwargs);
    if (!arguments) return nullptr;
    return run_unlocked([&] {
        return publication->publish(*staged, parts, arguments->inputs, arguments->output_dir,
                                    arguments->options);
    });
}

PyObject* close(PyObject* self, PyObject*) {
    release(self);
    Py_RETURN_NONE;
}

// Each entry handed to Python is noexcept and passes its call through guarded.
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] { return construct(type, args, kwargs); });
}

PyObject* publish_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] { return publish(self, args, kwargs); });
}

PyObject* close_entry(PyObject* self, PyObject* unused) noexcept {
    return guarded([&] { return close(self, unused); });
}

PyObject* area_entry(PyObject* self, void* closure) noexcept {
    return guarded([&] { return area(self, closure); });
}

// publish takes keywords, so it has three parameters. It is cast through void(*)() to fit
// PyCFunction. METH_KEYWORDS makes Python call it with the keyword dict.
PyMethodDef publication_methods[] = {
    {"publish", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&publish_entry)),
     METH_VARARGS | METH_KEYWORDS, publish_doc},
    {"close", &close_entry, METH_NOARGS,
     "close($self)\n--\n\nRemove what is staged unless published, and unlock the folder."},
    {nullptr, nullptr, 0, nullptr},
};

// area has no setter, so assigning to it raises.
PyGetSetDef publication_properties[] = {
    {"area", &area_entry, nullptr, "The folder the groups' attempt folders go in.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot publication_slots[] = {
    {Py_tp_doc, const_cast<char*>(publication_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&new_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, publication_methods},
    {Py_tp_getset, publication_properties},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed. IMMUTABLETYPE forbids setting
// attributes on the class itself.
PyType_Spec publication_spec = {
    "kiv._cluster.Publication",
    sizeof(PublicationObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    publication_slots,
};

// ------------------------------------------------------------------ module

PyMethodDef functions[] = {
    function<plan>("plan", plan_doc),
    function<stage>("stage", stage_doc),
    {nullptr, nullptr, 0, nullptr},
};

// numpy's C API is imported first, and returning -1 fails the import with the pending exception.
// PyModule_AddObjectRef does not steal, so the Ref still drops its own reference to the type.
int exec_module(PyObject* module) {
    if (!import_numpy()) return -1;
    Ref type(PyType_FromModuleAndSpec(module, &publication_spec, nullptr));
    if (!type || PyModule_AddObjectRef(module, "Publication", type.get()) < 0) return -1;
    return PyModule_AddFunctions(module, functions);
}

// Multi-phase initialisation: the module object is created first, then exec_module fills it.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// m_size 0: the module keeps no per-module state.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_cluster",
    "The build of one run split between processes: groups staged by tasks, published by one.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kiv::binding

// Returns the definition itself. Python then creates the module and runs the exec slot.
PyMODINIT_FUNC PyInit__cluster() {
    return PyModuleDef_Init(&kiv::binding::module_definition);
}
