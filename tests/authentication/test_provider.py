import inspect
import types

import pytest
import sqlalchemy as sa

SLOTS = [
    "create_client_service",
    "client_aware_service",
    "verify_client_service",
    "create_user_service",
    "get_user_service",
    "authenticate_user_service",
    "create_token_service",
    "verify_token_service",
    "revoke_token_service",
    "third_party_integration_service",
]


@pytest.fixture
def provider(database, monkeypatch):
    """The provider module; the data stores it opens are closed afterwards."""
    from vesk_core.authentication import provider

    opened = []

    class Closing(provider.SQLAlchemySQLDataStore):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            opened.append(self)

    monkeypatch.setattr(provider, "SQLAlchemySQLDataStore", Closing)
    yield provider
    for store in opened:
        store.db.remove()
        if isinstance(store.engine, sa.engine.Engine):
            store.engine.dispose()


@pytest.fixture
def service(monkeypatch):
    """The slots module, put back as it was after the test."""
    from vesk_core.authentication import service

    for name in SLOTS + ["_initialized"]:
        monkeypatch.setattr(service, name, getattr(service, name))
    return service


@pytest.fixture
def settings(settings_class, database_url):
    return settings_class(database_authentication_url=database_url, auth_secret_key="provider-test-key")


def slots_of(service):
    return {name: getattr(service, name) for name in SLOTS + ["_initialized"]}


