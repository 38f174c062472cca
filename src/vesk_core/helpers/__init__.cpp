// vesk_core.helpers: the package of helpers; its modules are imported by name.
#include "runtime/runtime.h"

namespace vesk_core::helpers {

void exec(vrt::Module& m) { m.doc("Helpers for host applications: JSON-like data and caching."); }

}  // namespace vesk_core::helpers
