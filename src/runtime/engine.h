// Engine internals shared between the runtime's own files; module code never
// includes this.
#pragma once

#include "runtime/runtime.h"

namespace vrt {

// What the engine reads of a call's bound arguments (module code only uses
// Args' public interface).
struct ArgsAccess {
    static Args make(FunctionObject* fn, PyObject* const* slots, Py_ssize_t count) { return Args(fn, slots, count); }
    static FunctionObject* function(const Args& a) { return a.fn; }
    static PyObject* const* slots(const Args& a) { return a.slots; }
    static Py_ssize_t count(const Args& a) { return a.count; }
    static void point_at(Args& a, PyObject* const* slots) { a.slots = slots; }
};

// Wraps a C++ coroutine into a Python coroutine object. `name` and
// `qualname` name it (repr, never-awaited warning); `code`, when given, is
// its cr_code and places it in tracebacks.
py::object make_coroutine(Coroutine&& body, py::handle name, py::handle qualname,
                          py::handle code = py::handle());
PyTypeObject* coroutine_type();
PyTypeObject* function_type();
// Sets the defining class of a native function (used by the class builder).
void set_defining_class(py::handle function, py::handle cls);
// from `module` import `name` (IMPORT_FROM semantics, ImportError wording).
py::object import_from(py::handle module, PyObject* name);

// The attribute `name` of the object's type, bound to the object (null when
// the type has none), as the interpreter looks up special methods.
py::object lookup_special(py::handle obj, PyObject* name);

// __exit__(type(value), value, traceback) with `value` as the exception
// being handled; whether __exit__ suppressed it.
bool exit_with(py::object exit, py::handle value, py::handle traceback);

}  // namespace vrt
