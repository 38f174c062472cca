"""A typed user of the package's public entry points, for mypy --strict.

Nothing here runs (pytest collects no test from it): tools/check_typing.py
type-checks it against the installed stubs, and every assert_type pins the
type a user gets.
"""

from __future__ import annotations

import asyncio
from datetime import datetime
from typing import Any, Callable, Collection, Coroutine, Iterable, assert_type
from uuid import UUID

from fastapi import FastAPI
from sqlalchemy import Engine

import vesk_core
from vesk_core import ConfigService, Plugin, PluginHandler, PluginManager
from vesk_core.authentication.client.repository.models import Client, ClientBasic, ClientModel
from vesk_core.authentication import init_auth_services, service
from vesk_core.authentication.client.helper.helper import ClientHelper
from vesk_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vesk_core.authentication.client.service import ClientAwareService, CreateClientService, VerifyClientService
from vesk_core.authentication.common.base64_helper import decode_base64, encode_base64
from vesk_core.authentication.config import AuthenticationDbSettings
from vesk_core.authentication.database import DatabaseAdapter, SQLAlchemySQLDataStore, initialize_authentication_db
from vesk_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vesk_core.authentication.plugin.repository.sqlalchemy.repository import SqlAlchemyThirdPartyIntegrationRepository
from vesk_core.authentication.plugin.service import ThirdPartyIntegrationService
from vesk_core.authentication.security import Argon2PasswordHashService, PasswordHashService
from vesk_core.authentication.token.repository.models import Token, TokenComplete
from vesk_core.authentication.token.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
from vesk_core.authentication.token.service import CreateTokenService, RevokeTokenService, VerifyTokenService
from vesk_core.authentication.user.helper.helper import UserHelper
from vesk_core.authentication.user.repository.models import UserBasic, UserComplete, UserModel
from vesk_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository
from vesk_core.authentication.user.service import AuthenticateUserService, CreateUserService, GetUserService
from vesk_core.exception import InvalidClientException, UnauthorizedException, VeskException
from vesk_core.exception.base import NotFoundException, UninitializedException, UserAlreadyExistsException
from vesk_core.helpers.cache import CacheService, RedisCacheService
from vesk_core.helpers.json import (
    camel_to_snake_case,
    convert_keys_to_snake_case,
    filter_json,
    get_value_by_path,
    merge_dicts,
    set_value_by_path,
    to_dict,
)
from vesk_core.logger.ner_pii_logger_handler import NerLoggerHandler, init_ner_pii_logging_handler
from vesk_core.logger.regex_pii_logger_handler import RegexLoggerHandler, init_regex_pii_logging_handler
from vesk_core.plugin.manager import HandlerNotFoundError
from vesk_core.plugin.registry import ServiceRegistry
from vesk_core.telemetry import FastAPIConfig, OpenTelemetryConfig, SentryConfig, TelemetryConfig, init_telemetry
from vesk_core.telemetry.opentelemetry.instrument.functions import VESKFunctionsInstrumentor


