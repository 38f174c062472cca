"""Fixtures of the authentication tests: a clean PostgreSQL schema per test,
data stores whose engines are disposed afterwards, and a settings singleton
reset around each test."""

import logging
import os
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy.pool import NullPool

DATABASE_URL = os.environ.get("VESK_TEST_DATABASE_URL", "postgresql+psycopg2://postgres@127.0.0.1:5432/test")


@pytest.fixture
def make_schema():
    """Creates empty schemas of the test database and returns URLs whose
    connections see only that schema; the schemas are dropped afterwards."""
    admin = sa.create_engine(DATABASE_URL, poolclass=NullPool)
    schemas = []

    def make():
        schema = f"vesk_test_{uuid.uuid4().hex[:16]}"
        with admin.begin() as connection:
            connection.execute(sa.text(f'CREATE SCHEMA "{schema}"'))
        schemas.append(schema)
        url = sa.engine.make_url(DATABASE_URL).update_query_dict({"options": f"-csearch_path={schema}"})
        return url.render_as_string(hide_password=False)

    yield make
    with admin.begin() as connection:
        connection.execute(sa.text("SET LOCAL lock_timeout = '10s'"))
        for schema in schemas:
            connection.execute(sa.text(f'DROP SCHEMA "{schema}" CASCADE'))
    admin.dispose()


@pytest.fixture
def database_url(make_schema):
    return make_schema()


@pytest.fixture
def database(make_schema):
    """The database module; afterwards the adapter is put back to its state
    at import (no engine, no session registry, no query property)."""
    from vesk_core.authentication import database

    adapter = database.DatabaseAdapter
    yield database
    if adapter.db is not None:
        adapter.db.remove()
    if isinstance(adapter.engine, sa.engine.Engine):
        adapter.engine.dispose()
    adapter.engine = None
    adapter.db = None
    if "query" in adapter.base.__dict__:
        del adapter.base.query


@pytest.fixture
def engines(make_schema):
    """Engines made by the test, disposed afterwards: call with a URL (or
    with an engine made elsewhere, to have it disposed)."""
    made = []
    create_engine = sa.create_engine

    def make(url_or_engine, **options):
        engine = url_or_engine if isinstance(url_or_engine, sa.engine.Engine) else create_engine(url_or_engine, **options)
        made.append(engine)
        return engine

    yield make
    for engine in made:
        engine.dispose()


@pytest.fixture
def open_store(database, engines):
    """Opens data stores whose engines are disposed after the test."""

    stores = []

    def open_(engine_or_url, *args, **kwargs):
        data_store = database.SQLAlchemySQLDataStore(engine_or_url, *args, **kwargs)
        stores.append(data_store)
        if isinstance(data_store.engine, sa.engine.Engine):
            engines(data_store.engine)
        return data_store

    yield open_
    for data_store in stores:
        data_store.db.remove()


@pytest.fixture
def store(open_store, database_url):
    """A data store on a fresh schema."""
    return open_store(database_url)


@pytest.fixture
def schema_store(database, store):
    """A data store whose schema has been set up."""
    database.initialize_authentication_db(store)
    return store


@pytest.fixture
def root_debug(caplog):
    """The debug texts logged on the root logger during the test."""
    caplog.set_level(logging.DEBUG)

    def texts():
        return [r.getMessage() for r in caplog.records if r.name == "root"]

    return texts


@pytest.fixture
def settings_class(monkeypatch):
    """AuthenticationDbSettings with no instance yet and none of its
    variables set."""
    from vesk_core.authentication.config import AuthenticationDbSettings

    for name in (
        "DATABASE_AUTHENTICATION_URL",
        "AUTH_SECRET_KEY",
        "AUTH_ALGORITHM",
        "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES",
    ):
        monkeypatch.delenv(name, raising=False)
    AuthenticationDbSettings._instance = None
    yield AuthenticationDbSettings
    AuthenticationDbSettings._instance = None


