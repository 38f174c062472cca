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
// time-out bounds the connection and each read on its own, so a reply that
// trickles in (a slow status line or headers, slow size lines of a chunked
// body, compressed data that decodes to nothing) could hold the logging call
// indefinitely. The exchange therefore runs on a worker thread of its own,
// and the logging call waits for its outcome until the deadline and no
// longer: past it the message stays as formatted and whatever the worker
// makes of the reply later is dropped. While it waits, the caller lets go of
// the handler's lock, so the client's own records from the worker, and other
// threads' records, are not held behind it. At most kMaxWorkers exchanges
// run at once in a process; a call that finds them all busy waits for one,
// again no longer than its deadline. A worker that outlives its deadline
// while the body is read has the connection shut under it; one that a
// server holds before the body (a status line one byte at a time) lasts as
// long as the server goes on, under the client's per-read time-out, and
// keeps its place among the kMaxWorkers meanwhile. Workers are daemon
// threads: they never hold up the interpreter's exit.
//
// The worker reads the reply's body itself, piece by piece, against the
// deadline: before each piece the socket's time-out is set to the time that
// is left, and a piece of data takes at most one receive. A reply that is
// not complete by the deadline, or that grows past what a masked copy of the
// message could need (reply_limit), is a failed exchange, as is one whose
// JSON the interpreter cannot decode within its limits (nested too deep, too
// big).
#include "runtime/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <mutex>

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
        // A daemon thread that the interpreter ends at exit unwinds without it.
        if (!PyGILState_Check()) return;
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

using Clock = std::chrono::steady_clock;

constexpr int kTimeoutSeconds = 3;
constexpr Py_ssize_t kReadSize = 64 * 1024;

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

// Closes the reply on every way out (a stand-in reply may have no close).
class Reply {
public:
    explicit Reply(py::object response) : response_(std::move(response)) {}
    ~Reply() {
        if (!PyGILState_Check()) return;
        try {
            if (vrt::hasattr(response_, VRT_ID(close))) vrt::call_method(response_, VRT_ID(close));
        } catch (...) {
            PyErr_Clear();
        }
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    py::handle get() const { return response_; }

private:
    py::object response_;
};

// The most exchanges under way at once in a process.
constexpr int kMaxWorkers = 8;

// The places for workers: taken by the caller before it starts one, given
// back by the worker when it ends.
struct Places {
    std::mutex mutex;
    std::condition_variable freed;
    int busy = 0;

    // Called without the interpreter.
    bool take(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!freed.wait_until(lock, deadline, [this] { return busy < kMaxWorkers; })) return false;
        busy++;
        return true;
    }
    void give() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            busy--;
        }
        freed.notify_one();
    }
};

// This process's places (with the interpreter). A child made by fork starts
// with places of its own: the parent's workers do not run in it, and the
// parent's mutex may have been held by one of them at the fork.
Places* places() {
    static Places* current = nullptr;
    static pid_t owner = 0;
    if (!current || owner != getpid()) {
        current = new Places;  // a parent's places are left as they were
        owner = getpid();
    }
    return current;
}

