// Engine internals shared between the runtime's own files; module code never
// includes this.
#pragma once

#include "runtime/runtime.h"

namespace vrt {

// The attribute `name` of the object's type, bound to the object (null when
// the type has none), as the interpreter looks up special methods.
py::object lookup_special(py::handle obj, PyObject* name);

// __exit__(type(value), value, traceback) with `value` as the exception
// being handled; whether __exit__ suppressed it.
bool exit_with(py::object exit, py::handle value, py::handle traceback);

}  // namespace vrt
