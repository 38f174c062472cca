// The coroutine bridge: a Python coroutine object whose body is a C++20
// coroutine (vrt::Coroutine).
//
// The object plays the part of CPython's coroutine (Objects/genobject.c):
// send, throw, close, __await__ (itself), __next__ and the am_send slot,
// with the same states, messages and StopIteration conventions. The body
// suspends only at `co_await` of a Python awaitable; the awaitable's
// iterator is then driven from here exactly as the SEND loop of a Python
// frame drives the target of `await`: values it yields go out to our
// caller, what our caller sends or throws goes in to it, and when it
// finishes its value (or error) is handed to the body, which resumes.
#include "runtime/runtime.h"
#include "runtime/engine.h"
#include "runtime/traceback.h"

#include <cstring>
#include <iterator>
#include <new>
#include <frameobject.h>
#include <structmember.h>

namespace vrt {

// Unborn: the frame has been allocated but no coroutine object made of it
// yet (the body's ramp is running, or failed).
enum class CoroState : int { Unborn, Created, Suspended, Running, Completed };

// The object and the body's frame are one allocation: the frame (whose size
// the compiler decides per body) is the variable part, at `frame_offset`.
// A coroutine frame starts at the address its operator new returned (the
// handle's address), so each finds the other by that offset. The memory is
// freed with the object; a frame destroyed earlier only runs its
// destructors.
struct CoroutineObject {
    PyObject_VAR_HEAD
    Coroutine::Handle handle;  // null once the body's frame is gone
    CoroState state;
    PyObject* name;
    PyObject* qualname;
    PyObject* code;  // may be null
    PyObject* frame;  // cr_frame, made when first asked for; null once finished
    PyObject* weakrefs;
    bool collected;  // cleared by the garbage collector: freed, not kept
};

static PyTypeObject CoroutineType = {PyVarObject_HEAD_INIT(nullptr, 0)};

static inline CoroutineObject* as_coro(PyObject* o) { return reinterpret_cast<CoroutineObject*>(o); }

// Where the frame starts inside the object: aligned as operator new aligns.
constexpr Py_ssize_t frame_offset =
    (sizeof(CoroutineObject) + __STDCPP_DEFAULT_NEW_ALIGNMENT__ - 1) / __STDCPP_DEFAULT_NEW_ALIGNMENT__ *
    __STDCPP_DEFAULT_NEW_ALIGNMENT__;

static inline CoroutineObject* object_of_frame(void* frame) {
    return reinterpret_cast<CoroutineObject*>(static_cast<char*>(frame) - frame_offset);
}

// Objects whose coroutine has gone, kept for the next ones: creating and
// dropping coroutines is the engine's hottest pair of operations. Frames are
// rounded up to a size class; each class keeps a few objects (the memory
// stays with the interpreter's allocator, as the objects' memory does).
constexpr std::size_t size_class_bytes = 64;
constexpr std::size_t size_classes = 16;  // frames up to 960 bytes
constexpr int kept_per_class = 4;

struct KeptObjects {
    CoroutineObject* first = nullptr;  // linked through their frame storage
    int count = 0;
};
static KeptObjects kept[size_classes];

static inline CoroutineObject* next_kept(CoroutineObject* self) {
    CoroutineObject* next;
    std::memcpy(&next, reinterpret_cast<char*>(self) + frame_offset, sizeof next);
    return next;
}
static inline void set_next_kept(CoroutineObject* self, CoroutineObject* next) {
    std::memcpy(reinterpret_cast<char*>(self) + frame_offset, &next, sizeof next);
}

[[gnu::hot]] static CoroutineObject* new_object(std::size_t size) {
    std::size_t cls = (size + size_class_bytes - 1) / size_class_bytes;
    if (cls < size_classes) {
        KeptObjects& k = kept[cls];
        if (CoroutineObject* self = k.first) {
            k.first = next_kept(self);
            k.count--;
            _Py_NewReference(reinterpret_cast<PyObject*>(self));
            return self;
        }
        size = cls * size_class_bytes;
    }
    return PyObject_GC_NewVar(CoroutineObject, coroutine_type(), static_cast<Py_ssize_t>(size));
}

// Frees an untracked object, or keeps it for a later coroutine. What the
// collector reclaims is freed: a collection returns its memory. So is an
// object that has been finalized: the mark stays with its memory, and would
// keep the next coroutine made in it from being finalized.
[[gnu::hot]] static void free_object(CoroutineObject* self) {
    std::size_t cls = static_cast<std::size_t>(Py_SIZE(self)) / size_class_bytes;
    if (!self->collected && static_cast<std::size_t>(Py_SIZE(self)) % size_class_bytes == 0 &&
        !PyObject_GC_IsFinalized(reinterpret_cast<PyObject*>(self)) &&
        cls < size_classes && kept[cls].count < kept_per_class) {
        set_next_kept(self, kept[cls].first);
        kept[cls].first = self;
        kept[cls].count++;
        return;
    }
    PyObject_GC_Del(self);
}

// ---------------------------------------------------------------------------
// The promise: what the body shares with its coroutine object.

[[gnu::hot]] void* Coroutine::promise_type::operator new(std::size_t size) {
    CoroutineObject* self = new_object(size);
    if (!self) {
        PyErr_Clear();  // reported as the C++ allocation failure
        throw std::bad_alloc();
    }
    self->handle = {};
    self->state = CoroState::Unborn;
    self->collected = false;
    self->name = self->qualname = self->code = self->frame = self->weakrefs = nullptr;
    return reinterpret_cast<char*>(self) + frame_offset;
}

// The memory goes with the object; only a frame that never became one
// (its ramp failed, or the object could not be made) frees it here.
[[gnu::hot]] void Coroutine::promise_type::operator delete(void* frame) noexcept {
    CoroutineObject* self = object_of_frame(frame);
    if (self->state == CoroState::Unborn) free_object(self);
}

[[gnu::hot]] Coroutine::promise_type::promise_type(Args& a) {
    nargs = ArgsAccess::count(a);
    if (nargs > static_cast<Py_ssize_t>(std::size(inline_args))) {
        args = PyMem_New(PyObject*, static_cast<size_t>(nargs));
        if (!args) throw std::bad_alloc();
    } else {
        args = inline_args;
    }
    // The slots are the calling function's own array of new references
    // (function.cpp): they move here, and the caller, finding its slots
    // empty, has nothing left to release.
    PyObject** slots = const_cast<PyObject**>(ArgsAccess::slots(a));
    for (Py_ssize_t i = 0; i < nargs; i++) {
        args[i] = slots[i];
        slots[i] = nullptr;
    }
    ArgsAccess::point_at(a, args);
    function = reinterpret_cast<PyObject*>(ArgsAccess::function(a));
    Py_XINCREF(function);
}

[[gnu::hot]] Coroutine::promise_type::~promise_type() {
    for (Py_ssize_t i = 0; i < nargs; i++) Py_XDECREF(args[i]);
    if (args != inline_args) PyMem_Free(args);
    Py_XDECREF(function);
    Py_XDECREF(awaiting);
    Py_XDECREF(value);
    Py_XDECREF(exc_type);
    Py_XDECREF(exc_value);
    Py_XDECREF(exc_tb);
}

void Coroutine::promise_type::return_value(py::handle v) noexcept {
    Py_XINCREF(v.ptr());
    Py_XSETREF(value, v.ptr());
}

void Coroutine::promise_type::unhandled_exception() {
    try {
        throw;
    } catch (...) {
        translate_exception();
    }
    Py_CLEAR(value);
    Py_CLEAR(exc_type);
    Py_CLEAR(exc_value);
    Py_CLEAR(exc_tb);
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
}

static bool gen_is_coroutine(PyObject* o) {
    return PyGen_CheckExact(o) &&
           (reinterpret_cast<PyGenObject*>(o)->gi_code->co_flags & CO_ITERABLE_COROUTINE);
}

// The iterator that `await o` drives (GET_AWAITABLE). `refusal`, when
// given, words the TypeError for an object that is not awaitable (a format
// taking the type's name), as `async with` and `async for` word it.
static py::object awaitable_iterator(PyObject* o, const char* refusal = nullptr) {
    if (PyCoro_CheckExact(o) || gen_is_coroutine(o)) {
        if (PyCoro_CheckExact(o)) {
            py::object yf = check(PyObject_GetAttrString(o, "cr_await"));
            if (!yf.is_none()) raise(PyExc_RuntimeError, "coroutine is being awaited already");
        }
        return borrow(o);
    }
    PyTypeObject* t = Py_TYPE(o);
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) raisef(PyExc_TypeError, refusal ? refusal : "object %.100s can't be used in 'await' expression", t->tp_name);
    py::object it = check(getter(o));
    if (PyCoro_CheckExact(it.ptr()) || gen_is_coroutine(it.ptr())) {
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    }
    if (!PyIter_Check(it.ptr())) {
        raisef(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.ptr())->tp_name);
    }
    return it;
}

