"""What the four repository packages share: module layout, interfaces,
construction, definition order of the mappings, and threads."""

import importlib
import inspect
import json
import subprocess
import sys
import threading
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
