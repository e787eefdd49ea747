#pragma once

// Python catalogue and inventory: what the sources publish, and what a run's
// files carry.

#include "binding/convert.hpp"

namespace kiv::binding {

extern const char catalogue_doc[];
PyObject* catalogue(PyObject* args, PyObject* kwargs);

extern const char inventory_doc[];
PyObject* inventory(PyObject* args, PyObject* kwargs);

}  // namespace kiv::binding
