// vesk_core.plugin.handler: the interface of plugin handlers. A handler
// supplies the services of the plugins bound to it and initialises each of
// them once it has been created.
#include "runtime/runtime.h"

namespace vesk_core::plugin::handler {

// async def ainitialize_plugin(cls, instance: Any, plugin: Any) -> None
static vrt::Coroutine PluginHandler_ainitialize_plugin(vrt::Args a, py::handle cls, py::handle instance,
                                                       py::handle plugin) {
    vrt::call_method(cls, VRT_ID(initialize_plugin), {instance, plugin});
    co_return py::none();
}

void exec(vrt::Module& m) {
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("typing", {"Any", "Dict", "Type"});

    py::object Any = m.get("Any");
    py::object injections = m.get("Dict")[py::make_tuple(m.get("Type"), Any)];

    vrt::ClassBuilder c(m, "PluginHandler", {m.get("ABC")});
    c.def("create_injections", {.params = {vrt::arg("cls"), vrt::arg("instance", Any)},
                                .returns = injections,
                                .body = vrt::pass,
                                .flags = vrt::ABSTRACT | vrt::CLASSMETHOD});
    c.def("initialize_plugin", {.params = {vrt::arg("cls"), vrt::arg("instance", Any), vrt::arg("plugin", Any)},
                                .returns = py::none(),
                                .body = vrt::pass,
                                .flags = vrt::ABSTRACT | vrt::CLASSMETHOD});
    c.def("ainitialize_plugin", {.params = {vrt::arg("cls"), vrt::arg("instance", Any), vrt::arg("plugin", Any)},
                                 .returns = py::none(),
                                 .coroutine = PluginHandler_ainitialize_plugin,
                                 .flags = vrt::CLASSMETHOD});
    c.create();
}

}  // namespace vesk_core::plugin::handler
