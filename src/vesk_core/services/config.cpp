// vesk_core.services.config: typed read access to the process environment.
// Every call reads os.environ afresh through the module's `os` global.
#include "runtime/runtime.h"

#include <vector>

namespace vesk_core::services::config {

// What os.environ.get(key) runs through, pinned as the module found it: the
// `os` global and os.environ, and, when that is the process environment's own
// mapping (an os._Environ), the methods the call takes on its class (get,
// then __getitem__) and the encoder and decoder the object holds. While every
// one of them stands, the mapping's storage (a dict of bytes) is read here
// directly, exactly as those methods would read it: the key encoded with the
// filesystem encoding and surrogateescape, the value decoded the same way.
// Once any is patched (a get on the object, a method of the class, another
// mapping put in its place), os.environ.get is called as bound then.
struct Environ {
    vrt::Standard environ;  // the `os` global and os.environ
    vrt::Standard reads;    // get, __getitem__, encodekey and decodevalue, as os.environ finds them
    bool process_mapping;   // os.environ was an os._Environ at import (`reads` is pinned)
};

static const char* fs_encoding() {
    return Py_FileSystemDefaultEncoding ? Py_FileSystemDefaultEncoding : "utf-8";
}

// os.environ.get(key[, default])
static py::object environ_get(vrt::Args& a, py::handle key, py::handle default_value = py::handle()) {
    const Environ& pins = vrt::closure<Environ>(a);
    if (pins.process_mapping && PyUnicode_CheckExact(key.ptr()) && pins.environ.holds() &&
        pins.reads.holds(pins.environ.value())) {
        py::object data = vrt::getattr(pins.environ.value(), VRT_ID(_data));
        if (PyDict_CheckExact(data.ptr())) {
            py::object encoded = vrt::check(
                PyUnicode_AsEncodedString(key.ptr(), fs_encoding(), "surrogateescape"));
            PyObject* raw = PyDict_GetItemWithError(data.ptr(), encoded.ptr());
            if (raw && PyBytes_CheckExact(raw)) {
                return vrt::check(PyUnicode_Decode(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw),
                                                   fs_encoding(), "surrogateescape"));
            }
            if (PyErr_Occurred()) vrt::throw_error();
            if (!raw) return default_value ? vrt::borrow(default_value.ptr()) : py::none();
        }
    }
    py::object environ = vrt::getattr(a.global(VRT_ID(os)), VRT_ID(environ));
    if (default_value) return vrt::call_method(environ, VRT_ID(get), {key, default_value});
    return vrt::call_method(environ, VRT_ID(get), {key});
}

// Converts with int() or float(); a ValueError gives the default.
static py::object convert_or_default(vrt::Args& a, py::handle key, py::handle default_value,
                                     PyObject* (*convert)(PyObject*)) {
    py::object value = environ_get(a, key);
    if (value.is_none()) return vrt::borrow(default_value.ptr());
    PyObject* result = convert(value.ptr());
    if (result) return vrt::steal(result);
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return vrt::borrow(default_value.ptr());
    }
    vrt::throw_error();
}

static bool equals_any(py::handle text, std::initializer_list<const char*> words) {
    if (PyUnicode_CheckExact(text.ptr())) {
        for (const char* w : words)
            if (PyUnicode_CompareWithASCIIString(text.ptr(), w) == 0) return true;
        return false;
    }
    for (const char* w : words)
        if (vrt::equals(text, py::str(w))) return true;
    return false;
}

// def get_string(key: str, default: Optional[str] = None) -> Optional[str]
static py::object ConfigService_get_string(vrt::Args& a, py::handle key, py::handle default_) {
    return environ_get(a, key, default_);
}

// def get_int(key: str, default: Optional[int] = None) -> Optional[int]
static py::object ConfigService_get_int(vrt::Args& a, py::handle key, py::handle default_) {
    return convert_or_default(a, key, default_, PyNumber_Long);
}

// def get_float(key: str, default: Optional[float] = None) -> Optional[float]
static py::object ConfigService_get_float(vrt::Args& a, py::handle key, py::handle default_) {
    return convert_or_default(a, key, default_, PyNumber_Float);
}

// def get_bool(key: str, default: Optional[bool] = None) -> Optional[bool]
static py::object ConfigService_get_bool(vrt::Args& a, py::handle key, py::handle default_) {
    py::object value = environ_get(a, key);
    if (value.is_none()) return vrt::borrow(default_.ptr());
    py::object lowered = vrt::call_method(value, VRT_ID(lower));
    if (equals_any(lowered, {"true", "yes", "1", "on"})) return py::bool_(true);
    if (equals_any(lowered, {"false", "no", "0", "off"})) return py::bool_(false);
    return vrt::borrow(default_.ptr());
}

// def get_list(key: str, separator: str = ',', default: Optional[list[str]] = None) -> Optional[list[str]]
static py::object ConfigService_get_list(vrt::Args& a, py::handle key, py::handle separator, py::handle default_) {
    py::object value = environ_get(a, key);
    if (value.is_none()) return vrt::borrow(default_.ptr());
    py::object pieces;
    if (PyUnicode_CheckExact(value.ptr()) && PyUnicode_CheckExact(separator.ptr())) {
        pieces = vrt::check(PyUnicode_Split(value.ptr(), separator.ptr(), -1));
    } else {
        pieces = vrt::check(PySequence_List(vrt::call_method(value, VRT_ID(split), {separator}).ptr()));
    }
    Py_ssize_t n = PyList_GET_SIZE(pieces.ptr());
    py::list result(n);
    for (Py_ssize_t i = 0; i < n; i++) {
        py::object piece = vrt::call_method(PyList_GET_ITEM(pieces.ptr(), i), VRT_ID(strip));
        PyList_SET_ITEM(result.ptr(), i, piece.release().ptr());
    }
    return result;
}

