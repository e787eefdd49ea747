#pragma once

// Python gdal_info: the information report of one GDAL dataset.

#include "binding/convert.hpp"

namespace kiv::binding {

extern const char gdal_info_doc[];
PyObject* gdal_info(PyObject* args, PyObject* kwargs);

}  // namespace kiv::binding
