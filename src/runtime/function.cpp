// The native function type: a callable that behaves like a Python function.
//
// It binds as a method through __get__, carries __name__, __qualname__,
// __module__, __doc__, __dict__, __defaults__, __kwdefaults__,
// __annotations__, __globals__ and a real __code__ whose argument counts,
// names and flags match the declared signature, so that inspect, abc,
// functools and the descriptor wrappers treat it as a function. Calls come in
// through vectorcall; arguments are bound following CPython's rules and error
// wording (Python/ceval.c, initialize_locals), then the C++ body runs.
#include "runtime/runtime.h"
#include "runtime/engine.h"
#include "runtime/traceback.h"

#include <cstddef>
#include <structmember.h>

namespace vrt {

// Describes the slot layout every call binds: positional parameters first (the positional-only
// ones leading), then keyword-only ones, then the *args slot, then the **kwargs slot. For example,
// def f(a, /, b, *, c, **kw) gives argcount 2, posonly 1, kwonly 1, varkw true and names [a, b, c,
// kw].
struct Signature {
    Py_ssize_t argcount = 0;   // positional parameters, positional-only included
    Py_ssize_t posonly = 0;
    Py_ssize_t kwonly = 0;
    bool varargs = false;
    bool varkw = false;
    std::vector<PyObject*> names;  // owned, interned; declaration order

    // The number of slots a call fills. It is also the length of co_varnames and the parameter
    // count a non-shared body must take. For f(a, /, b, *, c, **kw) this is 2 + 1 + 0 + 1 = 4.
    Py_ssize_t total() const { return argcount + kwonly + (varargs ? 1 : 0) + (varkw ? 1 : 0); }
    // The vector holds one reference per name. They are released here, when function_dealloc
    // deletes the signature.
    ~Signature() {
        for (PyObject* n : names) Py_XDECREF(n);
    }
};

// Exactly one of body and coroutine is set, which make_function enforces. Every PyObject* field is
// an owned reference. defaults, kwdefaults, dict, klass, closure, annotations and weakrefs may be
// null. name, qualname, code, globals and sig stay set until deallocation, so calls keep working
// after function_clear.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;
    CoroutineBody coroutine;
    // A plain C++ allocation owned by the function. function_clear leaves it alone and
    // function_dealloc deletes it.
    Signature* sig;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    // A tuple matching the trailing positional parameters, or null when there are none. A null
    // value reads back as None.
    PyObject* defaults;
    // A dict keyed by keyword-only parameter name, or null. make_function stores null rather than
    // an empty dict.
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* code;
    PyObject* globals;
    // The class used by zero-argument super, set through set_defining_class. Until then it is null
    // and defining_class raises.
    PyObject* klass;
    // An opaque value stored by set_closure and handed out by closure(). The __closure__ attribute
    // still reads None.
    PyObject* closure;
    PyObject* weakrefs;
};

static PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames);

// ---------------------------------------------------------------------------
// Parameter declarations.

Param arg(const char* name) { return Param{name, Kind::Positional, {}, {}}; }
// The annotation becomes an owned reference inside the Param. No default is recorded, so the
// parameter is required.
Param arg(const char* name, py::handle annotation) {
    return Param{name, Kind::Positional, borrow(annotation.ptr()), {}};
}
// A null annotation handle leaves the parameter unannotated. The default is always recorded.
Param arg(const char* name, py::handle annotation, py::handle default_value) {
    return Param{name, Kind::Positional, annotation ? borrow(annotation.ptr()) : py::object(),
                 borrow(default_value.ptr())};
}
// An unannotated positional parameter with a default. Once one of these appears, every later
// positional parameter needs a default too, or make_function raises.
Param arg_default(const char* name, py::handle default_value) {
    return Param{name, Kind::Positional, {}, borrow(default_value.ptr())};
}
// In make_function, this kind also makes every later plain parameter keyword-only, as *args does
// in Python.
Param varargs(const char* name, py::handle annotation) {
    return Param{name, Kind::VarPositional, annotation ? borrow(annotation.ptr()) : py::object(), {}};
}
Param varkwargs(const char* name, py::handle annotation) {
    return Param{name, Kind::VarKeyword, annotation ? borrow(annotation.ptr()) : py::object(), {}};
}
// A bare * marker: it binds no slot and only switches later parameters to keyword-only.
Param star() { return Param{"*", Kind::Star, {}, {}}; }
// Marks every positional parameter declared before it as positional-only.
Param slash() { return Param{"/", Kind::Slash, {}, {}}; }

// ---------------------------------------------------------------------------
// Argument-error messages, worded as CPython words them.

