/*
 * Converts between Python objects and the values the bindings use. It binds call arguments against
 * a fixed list of names, converts them to typed values whose errors name the argument, and views
 * and creates 1-D numpy arrays. It also turns JSON trees into Python objects and raises C++ errors
 * as Python exceptions. Every converter that fails leaves a Python exception set and returns an
 * empty optional, a null Ref or nullptr, so callers only check and return. Messages pass through a
 * lenient UTF-8 decode, and failing conversions are re-raised with the argument's name before
 * their message.
 */
#include "binding/convert.hpp"

#include <fmt/format.h>
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cerrno>
#include <cstring>

#include "format/json_walk.hpp"

namespace kiv::binding {

namespace {

// Unicode from text that may hold invalid UTF-8 (paths in messages).
PyObject* decode_lenient(std::string_view text) {
    // The "replace" handler turns undecodable bytes into U+FFFD instead of failing, so a path with
    // invalid bytes still yields a message.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void raise_text(PyObject* type, std::string_view text) {
    Ref message(decode_lenient(text));
    // If decoding itself fails, its own exception stays pending in place of the intended one.
    if (message) PyErr_SetObject(type, message.get());
}

}  // namespace

// Falls back to "object" and clears the lookup error, so it can be called while composing another
// message without leaving a second exception pending.
std::string type_name(PyObject* object) {
    Ref name(PyType_GetName(Py_TYPE(object)));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        return "object";
    }
    // Copied into a std::string before name is released, since text points into that string
    // object's own buffer.
    return text;
}

namespace {

// Raises an instance of `type` built from `message` alone. A type that needs more
// than a message (UnicodeEncodeError takes five arguments) is replaced by its
// nearest base class that does not, with the original exception as the cause.
void raise_built(PyObject* type, std::string_view message, PyObject* original) {
    Ref text(decode_lenient(message));
    if (!text) return;
    // Walks tp_base upward. For example, UnicodeEncodeError called with one argument fails and is
    // cleared, then UnicodeError accepts the message and is raised.
    for (PyObject* candidate = type; candidate != nullptr;
         candidate = static_cast<PyObject*>(
             PyType_GetSlot(reinterpret_cast<PyTypeObject*>(candidate), Py_tp_base))) {
        Ref exception(PyObject_CallFunctionObjArgs(candidate, text.get(), nullptr));
        if (!exception) {
            PyErr_Clear();
            continue;
        }
        // The cause is attached only when the type was substituted. The reference is added because
        // SetCause steals one while the caller still owns original.
        if (candidate != type && original != nullptr) {
            Py_INCREF(original);
            PyException_SetCause(exception.get(), original);  // steals
        }
        // Raises with the instance's own type, which may differ from candidate if calling it
        // returned an instance of another class.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
        return;
    }
}

// Re-raises the pending exception with the same type, its message prefixed by the argument.
void prefix_pending_error(std::string_view name) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Normalising makes value an exception instance, so str() gives its message. The Refs are
    // taken after normalising because it may replace the three objects.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref owned_type(type), owned_value(value), owned_traceback(traceback);
    // Nothing is pending, so there is nothing to prefix.
    if (type == nullptr) return;
    Ref text(value != nullptr ? PyObject_Str(value) : nullptr);
    const char* message = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (message == nullptr) {
        PyErr_Clear();
        message = "invalid value";
    }
    // Example: a TypeError "expected str" for name "model" becomes TypeError "argument 'model':
    // expected str". The old instance is kept as the cause if the type must be substituted.
    raise_built(type, fmt::format("argument '{}': {}", name, message), value);
}

// Linear search comparing the key with each ASCII name. Returns -1 when none matches.
int find_parameter(std::span<const char* const> names, PyObject* key) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return static_cast<int>(i);
    }
    return -1;
}

// str and bytes are sequences too. They are rejected as lists so that "abc" is never taken as
// ['a', 'b', 'c'].
bool is_single_text(PyObject* object) {
    return PyUnicode_Check(object) || PyBytes_Check(object);
}

}  // namespace

bool import_numpy() {
    // Loads numpy's C API table, which every PyArray_ call in this file goes through. False means
    // the import failed with an exception pending.
    return _import_array() >= 0;
}

