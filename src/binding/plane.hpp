#pragma once

// Python functions over one quantized plane.

#include "binding/convert.hpp"

namespace kiv::binding {

extern const char encode_poster_doc[];
PyObject* encode_poster(PyObject* args, PyObject* kwargs);

extern const char encode_residual_doc[];
PyObject* encode_residual(PyObject* args, PyObject* kwargs);

extern const char decimate_doc[];
PyObject* decimate(PyObject* args, PyObject* kwargs);

}  // namespace kiv::binding
