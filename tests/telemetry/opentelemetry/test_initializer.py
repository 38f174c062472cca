"""OpenTelemetry set-up: the configuration holders, the checks and order of
the two set-up paths, the library instrumentation switches, and a real
OTLP export to a local gRPC collector."""

import inspect
import json
import types

import pytest
from fastapi import FastAPI
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider

from vesk_core.telemetry.opentelemetry import initializer
from vesk_core.telemetry.opentelemetry.initializer import (
    FastAPIConfig,
    OpenTelemetryConfig,
    init_otel_sentry,
    init_otel_with_external_exporter,
)

from ..conftest import run_python

MESSAGE = r"^Endpoint and port must be set before initializing OpenTelemetry\.$"


def test_config_defaults_and_signature():
    first, second = OpenTelemetryConfig(), OpenTelemetryConfig()
    assert vars(first) == {
        "endpoint": "",
        "port": 0,
        "attributes": {},
        "fastapi_config": None,
        "use_langchain": False,
        "use_httpx": True,
        "use_requests": True,
        "provider": None,
    }
    assert first.attributes is not second.attributes
    given = {}
    assert OpenTelemetryConfig(attributes=given).attributes is given
    app = object()
    assert FastAPIConfig(app).app is app
    assert str(inspect.signature(OpenTelemetryConfig)) == (
        "(endpoint: str = '', port: int = 0, attributes: dict[str, str] = None, "
        "fastapi_config: vesk_core.telemetry.opentelemetry.initializer.FastAPIConfig | None = None, "
        "use_langchain: bool = False, use_httpx: bool = True, use_requests: bool = True)"
    )
    assert str(inspect.signature(FastAPIConfig)) == "(app: fastapi.applications.FastAPI)"
    assert str(inspect.signature(init_otel_sentry)) == (
        "(initializer: vesk_core.telemetry.opentelemetry.initializer.OpenTelemetryConfig)"
    )


@pytest.fixture
def recorded(monkeypatch):
    """Replaces what the set-up functions install and call, looked up in the
    module at each call, by recorders; returns the list of events."""
    events = []

    class Exporter:
        def __init__(self, **kwargs):
            events.append(("exporter", kwargs))

    class Processor(SpanProcessor):
        def __init__(self, kind, exporter=None):
            self.kind, self.exporter = kind, exporter

    monkeypatch.setattr(initializer, "OTLPSpanExporter", Exporter)
    monkeypatch.setattr(initializer, "BatchSpanProcessor", lambda exporter: Processor("batch", exporter))
    monkeypatch.setattr(initializer, "SentrySpanProcessor", lambda: Processor("sentry"))
    monkeypatch.setattr(initializer, "SentryPropagator", lambda: "sentry-propagator")
    monkeypatch.setattr(initializer, "set_global_textmap", lambda p: events.append(("textmap", p)))
    monkeypatch.setattr(
        initializer, "trace", types.SimpleNamespace(set_tracer_provider=lambda p: events.append(("provider", p)))
    )
    monkeypatch.setattr(initializer, "_auto_initialize_services", lambda c: events.append(("services", c)))
    return events


@pytest.mark.parametrize(
    "endpoint, port", [("", 0), ("collector", 0), ("", 4317), (None, 4317), ("collector", None), ("collector", "")]
)
def test_missing_endpoint_or_port(recorded, endpoint, port):
    config = OpenTelemetryConfig(endpoint, port)
    with pytest.raises(ValueError, match=MESSAGE):
        init_otel_with_external_exporter(config)
    assert config.provider is None and recorded == []


@pytest.mark.parametrize(
    "endpoint, port, target",
    [("collector", 4317, "collector:4317"), ("collector:", "4317", "collector::4317"), ("http://h", 1, "http://h:1")],
)
def test_otlp_path(recorded, monkeypatch, endpoint, port, target):
    attributes = {"service.name": "svc"}
    config = OpenTelemetryConfig(endpoint, port, attributes)
    assert init_otel_with_external_exporter(config) is None
    provider = config.provider
    assert isinstance(provider, TracerProvider)
    assert dict(provider.resource.attributes) == attributes
    assert recorded[0] == ("exporter", {"endpoint": target})
    assert [kind for kind, _ in recorded] == ["exporter", "provider", "services"]
    assert recorded[1][1] is provider and recorded[2][1] is config
    processors = provider._active_span_processor._span_processors
    assert [p.kind for p in processors] == ["batch"]
    assert isinstance(processors[0].exporter, initializer.OTLPSpanExporter)

    # A failing exporter leaves the new provider in place, not installed.
    def broken(**kwargs):
        raise RuntimeError("no exporter")

    monkeypatch.setattr(initializer, "OTLPSpanExporter", broken)
    recorded.clear()
    with pytest.raises(RuntimeError, match="no exporter"):
        init_otel_with_external_exporter(config)
    assert config.provider is not provider and recorded == []