// Fills bound in the order of names with borrowed references. bound must start all null, since the
// duplicate and missing-argument checks both test for nullptr. Required parameters must lead
// names, as only the first `required` slots are checked.
bool bind_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                    std::size_t positional, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> bound) {
    const auto given = static_cast<std::size_t>(args != nullptr ? PyTuple_Size(args) : 0);
    // Example: positional 1 with two given raises "inventory() takes at most 1 positional argument
    // (2 given)".
    if (given > positional) {
        raise_text(PyExc_TypeError,
                   fmt::format("{}() takes at most {} positional argument{} ({} given)", function,
                               positional, positional == 1 ? "" : "s", given));
        return false;
    }
    for (std::size_t i = 0; i < given; ++i)
        bound[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                raise_text(PyExc_TypeError, fmt::format("{}() keywords must be strings", function));
                return false;
            }
            const int index = find_parameter(names, key);
            // Converted before the index test so that both the unknown-keyword and the duplicate
            // message can name the key.
            const char* key_text = PyUnicode_AsUTF8AndSize(key, nullptr);
            if (key_text == nullptr) return false;
            if (index < 0) {
                raise_text(PyExc_TypeError,
                           fmt::format("{}() got an unexpected keyword argument '{}'", function,
                                       key_text));
                return false;
            }
            // Catches a keyword naming a slot already filled, for example inventory('a',
            // path='b').
            if (bound[static_cast<std::size_t>(index)] != nullptr) {
                raise_text(
                    PyExc_TypeError,
                    fmt::format("{}() got multiple values for argument '{}'", function, key_text));
                return false;
            }
            bound[static_cast<std::size_t>(index)] = value;
        }
    }
    for (std::size_t i = 0; i < required; ++i) {
        if (bound[i] == nullptr) {
            // pos is 1-based, matching the order of names.
            raise_text(PyExc_TypeError, fmt::format("{}() missing required argument '{}' (pos {})",
                                                    function, names[i], i + 1));
            return false;
        }
    }
    return true;
}

void raise_argument_error(PyObject* type, std::string_view name, std::string_view message) {
    raise_text(type, fmt::format("argument '{}': {}", name, message));
}

namespace {

// The object's integer value through __index__, or TypeError naming the argument.
Ref as_index(std::string_view name, PyObject* object) {
    // Checked before PyNumber_Index so that objects such as floats get a message naming the
    // argument and the type.
    if (!PyIndex_Check(object)) {
        raise_argument_error(
            PyExc_TypeError, name,
            fmt::format("'{}' object cannot be interpreted as an integer", type_name(object)));
        return Ref();
    }
    Ref index(PyNumber_Index(object));
    if (!index) prefix_pending_error(name);
    return index;
}

}  // namespace

// The overflow flag separates out-of-range values from errors. 2**63 sets it to 1 and raises
// "number too large"; -2**63-1 sets it to -1 and raises "number too small".
std::optional<long long> to_long_long(std::string_view name, PyObject* object) {
    Ref index = as_index(name, object);
    if (!index) return std::nullopt;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0) {
        raise_argument_error(PyExc_OverflowError, name,
                             overflow > 0 ? "number too large to fit in target type"
                                          : "number too small to fit in target type");
        return std::nullopt;
    }
    // -1 is a valid result, so it marks a failure only when an exception is also pending.
    if (value == -1 && PyErr_Occurred()) {
        prefix_pending_error(name);
        return std::nullopt;
    }
    return value;
}

std::optional<unsigned long long> to_unsigned_long_long(std::string_view name, PyObject* object) {
    Ref index = as_index(name, object);
    if (!index) return std::nullopt;
    int overflow = 0;
    // Values in [0, 2**63) come straight from the signed conversion. Only overflow above that
    // range reaches PyLong_AsUnsignedLongLong.
    const long long small = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (small == -1 && overflow == 0 && PyErr_Occurred()) {
        prefix_pending_error(name);
        return std::nullopt;
    }
    // Example: -1 gives small -1 with no overflow and no pending error, so it lands here as a
    // negative value.
    if (overflow < 0 || (overflow == 0 && small < 0)) {
        raise_argument_error(PyExc_OverflowError, name, "can't convert negative int to unsigned");
        return std::nullopt;
    }
    if (overflow == 0) return static_cast<unsigned long long>(small);
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // Example: 2**64 overflows both conversions. The library error is cleared and replaced by a
    // message naming the argument.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_argument_error(PyExc_OverflowError, name, "number too large to fit in target type");
        return std::nullopt;
    }
    return value;
}

