// The engine every module of the package is written against: the only
// engine header a module file includes.
//
// A module file reads like the Python module it defines: its exec function
// runs the module body in statement order (imports, classes, functions)
// against a `vrt::Module`, defining functions and classes through the
// helpers declared here. Errors travel as `py::error_already_set` inside
// C++ and are turned back into Python exceptions at the edges (native
// function calls, module execution).
//
// The model to copy for a new module is src/vesk_core/plugin/manager.cpp.
// Adding a module is adding its .cpp (and its stub under stubs/): the file
// src/vesk_core/a/b.cpp is the module vesk_core.a.b, a/__init__.cpp the
// package vesk_core.a, and its body is `void exec(vrt::Module& m)` in the
// namespace `vesk_core::a::b` (the build makes the package table from the
// tree).
//
// Bodies. A body takes its parameters by name, one `py::handle` per bound
// slot in declaration order (positional, keyword-only, *args, **kwargs),
// after the `vrt::Args` that gives globals, super() and the function; its
// `// def` comment is the declared signature, written and checked by
// tools/def_comments.py (run `--write` after changing a declaration):
//
//     // def get_plugin(self, name: str) -> Optional[Plugin]
//     static py::object PluginManager_get_plugin(vrt::Args& a, py::handle self, py::handle name) {...}
//     // async def aregister_plugin(self, plugin_class: Type[Plugin], ...) -> None
//     static vrt::Coroutine PluginManager_aregister_plugin(vrt::Args a, py::handle self, ...) {...}
//
// Defining a function whose body takes a different number of handles than
// the declaration binds fails the module's import. A body is named after
// the function (`to_client`, `delete_` where the name is a C++ keyword) or,
// for a method, `ClassName_method` (`ClientHelper_to_client`,
// `PluginManager___init__`). Shared engine bodies: `vrt::pass` /
// `vrt::pass_async` (`def f(...): pass`), `vrt::store_parameters`
// (`def __init__(self, a, b): self.a = a; self.b = b`).
//
// One spelling per operation (tests/test_source_shapes.py keeps module
// files to these; never the raw C API form beside them):
//   calls        `vrt::call`, `vrt::call_kw`, `vrt::call_kwargs` (`**mapping`),
//                `vrt::call_method` / `vrt::call_method_kw` (method calls)
//   attributes   `vrt::getattr` / `vrt::setattr` / `vrt::hasattr`,
//                `vrt::getattr_or_null` (hasattr + getattr), `vrt::type_lookup`
//   items        `vrt::getitem` / `vrt::setitem`, `vrt::contains` (`in`),
//                `vrt::update` (dict.update), `vrt::len`, `vrt::unpack`
//   values       `vrt::truthy`, `vrt::equals`, `vrt::compare(a, Py_LT, b)`,
//                `vrt::isinstance` / `vrt::issubclass` / `vrt::is_class`
//   types        `vrt::type_of(obj)`, `vrt::none_type()`, `vrt::or_none(X)` (`X | None`)
//   containers   `py::dict`, `py::list`, `py::make_tuple` (not PyDict_New/PyList_New)
//   text         `vrt::format`, `vrt::concat` (f-strings), `vrt::function_str`
//   globals      `a.global(VRT_ID(name))` (late-bound), `vrt::log` (the
//                module's `logging` global)
//   fast paths   `vrt::Standard` (is the global or method a fast path stands
//                in for still the one it was?), kept in the body's closure
//                with `vrt::box` / `vrt::closure<State>(a)`
//   raising      `vrt::raise(PyExc_X, "message")`, `vrt::raisef`,
//                `a.raise(VRT_ID(ModuleError), message)` (a module-global
//                exception class; `a.raise(VRT_ID(ModuleError))` without a
//                message), `vrt::raise_from`
//   except T:    `catch (...) { vrt::Error e = vrt::caught(T); ... }` (never
//                `catch (py::error_already_set&)`); around awaits, vrt::Error
//                and vrt::attempt (see Coroutines); `vrt::while_handling(e.value(), f)`
//                runs f as the handler's body (sys.exc_info() is e)
//   status codes `vrt::ok(PyX(...))` for a C API call no helper covers
//                (never `if (PyX(...) < 0) vrt::throw_error();`)
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/cast.h>

#include <coroutine>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vrt {

