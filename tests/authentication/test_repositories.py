"""What the four repository packages share: module layout, interfaces,
construction, definition order of the mappings, and threads."""

import importlib
import inspect
import json
import subprocess
import sys
import threading
import types
import uuid

import pytest

AUTH = "vesk_core.authentication"


@pytest.mark.parametrize(
    "module, doc",
    [
        (f"{AUTH}.client.repository", "Client repository."),
        (f"{AUTH}.client.repository.models", "Client models."),
        (f"{AUTH}.client.repository.base_repository", "Base client repository."),
        (f"{AUTH}.client.repository.sqlalchemy", "SQLAlchemy Module."),
        (f"{AUTH}.client.repository.sqlalchemy.models", "Client SQLAlchemy model."),
        (f"{AUTH}.client.repository.sqlalchemy.repository", "SQLAlchemy client repository."),
        (f"{AUTH}.token", "Token Helpers."),
        (f"{AUTH}.token.repository", "Token repository."),
        (f"{AUTH}.token.repository.models", "Token models."),
        (f"{AUTH}.token.repository.base_repository", "Base token repository."),
        (f"{AUTH}.token.repository.sqlalchemy", "Token SQLAlchemy Module."),
        (f"{AUTH}.token.repository.sqlalchemy.models", "Token SQLAlchemy model."),
        (f"{AUTH}.token.repository.sqlalchemy.repository", "SQLAlchemy token repository."),
        (f"{AUTH}.plugin.repository.models", "Models for third-party integration."),
        (f"{AUTH}.plugin.repository.base_repository", "Third-party integration repository interface."),
        (f"{AUTH}.plugin.repository.sqlalchemy", "SQLAlchemy plugin repository module."),
        (f"{AUTH}.plugin.repository.sqlalchemy.models", "Third-party integration SQLAlchemy model."),
        (f"{AUTH}.plugin.repository.sqlalchemy.repository", "SQLAlchemy third-party integration repository."),
        (f"{AUTH}.user", "User modules."),
        (f"{AUTH}.user.repository.sqlalchemy", "User SQLAlchemy Model."),
        (f"{AUTH}.user.repository.sqlalchemy.models", "User SQLAlchemy model."),
    ],
)
def test_module_docstrings(module, doc):
    imported = importlib.import_module(module)
    assert imported.__doc__ == doc and not hasattr(imported, "__all__")
    path = module.split(".", 1)[1].replace(".", "/")
    assert imported.__file__.endswith(f"{path}/__init__.py" if hasattr(imported, "__path__") else f"{path}.py")


@pytest.mark.parametrize("entity", ["client", "user", "token"])
def test_sqlalchemy_packages_hold_only_a_docstring(entity):
    package = importlib.import_module(f"{AUTH}.{entity}.repository.sqlalchemy")
    assert {name for name in vars(package) if not name.startswith("__")} <= {"models", "repository"}


SIGNATURES = {
    "client": {
        "create_client": "(self, client: vesk_core.authentication.client.repository.models.ClientBasic)"
        " -> vesk_core.authentication.client.repository.models.ClientModel",
        "get_client_by_id": "(self, client_id: uuid.UUID)"
        " -> vesk_core.authentication.client.repository.models.ClientModel | None",
    },
    "user": {
        "get_user": "(self, client_id: uuid.UUID, user_id: uuid.UUID)"
        " -> vesk_core.authentication.user.repository.models.UserModel | None",
        "get_user_by_identifier": "(self, client_id: uuid.UUID, identifier: str)"
        " -> vesk_core.authentication.user.repository.models.UserModel | None",
        "create_user": "(self, user: vesk_core.authentication.user.repository.models.UserModel)"
        " -> vesk_core.authentication.user.repository.models.UserModel",
    },
    "token": {
        "get_token": "(self, client_id: uuid.UUID, user_id: uuid.UUID, token_id: uuid.UUID)"
        " -> vesk_core.authentication.token.repository.models.Token | None",
        "create_token": "(self, token: vesk_core.authentication.token.repository.models.Token) -> None",
        "revoke_token": "(self, client_id: uuid.UUID, user_id: uuid.UUID, token_id: uuid.UUID) -> bool",
    },
    "plugin": {
        "has_integration": "(self, client_id: uuid.UUID, user_id: uuid.UUID, connector: str) -> bool",
        "get_integration": "(self, client_id: uuid.UUID, user_id: uuid.UUID, connector: str)"
        " -> vesk_core.authentication.plugin.repository.models.ThirdPartyIntegrationAuth | None",
        "get_integrations": "(self, client_id: uuid.UUID, user_id: uuid.UUID)"
        " -> list[vesk_core.authentication.plugin.repository.models.ThirdPartyIntegrationAuth]",
        "create_integration": "(self, integration: vesk_core.authentication.plugin.repository.models."
        "ThirdPartyIntegrationAuth) -> vesk_core.authentication.plugin.repository.models.ThirdPartyIntegrationAuth",
        "delete_integration": "(self, client_id: uuid.UUID, user_id: uuid.UUID, connector: str) -> None",
    },
}

