// vesk_core.plugin.registry: a table from service types to services (or
// factories of them) that fills the annotated attributes of an object.
#include "runtime/runtime.h"
#include "vesk_core/plugin/support.h"

namespace vesk_core::plugin::registry {

static bool is_builtin_class(py::handle obj) {
    // True only for a class whose `__module__` is "builtins", such as int or str.
    return vrt::is_class(obj) && vrt::equals(vrt::getattr(obj, VRT_ID(__module__)), VRT_STR("builtins"));
}

static py::object services_of(py::handle self) { return vrt::getattr(self, VRT_ID(_services)); }

// get_origin(x) or x
static py::object origin_or_self(py::handle get_origin, py::handle x) {
    // For a plain class, `get_origin` returns None, so the key itself is used. For a generic alias
    // such as `List[Foo]`, it returns list.
    py::object origin = vrt::call(get_origin, {x});
    return vrt::truthy(origin) ? origin : vrt::borrow(x.ptr());
}

// services.get(key)
static py::object mapping_get(py::handle services, py::handle key) {
    // On an exact dict, a missing key gives None, while an error raised while hashing or comparing
    // the key propagates.
    if (PyDict_CheckExact(services.ptr())) {
        PyObject* v = PyDict_GetItemWithError(services.ptr(), key.ptr());
        if (v) return vrt::borrow(v);
        if (PyErr_Occurred()) vrt::throw_error();
        return py::none();
    }
    return vrt::call_method(services, VRT_ID(get), {key});
}

// The value of the first entry whose key (or the key's origin) is a
// subclass of `target`, or None.
static py::object scan(py::handle services, py::handle get_origin, py::handle target) {
    // Entries are tried in insertion order, and the first key compatible with `target` wins.
    if (PyDict_CheckExact(services.ptr())) {
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(services.ptr());
        PyObject *k, *v;
        while (PyDict_Next(services.ptr(), &pos, &k, &v)) {
            py::object key = vrt::borrow(k), value = vrt::borrow(v);
            py::object base = origin_or_self(get_origin, key);
            bool found = compatible(base, target);
            // The size is rechecked after `compatible`, because a custom `__subclasscheck__` can
            // run arbitrary code that alters the services dict.
            if (PyDict_GET_SIZE(services.ptr()) != size) {
                vrt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
            if (found) return value;
        }
        return py::none();
    }
    py::object found;
    vrt::for_each(vrt::call_method(services, VRT_ID(items)), [&](py::object item) {
        py::object pair[2];
        vrt::unpack(item, pair, 2);
        if (compatible(origin_or_self(get_origin, pair[0]), target)) found = pair[1];
        return !found;
    });
    return found ? found : py::none();
}

// def __init__(self)
static py::object ServiceRegistry___init__(vrt::Args& a, py::handle self) {
    // Each registry gets its own empty dict, so services are never shared between instances.
    vrt::setattr(self, VRT_ID(_services), py::dict());
    return py::none();
}

// def register(self, service_type: Type[T], instance: T) -> None
static py::object ServiceRegistry_register(vrt::Args& a, py::handle self, py::handle service_type,
                                           py::handle instance) {
    // Registering the same type again replaces the earlier value.
    vrt::setitem(services_of(self), service_type, instance);
    return py::none();
}

// def get(self, service_type: Type[T]) -> T
static py::object ServiceRegistry_get(vrt::Args& a, py::handle self, py::handle service_type) {
    // Builtin classes are refused before any lookup, even if one was registered.
    if (is_builtin_class(service_type)) {
        py::object name = vrt::format(vrt::getattr(service_type, VRT_ID(__name__)));
        vrt::raisef(PyExc_TypeError, "Built-in type %U cannot be injected. Pass this value directly instead.",
                    name.ptr());
    }
    py::object services = services_of(self);
    if (!vrt::contains(services, service_type)) {
        // The error shows the type's `__name__` if it has one, otherwise `str(service_type)`.
        py::object shown = vrt::getattr_or_null(service_type, VRT_ID(__name__));
        if (!shown) shown = vrt::check(PyObject_Str(service_type.ptr()));
        vrt::raisef(PyExc_KeyError, "Service %U not registered", vrt::format(shown).ptr());
    }
    return vrt::getitem(services, service_type);
}

// def inject_services(self, target: Any) -> None
static py::object ServiceRegistry_inject_services(vrt::Args& a, py::handle self, py::handle target) {
    py::object get_origin = a.global(VRT_ID(get_origin));
    // Hints come from the target's class, so inherited annotations are included. For a Plugin
    // subclass, that includes `_handler_type` and `_registry`.
    py::object hints = vrt::call(a.global(VRT_ID(get_type_hints)), {vrt::getattr(target, VRT_ID(__class__))});
    vrt::for_each(vrt::call_method(hints, VRT_ID(items)), [&](py::object item) {
        py::object pair[2];
        vrt::unpack(item, pair, 2);
        py::object& name = pair[0];
        py::object& hint = pair[1];
        py::object services = services_of(self);
        // An exact key match is tried first. A value registered as None counts as no match and
        // falls through to the subclass scan.
        py::object service = mapping_get(services, hint);
        if (service.is_none()) {
            // For a hint like `Optional[Foo]`, the origin is Union. Testing each key against Union
            // raises TypeError, which `compatible` counts as no, so such hints are filled only by
            // an exact key.
            py::object target_type = origin_or_self(get_origin, hint);
            service = scan(services, get_origin, target_type);
            // A hint with no matching service is skipped, so the attribute keeps whatever value
            // the class or instance already had.
            if (service.is_none()) return;
        }
        // A callable that is not a class is treated as a factory and called with no arguments on
        // every injection. A registered class is assigned as it is.
        if (PyCallable_Check(service.ptr()) && !vrt::is_class(service)) {
            service = vrt::call(service, {});
        }
        vrt::setattr(target, name.ptr(), service);
    });
    return py::none();
}

void exec(vrt::Module& m) {
    m.from_import("typing", {"Any", "Dict", "Type", "TypeVar", "get_origin", "get_type_hints"});
    py::object T = m.type_var("T");
    py::object type_T = m.get("Type")[T];

    vrt::ClassBuilder c(m, "ServiceRegistry");
    c.def("__init__", {.params = {vrt::arg("self")}, .body = ServiceRegistry___init__});
    c.def("register", {.params = {vrt::arg("self"), vrt::arg("service_type", type_T), vrt::arg("instance", T)},
                       .returns = py::none(),
                       .body = ServiceRegistry_register});
    c.def("get", {.params = {vrt::arg("self"), vrt::arg("service_type", type_T)},
                  .returns = T,
                  .body = ServiceRegistry_get});
    c.def("inject_services", {.params = {vrt::arg("self"), vrt::arg("target", m.get("Any"))},
                              .returns = py::none(),
                              .body = ServiceRegistry_inject_services});
    c.create();
}

}  // namespace vesk_core::plugin::registry
