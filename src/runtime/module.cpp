// Module bodies: import statements with Python's binding rules, globals,
// module-level functions, and the small call helpers used everywhere.
#include "runtime/runtime.h"
#include "runtime/engine.h"

namespace vrt {

// Borrows the module's own dict, so every `set` below writes straight into the module namespace.
// `name_` is read once here from `__name__` as a str, and `type_var` later uses that copy;
// construction fails if `__name__` is missing or is not a string.
Module::Module(py::handle module_) : module(module_) {
    globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module_.ptr()));
    name_ = py::cast<std::string>(module.attr("__name__"));
}

void Module::doc(const char* text) { set("__doc__", py::str(text)); }

// IMPORT_NAME: calls builtins.__import__ (which hooks may replace) with the
// module's globals, no locals and level 0.
static py::object import_level0(py::handle globals, const char* name, py::handle fromlist) {
    // The builtins of the running frame are searched on every call, so a replaced
    // `builtins.__import__` is honoured. When the name is absent without an error, the ImportError
    // mirrors the interpreter's message. An empty `fromlist` handle is passed as None, and level 0
    // makes the import absolute.
    PyObject* import_func = PyDict_GetItemWithError(PyEval_GetBuiltins(), VRT_ID(__import__));
    if (!import_func) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw_error();
    }
    py::str n(name);
    py::int_ level(0);
    PyObject* argv[5] = {n.ptr(), globals.ptr(), Py_None, fromlist ? fromlist.ptr() : Py_None, level.ptr()};
    return check(PyObject_Vectorcall(import_func, argv, 5, nullptr));
}

// With no fromlist, `__import__` returns the top package. For "a.b.c" the module binds `a` and
// returns the result of `a.b.c`. For a name without a dot, `dot` is npos, the loop is skipped and
// the top module is returned.
py::object Module::import(const char* name) {
    // `import a.b.c` binds `a` and makes sure a.b.c is loaded.
    py::object top = import_level0(globals, name, py::handle());
    std::string dotted(name);
    size_t dot = dotted.find('.');
    std::string first = dot == std::string::npos ? dotted : dotted.substr(0, dot);
    set(first.c_str(), top);
    py::object leaf = top;
    // Trace for "a.b.c": first dot=1, next=3, part=substr(2, 1)="b". Then dot=3, next=npos,
    // part="c". Then dot=npos and the loop ends.
    while (dot != std::string::npos) {
        size_t next = dotted.find('.', dot + 1);
        std::string part = dotted.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
        // Plain attribute access is used here, unlike `import_as`. A submodule that is in
        // sys.modules but not yet set on its parent therefore raises AttributeError here.
        leaf = leaf.attr(part.c_str());
        dot = next;
    }
    return leaf;
}

// Only the alias is bound; the top package is not. Each step goes through `import_from`, so
// `import a.b as c` still resolves `b` during a circular import, while `b` is not yet an attribute
// of `a`.
py::object Module::import_as(const char* name, const char* alias) {
    // `import a.b as c` binds the leaf (IMPORT_NAME then IMPORT_FROM chain).
    py::object top = import_level0(globals, name, py::handle());
    std::string dotted(name);
    size_t dot = dotted.find('.');
    py::object leaf = top;
    while (dot != std::string::npos) {
        size_t next = dotted.find('.', dot + 1);
        std::string part = dotted.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
        py::str p(part);
        leaf = import_from(leaf, p.ptr());
        dot = next;
    }
    set(alias, leaf);
    return leaf;
}

