// vesk_core.helpers.cache.redis: the cache over a Redis server. Settings not
// given in code come from the environment at construction; values are stored
// as given and read back as the client returns them.
#include "runtime/runtime.h"

namespace vesk_core::helpers::cache::redis {

// os.getenv(name)
static py::object getenv(vrt::Args& a, const char* name) {
    py::object os_getenv = vrt::getattr(a.global(VRT_ID(os)), VRT_ID(getenv));
    return vrt::call(os_getenv, {py::str(name)});
}

// def __init__(self, *, host: str | None = None, port: int | None = None, db: int = 0,
//              password: str | None = None)
static py::object RedisCacheService___init__(vrt::Args& a) {
    py::handle self = a[0];
    py::object host = py::reinterpret_borrow<py::object>(a[1]);
    py::object port = py::reinterpret_borrow<py::object>(a[2]);
    py::object db = py::reinterpret_borrow<py::object>(a[3]);
    py::object password = py::reinterpret_borrow<py::object>(a[4]);
    if (!vrt::truthy(host)) host = getenv(a, "REDIS_HOST");
    if (!vrt::truthy(port)) port = getenv(a, "REDIS_PORT");
    if (!vrt::truthy(db)) db = getenv(a, "REDIS_DB");
    if (!vrt::truthy(password)) password = getenv(a, "REDIS_PASSWORD");
    if (!vrt::truthy(host) || !vrt::truthy(port)) {
        vrt::raise_instance(
            vrt::call(a.global(VRT_ID(RedisError)), {py::str("Redis Connection requires at least a host and a port")}));
    }
    py::object pool = vrt::call_kw(a.global(VRT_ID(ConnectionPool)), {},
                                   {{"host", host}, {"port", port}, {"db", db}, {"password", password}});
    py::object client = vrt::call_kw(a.global(VRT_ID(Redis)), {},
                                     {{"connection_pool", pool}, {"decode_responses", py::handle(Py_True)}});
    vrt::setattr(self, VRT_ID(client), client);
    return py::none();
}

static py::object client(vrt::Args& a) { return vrt::getattr(a[0], VRT_ID(client)); }

// def set(self, key: str, value: str, ttl: int | None = None) -> None
static py::object RedisCacheService_set(vrt::Args& a) {
    vrt::call_kw(vrt::getattr(client(a), VRT_ID(set)), {a[1], a[2]}, {{"ex", a[3]}});
    return py::none();
}

// def get(self, key: str, clazz: Type[T] | None = None) -> T | None
static py::object RedisCacheService_get(vrt::Args& a) {
    py::handle clazz = a[2];
    py::object value = vrt::call_method(client(a), VRT_ID(get), {a[1]});
    if (value.is_none()) return py::none();
    if (!vrt::truthy(clazz)) return value;
    py::object loaded = vrt::call_method(a.global(VRT_ID(json)), VRT_ID(loads), {value});
    return vrt::call_kwargs(clazz, {}, loaded);  // clazz(**loaded)
}

// def delete(self, key: str) -> None
static py::object RedisCacheService_delete(vrt::Args& a) {
    vrt::call_method(client(a), VRT_ID(delete), {a[1]});
    return py::none();
}

void exec(vrt::Module& m) {
    m.import("json");
    m.import("os");
    m.from_import("typing", {"Type", "TypeVar"});
    m.from_import("redis", {"ConnectionPool", "Redis", "RedisError"});
    m.from_import("vesk_core.helpers.cache.interface", {"CacheService"});
    py::object T = m.type_var("T");

    py::object str = vrt::builtin("str");
    py::object int_ = vrt::builtin("int");
    py::object optional_str = vrt::check(PyNumber_Or(str.ptr(), Py_None));
    py::object optional_int = vrt::check(PyNumber_Or(int_.ptr(), Py_None));
    py::object optional_type_T = vrt::check(PyNumber_Or(m.get("Type")[T].ptr(), Py_None));
    py::object optional_T = vrt::check(PyNumber_Or(T.ptr(), Py_None));

    vrt::ClassBuilder c(m, "RedisCacheService", {m.get("CacheService")});
    c.def("__init__", {.params = {vrt::arg("self"), vrt::star(), vrt::arg("host", optional_str, py::none()),
                                  vrt::arg("port", optional_int, py::none()), vrt::arg("db", int_, py::int_(0)),
                                  vrt::arg("password", optional_str, py::none())},
                       .body = RedisCacheService___init__});
    c.def("set", {.params = {vrt::arg("self"), vrt::arg("key", str), vrt::arg("value", str),
                             vrt::arg("ttl", optional_int, py::none())},
                  .returns = py::none(),
                  .body = RedisCacheService_set});
    c.def("get", {.params = {vrt::arg("self"), vrt::arg("key", str), vrt::arg("clazz", optional_type_T, py::none())},
                  .returns = optional_T,
                  .body = RedisCacheService_get});
    c.def("delete", {.params = {vrt::arg("self"), vrt::arg("key", str)},
                     .returns = py::none(),
                     .body = RedisCacheService_delete});
    c.create();
}

}  // namespace vesk_core::helpers::cache::redis
