// _vesk_runtime_probe: a development-only extension whose functions run the
// engine's blocks as a module body would, for the tests of engine features
// that no module of the package uses yet. Each function is the Python shown
// above it.
#include "runtime/runtime.h"

namespace probe {

// async def async_with(manager, inner):
//     async with manager as value:
//         result = await inner(value)
//     return (value, result)          # result is None when the body raised and __aexit__ suppressed it
static vrt::Coroutine async_with(vrt::Args, py::handle manager, py::handle inner) {
    vrt::AsyncWith block(manager);
    py::object value = co_await block.enter();
    py::object result = py::none();
    vrt::Error error;
    try {
        py::object pending = vrt::call(inner, {value});
        result = co_await pending;
    } catch (...) {
        error = vrt::caught();
    }
    co_await block.exit(error);
    co_return py::make_tuple(value, result);
}

// async def async_for(iterable):
//     items = []
//     async for item in iterable:
//         items.append(item)
//     return items
static vrt::Coroutine async_for(vrt::Args, py::handle iterable) {
    py::list items;
    vrt::AsyncFor loop(iterable);
    while (py::object item = co_await loop.next()) items.append(item);
    co_return items;
}

// async def attempt(awaitable, handled):
//     try:
//         return ("value", await awaitable)
//     except handled as e:
//         return ("error", e)
static vrt::Coroutine attempt(vrt::Args, py::handle awaitable, py::handle handled) {
    auto r = co_await vrt::attempt(awaitable);
    if (!r.error) co_return py::make_tuple(py::str("value"), r.value);
    if (r.error.matches(handled)) co_return py::make_tuple(py::str("error"), r.error.value());
    r.error.raise();
}

// async def try_finally(awaitable, cleanup):
//     try:
//         return await awaitable
//     finally:
//         await cleanup()
static vrt::Coroutine try_finally(vrt::Args, py::handle awaitable, py::handle cleanup) {
    py::object result;
    vrt::Error error;
    try {
        result = co_await awaitable;
    } catch (...) {
        error = vrt::caught();
    }
    py::object cleaning = vrt::call(cleanup, {});
    co_await cleaning;
    error.raise_if_set();
    co_return result;
}

// async def with_await(manager, awaitable):
//     with manager as value:
//         return (value, await awaitable)
static vrt::Coroutine with_await(vrt::Args, py::handle manager, py::handle awaitable) {
    vrt::With block(manager);
    py::object value = block.value;
    py::object result = py::none();
    vrt::Error error;
    try {
        result = co_await awaitable;
    } catch (...) {
        error = vrt::caught();
    }
    block.exit(error);
    co_return py::make_tuple(value, result);
}

// def call_kwargs(f, mapping): return f(1, **mapping)
static py::object call_kwargs(vrt::Args&, py::handle f, py::handle mapping) {
    return vrt::call_kwargs(f, {py::int_(1)}, mapping);
}

// What the probe's fast-path guards pin.
struct Pins {
    vrt::Standard os_path;  // the global `os` and os.path
};

// def uses_standard_path(): whether `os` and os.path are still those of the
// probe's import (a fast path's guard)
static py::object uses_standard_path(vrt::Args& a) { return py::bool_(vrt::closure<Pins>(a).os_path.holds()); }

// def pin_members(cls): a function holds(obj, name=None) telling whether
// obj.method and obj.VALUE (or only obj.<name>) still find what cls held
// when pin_members was called
struct Members {
    vrt::Standard pin;
};
static py::object members_hold(vrt::Args& a, py::handle obj, py::handle name) {
    const vrt::Standard& pin = vrt::closure<Members>(a).pin;
    if (name.is_none()) return py::bool_(pin.holds(obj));
    py::object interned = vrt::check(PyUnicode_FromObject(name.ptr()));
    PyUnicode_InternInPlace(reinterpret_cast<PyObject**>(&interned));
    return py::bool_(pin.holds(obj, interned.ptr()));
}
static py::object pin_members(vrt::Args& a, py::handle cls) {
    py::object holds = vrt::make_function(a.globals(), {.qualname = "holds",
                                                        .params = {vrt::arg("obj"), vrt::arg_default("name", py::none())},
                                                        .body = members_hold});
    vrt::set_closure(holds, vrt::box(Members{vrt::Standard::members(cls, {VRT_ID(method), VRT_ID(VALUE)})}));
    return holds;
}

// def pin_attributes(obj): a function holds(obj, name=None) telling whether
// obj.method and obj.own (or only obj.<name>) still find what the object
// found when pin_attributes was called
static py::object pin_attributes(vrt::Args& a, py::handle obj) {
    py::object holds = vrt::make_function(a.globals(), {.qualname = "holds",
                                                        .params = {vrt::arg("obj"), vrt::arg_default("name", py::none())},
                                                        .body = members_hold});
    vrt::set_closure(holds, vrt::box(Members{vrt::Standard::attributes(obj, {VRT_ID(method), VRT_ID(own)})}));
    return holds;
}

// def warn(message): logging.warning(message)
static py::object warn(vrt::Args& a, py::handle message) {
    vrt::log(a, VRT_ID(warning), message);
    return py::none();
}

// def define_with_bad_doc(): defines a function whose docstring is not
// UTF-8, so that making it fails part-way.
static py::object define_with_bad_doc(vrt::Args& a) {
    return vrt::make_function(a.globals(), {.qualname = "bad", .body = vrt::pass, .doc = "\xff"});
}

// def named(x, *args, y=None, **kwargs): return (x, y, args, kwargs)
// (the handles come in Args order: positional, keyword-only, *args, **kwargs)
static py::object named(vrt::Args&, py::handle x, py::handle y, py::handle args, py::handle kwargs) {
    return py::make_tuple(x, y, args, kwargs);
}

// async def anamed(awaitable, x): return (x, await awaitable)
static vrt::Coroutine anamed(vrt::Args, py::handle awaitable, py::handle x) {
    py::object result = co_await awaitable;
    co_return py::make_tuple(x, result);
}

static py::object one(vrt::Args&, py::handle x) { return vrt::borrow(x.ptr()); }
static vrt::Coroutine aone(vrt::Args, py::handle x) { co_return x; }

// Defines `def mismatched(x, y)` with a body taking one parameter by name
// (a coroutine one when `coroutine` is true): the definition must fail.
static py::object define_mismatched(vrt::Args& a, py::handle coroutine) {
    vrt::FunctionDef def{.qualname = "mismatched", .params = {vrt::arg("x"), vrt::arg("y")}};
    if (vrt::truthy(coroutine)) {
        def.coroutine = aone;
    } else {
        def.body = one;
    }
    return vrt::make_function(a.globals(), def);
}

// def optional(x): return x | None
static py::object optional(vrt::Args&, py::handle x) { return vrt::or_none(x); }

// def except_lookup(f):
//     try: return f()
//     except LookupError as e: return e
static py::object except_lookup(vrt::Args&, py::handle f) {
    try {
        return vrt::call(f, {});
    } catch (...) {
        vrt::Error e = vrt::caught(PyExc_LookupError);
        return vrt::borrow(e.value().ptr());
    }
}

// def raise_probe_error(message): raise ProbeError(message)   (ProbeError a global)
static py::object raise_probe_error(vrt::Args& a, py::handle message) {
    if (PyUnicode_Check(message.ptr())) a.raise(VRT_ID(ProbeError), message);
    a.raise(VRT_ID(ProbeError), "fixed message");
}

// def compare_lt(x, y): return (x < y, len(y))
static py::object compare_lt(vrt::Args&, py::handle x, py::handle y) {
    return py::make_tuple(py::bool_(vrt::compare(x, Py_LT, y)), py::int_(vrt::len(y)));
}

static void exec(vrt::Module& m) {
    m.import("logging");
    m.import("os");
    m.from_import("typing", {"TypeVar"});
    m.type_var("T", {{"bound", vrt::builtin("int")}});
    const vrt::CoroutineBody coroutines[] = {async_with, async_for, attempt, try_finally, with_await};
    const char* names[] = {"async_with", "async_for", "attempt", "try_finally", "with_await"};
    const char* params[][2] = {{"manager", "inner"}, {"iterable", nullptr}, {"awaitable", "handled"},
                               {"awaitable", "cleanup"}, {"manager", "awaitable"}};
    for (int i = 0; i < 5; i++) {
        std::vector<vrt::Param> ps{vrt::arg(params[i][0])};
        if (params[i][1]) ps.push_back(vrt::arg(params[i][1]));
        m.def({.qualname = names[i], .params = ps, .coroutine = coroutines[i]});
    }
    m.def({.qualname = "call_kwargs", .params = {vrt::arg("f"), vrt::arg("mapping")}, .body = call_kwargs});
    py::object f = m.def({.qualname = "uses_standard_path", .params = {}, .body = uses_standard_path});
    vrt::set_closure(f, vrt::box(Pins{vrt::Standard::global(m, "os", VRT_ID(path))}));
    m.def({.qualname = "pin_members", .params = {vrt::arg("cls")}, .body = pin_members});
    m.def({.qualname = "pin_attributes", .params = {vrt::arg("obj")}, .body = pin_attributes});
    m.def({.qualname = "define_with_bad_doc", .params = {}, .body = define_with_bad_doc});
    m.def({.qualname = "warn", .params = {vrt::arg("message")}, .body = warn});
    m.def({.qualname = "named",
           .params = {vrt::arg("x"), vrt::varargs("args"), vrt::arg_default("y", py::none()), vrt::varkwargs("kwargs")},
           .body = named});
    m.def({.qualname = "anamed", .params = {vrt::arg("awaitable"), vrt::arg("x")}, .coroutine = anamed});
    m.def({.qualname = "define_mismatched", .params = {vrt::arg("coroutine")}, .body = define_mismatched});
    m.def({.qualname = "optional", .params = {vrt::arg("x")}, .body = optional});
    m.def({.qualname = "except_lookup", .params = {vrt::arg("f")}, .body = except_lookup});
    m.def({.qualname = "raise_probe_error", .params = {vrt::arg("message")}, .body = raise_probe_error});
    m.def({.qualname = "compare_lt", .params = {vrt::arg("x"), vrt::arg("y")}, .body = compare_lt});
    m.def({.qualname = "store",
           .params = {vrt::arg("obj"), vrt::arg("a"), vrt::star(), vrt::arg("b", vrt::builtin("int"))},
           .body = vrt::store_parameters});
    m.def({.qualname = "nothing", .params = {vrt::arg("x")}, .body = vrt::pass});
    m.def({.qualname = "anothing", .params = {vrt::arg("x")}, .coroutine = vrt::pass_async});
}

static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_vesk_runtime_probe", nullptr, -1, nullptr};

}  // namespace probe

extern "C" PyMODINIT_FUNC PyInit__vesk_runtime_probe(void) {
    PyObject* module = PyModule_Create(&probe::def);
    if (!module) return nullptr;
    if (!vrt::guard([&] {
            vrt::Module m(module);
            probe::exec(m);
        })) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
