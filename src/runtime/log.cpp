// vrt::log: `logging.<level>(message)` written in a native function, the
// record naming that function as its origin.
//
// A Python module's `logging.info(text)` makes its record through the root
// logger, whose findCaller walks the interpreter's frames to the caller: the
// file, line and function of the Python code that logged. A native function
// has no frame of its own, so that walk would name whatever Python code
// called into the package. Here the standard path of `logging.info` is
// followed step by step (the handlers check and basicConfig, the level check,
// makeRecord, handle), in the logging module's own order and through the
// same overridable methods, with the caller's place taken from the native
// function's code object: co_filename (the module's __file__), co_name and
// co_firstlineno. Whatever is not the logging module's own function at a
// step (a patched `logging.info`, a module global replaced by a test double,
// a root logger whose `info` or `_log` was replaced) is called as the Python
// code would call it, and the rest is left to it.
#include "runtime/runtime.h"

#include <vector>

namespace vrt {

namespace {

// The module-level functions vrt::log stands in for, with the name of the
// logging module's constant for their level.
struct Level {
    const char* function;  // "info": logging.info, and Logger.info
    const char* method;    // "Logger.info"
    PyObject* (*constant)();
};

#define VRT_LEVEL(name, NAME) {#name, "Logger." #name, [] { return VRT_ID(NAME); }}
const Level kLevels[] = {
    VRT_LEVEL(debug, DEBUG), VRT_LEVEL(info, INFO), VRT_LEVEL(warning, WARNING),
    VRT_LEVEL(error, ERROR), VRT_LEVEL(critical, CRITICAL),
};
#undef VRT_LEVEL

const Level* level_named(PyObject* name) {
    for (const Level& level : kLevels) {
        if (PyUnicode_CompareWithASCIIString(name, level.function) == 0) return &level;
    }
    return nullptr;
}

// Whether `f` is the logging module's own function `qualname` ("info",
// "Logger._log"): a Python function of that qualified name defined in the
// module named "logging". Anything else (a mock, a wrapper, another level's
// function put in its place) is the host's and is called as it stands.
bool is_logging_function(PyObject* f, const char* qualname) {
    if (!PyFunction_Check(f)) return false;
    PyCodeObject* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(f));
    if (PyUnicode_CompareWithASCIIString(code->co_qualname, qualname) != 0) return false;
    PyObject* module = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(f), VRT_ID(__name__));
    if (!module && PyErr_Occurred()) throw_error();
    return module && PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "logging") == 0;
}

// `obj.name`, looked up once as a method call looks it up, and called as
// the call would call it.
class Method {
public:
    Method(py::handle obj, PyObject* name) : self_(obj) {
        PyObject* found = nullptr;
        unbound_ = _PyObject_GetMethod(obj.ptr(), name, &found) == 1;
        if (!found) throw_error();
        found_ = steal(found);
    }
    // Whether it is the logging module's own `qualname`, found on the class
    // and not shadowed by the instance.
    bool is_logging(const char* qualname) const { return unbound_ && is_logging_function(found_.ptr(), qualname); }
    // The globals of the logging function it is (is_logging() held).
    PyObject* globals() const { return PyFunction_GET_GLOBALS(found_.ptr()); }
    void operator()(std::initializer_list<py::handle> args) const {
        std::vector<PyObject*> argv;
        argv.reserve(args.size() + 1);
        if (unbound_) argv.push_back(self_.ptr());
        for (py::handle h : args) argv.push_back(h.ptr());
        check(PyObject_Vectorcall(found_.ptr(), argv.data(), argv.size(), nullptr));
    }

private:
    py::handle self_;
    py::object found_;
    bool unbound_;
};

// A global of one of the logging module's functions, or null when it has
// none (the function itself then raises the NameError).
py::object logging_global(PyObject* globals, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (!v && PyErr_Occurred()) throw_error();
    return borrow(v);
}

}  // namespace

void log(const Args& a, PyObject* level_name, py::handle message) {
    // logging.<level>(message), `logging` late-bound in the module's globals.
    py::object function = getattr(a.global(VRT_ID(logging)), level_name);
    const Level* level = level_named(level_name);
    if (!level || !is_logging_function(function.ptr(), level->function)) {
        call(function, {message});
        return;
    }
    // logging.info:  if len(root.handlers) == 0: basicConfig()
    //                root.info(msg)
    PyObject* globals = PyFunction_GET_GLOBALS(function.ptr());
    py::object root = logging_global(globals, VRT_ID(root));
    py::object basic_config = logging_global(globals, VRT_ID(basicConfig));
    if (!root || !basic_config) {
        call(function, {message});
        return;
    }
    if (vrt::len(getattr(root, VRT_ID(handlers))) == 0) call(basic_config, {});
    Method info(root, level_name);
    py::object levelno;
    if (info.is_logging(level->method)) levelno = logging_global(info.globals(), level->constant());
    if (!levelno) {
        info({message});
        return;
    }
    // Logger.info:  if self.isEnabledFor(INFO): self._log(INFO, msg, args)
    // Nothing else is looked at while the level is off.
    if (!truthy(call_method(root, VRT_ID(isEnabledFor), {levelno}))) return;
    py::tuple args;
    Method log_(root, VRT_ID(_log));
    if (!log_.is_logging("Logger._log")) {
        log_({levelno, message, args});
        return;
    }
    // Logger._log, the caller being the native function: its code names the
    // module's file, the function and the function's first line (there is
    // no line of a statement to give). Without `logging._srcfile` no caller
    // is looked for, and the record says so as logging's own would.
    py::object srcfile = logging_global(log_.globals(), VRT_ID(_srcfile));
    py::object pathname, lineno, func_name;
    if (srcfile && truthy(srcfile)) {
        py::object held = getattr(a.function(), VRT_ID(__code__));
        auto* code = reinterpret_cast<PyCodeObject*>(held.ptr());
        pathname = borrow(code->co_filename);
        lineno = check(PyLong_FromLong(code->co_firstlineno));
        func_name = borrow(code->co_name);
    } else {
        pathname = py::str("(unknown file)");
        lineno = check(PyLong_FromLong(0));
        func_name = py::str("(unknown function)");
    }
    py::object record = call_method(root, VRT_ID(makeRecord),
                                    {getattr(root, VRT_ID(name)), levelno, pathname, lineno, message, args,
                                     Py_None, func_name, Py_None, Py_None});
    call_method(root, VRT_ID(handle), {record});
}

void log(const Args& a, PyObject* level, const char* message) { log(a, level, py::str(message)); }

}  // namespace vrt
