#pragma once

// Conversions between Python objects and native values, and the mapping of
// native errors to Python exceptions. Every fallible helper returns an empty
// optional (or nullptr, or false) with the Python exception already set; the
// caller returns nullptr at once. Only this unit touches the NumPy C API.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "encode/errors.hpp"
#include "format/json.hpp"

namespace kiv::binding {

// An owned (strong) reference, released on scope exit.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject* object) : object_(object) {}  // steals
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    PyObject* object_ = nullptr;
};

// Loads the NumPy C API; called once by the module's exec step.
bool import_numpy();

// ---------------------------------------------------------------- arguments

// Parameter names of one function; the first `positional` may be given by
// position, the rest only by keyword; the first `required` must be given.
template <std::size_t N>
struct Signature {
    const char* function;
    std::array<const char*, N> names;
    std::size_t required;
    std::size_t positional = N;
};

// Binds `args`/`kwargs` to the parameters by position and keyword. Omitted
// parameters are nullptr. Missing, duplicated, surplus or unexpected
// arguments raise TypeError.
bool bind_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                    std::size_t positional, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> bound);

template <std::size_t N>
std::optional<std::array<PyObject*, N>> bind(const Signature<N>& signature, PyObject* args,
                                             PyObject* kwargs) {
    std::array<PyObject*, N> bound{};
    if (!bind_arguments(signature.function, signature.names, signature.required,
                        signature.positional, args, kwargs, bound)) {
        return std::nullopt;
    }
    return bound;
}

// An optional argument given as None, or omitted, is absent.
inline bool is_absent(PyObject* argument) {
    return argument == nullptr || argument == Py_None;
}

// The name of the object's type, for messages.
std::string type_name(PyObject* object);

// Raises `type` with "argument '{name}': {message}".
void raise_argument_error(PyObject* type, std::string_view name, std::string_view message);

// A Python int (or any object with __index__) as a signed 64-bit value.
std::optional<long long> to_long_long(std::string_view name, PyObject* object);
// A Python int (or __index__) as an unsigned 64-bit value; negative values raise OverflowError.
std::optional<unsigned long long> to_unsigned_long_long(std::string_view name, PyObject* object);

// An int narrowed to T: OverflowError when it does not fit, TypeError when not an int.
template <std::integral T>
std::optional<T> to_int(std::string_view name, PyObject* object) {
    if constexpr (std::is_signed_v<T>) {
        auto value = to_long_long(name, object);
        if (!value) return std::nullopt;
        if (*value > std::numeric_limits<T>::max()) {
            raise_argument_error(PyExc_OverflowError, name,
                                 "number too large to fit in target type");
            return std::nullopt;
        }
        if (*value < std::numeric_limits<T>::min()) {
            raise_argument_error(PyExc_OverflowError, name,
                                 "number too small to fit in target type");
            return std::nullopt;
        }
        return static_cast<T>(*value);
    } else {
        auto value = to_unsigned_long_long(name, object);
        if (!value) return std::nullopt;
        if (*value > std::numeric_limits<T>::max()) {
            raise_argument_error(PyExc_OverflowError, name,
                                 "number too large to fit in target type");
            return std::nullopt;
        }
        return static_cast<T>(*value);
    }
}

std::optional<bool> to_bool(std::string_view name, PyObject* object);
std::optional<double> to_double(std::string_view name, PyObject* object);
// A str as UTF-8.
std::optional<std::string> to_string(std::string_view name, PyObject* object);
// A str or os.PathLike through os.fspath; a NUL byte raises ValueError.
std::optional<std::filesystem::path> to_path(std::string_view name, PyObject* object);
// A sequence of str; a plain str (or bytes) is refused instead of iterated.
std::optional<std::vector<std::string>> to_string_list(std::string_view name, PyObject* object);
// A sequence of paths; a plain str (or bytes) is refused instead of iterated.
std::optional<std::vector<std::filesystem::path>> to_path_list(std::string_view name,
                                                               PyObject* object);
// The items of a tuple or list, of exactly `size` elements when given (e.g. (width, height)).
std::optional<std::vector<Ref>> to_items(std::string_view name, PyObject* object,
                                         std::optional<std::size_t> size = std::nullopt);

// A 1-D NumPy array of one dtype, borrowed for the call. Construction checks
// the kind (TypeError naming the argument); `data()` checks the layout.
class ArrayView {
  public:
    enum class Kind { uint8, float64 };

    static std::optional<ArrayView> borrow(std::string_view name, PyObject* object, Kind kind);

    std::size_t size() const { return size_; }
    // The elements, or TypeError "The given array is not contiguous or is misaligned.".
    std::optional<std::span<const std::uint8_t>> bytes() const;
    std::optional<std::span<const double>> doubles() const;

  private:
    ArrayView(PyObject* array, std::size_t size) : array_(array), size_(size) {}
    bool readable() const;

    PyObject* array_;  // borrowed from the caller's arguments
    std::size_t size_;
};

inline std::optional<ArrayView> to_u8_array(std::string_view name, PyObject* object) {
    return ArrayView::borrow(name, object, ArrayView::Kind::uint8);
}
inline std::optional<ArrayView> to_f64_array(std::string_view name, PyObject* object) {
    return ArrayView::borrow(name, object, ArrayView::Kind::float64);
}

// ------------------------------------------------------------------ results

// A new 1-D uint8 NumPy array owning a copy of `codes`.
PyObject* new_u8_array(std::span<const std::uint8_t> codes);
// A new, uninitialised 1-D uint8 NumPy array for the core to write its result into.
struct NewArray {
    Ref array;
    std::span<std::uint8_t> codes;
};
std::optional<NewArray> allocate_u8_array(std::size_t size);
PyObject* new_bytes(std::span<const std::uint8_t> bytes);
PyObject* new_str(std::string_view text);
// A JSON value as None/bool/int/float/str/list/dict; integers above 2^63 - 1 become float.
PyObject* to_python(const kiv::json::Value& value);

// ------------------------------------------------------------------- errors

// EncodeError -> RuntimeError(message).
PyObject* raise_encode_error(const kiv::EncodeError& error);
// A container reader message, or any other refused value -> ValueError(message).
PyObject* raise_value_error(std::string_view message);
// An I/O failure on `path` -> the OSError subclass of its errno (MemoryError for ENOMEM).
PyObject* raise_os_error(std::error_code error, const std::filesystem::path& path);

// Runs an entry point so that no C++ exception unwinds into the interpreter:
// an escaping exception becomes a Python exception carrying its message.
PyObject* raise_internal_fault(const char* message);

template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& fault) {
        return raise_internal_fault(fault.what());
    } catch (...) {
        return raise_internal_fault("unknown internal fault");
    }
}

}  // namespace kiv::binding