static void format_missing(PyObject* qualname, const char* kind, std::vector<PyObject*>& names) {
    // names are owned reprs
    py::object text;
    // The join follows CPython's wording. One name gives 'a', two give 'a' and 'b', and three or
    // more get a serial comma.
    size_t len = names.size();
    if (len == 1) {
        text = borrow(names[0]);
    } else if (len == 2) {
        text = steal(PyUnicode_FromFormat("%U and %U", names[0], names[1]));
    } else {
        // For ['a', 'b', 'c'], tail is ", 'b', and 'c'" and head holds only 'a'. The result is
        // therefore "'a', 'b', and 'c'".
        py::object tail = steal(PyUnicode_FromFormat(", %U, and %U", names[len - 2], names[len - 1]));
        py::list head;
        for (size_t i = 0; i + 2 < len; i++) head.append(borrow(names[i]));
        py::object joined = steal(PyUnicode_Join(py::str(", ").ptr(), head.ptr()));
        text = steal(PyUnicode_Concat(joined.ptr(), tail.ptr()));
    }
    // Gives, for example, "f() missing 2 required positional arguments: 'a' and 'b'". The pybind11
    // calls above signal failure by throwing, which is why the caller wraps this call.
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", qualname,
                 (int)len, kind, len == 1 ? "" : "s", text.ptr());
}

// Lists the unfilled slots in one range and always returns with an exception set: either the
// TypeError or the error from a failed repr. The positional range [0, argcount - defcount) covers
// only required parameters. The keyword range covers every keyword-only slot, since defaults were
// already filled before this is called, so defcount is unused there.
static void missing_arguments(FunctionObject* fn, PyObject** slots, bool positional,
                              Py_ssize_t defcount) {
    Signature* sig = fn->sig;
    Py_ssize_t start, end;
    if (positional) {
        start = 0;
        end = sig->argcount - defcount;
    } else {
        start = sig->argcount;
        end = start + sig->kwonly;
    }
    std::vector<PyObject*> names;
    for (Py_ssize_t i = start; i < end; i++) {
        if (slots[i] == nullptr) {
            PyObject* r = PyObject_Repr(sig->names[i]);
            // If a repr fails, the reprs collected so far are released and its error is left as
            // the exception.
            if (!r) {
                for (PyObject* n : names) Py_DECREF(n);
                return;
            }
            names.push_back(r);
        }
    }
    // The surrounding code returns to C with an error indicator, so a thrown pybind11 error is
    // turned back into a set Python error here.
    try {
        format_missing(fn->qualname, positional ? "positional" : "keyword-only", names);
    } catch (...) {
        translate_exception();
    }
    for (PyObject* n : names) Py_DECREF(n);
}

// For def f(a, b=1) called with 3 arguments, defcount is 1 and the message is "f() takes from 1 to
// 2 positional arguments but 3 were given". When a keyword-only argument was also passed,
// "positional arguments (and 1 keyword-only argument)" follows the count.
static void too_many_positional(FunctionObject* fn, PyObject** slots, Py_ssize_t given) {
    Signature* sig = fn->sig;
    Py_ssize_t kwonly_given = 0;
    // Counts keyword-only slots already filled by keywords. This is why the too-many check runs
    // after the keyword loop.
    for (Py_ssize_t i = sig->argcount; i < sig->argcount + sig->kwonly; i++) {
        if (slots[i] != nullptr) kwonly_given++;
    }
    Py_ssize_t defcount = fn->defaults ? PyTuple_GET_SIZE(fn->defaults) : 0;
    int plural;
    PyObject* text;
    if (defcount) {
        plural = 1;
        text = PyUnicode_FromFormat("from %zd to %zd", sig->argcount - defcount, sig->argcount);
    } else {
        // With no defaults the plural follows argcount: argcount 1 reads "takes 1 positional
        // argument".
        plural = sig->argcount != 1;
        text = PyUnicode_FromFormat("%zd", sig->argcount);
    }
    // On allocation failure, the allocation's own error stays set.
    if (!text) return;
    PyObject* kwonly_text;
    if (kwonly_given) {
        kwonly_text = PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                           given != 1 ? "s" : "", kwonly_given,
                                           kwonly_given != 1 ? "s" : "");
    } else {
        kwonly_text = PyUnicode_FromString("");
    }
    if (!kwonly_text) {
        Py_DECREF(text);
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", fn->qualname,
                 text, plural ? "s" : "", given, kwonly_text,
                 given == 1 && !kwonly_given ? "was" : "were");
    Py_DECREF(text);
    Py_DECREF(kwonly_text);
}