def test_signature_and_exports():
    import vesk_core.authentication as authentication
    from vesk_core.authentication import config, provider

    assert str(inspect.signature(provider.init_auth_services)) == (
        "(settings: vesk_core.authentication.config.AuthenticationDbSettings) -> None")
    assert authentication.init_auth_services is provider.init_auth_services
    assert authentication.AuthenticationDbSettings is config.AuthenticationDbSettings
    assert authentication.__all__ == ["init_auth_services", "AuthenticationDbSettings"]
    namespace = {}
    exec("from vesk_core.authentication import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == ["AuthenticationDbSettings", "init_auth_services"]


def test_wiring(provider, service, settings, schema_store):
    from vesk_core.authentication.client.service import ClientAwareService, CreateClientService, VerifyClientService
    from vesk_core.authentication.plugin.service import ThirdPartyIntegrationService
    from vesk_core.authentication.token.service import CreateTokenService, RevokeTokenService, VerifyTokenService
    from vesk_core.authentication.user.service import AuthenticateUserService, CreateUserService, GetUserService

    assert provider.init_auth_services(settings) is None
    s = service
    classes = [CreateClientService, ClientAwareService, VerifyClientService, CreateUserService, GetUserService,
               AuthenticateUserService, CreateTokenService, VerifyTokenService, RevokeTokenService,
               ThirdPartyIntegrationService]
    assert [type(getattr(s, n)) for n in SLOTS] == classes and s._initialized is True
    for name in ("verify_token_service", "revoke_token_service", "get_user_service", "create_user_service"):
        assert getattr(s, name).client_aware_service is s.client_aware_service
    assert s.get_user_service.third_party_integration_service is s.third_party_integration_service
    assert s.authenticate_user_service.user_service is s.get_user_service
    assert s.authenticate_user_service.create_token_service is s.create_token_service
    assert s.verify_client_service is not s.client_aware_service.verify_client_service
    repository = s.client_aware_service.client_repository
    assert s.create_client_service.client_repository is repository is s.verify_client_service.client_repository
    assert s.verify_token_service.token_repository is s.revoke_token_service.token_repository

    first = slots_of(s)
    provider.init_auth_services(settings=settings)
    second = slots_of(s)
    assert all(second[n] is not first[n] for n in SLOTS) and second["_initialized"] is True


def test_construction_order(provider, service, monkeypatch, database_url):
    """Every collaborator is a module global of the provider, looked up at
    call; stand-ins record what is built, in which order, with what."""
    built = []

    def stand_in(name):
        def make(*args, **kwargs):
            obj = types.SimpleNamespace(kind=name, args=args, kwargs=kwargs)
            built.append(obj)
            return obj
        monkeypatch.setattr(provider, name, make)

    for name in ("SQLAlchemySQLDataStore", "initialize_authentication_db", "SqlAlchemyClientRepository",
                 "SqlAlchemyUserRepository", "SqlAlchemyTokenRepository", "SqlAlchemyThirdPartyIntegrationRepository",
                 "CreateClientService", "ClientAwareService", "VerifyClientService", "ThirdPartyIntegrationService",
                 "CreateTokenService", "VerifyTokenService", "RevokeTokenService", "GetUserService",
                 "CreateUserService", "AuthenticateUserService"):
        stand_in(name)
    given = []
    monkeypatch.setattr(provider, "set_services", lambda services: given.append(services))

    # Only the URL of the settings is read.
    provider.init_auth_services(types.SimpleNamespace(database_authentication_url=database_url))
    kinds = [b.kind for b in built]
    assert kinds == ["SQLAlchemySQLDataStore", "initialize_authentication_db", "SqlAlchemyClientRepository",
                     "SqlAlchemyUserRepository", "SqlAlchemyTokenRepository",
                     "SqlAlchemyThirdPartyIntegrationRepository", "CreateClientService", "ClientAwareService",
                     "VerifyClientService", "ThirdPartyIntegrationService", "CreateTokenService", "VerifyTokenService",
                     "RevokeTokenService", "GetUserService", "CreateUserService", "AuthenticateUserService"]
    by = {b.kind: b for b in built}
    store = by["SQLAlchemySQLDataStore"]
    assert store.args == () and store.kwargs == {"engine_or_url": database_url}
    assert by["initialize_authentication_db"].args == (store,)
    client_repo, user_repo, token_repo, integration_repo = (
        by[k] for k in ("SqlAlchemyClientRepository", "SqlAlchemyUserRepository", "SqlAlchemyTokenRepository",
                        "SqlAlchemyThirdPartyIntegrationRepository"))
    assert all(r.args == (store,) and r.kwargs == {} for r in (client_repo, user_repo, token_repo, integration_repo))
    aware = by["ClientAwareService"]
    expected_args = {
        "CreateClientService": (client_repo,), "ClientAwareService": (client_repo,),
        "VerifyClientService": (client_repo,), "ThirdPartyIntegrationService": (integration_repo,),
        "CreateTokenService": (token_repo,), "VerifyTokenService": (token_repo, aware),
        "RevokeTokenService": (token_repo, aware),
        "GetUserService": (user_repo, aware, by["ThirdPartyIntegrationService"]),
        "CreateUserService": (user_repo, aware),
        "AuthenticateUserService": (by["CreateTokenService"], by["GetUserService"]),
    }
    for kind, args in expected_args.items():
        assert by[kind].args == args and by[kind].kwargs == {}, kind
    (services,) = given
    assert type(services) is dict and list(services) == SLOTS
    assert [services[n].kind for n in SLOTS] == [
        "CreateClientService", "ClientAwareService", "VerifyClientService", "CreateUserService", "GetUserService",
        "AuthenticateUserService", "CreateTokenService", "VerifyTokenService", "RevokeTokenService",
        "ThirdPartyIntegrationService"]


def test_unreachable_database_leaves_the_slots(provider, service, settings_class, open_store):
    before = slots_of(service)
    settings = types.SimpleNamespace(database_authentication_url="postgresql+psycopg2://postgres@127.0.0.1:1/test")
    with pytest.raises(sa.exc.OperationalError):
        provider.init_auth_services(settings)
    after = slots_of(service)
    assert all(after[n] is before[n] for n in after)


def test_failed_constructor_leaves_the_slots(provider, service, settings, schema_store, monkeypatch):
    provider.init_auth_services(settings)
    before = slots_of(service)

    def refuse(*args):
        raise RuntimeError("refused")

    monkeypatch.setattr(provider, "AuthenticateUserService", refuse)
    with pytest.raises(RuntimeError, match="refused"):
        provider.init_auth_services(settings)
    after = slots_of(service)
    assert all(after[n] is before[n] for n in after)


def test_uninitialised_settings_fail_the_call(provider, service, settings_class, database_url, schema_store):
    """The user services read the settings singleton while they are built."""
    before = slots_of(service)
    with pytest.raises(ValueError, match="database_authentication_url must be provided"):
        provider.init_auth_services(types.SimpleNamespace(database_authentication_url=database_url))
    after = slots_of(service)
    assert all(after[n] is before[n] for n in after)


def test_whole_flow_through_the_slots(provider, service, settings, schema_store):
    from jose import JWTError

    from vesk_core.exception import UnauthorizedException

    provider.init_auth_services(settings)
    s = service
    client = s.create_client_service.create_client("Acme")
    assert s.client_aware_service.get_client_by_api_key(client.api_key).id == client.id
    assert s.verify_client_service.is_api_key_valid(client.api_key) is True
    user = s.create_user_service.create_user(client.api_key, "budi@example.co.id")
    token = s.authenticate_user_service.authenticate_user(client.api_key, "budi@example.co.id", user.secret)
    assert s.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token) == user.id
    with pytest.raises(UnauthorizedException):
        s.authenticate_user_service.authenticate_user(client.api_key, "budi@example.co.id", user.secret[:-1] + ("A" if user.secret[-1] != "A" else "B"))
    assert s.revoke_token_service.revoke_token(client.api_key, token.token) is True
    with pytest.raises(JWTError, match="Token has been revoked."):
        s.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token)
    assert s.get_user_service.get_user_complete(client.api_key, user.id).integrations == []


def test_data_store_class_is_looked_up_before_the_settings_are_read(provider, service, monkeypatch):
    class Settings:
        @property
        def database_authentication_url(self):
            raise AssertionError("read before the data store class")

    before = slots_of(service)
    monkeypatch.delattr(provider, "SQLAlchemySQLDataStore")
    with pytest.raises(NameError, match="SQLAlchemySQLDataStore"):
        provider.init_auth_services(Settings())
    assert slots_of(service) == before
