// vesk_core.exception.base: the package's exceptions, each carrying an HTTP
// status code beside its message.
#include "runtime/runtime.h"

namespace vesk_core::exception::base {

// def __init__(self, message: str, *, status_code: int, extra_info: dict = None)
static py::object VeskException___init__(vrt::Args& a, py::handle self, py::handle message, py::handle status_code,
                                         py::handle extra_info) {
    // Only the message goes up to Exception's __init__, so str(exc) and exc.args hold just the
    // message, while status_code and extra_info live only as attributes on the instance.
    vrt::call_method(a.super(self), VRT_ID(__init__), {message});
    vrt::setattr(self, VRT_ID(status_code), status_code);
    // extra_info defaults to None, as declared in exec, and is stored as given.
    vrt::setattr(self, VRT_ID(extra_info), extra_info);
    return py::none();
}

// def __init__(self, message=<default>): super().__init__(message, status_code=Code)
template <int Code>
static py::object fixed_code__init__(vrt::Args& a, py::handle self, py::handle message) {
    // Every subclass's __init__ forwards its message and fixes status_code from the template
    // argument. For example, fixed_code__init__<404> passes status_code=404. extra_info is left to
    // the base's default of None, so callers of a subclass cannot set either one.
    vrt::call_method_kw(a.super(self), VRT_ID(__init__), {message}, {{"status_code", py::int_(Code)}});
    return py::none();
}

// One subclass built by the loop in exec: its class name, its docstring, the default for its
// message parameter and the body of its __init__.
struct Subclass {
    const char* name;
    const char* doc;
    const char* message;
    bool optional;  // message annotated `str | None` rather than `str`
    vrt::Body init;
};

void exec(vrt::Module& m) {
    py::object str = vrt::builtin("str");
    py::object optional_str = vrt::or_none(str);

    // The base must be created first, because every subclass below lists the returned class object
    // as its base.
    vrt::ClassBuilder base(m, "VeskException", {PyExc_Exception}, "Base exception.");
    // star() makes status_code and extra_info keyword-only. status_code has no default, so
    // VeskException("x") without it raises TypeError.
    base.def("__init__", {.params = {vrt::arg("self"), vrt::arg("message", str), vrt::star(),
                                     vrt::arg("status_code", vrt::builtin("int")),
                                     vrt::arg("extra_info", vrt::builtin("dict"), py::none())},
                          .body = VeskException___init__});
    py::object VeskException = base.create();

    // InvalidClientException and NotFoundException share code 404. UninitializedException alone
    // annotates its message as plain str.
    const Subclass subclasses[] = {
        {"UninitializedException", "Exception raised when database adapter is not initialized.",
         "Database adapter is not initialized.", false, fixed_code__init__<500>},
        {"UnauthorizedException", "Exception raised when user is unauthorized.", "Unauthorized", true,
         fixed_code__init__<401>},
        {"InvalidClientException", "Exception raised when client is invalid.", "Client not found", true,
         fixed_code__init__<404>},
        {"UserAlreadyExistsException", "Exception raised when user already exists.", "User already exists",
         true, fixed_code__init__<409>},
        {"NotFoundException", "Exception raised when a resource is not found.", "Not found", true,
         fixed_code__init__<404>},
    };
    // Each class's message parameter defaults to its own s.message, so a call with no arguments
    // yields, for example, "Not found" with code 404.
    for (const Subclass& s : subclasses) {
        vrt::ClassBuilder c(m, s.name, {VeskException}, s.doc);
        c.def("__init__", {.params = {vrt::arg("self"),
                                      vrt::arg("message", s.optional ? optional_str : str, py::str(s.message))},
                           .body = s.init});
        c.create();
    }
}

}  // namespace vesk_core::exception::base
