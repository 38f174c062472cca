// vesk_core: the package root.
#include "runtime/runtime.h"

namespace vesk_core {

void exec(vrt::Module& m) {
    m.doc("Core library for web services and their plugins.");
    m.from_import("vesk_core.services.config", {"ConfigService"});
    m.all({"ConfigService"});
}

}  // namespace vesk_core
