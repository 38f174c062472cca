// vesk_core.logger: the package of the PII-masking log handlers; each handler
// module is imported by its full name.
#include "runtime/runtime.h"

namespace vesk_core::logger {

void exec(vrt::Module& m) { m.doc("Logger Modules."); }

}  // namespace vesk_core::logger
