// vesk_core.plugin.plugin: the base class of plugins. A plugin class is
// bound to a handler class with Plugin.for_handler, and each new plugin
// object receives the services of its class's registry before any
// initialiser runs.
#include "runtime/runtime.h"

namespace vesk_core::plugin::plugin {

// def __init__(self, *args, **kwargs)
static py::object Plugin___init__(vrt::Args& a, py::handle self, py::handle args, py::handle kwargs) {
    // The base initialiser runs with the caller's arguments before the class attributes are
    // checked. By then `__new__` has already injected services, so an initialiser further down the
    // MRO can use them.
    py::object init = vrt::getattr(a.super(self), VRT_ID(__init__));
    vrt::check(PyObject_Call(init.ptr(), args.ptr(), kwargs.ptr()));
    // All three are read before any of them is tested.
    py::object fields[3] = {vrt::getattr(self, VRT_ID(name)), vrt::getattr(self, VRT_ID(description)),
                            vrt::getattr(self, VRT_ID(version))};
    // Each of name, description and version must be truthy. The class defaults set in `exec` are
    // None, so a subclass that leaves any of them unset fails here on every instantiation.
    for (py::object& field : fields) {
        if (!vrt::truthy(field)) {
            py::object cls = vrt::getattr(self, VRT_ID(__class__));
            // `vrt::format` turns the class's `__name__` into a str for `%U`.
            py::object name = vrt::format(vrt::getattr(cls, VRT_ID(__name__)));
            vrt::raisef(PyExc_ValueError,
                        "Plugin class %U must set name, description, and version as class attributes",
                        name.ptr());
        }
    }
    return py::none();
}

// "_handler_type" in klass.__dict__ (a plain class's dict read directly)
static bool declares_handler_type(py::handle klass) {
    // For classes whose metaclass is exactly `type`, the type's own `tp_dict` is read directly.
    // Any other metaclass goes through the `__dict__` attribute. Either way only the class's own
    // namespace is tested, never inherited entries.
    if (Py_IS_TYPE(klass.ptr(), &PyType_Type)) {
        return vrt::ok(PyDict_Contains(reinterpret_cast<PyTypeObject*>(klass.ptr())->tp_dict, VRT_ID(_handler_type)));
    }
    return vrt::contains(vrt::getattr(klass, VRT_ID(__dict__)), VRT_ID(_handler_type));
}

// def get_handler_type(cls) -> Optional[Type[ForwardRef('PluginHandler')]]
static py::object Plugin_get_handler_type(vrt::Args& a, py::handle cls) {
    py::object found;
    // Walks `__mro__` from `cls` outward and stops at the first class whose own dict holds
    // `_handler_type`. A subclass therefore reports the handler of its nearest decorated ancestor,
    // and a decorator applied lower down overrides one higher up.
    vrt::for_each(vrt::getattr(cls, VRT_ID(__mro__)), [&](py::object klass) {
        if (declares_handler_type(klass)) found = klass;
        return !found;
    });
    // No class on the MRO declares `_handler_type` in its own dict, so the answer is None rather
    // than an AttributeError.
    if (!found) return py::none();
    return vrt::getattr(found, VRT_ID(_handler_type));
}

// def decorator(plugin_cls: Type['Plugin']) -> Type['Plugin']
static py::object decorator(vrt::Args& a, py::handle plugin_cls) {
    // The handler type comes from the closure bound in `for_handler`. It is set on the decorated
    // class itself, so `declares_handler_type` finds it in that class's own dict.
    vrt::setattr(plugin_cls, VRT_ID(_handler_type), vrt::closure(a));
    // The decorator returns the same class object (a new reference), so `@Plugin.for_handler(H)`
    // leaves the class name bound to the class.
    return vrt::borrow(plugin_cls.ptr());
}

// def for_handler(cls, handler_type: Type[ForwardRef('PluginHandler')])
//        -> Callable[[Type[ForwardRef('Plugin')]], Type[ForwardRef('Plugin')]]
static py::object Plugin_for_handler(vrt::Args& a, py::handle cls, py::handle handler_type) {
    // The `Type['Plugin']` forward reference is used for both the decorator's parameter and its
    // return annotation.
    py::object plugin_type = a.global(VRT_ID(Type))[py::str("Plugin")];
    // Each call builds a fresh decorator function. Its closure (`set_closure` below) carries the
    // `handler_type` given to this call.
    py::object f = vrt::make_function(a.globals(), {.qualname = "Plugin.for_handler.<locals>.decorator",
                                                    .params = {vrt::arg("plugin_cls", plugin_type)},
                                                    .returns = plugin_type,
                                                    .body = decorator});
    vrt::set_closure(f, handler_type);
    return f;
}

// def set_registry(cls, registry: ServiceRegistry) -> None
static py::object Plugin_set_registry(vrt::Args& a, py::handle cls, py::handle registry) {
    // The registry is stored on the class it is called on. Subclasses that set none of their own
    // see it through attribute lookup in `__new__`.
    vrt::setattr(cls, VRT_ID(_registry), registry);
    return py::none();
}

// def handler_type(self) -> Optional[Type[ForwardRef('PluginHandler')]]
static py::object Plugin_handler_type(vrt::Args& a, py::handle self) {
    // This is a property on instances that delegates to the class method, so it reports the same
    // MRO search result as `get_handler_type`.
    py::object cls = vrt::getattr(self, VRT_ID(__class__));
    return vrt::call_method(cls, VRT_ID(get_handler_type));
}

// def __new__(cls, *args, **kwargs)
static py::object Plugin___new__(vrt::Args& a, py::handle cls, py::handle args, py::handle kwargs) {
    // Only `cls` is passed to the parent `__new__`. The positional and keyword arguments are left
    // for `__init__`.
    py::object instance = vrt::call_method(a.super(cls), VRT_ID(__new__), {cls});
    if (!vrt::getattr(cls, VRT_ID(_registry)).is_none()) {
        py::object registry = vrt::getattr(cls, VRT_ID(_registry));
        // Injection happens here, in `__new__`, so the services are set before any `__init__` in
        // the hierarchy runs.
        vrt::call_method(registry, VRT_ID(inject_services), {instance});
    }
    return instance;
}

void exec(vrt::Module& m) {
    m.from_import("typing", {"Callable", "Optional", "Type"});
    m.from_import("vesk_core.plugin.handler", {"PluginHandler"});
    m.from_import("vesk_core.plugin.registry", {"ServiceRegistry"});

    py::object Optional = m.get("Optional");
    py::object Type = m.get("Type");
    py::object str = vrt::builtin("str");
    py::object ServiceRegistry = m.get("ServiceRegistry");
    // `Type['PluginHandler']` is a string forward reference, so the annotation does not evaluate
    // the imported class.
    py::object handler_class = Type[py::str("PluginHandler")];
    py::object optional_handler_class = Optional[handler_class];
    py::object plugin_class = Type[py::str("Plugin")];
    py::list decorated;
    decorated.append(plugin_class);
    // This builds `Callable[[Type['Plugin']], Type['Plugin']]`, the return annotation of
    // `for_handler`.
    py::object class_decorator = m.get("Callable")[py::make_tuple(decorated, plugin_class)];
    py::object none = py::none();

    vrt::ClassBuilder c(m, "Plugin");
    // name, description and version are annotated str but default to None. `__init__` rejects any
    // that a subclass leaves falsy.
    c.annotation("name", str, none);
    c.annotation("description", str, none);
    c.annotation("version", str, none);
    c.annotation("_handler_type", optional_handler_class, none);
    c.annotation("_registry", Optional[ServiceRegistry], none);
    c.def("__init__", {.params = {vrt::arg("self"), vrt::varargs("args"), vrt::varkwargs("kwargs")},
                       .body = Plugin___init__});
    c.def("get_handler_type", {.params = {vrt::arg("cls")},
                               .returns = optional_handler_class,
                               .body = Plugin_get_handler_type,
                               .flags = vrt::CLASSMETHOD});
    c.def("for_handler", {.params = {vrt::arg("cls"), vrt::arg("handler_type", handler_class)},
                          .returns = class_decorator,
                          .body = Plugin_for_handler,
                          .flags = vrt::CLASSMETHOD});
    c.def("set_registry", {.params = {vrt::arg("cls"), vrt::arg("registry", ServiceRegistry)},
                           .returns = none,
                           .body = Plugin_set_registry,
                           .flags = vrt::CLASSMETHOD});
    c.def("handler_type", {.params = {vrt::arg("self")},
                           .returns = optional_handler_class,
                           .body = Plugin_handler_type,
                           .flags = vrt::PROPERTY});
    // `__new__` is registered as a static method taking `cls` explicitly, matching how Python
    // treats `__new__`.
    c.def("__new__", {.params = {vrt::arg("cls"), vrt::varargs("args"), vrt::varkwargs("kwargs")},
                      .body = Plugin___new__,
                      .flags = vrt::STATIC});
    c.create();
}

}  // namespace vesk_core::plugin::plugin
