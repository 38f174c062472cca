// vesk_core.telemetry.opentelemetry.instrument.functions: an instrumentor
// that replaces chosen functions, where their module or class holds them, by
// wrappers running every call inside a span named after the function, with
// the call's arguments and result as text attributes and an escaping
// exception recorded as the span's error. Coroutine functions get a
// coroutine wrapper that awaits them inside the span.
#include "runtime/runtime.h"

#include <optional>

namespace vesk_core::telemetry::opentelemetry::instrument::functions {

// ---------------------------------------------------------------------------
// What the wrappers share (the helpers of _create_trace_wrapper_method).

// The attribute name "input.args[<position>]"; the first positions are
// interned once, as every traced call with arguments needs them.
static py::object input_arg_name(Py_ssize_t position) {
    constexpr Py_ssize_t kInterned = 16;
    static PyObject* names[kInterned] = {};
    if (position < kInterned) {
        if (!names[position]) {
            PyObject* name = PyUnicode_FromFormat("input.args[%zd]", position);
            if (!name) vrt::throw_error();
            PyUnicode_InternInPlace(&name);
            names[position] = name;
        }
        return vrt::borrow(names[position]);
    }
    return vrt::check(PyUnicode_FromFormat("input.args[%zd]", position));
}

// span.set_attribute(name, str(value))
static void set_text_attribute(py::handle span, py::handle name, py::handle value) {
    py::object text = vrt::check(PyObject_Str(value.ptr()));
    vrt::call_method(span, VRT_ID(set_attribute), {name, text});
}

// get_trace_name(instance, wrapped) -> str
static py::object get_trace_name(py::handle instance, py::handle wrapped) {
    if (instance.is_none()) return vrt::getattr(wrapped, VRT_ID(__qualname__));
    py::object cls = vrt::is_class(instance) ? vrt::borrow(instance.ptr()) : vrt::getattr(instance, VRT_ID(__class__));
    return vrt::concat({vrt::format(vrt::getattr(cls, VRT_ID(__name__))), VRT_STR("."),
                        vrt::format(vrt::getattr(wrapped, VRT_ID(__name__)))});
}

// store_input_on_span(span, args, kwargs)
static void store_input_on_span(py::handle span, py::handle args, py::handle kwargs) {
    // for i, arg in enumerate(args)
    if (PyTuple_CheckExact(args.ptr())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); i++) {
            set_text_attribute(span, input_arg_name(i), PyTuple_GET_ITEM(args.ptr(), i));
        }
    } else {
        Py_ssize_t i = 0;
        vrt::for_each(args, [&](py::object arg) { set_text_attribute(span, input_arg_name(i++), arg); });
    }
    // for key, value in kwargs.items()
    auto put = [&](py::handle key, py::handle value) {
        set_text_attribute(span, vrt::concat({VRT_STR("input.kwargs."), vrt::format(key)}), value);
    };
    if (PyDict_CheckExact(kwargs.ptr())) {
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(kwargs.ptr());
        PyObject *key, *value;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            py::object k = vrt::borrow(key), v = vrt::borrow(value);
            put(k, v);
            if (PyDict_GET_SIZE(kwargs.ptr()) != size) {
                vrt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
        }
    } else {
        vrt::for_each(vrt::call_method(kwargs, VRT_ID(items)), [&](py::object item) {
            py::object pair[2];
            vrt::unpack(item, pair, 2);
            put(pair[0], pair[1]);
        });
    }
}

// store_output_on_span(span, result)
static void store_output_on_span(py::handle span, py::handle result) {
    set_text_attribute(span, VRT_ID(output), result);
}

// store_exception_on_span(span, exception)
static void store_exception_on_span(vrt::Args& a, py::handle span, py::handle exception) {
    vrt::call_method(span, VRT_ID(record_exception), {exception});
    py::object trace = a.global(VRT_ID(trace));
    py::object error = vrt::getattr(vrt::getattr(trace, VRT_ID(StatusCode)), VRT_ID(ERROR));
    py::object description = vrt::check(PyObject_Str(exception.ptr()));
    py::object status = vrt::call_method(trace, VRT_ID(Status), {error, description});
    vrt::call_method(span, VRT_ID(set_status), {status});
}

