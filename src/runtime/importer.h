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

// The root module's exec slot: installs the importer for `table` (whose
// first entry is the root package) and runs the root's body.
int install_package(PyObject* root, const ModuleEntry* table, size_t count);

}  // namespace vrt
