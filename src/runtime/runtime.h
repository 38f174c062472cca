// The engine every module of the package is written against.
//
// A module file reads like the Python module it defines: its exec function
// runs the module body in statement order (imports, classes, functions)
// against a `vrt::Module`, defining functions and classes through the
// helpers declared here. Errors travel as `py::error_already_set` inside
// C++ and are turned back into Python exceptions at the edges (native
// function calls, module execution).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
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
// Call only from inside a catch block.
void translate_exception();

// Runs `f` and converts C++ exceptions into the pending Python error; returns
// false when `f` threw.
template <class F>
bool guard(F&& f) noexcept {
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
    FunctionObject* fn;
    PyObject* const* slots;
    Py_ssize_t count;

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
};

using Body = py::object (*)(Args& args);

enum Flags : unsigned {
    NONE = 0,
    COROUTINE = 1u << 0,     // co_flags gets CO_COROUTINE; the body returns the coroutine
    STATIC = 1u << 1,        // class members only: staticmethod(f)
    CLASSMETHOD = 1u << 2,   // class members only: classmethod(f)
    ABSTRACT = 1u << 3,      // abstractmethod(f), applied before static/class/property
    PROPERTY = 1u << 4,      // class members only: property(f)
};

struct FunctionDef {
    const char* qualname;            // "f", "Cls.method", "Cls.method.<locals>.inner"
    std::vector<Param> params;
    py::object returns;              // return annotation or null
    Body body;
    const char* doc = nullptr;
    unsigned flags = NONE;
    int line = 1;                    // co_firstlineno
};

// Creates a native function whose globals are `globals` (a module dict).
py::object make_function(py::handle globals, FunctionDef def);
bool is_function(py::handle obj);
// Sets the defining class of a native function (used by the class builder).
void set_defining_class(py::handle function, py::handle cls);
// A per-function slot for data the body needs (closures of nested functions).
void set_closure(py::handle function, py::handle value);
py::handle closure(Args& args);

PyTypeObject* function_type();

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

private:
    std::string name_;
};

// from `module` import `name` (IMPORT_FROM semantics, ImportError wording).
py::object import_from(py::handle module, PyObject* name);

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
// Small helpers used throughout.

inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }
inline py::object steal(PyObject* o) { return py::reinterpret_steal<py::object>(o); }
// getattr(obj, name) with an interned name.
py::object getattr(py::handle obj, PyObject* name);
// The builtins module.
py::handle builtins();
// A builtin by name, e.g. builtin("str").
py::object builtin(const char* name);
// Calls with vectorcall; args are borrowed.
py::object call(py::handle callable, std::initializer_list<py::handle> args);
py::object call_kw(py::handle callable, std::initializer_list<py::handle> args,
                   std::initializer_list<std::pair<const char*, py::handle>> kwargs);
// Truth test as `if x:`.
bool truthy(py::handle obj);

}  // namespace vrt
