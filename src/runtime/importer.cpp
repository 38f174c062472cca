// The package importer.
//
// One object type plays three roles: the meta-path finder that claims
// exactly the names of the module table, the loader that runs a module's
// body, and (bound to one package folder) the path-entry finder that
// sys.path_hooks hands to pkgutil, so that iter_modules and walk_packages
// list the package as they list a package of .py files. Specs are ordinary
// importlib ModuleSpecs whose origin is where the module's source would lie.
#include "runtime/importer.h"

#include <cstring>
#include <string>

namespace vrt {

struct ImporterObject {
    PyObject_HEAD
    const ModuleEntry* table;
    size_t count;
    PyObject* root_dir;   // <site-packages>/vesk_core
    PyObject* index;      // dotted name -> position in the table
    PyObject* dirs;       // package folder -> dotted name
    PyObject* package;    // path-entry finder: the package of its folder; NULL for the meta finder
    PyObject* spec_type;  // importlib's ModuleSpec
};

static PyTypeObject ImporterType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The index is an ordinary dict that Python code can reach (gc.get_referents),
// so a position is used only when it lies inside the table and names the
// module asked for; anything else counts as not found.
static const ModuleEntry* lookup(ImporterObject* self, PyObject* fullname) {
    if (!PyUnicode_Check(fullname)) return nullptr;
    PyObject* pos = PyDict_GetItemWithError(self->index, fullname);
    if (!pos || !PyLong_CheckExact(pos)) return nullptr;
    Py_ssize_t i = PyLong_AsSsize_t(pos);
    if (i < 0 || static_cast<size_t>(i) >= self->count) {
        PyErr_Clear();
        return nullptr;
    }
    const char* name = PyUnicode_AsUTF8(fullname);
    if (!name) {
        PyErr_Clear();
        return nullptr;
    }
    const ModuleEntry* e = &self->table[i];
    return std::strcmp(e->name, name) == 0 ? e : nullptr;
}

// The folder of a package, or the file of a module, relative to root_dir.
static std::string relative(const char* dotted) {
    std::string name(dotted);
    size_t dot = name.find('.');
    if (dot == std::string::npos) return "";
    std::string rel = name.substr(dot + 1);
    for (char& c : rel)
        if (c == '.') c = '/';
    return "/" + rel;
}

static py::object origin_of(ImporterObject* self, const ModuleEntry* e) {
    std::string base = py::cast<std::string>(py::handle(self->root_dir)) + relative(e->name);
    switch (e->kind) {
        case ModuleKind::Module:
            return py::str(base + ".py");
        case ModuleKind::Package:
            return py::str(base + "/__init__.py");
        case ModuleKind::Namespace:
            return py::none();
    }
    return py::none();
}

static py::object folder_of(ImporterObject* self, const ModuleEntry* e) {
    return py::str(py::cast<std::string>(py::handle(self->root_dir)) + relative(e->name));
}

static py::object make_spec(ImporterObject* self, const ModuleEntry* e) {
    py::handle spec_type(self->spec_type);
    py::str name(e->name);
    if (e->kind == ModuleKind::Namespace) {
        py::object spec = spec_type(name, py::none(), py::arg("is_package") = true);
        py::list locations;
        locations.append(folder_of(self, e));
        spec.attr("submodule_search_locations") = locations;
        return spec;
    }
    py::object spec = spec_type(name, py::handle(reinterpret_cast<PyObject*>(self)),
                                py::arg("origin") = origin_of(self, e),
                                py::arg("is_package") = e->kind == ModuleKind::Package);
    spec.attr("has_location") = true;
    if (e->kind == ModuleKind::Package) {
        py::list locations;
        locations.append(folder_of(self, e));
        spec.attr("submodule_search_locations") = locations;
    }
    return spec;
}

static bool is_child_of(const char* name, PyObject* package) {
    std::string n(name);
    std::string p = py::cast<std::string>(py::handle(package));
    return n.size() > p.size() + 1 && n.compare(0, p.size(), p) == 0 && n[p.size()] == '.' &&
           n.find('.', p.size() + 1) == std::string::npos;
}

// find_spec(fullname, path=None, target=None) for the meta path;
// find_spec(fullname, target=None) for a path entry.
static PyObject* importer_find_spec(PyObject* self_, PyObject* args, PyObject*) {
    ImporterObject* self = reinterpret_cast<ImporterObject*>(self_);
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "find_spec() missing required argument 'fullname'");
        return nullptr;
    }
    PyObject* fullname = PyTuple_GET_ITEM(args, 0);
    const ModuleEntry* e = lookup(self, fullname);
    if (!e) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    if (self->package && !is_child_of(e->name, self->package)) Py_RETURN_NONE;
    PyObject* result = nullptr;
    guard([&] { result = make_spec(self, e).release().ptr(); });
    return result;
}