// Called only when a keyword matched no parameter and there is no **kwargs. It returns true with
// an exception set, which is either the specific TypeError or an allocation or comparison failure.
// It returns false with nothing set when no keyword names a positional-only parameter, so the
// caller then reports an unexpected keyword. For example, def f(a, /) called as f(a=1) reports
// 'a'.
static bool positional_only_passed_as_keyword(FunctionObject* fn, PyObject* kwnames) {
    Signature* sig = fn->sig;
    Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
    PyObject* names = PyList_New(0);
    if (!names) return true;
    for (Py_ssize_t k = 0; k < sig->posonly; k++) {
        PyObject* posonly_name = sig->names[k];
        for (Py_ssize_t k2 = 0; k2 < kwcount; k2++) {
            PyObject* kwname = PyTuple_GET_ITEM(kwnames, k2);
            // Parameter names are interned, so the identity test settles the common case. Equality
            // covers keys that are equal strings but different objects.
            int cmp = kwname == posonly_name ? 1 : PyObject_RichCompareBool(posonly_name, kwname, Py_EQ);
            if (cmp < 0 || (cmp > 0 && PyList_Append(names, kwname) < 0)) {
                Py_DECREF(names);
                return true;
            }
        }
    }
    if (PyList_GET_SIZE(names) == 0) {
        Py_DECREF(names);
        return false;
    }
    PyObject* comma = PyUnicode_FromString(", ");
    // If building the separator or the join fails, true is still returned, with that failure as
    // the exception.
    PyObject* joined = comma ? PyUnicode_Join(comma, names) : nullptr;
    Py_XDECREF(comma);
    Py_DECREF(names);
    if (joined) {
        PyErr_Format(PyExc_TypeError,
                     "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                     fn->qualname, joined);
        Py_DECREF(joined);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Binding. On success every slot holds a new reference (or NULL only when
// binding failed); returns false with an exception set on failure.

static bool bind_arguments(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** slots) {
    // slots must arrive all null, since null means "not yet bound". On failure some slots may
    // already hold references, and the caller releases them with Py_XDECREF.
    Signature* sig = fn->sig;
    const Py_ssize_t argcount = sig->argcount;
    const Py_ssize_t kwonly_end = argcount + sig->kwonly;
    Py_ssize_t idx = kwonly_end;
    // For def f(a, *rest, b, **kw): argcount is 1 and kwonly_end is 2, so varargs_slot is 2 and
    // varkw_slot is 3.
    const Py_ssize_t varargs_slot = sig->varargs ? idx++ : -1;
    const Py_ssize_t varkw_slot = sig->varkw ? idx++ : -1;

    // The kwargs dict is placed in its slot at once, so every failure path below releases it along
    // with the other slots.
    PyObject* kwdict = nullptr;
    if (varkw_slot >= 0) {
        kwdict = PyDict_New();
        if (!kwdict) return false;
        slots[varkw_slot] = kwdict;
    }
    // Positional arguments beyond argcount are not placed here. They go to *args, or they trigger
    // the too-many error after the keywords are bound.
    Py_ssize_t n = nargs < argcount ? nargs : argcount;
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_INCREF(args[i]);
        slots[i] = args[i];
    }
    if (varargs_slot >= 0) {
        // When nargs is at most argcount, nargs - n is 0 and *args is an empty tuple.
        PyObject* rest = PyTuple_New(nargs - n);
        if (!rest) return false;
        for (Py_ssize_t i = n; i < nargs; i++) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(rest, i - n, args[i]);
        }
        slots[varargs_slot] = rest;
    }
    if (kwnames) {
        Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < kwcount; i++) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            // In a vectorcall, keyword values follow the positional arguments in the same array.
            PyObject* value = args[nargs + i];
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", fn->qualname);
                return false;
            }
            Py_ssize_t j = -1;
            // The search starts at posonly, so a keyword can never bind a positional-only
            // parameter. Such a keyword lands in **kwargs when there is one, as in CPython.
            for (Py_ssize_t k = sig->posonly; k < kwonly_end; k++) {
                if (sig->names[k] == key) {
                    j = k;
                    break;
                }
            }
            if (j < 0) {
                // Fallback for keys that are equal to a name but are not the same object. An
                // exception raised by the comparison aborts binding.
                for (Py_ssize_t k = sig->posonly; k < kwonly_end; k++) {
                    int cmp = PyObject_RichCompareBool(key, sig->names[k], Py_EQ);
                    if (cmp < 0) return false;
                    if (cmp > 0) {
                        j = k;
                        break;
                    }
                }
            }
            if (j < 0) {
                if (kwdict) {
                    if (PyDict_SetItem(kwdict, key, value) < 0) return false;
                    continue;
                }
                // The more specific positional-only message is checked only when such parameters
                // exist. Otherwise the generic unexpected-keyword error follows.
                if (sig->posonly && positional_only_passed_as_keyword(fn, kwnames)) return false;
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->qualname,
                             key);
                return false;
            }
            // The slot was already filled, by a positional argument or an earlier keyword. f(1,
            // a=2) for def f(a) ends here.
            if (slots[j] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", fn->qualname,
                             key);
                return false;
            }
            Py_INCREF(value);
            slots[j] = value;
        }
    }
    if (nargs > argcount && varargs_slot < 0) {
        too_many_positional(fn, slots, nargs);
        return false;
    }
    // m is the first position that has a default. For def f(a, b, c=3, d=4) called as f(1),
    // defcount is 2 and m is 2, so b is reported missing unless a keyword supplied it.
    if (nargs < argcount) {
        PyObject* defs = fn->defaults;
        Py_ssize_t defcount = defs ? PyTuple_GET_SIZE(defs) : 0;
        Py_ssize_t m = argcount - defcount;
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = nargs; i < m; i++) {
            if (slots[i] == nullptr) missing++;
        }
        if (missing) {
            missing_arguments(fn, slots, true, defcount);
            return false;
        }
        // The loop starts past defaults whose positions were given positionally. f(1, 2, 3) starts
        // at i = 1, so only d takes its default. Slots already filled by a keyword keep the
        // keyword's value.
        for (Py_ssize_t i = nargs > m ? nargs - m : 0; i < defcount; i++) {
            if (slots[m + i] == nullptr) {
                PyObject* d = PyTuple_GET_ITEM(defs, i);
                Py_INCREF(d);
                slots[m + i] = d;
            }
        }
    }
    if (sig->kwonly) {
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = argcount; i < kwonly_end; i++) {
            if (slots[i] != nullptr) continue;
            if (fn->kwdefaults) {
                // Returns a borrowed value, or null with no error when the name has no default.
                // Only a null with an error set aborts binding.
                PyObject* d = PyDict_GetItemWithError(fn->kwdefaults, sig->names[i]);
                if (d) {
                    Py_INCREF(d);
                    slots[i] = d;
                    continue;
                }
                if (PyErr_Occurred()) return false;
            }
            missing++;
        }
        if (missing) {
            // The defcount argument is unused in the keyword-only branch.
            missing_arguments(fn, slots, false, -1);
            return false;
        }
    }
    return true;
}

