import gzip
import inspect
import io
import json
import logging
import socket
import threading
import time
import tracemalloc
import types
import zlib

import pytest
import requests

import vesk_core.logger.ner_pii_logger_handler as mod
from vesk_core.logger.ner_pii_logger_handler import NerLoggerHandler, init_ner_pii_logging_handler

ENTITIES = ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]


def record(msg, args=()):
    return logging.LogRecord("t", logging.INFO, __file__, 1, msg, args, None)


@pytest.fixture
def logger():
    """A named logger of its own, with a capturing handler, cleared afterwards."""
    log = logging.getLogger("test.ner")
    log.propagate = False
    log.setLevel(logging.DEBUG)
    yield log
    log.handlers.clear()


def capture(log):
    out = io.StringIO()
    log.addHandler(logging.StreamHandler(out))
    return out


# ---------------------------------------------------------------------------
# Surface


def test_surface():
    assert [n for n in vars(mod) if not n.startswith("__")] == [
        "logging", "requests", "NerLoggerHandler", "init_ner_pii_logging_handler"]
    assert mod.requests is requests
    assert NerLoggerHandler.__mro__ == (NerLoggerHandler, logging.Handler, logging.Filterer, object)
    assert [n for n in vars(NerLoggerHandler) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "process_message_using_ner", "emit"]
    sig = lambda f: str(inspect.signature(f))
    assert sig(NerLoggerHandler.__init__) == \
        "(self, api_url: str, api_field: str, pii_ner_process_enabled: bool = False)"
    assert sig(NerLoggerHandler.process_message_using_ner) == "(self, message: str) -> str"
    assert inspect.signature(NerLoggerHandler.emit).parameters["record"].annotation is logging.LogRecord
    assert sig(init_ner_pii_logging_handler) == \
        "(logger_name: str, api_url: str, api_field: str, pii_ner_process_enabled: bool = False) -> None"
    h = NerLoggerHandler("u", "f")
    assert list(vars(h))[-3:] == ["api_url", "api_field", "pii_ner_process_enabled"]
    assert (h.api_url, h.api_field, h.pii_ner_process_enabled, h.level) == ("u", "f", False, logging.NOTSET)


def test_init_adds_one_handler_per_call(logger):
    assert init_ner_pii_logging_handler("test.ner", "u", "f") is None
    init_ner_pii_logging_handler("test.ner", "v", "g", True)
    added = [h for h in logger.handlers if isinstance(h, NerLoggerHandler)]
    assert [(type(h), h.api_url, h.api_field, h.pii_ner_process_enabled) for h in added] == [
        (NerLoggerHandler, "u", "f", False), (NerLoggerHandler, "v", "g", True)]


# ---------------------------------------------------------------------------
# Exchanges


def test_masks_through_the_service(ner_service, logger):
    logger.addHandler(NerLoggerHandler(ner_service.url, "masked", True))
    out = capture(logger)
    logger.info("user %s id %d", "jo@ex.com", 7)
    assert out.getvalue() == "USER JO@EX.COM ID 7\n"
    assert ner_service.bodies() == [[["text", "user jo@ex.com id 7"], ["entities", ENTITIES]]]
    path, headers, _ = ner_service.requests[0]
    assert path == "/mask" and headers["Content-Type"] == "application/json"


def test_request_shape_through_the_module_global(monkeypatch):
    calls = []

    def post(url, **kw):
        calls.append((url, kw))
        return types.SimpleNamespace(raise_for_status=lambda: None, json=lambda: {"m": "done"})

    monkeypatch.setattr(mod, "requests", types.SimpleNamespace(post=post, exceptions=requests.exceptions))
    h = NerLoggerHandler("http://svc/x", "m", True)
    assert h.process_message_using_ner("a") == "done"
    h.process_message_using_ner("b")
    (url, kw), (_, kw2) = calls
    assert url == "http://svc/x" and kw == {"json": {"text": "a", "entities": ENTITIES}, "timeout": 3, "stream": True}
    assert type(kw["timeout"]) is int and kw["json"]["entities"] is not kw2["json"]["entities"]