static PyObject* importer_create_module(PyObject*, PyObject*) { Py_RETURN_NONE; }

// Runs a module's body on the module object the import system made for it.
static void run_body(const ModuleEntry* e, py::handle module) {
    // The module has no compiled bytecode file.
    if (e->kind != ModuleKind::Namespace) module.attr("__cached__") = py::none();
    if (e->exec) {
        Module m(module);
        e->exec(m);
    }
}

static PyObject* importer_exec_module(PyObject* self_, PyObject* module) {
    ImporterObject* self = reinterpret_cast<ImporterObject*>(self_);
    bool ok = guard([&] {
        py::object name = py::handle(module).attr("__name__");
        const ModuleEntry* e = lookup(self, name.ptr());
        if (!e) {
            if (PyErr_Occurred()) throw_error();
            PyErr_Format(PyExc_ImportError, "vesk_core cannot load %R", name.ptr());
            throw_error();
        }
        run_body(e, module);
    });
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

static const ModuleEntry* lookup_or_raise(ImporterObject* self, PyObject* fullname) {
    const ModuleEntry* e = lookup(self, fullname);
    if (!e && !PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "vesk_core has no module %R", fullname);
    return e;
}

static PyObject* importer_is_package(PyObject* self_, PyObject* fullname) {
    const ModuleEntry* e = lookup_or_raise(reinterpret_cast<ImporterObject*>(self_), fullname);
    if (!e) return nullptr;
    return PyBool_FromLong(e->kind != ModuleKind::Module);
}

// The modules have neither source text nor a code object: get_source and
// get_code answer None for a name of the table, and the callers say so in
// their own words (runpy, for `python -m`: "No code object available for").
static PyObject* importer_no_source(PyObject* self_, PyObject* fullname) {
    if (!lookup_or_raise(reinterpret_cast<ImporterObject*>(self_), fullname)) return nullptr;
    Py_RETURN_NONE;
}

static PyObject* importer_get_filename(PyObject* self_, PyObject* fullname) {
    ImporterObject* self = reinterpret_cast<ImporterObject*>(self_);
    const ModuleEntry* e = lookup_or_raise(self, fullname);
    if (!e) return nullptr;
    PyObject* result = nullptr;
    guard([&] { result = origin_of(self, e).release().ptr(); });
    return result;
}

// iter_modules(prefix=''): the direct children of this finder's package, as
// pkgutil expects of a path-entry finder.
static PyObject* importer_iter_modules(PyObject* self_, PyObject* args) {
    ImporterObject* self = reinterpret_cast<ImporterObject*>(self_);
    PyObject* prefix = nullptr;
    if (!PyArg_ParseTuple(args, "|U:iter_modules", &prefix)) return nullptr;
    PyObject* result = nullptr;
    guard([&] {
        py::list out;
        py::object package = self->package ? borrow(self->package) : py::str(self->table[0].name);
        py::str pre = prefix ? py::reinterpret_borrow<py::str>(prefix) : py::str("");
        for (size_t i = 0; i < self->count; i++) {
            const ModuleEntry& e = self->table[i];
            if (!is_child_of(e.name, package.ptr())) continue;
            std::string short_name = std::string(e.name).substr(py::len(package) + 1);
            out.append(py::make_tuple(pre + py::str(short_name), py::bool_(e.kind != ModuleKind::Module)));
        }
        result = PyObject_GetIter(out.ptr());
    });
    return result;
}

static PyObject* importer_invalidate_caches(PyObject*, PyObject*) { Py_RETURN_NONE; }

static PyObject* new_importer(ImporterObject* from, PyObject* package);

// path_hook(path): a path-entry finder for one of the package's folders.
static PyObject* importer_path_hook(PyObject* self_, PyObject* path) {
    ImporterObject* self = reinterpret_cast<ImporterObject*>(self_);
    PyObject* package = PyUnicode_Check(path) ? PyDict_GetItemWithError(self->dirs, path) : nullptr;
    // Like the index, the folder map is reachable from Python: only a dotted
    // name of the table makes a path-entry finder.
    if (package && (!PyUnicode_CheckExact(package) || !lookup(self, package))) package = nullptr;
    if (!package) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "not a vesk_core folder");
        return nullptr;
    }
    return new_importer(self, package);
}

