// vesk_core.telemetry.opentelemetry.initializer: starts OpenTelemetry
// tracing for the process, either exporting spans in batches to an OTLP
// collector over gRPC or feeding them to Sentry's span processor (with
// Sentry's propagator), then instruments the host's FastAPI application,
// LangChain, httpx and requests as the configuration's switches say.
#include "runtime/runtime.h"

namespace vesk_core::telemetry::opentelemetry::initializer {

// def __init__(self, endpoint: str = '', port: int = 0, attributes: dict[str, str] = None,
//        fastapi_config: FastAPIConfig | None = None, use_langchain: bool = False, use_httpx: bool = True,
//        use_requests: bool = True)
static py::object OpenTelemetryConfig___init__(vrt::Args& a, py::handle self, py::handle endpoint, py::handle port,
                                               py::handle attributes, py::handle fastapi_config,
                                               py::handle use_langchain, py::handle use_httpx,
                                               py::handle use_requests) {
    // Values are stored unchecked; the defaults, endpoint '' and port 0, are rejected only later,
    // by init_otel_with_external_exporter.
    vrt::setattr(self, VRT_ID(endpoint), endpoint);
    vrt::setattr(self, VRT_ID(port), port);
    // Tested by identity: an empty dictionary passed in is kept itself.
    if (attributes.is_none()) {
        // A new dict on each call, so instances never share one mutable attributes mapping.
        vrt::setattr(self, VRT_ID(attributes), py::dict());
    } else {
        vrt::setattr(self, VRT_ID(attributes), attributes);
    }
    vrt::setattr(self, VRT_ID(fastapi_config), fastapi_config);
    vrt::setattr(self, VRT_ID(use_langchain), use_langchain);
    vrt::setattr(self, VRT_ID(use_httpx), use_httpx);
    vrt::setattr(self, VRT_ID(use_requests), use_requests);
    // provider stays None until make_provider runs inside one of the init functions;
    // add_span_processor and install_provider read it, so they must follow make_provider.
    vrt::setattr(self, VRT_ID(provider), py::none());
    return py::none();
}

// initializer.provider = TracerProvider(resource=Resource(attributes=initializer.attributes))
static void make_provider(vrt::Args& a, py::handle initializer) {
    py::object attributes = vrt::getattr(initializer, VRT_ID(attributes));
    // The configured attributes become the provider's resource, which describes every span the
    // provider creates; an empty dict gives a resource with no custom attributes.
    py::object resource = vrt::call_kw(a.global(VRT_ID(Resource)), {}, {{"attributes", attributes}});
    py::object provider = vrt::call_kw(a.global(VRT_ID(TracerProvider)), {}, {{"resource", resource}});
    vrt::setattr(initializer, VRT_ID(provider), provider);
}

static void add_span_processor(py::handle initializer, py::handle processor) {
    vrt::call_method(vrt::getattr(initializer, VRT_ID(provider)), VRT_ID(add_span_processor), {processor});
}

static void install_provider(vrt::Args& a, py::handle initializer) {
    py::object provider = vrt::getattr(initializer, VRT_ID(provider));
    // The provider becomes the process-wide one through the OpenTelemetry API, which accepts a
    // global provider only once, so a second initialization keeps the first provider.
    vrt::call_method(a.global(VRT_ID(trace)), VRT_ID(set_tracer_provider), {provider});
}

// def init_otel_with_external_exporter(initializer: OpenTelemetryConfig)
static py::object init_otel_with_external_exporter(vrt::Args& a, py::handle initializer) {
    // Both are tested for truthiness: an empty endpoint or port 0 raises ValueError before any
    // provider is made, so a failed call installs nothing.
    if (!vrt::truthy(vrt::getattr(initializer, VRT_ID(endpoint))) ||
        !vrt::truthy(vrt::getattr(initializer, VRT_ID(port)))) {
        vrt::raise(PyExc_ValueError, "Endpoint and port must be set before initializing OpenTelemetry.");
    }
    make_provider(a, initializer);
    // The exporter target is str(endpoint), a colon, then str(port): endpoint 'collector' with
    // port 4317 gives 'collector:4317'.
    py::object target = vrt::concat({vrt::format(vrt::getattr(initializer, VRT_ID(endpoint))), VRT_STR(":"),
                                     vrt::format(vrt::getattr(initializer, VRT_ID(port)))});
    py::object exporter = vrt::call_kw(a.global(VRT_ID(OTLPSpanExporter)), {}, {{"endpoint", target}});
    // The batch processor queues finished spans and hands them to the gRPC OTLP exporter in groups
    // rather than one at a time.
    py::object processor = vrt::call(a.global(VRT_ID(BatchSpanProcessor)), {exporter});
    add_span_processor(initializer, processor);
    install_provider(a, initializer);
    // Instrumentation runs last, after the provider is global, so the libraries instrumented there
    // trace through this provider.
    vrt::call(a.global(VRT_ID(_auto_initialize_services)), {initializer});
    return py::none();
}

// def init_otel_sentry(initializer: OpenTelemetryConfig)
static py::object init_otel_sentry(vrt::Args& a, py::handle initializer) {
    // Unlike the exporter path, no endpoint or port is needed here: spans go to Sentry's span
    // processor instead of an OTLP exporter.
    make_provider(a, initializer);
    add_span_processor(initializer, vrt::call(a.global(VRT_ID(SentrySpanProcessor)), {}));
    install_provider(a, initializer);
    // Sentry's propagator replaces the global text-map propagator, so trace context read from and
    // written to request headers uses Sentry's format.
    vrt::call(a.global(VRT_ID(set_global_textmap)), {vrt::call(a.global(VRT_ID(SentryPropagator)), {})});
    vrt::call(a.global(VRT_ID(_auto_initialize_services)), {initializer});
    return py::none();
}

// def _auto_initialize_services(initializer: OpenTelemetryConfig)
static py::object _auto_initialize_services(vrt::Args& a, py::handle initializer) {
    // A falsy fastapi_config (None by default) skips FastAPI; otherwise the config's app field is
    // instrumented.
    if (vrt::truthy(vrt::getattr(initializer, VRT_ID(fastapi_config)))) {
        py::object app = vrt::getattr(vrt::getattr(initializer, VRT_ID(fastapi_config)), VRT_ID(app));
        vrt::call(a.global(VRT_ID(_init_fastapi)), {app});
    }
    // Each switch is tested for truthiness; by default httpx and requests are instrumented and
    // LangChain is not.
    if (vrt::truthy(vrt::getattr(initializer, VRT_ID(use_langchain)))) vrt::call(a.global(VRT_ID(_init_langchain)), {});
    if (vrt::truthy(vrt::getattr(initializer, VRT_ID(use_httpx)))) vrt::call(a.global(VRT_ID(_init_httpx)), {});
    if (vrt::truthy(vrt::getattr(initializer, VRT_ID(use_requests)))) vrt::call(a.global(VRT_ID(_init_requests)), {});
    return py::none();
}

// def _init_fastapi(app: FastAPI)
static py::object _init_fastapi(vrt::Args& a, py::handle app) {
    // A fresh FastAPIInstrumentor instruments just the app object passed in.
    vrt::call_method(vrt::call(a.global(VRT_ID(FastAPIInstrumentor)), {}), VRT_ID(instrument_app), {app});
    return py::none();
}

// Instrumentor().instrument(), the instrumentor class a global of the module.
static void instrument_library(vrt::Args& a, PyObject* instrumentor) {
    // The instrumentor class is looked up by name among the module's globals at call time, so the
    // imports in exec must have bound it.
    vrt::call_method(vrt::call(a.global(instrumentor), {}), VRT_ID(instrument));
}

// def _init_langchain()
static py::object _init_langchain(vrt::Args& a) {
    instrument_library(a, VRT_ID(LangchainInstrumentor));
    return py::none();
}

// def _init_httpx()
static py::object _init_httpx(vrt::Args& a) {
    instrument_library(a, VRT_ID(HTTPXClientInstrumentor));
    return py::none();
}

// def _init_requests()
static py::object _init_requests(vrt::Args& a) {
    instrument_library(a, VRT_ID(RequestsInstrumentor));
    return py::none();
}

void exec(vrt::Module& m) {
    // Every import runs when the module loads, so a missing package such as the LangChain
    // instrumentation or sentry_sdk makes this module fail to load even when that feature is
    // switched off.
    m.from_import("fastapi", {"FastAPI"});
    m.from_import("opentelemetry", {"trace"});
    m.from_import("opentelemetry.exporter.otlp.proto.grpc.trace_exporter", {"OTLPSpanExporter"});
    m.from_import("opentelemetry.instrumentation.fastapi", {"FastAPIInstrumentor"});
    m.from_import("opentelemetry.instrumentation.httpx", {"HTTPXClientInstrumentor"});
    m.from_import("opentelemetry.instrumentation.langchain", {"LangchainInstrumentor"});
    m.from_import("opentelemetry.instrumentation.requests", {"RequestsInstrumentor"});
    m.from_import("opentelemetry.propagate", {"set_global_textmap"});
    m.from_import("opentelemetry.sdk.resources", {"Resource"});
    m.from_import("opentelemetry.sdk.trace", {"TracerProvider"});
    m.from_import("opentelemetry.sdk.trace.export", {"BatchSpanProcessor"});
    m.from_import("sentry_sdk.integrations.opentelemetry", {"SentryPropagator", "SentrySpanProcessor"});

    py::object str = vrt::builtin("str"), boolean = vrt::builtin("bool"), none = py::none();

    vrt::ClassBuilder fastapi_config(m, "FastAPIConfig");
    fastapi_config.def("__init__", {.params = {vrt::arg("self"), vrt::arg("app", m.get("FastAPI"))},
                                    .body = vrt::store_parameters});
    py::object FastAPIConfig = fastapi_config.create();

    // dict[str, str] is built by subscripting the builtin dict and serves only as the attributes
    // parameter's annotation.
    py::object str_dict = vrt::getitem(vrt::builtin("dict"), py::make_tuple(str, str));
    vrt::ClassBuilder otel_config(m, "OpenTelemetryConfig");
    otel_config.def("__init__",
                    {.params = {vrt::arg("self"), vrt::arg("endpoint", str, py::str("")),
                                vrt::arg("port", vrt::builtin("int"), py::int_(0)),
                                vrt::arg("attributes", str_dict, none),
                                vrt::arg("fastapi_config", vrt::or_none(FastAPIConfig), none),
                                vrt::arg("use_langchain", boolean, py::bool_(false)),
                                vrt::arg("use_httpx", boolean, py::bool_(true)),
                                vrt::arg("use_requests", boolean, py::bool_(true))},
                     .body = OpenTelemetryConfig___init__});
    py::object OpenTelemetryConfig = otel_config.create();

    // Each of the three set-up functions takes one OpenTelemetryConfig named initializer; the
    // lambda captures m and the class by reference and is used only within exec.
    auto setup = [&](const char* name, vrt::Body body) {
        m.def({.qualname = name, .params = {vrt::arg("initializer", OpenTelemetryConfig)}, .body = body});
    };
    // The functions reach one another through module globals looked up at call time, so the order
    // of these definitions does not matter once exec has finished.
    setup("init_otel_with_external_exporter", init_otel_with_external_exporter);
    setup("init_otel_sentry", init_otel_sentry);
    setup("_auto_initialize_services", _auto_initialize_services);
    m.def({.qualname = "_init_fastapi", .params = {vrt::arg("app", m.get("FastAPI"))}, .body = _init_fastapi});
    // The three library helpers take no parameters; which library each instruments is fixed by the
    // name it passes to instrument_library.
    m.def({.qualname = "_init_langchain", .body = _init_langchain});
    m.def({.qualname = "_init_httpx", .body = _init_httpx});
    m.def({.qualname = "_init_requests", .body = _init_requests});
}

}  // namespace vesk_core::telemetry::opentelemetry::initializer