// Follows IMPORT_FROM: the attribute first, then sys.modules["<parent __name__>.<name>"], and
// otherwise an ImportError carrying the name and path. Every path that finds nothing ends in
// `throw_error`.
py::object import_from(py::handle module, PyObject* name) {
    PyObject* x = nullptr;
    if (_PyObject_LookupAttr(module.ptr(), name, &x) < 0) throw_error();
    if (x) return steal(x);
    // A submodule not yet bound on its parent (circular imports).
    py::object pkgname = steal(PyObject_GetAttrString(module.ptr(), "__name__"));
    // A missing `__name__` is not an error here; it only skips the sys.modules fallback, and the
    // message shows "<unknown module name>". A non-string `__name__` also skips the fallback.
    if (!pkgname) PyErr_Clear();
    if (pkgname && PyUnicode_Check(pkgname.ptr())) {
        py::object full = steal(PyUnicode_FromFormat("%U.%U", pkgname.ptr(), name));
        if (!full) throw_error();
        PyObject* mod = PyImport_GetModule(full.ptr());
        if (mod) return steal(mod);
        if (PyErr_Occurred()) throw_error();
    }
    py::object shown = pkgname ? pkgname : py::str("<unknown module name>");
    // Only a real module object is asked for its file. When there is none, or it is not text, the
    // message says "unknown location" and the ImportError gets no path.
    PyObject* path = PyModule_Check(module.ptr()) ? PyModule_GetFilenameObject(module.ptr()) : nullptr;
    if (!path) PyErr_Clear();
    py::object pathobj = steal(path);
    py::object msg;
    if (!pathobj || !PyUnicode_Check(pathobj.ptr())) {
        msg = steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, shown.ptr()));
        if (!msg) throw_error();
        PyErr_SetImportError(msg.ptr(), pkgname ? pkgname.ptr() : nullptr, nullptr);
    } else {
        // The "partially initialized" wording depends on `__spec__._initializing` being true. Any
        // error while reading either attribute is cleared at the PyErr_Clear below and counts as
        // not initializing.
        bool initializing = false;
        PyObject* spec = PyObject_GetAttrString(module.ptr(), "__spec__");
        if (spec) {
            PyObject* flag = PyObject_GetAttrString(spec, "_initializing");
            if (flag) {
                initializing = PyObject_IsTrue(flag) > 0;
                Py_DECREF(flag);
            }
            Py_DECREF(spec);
        }
        PyErr_Clear();
        const char* fmt = initializing ? "cannot import name %R from partially initialized module %R "
                                         "(most likely due to a circular import) (%S)"
                                       : "cannot import name %R from %R (%S)";
        msg = steal(PyUnicode_FromFormat(fmt, name, shown.ptr(), pathobj.ptr()));
        if (!msg) throw_error();
        PyErr_SetImportError(msg.ptr(), pkgname ? pkgname.ptr() : nullptr, pathobj.ptr());
    }
    throw_error();
}

// The fromlist tuple goes to `__import__`, so submodules named in it are loaded first. Each name
// is then bound in the given order. If a later name fails, the names before it stay bound, as with
// the statement.
void Module::from_import(const char* module_name, std::initializer_list<const char*> names) {
    py::tuple fromlist(names.size());
    size_t i = 0;
    for (const char* n : names) fromlist[i++] = py::str(n);
    py::object mod = import_level0(globals, module_name, fromlist);
    for (size_t k = 0; k < fromlist.size(); k++) {
        py::object n = fromlist[k];
        globals[n] = import_from(mod, n.ptr());
    }
}

// This is the single-name form of `from_import`. The name object already in the fromlist is reused
// for the lookup.
py::object Module::from_import_as(const char* module_name, const char* name, const char* alias) {
    py::tuple fromlist(1);
    fromlist[0] = py::str(name);
    py::object mod = import_level0(globals, module_name, fromlist);
    py::object v = import_from(mod, fromlist[0].ptr());
    set(alias, v);
    return v;
}

// Only the module's globals are searched, with no builtins fallback (contrast `global`). A missing
// name raises NameError, not KeyError.
py::object Module::get(const char* name) const {
    PyObject* v = PyDict_GetItemString(globals.ptr(), name);
    if (!v) raisef(PyExc_NameError, "name '%s' is not defined", name);
    return borrow(v);
}

void Module::set(const char* name, py::handle value) {
    if (PyDict_SetItemString(globals.ptr(), name, value.ptr()) < 0) throw_error();
}

// Each call replaces `__all__` with a new list in the order given.
void Module::all(std::initializer_list<const char*> names) {
    py::list l;
    for (const char* n : names) l.append(py::str(n));
    set("__all__", l);
}

// The function is bound under the `__name__` that the made function reports, and the same object
// is returned for further use, such as decorating.
py::object Module::def(FunctionDef d) {
    py::object f = make_function(globals, std::move(d));
    set(py::cast<std::string>(f.attr("__name__")).c_str(), f);
    return f;
}

// ---------------------------------------------------------------------------

py::object getattr(py::handle obj, PyObject* name) { return check(PyObject_GetAttr(obj.ptr(), name)); }

// Searches the builtins of the running frame; a missing name raises NameError as a bare name read
// would.
py::object builtin(const char* name) {
    PyObject* v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!v) raisef(PyExc_NameError, "name '%s' is not defined", name);
    return borrow(v);
}

