// Tracebacks of native functions and coroutines.
#pragma once

#include "runtime/runtime.h"

namespace vrt {

// Adds an entry for `name` (a str) at the first line of `code` to the
// traceback of the error in flight. The error itself is never replaced or
// cleared: a name or file that cannot be written as UTF-8 is written with
// backslash escapes, and an entry that cannot be made is left out.
void add_traceback_entry(PyObject* name, PyObject* code);

}  // namespace vrt
