// vesk_core.helpers.cache.redis: the cache over a Redis server. Settings not
// given in code come from the environment at construction; values are stored
// as given and read back as the client returns them.
#include "runtime/runtime.h"

namespace vesk_core::helpers::cache::redis {

// value or os.getenv(name)
static py::object or_getenv(vrt::Args& a, py::handle value, const char* name) {
    // Any falsy value falls back to the environment, not only None. So port=0 or host="" reads
    // REDIS_PORT or REDIS_HOST, and db=0, the default, always reads REDIS_DB.
    if (vrt::truthy(value)) return vrt::borrow(value.ptr());
    py::object os_getenv = vrt::getattr(a.global(VRT_ID(os)), VRT_ID(getenv));
    // os.getenv returns a str or None, so a port or db taken from the environment is a string and
    // reaches ConnectionPool unconverted.
    return vrt::call(os_getenv, {py::str(name)});
}

// def __init__(self, *, host: str | None = None, port: int | None = None, db: int = 0, password: str | None = None)
static py::object RedisCacheService___init__(vrt::Args& a, py::handle self, py::handle host, py::handle port,
                                             py::handle db, py::handle password) {
    py::object host_value = or_getenv(a, host, "REDIS_HOST");
    py::object port_value = or_getenv(a, port, "REDIS_PORT");
    py::object db_value = or_getenv(a, db, "REDIS_DB");
    py::object password_value = or_getenv(a, password, "REDIS_PASSWORD");
    // Checked only after all four lookups. Host and port must come from code or the environment,
    // while db and password may stay None.
    if (!vrt::truthy(host_value) || !vrt::truthy(port_value)) {
        a.raise(VRT_ID(RedisError), "Redis Connection requires at least a host and a port");
    }
    py::object pool = vrt::call_kw(
        a.global(VRT_ID(ConnectionPool)), {},
        {{"host", host_value}, {"port", port_value}, {"db", db_value}, {"password", password_value}});
    // decode_responses=True makes the client return str rather than bytes, which the str
    // annotations and the json.loads in get rely on.
    py::object client = vrt::call_kw(a.global(VRT_ID(Redis)), {},
                                     {{"connection_pool", pool}, {"decode_responses", py::handle(Py_True)}});
    vrt::setattr(self, VRT_ID(client), client);
    return py::none();
}

// Reads the attribute that __init__ sets. An instance whose __init__ did not run raises
// AttributeError in set, get and delete.
static py::object client(py::handle self) { return vrt::getattr(self, VRT_ID(client)); }

// def set(self, key: str, value: str, ttl: int | None = None) -> None
static py::object RedisCacheService_set(vrt::Args& a, py::handle self, py::handle key, py::handle value,
                                        py::handle ttl) {
    // ttl is passed as redis-py's ex, a lifetime in seconds. None stores the key with no expiry.
    vrt::call_method_kw(client(self), VRT_ID(set), {key, value}, {{"ex", ttl}});
    return py::none();
}

// def get(self, key: str, clazz: Optional[Type[T]] = None) -> Optional[T]
static py::object RedisCacheService_get(vrt::Args& a, py::handle self, py::handle key, py::handle clazz) {
    // A missing key reads as None, and that None is returned whether or not clazz was given.
    py::object value = vrt::call_method(client(self), VRT_ID(get), {key});
    if (value.is_none()) return py::none();
    // Without a truthy clazz the stored string is returned exactly as the client read it.
    if (!vrt::truthy(clazz)) return value;
    // With a clazz the stored text must be a JSON object. json.loads gives a dict whose keys
    // become keyword arguments: '{"id": 1}' with clazz=C gives C(id=1).
    py::object loaded = vrt::call_method(a.global(VRT_ID(json)), VRT_ID(loads), {value});
    return vrt::call_kwargs(clazz, {}, loaded);  // clazz(**loaded)
}

// def delete(self, key: str) -> None
static py::object RedisCacheService_delete(vrt::Args& a, py::handle self, py::handle key) {
    // The client's reply is discarded, so deleting a key that does not exist passes silently.
    vrt::call_method(client(self), VRT_ID(delete), {key});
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
    py::object optional_str = vrt::or_none(str);
    py::object optional_int = vrt::or_none(int_);
    py::object optional_type_T = vrt::or_none(m.get("Type")[T]);
    py::object optional_T = vrt::or_none(T);

    // Subclassing CacheService lets build_key be inherited unchanged. The three storage methods
    // are replaced below.
    vrt::ClassBuilder c(m, "RedisCacheService", {m.get("CacheService")});
    // star() makes every setting keyword-only, so RedisCacheService("localhost") raises TypeError.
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
