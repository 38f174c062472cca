// What the plugin manager and the service registry share: the test of
// whether a registered service type can fill a requested one.
#pragma once

#include "runtime/runtime.h"

namespace vesk_core::plugin {

// isinstance(base, type) and issubclass(base, target), a TypeError of the
// test counting as "no".
inline bool compatible(py::handle base, py::handle target) {
    int r = PyObject_IsInstance(base.ptr(), reinterpret_cast<PyObject*>(&PyType_Type));
    if (r > 0) r = PyObject_IsSubclass(base.ptr(), target.ptr());
    if (r < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) vrt::throw_error();
        PyErr_Clear();
        return false;
    }
    return r != 0;
}

}  // namespace vesk_core::plugin
