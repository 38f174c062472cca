// vesk_core.logger.ner_pii_logger_handler: a logging handler that sends each
// record's formatted message to a named-entity masking service over HTTP and
// rewrites the record, in place, with the text the service returns (or with
// the formatted message itself when the exchange fails).
//
// The HTTP client logs records of its own while a request is under way; when
// those reach the handler that is making the request (for instance a handler
// on the root logger with debug records enabled), they pass through untouched
// instead of starting a further request each.
//
// One exchange (connect, send, read) has three seconds in all. The client's
// time-out bounds the connection and each read on its own, so a server that
// sends its reply slowly (the status line and headers, the size lines of a
// chunked body, the body itself, compressed data that decodes to nothing)
// could otherwise hold the logging call indefinitely. The exchange therefore
// runs under a watch (deadline.h): the sockets the client connects on the
// calling thread during the exchange are shut down at the deadline. An
// exchange whose deadline passed has failed, whatever the client made of the
// shut connection. A client that reaches the service without connecting a
// socket on the calling thread (a host's own pooled session, say), or a
// process where the watch cannot be kept, is bounded per read by the
// client's time-out and, for the body, by the reading below.
//
// For the exchange, the calling thread lets go of the handler's lock (which
// logging holds around emit): what emit does touches its own record alone,
// so other threads' records need not queue behind a slow service.
//
// The body is read here, piece by piece, against the deadline: before each
// piece the socket's time-out is set to the time that is left, and a piece
// of data takes at most one receive. A reply that grows past what a masked
// copy of the message could need (reply_limit) is a failed exchange, as is
// one whose JSON the interpreter cannot decode within its limits (nested too
// deep, too big, an integer with more digits than it converts).
#include "runtime/runtime.h"
#include "vesk_core/logger/deadline.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace vesk_core::logger::ner_pii_logger_handler {

constexpr int kTimeoutSeconds = 3;
constexpr Py_ssize_t kReadSize = 64 * 1024;

static const char* const kNerLoggerHandlerDoc = R"(Log handler that has a NER masking service mask personal data in place.

While pii_ner_process_enabled is true and api_url is set, each record's
formatted message is posted to api_url and replaced by the member api_field
of the reply (the message itself when the exchange fails); its args are
emptied.)";

static const char* const kProcessMessageUsingNerDoc =
    R"(Return the masking service's text for message, or message when the exchange fails.)";

static const char* const kEmitDoc = R"(Replace the record's message by the service's masking of its formatted text.)";

static const char* const kInitNerPiiLoggingHandlerDoc = R"(Add a new NerLoggerHandler to the named logger.)";

// ---------------------------------------------------------------------------
// The handler's own requests.

namespace {

// The handlers with a request under way on this thread: a list in the
// thread's state dict, invisible to Python code. Null when there is none
// and `create` is false.
py::object requesting(bool create) {
    PyObject* state = PyThreadState_GetDict();
    if (!state) {
        if (create) vrt::raise(PyExc_RuntimeError, "no thread state to note the request in");
        return {};
    }
    py::handle key = VRT_STR("vesk_core.logger.ner_pii_logger_handler:requesting");
    if (vrt::contains(state, key)) {
        py::object list = vrt::getitem(state, key);
        if (PyList_CheckExact(list.ptr())) return list;
    }
    if (!create) return {};
    py::list fresh;
    vrt::setitem(state, key, fresh);
    return std::move(fresh);
}

bool is_requesting(py::handle handler) {
    py::object list = requesting(false);
    if (!list) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); i++)
        if (PyList_GET_ITEM(list.ptr(), i) == handler.ptr()) return true;
    return false;
}

