"""Fixtures of the telemetry tests: the spans of this process (one tracer
provider, set once per session), an OTLP trace collector over gRPC and a
Sentry endpoint over HTTP on 127.0.0.1, and fresh interpreters for the
start-up functions, which install process-wide state."""

import gzip
import http.server
import json
import os
import subprocess
import sys
import threading
import zlib
from concurrent import futures

import grpc
import pytest
from opentelemetry import trace
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter


@pytest.fixture(scope="session")
def span_exporter():
    """An in-memory exporter fed by the process's global tracer provider. The
    global provider can be set once per process: an SDK provider already in
    place is reused."""
    provider = trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        trace.set_tracer_provider(TracerProvider())
        provider = trace.get_tracer_provider()
    exporter = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return exporter


@pytest.fixture
def spans(span_exporter):
    """The spans finished during the test, as a function returning them."""
    span_exporter.clear()
    yield span_exporter.get_finished_spans
    span_exporter.clear()


def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter; returns its standard output, and
    fails the test with its standard error when it does not succeed."""
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=dict(os.environ)
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


# ---------------------------------------------------------------------------
# OTLP collector.


class Collector(trace_service_pb2_grpc.TraceServiceServicer):
    """Keeps every export request it receives."""

    def __init__(self):
        self.requests = []
        self.port = None

    def Export(self, request, context):
        self.requests.append(request)
        return trace_service_pb2.ExportTraceServiceResponse()

    def spans(self):
        """(resource attributes, scope name, span) of every received span."""
        for request in self.requests:
            for resource_spans in request.resource_spans:
                resource = {a.key: a.value.string_value for a in resource_spans.resource.attributes}
                for scope_spans in resource_spans.scope_spans:
                    for span in scope_spans.spans:
                        yield resource, scope_spans.scope.name, span


@pytest.fixture
def otlp_collector():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    collector = Collector()
    trace_service_pb2_grpc.add_TraceServiceServicer_to_server(collector, server)
    collector.port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    yield collector
    server.stop(None)


# ---------------------------------------------------------------------------
# Sentry endpoint.


class SentryServer(http.server.ThreadingHTTPServer):
    def __init__(self):
        super().__init__(("127.0.0.1", 0), SentryHandler)
        self.envelopes = []  # (path, [(item header, item payload)])

    @property
    def dsn(self):
        return f"http://public@127.0.0.1:{self.server_address[1]}/1"

    def items(self):
        """(item type, payload) of every item of every received envelope."""
        for _, items in self.envelopes:
            for header, payload in items:
                yield header.get("type"), payload


class SentryHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        encoding = self.headers.get("Content-Encoding", "")
        if encoding == "gzip":
            body = gzip.decompress(body)
        elif encoding == "deflate":
            body = zlib.decompress(body)
        elif encoding == "br":
            import brotli

            body = brotli.decompress(body)
        lines = body.split(b"\n")
        items = []
        i = 1
        while i < len(lines) and lines[i].strip():
            header = json.loads(lines[i])
            raw = lines[i + 1] if i + 1 < len(lines) else b""
            try:
                payload = json.loads(raw)
            except ValueError:
                payload = raw
            items.append((header, payload))
            i += 2
        self.server.envelopes.append((self.path, items))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


@pytest.fixture
def sentry_server():
    server = SentryServer()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()
