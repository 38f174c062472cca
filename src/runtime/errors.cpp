// Error helpers: raising from C++, and the one place where C++ exceptions
// become Python exceptions.
#include "runtime/runtime.h"
// The one file that includes the whole of pybind11: it emits what the
// other files only declare (error_already_set's vtable, for one).
#include <pybind11/pybind11.h>
#include "runtime/traceback.h"

#include <cxxabi.h>
#include <cstdarg>
#include <new>
#include <stdexcept>

namespace vrt {

void throw_error() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    throw py::error_already_set();
}

py::object check(PyObject* result) {
    if (result == nullptr) throw_error();
    return steal(result);
}

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_error();
}

void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw_error();
}

void raisef(PyObject* type, const char* format, ...) {
    va_list vargs;
    va_start(vargs, format);
    PyErr_FormatV(type, format, vargs);
    va_end(vargs);
    throw_error();
}

void raise_instance(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw_error();
}

void raise_from(py::handle exc, py::handle cause) {
    // `raise exc from cause` inside the handler of `cause`: the cause and the
    // context are both the caught exception, and the context is suppressed.
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
    raise_instance(exc);
}

py::object exception_value(py::error_already_set& e) {
    // What `except ... as e` binds: the exception with the traceback it has
    // gathered so far, so that a cause or context chained to it still shows
    // where it was raised.
    py::object value = e.value();
    if (e.trace()) PyException_SetTraceback(value.ptr(), e.trace().ptr());
    return value;
}

Error Error::fetch() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        PyErr_Fetch(&type, &value, &tb);
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    Error error;
    error.value_ = steal(value);
    return error;
}

bool Error::matches(py::handle type) const {
    return value_ && PyErr_GivenExceptionMatches(value_.ptr(), type.ptr());
}

void Error::raise() const {
    PyObject* value = value_.ptr();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), Py_NewRef(value),
                  PyException_GetTraceback(value));
    throw_error();
}

Error caught() {
    translate_exception();
    return Error::fetch();
}

Error caught(py::handle type) {
    Error e = caught();
    if (!e.matches(type)) e.raise();
    return e;
}

void translate_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        // Not an error: the thread is being ended (pthread_exit, which the
        // interpreter calls on a daemon thread that wakes while it shuts
        // down). The unwinding must go on to the thread's start.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_Format(PyExc_SystemError, "internal error: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "internal error: unknown C++ exception");
    }
}

// The UTF-8 text of `text` for a traceback entry: its cached UTF-8 form, or
// (lone surrogates) a copy with backslash escapes kept alive in `keep`; null
// and no error when it cannot be had. Runs with no error set.
static const char* traceback_text(PyObject* text, PyObject** keep) {
    if (!PyUnicode_Check(text)) return nullptr;
    if (const char* utf8 = PyUnicode_AsUTF8(text)) return utf8;
    PyErr_Clear();
    *keep = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
    if (!*keep) {
        PyErr_Clear();
        return nullptr;
    }
    return PyBytes_AS_STRING(*keep);
}

void add_traceback_entry(PyObject* name, PyObject* code) {
    PyCodeObject* co = reinterpret_cast<PyCodeObject*>(code);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *name_copy = nullptr, *file_copy = nullptr;
    const char* name_text = traceback_text(name, &name_copy);
    const char* file_text = traceback_text(co->co_filename, &file_copy);
    PyErr_Restore(type, value, tb);
    if (name_text && file_text) _PyTraceback_Add(name_text, file_text, co->co_firstlineno);
    Py_XDECREF(name_copy);
    Py_XDECREF(file_copy);
}

}  // namespace vrt
