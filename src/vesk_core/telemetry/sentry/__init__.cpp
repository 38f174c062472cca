// vesk_core.telemetry.sentry: holds the Sentry start-up module.
#include "runtime/runtime.h"

namespace vesk_core::telemetry::sentry {

void exec(vrt::Module& m) { m.doc("Sentry Modules."); }

}  // namespace vesk_core::telemetry::sentry