std::optional<bool> to_bool(std::string_view name, PyObject* object) {
    // Only Python bool and numpy bool scalars are accepted. An int such as 1 raises TypeError.
    if (PyBool_Check(object)) return object == Py_True;
    if (PyArray_IsScalar(object, Bool)) return PyObject_IsTrue(object) == 1;
    raise_argument_error(PyExc_TypeError, name,
                         fmt::format("expected bool, got {}", type_name(object)));
    return std::nullopt;
}

std::optional<double> to_double(std::string_view name, PyObject* object) {
    // Accepts float, int, objects with __index__ and objects with __float__. Anything else, such
    // as str, is rejected with a message naming its type before PyFloat_AsDouble runs.
    if (!PyFloat_Check(object) && !PyLong_Check(object) && !PyIndex_Check(object) &&
        PyObject_HasAttrString(object, "__float__") == 0) {
        raise_argument_error(PyExc_TypeError, name,
                             fmt::format("expected a real number, got {}", type_name(object)));
        return std::nullopt;
    }
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        prefix_pending_error(name);
        return std::nullopt;
    }
    return value;
}

// Only str is accepted, and bytes are rejected. The explicit size keeps embedded NUL characters. A
// str that cannot be encoded to UTF-8, such as one with lone surrogates, fails with the argument's
// name prefixed.
std::optional<std::string> to_string(std::string_view name, PyObject* object) {
    if (!PyUnicode_Check(object)) {
        raise_argument_error(PyExc_TypeError, name,
                             fmt::format("expected str, got {}", type_name(object)));
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) {
        prefix_pending_error(name);
        return std::nullopt;
    }
    return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::filesystem::path> to_path(std::string_view name, PyObject* object) {
    // Accepts str, bytes and os.PathLike objects. A str is encoded with the filesystem encoding
    // and bytes are taken as they are.
    Ref fspath(PyOS_FSPath(object));
    if (!fspath) {
        prefix_pending_error(name);
        return std::nullopt;
    }
    Ref encoded;
    if (PyUnicode_Check(fspath.get())) {
        encoded = Ref(PyUnicode_EncodeFSDefault(fspath.get()));
        if (!encoded) {
            prefix_pending_error(name);
            return std::nullopt;
        }
    } else {
        encoded = std::move(fspath);
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) {
        prefix_pending_error(name);
        return std::nullopt;
    }
    const std::string_view text(data, static_cast<std::size_t>(size));
    // Operating-system calls read paths as NUL-terminated strings, so an embedded NUL would
    // silently cut the path short.
    if (text.find('\0') != std::string_view::npos) {
        raise_argument_error(PyExc_ValueError, name, "embedded null byte");
        return std::nullopt;
    }
    return std::filesystem::path(std::string(text));
}

// When size is given, the length must match exactly. Example: size 2 with three items raises
// "expected a sequence of 2 items, got 3". Each item is held as a new reference.
std::optional<std::vector<Ref>> to_items(std::string_view name, PyObject* object,
                                         std::optional<std::size_t> size) {
    if (is_single_text(object) || !PySequence_Check(object)) {
        raise_argument_error(PyExc_TypeError, name,
                             fmt::format("expected a sequence, got {}", type_name(object)));
        return std::nullopt;
    }
    const Py_ssize_t length = PySequence_Size(object);
    if (length < 0) {
        prefix_pending_error(name);
        return std::nullopt;
    }
    if (size && static_cast<std::size_t>(length) != *size) {
        raise_argument_error(PyExc_TypeError, name,
                             fmt::format("expected a sequence of {} items, got {}", *size, length));
        return std::nullopt;
    }
    std::vector<Ref> items;
    items.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Ref item(PySequence_GetItem(object, i));
        if (!item) {
            prefix_pending_error(name);
            return std::nullopt;
        }
        items.push_back(std::move(item));
    }
    return items;
}