@pytest.fixture
def repositories(schema_store):
    """The four SQL repositories on one data store whose schema is set up,
    as `init_auth_services` builds them; `store` is that data store."""
    import types

    from vesk_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    from vesk_core.authentication.plugin.repository.sqlalchemy.repository import (
        SqlAlchemyThirdPartyIntegrationRepository,
    )
    from vesk_core.authentication.token.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
    from vesk_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository

    return types.SimpleNamespace(
        store=schema_store,
        client=SqlAlchemyClientRepository(schema_store),
        user=SqlAlchemyUserRepository(schema_store),
        token=SqlAlchemyTokenRepository(schema_store),
        integration=SqlAlchemyThirdPartyIntegrationRepository(schema_store),
    )


@pytest.fixture
def make_client(repositories):
    """Stores an active client (unique name and secret unless given)."""
    from vesk_core.authentication.client.repository.models import ClientBasic

    def make(name=None, secret=None):
        tag = uuid.uuid4().hex
        record = ClientBasic(id=uuid.uuid4(), name=name or f"client-{tag}", secret=secret or f"secret-{tag}")
        return repositories.client.create_client(record)

    return make


@pytest.fixture
def make_user(repositories, make_client):
    """Stores an active user of the given client (a new client by default)."""
    from vesk_core.authentication.user.repository.models import UserModel

    def make(client=None, identifier=None, **fields):
        client = client or make_client()
        values = dict(
            id=uuid.uuid4(),
            identifier=identifier or f"user-{uuid.uuid4().hex}",
            secret="stored-hash",
            secret_preview="sk-user-...",
            is_active=True,
            client_id=client.id,
        )
        values.update(fields)
        return repositories.user.create_user(UserModel(**values))

    return make


SIGNING_KEY = "test-signing-key"


@pytest.fixture
def auth_settings(settings_class, database_url):
    """The process-wide settings, on a fresh schema and a known signing key."""
    return settings_class(database_authentication_url=database_url, auth_secret_key=SIGNING_KEY)


@pytest.fixture
def kit(auth_settings, repositories):
    """The repositories and services of the authentication kit on one data
    store with its schema set up, wired as the start-up wires them, and
    `new_client(name)`, which creates a client and returns it with its key."""
    from types import SimpleNamespace

    from vesk_core.authentication.client.service.client_aware_service import ClientAwareService
    from vesk_core.authentication.client.service.create_client_service import CreateClientService
    from vesk_core.authentication.plugin.service import ThirdPartyIntegrationService
    from vesk_core.authentication.token.service import CreateTokenService, RevokeTokenService, VerifyTokenService
    from vesk_core.authentication.user.service import AuthenticateUserService, CreateUserService, GetUserService

    k = SimpleNamespace(settings=auth_settings, store=repositories.store)
    k.client_repository = repositories.client
    k.user_repository = repositories.user
    k.token_repository = repositories.token
    k.integration_repository = repositories.integration
    k.create_client_service = CreateClientService(k.client_repository)
    k.client_aware_service = ClientAwareService(k.client_repository)
    k.integration_service = ThirdPartyIntegrationService(k.integration_repository)
    k.create_token_service = CreateTokenService(k.token_repository)
    k.verify_token_service = VerifyTokenService(k.token_repository, k.client_aware_service)
    k.revoke_token_service = RevokeTokenService(k.token_repository, k.client_aware_service)
    k.get_user_service = GetUserService(k.user_repository, k.client_aware_service, k.integration_service)
    k.create_user_service = CreateUserService(k.user_repository, k.client_aware_service)
    k.authenticate_user_service = AuthenticateUserService(k.create_token_service, k.get_user_service)
    k.new_client = lambda name="Acme": k.create_client_service.create_client(name)
    return k


@pytest.fixture
def signed_in(kit):
    """A client, a user of it (its returned record carries the user key) and
    an access token issued to that user by signing in."""
    from types import SimpleNamespace

    client = kit.new_client("Acme")
    user = kit.create_user_service.create_user(client.api_key, "alice@example.com")
    token = kit.authenticate_user_service.authenticate_user(client.api_key, "alice@example.com", user.secret)
    return SimpleNamespace(client=client, api_key=client.api_key, user=user, token=token)