SQL_CLASSES = {
    "client": "SqlAlchemyClientRepository",
    "user": "SqlAlchemyUserRepository",
    "token": "SqlAlchemyTokenRepository",
    "plugin": "SqlAlchemyThirdPartyIntegrationRepository",
}


@pytest.mark.parametrize("entity", list(SIGNATURES))
def test_interfaces(entity):
    base = importlib.import_module(f"{AUTH}.{entity}.repository.base_repository").BaseRepository
    sql = getattr(importlib.import_module(f"{AUTH}.{entity}.repository.sqlalchemy.repository"), SQL_CLASSES[entity])
    operations = SIGNATURES[entity]
    assert [name for name in vars(base) if not name.startswith("_")] == list(operations)
    assert base.__abstractmethods__ == set(operations) and sql.__bases__ == (base,)
    with pytest.raises(TypeError, match="abstract"):
        base()
    for name, signature in operations.items():
        assert str(inspect.signature(getattr(base, name))) == signature
        assert str(inspect.signature(getattr(sql, name))) == signature
        assert getattr(sql, name).__qualname__ == f"{SQL_CLASSES[entity]}.{name}"
    assert str(inspect.signature(sql.__init__)) == (
        "(self, data_store: vesk_core.authentication.database.SQLAlchemySQLDataStore)"
    )
    # A partial implementation cannot be instantiated.
    partial = type("Partial", (base,), {list(operations)[0]: lambda self, *args: None})
    with pytest.raises(TypeError, match="abstract"):
        partial()


@pytest.mark.parametrize("entity", list(SQL_CLASSES))
def test_construction_keeps_only_the_registry(entity, open_store):
    store = open_store("postgresql+psycopg2://postgres@127.0.0.1:1/test")  # never connected to
    sql = getattr(importlib.import_module(f"{AUTH}.{entity}.repository.sqlalchemy.repository"), SQL_CLASSES[entity])
    repository = sql(store)
    assert vars(repository) == {"db": store.db}
    with pytest.raises(TypeError):
        sql()