static PyObject* importer_repr(PyObject* self_) {
    ImporterObject* self = reinterpret_cast<ImporterObject*>(self_);
    if (self->package) return PyUnicode_FromFormat("<vesk_core importer for %R>", self->package);
    return PyUnicode_FromString("<vesk_core importer>");
}

static int importer_traverse(PyObject* self_, visitproc visit, void* arg) {
    ImporterObject* self = reinterpret_cast<ImporterObject*>(self_);
    Py_VISIT(self->root_dir);
    Py_VISIT(self->index);
    Py_VISIT(self->dirs);
    Py_VISIT(self->package);
    Py_VISIT(self->spec_type);
    return 0;
}

static int importer_clear(PyObject* self_) {
    ImporterObject* self = reinterpret_cast<ImporterObject*>(self_);
    Py_CLEAR(self->root_dir);
    Py_CLEAR(self->index);
    Py_CLEAR(self->dirs);
    Py_CLEAR(self->package);
    Py_CLEAR(self->spec_type);
    return 0;
}

static void importer_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    importer_clear(self);
    PyObject_GC_Del(self);
}

static PyMethodDef importer_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(importer_find_spec)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"create_module", importer_create_module, METH_O, nullptr},
    {"exec_module", importer_exec_module, METH_O, nullptr},
    {"is_package", importer_is_package, METH_O, nullptr},
    {"get_source", importer_no_source, METH_O, nullptr},
    {"get_code", importer_no_source, METH_O, nullptr},
    {"get_filename", importer_get_filename, METH_O, nullptr},
    {"iter_modules", importer_iter_modules, METH_VARARGS, nullptr},
    {"invalidate_caches", importer_invalidate_caches, METH_NOARGS, nullptr},
    {"path_hook", importer_path_hook, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyTypeObject* importer_type() {
    PyTypeObject* t = &ImporterType;
    if (t->tp_flags & Py_TPFLAGS_READY) return t;
    t->tp_name = "vesk_core.Importer";
    t->tp_basicsize = sizeof(ImporterObject);
    t->tp_dealloc = importer_dealloc;
    t->tp_repr = importer_repr;
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t->tp_doc = "Finds and loads the modules of the vesk_core package.";
    t->tp_traverse = importer_traverse;
    t->tp_clear = importer_clear;
    t->tp_methods = importer_methods;
    if (PyType_Ready(t) < 0) throw_error();
    return t;
}

static PyObject* new_importer(ImporterObject* from, PyObject* package) {
    ImporterObject* o = PyObject_GC_New(ImporterObject, &ImporterType);
    if (!o) return nullptr;
    o->table = from->table;
    o->count = from->count;
    o->root_dir = Py_NewRef(from->root_dir);
    o->index = Py_NewRef(from->index);
    o->dirs = Py_NewRef(from->dirs);
    o->package = package ? Py_NewRef(package) : nullptr;
    o->spec_type = Py_NewRef(from->spec_type);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(o));
    return reinterpret_cast<PyObject*>(o);
}

// A spec the import system gave for the root itself (not one made up by a
// caller under another name): the one completed in place.
static bool is_root_spec(ImporterObject* finder, py::handle spec) {
    return py::isinstance(spec, py::handle(finder->spec_type)) &&
           py::str(finder->table[0].name).equal(py::getattr(spec, "name", py::none()));
}

