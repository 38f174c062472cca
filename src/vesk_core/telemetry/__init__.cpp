// vesk_core.telemetry: gathers the public telemetry names.
#include "runtime/runtime.h"

namespace vesk_core::telemetry {

void exec(vrt::Module& m) {
    m.doc("Telemetry Modules.");
    m.from_import("vesk_core.telemetry.initializer", {"TelemetryConfig", "init_telemetry"});
    m.from_import("vesk_core.telemetry.opentelemetry.initializer", {"FastAPIConfig", "OpenTelemetryConfig"});
    m.from_import("vesk_core.telemetry.sentry.initializer", {"SentryConfig"});
    // Lists the names a star import of this package exposes; each was bound by the from_import
    // calls above, which also load the two initializer modules whenever this package loads.
    m.all({"OpenTelemetryConfig", "SentryConfig", "TelemetryConfig", "init_telemetry", "FastAPIConfig"});
}

}  // namespace vesk_core::telemetry