Coroutine::Awaiter Coroutine::promise_type::await_transform(py::handle awaitable) {
    return Awaiter(*this, awaitable_iterator(awaitable.ptr()));
}

// ---------------------------------------------------------------------------
// Blocks of an async body: attempt, async with, async for.

Coroutine::OutcomeAwaiter Coroutine::promise_type::await_transform(Attempt attempt) {
    try {
        return OutcomeAwaiter(*this, awaitable_iterator(attempt.awaitable.ptr()), Error());
    } catch (...) {
        return OutcomeAwaiter(*this, py::object(), caught());
    }
}

void Coroutine::OutcomeAwaiter::await_suspend(Handle) noexcept {
    Py_XSETREF(p_.awaiting, iterator_.release().ptr());
}

Outcome Coroutine::OutcomeAwaiter::await_resume() {
    Outcome outcome;
    if (error_) {
        outcome.error = std::move(error_);
        return outcome;
    }
    if (p_.exc_type) {
        PyErr_Restore(p_.exc_type, p_.exc_value, p_.exc_tb);
        p_.exc_type = p_.exc_value = p_.exc_tb = nullptr;
        outcome.error = Error::fetch();
        return outcome;
    }
    PyObject* v = p_.value;
    p_.value = nullptr;
    outcome.value = v ? steal(v) : py::none();
    return outcome;
}

