"""init_telemetry: Sentry wins over OpenTelemetry, which wins over nothing."""

import inspect

import pytest

from vesk_core.telemetry import initializer
from vesk_core.telemetry import OpenTelemetryConfig, SentryConfig, TelemetryConfig, init_telemetry


@pytest.fixture
def started(monkeypatch):
    """Replaces the two start-up functions, looked up at each call, by
    recorders; returns the list of (function, argument) calls."""
    calls = []
    monkeypatch.setattr(initializer, "init_sentry", lambda config: calls.append(("sentry", config)) or "dropped")
    monkeypatch.setattr(initializer, "init_otel_with_external_exporter", lambda config: calls.append(("otel", config)))
    return calls


def test_what_starts(started, capsys):
    sentry, otel = SentryConfig(), OpenTelemetryConfig()
    assert init_telemetry(TelemetryConfig()) is None
    assert init_telemetry(TelemetryConfig(sentry, otel)) is None
    assert init_telemetry(TelemetryConfig(otel_config=otel)) is None
    assert started == [("sentry", sentry), ("otel", otel)]
    assert otel.provider is None
    assert capsys.readouterr().out == ""


def test_falsy_configs_count_as_absent(started):
    init_telemetry(TelemetryConfig(sentry_config=0, otel_config=""))
    assert started == []


def test_missing_endpoint_reaches_the_caller():
    with pytest.raises(ValueError, match=r"^Endpoint and port must be set before initializing OpenTelemetry\.$"):
        init_telemetry(TelemetryConfig(otel_config=OpenTelemetryConfig(port=4317)))


def test_holder_and_signatures():
    config = TelemetryConfig()
    assert vars(config) == {"sentry_config": None, "otel_config": None}
    assert str(inspect.signature(TelemetryConfig)) == (
        "(sentry_config: vesk_core.telemetry.sentry.initializer.SentryConfig | None = None, "
        "otel_config: vesk_core.telemetry.opentelemetry.initializer.OpenTelemetryConfig | None = None)"
    )
    assert str(inspect.signature(init_telemetry)) == (
        "(config: vesk_core.telemetry.initializer.TelemetryConfig) -> None"
    )
    with pytest.raises(AttributeError):
        init_telemetry(object())
    assert [n for n in vars(initializer) if not n.startswith("__")] == [
        "OpenTelemetryConfig",
        "init_otel_with_external_exporter",
        "SentryConfig",
        "init_sentry",
        "TelemetryConfig",
        "init_telemetry",
    ]
