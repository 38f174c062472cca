// vesk_core.services: the package of core services.
#include "runtime/runtime.h"

namespace vesk_core::services {

void exec(vrt::Module& m) {
    m.from_import("vesk_core.services.config", {"ConfigService"});
    m.all({"ConfigService"});
}

}  // namespace vesk_core::services
