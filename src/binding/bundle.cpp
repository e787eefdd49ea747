/*
 * Python type kiv._native.Bundle: it wraps one decode::Bundle reader, built from bytes or a file
 * path, and exposes decoding, per-cell series, cache clearing and read-only metadata properties.
 * Each method, property and repr that touches the reader first takes a Borrow. Properties and repr
 * take shared borrows, while decode, series and clear_cache take an exclusive one, and a
 * conflicting call raises RuntimeError at once. Every entry point in the tables runs its body
 * through guarded, and add_bundle_type registers the finished type on a module.
 */
#include "binding/bundle.hpp"

#include <fmt/format.h>

#include <memory>
#include <new>

#include "decode/bundle.hpp"
#include "format/json_parse.hpp"
#include "format/whole_file.hpp"

namespace kiv::binding {

namespace {

// The Python object: one reader and the borrow flag that guards it.
struct BundleObject {
    // reader is owned by the object: wrap sets it from a released unique_ptr, and dealloc deletes
    // it.
    PyObject_HEAD kiv::decode::Bundle* reader;
    // > 0: shared borrows (properties); -1: one exclusive borrow (cache-changing methods).
    int borrows;
};

// The cast relies on BundleObject starting with PyObject_HEAD, so every instance of this type
// begins with the PyObject header.
BundleObject* as_bundle(PyObject* self) {
    return reinterpret_cast<BundleObject*>(self);
}

// A borrow of the reader for one call; a conflicting borrow fails at once instead of waiting.
class Borrow {
  public:
    // Granted only when no borrow of either kind is held, so a cache-changing call never overlaps
    // a property read or another such call.
    static std::optional<Borrow> exclusive(BundleObject* self) {
        if (self->borrows != 0) return refuse();
        self->borrows = -1;
        return Borrow(self);
    }
    // Refused only while an exclusive borrow is held, so any number of shared borrows may stack.
    static std::optional<Borrow> shared(BundleObject* self) {
        if (self->borrows < 0) return refuse();
        ++self->borrows;
        return Borrow(self);
    }
    // Moving nulls the source, so only one destructor releases the borrow; the factories need this
    // to return through std::optional.
    Borrow(Borrow&& other) noexcept : self_(std::exchange(other.self_, nullptr)) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow& operator=(Borrow&&) = delete;
    // A count of -1 can only come from exclusive, which needed zero shared borrows first, so
    // setting it to 0 releases it; a shared borrow counts down by one.
    ~Borrow() {
        if (self_ == nullptr) return;
        if (self_->borrows < 0) {
            self_->borrows = 0;
        } else {
            --self_->borrows;
        }
    }

    kiv::decode::Bundle& reader() const { return *self_->reader; }

  private:
    explicit Borrow(BundleObject* self) : self_(self) {}
    // The Python exception is already set when this returns empty, so callers only return nullptr.
    static std::optional<Borrow> refuse() {
        PyErr_SetString(PyExc_RuntimeError, "the Bundle is already borrowed by another call");
        return std::nullopt;
    }