// The span of one traced call: tracer = trace.get_tracer(__name__), then
// `with tracer.start_as_current_span(get_trace_name(instance, wrapped)) as span:`.
struct SpanBlock {
    std::optional<vrt::With> block;
    py::object span;

    SpanBlock(vrt::Args& a, py::handle instance, py::handle wrapped) {
        py::object tracer = vrt::call_method(a.global(VRT_ID(trace)), VRT_ID(get_tracer), {a.global(VRT_ID(__name__))});
        py::object span_name = get_trace_name(instance, wrapped);
        py::object manager = vrt::call_method(tracer, VRT_ID(start_as_current_span), {span_name});
        block.emplace(manager);
        span = block->value;
    }

    // Leaves the block. With an error of the protected block, first
    // `except Exception as e: store_exception_on_span(span, e); raise e`: an
    // error of the recording itself takes its place, chained to it. The
    // error then leaves the block and is raised again unless the manager's
    // exit suppressed it.
    void leave(vrt::Args& a, vrt::Error error) {
        if (error.matches(PyExc_Exception)) {
            PyObject* previous = PyErr_GetHandledException();
            PyErr_SetHandledException(error.value().ptr());
            try {
                store_exception_on_span(a, span, error.value());
            } catch (...) {
                error = vrt::caught();
            }
            PyErr_SetHandledException(previous);
            Py_XDECREF(previous);
        }
        block->exit(error);
    }
};

// wrapped(*args, **kwargs)
static py::object call_unpacked(py::handle wrapped, py::handle args, py::handle kwargs) {
    // (What `args` holds was iterated once already, for the span.)
    py::object positional = PyTuple_CheckExact(args.ptr()) ? vrt::borrow(args.ptr())
                                                           : vrt::check(PySequence_Tuple(args.ptr()));
    py::object keywords = vrt::borrow(kwargs.ptr());
    if (!PyDict_CheckExact(kwargs.ptr())) {
        keywords = py::dict();
        try {
            vrt::update(keywords, kwargs);
        } catch (...) {
            vrt::caught(PyExc_AttributeError);
            vrt::raisef(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
                        vrt::function_str(wrapped).ptr(), Py_TYPE(kwargs.ptr())->tp_name);
        }
    }
    PyObject* kw = PyDict_GET_SIZE(keywords.ptr()) ? keywords.ptr() : nullptr;
    return vrt::check(PyObject_Call(wrapped.ptr(), positional.ptr(), kw));
}

// def trace_sync_method(wrapped, instance, args, kwargs)
static py::object trace_sync_method(vrt::Args& a, py::handle wrapped, py::handle instance, py::handle args,
                                    py::handle kwargs) {
    SpanBlock block(a, instance, wrapped);
    py::object result;
    vrt::Error error;
    try {
        store_input_on_span(block.span, args, kwargs);
        result = call_unpacked(wrapped, args, kwargs);
        store_output_on_span(block.span, result);
    } catch (...) {
        error = vrt::caught();
    }
    block.leave(a, error);
    // (An error that the manager's exit suppressed ends the call with None.)
    return error ? py::none() : result;
}

// async def trace_async_method(wrapped, instance, args, kwargs)
static vrt::Coroutine trace_async_method(vrt::Args a, py::handle wrapped, py::handle instance, py::handle args,
                                        py::handle kwargs) {
    SpanBlock block(a, instance, wrapped);
    py::object result;
    vrt::Error error;
    try {
        store_input_on_span(block.span, args, kwargs);
        py::object pending = call_unpacked(wrapped, args, kwargs);
        result = co_await pending;
        store_output_on_span(block.span, result);
    } catch (...) {
        error = vrt::caught();
    }
    block.leave(a, error);
    co_return error ? py::none() : result;
}

// ---------------------------------------------------------------------------
// Un-instrumenting.

// The type that every wrapt proxy derives from (BaseObjectProxy; ObjectProxy
// before the library had that name).
static py::object proxy_base(vrt::Args& a) {
    py::object wrapt = a.global(VRT_ID(wrapt));
    py::object base = vrt::getattr_or_null(wrapt, VRT_ID(BaseObjectProxy));
    return base ? base : vrt::getattr(wrapt, VRT_ID(ObjectProxy));
}

static bool is_proxy(py::handle obj, py::handle base) {
    return vrt::issubclass(vrt::type_of(obj), base);
}