AsyncWith::AsyncWith(py::handle manager) : manager_(borrow(manager.ptr())) {
    py::object aenter = lookup_special(manager, VRT_ID(__aenter__));
    if (!aenter) {
        raisef(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
               Py_TYPE(manager.ptr())->tp_name);
    }
    aexit_ = lookup_special(manager, VRT_ID(__aexit__));
    if (!aexit_) {
        raisef(PyExc_TypeError,
               "'%.200s' object does not support the asynchronous context manager protocol "
               "(missed __aexit__ method)",
               Py_TYPE(manager.ptr())->tp_name);
    }
    // __aenter__ is called by enter(); it is looked up first, as the statement does.
    manager_ = aenter;
}

AsyncWith::Enter AsyncWith::enter() {
    py::object aenter = std::move(manager_);
    return Enter{check(PyObject_CallNoArgs(aenter.ptr()))};
}

AsyncWith::Exit AsyncWith::exit(const Error& error) {
    py::object aexit = std::move(aexit_);
    if (!error) return Exit{call(aexit, {Py_None, Py_None, Py_None}), Error()};
    // While __aexit__ is called, the error is the exception being handled.
    py::handle value = error.value();
    py::object tb = steal(PyException_GetTraceback(value.ptr()));
    PyObject* argv[3] = {reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr(),
                         tb ? tb.ptr() : Py_None};
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(value.ptr());
    PyObject* r = PyObject_Vectorcall(aexit.ptr(), argv, 3, nullptr);
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    if (!r) {
        Error raised = Error::fetch();
        PyObject* context = PyException_GetContext(raised.value().ptr());
        if (!context) PyException_SetContext(raised.value().ptr(), Py_NewRef(value.ptr()));
        Py_XDECREF(context);
        raised.raise();
    }
    return Exit{steal(r), error};
}

Coroutine::Awaiter Coroutine::promise_type::await_transform(AsyncWith::Enter enter) {
    return Awaiter(*this, awaitable_iterator(enter.awaitable.ptr(),
                                             "'async with' received an object from __aenter__ "
                                             "that does not implement __await__: %.100s"));
}

Coroutine::ExitAwaiter Coroutine::promise_type::await_transform(AsyncWith::Exit exit) {
    py::object it;
    try {
        it = awaitable_iterator(exit.awaitable.ptr(),
                                "'async with' received an object from __aexit__ "
                                "that does not implement __await__: %.100s");
    } catch (...) {
        Error raised = caught();
        if (exit.error) {
            PyObject* context = PyException_GetContext(raised.value().ptr());
            if (!context) PyException_SetContext(raised.value().ptr(), Py_NewRef(exit.error.value().ptr()));
            Py_XDECREF(context);
        }
        raised.raise();
    }
    return ExitAwaiter(Awaiter(*this, std::move(it)), std::move(exit.error));
}