def test_client_mapping_defines_all_four_in_order():
    code = (
        "import json, vesk_core.authentication.client.repository.sqlalchemy.models as m\n"
        "base = m.DatabaseAdapter.base\n"
        "print(json.dumps([list(base.metadata.tables), sorted(base.registry._class_registry)]))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    tables, classes = json.loads(out.stdout)
    assert tables == ["third_party_integration_auths", "tokens", "users", "clients"]
    assert {"DBClient", "DBThirdPartyIntegrationAuth", "DBToken", "DBUser"} <= set(classes)


def test_record_modules_load_what_they_need():
    code = (
        "import sys, json\n"
        "import vesk_core.authentication.user.repository.models\n"
        "import vesk_core.authentication.user.repository.sqlalchemy.repository\n"
        "print(json.dumps(sorted(sys.modules)))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    loaded = set(json.loads(out.stdout))
    assert {
        f"{AUTH}.plugin.repository.models",
        f"{AUTH}.user.repository.sqlalchemy.models",
        f"{AUTH}.token.repository.sqlalchemy.models",
    } <= loaded


def test_one_repository_serves_several_threads(repositories, make_client, make_user):
    user = make_user()
    failures, sessions = [], []
    barrier = threading.Barrier(4)

    def work():
        try:
            barrier.wait()
            for _ in range(5):
                assert repositories.client.get_client_by_id(user.client_id).id == user.client_id
                assert repositories.user.get_user(user.client_id, user.id) == user
            sessions.append(repositories.store.db())
            repositories.store.db.remove()
        except Exception as error:  # reported below
            failures.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == [] and len({id(session) for session in sessions}) == 4
    assert repositories.store.engine.pool.checkedout() == 0


class RecordingSession:
    """Stands in for the thread's session and notes what an operation asks
    of it: the queries with their conditions, in order, and the context."""

    def __init__(self, rows):
        self.rows, self.calls = rows, []

    def __enter__(self):
        self.calls.append("enter")
        return self

    def __exit__(self, *exc):
        self.calls.append("exit")

    def query(self, mapped):
        self.calls.append(f"query {mapped.__name__}")
        return self

    def filter(self, *conditions):
        self.calls.append(("filter", [str(condition) for condition in conditions]))
        return self

    def first(self):
        self.calls.append("first")
        return self.rows[0] if self.rows else None

    def __iter__(self):
        self.calls.append("iterate")
        return iter(self.rows)

    def delete(self):
        self.calls.append("delete")
        return len(self.rows)

    def commit(self):
        self.calls.append("commit")

    def add(self, row):
        self.calls.append(f"add {type(row).__name__}")

    def refresh(self, row):
        self.calls.append("refresh")


def recording_repository(entity, rows=()):
    session = RecordingSession(list(rows))
    store = type("Store", (), {"db": staticmethod(lambda: session)})()
    module = importlib.import_module(f"{AUTH}.{entity}.repository.sqlalchemy.repository")
    return getattr(module, SQL_CLASSES[entity])(store), session


TOKEN_KEY = ["tokens.client_id = :client_id_1", "tokens.user_id = :user_id_1", "tokens.id = :id_1"]
INTEGRATION_KEY = [
    "third_party_integration_auths.client_id = :client_id_1",
    "third_party_integration_auths.user_id = :user_id_1",
    "third_party_integration_auths.connector = :connector_1",
]


@pytest.mark.parametrize(
    "entity, operation, args, calls",
    [
        ("client", "get_client_by_id", 1,
         ["query DBClient", ("filter", ["clients.id = :id_1", "DBClient.is_active"]), "first"]),
        ("user", "get_user", 2,
         ["query DBUser", ("filter", ["users.id = :id_1", "users.client_id = :client_id_1"]), "first"]),
        ("user", "get_user_by_identifier", 2,
         ["query DBUser", ("filter", ["users.identifier = :identifier_1", "users.client_id = :client_id_1"]), "first"]),
        ("token", "get_token", 3, ["query DBToken", ("filter", TOKEN_KEY), "first"]),
        ("token", "revoke_token", 3,
         ["query DBToken", ("filter", [TOKEN_KEY[0], TOKEN_KEY[2], TOKEN_KEY[1]]), "first"]),
        ("plugin", "has_integration", 3, ["query DBThirdPartyIntegrationAuth", ("filter", INTEGRATION_KEY), "first"]),
        ("plugin", "get_integration", 3, ["query DBThirdPartyIntegrationAuth", ("filter", INTEGRATION_KEY), "first"]),
        ("plugin", "get_integrations", 2,
         ["query DBThirdPartyIntegrationAuth", ("filter", INTEGRATION_KEY[:2]), "iterate"]),
        ("plugin", "delete_integration", 3,
         ["query DBThirdPartyIntegrationAuth", ("filter", INTEGRATION_KEY), "delete", "commit"]),
    ],
)
def test_each_operation_asks_one_query_in_one_session(entity, operation, args, calls):
    repository, session = recording_repository(entity)
    values = [uuid.uuid4(), uuid.uuid4(), "connector" if entity == "plugin" else uuid.uuid4()][:args]
    if operation == "get_user_by_identifier":
        values[1] = "alice"
    getattr(repository, operation)(*values)
    assert session.calls == ["enter", *calls, "exit"]


def test_revocation_commits_the_loaded_row():
    row = types.SimpleNamespace(is_revoked=False)
    repository, session = recording_repository("token", [row])
    assert repository.revoke_token(uuid.uuid4(), uuid.uuid4(), uuid.uuid4()) is True
    assert row.is_revoked is True and session.calls[-3:] == ["first", "commit", "exit"]


@pytest.mark.parametrize(
    "entity, operation, record, converter",
    [
        ("client", "create_client", {"id": uuid.uuid4(), "name": "n", "secret": "s"}, "ClientModel"),
        ("user", "create_user",
         {"id": None, "identifier": "i", "secret": "s", "secret_preview": "p", "is_active": True,
          "client_id": uuid.uuid4()}, "UserModel"),
        ("token", "create_token", {"id": uuid.uuid4(), "user_id": uuid.uuid4(), "client_id": uuid.uuid4()}, None),
        ("plugin", "create_integration",
         {"id": uuid.uuid4(), "client_id": uuid.uuid4(), "user_id": uuid.uuid4(), "connector": "c",
          "user_identifier": "u", "auth_string": "a", "auth_scopes": []}, "ThirdPartyIntegrationAuth"),
    ],
)
def test_inserts_add_commit_refresh_and_convert_inside_the_session(entity, operation, record, converter, monkeypatch):
    repository, session = recording_repository(entity)
    module = importlib.import_module(f"{AUTH}.{entity}.repository.sqlalchemy.repository")
    if converter:
        class Converter:
            @staticmethod
            def model_validate(row):
                session.calls.append("convert")
                return row

        monkeypatch.setattr(module, converter, Converter)
    row = getattr(repository, operation)(types.SimpleNamespace(**record))
    mapped = {"client": "DBClient", "user": "DBUser", "token": "DBToken", "plugin": "DBThirdPartyIntegrationAuth"}
    expected = ["enter", f"add {mapped[entity]}", "commit", "refresh"] + (["convert"] if converter else []) + ["exit"]
    assert session.calls == expected
    if converter:
        given = {name: value for name, value in record.items() if not (entity == "plugin" and name == "id")}
        assert {name: getattr(row, name) for name in given} == given
        assert entity != "plugin" or row.id is None  # the integration's id is left to the column default
    else:
        assert row is None