// Whether `obj` is a proxy that instrumenting put in place for `record`: the
// proxy carries the record it was made for in its own attributes. Those are
// read without the proxy's lookup, which would answer a name the proxy lacks
// from what it wraps, and so with the mark of a proxy beneath it.
static bool is_trace_proxy(py::handle obj, py::handle record, py::handle base) {
    if (!is_proxy(obj, base)) return false;
    try {
        py::object mark = vrt::check(PyObject_GenericGetAttr(obj.ptr(), VRT_ID(_self_vesk_trace_record)));
        return mark.ptr() == record.ptr();
    } catch (...) {
        vrt::caught(PyExc_AttributeError);
        return false;
    }
}

// The module imported under `name` (sys.modules[name]); null when none is.
static py::object imported_module(py::handle name) {
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (!modules) vrt::raise(PyExc_RuntimeError, "lost sys.modules");
    if (!vrt::contains(modules, name)) return {};
    py::object module = vrt::getitem(modules, name);
    return module.is_none() ? py::object() : module;
}

// Takes out of the place where the wrap put `method` every proxy made for
// `record`, whatever wrapper it runs, and leaves every other. The place is
// the attribute that the module name and qualified name lead to, found on
// its real holder (the module, or the class reached along the qualified
// name) exactly as the wrap found it. The proxies at the top of what the
// holder keeps there are replaced by what lies beneath them; one beneath
// another wrapt proxy is spliced out, that proxy now wrapping what it
// wrapped. A wrapper that is no wrapt proxy ends the search: what it wraps
// cannot be changed from outside.
//
// A place that is gone is passed over: the module is no longer imported
// (it is not imported again for this), or a class along the qualified name
// or the attribute itself was deleted since.
static void restore(vrt::Args& a, py::handle record, py::handle method) {
    py::object module_name = vrt::getattr(method, VRT_ID(__module__));
    py::object qualname = vrt::getattr(method, VRT_ID(__qualname__));
    py::object module = imported_module(module_name);
    if (!module) return;
    py::object found;
    try {
        found = vrt::call_method(a.global(VRT_ID(wrapt)), VRT_ID(resolve_path), {module, qualname});
    } catch (...) {
        vrt::caught(PyExc_AttributeError);  // the library's PathResolutionError among them
        return;
    }
    py::object path[3];
    vrt::unpack(found, path, 3);
    py::object base = proxy_base(a);
    py::object current = path[2];
    py::object top = current;
    while (is_trace_proxy(top, record, base)) top = vrt::getattr(top, VRT_ID(__wrapped__));
    if (top.ptr() != current.ptr()) {
        PyObject* name = PyUnicode_Check(path[1].ptr()) ? path[1].ptr() : nullptr;
        if (!name) vrt::raise(PyExc_TypeError, "attribute name must be a string");
        vrt::setattr(path[0], name, top);
    }
    py::object above = top, spliced;
    while (is_proxy(above, base)) {
        py::object below = vrt::getattr_or_null(above, VRT_ID(__wrapped__));
        if (!below || below.ptr() == spliced.ptr()) break;  // (a proxy that kept what it wraps)
        if (is_trace_proxy(below, record, base)) {
            vrt::setattr(above, VRT_ID(__wrapped__), vrt::getattr(below, VRT_ID(__wrapped__)));
            spliced = below;
        } else {
            above = below;
        }
    }
}

// ---------------------------------------------------------------------------
// The instrumentor.

// def instrumentation_dependencies(self) -> Collection[str]
static py::object VESKFunctionsInstrumentor_instrumentation_dependencies(vrt::Args& a, py::handle self) {
    return py::list();
}

// def _instrument(self, **kwargs)
static py::object VESKFunctionsInstrumentor__instrument(vrt::Args& a, py::handle self, py::handle kwargs) {
    py::object methods = vrt::call_method(self, VRT_ID(_get_methods), {kwargs});
    if (!vrt::truthy(methods)) return py::none();
    py::object wrappers[2];  // trace_sync_method, trace_async_method
    vrt::unpack(vrt::call_method(self, VRT_ID(_create_trace_wrapper_method)), wrappers, 2);
    vrt::for_each(methods, [&](py::object method) {
        bool is_async = vrt::truthy(vrt::call_method(a.global(VRT_ID(inspect)), VRT_ID(iscoroutinefunction), {method}));
        py::handle wrapper = is_async ? wrappers[1] : wrappers[0];
        py::object module = vrt::getattr(method, VRT_ID(__module__));
        py::object qualname = vrt::getattr(method, VRT_ID(__qualname__));
        py::object proxy =
            vrt::call_method(a.global(VRT_ID(wrapt)), VRT_ID(wrap_function_wrapper), {module, qualname, wrapper});
        py::object record = vrt::getattr(self, VRT_ID(_instrumented_methods));
        // The proxy is marked with the record that keeps its function, so
        // that un-instrumenting finds it whatever wrapper it runs.
        if (!proxy.is_none()) vrt::setattr(proxy, VRT_ID(_self_vesk_trace_record), record);
        vrt::call_method(record, VRT_ID(add), {method});
    });
    return py::none();
}

