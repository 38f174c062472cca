// vesk_core.authentication.plugin: third-party integration credentials of
// the authentication kit (unrelated to the plugin framework vesk_core.plugin).
#include "runtime/runtime.h"

namespace vesk_core::authentication::plugin {

void exec(vrt::Module& m) { m.doc("Plugin Authentication Modules."); }

}  // namespace vesk_core::authentication::plugin