// Up to 8 arguments fit in the array on the stack; more go in a heap vector. The arguments stay
// borrowed, and no offset flag is passed to vectorcall.
py::object call(py::handle callable, std::initializer_list<py::handle> args) {
    PyObject* argv[8];
    std::vector<PyObject*> big;
    PyObject** p = argv;
    if (args.size() > 8) {
        big.resize(args.size());
        p = big.data();
    }
    size_t i = 0;
    for (py::handle a : args) p[i++] = a.ptr();
    return check(PyObject_Vectorcall(callable.ptr(), p, args.size(), nullptr));
}

// The vectorcall form of `f(*prefix, *args, key=value, ...)`: the arguments,
// then the keyword values, with the tuple of keyword names.
namespace {
// Vectorcall layout example: prefix `obj`, args `(x)`, kwargs `{k: v}` give argv [obj, x, v],
// positional=2, names=("k",). With no keywords, `kwnames()` returns null.
struct KeywordCall {
    KeywordCall(py::handle prefix, std::initializer_list<py::handle> args,
                std::initializer_list<std::pair<const char*, py::handle>> kwargs)
        : names(kwargs.size()) {
        argv.reserve(1 + args.size() + kwargs.size());
        if (prefix) argv.push_back(prefix.ptr());
        for (py::handle a : args) argv.push_back(a.ptr());
        positional = argv.size();
        size_t i = 0;
        for (auto& kv : kwargs) {
            names[i++] = py::str(kv.first);
            argv.push_back(kv.second.ptr());
        }
    }
    PyObject* kwnames() const { return argv.size() > positional ? names.ptr() : nullptr; }

    std::vector<PyObject*> argv;
    size_t positional;
    py::tuple names;
};
}  // namespace

// No prefix is given, so argv starts at the first positional argument.
py::object call_kw(py::handle callable, std::initializer_list<py::handle> args,
                   std::initializer_list<std::pair<const char*, py::handle>> kwargs) {
    KeywordCall c(py::handle(), args, kwargs);
    return check(PyObject_Vectorcall(callable.ptr(), c.argv.data(), c.positional, c.kwnames()));
}

// `obj` takes slot 0 as the receiver of the method call. That leaves 7 arguments for the stack
// array before the heap vector is used.
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args) {
    PyObject* argv[8];
    std::vector<PyObject*> big;
    PyObject** p = argv;
    if (args.size() + 1 > 8) {
        big.resize(args.size() + 1);
        p = big.data();
    }
    p[0] = obj.ptr();
    size_t i = 1;
    for (py::handle h : args) p[i++] = h.ptr();
    return check(PyObject_VectorcallMethod(name, p, args.size() + 1, nullptr));
}

bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_error();
    return r != 0;
}

bool isinstance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

bool issubclass(py::handle derived, py::handle cls) {
    int r = PyObject_IsSubclass(derived.ptr(), cls.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// This is `isinstance(obj, type)`, so a class with a custom metaclass counts as a class.
bool is_class(py::handle obj) { return vrt::isinstance(obj, reinterpret_cast<PyObject*>(&PyType_Type)); }

void setattr(py::handle obj, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw_error();
}

void setitem(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
}

// Only AttributeError yields a null object; any other lookup error is thrown.
py::object getattr_or_null(py::handle obj, PyObject* name) {
    PyObject* v = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name, &v) < 0) throw_error();
    return steal(v);
}

// Computes `x | NoneType`, so this works only for types whose `__or__` accepts a type.
py::object or_none(py::handle x) { return check(PyNumber_Or(x.ptr(), none_type().ptr())); }

Py_ssize_t len(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw_error();
    return n;
}

bool compare(py::handle a, int op, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_error();
    return r != 0;
}

void update(py::handle dict, py::handle other) {
    if (PyDict_Update(dict.ptr(), other.ptr()) < 0) throw_error();
}

// The result is borrowed from the MRO and is null when not found. Descriptors are not invoked, and
// a non-type argument raises TypeError.
py::handle type_lookup(py::handle type, PyObject* name) {
    if (!PyType_Check(type.ptr())) raise(PyExc_TypeError, "type_lookup needs a type");
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type.ptr()), name);
}

py::object function_str(py::handle callable) { return check(_PyObject_FunctionStr(callable.ptr())); }

py::object format(py::handle obj) { return check(PyObject_Format(obj.ptr(), nullptr)); }

