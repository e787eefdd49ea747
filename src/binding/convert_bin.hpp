#pragma once

// Python entry of the whole build.

#include "binding/convert.hpp"

namespace kiv::binding {

extern const char convert_bin_doc[];
PyObject* convert_bin(PyObject* args, PyObject* kwargs);

}  // namespace kiv::binding
