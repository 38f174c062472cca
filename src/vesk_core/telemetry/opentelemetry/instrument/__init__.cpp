// vesk_core.telemetry.opentelemetry.instrument: holds the functions
// instrumentor module.
#include "runtime/runtime.h"

namespace vesk_core::telemetry::opentelemetry::instrument {

void exec(vrt::Module& m) { m.doc("VESK Custom OpenTelemetry Instrumentation."); }

}  // namespace vesk_core::telemetry::opentelemetry::instrument
