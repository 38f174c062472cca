// vesk_core.logger.ner_pii_logger_handler: a logging handler that sends each
// record's formatted message to a named-entity masking service over HTTP and
// rewrites the record, in place, with the text the service returns (or with
// the formatted message itself when the exchange fails).
//
// The HTTP client logs records of its own while a request is under way; when
// those reach the handler that is making the request (for instance a handler
// on the root logger with debug records enabled), they pass through untouched
// instead of starting a further request each.
#include "runtime/runtime.h"

namespace vesk_core::logger::ner_pii_logger_handler {

namespace {

// The handlers with a request under way on this thread: a list in the
// thread's state dict, invisible to Python code.
PyObject* requesting(bool create) {
    PyObject* state = PyThreadState_GetDict();
    if (!state) {
        if (create) vrt::raise(PyExc_RuntimeError, "no thread state to note the request in");
        return nullptr;
    }
    PyObject* key = VRT_STR("vesk_core.logger.ner_pii_logger_handler:requesting");
    PyObject* list = PyDict_GetItemWithError(state, key);
    if (!list && PyErr_Occurred()) vrt::throw_error();
    if (list && PyList_CheckExact(list)) return list;
    if (!create) return nullptr;
    py::object fresh = vrt::check(PyList_New(0));
    if (PyDict_SetItem(state, key, fresh.ptr()) < 0) vrt::throw_error();
    return fresh.ptr();
}

bool is_requesting(py::handle handler) {
    PyObject* list = requesting(false);
    if (!list) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++)
        if (PyList_GET_ITEM(list, i) == handler.ptr()) return true;
    return false;
}

// Notes a handler's request for the scope, on every way out.
class Request {
public:
    explicit Request(py::handle handler) : list_(vrt::borrow(requesting(true))), handler_(handler) {
        if (PyList_Append(list_.ptr(), handler.ptr()) < 0) vrt::throw_error();
    }
    ~Request() {
        for (Py_ssize_t i = PyList_GET_SIZE(list_.ptr()); i-- > 0;) {
            if (PyList_GET_ITEM(list_.ptr(), i) == handler_.ptr()) {
                PyList_SetSlice(list_.ptr(), i, i + 1, nullptr);
                break;
            }
        }
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

private:
    py::object list_;
    py::handle handler_;
};

}  // namespace

// def __init__(self, api_url: str, api_field: str, pii_ner_process_enabled: bool = False)
static py::object NerLoggerHandler___init__(vrt::Args& a) {
    py::handle self = a[0];
    vrt::call_method(a.super(self), VRT_ID(__init__));
    vrt::setattr(self, VRT_ID(api_url), a[1]);
    vrt::setattr(self, VRT_ID(api_field), a[2]);
    vrt::setattr(self, VRT_ID(pii_ner_process_enabled), a[3]);
    return py::none();
}

// def process_message_using_ner(self, message: str) -> str
static py::object NerLoggerHandler_process_message_using_ner(vrt::Args& a) {
    py::handle self = a[0], message = a[1];
    py::dict payload;
    vrt::setitem(payload, VRT_ID(text), message);
    py::list entities;
    for (const char* entity : {"EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"}) entities.append(py::str(entity));
    vrt::setitem(payload, VRT_ID(entities), entities);
    try {
        Request request(self);
        py::object post = vrt::getattr(a.global(VRT_ID(requests)), VRT_ID(post));
        py::object url = vrt::getattr(self, VRT_ID(api_url));
        py::object response = vrt::call_kw(post, {url}, {{"json", payload}, {"timeout", py::int_(3)}});
        vrt::call_method(response, VRT_ID(raise_for_status));
        py::object data = vrt::call_method(response, VRT_ID(json));
        // A reply that is not a JSON object (a list, a number, a text) holds
        // no masked text: the exchange failed.
        if (!PyDict_Check(data.ptr())) return vrt::borrow(message.ptr());
        py::object get = vrt::getattr(data, VRT_ID(get));
        return vrt::call(get, {vrt::getattr(self, VRT_ID(api_field)), message});
    } catch (py::error_already_set& e) {
        py::object exceptions = vrt::getattr(a.global(VRT_ID(requests)), VRT_ID(exceptions));
        if (e.matches(vrt::getattr(exceptions, VRT_ID(RequestException)))) return vrt::borrow(message.ptr());
        throw;
    }
}

// def emit(self, record: logging.LogRecord)
static py::object NerLoggerHandler_emit(vrt::Args& a) {
    py::handle self = a[0], record = a[1];
    if (!vrt::truthy(vrt::getattr(self, VRT_ID(pii_ner_process_enabled)))) return py::none();
    if (!vrt::truthy(vrt::getattr(self, VRT_ID(api_url)))) return py::none();
    // A record logged while this handler's own request is under way.
    if (is_requesting(self)) return py::none();
    py::object message = vrt::call_method(record, VRT_ID(getMessage));
    py::object masked = vrt::call_method(self, VRT_ID(process_message_using_ner), {message});
    vrt::setattr(record, VRT_ID(msg), masked);
    vrt::setattr(record, VRT_ID(args), vrt::check(PyTuple_New(0)));
    return py::none();
}

// def init_ner_pii_logging_handler(logger_name: str, api_url: str, api_field: str,
//                                  pii_ner_process_enabled: bool = False) -> None
static py::object init_ner_pii_logging_handler(vrt::Args& a) {
    py::object handler = vrt::call(a.global(VRT_ID(NerLoggerHandler)), {a[1], a[2], a[3]});
    py::object logger = vrt::call_method(a.global(VRT_ID(logging)), VRT_ID(getLogger), {a[0]});
    vrt::call_method(logger, VRT_ID(addHandler), {handler});
    return py::none();
}

void exec(vrt::Module& m) {
    m.doc("Logging handler that masks personal data in log records through a NER masking service.");
    m.import("logging");
    m.import("requests");

    py::object logging = m.get("logging");
    py::object str = vrt::builtin("str"), boolean = vrt::builtin("bool");
    py::object no = py::bool_(false);
    vrt::ClassBuilder c(m, "NerLoggerHandler", {vrt::getattr(logging, VRT_ID(Handler))},
                        "Log handler that has a NER masking service mask personal data in place.\n\n"
                        "While pii_ner_process_enabled is true and api_url is set, each record's\n"
                        "formatted message is posted to api_url and replaced by the member api_field\n"
                        "of the reply (the message itself when the exchange fails); its args are\n"
                        "emptied.");
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("api_url", str), vrt::arg("api_field", str),
                                  vrt::arg("pii_ner_process_enabled", boolean, no)},
                       .body = NerLoggerHandler___init__});
    c.def("process_message_using_ner",
          {.params = {vrt::arg("self"), vrt::arg("message", str)},
           .returns = str,
           .body = NerLoggerHandler_process_message_using_ner,
           .doc = "Return the masking service's text for message, or message when the exchange fails."});
    c.def("emit", {.params = {vrt::arg("self"), vrt::arg("record", vrt::getattr(logging, VRT_ID(LogRecord)))},
                   .body = NerLoggerHandler_emit,
                   .doc = "Replace the record's message by the service's masking of its formatted text."});
    c.create();

    m.def({.qualname = "init_ner_pii_logging_handler",
           .params = {vrt::arg("logger_name", str), vrt::arg("api_url", str), vrt::arg("api_field", str),
                      vrt::arg("pii_ner_process_enabled", boolean, no)},
           .returns = py::none(),
           .body = init_ner_pii_logging_handler,
           .doc = "Add a new NerLoggerHandler to the named logger."});
}

}  // namespace vesk_core::logger::ner_pii_logger_handler