namespace {

template <typename T, typename Convert>
std::optional<std::vector<T>> to_list(std::string_view name, PyObject* object,
                                      std::string_view what, Convert convert) {
    // Checked before to_items to give the more specific message, for example "expected a sequence
    // of str, got a single str".
    if (is_single_text(object)) {
        raise_argument_error(
            PyExc_TypeError, name,
            fmt::format("expected a sequence of {}, got a single {}", what, type_name(object)));
        return std::nullopt;
    }
    auto items = to_items(name, object);
    if (!items) return std::nullopt;
    std::vector<T> values;
    values.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        // Each item is converted under an indexed name, so an error reads for instance "argument
        // 'bundles[2]': expected str, got int".
        auto value = convert(fmt::format("{}[{}]", name, i), (*items)[i].get());
        if (!value) return std::nullopt;
        values.push_back(std::move(*value));
    }
    return values;
}

}  // namespace

std::optional<std::vector<std::string>> to_string_list(std::string_view name, PyObject* object) {
    return to_list<std::string>(name, object, "str", [](const std::string& item, PyObject* value) {
        return to_string(item, value);
    });
}

std::optional<std::vector<std::filesystem::path>> to_path_list(std::string_view name,
                                                               PyObject* object) {
    return to_list<std::filesystem::path>(
        name, object, "paths",
        [](const std::string& item, PyObject* value) { return to_path(item, value); });
}

// -------------------------------------------------------------------- arrays

std::optional<ArrayView> ArrayView::borrow(std::string_view name, PyObject* object, Kind kind) {
    // Checks rank, element type and native byte order only. Contiguity and alignment are checked
    // later by readable, when the data is read.
    const char* dtype = kind == Kind::uint8 ? "uint8" : "float64";
    const int type = kind == Kind::uint8 ? NPY_UINT8 : NPY_FLOAT64;
    if (!PyArray_Check(object)) {
        raise_argument_error(
            PyExc_TypeError, name,
            fmt::format("expected a 1-D {} numpy.ndarray, got {}", dtype, type_name(object)));
        return std::nullopt;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != 1) {
        raise_argument_error(PyExc_TypeError, name,
                             fmt::format("expected a 1-D {} numpy.ndarray, got a {}-D array", dtype,
                                         PyArray_NDIM(array)));
        return std::nullopt;
    }
    // Byte order is tested apart from the type number, because a float64 array stored with swapped
    // bytes has the same type number as a native one.
    if (PyArray_TYPE(array) != type || !PyArray_ISNOTSWAPPED(array)) {
        Ref descr(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
        const char* actual = descr ? PyUnicode_AsUTF8AndSize(descr.get(), nullptr) : nullptr;
        if (actual == nullptr) PyErr_Clear();
        raise_argument_error(PyExc_TypeError, name,
                             fmt::format("expected a 1-D {} numpy.ndarray, got dtype {}", dtype,
                                         actual != nullptr ? actual : "?"));
        return std::nullopt;
    }
    return ArrayView(object, static_cast<std::size_t>(PyArray_DIM(array, 0)));
}

// Called by bytes and doubles before any pointer is handed out. A strided view such as a[::2]
// fails here even though borrow accepted it.
bool ArrayView::readable() const {
    auto* array = reinterpret_cast<PyArrayObject*>(array_);
    if (PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array)) return true;
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    return false;
}

std::optional<std::span<const std::uint8_t>> ArrayView::bytes() const {
    if (!readable()) return std::nullopt;
    const auto* data =
        static_cast<const std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array_)));
    return std::span<const std::uint8_t>(data, size_);
}

std::optional<std::span<const double>> ArrayView::doubles() const {
    if (!readable()) return std::nullopt;
    const auto* data =
        static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array_)));
    return std::span<const double>(data, size_);
}

// ------------------------------------------------------------------- results

PyObject* new_u8_array(std::span<const std::uint8_t> codes) {
    npy_intp dims[1] = {static_cast<npy_intp>(codes.size())};
    PyObject* array = PyArray_SimpleNew(1, dims, NPY_UINT8);
    if (array == nullptr) return nullptr;
    // An empty span may carry a null data pointer, which memcpy must not receive even with a size
    // of zero.
    if (!codes.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), codes.data(),
                    codes.size());
    return array;
}

// The contents start uninitialised and the caller fills the span. The span stays valid while the
// Ref in NewArray keeps the array alive.
std::optional<NewArray> allocate_u8_array(std::size_t size) {
    npy_intp dims[1] = {static_cast<npy_intp>(size)};
    Ref array(PyArray_SimpleNew(1, dims, NPY_UINT8));
    if (!array) return std::nullopt;
    auto* data =
        static_cast<std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    return NewArray{std::move(array), std::span<std::uint8_t>(data, size)};
}