// def require(key: str) -> str
static py::object ConfigService_require(vrt::Args& a, py::handle key) {
    py::object value = environ_get(a, key);
    if (value.is_none()) {
        vrt::raisef(PyExc_ValueError, "Required environment variable %U is not set", vrt::format(key).ptr());
    }
    return value;
}

// def require_as(key: str, type_: Type[U]) -> U
static py::object ConfigService_require_as(vrt::Args& a, py::handle key, py::handle type_) {
    py::object config_service = a.global(VRT_ID(ConfigService));
    py::object value = vrt::call_method(config_service, VRT_ID(require), {key});
    try {
        if (vrt::equals(type_, reinterpret_cast<PyObject*>(&PyBool_Type))) {
            py::object result = vrt::call_method(config_service, VRT_ID(get_bool), {key});
            if (result.is_none()) vrt::raise_instance(vrt::call(PyExc_ValueError, {}));
            return result;
        }
        return vrt::call(type_, {value});
    } catch (...) {
        vrt::Error cause = vrt::caught(PyExc_ValueError);
        // The message is made inside the handler: an error of making it (a
        // type_ without __name__) has the caught ValueError as its context.
        py::object message;
        vrt::while_handling(cause.value(), [&] {
            py::object shown_key = vrt::format(key);
            py::object type_name = vrt::format(vrt::getattr(type_, VRT_ID(__name__)));
            message = vrt::concat(
                {py::str("Environment variable "), shown_key, py::str(" cannot be converted to "), type_name});
        });
        vrt::raise_from(vrt::call(PyExc_ValueError, {message}), cause.value());
    }
}

void exec(vrt::Module& m) {
    m.import("os");
    m.from_import("typing", {"Optional", "Type", "TypeVar", "cast"});
    py::object U = m.type_var("U");

    py::object Optional = m.get("Optional");
    py::object str = vrt::builtin("str");
    py::object opt_str = Optional[str];
    py::object opt_int = Optional[vrt::builtin("int")];
    py::object opt_float = Optional[vrt::builtin("float")];
    py::object opt_bool = Optional[vrt::builtin("bool")];
    py::object list_str = vrt::builtin("list")[str];
    py::object opt_list_str = Optional[list_str];
    py::object type_U = m.get("Type")[U];

    vrt::ClassBuilder c(m, "ConfigService");
    std::vector<py::object> readers;  // the methods that read os.environ themselves
    readers.push_back(c.def("get_string", {.params = {vrt::arg("key", str), vrt::arg("default", opt_str, py::none())},
                                           .returns = opt_str,
                                           .body = ConfigService_get_string,
                                           .flags = vrt::STATIC}));
    readers.push_back(c.def("get_int", {.params = {vrt::arg("key", str), vrt::arg("default", opt_int, py::none())},
                                        .returns = opt_int,
                                        .body = ConfigService_get_int,
                                        .flags = vrt::STATIC}));
    readers.push_back(c.def("get_float", {.params = {vrt::arg("key", str), vrt::arg("default", opt_float, py::none())},
                                          .returns = opt_float,
                                          .body = ConfigService_get_float,
                                          .flags = vrt::STATIC}));
    readers.push_back(c.def("get_bool", {.params = {vrt::arg("key", str), vrt::arg("default", opt_bool, py::none())},
                                         .returns = opt_bool,
                                         .body = ConfigService_get_bool,
                                         .flags = vrt::STATIC}));
    readers.push_back(c.def("get_list", {.params = {vrt::arg("key", str), vrt::arg("separator", str, py::str(",")),
                                                    vrt::arg("default", opt_list_str, py::none())},
                                         .returns = opt_list_str,
                                         .body = ConfigService_get_list,
                                         .flags = vrt::STATIC}));
    readers.push_back(c.def("require", {.params = {vrt::arg("key", str)},
                                        .returns = str,
                                        .body = ConfigService_require,
                                        .flags = vrt::STATIC}));
    c.def("require_as", {.params = {vrt::arg("key", str), vrt::arg("type_", type_U)},
                         .returns = U,
                         .body = ConfigService_require_as,
                         .flags = vrt::STATIC});
    c.create();

    // Pinned once the module's `os` is bound.
    Environ pins{vrt::Standard::global(m, "os", VRT_ID(environ)), vrt::Standard(), false};
    py::handle environ = pins.environ.value();
    if (vrt::type_of(environ).ptr() == vrt::getattr(m.get("os"), VRT_ID(_Environ)).ptr()) {
        pins.reads = vrt::Standard::attributes(
            environ, {VRT_ID(get), VRT_ID(__getitem__), VRT_ID(encodekey), VRT_ID(decodevalue)});
        pins.process_mapping = true;
    }
    py::object boxed = vrt::box(std::move(pins));
    for (const py::object& reader : readers) vrt::set_closure(reader, boxed);
}

}  // namespace vesk_core::services::config
