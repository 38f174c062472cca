// Scoped holding of threading locks, with detection of a thread waiting for
// a lock it holds itself.
#include "runtime/runtime.h"

namespace vrt {

// The key, in each thread's state dict, of the list of locks that thread
// holds through a LockHold.
static PyObject* held_key() { return VRT_STR("vesk_core.held_locks"); }

LockHold::LockHold(py::handle lock, const char* reentry_message) : lock_(borrow(lock.ptr())) {
    PyObject* state = PyThreadState_GetDict();
    if (!state) raise(PyExc_RuntimeError, "cannot take a lock without a thread state");
    PyObject* held = PyDict_GetItemWithError(state, held_key());
    if (!held) {
        if (PyErr_Occurred()) throw_error();
        held_ = check(PyList_New(0));
        if (PyDict_SetItem(state, held_key(), held_.ptr()) < 0) throw_error();
    } else {
        held_ = borrow(held);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held_.ptr()); i++) {
        if (PyList_GET_ITEM(held_.ptr(), i) == lock_.ptr()) raise(PyExc_RuntimeError, reentry_message);
    }
    check(PyObject_CallMethodNoArgs(lock_.ptr(), VRT_ID(acquire)));
    if (PyList_Append(held_.ptr(), lock_.ptr()) < 0) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), VRT_ID(release));
        if (!r) PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(r);
        PyErr_Restore(t, v, tb);
        throw_error();
    }
}

LockHold::~LockHold() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* held = held_.ptr();
    for (Py_ssize_t i = PyList_GET_SIZE(held) - 1; i >= 0; i--) {
        if (PyList_GET_ITEM(held, i) == lock_.ptr()) {
            if (PySequence_DelItem(held, i) < 0) PyErr_WriteUnraisable(held);
            break;
        }
    }
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), VRT_ID(release));
    if (!r) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(r);
    PyErr_Restore(t, v, tb);
}

}  // namespace vrt