// def _uninstrument(self, **kwargs)
static py::object VESKFunctionsInstrumentor__uninstrument(vrt::Args& a, py::handle self, py::handle kwargs) {
    py::object record = vrt::getattr(self, VRT_ID(_instrumented_methods));
    vrt::for_each(record, [&](py::object method) { restore(a, record, method); });
    vrt::call_method(vrt::getattr(self, VRT_ID(_instrumented_methods)), VRT_ID(clear));
    return py::none();
}

// def _get_methods(self, kwargs: Dict)
static py::object VESKFunctionsInstrumentor__get_methods(vrt::Args& a, py::handle self, py::handle kwargs) {
    return vrt::call_method(kwargs, VRT_ID(get), {VRT_ID(methods), py::list()});
}

// def _create_trace_wrapper_method(self) -> Tuple[Callable, Callable]
static py::object VESKFunctionsInstrumentor__create_trace_wrapper_method(vrt::Args& a, py::handle self) {
    auto params = [] {
        return std::vector<vrt::Param>{vrt::arg("wrapped"), vrt::arg("instance"), vrt::arg("args"), vrt::arg("kwargs")};
    };
    py::object async_wrapper = vrt::make_function(
        a.globals(),
        {.qualname = "VESKFunctionsInstrumentor._create_trace_wrapper_method.<locals>.trace_async_method",
         .params = params(),
         .coroutine = trace_async_method});
    py::object sync_wrapper = vrt::make_function(
        a.globals(), {.qualname = "VESKFunctionsInstrumentor._create_trace_wrapper_method.<locals>.trace_sync_method",
                      .params = params(),
                      .body = trace_sync_method});
    return py::make_tuple(sync_wrapper, async_wrapper);
}

void exec(vrt::Module& m) {
    m.doc("OpenTelemetry Instrumentor for generic class and module functions.");
    m.import("inspect");
    m.from_import("typing", {"Callable", "Collection", "Dict", "Set", "Tuple"});
    m.import("wrapt");
    m.from_import("opentelemetry", {"trace"});
    m.from_import("opentelemetry.instrumentation.instrumentor", {"BaseInstrumentor"});
    m.from_import("opentelemetry.instrumentation.utils", {"unwrap"});

    py::object Callable = m.get("Callable");
    vrt::ClassBuilder c(m, "VESKFunctionsInstrumentor", {m.get("BaseInstrumentor")});
    c.annotation("_instrumented_methods", m.get("Set"), py::set());
    c.def("instrumentation_dependencies", {.params = {vrt::arg("self")},
                                           .returns = m.get("Collection")[vrt::builtin("str")],
                                           .body = VESKFunctionsInstrumentor_instrumentation_dependencies});
    c.def("_instrument", {.params = {vrt::arg("self"), vrt::varkwargs("kwargs")},
                          .body = VESKFunctionsInstrumentor__instrument});
    c.def("_uninstrument", {.params = {vrt::arg("self"), vrt::varkwargs("kwargs")},
                            .body = VESKFunctionsInstrumentor__uninstrument});
    c.def("_get_methods", {.params = {vrt::arg("self"), vrt::arg("kwargs", m.get("Dict"))},
                           .body = VESKFunctionsInstrumentor__get_methods});
    c.def("_create_trace_wrapper_method", {.params = {vrt::arg("self")},
                                           .returns = m.get("Tuple")[py::make_tuple(Callable, Callable)],
                                           .body = VESKFunctionsInstrumentor__create_trace_wrapper_method});
    c.create();
}

}  // namespace vesk_core::telemetry::opentelemetry::instrument::functions