@pytest.mark.parametrize("enabled, url", [(False, "URL"), (None, "URL"), (True, ""), (True, None)])
def test_no_request_when_off_or_without_url(ner_service, enabled, url):
    h = NerLoggerHandler(ner_service.url if url == "URL" else url, "masked", enabled)
    args = ("x",)
    r = record("a %s", args)
    assert h.emit(r) is None
    assert r.msg == "a %s" and r.args is args and ner_service.requests == []


def test_switch_off_does_not_read_the_url():
    class Handler(NerLoggerHandler):
        @property
        def api_url(self):
            raise AssertionError("read")

        @api_url.setter
        def api_url(self, value):
            pass

    Handler("u", "f").emit(record("x"))


@pytest.mark.parametrize("status", [400, 404, 429, 500, 503])
def test_error_status_leaves_the_formatted_message(ner_service, logger, status):
    ner_service.replies(status, {"masked": "never"})
    logger.addHandler(NerLoggerHandler(ner_service.url, "masked", True))
    out = capture(logger)
    logger.info("mail %s", "jo@ex.com")
    assert out.getvalue() == "mail jo@ex.com\n" and len(ner_service.requests) == 1


@pytest.mark.parametrize("body, expected", [
    ({"other": "x"}, "mail jo@ex.com"),           # no such member
    ({"masked": 42}, 42),                          # the member's value as it is
    ({"masked": ["a"]}, ["a"]),
    ({"masked": None}, None),
    (["masked"], "mail jo@ex.com"),                # JSON, but not an object
    (17, "mail jo@ex.com"),
    ("text", "mail jo@ex.com"),
    (b"not json", "mail jo@ex.com"),
    (b"", "mail jo@ex.com"),
])
def test_replies(ner_service, body, expected):
    ner_service.replies(200, body)
    r = record("mail %s", ("jo@ex.com",))
    NerLoggerHandler(ner_service.url, "masked", True).emit(r)
    assert r.msg == expected and r.args == ()


@pytest.mark.parametrize("msg, args", [
    ("", ()), ("\udcff lone \U0001f600", ()), ("x" * 100_000, ()), ({"k": [1, None]}, ()),
    ("%(a)s-%(b)s", ({"a": 1, "b": "\u00e9"},)), ("100%", ()),
])
def test_any_text_is_sent_formatted(ner_service, msg, args):
    r = record(msg, args)
    expected = r.getMessage()
    NerLoggerHandler(ner_service.url, "masked", True).emit(r)
    assert ner_service.bodies()[0][0] == ["text", expected]
    assert r.msg == expected.upper() and r.args == ()


def test_reply_that_is_not_an_object_does_not_fail_the_logging_call(ner_service, logger):
    ner_service.replies(200, [1, 2])
    logger.addHandler(NerLoggerHandler(ner_service.url, "masked", True))
    out = capture(logger)
    logger.warning("keep %s", "me")
    assert out.getvalue() == "keep me\n"


@pytest.mark.parametrize("url", ["REFUSED", "not a url", "http://", "ftp://127.0.0.1/x"])
def test_unreachable_or_rejected_url(refused_url, url):
    r = record("mail %s", ("jo@ex.com",))
    NerLoggerHandler(refused_url if url == "REFUSED" else url, "masked", True).emit(r)
    assert r.msg == "mail jo@ex.com" and r.args == ()


def test_time_out(ner_service):
    ner_service.delay = 3.5
    r = record("slow %s", ("jo@ex.com",))
    NerLoggerHandler(ner_service.url, "masked", True).emit(r)
    assert r.msg == "slow jo@ex.com" and r.args == ()


