"""The telemetry packages as an importer sees them: what importing loads,
the exported names, the docstrings."""

import json
import pkgutil

import pytest

import vesk_core
import vesk_core.telemetry as telemetry

from .conftest import run_python

TELEMETRY = "vesk_core.telemetry"


def loaded_after(statement):
    code = (
        "import sys, json\n"
        "import vesk_core\n"
        f"{statement}\n"
        f"print(json.dumps(sorted(n for n in sys.modules if n.startswith('{TELEMETRY}'))))\n"
    )
    return json.loads(run_python(code))


@pytest.mark.parametrize(
    "statement, expected",
    [
        (
            f"import {TELEMETRY}",
            [
                TELEMETRY,
                f"{TELEMETRY}.initializer",
                f"{TELEMETRY}.opentelemetry",
                f"{TELEMETRY}.opentelemetry.initializer",
                f"{TELEMETRY}.sentry",
                f"{TELEMETRY}.sentry.initializer",
            ],
        ),
        (
            f"import {TELEMETRY}.opentelemetry.instrument.functions",
            [
                TELEMETRY,
                f"{TELEMETRY}.initializer",
                f"{TELEMETRY}.opentelemetry",
                f"{TELEMETRY}.opentelemetry.initializer",
                f"{TELEMETRY}.opentelemetry.instrument",
                f"{TELEMETRY}.opentelemetry.instrument.functions",
                f"{TELEMETRY}.sentry",
                f"{TELEMETRY}.sentry.initializer",
            ],
        ),
    ],
)
def test_what_an_import_loads(statement, expected):
    assert loaded_after(statement) == expected


def test_star_import_and_exports():
    namespace = {}
    exec("from vesk_core.telemetry import *", namespace)
    names = ["OpenTelemetryConfig", "SentryConfig", "TelemetryConfig", "init_telemetry", "FastAPIConfig"]
    assert telemetry.__all__ == names
    assert sorted(n for n in namespace if n != "__builtins__") == sorted(names)
    assert not hasattr(telemetry, "init_sentry")
    from vesk_core.telemetry.opentelemetry import initializer as otel
    from vesk_core.telemetry.sentry import initializer as sentry

    assert telemetry.OpenTelemetryConfig is otel.OpenTelemetryConfig
    assert telemetry.SentryConfig is sentry.SentryConfig


@pytest.mark.parametrize(
    "name, doc",
    [
        (TELEMETRY, "Telemetry Modules."),
        (f"{TELEMETRY}.opentelemetry", "Open Telemetry modules."),
        (f"{TELEMETRY}.opentelemetry.instrument", "VESK Custom OpenTelemetry Instrumentation."),
        (f"{TELEMETRY}.sentry", "Sentry Modules."),
    ],
)
def test_package_docstrings_and_nothing_else(name, doc):
    module = __import__(name, fromlist=["_"])
    assert module.__doc__ == doc
    if name != TELEMETRY:
        own = {n for n in vars(module) if not n.startswith("__")}
        assert own <= {"initializer", "instrument", "functions"}  # only submodules bound by imports


def test_listed_as_packages():
    top = {(m.name, m.ispkg) for m in pkgutil.iter_modules(vesk_core.__path__)}
    assert ("telemetry", True) in top
    walked = {m.name: m.ispkg for m in pkgutil.walk_packages(telemetry.__path__, f"{TELEMETRY}.")}
    assert walked == {
        f"{TELEMETRY}.initializer": False,
        f"{TELEMETRY}.opentelemetry": True,
        f"{TELEMETRY}.opentelemetry.initializer": False,
        f"{TELEMETRY}.opentelemetry.instrument": True,
        f"{TELEMETRY}.opentelemetry.instrument.functions": False,
        f"{TELEMETRY}.sentry": True,
        f"{TELEMETRY}.sentry.initializer": False,
    }
