#pragma once

// The Python class Bundle: a container reader held by a Python object.

#include "binding/convert.hpp"

namespace kiv::binding {

// Creates the immutable class and adds it to `module` as "Bundle".
bool add_bundle_type(PyObject* module);

}  // namespace kiv::binding
