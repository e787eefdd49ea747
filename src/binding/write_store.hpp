#pragma once

// Python entry of the Zarr store writer.

#include "binding/convert.hpp"

namespace kiv::binding {

extern const char write_store_doc[];
PyObject* write_store(PyObject* args, PyObject* kwargs);

}  // namespace kiv::binding