// Each piece is borrowed into a tuple and joined with no separator. A non-str piece makes the join
// raise TypeError.
py::object concat(std::initializer_list<py::handle> pieces) {
    py::tuple parts(pieces.size());
    size_t i = 0;
    for (py::handle p : pieces) parts[i++] = borrow(p.ptr());
    return check(PyUnicode_Join(VRT_STR(""), parts.ptr()));
}

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// An exact tuple or list of exactly n items is read directly. Anything else goes through
// iteration. Example with n=2: [1, 2, 3] has size 3, so iteration takes 1 and 2, finds a third
// item and raises "too many values to unpack (expected 2)". With (1,), iteration raises "not
// enough values to unpack (expected 2, got 1)".
void unpack(py::handle value, py::object* targets, int n) {
    PyObject* v = value.ptr();
    std::vector<py::object> items;
    items.reserve(static_cast<size_t>(n));
    if ((PyTuple_CheckExact(v) || PyList_CheckExact(v)) && PySequence_Fast_GET_SIZE(v) == n) {
        for (int i = 0; i < n; i++) items.push_back(borrow(PySequence_Fast_GET_ITEM(v, i)));
    } else {
        PyObject* it = PyObject_GetIter(v);
        if (!it) {
            // The TypeError is reworded only when the type has no `__iter__` and is not a
            // sequence. A TypeError raised inside a user's own `__iter__` passes unchanged.
            if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
            }
            throw_error();
        }
        py::object iter = steal(it);
        for (int i = 0; i < n; i++) {
            PyObject* item = PyIter_Next(it);
            if (!item) {
                if (!PyErr_Occurred()) {
                    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
                }
                throw_error();
            }
            items.push_back(steal(item));
        }
        PyObject* extra = PyIter_Next(it);
        if (extra) {
            Py_DECREF(extra);
            raisef(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        }
        if (PyErr_Occurred()) throw_error();
    }
    // Targets are assigned only after all n values and the end check have succeeded, so a failed
    // unpack leaves every target untouched.
    for (int i = 0; i < n; i++) targets[i] = std::move(items[static_cast<size_t>(i)]);
}

}  // namespace vrt

// ---------------------------------------------------------------------------
// More of the module author's helpers.

namespace vrt {

// An error from the globals lookup is thrown without consulting builtins. The NameError is set
// only when neither dict has the name.
py::object Module::global(PyObject* name) const {
    PyObject* v = PyDict_GetItemWithError(globals.ptr(), name);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw_error();
    }
    return borrow(v);
}

// The name is passed positionally and the keywords as given, through the module's current
// `TypeVar` global.
py::object Module::type_var(const char* name, std::initializer_list<std::pair<const char*, py::handle>> kwargs) {
    py::object var = call_kw(global(VRT_ID(TypeVar)), {py::str(name)}, kwargs);
    // TypeVar takes its __module__ from the calling Python frame; there is none here.
    setattr(var, VRT_ID(__module__), py::str(name_));
    set(name, var);
    return var;
}

py::object call_method_kw(py::handle obj, PyObject* name, std::initializer_list<py::handle> args,
                          std::initializer_list<std::pair<const char*, py::handle>> kwargs) {
    KeywordCall c(obj, args, kwargs);
    return check(PyObject_VectorcallMethod(name, c.argv.data(), c.positional, c.kwnames()));
}

// The positional arguments are copied into a tuple, and an exact dict is passed as-is. Any other
// mapping is merged into a new dict. An AttributeError from that merge (an object without `keys`)
// becomes the interpreter's "argument after ** must be a mapping" TypeError, while other errors
// pass through.
py::object call_kwargs(py::handle callable, std::initializer_list<py::handle> args, py::handle mapping) {
    py::tuple positional(args.size());
    size_t i = 0;
    for (py::handle a : args) positional[i++] = borrow(a.ptr());
    py::object kwargs = borrow(mapping.ptr());
    if (!PyDict_CheckExact(mapping.ptr())) {
        // DICT_MERGE: any mapping is copied into a dict first.
        kwargs = check(PyDict_New());
        if (PyDict_Update(kwargs.ptr(), mapping.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
            PyErr_Clear();
            py::object callee = check(_PyObject_FunctionStr(callable.ptr()));
            raisef(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", callee.ptr(),
                   Py_TYPE(mapping.ptr())->tp_name);
        }
    }
    return check(PyObject_Call(callable.ptr(), positional.ptr(), kwargs.ptr()));
}

py::object getitem(py::handle obj, py::handle key) { return check(PyObject_GetItem(obj.ptr(), key.ptr())); }

// Uses `__contains__` or iteration as the `in` operator does; an error raised during the test is
// thrown.
bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// Only AttributeError counts as missing; any other error raised while looking the name up is
// thrown rather than answered false.
bool hasattr(py::handle obj, PyObject* name) {
    PyObject* v = nullptr;
    int r = _PyObject_LookupAttr(obj.ptr(), name, &v);
    if (r < 0) throw_error();
    Py_XDECREF(v);
    return r != 0;
}

}  // namespace vrt