def test_sentry_path_never_reads_endpoint_or_port(recorded):
    config = types.SimpleNamespace(attributes={}, provider=None)
    assert init_otel_sentry(config) is None
    assert isinstance(config.provider, TracerProvider)
    assert [p.kind for p in config.provider._active_span_processor._span_processors] == ["sentry"]
    assert recorded == [("provider", config.provider), ("textmap", "sentry-propagator"), ("services", config)]


@pytest.mark.parametrize(
    "fields, expected",
    [
        ({}, ["httpx", "requests"]),
        ({"use_httpx": False, "use_requests": False}, []),
        ({"fastapi": True, "use_httpx": False, "use_requests": False}, ["fastapi"]),
        ({"fastapi": True, "use_langchain": 1, "use_httpx": "yes", "use_requests": [1]},
         ["fastapi", "langchain", "httpx", "requests"]),
        ({"use_langchain": "", "use_httpx": 0, "use_requests": None}, []),
    ],
)
def test_library_switches(monkeypatch, fields, expected):
    calls = []
    monkeypatch.setattr(initializer, "_init_fastapi", lambda app: calls.append(("fastapi", app)))
    for name in ["langchain", "httpx", "requests"]:
        monkeypatch.setattr(initializer, f"_init_{name}", lambda name=name: calls.append((name, None)))
    fields = dict(fields)
    app = object()
    fastapi = FastAPIConfig(app) if fields.pop("fastapi", False) else None
    config = OpenTelemetryConfig(fastapi_config=fastapi, **fields)
    initializer._auto_initialize_services(config)
    assert [name for name, _ in calls] == expected
    if fastapi:
        assert calls[0][1] is app


def test_fastapi_application_instrumented():
    app = FastAPI()
    initializer._init_fastapi(app)
    assert app._is_instrumented_by_opentelemetry


def test_otlp_export_to_a_collector(otlp_collector):
    code = f"""
import json
from fastapi import FastAPI
from opentelemetry import trace
from opentelemetry.instrumentation.httpx import HTTPXClientInstrumentor
from opentelemetry.instrumentation.langchain import LangchainInstrumentor
from opentelemetry.instrumentation.requests import RequestsInstrumentor
from vesk_core.telemetry import FastAPIConfig, OpenTelemetryConfig, TelemetryConfig, init_telemetry
from vesk_core.telemetry.opentelemetry.instrument.functions import VESKFunctionsInstrumentor

app = FastAPI()
config = OpenTelemetryConfig("http://127.0.0.1", {otlp_collector.port}, {{"service.name": "vesk-test"}},
                             FastAPIConfig(app), use_langchain=True)
init_telemetry(TelemetryConfig(otel_config=config))

class Greeter:
    def greet(self, name, *, punctuation):
        return "hello " + name + punctuation

VESKFunctionsInstrumentor().instrument(methods=[Greeter.greet])
Greeter().greet("vesk", punctuation="!")
assert config.provider.force_flush(10000)
print(json.dumps({{
    "global": trace.get_tracer_provider() is config.provider,
    "app": app._is_instrumented_by_opentelemetry,
    "langchain": LangchainInstrumentor().is_instrumented_by_opentelemetry,
    "httpx": HTTPXClientInstrumentor().is_instrumented_by_opentelemetry,
    "requests": RequestsInstrumentor().is_instrumented_by_opentelemetry,
}}))
"""
    report = json.loads(run_python(code))
    assert report == {"global": True, "app": True, "langchain": True, "httpx": True, "requests": True}
    received = list(otlp_collector.spans())
    assert len(received) == 1
    resource, scope, span = received[0]
    assert resource["service.name"] == "vesk-test"
    assert scope == "vesk_core.telemetry.opentelemetry.instrument.functions"
    assert span.name == "Greeter.greet"
    assert {a.key: a.value.string_value for a in span.attributes} == {
        "input.args[0]": "vesk",
        "input.kwargs.punctuation": "!",
        "output": "hello vesk!",
    }


def test_module_names_in_order():
    assert [n for n in vars(initializer) if not n.startswith("__")] == [
        "FastAPI",
        "trace",
        "OTLPSpanExporter",
        "FastAPIInstrumentor",
        "HTTPXClientInstrumentor",
        "LangchainInstrumentor",
        "RequestsInstrumentor",
        "set_global_textmap",
        "Resource",
        "TracerProvider",
        "BatchSpanProcessor",
        "SentryPropagator",
        "SentrySpanProcessor",
        "FastAPIConfig",
        "OpenTelemetryConfig",
        "init_otel_with_external_exporter",
        "init_otel_sentry",
        "_auto_initialize_services",
        "_init_fastapi",
        "_init_langchain",
        "_init_httpx",
        "_init_requests",
    ]