// ---------------------------------------------------------------------------
// Interned names. `VRT_ID(name)` yields a borrowed, interned `PyObject*`
// created once; these are the only statics the package keeps.
#define VRT_ID(name)                                                        \
    ([]() -> PyObject* {                                                    \
        static PyObject* s = PyUnicode_InternFromString(#name);             \
        return s;                                                           \
    }())
#define VRT_STR(text)                                                       \
    ([]() -> PyObject* {                                                    \
        static PyObject* s = PyUnicode_InternFromString(text);              \
        return s;                                                           \
    }())

// ---------------------------------------------------------------------------
// Errors.

// Raises `type(message)` as a C++ `py::error_already_set`.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, py::handle message);
// printf-style, through PyUnicode_FromFormat (%U, %R, %S, %s, %zd ...).
[[noreturn]] void raisef(PyObject* type, const char* format, ...);
// Raises an already built exception instance.
[[noreturn]] void raise_instance(py::handle exc);
// `raise exc from cause`: sets __cause__, __context__ and __suppress_context__.
[[noreturn]] void raise_from(py::handle exc, py::handle cause);
// Throws the pending Python error (there must be one).
[[noreturn]] void throw_error();
// Checks a new reference from the C API: throws on NULL, steals otherwise.
py::object check(PyObject* result);
// Turns whatever C++ exception is in flight into the pending Python error.
// Call only from inside a catch block. A thread's forced unwinding
// (pthread_exit) is not turned into anything: it is thrown on.
void translate_exception();

// Runs `f` and converts C++ exceptions into the pending Python error; returns
// false when `f` threw. (Not noexcept: a forced unwinding goes through.)
template <class F>
bool guard(F&& f) {
    try {
        f();
        return true;
    } catch (...) {
        translate_exception();
        return false;
    }
}

// The exception of a `py::error_already_set` as an object (normalised).
py::object exception_value(py::error_already_set& e);

// A caught exception held as a value: what `except BaseException as e`
// binds, kept to be examined or raised again later. This is how a coroutine
// body writes try/except/finally around `co_await` (C++ forbids co_await in
// a catch block, not in a try block):
//
//     vrt::Error error;
//     try {
//         py::object result = co_await pending;     // any statements
//     } catch (...) {
//         error = vrt::caught();
//     }
//     if (error.matches(PyExc_ValueError)) { ... co_await ...; error = {}; }  // except ValueError:
//     co_await cleanup;                                                      // finally:
//     error.raise_if_set();                                                   // (re-raise what is left)
//
// Let BaseExceptions you do not mean to handle (CancelledError,
// GeneratorExit from close()) go on: test with `matches(PyExc_Exception)`
// where the Python code says `except Exception`.
class Error {
public:
    Error() = default;
    // The pending Python error, taken (normalised, its traceback attached).
    static Error fetch();
    explicit operator bool() const { return static_cast<bool>(value_); }
    // The exception instance (null when none).
    py::handle value() const { return value_; }
    // except type:  (a class or a tuple of classes)
    bool matches(py::handle type) const;
    // raise  (the same instance, its traceback kept)
    [[noreturn]] void raise() const;
    void raise_if_set() const {
        if (value_) raise();
    }

private:
    py::object value_;
};

// Inside `catch (...)`: the exception in flight (a C++ one becomes its
// Python equivalent) as an Error.
Error caught();
// `except T as e:` (T a class or a tuple of classes), the one way module
// files catch a Python exception they handle: inside `catch (...)`, the
// exception in flight when it matches T; anything else is raised again.
//     try { ... } catch (...) { vrt::Error e = vrt::caught(PyExc_KeyError); ...handler... }
// (Never `catch (py::error_already_set&)` in a module file.)
Error caught(py::handle type);
// Runs `f()` with `error` as the exception being handled, as the body of an
// `except` block runs: sys.exc_info() shows it, and an exception raised by
// `f` gets it as __context__. The previous one is restored on every way out.
//     vrt::while_handling(e.value(), [&] { vrt::log(a, VRT_ID(error), message); });
template <class F>
void while_handling(py::handle error, F&& f) {
    struct Restore {
        PyObject* previous = PyErr_GetHandledException();
        ~Restore() {
            PyErr_SetHandledException(previous);
            Py_XDECREF(previous);
        }
    } restore;
    PyErr_SetHandledException(error.ptr());
    f();
}

// ---------------------------------------------------------------------------
// Native functions.

enum class Kind : unsigned char { PositionalOnly, Positional, KeywordOnly, VarPositional, VarKeyword, Slash, Star };

// One declared parameter. `annotation` and `default_value` are null handles
// when the parameter has none (None as a default is `py::none()`).
struct Param {
    const char* name;
    Kind kind;
    py::object annotation;
    py::object default_value;
};

// name, name: annotation, name: annotation = default
Param arg(const char* name);
Param arg(const char* name, py::handle annotation);
Param arg(const char* name, py::handle annotation, py::handle default_value);
// name = default (no annotation)
Param arg_default(const char* name, py::handle default_value);
// *name, **name
Param varargs(const char* name, py::handle annotation = py::handle());
Param varkwargs(const char* name, py::handle annotation = py::handle());
// The bare "*" and the "/" of a parameter list.
Param star();
Param slash();

struct FunctionObject;

// The bound arguments of one call, in declaration order: positional
// parameters, keyword-only parameters, then the *args tuple and the
// **kwargs dict when declared. Handles are borrowed for the call.
class Args {
public:
    py::handle operator[](Py_ssize_t i) const { return py::handle(slots[i]); }
    // A global of the function's module, then a builtin; NameError if neither.
    // Looked up at every call (late binding).
    py::object global(PyObject* interned_name) const;
    py::object global(const char* name) const;
    // The class the function was defined in (Python's __class__ cell).
    py::handle defining_class() const;
    // super(defining_class, obj)
    py::object super(py::handle obj) const;
    // The function object itself.
    py::handle function() const;
    // The module dict the function was defined in.
    py::handle globals() const;
    // raise Name(message), `Name` a global of the function's module (an
    // exception class), late-bound as any global read:
    //     a.raise(VRT_ID(HandlerNotFoundError), message);
    [[noreturn]] void raise(PyObject* interned_name, const char* message) const;
    [[noreturn]] void raise(PyObject* interned_name, py::handle message) const;
    // raise Name()  (no message): a.raise(VRT_ID(ExpiredSignatureError))
    [[noreturn]] void raise(PyObject* interned_name) const;

private:
    friend struct ArgsAccess;  // the engine's side (engine.h)
    Args(FunctionObject* fn, PyObject* const* slots, Py_ssize_t count) : fn(fn), slots(slots), count(count) {}
    FunctionObject* fn;
    PyObject* const* slots;
    Py_ssize_t count;
};

// A function's body. The form every module file writes takes the bound
// parameters by name, one `py::handle` per slot of Args in Args' order
// (positional, keyword-only, then the *args tuple and the **kwargs dict):
//
//     // def get_plugin(self, name: str) -> Optional[Plugin]
//     static py::object PluginManager_get_plugin(vrt::Args& a, py::handle self, py::handle name) {...}
//     c.def("get_plugin", {.params = {...}, .returns = ..., .body = PluginManager_get_plugin});
//
// Defining the function fails (the module's import raises TypeError naming
// it) when the body's handles are not as many as the declared slots; a body
// of a function without parameters is `py::object f(vrt::Args& a)`. The
// handles are borrowed for the call. Only the engine's shared bodies
// (vrt::pass, vrt::pass_async, vrt::store_parameters) serve any signature.
class Body {
public:
    using Plain = py::object (*)(Args&);
    constexpr Body() = default;
    constexpr Body(std::nullptr_t) noexcept {}
    constexpr Body(Plain f) noexcept : target_(f) {}
    template <class... H, std::enable_if_t<(sizeof...(H) > 0) && (std::is_same_v<H, py::handle> && ...), int> = 0>
    Body(py::object (*f)(Args&, H...)) noexcept : target_(reinterpret_cast<Plain>(f)), invoker_(&kInvoker<H...>) {}

    explicit operator bool() const noexcept { return target_ != nullptr; }
    py::object operator()(Args& a) const {
        return invoker_ ? invoker_->call(target_, a) : target_(a);
    }
    // The number of named parameters.
    int arity() const noexcept { return invoker_ ? invoker_->arity : 0; }
    bool operator==(const Body& other) const noexcept { return target_ == other.target_; }

private:
    template <class... H>
    static py::object invoke(Plain f, Args& a) {
        return expand(reinterpret_cast<py::object (*)(Args&, H...)>(f), a, std::index_sequence_for<H...>{});
    }
    template <class F, std::size_t... I>
    static py::object expand(F f, Args& a, std::index_sequence<I...>) {
        return f(a, a[static_cast<Py_ssize_t>(I)]...);
    }
    struct Invoker {
        py::object (*call)(Plain, Args&);
        int arity;
    };
    template <class... H>
    static constexpr Invoker kInvoker{&invoke<H...>, static_cast<int>(sizeof...(H))};
    Plain target_ = nullptr;            // the named form's function, cast back by its invoker
    const Invoker* invoker_ = nullptr;  // null for a body without parameters
};

// ---------------------------------------------------------------------------
// Coroutines.
//
// The body of a coroutine function is a C++20 coroutine returning
// `vrt::Coroutine`. It takes the Args by value and its parameters by name;
// the coroutine keeps its own references to them (and to the function) for
// its whole life, so the handles and `a.global(...)` stay valid across
// suspensions:
//
//     // async def arun(self, f, x)
//     static vrt::Coroutine Runner_arun(vrt::Args a, py::handle self, py::handle f, py::handle x) {
//         py::object pending = vrt::call(f, {x});
//         py::object result = co_await pending;   // any awaitable
//         co_return result;                       // or py::none()
//     }
//     c.def("arun", {.params = {...}, .coroutine = Runner_arun});
//
// Calling the function creates a coroutine object (send, throw, close,
// __await__, __next__) that asyncio accepts; nothing of the body runs before
// its first send. `co_await x` drives x's __await__ iterator as `yield from`
// does: what it yields goes to whoever drives the coroutine, send/throw/close
// are forwarded to it, and its return value is the value of the co_await.
// An error out of the awaitable (a thrown-in CancelledError included) is
// raised at the co_await as `py::error_already_set`; it must not be
// swallowed by code that means to let the coroutine end (GeneratorExit from
// close() in particular). C++ does not allow co_await inside a catch block:
// see `vrt::Error` and `vrt::attempt` for try/except/finally around an await.
// GCC cannot keep a braced argument list alive across a suspension, so make
// a call into a local before awaiting it (`co_await vrt::call(f, {x})` does
// not compile: only named objects and handles can be awaited).
//
// Blocks of an async body (each a short usage; see the declarations below):
//
//     auto r = co_await vrt::attempt(pending);    // try: r.value = await pending
//     if (r.error) { ... }                         // except ...: (r.error is a vrt::Error)
//
//     vrt::AsyncWith block(manager);               // async with manager as value:
//     py::object value = co_await block.enter();
//     vrt::Error error;
//     try { ...body, co_await allowed... } catch (...) { error = vrt::caught(); }
//     co_await block.exit(error);                  // re-raises unless __aexit__ suppressed it
//
//     vrt::AsyncFor loop(iterable);                // async for item in iterable:
//     while (py::object item = co_await loop.next()) { ... }
//
//     vrt::With block(manager);                    // with manager as value: (around awaits)
//     vrt::Error error;
//     try { ...co_await... } catch (...) { error = vrt::caught(); }
//     block.exit(error);                           // re-raises unless __exit__ suppressed it
// The outcome of one awaited expression: its value, or the error it raised.
struct Outcome {
    py::object value;  // null when `error` is set
    Error error;
};

// co_await vrt::attempt(x): awaits x and gives an Outcome instead of
// raising (errors of getting x's iterator included). Takes a named object.
struct Attempt {
    py::handle awaitable;
};
inline Attempt attempt(py::handle awaitable) { return Attempt{awaitable}; }
Attempt attempt(py::object&& temporary) = delete;  // await a named object

// `async with manager as value:` in a coroutine body (usage above). The
// constructor looks up __aenter__/__aexit__ on the manager's type with the
// interpreter's errors; `co_await enter()` awaits __aenter__() and gives its
// value; `co_await exit(error)` awaits __aexit__ with the error (or three
// Nones), then raises `error` again unless __aexit__ returned a true value.
// An error raised by __aexit__ itself propagates, chained to `error`.
class AsyncWith {
public:
    explicit AsyncWith(py::handle manager);
    struct Enter {
        py::object awaitable;
    };
    struct Exit {
        py::object awaitable;
        Error error;
    };
    Enter enter();
    Exit exit(const Error& error = Error());

private:
    py::object manager_, aexit_;
};

// `async for item in iterable:` in a coroutine body (usage above).
// `co_await next()` gives the next item, or a null object when the
// iterator raised StopAsyncIteration.
class AsyncFor {
public:
    explicit AsyncFor(py::handle iterable);
    struct Next {
        AsyncFor* loop;
    };
    Next next() { return Next{this}; }
    py::handle iterator() const { return iterator_; }

private:
    py::object iterator_;
};

class Coroutine {
public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    // What `co_await awaitable` becomes: the awaitable's iterator, handed to
    // the driving coroutine object at suspension.
    class Awaiter {
    public:
        Awaiter(promise_type& p, py::object iterator) : p_(p), iterator_(std::move(iterator)) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(Handle) noexcept;
        py::object await_resume();

    private:
        promise_type& p_;
        py::object iterator_;
    };

    // co_await vrt::attempt(x): the Outcome instead of an exception.
    class OutcomeAwaiter {
    public:
        OutcomeAwaiter(promise_type& p, py::object iterator, Error error)
            : p_(p), iterator_(std::move(iterator)), error_(std::move(error)) {}
        bool await_ready() const noexcept { return static_cast<bool>(error_); }
        void await_suspend(Handle) noexcept;
        Outcome await_resume();

    private:
        promise_type& p_;
        py::object iterator_;
        Error error_;
    };

    // co_await block.exit(error): __aexit__'s awaitable, then the error again
    // unless suppressed.
    class ExitAwaiter {
    public:
        ExitAwaiter(Awaiter inner, Error error) : inner_(std::move(inner)), error_(std::move(error)) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(Handle h) noexcept { inner_.await_suspend(h); }
        void await_resume();

    private:
        Awaiter inner_;
        Error error_;
    };

    // co_await loop.next(): the item, or null at StopAsyncIteration.
    class NextAwaiter {
    public:
        explicit NextAwaiter(Awaiter inner) : inner_(std::move(inner)) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(Handle h) noexcept { inner_.await_suspend(h); }
        py::object await_resume();

    private:
        Awaiter inner_;
    };

    struct promise_type {
        promise_type() = default;
        // Called with the coroutine frame's copy of the bound arguments:
        // takes over the caller's references to them (the caller's slots are
        // emptied) and points the copy at its own storage.
        explicit promise_type(Args& args);
        // The same for a body taking its parameters by name: the handles
        // point at the objects the promise now holds references to.
        template <class... H>
        promise_type(Args& args, H&...) : promise_type(args) {}
        ~promise_type();
        promise_type(const promise_type&) = delete;
        promise_type& operator=(const promise_type&) = delete;

        // Frames live on the interpreter's allocator (seen by tracemalloc),
        // inside the coroutine object that will drive them: one allocation
        // for both.
        static void* operator new(std::size_t size);
        static void operator delete(void* frame) noexcept;

        Coroutine get_return_object() noexcept { return Coroutine(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(py::handle value) noexcept;
        void unhandled_exception();
        Awaiter await_transform(py::handle awaitable);
        // A temporary cannot be awaited (see above): name it first.
        Awaiter await_transform(py::object&& temporary) = delete;
        OutcomeAwaiter await_transform(Attempt attempt);
        Awaiter await_transform(AsyncWith::Enter enter);
        ExitAwaiter await_transform(AsyncWith::Exit exit);
        NextAwaiter await_transform(AsyncFor::Next next);

        // Engine internals (coroutine.cpp): the compiler needs the whole
        // promise where a body is compiled, so its fields stay here; module
        // code never touches them.
        // Shared with the coroutine object that drives the body.
        // Owned references to the bound arguments: inline for most
        // signatures, on the heap beyond that.
        PyObject* inline_args[6];        // the first nargs are set
        PyObject** args = nullptr;       // inline_args, or a PyMem block
        Py_ssize_t nargs = 0;
        PyObject* function = nullptr;    // the coroutine function, kept alive
        PyObject* awaiting = nullptr;    // the iterator being driven
        PyObject* value = nullptr;       // for the body's await, then its result
        PyObject* exc_type = nullptr;    // error for the body's await, then its own
        PyObject* exc_value = nullptr;
        PyObject* exc_tb = nullptr;
    };

    Coroutine(Coroutine&& other) noexcept : handle_(other.handle_) { other.handle_ = {}; }
    Coroutine& operator=(Coroutine&&) = delete;
    ~Coroutine() {
        if (handle_) handle_.destroy();
    }
    // Gives up ownership of the frame.
    Handle release() noexcept {
        Handle h = handle_;
        handle_ = {};
        return h;
    }

private:
    explicit Coroutine(Handle h) noexcept : handle_(h) {}
    Handle handle_;
};

// A coroutine function's body, as Body: `vrt::Coroutine f(vrt::Args a,
// py::handle self, ...)` takes its parameters by name (checked against the
// declaration); `vrt::Coroutine f(vrt::Args a)` is a body without parameters.
// The handles stay valid across suspensions: the promise owns references to
// the objects they point at for the coroutine's whole life.
class CoroutineBody {
public:
    using Plain = Coroutine (*)(Args);
    constexpr CoroutineBody() = default;
    constexpr CoroutineBody(std::nullptr_t) noexcept {}
    constexpr CoroutineBody(Plain f) noexcept : target_(f) {}
    template <class... H, std::enable_if_t<(sizeof...(H) > 0) && (std::is_same_v<H, py::handle> && ...), int> = 0>
    CoroutineBody(Coroutine (*f)(Args, H...)) noexcept : target_(reinterpret_cast<Plain>(f)), invoker_(&kInvoker<H...>) {}

    explicit operator bool() const noexcept { return target_ != nullptr; }
    Coroutine operator()(Args& a) const {
        return invoker_ ? invoker_->call(target_, a) : target_(a);
    }
    int arity() const noexcept { return invoker_ ? invoker_->arity : 0; }
    bool operator==(const CoroutineBody& other) const noexcept { return target_ == other.target_; }

private:
    template <class... H>
    static Coroutine invoke(Plain f, Args& a) {
        return expand(reinterpret_cast<Coroutine (*)(Args, H...)>(f), a, std::index_sequence_for<H...>{});
    }
    template <class F, std::size_t... I>
    static Coroutine expand(F f, Args& a, std::index_sequence<I...>) {
        return f(a, a[static_cast<Py_ssize_t>(I)]...);
    }
    struct Invoker {
        Coroutine (*call)(Plain, Args&);
        int arity;
    };
    template <class... H>
    static constexpr Invoker kInvoker{&invoke<H...>, static_cast<int>(sizeof...(H))};
    Plain target_ = nullptr;            // the named form's function, cast back by its invoker
    const Invoker* invoker_ = nullptr;  // null for a body without parameters
};

enum Flags : unsigned {
    NONE = 0,
    COROUTINE = 1u << 0,     // co_flags gets CO_COROUTINE (implied by a `coroutine` body)
    STATIC = 1u << 1,        // class members only: staticmethod(f)
    CLASSMETHOD = 1u << 2,   // class members only: classmethod(f)
    ABSTRACT = 1u << 3,      // abstractmethod(f), applied before static/class/property
    PROPERTY = 1u << 4,      // class members only: property(f)
};

struct FunctionDef {
    const char* qualname = nullptr;  // "f", "Cls.method", "Cls.method.<locals>.inner"; set by ClassBuilder::def
    std::vector<Param> params;
    py::object returns;              // return annotation or null
    Body body;
    // A coroutine function gives this instead of `body`: a call binds the
    // arguments and returns the coroutine object running it.
    CoroutineBody coroutine = nullptr;
    const char* doc = nullptr;
    unsigned flags = NONE;
    int line = 1;                    // co_firstlineno
};

// The body of `def f(...): pass` (or `...`): returns None. For abstract
// declarations and interfaces whose operations do nothing.
py::object pass(Args& args);
// The same for `async def f(...): pass`.
Coroutine pass_async(Args args);
// The body of `def __init__(self, a: A, b: B): self.a = a; self.b = b`:
// stores every parameter after the first as the attribute of its name, in
// declaration order. Its code's co_names are those names, so that the stub
// generator declares the attributes with the parameters' annotations.
//     c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("repository", BaseRepository)},
//                        .body = vrt::store_parameters});
py::object store_parameters(Args& args);

// Creates a native function whose globals are `globals` (a module dict).
py::object make_function(py::handle globals, FunctionDef def);
bool is_function(py::handle obj);
// A per-function slot for data the body needs (closures of nested functions).
void set_closure(py::handle function, py::handle value);
py::handle closure(Args& args);
// A C++ value as a closure: the state bodies need besides their parameters
// (pins of their fast paths, objects made at import), in a named struct that
// several functions may share. closure<T> raises SystemError when the
// function's closure is not a boxed T.
//     struct State { vrt::Standard re; py::object pattern; };
//     vrt::set_closure(f, vrt::box(State{vrt::Standard::global(m, "re"), pattern}));
//     const State& s = vrt::closure<State>(a);
template <class T>
py::object box(T value) {
    T* held = new T(std::move(value));
    // The value is the capsule's context as well, read without a name check.
    PyObject* capsule = PyCapsule_New(held, typeid(T).name(), [](PyObject* c) {
        delete static_cast<T*>(PyCapsule_GetContext(c));
    });
    if (!capsule) {
        delete held;
        throw_error();
    }
    PyCapsule_SetContext(capsule, held);
    return py::reinterpret_steal<py::object>(capsule);
}
template <class T>
T& closure(Args& args) {
    PyObject* c = closure(args).ptr();
    const char* name = PyCapsule_CheckExact(c) ? PyCapsule_GetName(c) : nullptr;
    const char* expected = typeid(T).name();
    if (name != expected && (!name || std::strcmp(name, expected) != 0))
        raise(PyExc_SystemError, "the function's closure holds no state of the kind its body reads");
    return *static_cast<T*>(PyCapsule_GetContext(c));
}

// ---------------------------------------------------------------------------
// Modules.

// The module body's view of its module: imports bind globals exactly as the
// corresponding statements would.
class Module {
public:
    explicit Module(py::handle module);

    py::handle module;
    py::dict globals;

    const std::string& name() const { return name_; }

    void doc(const char* text);
    // import name        (binds the top-level package, returns the leaf module)
    py::object import(const char* name);
    // import name as alias
    py::object import_as(const char* name, const char* alias);
    // from module import a, b, c
    void from_import(const char* module, std::initializer_list<const char*> names);
    // from module import name as alias
    py::object from_import_as(const char* module, const char* name, const char* alias);

    py::object get(const char* name) const;   // a global (KeyError-free: NameError)
    void set(const char* name, py::handle value);
    void all(std::initializer_list<const char*> names);

    // def qualname(...) at module level; binds the function as a global.
    py::object def(FunctionDef def);
    // A global, then a builtin; NameError if neither (as Args::global).
    py::object global(PyObject* interned_name) const;
    // T = TypeVar("T", **kwargs) at module level: made through the module's
    // `TypeVar` global (import it first), its __module__ this module's name,
    // bound as a global. m.type_var("T", {{"bound", PluginHandler}})
    py::object type_var(const char* name,
                        std::initializer_list<std::pair<const char*, py::handle>> kwargs = {});

private:
    std::string name_;
};


// ---------------------------------------------------------------------------
// Classes.

// Collects a class body in declaration order and creates the class by
// calling its metaclass with (name, bases, namespace).
class ClassBuilder {
public:
    ClassBuilder(Module& m, const char* name, std::initializer_list<py::handle> bases = {},
                 const char* doc = nullptr);
    // Nested class: qualname is outer's qualname + "." + name.
    ClassBuilder(Module& m, ClassBuilder& outer, const char* name,
                 std::initializer_list<py::handle> bases = {}, const char* doc = nullptr);

    // class C(..., metaclass=M)
    ClassBuilder& metaclass(py::handle meta);
    // class C(..., key=value)
    ClassBuilder& keyword(const char* key, py::handle value);
    // name: annotation            (no value)
    ClassBuilder& annotation(const char* name, py::handle annotation);
    // name: annotation = value
    ClassBuilder& annotation(const char* name, py::handle annotation, py::handle value);
    // name = value
    ClassBuilder& attr(const char* name, py::handle value);
    // def name(...): the qualname is derived from the class; flags STATIC,
    // CLASSMETHOD, ABSTRACT, PROPERTY wrap the function as declared.
    py::object def(const char* name, FunctionDef def);

    const std::string& qualname() const { return qualname_; }

    // Creates the class; binds it as a module global unless bind is false.
    py::object create(bool bind = true);

private:
    Module& m_;
    std::string name_, qualname_;
    py::tuple bases_;
    py::object meta_;
    py::dict kwds_;
    py::dict ns_;
    py::dict annotations_;
    std::vector<py::object> functions_;
};

// ---------------------------------------------------------------------------
// `with` blocks.

// One `with manager as value:` block. The constructor looks up __enter__ and
// __exit__ on the manager's type, as the statement does, and calls
// __enter__; one of the two `exit` calls must follow.
class With {
public:
    explicit With(py::handle manager);
    py::object value;  // what __enter__ returned

    // Leaves the block normally: __exit__(None, None, None).
    void exit();
    // Leaves the block with `e` in flight: __exit__(type, value, traceback)
    // runs with `e` as the exception being handled; true when it suppressed
    // `e`. An exception raised by __exit__ itself propagates instead.
    bool exit(py::error_already_set& e);
    // Leaves a block written with try/catch around awaits (see Coroutines):
    // with no error as exit(); otherwise __exit__ runs with `error` and
    // `error` is raised again unless __exit__ suppressed it.
    void exit(const Error& error);

private:
    py::object exit_;
};

// with manager as value: body(value)
// Returns true when the body ran to its end, false when it raised and
// __exit__ suppressed the exception (execution goes on after the block).
template <class F>
bool with(py::handle manager, F&& body) {
    With block(manager);
    try {
        body(static_cast<py::handle>(block.value));
    } catch (py::error_already_set& e) {
        if (block.exit(e)) return false;
        throw;
    } catch (...) {
        translate_exception();
        py::error_already_set e;
        if (block.exit(e)) return false;
        throw e;
    }
    block.exit();
    return true;
}

// ---------------------------------------------------------------------------
// Recursion over user data.
//
// A native function that recurses into nested user data (dicts in dicts,
// lists in lists) makes one `NativeStack` when it is entered from Python and
// one `RecursionGuard` per level of nesting. Each level counts toward the
// interpreter's recursion limit, as a Python frame would, and the C stack
// used since the entry is capped as well: with a raised recursion limit,
// cyclic or absurdly deep data still ends in RecursionError instead of
// overflowing the C stack.
class NativeStack {
public:
    NativeStack() noexcept;
    // Enters one level; false with RecursionError set when too deep.
    bool enter() const noexcept;

private:
    uintptr_t limit_;  // the lowest stack address a level may start at
};

class RecursionGuard {
public:
    explicit RecursionGuard(const NativeStack& stack) {
        if (!stack.enter()) throw_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ---------------------------------------------------------------------------
// Small helpers used throughout.

inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }
inline py::object steal(PyObject* o) { return py::reinterpret_steal<py::object>(o); }
// getattr(obj, name) with an interned name.
py::object getattr(py::handle obj, PyObject* name);
// A builtin by name, e.g. builtin("str").
py::object builtin(const char* name);
// Calls with vectorcall; args are borrowed.
py::object call(py::handle callable, std::initializer_list<py::handle> args);
py::object call_kw(py::handle callable, std::initializer_list<py::handle> args,
                   std::initializer_list<std::pair<const char*, py::handle>> kwargs);
// obj.name(*args), looked up and called as a method call statement does.
// THE way to call a method: not call(getattr(..)), not the raw C API.
py::object call_method(py::handle obj, PyObject* interned_name, std::initializer_list<py::handle> args = {});
// obj.name(*args, key=value, ...)
py::object call_method_kw(py::handle obj, PyObject* interned_name, std::initializer_list<py::handle> args,
                          std::initializer_list<std::pair<const char*, py::handle>> kwargs);
// callable(*args, **mapping), with the interpreter's errors ("f() argument
// after ** must be a mapping, not list", "keywords must be strings").
py::object call_kwargs(py::handle callable, std::initializer_list<py::handle> args, py::handle mapping);
// obj[key]
py::object getitem(py::handle obj, py::handle key);
// item in container
bool contains(py::handle container, py::handle item);
// hasattr(obj, name)
bool hasattr(py::handle obj, PyObject* interned_name);
// logging.<level>(message) through the module's `logging` global, as the
// module's Python code would write `logging.info(message)`, the one way a
// module file logs: vrt::log(a, VRT_ID(info), message). The level is one of
// debug, info, warning, error, critical. The record names the function of
// `a` as its origin, as a Python function's would name its frame: pathname
// its module's __file__ (so filename and module follow), funcName its
// __name__, lineno its __code__.co_firstlineno. The rest is logging's own
// (root logger, basicConfig, disable, level check first, makeRecord and the
// record factory, filters); a replaced `logging.info` is simply called.
void log(const Args& a, PyObject* level, py::handle message);
void log(const Args& a, PyObject* level, const char* message);

// Truth test as `if x:`.
bool truthy(py::handle obj);
// a == b
bool equals(py::handle a, py::handle b);
// isinstance(obj, cls), issubclass(derived, cls), isinstance(obj, type)
bool isinstance(py::handle obj, py::handle cls);
bool issubclass(py::handle derived, py::handle cls);
bool is_class(py::handle obj);
// obj.name = value; obj[key] = value
void setattr(py::handle obj, PyObject* interned_name, py::handle value);
void setitem(py::handle obj, py::handle key, py::handle value);
// getattr(obj, name) when obj has it, else a null object (hasattr semantics).
py::object getattr_or_null(py::handle obj, PyObject* interned_name);
// type(obj), borrowed: vrt::type_of(handler)
inline py::handle type_of(py::handle obj) { return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())); }
// type(None), borrowed: `arg is type(None)`
inline py::handle none_type() { return reinterpret_cast<PyObject*>(Py_TYPE(Py_None)); }
// X | None (an annotation): vrt::or_none(m.get("Plugin"))
py::object or_none(py::handle x);
// len(obj)
Py_ssize_t len(py::handle obj);
// a <op> b as a truth value, op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT,
// Py_GE: vrt::compare(exp, Py_LT, now)
bool compare(py::handle a, int op, py::handle b);
// mapping.update(other) for a dict `mapping` (PyDict_Update's semantics).
void update(py::handle dict, py::handle other);
// The attribute `name` found on the type's MRO without calling descriptors
// (borrowed; null when none): vrt::type_lookup(type, VRT_ID(__class__))
py::handle type_lookup(py::handle type, PyObject* interned_name);
// The name a callable is shown by in the interpreter's errors ("f()").
py::object function_str(py::handle callable);
// The status of a C API call that returns -1 with an error set: throws the
// pending error when status < 0, else returns it. Only for calls no typed
// helper above covers: vrt::ok(PyList_Append(list, item))
inline int ok(int status) {
    if (status < 0) throw_error();
    return status;
}
// format(obj, ""): a value as an f-string shows it.
py::object format(py::handle obj);
// The pieces joined, as an f-string of them is (each piece already text).
py::object concat(std::initializer_list<py::handle> pieces);
// `for item in iterable: f(item)`, through the iterator protocol. When `f`
// returns bool, false ends the loop (`break`).
template <class F>
void for_each(py::handle iterable, F&& f) {
    py::object it = check(PyObject_GetIter(iterable.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        if constexpr (std::is_same_v<decltype(f(steal(item))), bool>) {
            if (!f(steal(item))) return;
        } else {
            f(steal(item));
        }
    }
    if (PyErr_Occurred()) throw_error();
}
// `a, b, ... = value` (n targets), with the interpreter's errors.
void unpack(py::handle value, py::object* targets, int n);

// Holds a threading.Lock (or any object with acquire/release) for a scope,
// acquiring it through its own methods (the GIL is released while waiting)
// and releasing it on every way out. A thread that asks again for a lock it
// already holds through a LockHold gets RuntimeError(reentry_message)
// instead of waiting for itself forever. Held locks are noted in the
// thread's state dict, not in any object visible to Python.
class LockHold {
public:
    LockHold(py::handle lock, const char* reentry_message);
    ~LockHold();
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    py::object lock_;
    py::object held_;  // this thread's list of held locks
};

// Makes the lock `holder.<name>` usable again in a child made by fork, as
// logging does for its handlers' locks. A thread that held it in the parent
// does not exist in the child, so the child's first wait for it would never
// end: at each fork, the child takes the lock the holder has then and
// reinitialises it in place (unlocked, still the same object), unless the
// thread that forked holds it through a LockHold and so releases it itself.
// The holder is referenced weakly; once it has gone, nothing is done.
//     vrt::reinit_after_fork(cls, VRT_ID(_lock));   // after the class is made
void reinit_after_fork(py::handle holder, PyObject* interned_name);

// ---------------------------------------------------------------------------
// Fast paths standing in for patchable code.
//
// A fast path may do the work of a global (a library module or one of its
// functions, a function of the module itself) or of a method only while that
// is still what the Python code would reach: once a caller patches the
// global, or a subclass or an instance replaces the method or attribute, the
// slow path must take over at once. A `Standard` records at definition what
// names are bound to and answers at each call whether they still are. While
// nothing has changed the answer is a comparison of version tags: every
// change of a dict gives it a new version, every change of a class or of one
// of its bases a new type version.
//
//     Standard::global(m, "re", VRT_ID(sub))   the global `re`, and re.sub
//     Standard::global(m, "get_value")         a function of the module itself
//     Standard::members(cls, {VRT_ID(emit), VRT_ID(PATTERN)})
//                                              attributes of cls as an instance of
//                                              cls (or of a subclass) finds them
//     Standard::attributes(obj, {VRT_ID(get), VRT_ID(encodekey)})
//                                              what one object finds: methods of its
//                                              class and values it holds itself
//
// Pins live in the closure of the bodies that use them (see vrt::box):
//     if (vrt::closure<State>(a).re.holds()) return fast(text);
//     ...the slow path, through a.global(VRT_ID(re))...
class Standard {
public:
    Standard() = default;
    // The module global `name` (a global, then a builtin) as bound now, and
    // with `interned_attr` that attribute of it as well.
    static Standard global(const Module& m, const char* name, PyObject* interned_attr = nullptr);
    // The attributes `names` of class `cls` as they are now: each must be a
    // function (a method) or a plain value, not another descriptor.
    static Standard members(py::handle cls, std::initializer_list<PyObject*> interned_names);
    // The attributes `names` of the object `obj` as it finds them now: each a
    // function or plain value of its class (as `members` pins them) or a value
    // the object holds itself, under a name its class does not have.
    static Standard attributes(py::handle obj, std::initializer_list<PyObject*> interned_names);

    // A global pin: whether the global still resolves to the pinned object
    // (and its attribute to the pinned attribute). An unbound global: false,
    // so that the slow path raises the NameError.
    bool holds() const {
        if (seen_globals_ && dict_version(globals_.ptr()) == seen_globals_ &&
            (!attr_dict_ || dict_version(attr_dict_) == seen_attr_dict_))
            return true;
        return recheck();
    }
    // A members or attributes pin: whether `obj.name` finds the pinned object
    // for every name, as a method call looks it up (the class's attribute,
    // not shadowed by the instance, or the instance's own value, its class
    // still having none; no __getattribute__ of its own). Meant for
    // long-lived objects: the answer for the last instance that held is kept
    // against the version of its class and of its (then made) instance dict.
    bool holds(py::handle obj) const;
    // A members or attributes pin, one of its names; nothing is kept.
    bool holds(py::handle obj, PyObject* interned_name) const;
    // What a global pin pinned: the attribute (the global itself without one).
    py::handle value() const { return attr_ ? attr_value_ : bound_; }

private:
    static uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
    bool recheck() const;
    struct Member {
        py::object name, value;
        bool own;  // held by the instance itself (an attributes pin), not by its class
    };
    static Member class_member(PyTypeObject* type, PyObject* name);
    bool member_holds(PyObject* obj, const Member& member) const;

    py::object globals_;            // global pin: the module's globals
    py::object name_, bound_;       // global pin: the global's name and its value
    py::object attr_, attr_value_;  // global pin: the attribute's name and value, or null
    PyObject* attr_dict_ = nullptr; // global pin: the dict of a module global holding the attribute
    std::vector<Member> members_;   // members or attributes pin
    // The versions seen at the last check that held (0: none to go by).
    mutable uint64_t seen_globals_ = 0, seen_attr_dict_ = 0, seen_instance_dict_ = 0;
    mutable unsigned int seen_type_ = 0;
};

}  // namespace vrt
