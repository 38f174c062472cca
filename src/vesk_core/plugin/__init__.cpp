// vesk_core.plugin: the plugin framework. The package itself offers nothing;
// its classes live in the modules handler, manager, plugin and registry.
#include "runtime/runtime.h"

namespace vesk_core::plugin {

void exec(vrt::Module& m) {
    m.doc("Plugin framework: plugin and handler base classes, service registry and plugin manager.");
}

}  // namespace vesk_core::plugin