class TracedInstrumentor(VESKFunctionsInstrumentor):
    # What a subclass may replace, built on the instrumentor's own.
    def _get_methods(self, kwargs: dict[str, Any]) -> list[Callable[..., Any]]:
        methods = [*super()._get_methods(kwargs), camel_to_snake_case]
        return [method for method in methods if method not in self._instrumented_methods]

    def _create_trace_wrapper_method(
        self,
    ) -> tuple[
        Callable[[Callable[..., Any], Any, tuple[Any, ...], dict[str, Any]], Any],
        Callable[[Callable[..., Any], Any, tuple[Any, ...], dict[str, Any]], Coroutine[Any, Any, Any]],
    ]:
        trace_sync, trace_async = super()._create_trace_wrapper_method()

        def trace_plain(wrapped: Callable[..., Any], instance: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
            return trace_sync(wrapped, instance, args, kwargs)

        return trace_plain, trace_async


class LoggedInstrumentor(VESKFunctionsInstrumentor):
    # Extends the instrumentor's own set-up and tear-down.
    _instance = None
    calls: list[str] = []

    def _instrument(self, **kwargs: Any) -> None:
        super()._instrument(**kwargs)
        self.calls.append("instrument")

    def _uninstrument(self, **kwargs: Any) -> None:
        self.calls.append("uninstrument")
        super()._uninstrument(**kwargs)


class Mailer:
    def send(self, to: str) -> bool:
        return bool(to)


class MailHandler(PluginHandler):
    @classmethod
    def create_injections(cls, instance: Any) -> dict[type, Any]:
        return {Mailer: Mailer()}

    @classmethod
    def initialize_plugin(cls, instance: Any, plugin: Any) -> None:
        pass


@Plugin.for_handler(MailHandler)
class Welcome(Plugin):
    name, description, version = "welcome", "Sends a welcome", "1.0"
    mailer: Mailer


def greet(plugin: Welcome) -> None:
    plugin.mailer.send(plugin.name or "")


async def agreet(plugin: Welcome) -> bool:
    return plugin.mailer.send(plugin.name or "")


def label(plugin: Plugin) -> str:
    # Every plugin has its name, description and version as text.
    return f"{plugin.name} {plugin.version}: {plugin.description}"


def plugins() -> None:
    manager = PluginManager(handlers=[MailHandler()], env_file=None, key_instance="sample")
    manager.register_plugin(Welcome, lambda plugin: None)
    asyncio.run(manager.aregister_plugin(Welcome))
    # Read-only inputs take any sequence; an initialiser may take the class it
    # is registered with.
    handlers: list[MailHandler] = [MailHandler()]
    PluginManager(handlers=handlers, global_services=(Mailer(),), key_instance="sample-tuple")
    manager.register_plugin(Welcome, greet)
    asyncio.run(manager.aregister_plugin(Welcome, agreet))
    asyncio.run(manager.aregister_plugin(Welcome, greet))
    assert_type(manager.get_plugins(plugin_names=("welcome",)), list[Plugin])
    names: list[str] = [label(plugin) for plugin in manager.get_plugins()]
    manager.get_plugins(plugin_names=names)
    manager.get_plugins(plugin_names={"welcome"})
    manager.get_plugins(plugin_names=frozenset(names))
    for plugin in manager.get_plugins():
        assert_type(plugin.name, str)
        assert_type(manager.get_plugin(plugin.name), Plugin | None)
    assert_type(Welcome.version, str)
    assert_type(manager.get_plugin("welcome"), Plugin | None)
    assert_type(manager.get_plugins(handler_type=MailHandler), list[Plugin])
    assert_type(manager.get_handlers(), list[PluginHandler])
    assert_type(manager.get_handler(MailHandler), MailHandler)
    assert_type(Welcome.get_handler_type(), type[PluginHandler] | None)
    registry = ServiceRegistry()
    registry.register(Mailer, Mailer())
    assert_type(registry.get(Mailer), Mailer)
    registry.inject_services(Welcome)
    try:
        manager.get_handler(MailHandler)
    except HandlerNotFoundError as exc:
        assert_type(exc, HandlerNotFoundError)


def configuration() -> None:
    assert_type(ConfigService.get_string("A"), str | None)
    assert_type(ConfigService.get_int("A"), int | None)
    assert_type(ConfigService.get_float("A"), float | None)
    assert_type(ConfigService.get_bool("A"), bool | None)
    assert_type(ConfigService.get_list("A", ";"), list[str] | None)
    # A default that is not None: the value is never None.
    assert_type(ConfigService.get_string("A", "x"), str)
    assert_type(ConfigService.get_int("A", 3), int)
    assert_type(ConfigService.get_int(key="A", default=3), int)
    assert_type(ConfigService.get_float("A", 1.5), float)
    assert_type(ConfigService.get_bool("A", False), bool)
    assert_type(ConfigService.get_list("A", ";", ["x"]), list[str])
    assert_type(ConfigService.get_list("A", default=[]), list[str])
    assert_type(ConfigService.get_int("A", None), int | None)
    port: int = ConfigService.get_int("PORT", 8000)
    debug: bool = ConfigService.get_bool("DEBUG", False)
    assert port and not debug
    assert_type(ConfigService.require("A"), str)
    assert_type(ConfigService.require_as("A", int), int)
    assert_type(vesk_core.ConfigService, type[ConfigService])


def exceptions() -> None:
    for exc in (
        UnauthorizedException(),
        InvalidClientException("no such client"),
        NotFoundException(),
        UserAlreadyExistsException(),
        UninitializedException(),
        VeskException("teapot", status_code=418, extra_info={"tea": True}),
    ):
        assert_type(exc.status_code, int)


def helpers(payload: dict[str, Any]) -> None:
    snake = convert_keys_to_snake_case(payload)
    filter_json(snake, ["user_id", "address.city"])
    filter_json(snake, ("user_id",))
    get_value_by_path(snake, ["address", "city"])
    get_value_by_path(snake, ("address", "city"))
    set_value_by_path(payload, ["address", "zip"], "10220")
    set_value_by_path(payload, ("address", "zip"), "10220")
    # Lists held in variables, and paths through dicts whose keys are not text.
    fields: list[str] = ["user_id"]
    path: list[str] = ["address", "city"]
    filter_json(snake, fields)
    get_value_by_path(snake, path)
    set_value_by_path(payload, path, "Jakarta")
    by_id: dict[int, dict[tuple[int, int], str]] = {7: {(1, 2): "x"}}
    get_value_by_path(by_id, [7, (1, 2)])
    set_value_by_path(by_id, (7, (1, 2)), "y")
    # get_value_by_path also reads an iterator of keys.
    get_value_by_path(snake, iter(path))
    get_value_by_path(snake, (key for key in path))
    assert_type(merge_dicts(payload, {"b": 2}), dict[Any, Any])
    to_dict(datetime.now())
    assert_type(camel_to_snake_case("userId"), str)
    cache: CacheService = RedisCacheService(host="127.0.0.1", port=6379, db=0, password=None)
    key = cache.build_key("profile", 7)
    cache.set(key, "{}", ttl=60)
    assert_type(cache.get(key, dict), dict[Any, Any] | None)
    assert_type(cache.get(key), Any)
    cache.delete(key)
    redis_cache = RedisCacheService(host="127.0.0.1", port=6379)
    assert_type(redis_cache.get(key), bytes | None)
    assert_type(redis_cache.get(key, clazz=Welcome), Welcome | None)


def storage(url: str, client_id: UUID, user_id: UUID) -> None:
    settings = AuthenticationDbSettings(database_authentication_url=url, auth_secret_key="secret")
    assert_type(settings.auth_access_token_expire_minutes, int)
    hasher: PasswordHashService = Argon2PasswordHashService()
    assert_type(hasher.verify("pw", hasher.hash("pw")), bool)
    assert_type(encode_base64(b"x"), str)
    assert_type(decode_base64("eA"), str)
    store = SQLAlchemySQLDataStore(url, pool_size=5)
    assert_type(store.engine, Engine)
    SQLAlchemySQLDataStore(store.engine, autocommit=False)
    initialize_authentication_db(store)
    DatabaseAdapter.initialize(store.engine)
    assert_type(DatabaseAdapter.has_table("users"), bool)
    clients = SqlAlchemyClientRepository(store)
    made = clients.create_client(ClientBasic(id=client_id, name="web", secret="s"))
    assert_type(made, ClientModel)
    assert_type(clients.get_client_by_id(client_id), ClientModel | None)
    Client(id=client_id, name="web", api_key="k", is_active=True)
    integrations = SqlAlchemyThirdPartyIntegrationRepository(store)
    assert_type(integrations.get_integrations(client_id, user_id), list[ThirdPartyIntegrationAuth])
    tokens = SqlAlchemyTokenRepository(store)
    tokens.create_token(Token(id=user_id, user_id=user_id, client_id=client_id, is_revoked=False))
    assert_type(tokens.revoke_token(client_id, user_id, user_id), bool)
    assert_type(TokenComplete.model_validate({}).expires_at, datetime)
    users = SqlAlchemyUserRepository(store)
    assert_type(users.get_user(client_id, user_id), UserModel | None)
    init_auth_services(settings)
    service.set_services({"create_client_service": CreateClientService(clients)}, True)


def services(store: SQLAlchemySQLDataStore, api_key: str, user_id: UUID) -> None:
    clients = SqlAlchemyClientRepository(store)
    client = CreateClientService(clients).create_client("web")
    assert_type(client, Client)
    aware = ClientAwareService(clients)
    assert_type(aware.get_client_by_api_key(client.api_key), ClientModel)
    assert_type(VerifyClientService(clients).is_api_key_valid(api_key), bool)
    assert_type(ClientHelper().to_client(api_key), ClientBasic)
    integrations = ThirdPartyIntegrationService(SqlAlchemyThirdPartyIntegrationRepository(store))
    assert_type(integrations.has_integration(client.id, user_id, "drive"), bool)
    tokens = SqlAlchemyTokenRepository(store)
    users = GetUserService(SqlAlchemyUserRepository(store), aware, integrations)
    assert_type(users.get_user_complete(api_key, user_id), UserComplete | None)
    created = CreateUserService(SqlAlchemyUserRepository(store), aware).create_user(api_key, "budi")
    assert_type(created, UserModel)
    assert_type(UserHelper().to_user(created.secret), UserBasic)
    issued = AuthenticateUserService(CreateTokenService(tokens), users).authenticate_user(api_key, "budi", "s")
    assert_type(issued, TokenComplete)
    assert_type(VerifyTokenService(tokens, aware).verify_token_and_get_user_id(api_key, issued.token), UUID)
    assert_type(RevokeTokenService(tokens, aware).revoke_token(api_key, issued.token), bool)


def observability(app: FastAPI) -> None:
    init_regex_pii_logging_handler("app", True)
    init_ner_pii_logging_handler("app", "http://127.0.0.1:9/mask", "text")
    assert_type(RegexLoggerHandler().process_message_using_regex("x"), str)
    assert_type(NerLoggerHandler("http://127.0.0.1:9/mask", "text").process_message_using_ner("x"), str)
    otel = OpenTelemetryConfig(endpoint="http://127.0.0.1", port=4317, attributes={"service.name": "sample"},
                               fastapi_config=FastAPIConfig(app))
    init_telemetry(TelemetryConfig(sentry_config=SentryConfig(dsn=None), otel_config=otel))
    instrumentor = VESKFunctionsInstrumentor()
    assert_type(instrumentor.instrumentation_dependencies(), Collection[str])
    instrumentor.instrument(methods=[camel_to_snake_case])
    assert_type(instrumentor.is_instrumented_by_opentelemetry, bool)
    instrumentor.uninstrument()
    traced = TracedInstrumentor()
    traced.instrument(methods=(merge_dicts,))
    assert_type(VESKFunctionsInstrumentor._instrumented_methods, set[Callable[..., Any]])
    assert_type(VESKFunctionsInstrumentor()._get_methods({}), Iterable[Callable[..., Any]])
    traced.uninstrument()
    logged = LoggedInstrumentor()
    logged.instrument(methods=[camel_to_snake_case])
    logged.uninstrument()
