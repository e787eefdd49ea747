#pragma once

// Python quantize: one plane of physical values to one-byte codes.

#include "binding/convert.hpp"

namespace kiv::binding {

extern const char quantize_doc[];
PyObject* quantize(PyObject* args, PyObject* kwargs);

}  // namespace kiv::binding