// Runs the body (or makes the coroutine running it) with the bound
// arguments, then releases what is left in the slots (a coroutine's frame
// takes them over).
static inline PyObject* run_body(FunctionObject* fn, PyObject** slots, Py_ssize_t total) {
    PyObject* result = nullptr;
    // The Args view points straight at the slots. A body reads its bound arguments through it
    // without copying.
    Args a = ArgsAccess::make(fn, slots, total);
    try {
        // A coroutine function returns the wrapping coroutine object without running any of its
        // body. A plain function runs its body now.
        py::object r = fn->coroutine ? make_coroutine(fn->coroutine(a), fn->name, fn->qualname, fn->code)
                                     : fn->body(a);
        result = r.release().ptr();
        // A body that yields a null object without setting an error gets a SystemError. The caller
        // therefore never sees a null result with nothing set.
        if (!result && !PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "native function returned no result");
        }
    } catch (...) {
        translate_exception();
        result = nullptr;
    }
    if (!result) {
        // Adds an entry for this function to the traceback, using its code object's filename and
        // first line.
        add_traceback_entry(fn->name, fn->code);
    } else if (fn->coroutine) {
        return result;  // the coroutine's frame has taken every argument
    }
    // Reached on failure, or on success for a plain body. The slots' references are released
    // either way.
    for (Py_ssize_t i = 0; i < total; i++) Py_XDECREF(slots[i]);
    return result;
}

// Any other call: binding by the interpreter's rules.
[[gnu::noinline]] static PyObject* vectorcall_binding(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs,
                                                      PyObject* kwnames) {
    // Signatures of up to 8 slots bind into a stack buffer. Larger ones use a vector sized to
    // total. The noinline attribute keeps this slower path out of function_vectorcall.
    const Py_ssize_t total = fn->sig->total();
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** slots = small;
    if (total > 8) {
        large.assign(total, nullptr);
        slots = large.data();
    } else {
        for (Py_ssize_t i = 0; i < total; i++) small[i] = nullptr;
    }
    if (bind_arguments(fn, args, nargs, kwnames, slots)) return run_body(fn, slots, total);
    // On failure, releases every reference binding had already taken.
    for (Py_ssize_t i = 0; i < total; i++) Py_XDECREF(slots[i]);
    return nullptr;
}