def test_other_errors_leave_emit(monkeypatch):
    def post(url, **kw):
        raise ValueError("boom")

    monkeypatch.setattr(mod, "requests", types.SimpleNamespace(post=post, exceptions=requests.exceptions))
    r = record("a %s", ("b",))
    with pytest.raises(ValueError, match="boom"):
        NerLoggerHandler("http://svc", "m", True).emit(r)
    assert r.msg == "a %s" and r.args == ("b",)


def test_format_error_leaves_emit(ner_service):
    r = record("%d", ("x",))
    with pytest.raises(TypeError):
        NerLoggerHandler(ner_service.url, "masked", True).emit(r)
    assert r.msg == "%d" and r.args == ("x",) and ner_service.requests == []


def test_two_handlers_chain_their_requests(ner_service, logger):
    ner_service.reply = lambda text: (200, ('{"masked": "%s!"}' % text).encode())
    init_ner_pii_logging_handler("test.ner", ner_service.url, "masked", True)
    init_ner_pii_logging_handler("test.ner", ner_service.url, "masked", True)
    out = capture(logger)
    logger.info("hi")
    assert [b[0][1] for b in ner_service.bodies()] == ["hi", "hi!"]
    assert out.getvalue() == "hi!!\n"


def test_exception_text_is_neither_sent_nor_masked(ner_service, logger):
    logger.addHandler(NerLoggerHandler(ner_service.url, "masked", True))
    out = capture(logger)
    try:
        raise RuntimeError("secret jo@ex.com")
    except RuntimeError:
        logger.exception("failed")
    assert ner_service.bodies()[0][0] == ["text", "failed"]
    assert out.getvalue().startswith("FAILED\n") and "secret jo@ex.com" in out.getvalue()


# ---------------------------------------------------------------------------
# The HTTP client's own records during a request


@pytest.fixture
def root_debug():
    root = logging.getLogger()
    level, handlers = root.level, root.handlers[:]
    root.setLevel(logging.DEBUG)
    yield root
    root.handlers[:] = handlers
    root.setLevel(level)


def test_client_records_during_the_request_pass_through(ner_service, root_debug):
    root_debug.addHandler(NerLoggerHandler(ner_service.url, "masked", True))
    seen = []
    sink = logging.Handler()
    sink.emit = lambda r: seen.append((r.name, r.getMessage()))
    root_debug.addHandler(sink)
    logging.getLogger("app").info("hello %s", "there")
    assert len(ner_service.requests) == 1
    client = [m for n, m in seen if n.startswith("urllib3")]
    assert client and all(m != m.upper() for m in client)  # not sent, not masked
    assert seen[-1] == ("app", "HELLO THERE")
    # once the request is over, the handler masks again
    logging.getLogger("app").info("again")
    assert len(ner_service.requests) == 2 and seen[-1] == ("app", "AGAIN")


def test_two_handlers_on_the_root_logger(ner_service, root_debug):
    # Each handler masks the client's records of the other's exchange, whose
    # own records pass through both.
    seen = []
    sink = logging.Handler()
    sink.emit = lambda r: seen.append((r.name, r.getMessage()))
    root_debug.addHandler(NerLoggerHandler(ner_service.url, "masked", True))
    root_debug.addHandler(sink)
    logging.getLogger("app").info("one")
    client = len([n for n, _ in seen if n.startswith("urllib3")])  # records of one exchange
    assert client and len(ner_service.requests) == 1

    root_debug.handlers[:] = [NerLoggerHandler(ner_service.url, "masked", True),
                              NerLoggerHandler(ner_service.url, "masked", True), sink]
    ner_service.requests.clear()
    seen.clear()
    ner_service.reply = lambda text: (200, ('{"masked": "%s!"}' % text).encode())
    logging.getLogger("app").info("hi")
    assert seen[-1] == ("app", "hi!!")
    assert len(ner_service.requests) == 2 + 2 * client
    assert [b[0][1] for b in ner_service.bodies() if b[0][1].startswith("hi")] == ["hi", "hi!"]


