// vesk_core.telemetry.opentelemetry: holds the OpenTelemetry set-up module
// and the instrumentation package.
#include "runtime/runtime.h"

namespace vesk_core::telemetry::opentelemetry {

void exec(vrt::Module& m) { m.doc("Open Telemetry modules."); }

}  // namespace vesk_core::telemetry::opentelemetry
