// The package importer: one meta-path finder and loader that serves every
// module of the package table from this extension.
#pragma once

#include "runtime/runtime.h"

namespace vrt {

enum class ModuleKind : unsigned char {
    Module,     // a .py file
    Package,    // a folder with __init__.py
    Namespace,  // a folder without an initialiser
};

struct ModuleEntry {
    const char* name;
    ModuleKind kind;
    void (*exec)(Module& m);  // the module body; null for namespace packages
};

// The root module's slots. create_package (Py_mod_create) installs the
// importer for `table`, whose first entry is the root package, completes the
// spec the root is loaded under so that the root is a package, served by
// that importer, before the import system publishes it, and makes the module.
// The import system then runs the root's body through the importer;
// exec_package (Py_mod_exec) runs it only where the extension's own loader
// executes the module.
PyObject* create_package(PyObject* spec, const ModuleEntry* table, size_t count);
int exec_package(PyObject* root, const ModuleEntry* table, size_t count);

}  // namespace vrt