PyObject* create_package(PyObject* spec_, const ModuleEntry* table, size_t count) {
    // The engine keeps per-process state (interned names, types, pybind11's
    // thread state) that belongs to the main interpreter: refuse any other
    // before touching it, with nothing but the C API.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "%s supports only the main interpreter; it cannot be imported in a subinterpreter",
                     table[0].name);
        return nullptr;
    }
    PyObject* result = nullptr;
    guard([&] {
        py::handle spec(spec_);
        py::object sys = check(PyImport_ImportModule("sys"));
        py::object bootstrap = check(PyImport_ImportModule("_frozen_importlib"));

        // The extension lies at the top of site-packages; the package's
        // folder is beside it, named after it.
        py::object so = py::getattr(spec, "origin", py::none());
        if (!PyUnicode_Check(so.ptr()))
            raisef(PyExc_ImportError, "%s cannot be loaded from a spec without a file origin", table[0].name);
        std::string path = py::cast<std::string>(so);
        size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
        std::string root_dir = dir + "/" + table[0].name;

        PyTypeObject* type = importer_type();
        ImporterObject* finder = PyObject_GC_New(ImporterObject, type);
        if (!finder) throw_error();
        finder->table = table;
        finder->count = count;
        finder->root_dir = nullptr;
        finder->index = nullptr;
        finder->dirs = nullptr;
        finder->package = nullptr;
        finder->spec_type = nullptr;
        PyObject_GC_Track(reinterpret_cast<PyObject*>(finder));
        py::object finder_obj = steal(reinterpret_cast<PyObject*>(finder));
        finder->root_dir = py::str(root_dir).release().ptr();
        finder->spec_type = py::object(bootstrap.attr("ModuleSpec")).release().ptr();
        py::dict index, dirs;
        for (size_t i = 0; i < count; i++) {
            index[py::str(table[i].name)] = py::int_(i);
            if (table[i].kind != ModuleKind::Module) dirs[folder_of(finder, &table[i])] = py::str(table[i].name);
        }
        finder->index = index.release().ptr();
        finder->dirs = dirs.release().ptr();

        // Replace an importer left by an earlier initialisation of the package.
        py::list meta_path = sys.attr("meta_path");
        for (py::ssize_t i = static_cast<py::ssize_t>(meta_path.size()) - 1; i >= 0; i--) {
            if (Py_TYPE(meta_path[static_cast<size_t>(i)].ptr()) == type) {
                PySequence_DelItem(meta_path.ptr(), i);
            }
        }
        meta_path.insert(0, finder_obj);
        py::list hooks = sys.attr("path_hooks");
        for (py::ssize_t i = static_cast<py::ssize_t>(hooks.size()) - 1; i >= 0; i--) {
            py::object hook = hooks[static_cast<size_t>(i)];
            if (PyCFunction_Check(hook.ptr()) && PyCFunction_GET_SELF(hook.ptr()) &&
                Py_TYPE(PyCFunction_GET_SELF(hook.ptr())) == type) {
                PySequence_DelItem(hooks.ptr(), i);
            }
        }
        hooks.insert(0, finder_obj.attr("path_hook"));
        py::dict cache = sys.attr("path_importer_cache");
        for (auto item : py::reinterpret_borrow<py::dict>(finder->dirs)) {
            if (cache.contains(item.first)) PyDict_DelItem(cache.ptr(), item.first.ptr());
        }

        // The root presents itself as the package initialiser, and is a
        // package from the moment the import system publishes it in
        // sys.modules: a thread importing a submodule meanwhile reads its
        // __path__ and asks the finder above, without waiting for the body.
        // The spec the import system loads it under is completed in place,
        // never replaced: its `_initializing` tells other threads importing
        // the package itself to wait for the body to finish. With the
        // finder as its loader, the import system sets __file__, __path__,
        // __package__ and __loader__ from it and runs the body through the
        // finder, as it does for every other module of the package.
        if (is_root_spec(finder, spec)) {
            py::object made = make_spec(finder, &table[0]);
            for (const char* attr : {"loader", "origin", "loader_state", "submodule_search_locations", "has_location"})
                spec.attr(attr) = made.attr(attr);
        }
        py::object module = check(PyModule_NewObject(py::object(spec.attr("name")).ptr()));
        module.attr("__loader__") = finder_obj;
        result = module.release().ptr();
    });
    return result;
}

int exec_package(PyObject* root, const ModuleEntry* table, size_t) {
    // The import system runs the body through the finder. This slot runs
    // only for a module made from a spec of another name, or executed by
    // hand with the extension's own loader: the module is then given the
    // package's attributes here, and a spec of its own unless it already
    // has the completed one.
    bool ok = guard([&] {
        py::handle module(root);
        py::object loader = py::getattr(module, "__loader__", py::none());
        if (Py_TYPE(loader.ptr()) != &ImporterType)
            raisef(PyExc_ImportError, "%s cannot run its body without its importer", table[0].name);
        ImporterObject* finder = reinterpret_cast<ImporterObject*>(loader.ptr());
        py::object spec = py::getattr(module, "__spec__", py::none());
        if (!is_root_spec(finder, spec) || !py::object(spec.attr("loader")).is(loader))
            spec = make_spec(finder, &table[0]);
        module.attr("__file__") = spec.attr("origin");
        module.attr("__path__") = spec.attr("submodule_search_locations");
        module.attr("__package__") = py::str(table[0].name);
        module.attr("__spec__") = spec;
        run_body(&table[0], module);
    });
    return ok ? 0 : -1;
}

}  // namespace vrt
