// vesk_core.telemetry.sentry.initializer: the Sentry configuration holder
// and the start-up of the Sentry client, optionally fed by OpenTelemetry.
#include "runtime/runtime.h"

namespace vesk_core::telemetry::sentry::initializer {

// def __init__(self, dsn: str | None = None, environment: str | None = None, release: str | None = None,
//              profiles_sample_rate: float | None = None, send_default_pii: bool | None = None,
//              traces_sampler=None, open_telemetry_config: OpenTelemetryConfig | None = None,
//              **kwargs: Any)
static py::object SentryConfig___init__(vrt::Args& a) {
    py::handle self = a[0];
    vrt::setattr(self, VRT_ID(dsn), a[1]);
    vrt::setattr(self, VRT_ID(environment), a[2]);
    vrt::setattr(self, VRT_ID(release), a[3]);
    vrt::setattr(self, VRT_ID(profiles_sample_rate), a[4]);
    vrt::setattr(self, VRT_ID(send_default_pii), a[5]);
    vrt::setattr(self, VRT_ID(traces_sampler), a[6]);
    vrt::setattr(self, VRT_ID(open_telemetry_config), a[7]);
    vrt::setattr(self, VRT_ID(additional_options), a[8]);
    return py::none();
}

// def init_sentry(config: SentryConfig | None = None) -> None
static py::object init_sentry(vrt::Args& a) {
    py::object config = vrt::borrow(a[0].ptr());
    if (!vrt::truthy(config)) config = vrt::call(a.global(VRT_ID(SentryConfig)), {});

    py::dict options;
    PyObject* const fixed[] = {VRT_ID(dsn), VRT_ID(environment), VRT_ID(release), VRT_ID(traces_sampler),
                               VRT_ID(send_default_pii), VRT_ID(profiles_sample_rate)};
    for (PyObject* key : fixed) vrt::setitem(options, key, vrt::getattr(config, key));
    if (vrt::truthy(vrt::getattr(config, VRT_ID(open_telemetry_config)))) {
        vrt::setitem(options, VRT_ID(instrumenter), VRT_ID(otel));
        vrt::call(a.global(VRT_ID(init_otel_sentry)), {vrt::getattr(config, VRT_ID(open_telemetry_config))});
    }
    vrt::call_method(options, VRT_ID(update), {vrt::getattr(config, VRT_ID(additional_options))});

    py::object line = vrt::concat({VRT_STR("Initializing Sentry with params: "), vrt::format(options)});
    vrt::call(a.global(VRT_ID(print)), {line});

    // sentry_sdk.init(**options)
    vrt::call_kwargs(vrt::getattr(a.global(VRT_ID(sentry_sdk)), VRT_ID(init)), {}, options);
    return py::none();
}

void exec(vrt::Module& m) {
    m.from_import("typing", {"Any"});
    m.import("sentry_sdk");
    m.from_import("vesk_core.telemetry.opentelemetry.initializer", {"OpenTelemetryConfig", "init_otel_sentry"});

    py::object none = py::none();
    auto optional = [&](py::handle type) { return vrt::check(PyNumber_Or(type.ptr(), Py_None)); };
    py::object optional_str = optional(vrt::builtin("str"));

    vrt::ClassBuilder c(m, "SentryConfig");
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("dsn", optional_str, none),
                                  vrt::arg("environment", optional_str, none), vrt::arg("release", optional_str, none),
                                  vrt::arg("profiles_sample_rate", optional(vrt::builtin("float")), none),
                                  vrt::arg("send_default_pii", optional(vrt::builtin("bool")), none),
                                  vrt::arg_default("traces_sampler", none),
                                  vrt::arg("open_telemetry_config", optional(m.get("OpenTelemetryConfig")), none),
                                  vrt::varkwargs("kwargs", m.get("Any"))},
                       .body = SentryConfig___init__});
    py::object SentryConfig = c.create();

    m.def({.qualname = "init_sentry",
           .params = {vrt::arg("config", optional(SentryConfig), none)},
           .returns = none,
           .body = init_sentry});
}

}  // namespace vesk_core::telemetry::sentry::initializer
