"""Type errors planted on purpose: mypy must report each one, with the code
written beside it (a test of the checker and of the stubs, never run)."""

import logging
from typing import Any, Callable

from vesk_core import ConfigService, Plugin, PluginHandler, PluginManager
from vesk_core.authentication.database import DatabaseAdapter, SQLAlchemySQLDataStore, initialize_authentication_db
from vesk_core.exception import UnauthorizedException
from vesk_core.helpers.cache import CacheService, RedisCacheService
from vesk_core.helpers.json import filter_json, get_value_by_path, merge_dicts, set_value_by_path
from vesk_core.logger.ner_pii_logger_handler import NerLoggerHandler
from vesk_core.logger.regex_pii_logger_handler import RegexLoggerHandler
from vesk_core.telemetry.opentelemetry.instrument.functions import VESKFunctionsInstrumentor


class Hello(Plugin):
    name, description, version = "hello", "Says hello", "1.0"


class Other(Plugin):
    name, description, version = "other", "Another", "1.0"


class Unnamed(Plugin):
    name = None  # planted: assignment
    description, version = "Has no name", "1.0"


class Instrumentor(VESKFunctionsInstrumentor):
    def _get_methods(self, kwargs: dict[str, Any]) -> str:  # planted: override
        return "vesk_core.helpers.json.merge_dicts"

    def _create_trace_wrapper_method(self) -> tuple[Callable[..., Any], Callable[..., Any]]:
        trace_sync, trace_async = super()._create_trace_wrapper_method()
        super()._create_trace_wrapper_method()[2]  # planted: misc
        self._instrumented_methods.add("merge_dicts")  # planted: arg-type
        return trace_sync, trace_async

    def _instrument(self, **kwargs: Any) -> None:
        super()._instrument("merge_dicts")  # planted: call-arg

    def _uninstrument(self, **kwargs: Any) -> int:  # planted: override
        super()._uninstrument(**kwargs)
        return 0


def init_other(plugin: Other) -> None:
    pass


async def planted() -> None:
    ConfigService.get_int(42)  # planted: call-overload
    port: int = ConfigService.get_int("PORT")  # planted: assignment
    debug: bool = ConfigService.get_bool("DEBUG", None)  # planted: assignment
    ConfigService.get_int("PORT", "8000")  # planted: call-overload
    ConfigService.get_list("HOSTS", default="a,b")  # planted: call-overload
    name: str = RedisCacheService(host="h", port=1).get("k")  # planted: assignment
    RedisCacheService(host="h", port=1).get("k").decode()  # planted: union-attr
    PluginHandler()  # planted: abstract
    RedisCacheService("localhost")  # planted: call-arg
    UnauthorizedException().status  # planted: attr-defined
    merge_dicts({}, [])  # planted: arg-type
    registered: None = PluginManager().aregister_plugin  # planted: assignment
    PluginManager().get_plugin("x").name  # planted: union-attr
    await PluginManager().get_handlers()  # planted: misc
    PluginManager().register_plugin(Hello, init_other)  # planted: arg-type
    await PluginManager().aregister_plugin(Hello, init_other)  # planted: arg-type
    PluginManager().get_plugins(plugin_names=("hello", 1))  # planted: arg-type
    filter_json({}, [1])  # planted: list-item
    # A bare str where a list of names or keys is expected.
    filter_json({}, "a.b")  # planted: arg-type
    get_value_by_path({}, "ab")  # planted: arg-type
    set_value_by_path({}, "ab", 1)  # planted: arg-type
    PluginManager().get_plugins(plugin_names="hello")  # planted: arg-type
    get_value_by_path({}, [["a"]])  # planted: type-var
    SQLAlchemySQLDataStore("sqlite://", pool_pre_ping=True)  # planted: call-arg
    found: str = DatabaseAdapter.has_table("users")  # planted: assignment
    initialized: bool = DatabaseAdapter.initialize("sqlite://")  # planted: assignment
    migrated = initialize_authentication_db(SQLAlchemySQLDataStore("sqlite://"))  # planted: func-returns-value
    stored = CacheService().set("k", "v")  # planted: func-returns-value
    record = logging.makeLogRecord({})
    masked = RegexLoggerHandler().emit(record)  # planted: func-returns-value
    sent = NerLoggerHandler("http://127.0.0.1:9", "text").emit(record)  # planted: func-returns-value
    VESKFunctionsInstrumentor().instrumnet(methods=[])  # planted: attr-defined