def test_the_lock_is_held_again_after_the_exchange(ner_service):
    h = NerLoggerHandler(ner_service.url, "masked", True)
    r = record("a")
    with h.lock, h.lock:  # released twice on the way out: it was restored as it was
        h.emit(r)
        assert r.msg == "A"


def test_other_threads_are_not_passed_through(ner_service):
    h = NerLoggerHandler(ner_service.url, "masked", True)
    results = []

    def work(i):
        r = record("t%d", (i,))
        h.handle(r)
        results.append(r.msg)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [f"T{i}" for i in range(6)] and len(ner_service.requests) == 6


# ---------------------------------------------------------------------------
# Replies that must not hold or swamp the logging call: the whole exchange has
# three seconds, and a reply may be no bigger than a masked copy of the message
# could need.


def head(extra=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra + b"\r\n"


def drip(piece, pause=0.5):
    def answer(service, conn):
        # gives up after ten seconds, so that a client without a deadline
        # fails the test instead of hanging it
        end = time.monotonic() + 10
        while time.monotonic() < end:
            service.send(conn, piece)
            time.sleep(pause)
    return answer


GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
EMPTY_BLOCK = b"\x00\x00\x00\xff\xff"  # a stored deflate block of no bytes, not the last


@pytest.mark.parametrize("answer", [
    # a header, then the body one byte every half second
    lambda s, c: (s.send(c, head(b"Content-Length: 100000\r\n") + b'{"masked": "'), drip(b"x")(s, c)),
    lambda s, c: (s.send(c, head(b"Connection: close\r\n") + b'{"masked": "'), drip(b"x")(s, c)),
    lambda s, c: (s.send(c, head(b"Transfer-Encoding: chunked\r\n") + b'100000\r\n{"masked": "'),
                  drip(b"x")(s, c)),
    # whole chunks, one every half second
    lambda s, c: (s.send(c, head(b"Transfer-Encoding: chunked\r\n")), drip(b"1\r\nx\r\n")(s, c)),
    # a chunk's size line, one digit every half second
    lambda s, c: (s.send(c, head(b"Transfer-Encoding: chunked\r\n")), drip(b"0")(s, c)),
    # compressed data that decodes to nothing, a piece every half second
    lambda s, c: (s.send(c, head(b"Content-Encoding: gzip\r\nConnection: close\r\n") + GZIP_HEADER),
                  drip(EMPTY_BLOCK)(s, c)),
    lambda s, c: (s.send(c, head(b"Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n")
                         + b"a\r\n" + GZIP_HEADER + b"\r\n"), drip(b"5\r\n" + EMPTY_BLOCK + b"\r\n")(s, c)),
    # the status line and the headers, one header every half second
    lambda s, c: (s.send(c, b"HTTP/1.1 200 OK\r\n"), drip(b"X-Slow: 1\r\n")(s, c)),
    lambda s, c: (s.send(c, b"HTTP/1.1 200 OK\r\nX-Slow: "), drip(b"a")(s, c)),
    lambda s, c: drip(b"H")(s, c),
], ids=["length", "until-close", "chunk-data", "chunks", "chunk-size", "gzip-nothing", "gzip-chunks-nothing",
        "headers", "header-line", "status-line"])
def test_a_dripping_reply_is_cut_at_the_deadline(raw_service, answer):
    raw_service.answer = lambda conn: answer(raw_service, conn)
    r = record("mail %s", ("jo@ex.com",))
    start = time.monotonic()
    NerLoggerHandler(raw_service.url, "masked", True).emit(r)
    took = time.monotonic() - start
    assert r.msg == "mail jo@ex.com" and r.args == ()
    assert took < 6  # a hang guard; the exchange has three seconds
    assert raw_service.finished.wait(5)  # the connection was closed


def test_empty_blocks_decode_to_nothing():
    # what the gzip-nothing replies above are made of
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    assert d.decompress(GZIP_HEADER + EMPTY_BLOCK * 100) == b"" and not d.eof


@pytest.fixture
def silent_url():
    """A URL on a local port that takes connections and never answers."""
    with socket.create_server(("127.0.0.1", 0), backlog=64) as listener:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}/mask"


