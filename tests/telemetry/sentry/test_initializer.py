"""Sentry start-up: the configuration holder, the options handed to
sentry_sdk.init and the printed line, and a real start against a local
Sentry endpoint."""

import inspect
import types

import pytest

from vesk_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig
from vesk_core.telemetry.sentry import initializer
from vesk_core.telemetry.sentry.initializer import SentryConfig, init_sentry

from ..conftest import run_python

FIXED = ["dsn", "environment", "release", "traces_sampler", "send_default_pii", "profiles_sample_rate"]


@pytest.fixture
def steps(monkeypatch):
    """Records, in order, what init_sentry does through its module's names:
    the OpenTelemetry set-up, the printed line and sentry_sdk.init."""
    events = []
    monkeypatch.setattr(initializer, "init_otel_sentry", lambda config: events.append(("otel", config)))
    monkeypatch.setattr(initializer, "print", lambda line: events.append(("print", line)), raising=False)
    fake_sdk = types.SimpleNamespace(init=lambda **options: events.append(("init", options)))
    monkeypatch.setattr(initializer, "sentry_sdk", fake_sdk)
    return events


def line(options):
    return "Initializing Sentry with params: " + str(options)


@pytest.mark.parametrize("args", [(), (None,)])
def test_default_config(steps, args):
    assert init_sentry(*args) is None
    options = dict.fromkeys(FIXED)
    assert steps == [("print", line(options)), ("init", options)]
    assert list(steps[1][1]) == FIXED


def test_options_in_order(steps):
    sampler = object()
    otel = OpenTelemetryConfig()
    config = SentryConfig("dsn://x", "prod", "1.2", 0.5, True, sampler, otel, debug=True, max_breadcrumbs=3)
    init_sentry(config)
    options = {
        "dsn": "dsn://x",
        "environment": "prod",
        "release": "1.2",
        "traces_sampler": sampler,
        "send_default_pii": True,
        "profiles_sample_rate": 0.5,
        "instrumenter": "otel",
        "debug": True,
        "max_breadcrumbs": 3,
    }
    assert steps == [("otel", otel), ("print", line(options)), ("init", options)]
    assert list(steps[2][1]) == list(options)
    assert steps[0][1] is otel


@pytest.mark.parametrize("with_otel", [True, False])
def test_additional_instrumenter(steps, with_otel):
    otel = OpenTelemetryConfig() if with_otel else None
    init_sentry(SentryConfig(open_telemetry_config=otel, instrumenter="sentry"))
    options = steps[-1][1]
    assert list(options) == FIXED + ["instrumenter"]
    assert options["instrumenter"] == "sentry"
    assert [kind for kind, _ in steps] == (["otel"] if with_otel else []) + ["print", "init"]


def test_config_left_unchanged(steps):
    config = SentryConfig(dsn="d", tag=1)
    before = dict(vars(config))
    extra = config.additional_options
    init_sentry(config)
    assert vars(config) == before and config.additional_options is extra and extra == {"tag": 1}


def test_failures_after_steps_taken(steps):
    otel = OpenTelemetryConfig()
    config = SentryConfig(open_telemetry_config=otel)
    config.additional_options = 5
    with pytest.raises(TypeError):
        init_sentry(config)
    assert steps == [("otel", otel)]
    # Option keys that are not text cannot become keywords: the line is out first.
    steps.clear()
    config.additional_options = {1: "one"}
    with pytest.raises(TypeError):
        init_sentry(config)
    assert [kind for kind, _ in steps] == ["otel", "print"]


def test_holder():
    config = SentryConfig("a", "b", "c", 1.0, False, "s", "o")
    assert vars(config) == {
        "dsn": "a",
        "environment": "b",
        "release": "c",
        "profiles_sample_rate": 1.0,
        "send_default_pii": False,
        "traces_sampler": "s",
        "open_telemetry_config": "o",
        "additional_options": {},
    }
    with pytest.raises(TypeError):
        SentryConfig(1, 2, 3, 4, 5, 6, 7, 8)
    first, second = SentryConfig(), SentryConfig()
    assert first.additional_options == {} and first.additional_options is not second.additional_options
    assert str(inspect.signature(SentryConfig)) == (
        "(dsn: str | None = None, environment: str | None = None, release: str | None = None, "
        "profiles_sample_rate: float | None = None, send_default_pii: bool | None = None, traces_sampler=None, "
        "open_telemetry_config: vesk_core.telemetry.opentelemetry.initializer.OpenTelemetryConfig | None = None, "
        "**kwargs: Any)"
    )
    assert str(inspect.signature(init_sentry)) == (
        "(config: vesk_core.telemetry.sentry.initializer.SentryConfig | None = None) -> None"
    )
    assert [n for n in vars(initializer) if not n.startswith("__")] == [
        "Any",
        "sentry_sdk",
        "OpenTelemetryConfig",
        "init_otel_sentry",
        "SentryConfig",
        "init_sentry",
    ]


def test_sentry_receives_events_and_traced_spans(sentry_server):
    code = f"""
import sentry_sdk
from opentelemetry import propagate, trace
from sentry_sdk.integrations.opentelemetry import SentryPropagator, SentrySpanProcessor
from vesk_core.telemetry import OpenTelemetryConfig, SentryConfig, TelemetryConfig, init_telemetry
from vesk_core.telemetry.opentelemetry.instrument.functions import VESKFunctionsInstrumentor

otel = OpenTelemetryConfig(use_httpx=False, use_requests=False)
unused = OpenTelemetryConfig()
config = SentryConfig(dsn="{sentry_server.dsn}", environment="test", release="1.0",
                      open_telemetry_config=otel, traces_sample_rate=1.0)
init_telemetry(TelemetryConfig(sentry_config=config, otel_config=unused))
assert unused.provider is None
assert trace.get_tracer_provider() is otel.provider
assert isinstance(propagate.get_global_textmap(), SentryPropagator)
assert any(isinstance(p, SentrySpanProcessor) for p in otel.provider._active_span_processor._span_processors)

def traced(x):
    return x + 1

VESKFunctionsInstrumentor().instrument(methods=[traced])
traced(1)
sentry_sdk.capture_message("hello from vesk")
sentry_sdk.flush(timeout=10)
"""
    out = run_python(code)
    options = {
        "dsn": sentry_server.dsn,
        "environment": "test",
        "release": "1.0",
        "traces_sampler": None,
        "send_default_pii": None,
        "profiles_sample_rate": None,
        "instrumenter": "otel",
        "traces_sample_rate": 1.0,
    }
    assert out == line(options) + "\n"
    items = list(sentry_server.items())
    messages = [p for t, p in items if t == "event"]
    assert [m["message"] for m in messages] == ["hello from vesk"]
    assert messages[0]["environment"] == "test" and messages[0]["release"] == "1.0"
    transactions = [p for t, p in items if t == "transaction"]
    assert [t["transaction"] for t in transactions] == ["traced"]
    assert transactions[0]["contexts"]["otel"]["attributes"] == {"input.args[0]": "1", "output": "2"}
