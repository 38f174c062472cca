// vesk_core: the package root. It offers the plugin framework's three public
// classes and the configuration service under one short import.
#include "runtime/runtime.h"

namespace vesk_core {

void exec(vrt::Module& m) {
    m.doc("Core library for web services and their plugins.");
    m.from_import("vesk_core.plugin.handler", {"PluginHandler"});
    m.from_import("vesk_core.plugin.manager", {"PluginManager"});
    m.from_import("vesk_core.plugin.plugin", {"Plugin"});
    m.from_import("vesk_core.services.config", {"ConfigService"});
    m.all({"PluginManager", "PluginHandler", "Plugin", "ConfigService"});
}

}  // namespace vesk_core