def test_many_callers_against_a_silent_service_all_return_by_the_deadline(silent_url):
    # through the handler's lock, which an exchange lets go of: the callers
    # wait side by side, not one after another
    h = NerLoggerHandler(silent_url, "masked", True)
    records = [record("mail %d", (i,)) for i in range(12)]
    threads = [threading.Thread(target=h.handle, args=(r,)) for r in records]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    took = time.monotonic() - start
    assert [r.msg for r in records] == [f"mail {i}" for i in range(12)]
    assert took < 6  # a hang guard: each call has three seconds


BIG = 50 * 1024 * 1024


def flood(extra):
    def answer(service, conn):
        service.send(conn, head(extra) + b'{"masked": "')
        block = b"x" * 65536
        for _ in range(BIG // len(block)):
            service.send(conn, block)
        service.send(conn, b'"}')
    return answer


@pytest.mark.parametrize("extra", [
    b"Content-Length: %d\r\n" % (BIG + 14), b"Connection: close\r\n"], ids=["length", "until-close"])
def test_an_oversized_reply_is_not_read(raw_service, extra):
    raw_service.answer = lambda conn: flood(extra)(raw_service, conn)
    r = record("mail %s", ("jo@ex.com",))
    tracemalloc.start()
    try:
        NerLoggerHandler(raw_service.url, "masked", True).emit(r)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert r.msg == "mail jo@ex.com" and r.args == ()
    assert raw_service.finished.wait(10)
    assert raw_service.sent < BIG // 2 and peak < 8 * 1024 * 1024


@pytest.mark.parametrize("message", ["a" * 1000, "\U0001f600" * 1000])
@pytest.mark.parametrize("over", [0, 1])
def test_reply_limit(ner_service, message, over):
    # 16 bytes per character of the message, plus 64 KiB
    frame = b'{"masked": ""}'
    ner_service.replies(200, frame[:-2] + b"b" * (16 * 1000 + 64 * 1024 - len(frame) + over) + b'"}')
    masked = NerLoggerHandler(ner_service.url, "masked", True).process_message_using_ner(message)
    assert masked == (message if over else "b" * (16 * 1000 + 64 * 1024 - len(frame)))


@pytest.mark.parametrize("body", [
    b"[" * 100_000 + b"]" * 100_000,
    b'{"a":' * 100_000 + b"1" + b"}" * 100_000,
    b'{"masked": ' + b"[" * 100_000 + b"]" * 100_000 + b"}",
], ids=["array", "object", "member"])
def test_a_reply_nested_too_deep_fails(ner_service, logger, body):
    ner_service.replies(200, body)
    logger.addHandler(NerLoggerHandler(ner_service.url, "masked", True))
    out = capture(logger)
    message = "m" * 100_000  # long enough that the reply is within the limit
    logger.info(message)
    assert out.getvalue() == message + "\n"


LONG_INT = b"1" * 5000  # past the interpreter's digit limit for int()


@pytest.mark.parametrize("body, content_type", [
    (b'{"masked": ' + LONG_INT + b"}", "application/json"),
    (b'{"masked": -' + LONG_INT + b"}", "application/json"),
    (b'{"masked": [' + LONG_INT + b"]}", "application/json"),
    (b'{"other": {"x": ' + LONG_INT + b'}, "masked": "MASKED"}', "application/json"),
    (b'{"masked": "MASKED", "other": [[' + LONG_INT + b"]]}", "application/json"),
    # a charset whose codec the client's text decoding trips over
    (b'{"masked": "MASKED"}', "application/json; charset=idna"),
], ids=["top", "negative", "in-list", "other-member-first", "other-member-last", "charset"])
def test_a_reply_that_does_not_decode_fails(ner_service, logger, body, content_type):
    ner_service.replies(200, body)
    ner_service.content_type = content_type
    h = NerLoggerHandler(ner_service.url, "masked", True)
    logger.addHandler(h)
    out = capture(logger)
    logger.info("mail %s", "jo@ex.com")  # returns, and the handler after sees the record
    assert out.getvalue() == "mail jo@ex.com\n" and len(ner_service.requests) == 1
    r = record("mail %s", ("jo@ex.com",))
    assert h.emit(r) is None and r.msg == "mail jo@ex.com" and r.args == ()


class Interrupt(BaseException):
    pass


@pytest.mark.parametrize("error, fails", [
    (ValueError("bad"), True), (UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad"), True),
    (RecursionError(), True), (MemoryError(), True),
    (TypeError("bad"), False), (AttributeError("bad"), False), (Interrupt(), False),
])
def test_what_a_reply_s_decoding_raises(monkeypatch, error, fails):
    # a reply of the host's own making, which decodes its body itself
    def json():
        raise error

    def post(url, **kw):
        return types.SimpleNamespace(raise_for_status=lambda: None, json=json)

    monkeypatch.setattr(mod, "requests", types.SimpleNamespace(post=post, exceptions=requests.exceptions))
    r = record("a %s", ("b",))
    h = NerLoggerHandler("http://svc", "m", True)
    if fails:
        assert h.emit(r) is None and r.msg == "a b" and r.args == ()
    else:
        with pytest.raises(type(error)):
            h.emit(r)
        assert r.msg == "a %s" and r.args == ("b",)


def test_a_compressed_reply_still_masks(raw_service):
    payload = gzip.compress(json.dumps({"masked": "MAIL <EMAIL>"}).encode())

    def answer(conn):
        raw_service.send(conn, head(b"Content-Encoding: gzip\r\nContent-Length: %d\r\n" % len(payload)) + payload)
    raw_service.answer = answer
    r = record("mail %s", ("jo@ex.com",))
    NerLoggerHandler(raw_service.url, "masked", True).emit(r)
    assert r.msg == "MAIL <EMAIL>" and r.args == ()


def test_the_reply_is_closed_on_every_way_out(monkeypatch):
    closed = []

    class Reply(requests.Response):
        def close(self):
            closed.append(self.status_code)
            super().close()

    def post(url, **kw):
        reply = Reply()
        reply.status_code = int(url)
        reply.raw = types.SimpleNamespace(read1=lambda n, decode_content: b"[" * 100_000, close=lambda: None)
        return reply

    monkeypatch.setattr(mod, "requests", types.SimpleNamespace(post=post, exceptions=requests.exceptions))
    for status in ("500", "200"):
        assert NerLoggerHandler(status, "m", True).process_message_using_ner("x") == "x"
    assert closed == [500, 200]


def test_a_stream_without_read1_is_read_with_read(monkeypatch):
    class Stream:  # as an older urllib3's response reads
        def __init__(self, body):
            self.body = io.BytesIO(body)

        def read(self, amt, decode_content):
            assert decode_content is True and 0 < amt <= 64 * 1024
            return self.body.read(min(amt, 5))

    def post(url, **kw):
        reply = requests.Response()
        reply.status_code, reply.raw = 200, Stream(json.dumps({"m": "a" * 100_000}).encode())
        return reply

    monkeypatch.setattr(mod, "requests", types.SimpleNamespace(post=post, exceptions=requests.exceptions))
    h = NerLoggerHandler("http://svc", "m", True)
    assert h.process_message_using_ner("x" * 10_000) == "a" * 100_000
    assert h.process_message_using_ner("x") == "x"  # past the limit