// Notes a handler's request for the scope, on every way out.
class Request {
public:
    explicit Request(py::handle handler) : list_(requesting(true)), handler_(handler) {
        vrt::ok(PyList_Append(list_.ptr(), handler.ptr()));
    }
    ~Request() {
        for (Py_ssize_t i = PyList_GET_SIZE(list_.ptr()); i-- > 0;) {
            if (PyList_GET_ITEM(list_.ptr(), i) == handler_.ptr()) {
                PyList_SetSlice(list_.ptr(), i, i + 1, nullptr);  // an index in range: cannot fail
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

// ---------------------------------------------------------------------------
// The exchange.

// Lets go of the handler's lock, when the calling thread holds it, until
// restore() (or the end of the scope).
class LockReleased {
public:
    explicit LockReleased(py::handle handler) {
        py::object lock = vrt::getattr_or_null(handler, VRT_ID(lock));
        if (!lock || lock.is_none()) return;
        // A lock of the threading module's kind (the handler's own RLock).
        if (!vrt::hasattr(lock, VRT_ID(_is_owned)) || !vrt::hasattr(lock, VRT_ID(_release_save)) ||
            !vrt::hasattr(lock, VRT_ID(_acquire_restore)))
            return;
        if (!vrt::truthy(vrt::call_method(lock, VRT_ID(_is_owned)))) return;
        saved_ = vrt::call_method(lock, VRT_ID(_release_save));
        lock_ = std::move(lock);
    }
    void restore() {
        if (!saved_) return;
        py::object saved = std::move(saved_);
        vrt::call_method(lock_, VRT_ID(_acquire_restore), {saved});
    }
    ~LockReleased() {
        if (!saved_ || !PyGILState_Check()) return;
        // The error pending here, if any, is kept; one of restoring is dropped.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            restore();
        } catch (...) {
            vrt::caught();
        }
        PyErr_Restore(type, value, traceback);
    }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    py::object lock_, saved_;
};

// Closes the reply on every way out (a stand-in reply may have no close);
// what closing raises is dropped.
class Reply {
public:
    explicit Reply(py::object response) : response_(std::move(response)) {}
    ~Reply() {
        try {
            if (vrt::hasattr(response_, VRT_ID(close))) vrt::call_method(response_, VRT_ID(close));
        } catch (...) {
            vrt::caught();
        }
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    py::handle get() const { return response_; }

private:
    py::object response_;
};

// The most reply bytes (after any content decoding) worth reading for a
// message: 16 bytes per code point
// of the message, plus 64 KiB. In a masked copy each kept character takes
// at most 12 bytes of JSON (outside the BMP, two \uXXXX escapes), and each
// placeholder ("<EMAIL_ADDRESS>", even with its brackets escaped) fewer
// than 6 bytes per character of the e-mail address, number or phone number
// it replaces; the 64 KiB are for the reply object's framing, members of
// its own and the placeholders of short messages.
Py_ssize_t reply_limit(py::handle message) {
    constexpr Py_ssize_t per_code_point = 16, slack = 64 * 1024;
    py::object text = PyUnicode_Check(message.ptr()) ? vrt::borrow(message.ptr())
                                                     : vrt::check(PyObject_Str(message.ptr()));
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (length > (PY_SSIZE_T_MAX - slack) / per_code_point) return PY_SSIZE_T_MAX - 1;
    return length * per_code_point + slack;
}

// The reply's body, read from the client's raw stream by the deadline; a
// null object when the deadline passes or the body outgrows `limit`.
py::object read_body(py::handle raw, Py_ssize_t limit, Clock::time_point deadline) {
    // The socket of the connection the body arrives on, while it is open.
    py::object sock;
    if (py::object connection = vrt::getattr_or_null(raw, VRT_ID(connection)); connection && !connection.is_none())
        sock = vrt::getattr_or_null(connection, VRT_ID(sock));
    // read1 takes at most one receive; a stream without it (an older urllib3)
    // is read with read, which may wait for a whole piece.
    PyObject* read = vrt::hasattr(raw, VRT_ID(read1)) ? VRT_ID(read1) : VRT_ID(read);
    std::string body;
    py::object decode = py::bool_(true);
    for (;;) {
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) return {};
        if (sock && !sock.is_none()) {
            try {
                vrt::call_method(sock, VRT_ID(settimeout), {py::float_(left)});
            } catch (...) {
                vrt::caught(PyExc_OSError);  // closed under us: the next read reports the end
            }
        }
        // One byte past the limit tells that it was passed.
        Py_ssize_t want = std::min<Py_ssize_t>(kReadSize, limit + 1 - static_cast<Py_ssize_t>(body.size()));
        py::object piece = vrt::call_method_kw(raw, read, {py::int_(want)}, {{"decode_content", decode}});
        if (!PyBytes_Check(piece.ptr()))
            vrt::raisef(PyExc_TypeError, "the reply stream gave %s, not bytes", Py_TYPE(piece.ptr())->tp_name);
        Py_ssize_t size = PyBytes_GET_SIZE(piece.ptr());
        if (size == 0) break;
        if (size > limit - static_cast<Py_ssize_t>(body.size())) return {};
        body.append(PyBytes_AS_STRING(piece.ptr()), static_cast<size_t>(size));
    }
    return vrt::check(PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
}

}  // namespace

// ---------------------------------------------------------------------------
// class NerLoggerHandler(logging.Handler)

// def __init__(self, api_url: str, api_field: str, pii_ner_process_enabled: bool = False)
static py::object NerLoggerHandler___init__(vrt::Args& a, py::handle self, py::handle api_url, py::handle api_field,
                                            py::handle pii_ner_process_enabled) {
    vrt::call_method(a.super(self), VRT_ID(__init__));
    vrt::setattr(self, VRT_ID(api_url), api_url);
    vrt::setattr(self, VRT_ID(api_field), api_field);
    vrt::setattr(self, VRT_ID(pii_ner_process_enabled), pii_ner_process_enabled);
    return py::none();
}

// def process_message_using_ner(self, message: str) -> str
static py::object NerLoggerHandler_process_message_using_ner(vrt::Args& a, py::handle self, py::handle message) {
    py::dict payload;
    vrt::setitem(payload, VRT_ID(text), message);
    py::list entities;
    for (const char* entity : {"EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"}) entities.append(py::str(entity));
    vrt::setitem(payload, VRT_ID(entities), entities);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(kTimeoutSeconds);
    LockReleased unlocked(self);
    Watch watch(deadline);
    try {
        Request request(self);
        py::object post = vrt::getattr(a.global(VRT_ID(requests)), VRT_ID(post));
        py::object url = vrt::getattr(self, VRT_ID(api_url));
        Reply reply(vrt::call_kw(post, {url}, {{"json", payload}, {"timeout", py::int_(kTimeoutSeconds)},
                                               {"stream", py::bool_(true)}}));
        py::handle response = reply.get();
        vrt::call_method(response, VRT_ID(raise_for_status));
        // The body, read here within the deadline and the limit, is left
        // where the reply's json() finds it; a stand-in reply without a raw
        // stream parses its own.
        py::object raw = vrt::getattr_or_null(response, VRT_ID(raw));
        if (raw && !raw.is_none()) {
            py::object body;
            try {
                body = read_body(raw, reply_limit(message), deadline);
            } catch (...) {
                vrt::Error e = vrt::caught();
                // The stream's own errors (a broken connection, a read
                // time-out, a bad encoding), which the client's reading
                // would have turned into its request errors.
                py::object stream_errors = vrt::check(PyImport_ImportModule("urllib3.exceptions"));
                if (!e.matches(vrt::getattr(stream_errors, VRT_ID(HTTPError)))) e.raise();
                return vrt::borrow(message.ptr());
            }
            // Cut at the deadline: what the client read before the shut
            // connection's end is not the whole reply.
            if (!body || watch.expired()) return vrt::borrow(message.ptr());
            vrt::setattr(response, VRT_ID(_content), body);
        }
        py::object data;
        try {
            data = vrt::call_method(response, VRT_ID(json));
        } catch (...) {
            vrt::Error e = vrt::caught();
            // A reply that cannot be decoded: not JSON, text the declared
            // encoding cannot read, an integer longer than the interpreter
            // converts, nesting deeper than its recursion limit, a value too
            // big for its memory. (The client's own decoding error is a
            // ValueError too.)
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError) && !e.matches(PyExc_MemoryError))
                e.raise();
            return vrt::borrow(message.ptr());
        }
        // A reply that is not a JSON object (a list, a number, a text) holds
        // no masked text: the exchange failed.
        if (!PyDict_Check(data.ptr())) return vrt::borrow(message.ptr());
        py::object get = vrt::getattr(data, VRT_ID(get));
        return vrt::call(get, {vrt::getattr(self, VRT_ID(api_field)), message});
    } catch (...) {
        vrt::Error e = vrt::caught();
        // Whatever the client made of a connection shut at the deadline.
        if (watch.expired()) return vrt::borrow(message.ptr());
        py::object exceptions = vrt::getattr(a.global(VRT_ID(requests)), VRT_ID(exceptions));
        if (!e.matches(vrt::getattr(exceptions, VRT_ID(RequestException)))) e.raise();
        return vrt::borrow(message.ptr());
    }
}

// def emit(self, record: LogRecord)
static py::object NerLoggerHandler_emit(vrt::Args& a, py::handle self, py::handle record) {
    if (!vrt::truthy(vrt::getattr(self, VRT_ID(pii_ner_process_enabled)))) return py::none();
    if (!vrt::truthy(vrt::getattr(self, VRT_ID(api_url)))) return py::none();
    // A record logged while this handler's own request is under way.
    if (is_requesting(self)) return py::none();
    py::object message = vrt::call_method(record, VRT_ID(getMessage));
    py::object masked = vrt::call_method(self, VRT_ID(process_message_using_ner), {message});
    vrt::setattr(record, VRT_ID(msg), masked);
    vrt::setattr(record, VRT_ID(args), py::make_tuple());
    return py::none();
}

// ---------------------------------------------------------------------------
// Set-up.

// def init_ner_pii_logging_handler(logger_name: str, api_url: str, api_field: str,
//        pii_ner_process_enabled: bool = False) -> None
static py::object init_ner_pii_logging_handler(vrt::Args& a, py::handle logger_name, py::handle api_url,
                                               py::handle api_field, py::handle pii_ner_process_enabled) {
    py::object handler = vrt::call(a.global(VRT_ID(NerLoggerHandler)), {api_url, api_field, pii_ner_process_enabled});
    py::object logger = vrt::call_method(a.global(VRT_ID(logging)), VRT_ID(getLogger), {logger_name});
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
    vrt::ClassBuilder c(m, "NerLoggerHandler", {vrt::getattr(logging, VRT_ID(Handler))}, kNerLoggerHandlerDoc);
    c.def("__init__", {.params = {vrt::arg("self"), vrt::arg("api_url", str), vrt::arg("api_field", str),
                                  vrt::arg("pii_ner_process_enabled", boolean, no)},
                       .body = NerLoggerHandler___init__});
    c.def("process_message_using_ner", {.params = {vrt::arg("self"), vrt::arg("message", str)},
                                        .returns = str,
                                        .body = NerLoggerHandler_process_message_using_ner,
                                        .doc = kProcessMessageUsingNerDoc});
    c.def("emit", {.params = {vrt::arg("self"), vrt::arg("record", vrt::getattr(logging, VRT_ID(LogRecord)))},
                   .body = NerLoggerHandler_emit,
                   .doc = kEmitDoc});
    c.create();

    m.def({.qualname = "init_ner_pii_logging_handler",
           .params = {vrt::arg("logger_name", str), vrt::arg("api_url", str), vrt::arg("api_field", str),
                      vrt::arg("pii_ner_process_enabled", boolean, no)},
           .returns = py::none(),
           .body = init_ner_pii_logging_handler,
           .doc = kInitNerPiiLoggingHandlerDoc});
}

}  // namespace vesk_core::logger::ner_pii_logger_handler