void Coroutine::ExitAwaiter::await_resume() {
    py::object result;
    try {
        result = inner_.await_resume();
    } catch (...) {
        // An error out of __aexit__ replaces the one in flight, chained to it.
        Error raised = caught();
        if (error_ && raised.value().ptr() != error_.value().ptr()) {
            PyObject* context = PyException_GetContext(raised.value().ptr());
            if (!context) PyException_SetContext(raised.value().ptr(), Py_NewRef(error_.value().ptr()));
            Py_XDECREF(context);
        }
        raised.raise();
    }
    if (error_ && !truthy(result)) error_.raise();
}

AsyncFor::AsyncFor(py::handle iterable) {
    PyTypeObject* t = Py_TYPE(iterable.ptr());
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_aiter : nullptr;
    if (!getter) raisef(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s", t->tp_name);
    iterator_ = check(getter(iterable.ptr()));
    PyTypeObject* it = Py_TYPE(iterator_.ptr());
    if (!it->tp_as_async || !it->tp_as_async->am_anext) {
        raisef(PyExc_TypeError, "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
               it->tp_name);
    }
}

Coroutine::NextAwaiter Coroutine::promise_type::await_transform(AsyncFor::Next next) {
    PyObject* iterator = next.loop->iterator().ptr();
    py::object awaitable = check(Py_TYPE(iterator)->tp_as_async->am_anext(iterator));
    py::object it;
    try {
        it = awaitable_iterator(awaitable.ptr());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        e.restore();
        _PyErr_FormatFromCause(PyExc_TypeError, "'async for' received an invalid object from __anext__: %.100s",
                               Py_TYPE(awaitable.ptr())->tp_name);
        throw_error();
    }
    return NextAwaiter(Awaiter(*this, std::move(it)));
}

py::object Coroutine::NextAwaiter::await_resume() {
    try {
        return inner_.await_resume();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_StopAsyncIteration)) throw;
        return py::object();
    }
}

void Coroutine::Awaiter::await_suspend(Handle) noexcept {
    Py_XSETREF(p_.awaiting, iterator_.release().ptr());
}

py::object Coroutine::Awaiter::await_resume() {
    if (p_.exc_type) {
        PyErr_Restore(p_.exc_type, p_.exc_value, p_.exc_tb);
        p_.exc_type = p_.exc_value = p_.exc_tb = nullptr;
        throw_error();
    }
    PyObject* v = p_.value;
    p_.value = nullptr;
    return v ? steal(v) : py::none();
}

// ---------------------------------------------------------------------------
// Driving the body.

// Destroys the body's frame (its parameters and promise) and drops the
// cr_frame object, keeping any pending error.
[[gnu::hot]] static void destroy_frame(CoroutineObject* self, bool error_pending_possible = true) {
    if (!self->handle && !self->frame) return;
    Coroutine::Handle h = self->handle;
    self->handle = {};
    if (!error_pending_possible || !PyErr_Occurred()) {
        Py_CLEAR(self->frame);
        if (h) h.destroy();
        return;
    }
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Py_CLEAR(self->frame);
    if (h) h.destroy();
    PyErr_Restore(t, v, tb);
}

static void add_traceback(CoroutineObject* self) {
    if (self->code) add_traceback_entry(self->name, self->code);
}

// The body has run to its end: take its result or its error.
[[gnu::hot]] static PySendResult finish(CoroutineObject* self, PyObject** presult) {
    Coroutine::promise_type& p = self->handle.promise();
    self->state = CoroState::Completed;
    PyObject* result = p.value;
    PyObject *t = p.exc_type, *v = p.exc_value, *tb = p.exc_tb;
    p.value = p.exc_type = p.exc_value = p.exc_tb = nullptr;
    destroy_frame(self, false);  // the body's error, if any, is held in t, v, tb
    if (t) {
        Py_XDECREF(result);
        PyErr_Restore(t, v, tb);
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            _PyErr_FormatFromCause(PyExc_RuntimeError, "%s", "coroutine raised StopIteration");
        }
        add_traceback(self);
        return PYGEN_ERROR;
    }
    *presult = result ? result : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// The SEND loop. With an iterator awaited, sends `value` to it: what it