PyObject* new_bytes(std::span<const std::uint8_t> bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* new_str(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

namespace {

PyObject* json_scalar(const kiv::json::Value& value) {
    using kiv::json::Kind;
    switch (value.kind()) {
        case Kind::boolean:
            return PyBool_FromLong(value.as_bool() ? 1 : 0);
        case Kind::signed_integer:
            return PyLong_FromLongLong(value.as_int64());
        case Kind::unsigned_integer: {
            // Values above int64's maximum become floats. For example, 2**64-1 turns into
            // 1.8446744073709552e19 and is no longer exact.
            const auto number = value.as_uint64();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return PyFloat_FromDouble(static_cast<double>(number));
            return PyLong_FromUnsignedLongLong(number);
        }
        case Kind::floating:
            return PyFloat_FromDouble(value.as_double());
        case Kind::string:
            return new_str(value.as_string());
        default:
            // JSON null, and any kind not listed, maps to None.
            Py_RETURN_NONE;
    }
}

// Python objects as the tree a JSON walk builds; lists are made at their final
// size and filled by index, dicts in the object's key order.
struct PythonModel {
    using Handle = Ref;
    // PyList_New leaves empty slots that set_item fills. PyList_SetItem steals the item, hence
    // release.
    Ref list(std::size_t size) { return Ref(PyList_New(static_cast<Py_ssize_t>(size))); }
    Ref dict() { return Ref(PyDict_New()); }
    Ref key(std::string_view text) { return Ref(new_str(text)); }
    Ref scalar(const kiv::json::Value& value) { return Ref(json_scalar(value)); }
    bool is_list(const Ref& container) { return PyList_Check(container.get()); }
    bool set_item(const Ref& list, std::size_t index, Ref item) {
        return PyList_SetItem(list.get(), static_cast<Py_ssize_t>(index), item.release()) == 0;
    }
    bool set_entry(const Ref& dict, const Ref& key, Ref item) {
        // PyDict_SetItem adds its own reference, so the item's Ref drops the one it holds.
        return PyDict_SetItem(dict.get(), key.get(), item.get()) == 0;
    }
};

}  // namespace

PyObject* to_python(const kiv::json::Value& value) {
    PythonModel model;
    kiv::json::TreeBuilder builder(model);
    // walk drives the builder over the tree, which builds the Python objects through PythonModel.
    // A failed walk yields nullptr.
    if (!kiv::json::walk(value, builder)) return nullptr;
    return builder.result().release();
}

// -------------------------------------------------------------------- errors

PyObject* raise_encode_error(const kiv::EncodeError& error) {
    // The error's own formatter gives the text of a RuntimeError. nullptr is returned so a caller
    // can return it directly.
    raise_text(PyExc_RuntimeError, fmt::format("{}", error));
    return nullptr;
}

PyObject* raise_value_error(std::string_view message) {
    raise_text(PyExc_ValueError, message);
    return nullptr;
}

PyObject* raise_os_error(std::error_code error, const std::filesystem::path& path) {
    // Only codes from the generic or system categories carry an errno value. Other categories give
    // a plain OSError holding only the message.
    const bool is_errno =
        error.category() == std::generic_category() || error.category() == std::system_category();
    // ENOMEM becomes MemoryError rather than an OSError.
    if (is_errno && error.value() == ENOMEM) return PyErr_NoMemory();
    Ref filename(PyUnicode_DecodeFSDefault(path.c_str()));
    Ref message(decode_lenient(error.message()));
    if (!filename || !message) return nullptr;
    // OSError(errno, strerror, filename) picks the subclass that matches errno.
    Ref exception(is_errno ? PyObject_CallFunction(PyExc_OSError, "iOO", error.value(),
                                                   message.get(), filename.get())
                           : PyObject_CallFunction(PyExc_OSError, "O", message.get()));
    if (!exception) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return nullptr;
}

PyObject* raise_internal_fault(const char* message) {
    // Any pending exception is cleared so that this message replaces it instead of chaining onto
    // it.
    if (PyErr_Occurred()) PyErr_Clear();
    raise_text(PyExc_RuntimeError, message);
    return nullptr;
}

}  // namespace kiv::binding