// One exchange, shared by the logging call and its worker (through a
// capsule: whichever lets go of it last frees it, with the interpreter).
struct Exchange {
    py::object handler, message, payload;
    py::object marks;  // the handlers with a request under way on the calling thread
    Clock::time_point deadline;
    Places* places = nullptr;
    // Set by the worker when it is done: the service's text, or the error.
    py::object result, error;
    // A socket on the connection the reply's body arrives on, while the
    // worker reads it: the caller shuts it when it gives up (watch()).
    py::object sock;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

constexpr const char* kExchangeCapsule = "vesk_core.logger.ner_pii_logger_handler.exchange";

void free_exchange(PyObject* capsule) {
    delete static_cast<Exchange*>(PyCapsule_GetPointer(capsule, kExchangeCapsule));
}

// Gives the caller a socket to shut when it gives up on the exchange: a
// duplicate of the stream's descriptor (shutting it shuts the connection,
// whatever object reads it: a reply that closes its connection has left it
// to the stream alone), closed by the worker when it is done, so the
// descriptor cannot be reused in between. A stream without a descriptor
// (a stand-in) is not watched.
void watch(Exchange& exchange, py::handle raw) {
    if (!vrt::hasattr(raw, VRT_ID(fileno))) return;
    try {
        py::object fd = vrt::call_method(raw, VRT_ID(fileno));
        py::object os = vrt::check(PyImport_ImportModule("os"));
        py::object copy = vrt::call_method(os, VRT_ID(dup), {fd});
        py::object socket = vrt::check(PyImport_ImportModule("socket"));
        try {
            exchange.sock = vrt::call_kw(vrt::getattr(socket, VRT_ID(socket)), {}, {{"fileno", copy}});
        } catch (py::error_already_set&) {
            vrt::call_method(os, VRT_ID(close), {copy});
            throw;
        }
    } catch (py::error_already_set& e) {
        // No descriptor (closed already, not a socket): nothing to shut.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Closes the watched socket (with the interpreter).
void unwatch(Exchange& exchange) {
    py::object sock = std::move(exchange.sock);
    if (!sock) return;
    try {
        vrt::call_method(sock, VRT_ID(close));
    } catch (py::error_already_set&) {
    }
}

// The reply's body, read from the client's raw stream by the deadline; a
// null object when the deadline passes or the body outgrows `limit`.
py::object read_body(Exchange& exchange, py::handle raw, Py_ssize_t limit) {
    Clock::time_point deadline = exchange.deadline;
    // The socket of the connection the body arrives on, while it is open.
    py::object sock;
    if (py::object connection = vrt::getattr_or_null(raw, VRT_ID(connection)); connection && !connection.is_none())
        sock = vrt::getattr_or_null(connection, VRT_ID(sock));
    watch(exchange, raw);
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
            } catch (py::error_already_set& e) {
                // Closed under us: the next read reports the end.
                if (!e.matches(PyExc_OSError)) throw;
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

// def __init__(self, api_url: str, api_field: str, pii_ner_process_enabled: bool = False)
static py::object NerLoggerHandler___init__(vrt::Args& a) {
    py::handle self = a[0];
    vrt::call_method(a.super(self), VRT_ID(__init__));
    vrt::setattr(self, VRT_ID(api_url), a[1]);
    vrt::setattr(self, VRT_ID(api_field), a[2]);
    vrt::setattr(self, VRT_ID(pii_ner_process_enabled), a[3]);
    return py::none();
}

// The exchange proper, on the worker's thread: the service's text for the
// message, or the message itself when the exchange fails.
py::object exchange_text(vrt::Args& a, Exchange& exchange) {
    py::handle self = exchange.handler, message = exchange.message;
    try {
        py::object post = vrt::getattr(a.global(VRT_ID(requests)), VRT_ID(post));
        py::object url = vrt::getattr(self, VRT_ID(api_url));
        Reply reply(vrt::call_kw(post, {url}, {{"json", exchange.payload}, {"timeout", py::int_(kTimeoutSeconds)},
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
                body = read_body(exchange, raw, reply_limit(message));
            } catch (py::error_already_set& e) {
                // The stream's own errors (a broken connection, a read
                // time-out, a bad encoding), which the client's reading
                // would have turned into its request errors.
                py::object stream_errors = vrt::check(PyImport_ImportModule("urllib3.exceptions"));
                if (e.matches(vrt::getattr(stream_errors, VRT_ID(HTTPError)))) return vrt::borrow(message.ptr());
                throw;
            }
            if (!body) return vrt::borrow(message.ptr());
            vrt::setattr(response, VRT_ID(_content), body);
        }
        py::object data;
        try {
            data = vrt::call_method(response, VRT_ID(json));
        } catch (py::error_already_set& e) {
            // Nested deeper than the interpreter's recursion limit, or too big
            // for its memory: a reply that cannot be decoded.
            if (e.matches(PyExc_RecursionError) || e.matches(PyExc_MemoryError)) return vrt::borrow(message.ptr());
            throw;
        }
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

// Runs the exchange with the handler noted as requesting on this thread, so
// that the client's records logged here pass through it. A worker's thread
// also notes the handlers the calling thread was making requests for.
void run_exchange(vrt::Args& a, Exchange& exchange, bool worker) {
    try {
        if (worker) {
            PyObject* list = requesting(true);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(exchange.marks.ptr()); i++)
                if (PyList_Append(list, PyTuple_GET_ITEM(exchange.marks.ptr(), i)) < 0) vrt::throw_error();
        }
        Request request(exchange.handler);
        exchange.result = exchange_text(a, exchange);
    } catch (py::error_already_set& e) {
        exchange.error = vrt::exception_value(e);
    }
    unwatch(exchange);
}

// The worker's thread: def exchange(state) -> None
static py::object exchange_worker(vrt::Args& a) {
    auto* exchange = static_cast<Exchange*>(PyCapsule_GetPointer(a[0].ptr(), kExchangeCapsule));
    if (!exchange) vrt::throw_error();
    // The place is given back and the caller told on every way out, even when
    // the interpreter ends this thread at exit (neither needs it).
    struct Done {
        Exchange* exchange;
        ~Done() {
            exchange->places->give();
            {
                std::lock_guard<std::mutex> lock(exchange->mutex);
                exchange->done = true;
            }
            exchange->finished.notify_all();
        }
    } done{exchange};
    try {
        run_exchange(a, *exchange, true);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        vrt::translate_exception();
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback && value) PyException_SetTraceback(value, traceback);
        exchange->error = vrt::steal(value);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
    }
    return py::none();
}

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
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            restore();
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, traceback);
    }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    py::object lock_, saved_;
};

}  // namespace

// def process_message_using_ner(self, message: str) -> str
static py::object NerLoggerHandler_process_message_using_ner(vrt::Args& a) {
    py::handle self = a[0], message = a[1];
    py::dict payload;
    vrt::setitem(payload, VRT_ID(text), message);
    py::list entities;
    for (const char* entity : {"EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"}) entities.append(py::str(entity));
    vrt::setitem(payload, VRT_ID(entities), entities);

    auto* exchange = new Exchange;
    py::object capsule = vrt::steal(PyCapsule_New(exchange, kExchangeCapsule, free_exchange));
    if (!capsule) {
        delete exchange;
        vrt::throw_error();
    }
    exchange->deadline = Clock::now() + std::chrono::seconds(kTimeoutSeconds);
    exchange->handler = vrt::borrow(self.ptr());
    exchange->message = vrt::borrow(message.ptr());
    exchange->payload = payload;
    PyObject* marks = requesting(false);
    exchange->marks = vrt::check(marks ? PyList_AsTuple(marks) : PyTuple_New(0));
    exchange->places = places();

    LockReleased unlocked(self);
    bool placed;
    Py_BEGIN_ALLOW_THREADS
    placed = exchange->places->take(exchange->deadline);
    Py_END_ALLOW_THREADS
    if (!placed) {
        unlocked.restore();
        return vrt::borrow(message.ptr());
    }
    bool started = false;
    try {
        py::object threading = vrt::check(PyImport_ImportModule("threading"));
        py::dict options;
        vrt::setitem(options, VRT_ID(target), vrt::closure(a));
        vrt::setitem(options, VRT_ID(args), py::make_tuple(capsule));
        vrt::setitem(options, VRT_ID(name), py::str("NerLoggerHandler exchange"));
        vrt::setitem(options, VRT_ID(daemon), py::bool_(true));
        py::object thread = vrt::call_kwargs(vrt::getattr(threading, VRT_ID(Thread)), {}, options);
        vrt::call_method(thread, VRT_ID(start));
        started = true;
    } catch (py::error_already_set& e) {
        // No thread to be had (the interpreter is shutting down, or out of
        // threads): the exchange runs here, bounded as its body read is.
        if (!e.matches(PyExc_RuntimeError)) {
            exchange->places->give();
            throw;
        }
    }
    if (!started) {
        struct Give {
            Places* places;
            ~Give() { places->give(); }
        } give{exchange->places};
        run_exchange(a, *exchange, false);
        exchange->done = true;
    }
    bool done;
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock<std::mutex> lock(exchange->mutex);
        done = exchange->finished.wait_until(lock, exchange->deadline, [exchange] { return exchange->done; });
    }
    Py_END_ALLOW_THREADS
    if (!done) {
        // Given up: the worker's reading ends with the connection, and what
        // it makes of the reply is dropped.
        if (exchange->sock) {
            try {
                vrt::call_method(exchange->sock, VRT_ID(shutdown), {py::int_(2)});
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
        unlocked.restore();
        return vrt::borrow(message.ptr());
    }
    unlocked.restore();
    if (exchange->error) vrt::raise_instance(exchange->error);
    return exchange->result;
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
    py::object process = c.def("process_message_using_ner",
          {.params = {vrt::arg("self"), vrt::arg("message", str)},
           .returns = str,
           .body = NerLoggerHandler_process_message_using_ner,
           .doc = "Return the masking service's text for message, or message when the exchange fails."});
    c.def("emit", {.params = {vrt::arg("self"), vrt::arg("record", vrt::getattr(logging, VRT_ID(LogRecord)))},
                   .body = NerLoggerHandler_emit,
                   .doc = "Replace the record's message by the service's masking of its formatted text."});
    c.create();
    // The function each exchange's worker thread runs.
    vrt::set_closure(process,
                     vrt::make_function(m.globals, {.qualname = "NerLoggerHandler.process_message_using_ner.<locals>.exchange",
                                                    .params = {vrt::arg("state")},
                                                    .body = exchange_worker}));

    m.def({.qualname = "init_ner_pii_logging_handler",
           .params = {vrt::arg("logger_name", str), vrt::arg("api_url", str), vrt::arg("api_field", str),
                      vrt::arg("pii_ner_process_enabled", boolean, no)},
           .returns = py::none(),
           .body = init_ner_pii_logging_handler,
           .doc = "Add a new NerLoggerHandler to the named logger."});
}

}  // namespace vesk_core::logger::ner_pii_logger_handler
