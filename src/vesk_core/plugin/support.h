// What the plugin manager and the service registry share: the test of
// whether a registered service type can fill a requested one.
#pragma once

#include "runtime/runtime.h"

namespace vesk_core::plugin {

// isinstance(base, type) and issubclass(base, target), a TypeError of the
// test counting as "no". The TypeError is common (every `Optional[...]`
// field's target is `Union`, tested against each registered key), so it is
// taken from the status code rather than thrown and caught: see
// bench/bench_plugin.py.
inline bool compatible(py::handle base, py::handle target) {
    int r = PyObject_IsInstance(base.ptr(), reinterpret_cast<PyObject*>(&PyType_Type));
    if (r > 0) r = PyObject_IsSubclass(base.ptr(), target.ptr());
    if (r >= 0) return r != 0;
    vrt::Error error = vrt::Error::fetch();
    if (!error.matches(PyExc_TypeError)) error.raise();
    return false;
}

}  // namespace vesk_core::plugin