[[gnu::hot]] static PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                                  PyObject* kwnames) {
    FunctionObject* fn = reinterpret_cast<FunctionObject*>(self);
    // Strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag from the count.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = fn->sig->total();
    // Keep the function alive for the call (the body may drop the last other
    // reference, e.g. by rebinding its global).
    Py_INCREF(self);
    PyObject* result;
    // total == argcount rules out keyword-only parameters, *args and **kwargs. nargs == total
    // means no default is needed. A method def f(self, x) called as obj.f(1) arrives with 2
    // arguments and takes this path.
    if (!kwnames && nargs == total && total == fn->sig->argcount && total <= 8) [[likely]] {
        // Exactly the positional parameters, passed positionally: what
        // binding would do comes down to taking a reference to each.
        PyObject* slots[8];
        for (Py_ssize_t i = 0; i < total; i++) slots[i] = Py_NewRef(args[i]);
        result = run_body(fn, slots, total);
    } else {
        result = vectorcall_binding(fn, args, nargs, kwnames);
    }
    Py_DECREF(self);
    return result;
}

// ---------------------------------------------------------------------------
// Args.

py::object Args::global(PyObject* name) const {
    // Globals first, then builtins, as a global name lookup does in Python code. A lookup error
    // propagates, and a name found in neither raises NameError.
    PyObject* v = PyDict_GetItemWithError(fn->globals, name);
    if (v) return borrow(v);
    if (PyErr_Occurred()) throw_error();
    // PyEval_GetBuiltins gives the builtins of the current frame, or of the interpreter when no
    // frame is running.
    PyObject* b = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (b) return borrow(b);
    if (PyErr_Occurred()) throw_error();
    raisef(PyExc_NameError, "name '%U' is not defined", name);
}

py::object Args::global(const char* name) const {
    // The name is interned on every call, so a repeated lookup can pass a pre-interned name to the
    // other overload instead.
    py::object n = steal(PyUnicode_InternFromString(name));
    if (!n) throw_error();
    return global(n.ptr());
}

py::handle Args::defining_class() const {
    // Cleared by function_clear, so after a cycle is broken super() raises this RuntimeError.
    if (!fn->klass) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    return fn->klass;
}

py::object Args::super(py::handle obj) const {
    // Equivalent to super(defining_class, obj).
    PyObject* argv[2] = {defining_class().ptr(), obj.ptr()};
    return check(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), argv, 2, nullptr));
}

py::handle Args::function() const { return reinterpret_cast<PyObject*>(fn); }
py::handle Args::globals() const { return fn->globals; }

void Args::raise(PyObject* interned_name, const char* message) const {
    // Resolves the exception class by global name, through globals then builtins, then calls it
    // with the message and raises the instance. An error in the lookup or the call propagates
    // instead.
    raise_instance(call(global(interned_name), {check(PyUnicode_FromString(message))}));
}

void Args::raise(PyObject* interned_name, py::handle message) const {
    raise_instance(call(global(interned_name), {message}));
}

void Args::raise(PyObject* interned_name) const { raise_instance(call(global(interned_name), {})); }

// ---------------------------------------------------------------------------
// Type slots.

static int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // Visits every owned object field. The signature's names are interned strings and the weakref
    // list is not an owned reference, so neither is visited.
    FunctionObject* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    Py_VISIT(f->klass);
    Py_VISIT(f->closure);
    return 0;
}

// Breaks reference cycles. As CPython's own function type does, the fields
// that getters and calls rely on stay valid: the code, the globals, the
// closure and the signature are kept, and the name and qualname become an
// empty string (they may be str subclasses in a cycle). A finaliser that
// still reaches the function afterwards can read every attribute and call
// it safely.
static int function_clear(PyObject* self) {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->klass);
    Py_SETREF(f->name, Py_NewRef(VRT_STR("")));
    Py_SETREF(f->qualname, Py_NewRef(VRT_STR("")));
    return 0;
}

static void function_dealloc(PyObject* self) {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(self);
    // Untracks first, so a collection cannot traverse the object while its fields are being freed.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while every field is still valid, because their callbacks may
    // run here.
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    // After function_clear, the name and qualname hold the empty strings it set. These are
    // released next, together with the fields clear keeps.
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    // Deleting the signature releases the interned parameter names.
    delete f->sig;
    f->sig = nullptr;
    PyObject_GC_Del(self);
}

static PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Looked up on the class (obj is None or null), the function itself is returned; looked up on
    // an instance, a bound method is returned. So C.f is f, while C().f is a method wrapping f and
    // the instance.
    if (obj == Py_None || obj == nullptr) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

static PyObject* function_repr(PyObject* self) {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(self);
    // For example "<function C.f at 0x...>", built from the current qualname.
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

static PyObject* get_name(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->name;
    Py_INCREF(v);
    return v;
}
static int set_name(PyObject* self, PyObject* value, void*) {
    // Deletion (null value) is rejected with the same message as a non-str value.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(reinterpret_cast<FunctionObject*>(self)->name, value);
    return 0;
}
static PyObject* get_qualname(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->qualname;
    Py_INCREF(v);
    return v;
}
static int set_qualname(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(reinterpret_cast<FunctionObject*>(self)->qualname, value);
    return 0;
}
static PyObject* get_defaults(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->defaults;
    // Null is stored for "no defaults" and reads back as None.
    if (!v) Py_RETURN_NONE;
    Py_INCREF(v);
    return v;
}
static int set_defaults(PyObject* self, PyObject* value, void*) {
    // Setting None stores null, and only a tuple is accepted otherwise. The new tuple is used by
    // the next call's binding.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->defaults, value);
    return 0;
}
static PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->kwdefaults;
    if (!v) Py_RETURN_NONE;
    Py_INCREF(v);
    return v;
}
static int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    // Setting None stores null, so the next call binds keyword-only parameters with no defaults.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->kwdefaults, value);
    return 0;
}
static PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(self);
    // Created lazily as an empty dict and kept. Later reads return the same dict, so changes made
    // through it persist.
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    Py_INCREF(f->annotations);
    return f->annotations;
}
static int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->annotations, value);
    return 0;
}
static PyObject* get_code(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->code;
    Py_INCREF(v);
    return v;
}
static PyObject* get_globals(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->globals;
    Py_INCREF(v);
    return v;
}
// Serves __closure__, which always reads None whatever set_closure stored.
static PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
static PyObject* get_builtins(PyObject*, void*) {
    PyObject* b = PyEval_GetBuiltins();
    // PyEval_GetBuiltins can return null, hence the X form.
    Py_XINCREF(b);
    return b;
}

// __dict__ uses the generic accessors, which find the dict through tp_dictoffset and create it on
// first use.
static PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __module__ and __doc__ are plain object members: they read None when null, and deleting them
// stores null.
static PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Functions pickle by reference, as Python functions do.
static PyObject* function_reduce(PyObject* self, PyObject*) {
    // Returning a string makes pickle save the function by reference: it records __module__ and
    // this qualname and looks them up again when loading.
    return get_qualname(self, nullptr);
}

static PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Zeroed apart from the header. It is filled on the first call to function_type.
static PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyTypeObject* function_type() {
    PyTypeObject* t = &FunctionType;
    // PyType_Ready sets the ready flag, so every later call returns the finished type at once.
    if (t->tp_flags & Py_TPFLAGS_READY) return t;
    t->tp_name = "function";
    t->tp_basicsize = sizeof(FunctionObject);
    t->tp_dealloc = function_dealloc;
    t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t->tp_repr = function_repr;
    // Routes tp_call through the vectorcall field, so both calling paths bind arguments the same
    // way.
    t->tp_call = PyVectorcall_Call;
    t->tp_getattro = PyObject_GenericGetAttr;
    t->tp_setattro = PyObject_GenericSetAttr;
    // METHOD_DESCRIPTOR lets the interpreter call the function as a method with the instance
    // prepended, without building a bound method object.
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                  Py_TPFLAGS_METHOD_DESCRIPTOR;
    t->tp_doc = "A function of the vesk_core package.";
    t->tp_traverse = function_traverse;
    t->tp_clear = function_clear;
    t->tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    t->tp_methods = function_methods;
    t->tp_members = function_members;
    t->tp_getset = function_getset;
    t->tp_descr_get = function_descr_get;
    t->tp_dictoffset = offsetof(FunctionObject, dict);
    // A failure throws, and the type stays unready, so the next call tries again.
    if (PyType_Ready(t) < 0) throw_error();
    return t;
}

// An exact type comparison.
bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == &FunctionType; }

// Replaces any earlier class. A null handle clears it, after which zero-argument super raises.
void set_defining_class(py::handle function, py::handle cls) {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(function.ptr());
    Py_XINCREF(cls.ptr());
    Py_XSETREF(f->klass, cls.ptr());
}

