// vesk_core.telemetry.initializer: the host's entry to telemetry. One
// configuration object starts Sentry (which wins), or OpenTelemetry with the
// OTLP exporter, or nothing.
#include "runtime/runtime.h"

namespace vesk_core::telemetry::initializer {

// def init_telemetry(config: TelemetryConfig) -> None
static py::object init_telemetry(vrt::Args& a, py::handle config) {
    // Sentry wins: with both configs set, only init_sentry runs and otel_config goes unused. Each
    // branch tests truthiness, so a None config (the default) is skipped, and with neither set the
    // call does nothing.
    if (vrt::truthy(vrt::getattr(config, VRT_ID(sentry_config)))) {
        vrt::call(a.global(VRT_ID(init_sentry)), {vrt::getattr(config, VRT_ID(sentry_config))});
    } else if (vrt::truthy(vrt::getattr(config, VRT_ID(otel_config)))) {
        vrt::call(a.global(VRT_ID(init_otel_with_external_exporter)), {vrt::getattr(config, VRT_ID(otel_config))});
    }
    return py::none();
}

void exec(vrt::Module& m) {
    // These imports must run before the class is built, since its parameter annotations are read
    // from the module through m.get.
    m.from_import("vesk_core.telemetry.opentelemetry.initializer",
                  {"OpenTelemetryConfig", "init_otel_with_external_exporter"});
    m.from_import("vesk_core.telemetry.sentry.initializer", {"SentryConfig", "init_sentry"});

    py::object none = py::none();
    vrt::ClassBuilder c(m, "TelemetryConfig");
    // Both fields default to None and are stored as given, so TelemetryConfig() is valid and
    // passing it to init_telemetry starts nothing.
    c.def("__init__", {.params = {vrt::arg("self"),
                                  vrt::arg("sentry_config", vrt::or_none(m.get("SentryConfig")), none),
                                  vrt::arg("otel_config", vrt::or_none(m.get("OpenTelemetryConfig")), none)},
                       .body = vrt::store_parameters});
    py::object TelemetryConfig = c.create();

    m.def({.qualname = "init_telemetry",
           .params = {vrt::arg("config", TelemetryConfig)},
           .returns = none,
           .body = init_telemetry});
}

}  // namespace vesk_core::telemetry::initializer
