"""A stand-in NER masking service: an HTTP server on 127.0.0.1 whose replies
are scripted per test (status, body, delay) and which records every request."""

import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


class NerService:
    def __init__(self):
        self.requests = []  # (path, headers, raw body)
        # reply(body_text) -> (status, body bytes); by default "masks" by upper-casing
        self.reply = lambda text: (200, json.dumps({"masked": text.upper()}).encode())
        self.delay = 0.0
        self.content_type = "application/json"
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/mask"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def _handler(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                service.requests.append((self.path, dict(self.headers), body))
                text = json.loads(body).get("text", "")
                status, payload = service.reply(text)
                if service.delay:
                    time.sleep(service.delay)
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", service.content_type)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except OSError:
                    pass  # the client gave up waiting

            def log_message(self, *args):
                pass

        return Handler

    def replies(self, status=200, body=b"{}"):
        self.reply = lambda text: (status, body if isinstance(body, bytes) else json.dumps(body).encode())

    def bodies(self):
        return [json.loads(raw, object_pairs_hook=lambda pairs: [list(p) for p in pairs]) for _, _, raw in self.requests]

    def close(self):
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def ner_service():
    service = NerService()
    yield service
    service.close()


@pytest.fixture
def refused_url():
    """A URL on a local port where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/mask"


class RawService:
    """A service speaking HTTP by hand on 127.0.0.1, for replies no well-behaved
    server makes: `answer(conn)` writes whatever it likes once the request has
    been read. `sent` counts the bytes it got onto the wire."""

    def __init__(self):
        self.answer = None
        self.sent = 0
        self.finished = threading.Event()  # set once `answer` returned or failed
        self._stop = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}/mask"
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def send(self, conn, data):
        if self._stop.is_set():
            raise OSError("stopped")
        conn.sendall(data)
        self.sent += len(data)

    def _serve(self):
        try:
            conn, _ = self._listener.accept()
        except OSError:
            return
        with conn:
            try:
                head = b""
                while b"\r\n\r\n" not in head:
                    head += conn.recv(65536)
                headers, _, body = head.partition(b"\r\n\r\n")
                length = int([h for h in headers.split(b"\r\n") if h.lower().startswith(b"content-length:")][0]
                             .split(b":")[1])
                while len(body) < length:
                    body += conn.recv(65536)
                self.answer(conn)
            except OSError:
                pass  # the client hung up
            finally:
                self.finished.set()

    def close(self):
        self._stop.set()
        self._listener.close()
        self._thread.join(10)


@pytest.fixture
def raw_service():
    service = RawService()
    yield service
    service.close()