// Replaces any earlier value. A null handle clears it, and closure() then returns None.
void set_closure(py::handle function, py::handle value) {
    FunctionObject* f = reinterpret_cast<FunctionObject*>(function.ptr());
    Py_XINCREF(value.ptr());
    Py_XSETREF(f->closure, value.ptr());
}

// Returns a borrowed handle that lives as long as the function keeps the value.
py::handle closure(Args& args) {
    FunctionObject* f = ArgsAccess::function(args);
    return f->closure ? py::handle(f->closure) : py::none();
}

// ---------------------------------------------------------------------------
// Creation.

py::object make_function(py::handle globals, FunctionDef def) {
    PyTypeObject* type = function_type();
    // Fails when both bodies are set or when neither is.
    if (!def.body == !def.coroutine) raise(PyExc_SystemError, "a native function needs exactly one body");
    auto sig = std::make_unique<Signature>();
    py::list pos_defaults;
    py::dict kw_defaults;
    py::dict annotations;
    // Declaration order of the slots: positional, keyword-only, *args, **kwargs.
    std::vector<const Param*> positional, keyword_only;
    const Param* var_pos = nullptr;
    const Param* var_kw = nullptr;
    bool after_star = false;
    Py_ssize_t posonly = 0;
    // Sorts the declared parameters into the slot order. For arg(a), slash(), arg(b), star(),
    // arg(c) this gives positional [a, b], posonly 1 and keyword_only [c].
    for (const Param& p : def.params) {
        switch (p.kind) {
            case Kind::Slash:
                // A / makes every positional parameter so far positional-only.
                posonly = static_cast<Py_ssize_t>(positional.size());
                break;
            case Kind::Star:
                after_star = true;
                break;
            case Kind::VarPositional:
                var_pos = &p;
                // Like a bare *, *args makes every later plain parameter keyword-only.
                after_star = true;
                break;
            case Kind::VarKeyword:
                var_kw = &p;
                break;
            case Kind::PositionalOnly:
            case Kind::Positional:
            case Kind::KeywordOnly:
                // A KeywordOnly kind is keyword-only wherever it appears. Any kind after * or
                // *args becomes keyword-only too.
                if (after_star || p.kind == Kind::KeywordOnly) {
                    keyword_only.push_back(&p);
                } else {
                    positional.push_back(&p);
                    // A PositionalOnly parameter makes itself and every positional parameter
                    // before it positional-only.
                    if (p.kind == Kind::PositionalOnly) posonly = static_cast<Py_ssize_t>(positional.size());
                }
                break;
        }
    }
    sig->argcount = static_cast<Py_ssize_t>(positional.size());
    sig->posonly = posonly;
    sig->kwonly = static_cast<Py_ssize_t>(keyword_only.size());
    sig->varargs = var_pos != nullptr;
    sig->varkw = var_kw != nullptr;
    // The order of add_name calls fixes the order of names, which must match the slot order used
    // by binding. Annotations are keyed by the interned name.
    auto add_name = [&](const Param* p) {
        PyObject* n = PyUnicode_InternFromString(p->name);
        if (!n) throw_error();
        sig->names.push_back(n);
        if (p->annotation) annotations[py::handle(n)] = p->annotation;
    };
    for (const Param* p : positional) {
        add_name(p);
        if (p->default_value) {
            pos_defaults.append(p->default_value);
        } else if (pos_defaults.size()) {
            raise(PyExc_SystemError, "non-default argument follows default argument");
        }
    }
    for (const Param* p : keyword_only) {
        add_name(p);
        // Keyword-only defaults may come in any order, since they are looked up by name.
        if (p->default_value) kw_defaults[py::handle(sig->names.back())] = p->default_value;
    }
    if (var_pos) add_name(var_pos);
    if (var_kw) add_name(var_kw);
    if (def.returns) annotations["return"] = def.returns;

    // Name and qualname.
    if (!def.qualname) raise(PyExc_SystemError, "native function declared without a name");
    std::string qualname = def.qualname;
    // The name is the text after the last dot: "Outer.inner.f" gives "f", and a qualname without a
    // dot is used whole.
    size_t dot = qualname.rfind('.');
    std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);

    // The code object: argument layout for inspect, the file for tracebacks.
    py::object module_name = borrow(PyDict_GetItemString(globals.ptr(), "__name__"));
    py::object file = borrow(PyDict_GetItemString(globals.ptr(), "__file__"));
    std::string filename = file && PyUnicode_Check(file.ptr()) ? py::cast<std::string>(file) : "<vesk_core>";
    // The empty code object supplies the file, name and first line. The replace call below fills
    // in the argument layout.
    py::object empty = steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename.c_str(), name.c_str(), def.line)));
    if (!empty) throw_error();
    py::tuple varnames(static_cast<py::ssize_t>(sig->names.size()));
    for (size_t i = 0; i < sig->names.size(); i++) varnames[i] = borrow(sig->names[i]);
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (sig->varargs) flags |= CO_VARARGS;
    if (sig->varkw) flags |= CO_VARKEYWORDS;
    // CO_COROUTINE is set either by the declared flag or by having a coroutine body, and inspect
    // reports the function as a coroutine function when it is set.
    if ((def.flags & COROUTINE) || def.coroutine) flags |= CO_COROUTINE;
    // A body takes one parameter per bound slot, except the engine's bodies
    // shared by any signature.
    const int arity = def.body ? def.body.arity() : def.coroutine.arity();
    // The engine's shared bodies accept any signature, so their arity is not checked.
    const bool shared = def.body ? def.body == Body(pass) || def.body == Body(store_parameters)
                                 : def.coroutine == CoroutineBody(pass_async);
    if (!shared && arity != sig->total()) {
        raisef(PyExc_TypeError, "native function %s: its C++ body takes %d parameter(s) after vrt::Args, "
               "the declaration binds %zd %R", def.qualname, arity, sig->total(), varnames.ptr());
    }
    // store_parameters names what it stores in co_names, as `self.a = a`
    // does in a Python function (tools/gen_stubs.py reads them).
    py::object stored = def.body == Body(store_parameters) && !sig->names.empty()
                            ? check(PyTuple_GetSlice(varnames.ptr(), 1, PY_SSIZE_T_MAX))
                            : py::object(py::tuple());
    py::object code = empty.attr("replace")(
        py::arg("co_argcount") = sig->argcount, py::arg("co_posonlyargcount") = sig->posonly,
        py::arg("co_kwonlyargcount") = sig->kwonly, py::arg("co_nlocals") = py::len(varnames),
        py::arg("co_varnames") = varnames, py::arg("co_flags") = flags, py::arg("co_name") = name,
        py::arg("co_qualname") = qualname, py::arg("co_names") = stored);

    // Everything that can fail is built before the object, so that a
    // failure leaves nothing half-made behind.
    py::object name_obj = check(PyUnicode_FromString(name.c_str()));
    py::object qualname_obj = check(PyUnicode_FromString(qualname.c_str()));
    py::object doc = def.doc ? check(PyUnicode_FromString(def.doc)) : py::none();
    py::object defaults = pos_defaults.size() ? py::object(py::tuple(pos_defaults)) : py::object();
    py::object module = module_name ? module_name : py::none();

    // PyObject_GC_New does not zero the fields, so every field is assigned below before the object
    // is tracked.
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw_error();
    f->vectorcall = function_vectorcall;
    f->body = def.body;
    f->coroutine = def.coroutine;
    // Ownership of the signature moves into the object, and function_dealloc deletes it.
    f->sig = sig.release();
    f->name = name_obj.release().ptr();
    f->qualname = qualname_obj.release().ptr();
    f->module = module.release().ptr();
    f->doc = doc.release().ptr();
    f->dict = nullptr;
    f->defaults = defaults.release().ptr();
    // An empty kwdefaults dict is stored as null, so __kwdefaults__ reads None.
    f->kwdefaults = kw_defaults.size() ? kw_defaults.release().ptr() : nullptr;
    f->annotations = annotations.release().ptr();
    f->code = code.release().ptr();
    f->globals = globals.inc_ref().ptr();
    f->klass = nullptr;
    f->closure = nullptr;
    f->weakrefs = nullptr;
    // Tracked only now, because function_traverse reads every field.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace vrt

namespace vrt {

// A shared body that ignores its arguments and returns None.
py::object pass(Args&) { return py::none(); }

// For every slot after the first, sets an attribute of slot 0 named after that slot's parameter.
// With parameters (self, a, b) and arguments (obj, 1, 2), this sets obj.a = 1 and obj.b = 2. A
// function with fewer than two slots sets nothing, and an error from setattr is raised.
py::object store_parameters(Args& a) {
    FunctionObject* f = ArgsAccess::function(a);
    const Py_ssize_t count = ArgsAccess::count(a);
    PyObject* const* slots = ArgsAccess::slots(a);
    for (Py_ssize_t i = 1; i < count; i++) {
        if (PyObject_SetAttr(slots[0], f->sig->names[static_cast<size_t>(i)], slots[i]) < 0) throw_error();
    }
    return py::none();
}

// A shared coroutine body that ignores its arguments and gives None when awaited.
Coroutine pass_async(Args) { co_return py::none(); }

}  // namespace vrt
