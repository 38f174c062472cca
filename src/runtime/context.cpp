// `with` blocks: the context-manager protocol as the interpreter runs it
// (special-method lookup on the type, __exit__ called with the exception in
// flight as the handled exception, its result deciding suppression).
#include "runtime/runtime.h"
#include "runtime/engine.h"

#include <array>

namespace vrt {

// The attribute `name` of the object's type, bound to the object (null when
// the type has none), as special methods are looked up.
py::object lookup_special(py::handle obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    PyObject* attr = _PyType_Lookup(type, name);  // borrowed
    if (!attr) {
        if (PyErr_Occurred()) throw_error();
        return py::object();
    }
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (!get) return borrow(attr);
    py::object keep = borrow(attr);
    return check(get(attr, obj.ptr(), reinterpret_cast<PyObject*>(type)));
}

With::With(py::handle manager) {
    py::object enter = lookup_special(manager, VRT_ID(__enter__));
    if (!enter) {
        raisef(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
               Py_TYPE(manager.ptr())->tp_name);
    }
    exit_ = lookup_special(manager, VRT_ID(__exit__));
    if (!exit_) {
        raisef(PyExc_TypeError,
               "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
               Py_TYPE(manager.ptr())->tp_name);
    }
    value = check(PyObject_CallNoArgs(enter.ptr()));
}

void With::exit() {
    py::object ex = std::move(exit_);
    call(ex, {Py_None, Py_None, Py_None});
}

bool With::exit(py::error_already_set& e) {
    py::object value = e.value();
    return exit_with(std::move(exit_), value, e.trace());
}

void With::exit(const Error& error) {
    if (!error) return exit();
    py::object tb = steal(PyException_GetTraceback(error.value().ptr()));
    if (!exit_with(std::move(exit_), error.value(), tb)) error.raise();
}

// __exit__(type(value), value, tb) with `value` as the exception being
// handled; whether it suppressed the exception.
bool exit_with(py::object ex, py::handle value, py::handle traceback) {
    py::object type = borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    py::handle tb = traceback ? traceback : py::none();
    // While __exit__ runs, `e` is the exception being handled, so that an
    // exception raised there is chained to it as its __context__.
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(value.ptr());
    std::array<PyObject*, 3> argv{type.ptr(), value.ptr(), tb.ptr()};
    PyObject* r = PyObject_Vectorcall(ex.ptr(), argv.data(), 3, nullptr);
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    py::object result = check(r);
    return truthy(result);
}

}  // namespace vrt