    BundleObject* self_;
};

// A new Python object owning `reader`.
PyObject* wrap(PyTypeObject* type, kiv::decode::Bundle reader) {
    // Built before allocating, so if alloc fails the unique_ptr deletes the reader and nothing
    // leaks.
    auto owned = std::make_unique<kiv::decode::Bundle>(std::move(reader));
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    // Ownership passes to the object only after alloc has succeeded.
    as_bundle(self)->reader = owned.release();
    as_bundle(self)->borrows = 0;
    return self;
}

PyObject* open_bytes(PyTypeObject* type, std::span<const std::uint8_t> bytes) {
    auto reader = kiv::decode::Bundle::open(bytes);
    // A container the reader rejects becomes ValueError carrying the reader's message.
    if (!reader) return raise_value_error(reader.error());
    return wrap(type, std::move(*reader));
}

// -------------------------------------------------------------- construction

const char bundle_doc[] =
    "Bundle(data)\n--\n\n"
    "A validated .kiv container held in memory, from which any plane comes back as\n"
    "its quantized codes.";

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature<1> signature{"Bundle", {"data"}, 1};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return nullptr;
    PyObject* data = (*bound)[0];
    // bytearray and memoryview fail this check and raise TypeError naming the argument.
    if (!PyBytes_Check(data)) {
        raise_argument_error(PyExc_TypeError, "data",
                             fmt::format("expected bytes, got {}", type_name(data)));
        return nullptr;
    }
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    // A negative result leaves Python's exception set, so nullptr is returned as is.
    if (PyBytes_AsStringAndSize(data, &buffer, &size) < 0) return nullptr;
    return open_bytes(
        type, {reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(size)});
}

const char open_doc[] = "open($type, path)\n--\n\nOpen a bundle from a path.";

// Registered with METH_CLASS, so the first argument is the class, cast back to a type for
// open_bytes.
PyObject* open_path(PyObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature<1> signature{"open", {"path"}, 1};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return nullptr;
    auto path = to_path("path", (*bound)[0]);
    if (!path) return nullptr;
    auto bytes = kiv::decode::read_whole_file(*path);
    // A failed read raises OSError for the path; a file that reads but is refused raises
    // ValueError in open_bytes.
    if (!bytes) return raise_os_error(bytes.error(), *path);
    return open_bytes(reinterpret_cast<PyTypeObject*>(type), *bytes);
}

void dealloc(PyObject* self) {
    // The reader is deleted before the object memory holding its pointer is freed.
    delete as_bundle(self)->reader;
    PyTypeObject* type = Py_TYPE(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    // type is read before free because the object is gone afterwards; the instance's reference to
    // its heap type is released last.
    Py_DECREF(type);
}

// ------------------------------------------------------------------- methods

const char decode_doc[] =
    "decode($self, variable_id, frame_offset)\n--\n\n"
    "Decode one plane to its quantized codes.";

PyObject* decode(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The borrow is taken before argument parsing, so a conflicting call fails even with bad
    // arguments, and it is released on every return path when borrow leaves scope.
    auto borrow = Borrow::exclusive(as_bundle(self));
    if (!borrow) return nullptr;
    static constexpr Signature<2> signature{"decode", {"variable_id", "frame_offset"}, 2};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return nullptr;
    // A failed conversion returns empty with the exception set, so nothing is raised again here.
    auto variable_id = to_int<std::uint8_t>("variable_id", (*bound)[0]);
    if (!variable_id) return nullptr;
    auto frame_offset = to_int<std::uint16_t>("frame_offset", (*bound)[1]);
    if (!frame_offset) return nullptr;

    // The order flips: Python passes the variable first, the reader takes the frame offset first.
    auto plane = borrow->reader().decode_frame(*frame_offset, *variable_id);
    if (!plane) return raise_value_error(plane.error());
    return new_u8_array(*plane);
}

const char series_doc[] =
    "series($self, variable_id, column, row)\n--\n\n"
    "One grid cell's code on every frame of the axis, in axis order.";

PyObject* series(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto borrow = Borrow::exclusive(as_bundle(self));
    if (!borrow) return nullptr;
    static constexpr Signature<3> signature{"series", {"variable_id", "column", "row"}, 3};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return nullptr;
    auto variable_id = to_int<std::uint8_t>("variable_id", (*bound)[0]);
    if (!variable_id) return nullptr;
    auto column = to_int<std::uint32_t>("column", (*bound)[1]);
    if (!column) return nullptr;
    auto row = to_int<std::uint32_t>("row", (*bound)[2]);
    if (!row) return nullptr;

    // Checks on the cell are left to the reader; any refusal becomes ValueError.
    auto codes = borrow->reader().series(*variable_id, *column, *row);
    if (!codes) return raise_value_error(codes.error());
    return new_u8_array(*codes);
}

const char clear_cache_doc[] = "clear_cache($self)\n--\n\nDrop the decode caches.";

// METH_NOARGS passes null as the second argument, which is ignored.
PyObject* clear_cache(PyObject* self, PyObject*) {
    auto borrow = Borrow::exclusive(as_bundle(self));
    if (!borrow) return nullptr;
    borrow->reader().clear_cache();
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- properties

PyObject* metadata(PyObject* self, void*) {
    auto borrow = Borrow::shared(as_bundle(self));
    if (!borrow) return nullptr;
    const std::string_view text = borrow->reader().metadata_text();
    // The reader parsed the same text when the bundle opened, so this refusal
    // cannot happen for an open bundle.
    auto document = kiv::json::parse(text);
    if (!document) return raise_value_error(document.error());
    // A new Python object on each access, so changes made to it from Python never reach the
    // bundle.
    return to_python(*document);
}

PyObject* metadata_json(PyObject* self, void*) {
    auto borrow = Borrow::shared(as_bundle(self));
    if (!borrow) return nullptr;
    // The stored text comes back unchanged, without passing through the parser.
    return new_str(borrow->reader().metadata_text());
}

PyObject* variable_ids(PyObject* self, void*) {
    auto borrow = Borrow::shared(as_bundle(self));
    if (!borrow) return nullptr;
    // Returned as bytes, so indexing it from Python gives each id as an int.
    return new_bytes(borrow->reader().metadata().variable_ids);
}

PyObject* frame_offsets(PyObject* self, void*) {
    auto borrow = Borrow::shared(as_bundle(self));
    if (!borrow) return nullptr;
    const auto& offsets = borrow->reader().metadata().frame_offsets;
    // Ref drops the list if an item fails, so a partly filled list is released.
    Ref list(PyList_New(static_cast<Py_ssize_t>(offsets.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // Offsets are uint16, so PyLong_FromLong holds every value.
        PyObject* offset = PyLong_FromLong(offsets[i]);
        if (offset == nullptr) return nullptr;
        // PyList_SetItem steals offset's reference, so it needs no decrement here.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), offset);
    }
    return list.release();
}

PyObject* unit_seconds(PyObject* self, void*) {
    auto borrow = Borrow::shared(as_bundle(self));
    if (!borrow) return nullptr;
    return PyLong_FromUnsignedLong(borrow->reader().metadata().unit_seconds);
}

PyObject* frame_count(PyObject* self, void*) {
    auto borrow = Borrow::shared(as_bundle(self));
    if (!borrow) return nullptr;
    return PyLong_FromUnsignedLong(borrow->reader().metadata().frame_count);
}

PyObject* plane_length(PyObject* self, void*) {
    auto borrow = Borrow::shared(as_bundle(self));
    if (!borrow) return nullptr;
    return PyLong_FromUnsignedLong(borrow->reader().metadata().plane_length);
}

PyObject* tile(PyObject* self, void*) {
    auto borrow = Borrow::shared(as_bundle(self));
    if (!borrow) return nullptr;
    const auto geometry = borrow->reader().tile_geometry();
    // A version 1 file has no tile geometry, so the property is None.
    if (!geometry) Py_RETURN_NONE;
    // "(kk)" builds a tuple of two unsigned longs, which the casts supply.
    return Py_BuildValue("(kk)", static_cast<unsigned long>(geometry->tile_width),
                         static_cast<unsigned long>(geometry->tile_height));
}

PyObject* tile_grid(PyObject* self, void*) {
    auto borrow = Borrow::shared(as_bundle(self));
    if (!borrow) return nullptr;
    const auto geometry = borrow->reader().tile_geometry();
    if (!geometry) Py_RETURN_NONE;
    return Py_BuildValue("(kk)", static_cast<unsigned long>(geometry->columns()),
                         static_cast<unsigned long>(geometry->rows()));
}

PyObject* represent(PyObject* self) {
    auto borrow = Borrow::shared(as_bundle(self));
    if (!borrow) return nullptr;
    const auto& reader = borrow->reader();
    // A 40 x 40 grid with 3 variables and 12 frames prints "<kiv.Bundle v2 3 variable(s), 12
    // frames of 1600 points>".
    return new_str(fmt::format("<kiv.Bundle v{} {} variable(s), {} frames of {} points>",
                               reader.version(), reader.metadata().variable_ids.size(),
                               reader.metadata().frame_count, reader.metadata().plane_length));
}

// ------------------------------------------------------- boundary and tables

template <PyObject* (*Body)(PyObject*, PyObject*, PyObject*)>
PyObject* keywords_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    // These noexcept wrappers are what the tables register, so every body reaches Python only
    // through guarded.
    return guarded([&] { return Body(self, args, kwargs); });
}

template <PyObject* (*Body)(PyObject*, PyObject*)>
PyObject* no_arguments_entry(PyObject* self, PyObject* unused) noexcept {
    return guarded([&] { return Body(self, unused); });
}

template <PyObject* (*Body)(PyObject*, void*)>
PyObject* getter_entry(PyObject* self, void* closure) noexcept {
    return guarded([&] { return Body(self, closure); });
}

PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] { return construct(type, args, kwargs); });
}

PyObject* repr_entry(PyObject* self) noexcept {
    return guarded([&] { return represent(self); });
}

template <PyObject* (*Body)(PyObject*, PyObject*, PyObject*)>
PyCFunction keywords_method() {
    // A keyword-taking function has three parameters, so it is cast through a plain function
    // pointer to the PyCFunction the table holds; METH_KEYWORDS makes Python call it with all
    // three.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&keywords_entry<Body>));
}

// The all-null entry ends the table.
PyMethodDef methods[] = {
    {"open", keywords_method<open_path>(), METH_VARARGS | METH_KEYWORDS | METH_CLASS, open_doc},
    {"decode", keywords_method<decode>(), METH_VARARGS | METH_KEYWORDS, decode_doc},
    {"series", keywords_method<series>(), METH_VARARGS | METH_KEYWORDS, series_doc},
    {"clear_cache", &no_arguments_entry<clear_cache>, METH_NOARGS, clear_cache_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Each property has a getter and no setter, so assigning to one from Python fails.
PyGetSetDef properties[] = {
    {"metadata", &getter_entry<metadata>, nullptr,
     "The metadata document, parsed anew on every access.", nullptr},
    {"metadata_json", &getter_entry<metadata_json>, nullptr,
     "The metadata document exactly as stored.", nullptr},
    {"variable_ids", &getter_entry<variable_ids>, nullptr,
     "The variable ids, one byte each, in metadata order.", nullptr},
    {"frame_offsets", &getter_entry<frame_offsets>, nullptr,
     "Every frame offset of the time axis, in order.", nullptr},
    {"unit_seconds", &getter_entry<unit_seconds>, nullptr, "Seconds one frame offset is worth.",
     nullptr},
    {"frame_count", &getter_entry<frame_count>, nullptr, "Number of frames of the time axis.",
     nullptr},
    {"plane_length", &getter_entry<plane_length>, nullptr,
     "Points per plane, grid width x grid height.", nullptr},
    {"tile", &getter_entry<tile>, nullptr,
     "(width, height) of the tiles of a version 2 file; None for version 1.", nullptr},
    {"tile_grid", &getter_entry<tile_grid>, nullptr,
     "(columns, rows) of the tiles of a version 2 file; None for version 1.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no init slot; new_entry does all the construction.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(bundle_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&new_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_entry)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// An item size of 0 makes every instance exactly sizeof(BundleObject).
PyType_Spec spec = {
    "kiv._native.Bundle",
    sizeof(BundleObject),
    0,
    // Immutable and final: neither the class nor a subclass can change its behaviour.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

// Ref drops the local reference on return, while PyModule_AddObjectRef takes its own, so the
// module keeps the type alive.
bool add_bundle_type(PyObject* module) {
    Ref type(PyType_FromModuleAndSpec(module, &spec, nullptr));
    return type && PyModule_AddObjectRef(module, "Bundle", type.get()) == 0;
}

}  // namespace kiv::binding
