// vesk_core.helpers.cache.interface: the cache interface. Its operations do
// nothing; implementations override them.
#include "runtime/runtime.h"

namespace vesk_core::helpers::cache::interface {

// @staticmethod
// def build_key(namespace: str, *args: Any) -> str
static py::object CacheService_build_key(vrt::Args& a, py::handle namespace_, py::handle args) {
    // args is the tuple of the extra positional arguments, so its size and items are read
    // directly.
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    // With no extra arguments the namespace object comes back as it is, not passed through str():
    // build_key("users") returns "users".
    if (n == 0) return vrt::borrow(namespace_.ptr());
    // One slot for the namespace plus one per argument, and every slot is filled before the join.
    py::list parts(static_cast<size_t>(n + 1));
    PyList_SET_ITEM(parts.ptr(), 0, Py_NewRef(namespace_.ptr()));
    for (Py_ssize_t i = 0; i < n; i++) {
        // Each argument is converted with str(), so build_key("user", 7, None) gives
        // "user::7::None". An exception from str() propagates.
        PyList_SET_ITEM(parts.ptr(), i + 1, vrt::check(PyObject_Str(PyTuple_GET_ITEM(args.ptr(), i))).release().ptr());
    }
    // The separator is "::". The namespace must be a str here, or PyUnicode_Join raises TypeError.
    return vrt::check(PyUnicode_Join(VRT_STR("::"), parts.ptr()));
}

void exec(vrt::Module& m) {
    m.from_import("typing", {"Any", "Type", "TypeVar"});
    py::object T = m.type_var("T");

    py::object str = vrt::builtin("str");
    py::object optional_int = vrt::or_none(vrt::builtin("int"));
    py::object optional_type_T = vrt::or_none(m.get("Type")[T]);
    py::object optional_T = vrt::or_none(T);

    vrt::ClassBuilder c(m, "CacheService");
    // STATIC means the method takes no self and can be called on the class itself or through an
    // instance.
    c.def("build_key", {.params = {vrt::arg("namespace", str), vrt::varargs("args", m.get("Any"))},
                        .returns = str,
                        .body = CacheService_build_key,
                        .flags = vrt::STATIC});
    // set, get and delete have empty bodies: they store nothing and return None. RedisCacheService
    // overrides all three.
    c.def("set", {.params = {vrt::arg("self"), vrt::arg("key", str), vrt::arg("value", str),
                             vrt::arg("ttl", optional_int, py::none())},
                  .body = vrt::pass});
    c.def("get", {.params = {vrt::arg("self"), vrt::arg("key", str), vrt::arg("clazz", optional_type_T, py::none())},
                  .returns = optional_T,
                  .body = vrt::pass});
    c.def("delete", {.params = {vrt::arg("self"), vrt::arg("key", str)},
                     .returns = py::none(),
                     .body = vrt::pass});
    c.create();
}

}  // namespace vesk_core::helpers::cache::interface