// yields goes out; when it finishes, its result (or error) goes to the body,
// which runs on to its next await (whose iterator gets None) or to its end.
[[gnu::hot]] static PySendResult drive(CoroutineObject* self, PyObject* value, PyObject** presult) {
    Coroutine::promise_type& p = self->handle.promise();
    for (;;) {
        if (p.awaiting) {
            PyObject* r = nullptr;
            PySendResult s = PyIter_Send(p.awaiting, value, &r);
            if (s == PYGEN_NEXT) {
                self->state = CoroState::Suspended;
                *presult = r;
                return PYGEN_NEXT;
            }
            PyObject* it = p.awaiting;
            p.awaiting = nullptr;
            if (s == PYGEN_RETURN) {
                Py_XSETREF(p.value, r);
            } else {
                PyErr_Fetch(&p.exc_type, &p.exc_value, &p.exc_tb);
            }
            Py_DECREF(it);
        }
        self->handle.resume();
        if (self->handle.done()) return finish(self, presult);
        value = Py_None;
    }
}

// gen_send_ex2: `arg` is what was sent (null from __next__); with
// `throwing` the pending error is raised at the await instead; `closing`
// keeps a finished coroutine silent for close().
[[gnu::hot]] static PySendResult send_ex2(CoroutineObject* self, PyObject* arg, PyObject** presult, bool throwing,
                             bool closing) {
    *presult = nullptr;
    if (self->state == CoroState::Created && arg && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (self->state == CoroState::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (self->state == CoroState::Completed || !self->handle) {
        if (!closing) PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    Coroutine::promise_type& p = self->handle.promise();
    if (throwing && self->state == CoroState::Created) {
        // Raised before the body's first statement: the body never runs.
        self->state = CoroState::Completed;
        destroy_frame(self);
        if (!closing) add_traceback(self);
        return PYGEN_ERROR;
    }
    // A chain of coroutines awaiting each other nests one C call per link.
    if (Py_EnterRecursiveCall(" while running a coroutine")) return PYGEN_ERROR;
    if (throwing) {
        // Raised at the await: the awaited iterator is dropped.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        Py_CLEAR(p.awaiting);
        Py_CLEAR(p.value);
        Py_XSETREF(p.exc_type, t);
        Py_XSETREF(p.exc_value, v);
        Py_XSETREF(p.exc_tb, tb);
    }
    self->state = CoroState::Running;
    Py_INCREF(self);  // the body may drop the last other reference
    PySendResult s = drive(self, arg ? arg : Py_None, presult);
    Py_DECREF(self);
    Py_LeaveRecursiveCall();
    return s;
}

// gen_send_ex: a return becomes StopIteration(value).
[[gnu::hot]] static PyObject* send_ex(CoroutineObject* self, PyObject* arg, bool throwing, bool closing) {
    PyObject* result;
    if (send_ex2(self, arg, &result, throwing, closing) == PYGEN_RETURN) {
        if (result == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            _PyGen_SetStopIterationValue(result);
        }
        Py_CLEAR(result);
    }
    return result;
}

// gen_close_iter: closes the awaited iterator if it can be closed.
static int close_iter(PyObject* yf) {
    PyObject* meth;
    if (_PyObject_LookupAttr(yf, VRT_ID(close), &meth) < 0) PyErr_WriteUnraisable(yf);
    if (meth) {
        PyObject* r = PyObject_CallNoArgs(meth);
        Py_DECREF(meth);
        if (!r) return -1;
        Py_DECREF(r);
    }
    return 0;
}

static PyObject* awaiting_of(CoroutineObject* self) {
    if (self->state != CoroState::Suspended || !self->handle) return nullptr;
    return self->handle.promise().awaiting;
}

// _gen_throw: the error goes first to the awaited iterator, if it takes it.
static PyObject* throw_impl(CoroutineObject* self, PyObject* typ, PyObject* val, PyObject* tb) {
    if (PyObject* awaited = awaiting_of(self)) {
        PyObject* yf = Py_NewRef(awaited);
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            self->state = CoroState::Running;
            int err = close_iter(yf);
            self->state = CoroState::Suspended;
            Py_DECREF(yf);
            if (err < 0) return send_ex(self, Py_None, true, false);
            goto throw_here;
        }
        PyObject* meth;
        if (_PyObject_LookupAttr(yf, VRT_ID(throw), &meth) < 0) {
            Py_DECREF(yf);
            return nullptr;
        }
        if (!meth) {
            Py_DECREF(yf);
            goto throw_here;
        }
        self->state = CoroState::Running;
        PyObject* ret = PyObject_CallFunctionObjArgs(meth, typ, val, tb, nullptr);
        self->state = CoroState::Suspended;
        Py_DECREF(meth);
        Py_DECREF(yf);
        if (ret) return ret;
        // The awaited iterator has finished: its value, or its error, is
        // the outcome of the body's await.
        PyObject* v;
        if (_PyGen_FetchStopIterationValue(&v) == 0) {
            Coroutine::promise_type& p = self->handle.promise();
            Py_CLEAR(p.awaiting);
            Py_XSETREF(p.value, v);
            return send_ex(self, Py_None, false, false);
        }
        return send_ex(self, Py_None, true, false);
    }

throw_here:
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(typ)) {
        PyErr_NormalizeException(&typ, &val, &tb);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            goto failed_throw;
        }
        Py_XDECREF(val);
        val = typ;
        typ = Py_NewRef(PyExceptionInstance_Class(typ));
        if (tb == nullptr) tb = PyException_GetTraceback(val);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        goto failed_throw;
    }
    PyErr_Restore(typ, val, tb);
    return send_ex(self, Py_None, true, false);

failed_throw:
    Py_DECREF(typ);
    Py_XDECREF(val);
    Py_XDECREF(tb);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Methods and slots.

[[gnu::hot]] static PyObject* coro_send(PyObject* self, PyObject* arg) { return send_ex(as_coro(self), arg, false, false); }

static PyObject* coro_throw(PyObject* self, PyObject* args) {
    PyObject *typ, *val = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
    return throw_impl(as_coro(self), typ, val, tb);
}

static PyObject* coro_close(PyObject* self_, PyObject*) {
    CoroutineObject* self = as_coro(self_);
    int err = 0;
    if (PyObject* awaited = awaiting_of(self)) {
        PyObject* yf = Py_NewRef(awaited);
        self->state = CoroState::Running;
        err = close_iter(yf);
        self->state = CoroState::Suspended;
        Py_DECREF(yf);
    }
    if (err == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* result;
    PySendResult s = send_ex2(self, Py_None, &result, true, true);
    if (s == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (s == PYGEN_RETURN) {
        Py_DECREF(result);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

[[gnu::hot]] static PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return send_ex2(as_coro(self), arg, result, false, false);
}

[[gnu::hot]] static PyObject* coro_iternext(PyObject* self) {
    PyObject* result;
    if (send_ex2(as_coro(self), nullptr, &result, false, false) == PYGEN_RETURN) {
        if (result != Py_None) _PyGen_SetStopIterationValue(result);
        Py_CLEAR(result);
    }
    return result;
}

static PyObject* awaiting_of(CoroutineObject* self);

// __await__: the coroutine is its own iterator. Like `await` of a Python
// coroutine, refuses one that is suspended in another await.
static PyObject* coro_await(PyObject* self) {
    if (awaiting_of(as_coro(self))) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

static PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(self)->qualname, self);
}

static void coro_finalize(PyObject* self_) {
    CoroutineObject* self = as_coro(self_);
    if (self->state == CoroState::Completed || !self->handle) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (self->state == CoroState::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", self->qualname) < 0) {
            PyErr_WriteUnraisable(self_);
        }
    } else {
        PyObject* r = coro_close(self_, nullptr);
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(self_);
        }
    }
    PyErr_Restore(t, v, tb);
}

static int coro_traverse(PyObject* self_, visitproc visit, void* arg) {
    CoroutineObject* self = as_coro(self_);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->code);
    Py_VISIT(self->frame);
    if (self->handle) {
        Coroutine::promise_type& p = self->handle.promise();
        for (Py_ssize_t i = 0; i < p.nargs; i++) Py_VISIT(p.args[i]);
        Py_VISIT(p.function);
        Py_VISIT(p.awaiting);
        Py_VISIT(p.value);
        Py_VISIT(p.exc_type);
        Py_VISIT(p.exc_value);
        Py_VISIT(p.exc_tb);
    }
    return 0;
}

