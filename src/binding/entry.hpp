#pragma once

// A module's function table: each entry runs guarded, taking positional and
// keyword arguments.

#include "binding/convert.hpp"

namespace kiv::binding {

using Implementation = PyObject* (*)(PyObject* args, PyObject* kwargs);

template <Implementation Function>
PyObject* entry(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] { return Function(args, kwargs); });
}

template <Implementation Function>
PyMethodDef function(const char* name, const char* doc) {
    // PyCFunctionWithKeywords travels through the PyCFunction slot of the table.
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<Function>)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

}  // namespace kiv::binding
