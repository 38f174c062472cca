// vesk_core.telemetry.sentry.initializer: the Sentry configuration holder
// and the start-up of the Sentry client, optionally fed by OpenTelemetry.
#include "runtime/runtime.h"

namespace vesk_core::telemetry::sentry::initializer {

// def __init__(self, dsn: str | None = None, environment: str | None = None, release: str | None = None,
//        profiles_sample_rate: float | None = None, send_default_pii: bool | None = None, traces_sampler=None,
//        open_telemetry_config: OpenTelemetryConfig | None = None, **kwargs: Any)
static py::object SentryConfig___init__(vrt::Args& a, py::handle self, py::handle dsn, py::handle environment,
                                        py::handle release, py::handle profiles_sample_rate,
                                        py::handle send_default_pii, py::handle traces_sampler,
                                        py::handle open_telemetry_config, py::handle kwargs) {
    // Each argument is stored unchanged as an attribute, None defaults included. init_sentry reads
    // these attributes back by the same names, so renaming one here means renaming its key in
    // init_sentry's fixed list too.
    vrt::setattr(self, VRT_ID(dsn), dsn);
    vrt::setattr(self, VRT_ID(environment), environment);
    vrt::setattr(self, VRT_ID(release), release);
    vrt::setattr(self, VRT_ID(profiles_sample_rate), profiles_sample_rate);
    vrt::setattr(self, VRT_ID(send_default_pii), send_default_pii);
    vrt::setattr(self, VRT_ID(traces_sampler), traces_sampler);
    vrt::setattr(self, VRT_ID(open_telemetry_config), open_telemetry_config);
    // Extra keyword arguments are kept as one dict under additional_options. init_sentry merges
    // that dict into its options last.
    vrt::setattr(self, VRT_ID(additional_options), kwargs);
    return py::none();
}

// def init_sentry(config: SentryConfig | None = None) -> None
static py::object init_sentry(vrt::Args& a, py::handle config) {
    // config = config or SentryConfig()
    py::object settings =
        vrt::truthy(config) ? vrt::borrow(config.ptr()) : vrt::call(a.global(VRT_ID(SentryConfig)), {});

    // options gathers the keyword arguments that are later unpacked into sentry_sdk.init.
    py::dict options;
    PyObject* const fixed[] = {VRT_ID(dsn), VRT_ID(environment), VRT_ID(release), VRT_ID(traces_sampler),
                               VRT_ID(send_default_pii), VRT_ID(profiles_sample_rate)};
    // All six keys are copied even when their value is None, so sentry_sdk.init receives explicit
    // None values rather than missing keys.
    for (PyObject* key : fixed) vrt::setitem(options, key, vrt::getattr(settings, key));
    // Only a truthy open_telemetry_config sets the instrumenter to "otel" and calls
    // init_otel_sentry with it. That call runs before sentry_sdk.init.
    if (vrt::truthy(vrt::getattr(settings, VRT_ID(open_telemetry_config)))) {
        vrt::setitem(options, VRT_ID(instrumenter), VRT_ID(otel));
        vrt::call(a.global(VRT_ID(init_otel_sentry)), {vrt::getattr(settings, VRT_ID(open_telemetry_config))});
    }
    // update runs after the fixed keys and the instrumenter, so any duplicate key in
    // additional_options wins. For example, instrumenter passed as a keyword argument replaces
    // "otel".
    vrt::call_method(options, VRT_ID(update), {vrt::getattr(settings, VRT_ID(additional_options))});

    // The printed line shows every entry of options, including dsn and any extra keyword
    // arguments.
    py::object line = vrt::concat({VRT_STR("Initializing Sentry with params: "), vrt::format(options)});
    vrt::call(a.global(VRT_ID(print)), {line});

    // sentry_sdk.init(**options)
    vrt::call_kwargs(vrt::getattr(a.global(VRT_ID(sentry_sdk)), VRT_ID(init)), {}, options);
    return py::none();
}

void exec(vrt::Module& m) {
    m.from_import("typing", {"Any"});
    m.import("sentry_sdk");
    // These imports must come before the class is built, because the parameter annotations below
    // look up OpenTelemetryConfig and Any through m.get.
    m.from_import("vesk_core.telemetry.opentelemetry.initializer", {"OpenTelemetryConfig", "init_otel_sentry"});

    py::object none = py::none();
    py::object optional_str = vrt::or_none(vrt::builtin("str"));

    vrt::ClassBuilder c(m, "SentryConfig");
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("dsn", optional_str, none),
                                  vrt::arg("environment", optional_str, none), vrt::arg("release", optional_str, none),
                                  vrt::arg("profiles_sample_rate", vrt::or_none(vrt::builtin("float")), none),
                                  vrt::arg("send_default_pii", vrt::or_none(vrt::builtin("bool")), none),
                                  vrt::arg_default("traces_sampler", none),
                                  vrt::arg("open_telemetry_config", vrt::or_none(m.get("OpenTelemetryConfig")), none),
                                  vrt::varkwargs("kwargs", m.get("Any"))},
                       .body = SentryConfig___init__});
    // The class object is created before init_sentry is defined, because init_sentry's config
    // annotation uses it.
    py::object SentryConfig = c.create();

    m.def({.qualname = "init_sentry",
           .params = {vrt::arg("config", vrt::or_none(SentryConfig), none)},
           .returns = none,
           .body = init_sentry});
}

}  // namespace vesk_core::telemetry::sentry::initializer
