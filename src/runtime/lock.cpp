// Scoped holding of threading locks, with detection of a thread waiting for
// a lock it holds itself, and locks made usable again in a forked child.
#include "runtime/runtime.h"

namespace vrt {

// The key, in each thread's state dict, of the list of locks that thread
// holds through a LockHold.
static PyObject* held_key() { return VRT_STR("vesk_core.held_locks"); }

// Whether a thread's list of held locks holds `lock`.
static bool holds(PyObject* held, PyObject* lock) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held); i++) {
        if (PyList_GET_ITEM(held, i) == lock) return true;
    }
    return false;
}

// Whether the calling thread holds `lock` through a LockHold.
static bool held_here(py::handle lock) {
    PyObject* state = PyThreadState_GetDict();
    if (!state) return false;
    PyObject* held = PyDict_GetItemWithError(state, held_key());
    if (!held) {
        if (PyErr_Occurred()) throw_error();
        return false;
    }
    return holds(held, lock.ptr());
}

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
    if (holds(held_.ptr(), lock_.ptr())) raise(PyExc_RuntimeError, reentry_message);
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

// ---------------------------------------------------------------------------
// After a fork.

// The child's hook for one lock; `target` is (weak reference to the holder,
// attribute name). An error is reported by the interpreter as unraisable.
static PyObject* reinit_in_child(PyObject* target, PyObject*) {
    bool done = guard([&] {
        py::object holder = borrow(PyWeakref_GetObject(PyTuple_GET_ITEM(target, 0)));
        if (holder.is_none()) return;
        py::object lock = getattr(holder, PyTuple_GET_ITEM(target, 1));
        if (held_here(lock)) return;
        // A lock of the threading module's kinds (Lock, RLock) can be
        // reinitialised; another object is left as it is.
        if (hasattr(lock, VRT_ID(_at_fork_reinit))) call_method(lock, VRT_ID(_at_fork_reinit));
    });
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef reinit_in_child_def = {"reinit_lock_in_forked_child", reinit_in_child, METH_NOARGS,
                                          "Reinitialise a lock that a thread of the parent may have held."};

void reinit_after_fork(py::handle holder, PyObject* interned_name) {
    py::object os = check(PyImport_ImportModule("os"));
    py::object register_at_fork = getattr_or_null(os, VRT_ID(register_at_fork));
    if (!register_at_fork) return;  // no fork on this system
    py::object target = py::make_tuple(check(PyWeakref_NewRef(holder.ptr(), nullptr)), borrow(interned_name));
    py::object hook = check(PyCFunction_New(&reinit_in_child_def, target.ptr()));
    call_kw(register_at_fork, {}, {{"after_in_child", hook}});
}

}  // namespace vrt