// Breaks reference cycles through the body's arguments. The collector
// finalizes first, so a coroutine reaching this has been closed (or was
// never started).
static int coro_clear(PyObject* self_) {
    CoroutineObject* self = as_coro(self_);
    self->collected = true;
    if (self->state != CoroState::Running) {
        self->state = CoroState::Completed;
        destroy_frame(self);
    }
    return 0;
}

[[gnu::hot]] static void coro_dealloc(PyObject* self_) {
    CoroutineObject* self = as_coro(self_);
    PyObject_GC_UnTrack(self_);
    if (self->weakrefs) PyObject_ClearWeakRefs(self_);
    // A finished coroutine has nothing to finalize (coro_finalize returns
    // at once): the finalizer round trip is for one that can still run.
    if (self->state != CoroState::Completed && self->handle) {
        PyObject_GC_Track(self_);
        if (PyObject_CallFinalizerFromDealloc(self_)) return;  // resurrected
        PyObject_GC_UnTrack(self_);
    }
    destroy_frame(self);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->code);
    free_object(self);
}

static PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coro(self)->name); }
static int set_name(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_coro(self)->name, Py_NewRef(value));
    return 0;
}
static PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coro(self)->qualname); }
static int set_qualname(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_coro(self)->qualname, Py_NewRef(value));
    return 0;
}
static PyObject* get_await(PyObject* self, void*) {
    CoroutineObject* c = as_coro(self);
    PyObject* a = c->handle && c->state != CoroState::Completed ? c->handle.promise().awaiting : nullptr;
    return Py_NewRef(a ? a : Py_None);
}
static PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->state == CoroState::Running);
}
static PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->state == CoroState::Suspended);
}
static PyObject* get_code(PyObject* self, void*) {
    PyObject* c = as_coro(self)->code;
    return Py_NewRef(c ? c : Py_None);
}
// A frame of the code object while the coroutine can still run, None once
// it has finished, as for a Python coroutine: inspect.getcoroutinestate and
// the repr of asyncio tasks read it. The native body has no line to report,
// so the frame stays at the function's first line.
static PyObject* get_frame(PyObject* self_, void*) {
    CoroutineObject* self = as_coro(self_);
    if (self->state == CoroState::Completed || !self->handle || !self->code || !self->handle.promise().function) {
        Py_RETURN_NONE;
    }
    if (!self->frame) {
        PyObject* globals = PyObject_GetAttrString(self->handle.promise().function, "__globals__");
        if (!globals) return nullptr;
        if (!PyDict_Check(globals)) {
            Py_DECREF(globals);
            Py_RETURN_NONE;
        }
        PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(self->code),
                                           globals, nullptr);
        Py_DECREF(globals);
        if (!frame) return nullptr;
        self->frame = reinterpret_cast<PyObject*>(frame);
    }
    return Py_NewRef(self->frame);
}
static PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

static PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", coro_throw, METH_VARARGS,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated "
     "value or raise\nStopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

static PyAsyncMethods coro_as_async = {
    coro_await,    // am_await
    nullptr,       // am_aiter
    nullptr,       // am_anext
    coro_am_send,  // am_send
};

PyTypeObject* coroutine_type() {
    PyTypeObject* t = &CoroutineType;
    if (t->tp_flags & Py_TPFLAGS_READY) return t;
    t->tp_name = "coroutine";
    t->tp_basicsize = frame_offset;
    t->tp_itemsize = 1;  // the body's frame
    t->tp_dealloc = coro_dealloc;
    t->tp_as_async = &coro_as_async;
    t->tp_repr = coro_repr;
    t->tp_getattro = PyObject_GenericGetAttr;
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t->tp_doc = "A coroutine of the vesk_core package.";
    t->tp_traverse = coro_traverse;
    t->tp_clear = coro_clear;
    t->tp_weaklistoffset = offsetof(CoroutineObject, weakrefs);
    t->tp_iternext = coro_iternext;
    t->tp_methods = coro_methods;
    t->tp_getset = coro_getset;
    t->tp_finalize = coro_finalize;
    if (PyType_Ready(t) < 0) throw_error();
    return t;
}

[[gnu::hot]] py::object make_coroutine(Coroutine&& body, py::handle name, py::handle qualname, py::handle code) {
    if (code && !PyCode_Check(code.ptr())) code = py::handle();
    // The object was allocated with the frame (promise_type::operator new).
    Coroutine::Handle h = body.release();
    CoroutineObject* self = object_of_frame(h.address());
    self->handle = h;
    self->state = CoroState::Created;
    self->name = Py_NewRef(name.ptr());
    self->qualname = Py_NewRef(qualname.ptr());
    self->code = code ? Py_NewRef(code.ptr()) : nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace vrt
