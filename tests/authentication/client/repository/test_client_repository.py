"""The client records, the clients mapping and SqlAlchemyClientRepository on
the tables that schema version 1 creates."""

import contextlib
import datetime
import logging
import sys
import time
import traceback
import uuid

import pydantic
import pytest
import sqlalchemy as sa
from sqlalchemy import exc

from vesk_core.authentication.client.repository import models
from vesk_core.authentication.client.repository.models import Client, ClientBasic, ClientModel
from vesk_core.authentication.client.repository.sqlalchemy import repository as repository_module
from vesk_core.authentication.client.repository.sqlalchemy.models import DBClient


def count_clients(store):
    with store.engine.connect() as connection:
        return connection.execute(sa.text("SELECT count(*) FROM clients")).scalar()


@pytest.fixture
def errors(caplog):
    """The texts of the error records logged on the root logger."""
    caplog.set_level(logging.ERROR)
    return lambda: [r.getMessage() for r in caplog.records if r.name == "root" and r.levelno == logging.ERROR]


# ---------------------------------------------------------------------------
# Records


@pytest.fixture
def failing_conversion(monkeypatch):
    """Makes the repository's conversion of a row raise `error`."""

    def fail(error):
        class Failing:
            @staticmethod
            def model_validate(row):
                raise error

        monkeypatch.setattr(repository_module, "ClientModel", Failing)

    return fail


@contextlib.contextmanager
def on_root_logger(handler):
    logging.getLogger().addHandler(handler)
    try:
        yield
    finally:
        logging.getLogger().removeHandler(handler)


def test_record_fields_and_configuration():
    assert list(Client.model_fields) == ["id", "name", "api_key", "is_active", "created_at"]
    assert list(ClientBasic.model_fields) == ["id", "name", "secret"]
    assert list(ClientModel.model_fields) == ["id", "name", "secret", "is_active", "created_at"]
    assert ClientModel.__bases__ == (ClientBasic,) and Client.__bases__ == (pydantic.BaseModel,)
    assert ClientBasic.model_config == ClientModel.model_config == {"from_attributes": True}
    assert Client.model_config.get("from_attributes") is None
    assert Client.__doc__ == "Client model for public use."
    assert ClientBasic.__doc__ == "Client model with only the basic values for validation."
    assert ClientModel.__doc__ == "Client model for internal purposes."
    assert models.__doc__ == "Client models."
    assert Client.__module__ == ClientModel.__module__ == "vesk_core.authentication.client.repository.models"
    assert ClientModel.__pydantic_parent_namespace__ is None


def test_records_without_created_at():
    client_id = uuid.uuid4()
    assert Client(id=client_id, name="n", api_key="k", is_active=True).created_at is None
    assert ClientModel(id=str(client_id), name="n", secret="s", is_active=False).id == client_id
    with pytest.raises(pydantic.ValidationError):
        ClientBasic(id="not-a-uuid", name="n", secret="s")
    with pytest.raises(pydantic.ValidationError):
        ClientModel(id=client_id, name="n", secret="s")  # is_active is required


def test_records_from_a_row():
    row = DBClient(id=uuid.uuid4(), name="n", secret="s", is_active=True)
    assert ClientBasic.model_validate(row) == ClientBasic(id=row.id, name="n", secret="s")
    assert ClientModel.model_validate(row).created_at is None
    with pytest.raises(pydantic.ValidationError):
        Client.model_validate(row)


# ---------------------------------------------------------------------------
# Mapping


def test_mapping_columns():
    table = DBClient.__table__
    assert DBClient.__doc__ == "Client SQLAlchemy model." and table.name == "clients"
    assert list(table.columns.keys()) == ["id", "name", "secret", "is_active", "created_at"]
    assert table.c.id.primary_key and table.c.id.index and table.c.id.default.arg.__name__ == "uuid4"
    assert table.c.name.unique and table.c.secret.unique and table.c.name.index
    assert table.c.is_active.default.arg is True
    assert isinstance(table.c.created_at.type, sa.DateTime) and not table.c.created_at.type.timezone
    assert DBClient.users.property.lazy == DBClient.integrations.property.lazy == "dynamic"


def test_unknown_column_name_is_refused_before_the_database():
    with pytest.raises(TypeError, match="api_key"):
        DBClient(name="n", api_key="k")


def test_created_at_is_the_local_time_of_each_insert(make_client):
    """Each client carries its own creation time (local, naive), not one
    value fixed when the mapping was defined."""
    before = datetime.datetime.now()
    first = make_client()
    time.sleep(0.01)
    second = make_client()
    after = datetime.datetime.now()
    assert first.created_at.tzinfo is None
    assert before <= first.created_at < second.created_at <= after


def test_users_of_a_client_are_a_query(repositories, make_client, make_user):
    client, other, lonely = make_client(), make_client(), make_client()
    users = {make_user(client).id, make_user(client).id}
    make_user(other)
    with repositories.store.db() as session:
        loaded = session.get(DBClient, client.id)
        assert isinstance(loaded.users, sa.orm.Query)
        assert {user.id for user in loaded.users} == users
        assert list(session.get(DBClient, lonely.id).users) == []


# ---------------------------------------------------------------------------
# Repository


def test_create_and_read(repositories, make_client):
    record = ClientBasic(id=uuid.uuid4(), name="acme", secret="s3cret")
    created = repositories.client.create_client(record)
    assert type(created) is ClientModel
    assert (created.id, created.name, created.secret, created.is_active) == (record.id, "acme", "s3cret", True)
    assert repositories.client.get_client_by_id(record.id) == created
    assert repositories.store.engine.pool.checkedout() == 0


def test_create_ignores_the_given_activity_flag(repositories):
    inactive = ClientModel(id=uuid.uuid4(), name="n", secret="s", is_active=False)
    assert repositories.client.create_client(inactive).is_active is True


def test_absent_and_inactive_clients_read_as_none(repositories, make_client, errors):
    client = make_client()
    assert repositories.client.get_client_by_id(uuid.uuid4()) is None
    with repositories.store.engine.begin() as connection:
        connection.execute(sa.text("UPDATE clients SET is_active = NULL"))
    assert repositories.client.get_client_by_id(client.id) is None
    with repositories.store.engine.begin() as connection:
        connection.execute(sa.text("UPDATE clients SET is_active = false"))
    assert repositories.client.get_client_by_id(client.id) is None
    assert errors() == []


def test_deactivation_is_seen_by_the_next_read(repositories, make_client):
    client = make_client()
    assert repositories.client.get_client_by_id(client.id) is not None
    with repositories.store.engine.begin() as connection:
        connection.execute(sa.text("UPDATE clients SET is_active = false WHERE id = :id"), {"id": client.id})
    assert repositories.client.get_client_by_id(client.id) is None


@pytest.mark.parametrize("field", ["name", "secret"])
def test_uniqueness_of_name_and_secret(repositories, make_client, field):
    first = make_client()
    values = {"name": "other-name", "secret": "other-secret", field: getattr(first, field)}
    with pytest.raises(exc.IntegrityError):
        repositories.client.create_client(ClientBasic(id=uuid.uuid4(), **values))
    assert repositories.store.engine.pool.checkedout() == 0
    assert count_clients(repositories.store) == 1
    # The same thread's session works again.
    assert repositories.client.get_client_by_id(first.id) == first
    assert make_client().id != first.id


def test_conversion_failure_after_the_commit_keeps_the_row(repositories):
    class Unnamed:
        id = uuid.uuid4()
        name = None
        secret = "s"

    with pytest.raises(pydantic.ValidationError):
        repositories.client.create_client(Unnamed())
    assert count_clients(repositories.store) == 1
    assert repositories.store.engine.pool.checkedout() == 0


def test_record_without_a_field_fails_unchanged(repositories):
    class NoSecret:
        id = uuid.uuid4()
        name = "n"

    with pytest.raises(AttributeError, match="secret"):
        repositories.client.create_client(NoSecret())
    assert count_clients(repositories.store) == 0 and repositories.store.engine.pool.checkedout() == 0


def test_unreachable_database(open_store, errors):
    store = open_store("postgresql+psycopg2://postgres@127.0.0.1:1/test")
    repository = repository_module.SqlAlchemyClientRepository(store)
    assert repository.get_client_by_id(uuid.uuid4()) is None
    [message] = errors()
    assert message.startswith("An error occurred: (psycopg2.OperationalError)")
    with pytest.raises(exc.OperationalError):
        repository.create_client(ClientBasic(id=uuid.uuid4(), name="n", secret="s"))


def test_missing_table(store, errors, caplog):
    repository = repository_module.SqlAlchemyClientRepository(store)
    assert repository.get_client_by_id(uuid.uuid4()) is None
    [message] = errors()
    assert message.startswith("An error occurred: (psycopg2.errors.UndefinedTable)")
    assert [r.exc_info for r in caplog.records if r.levelno == logging.ERROR] == [None]
    assert store.engine.pool.checkedout() == 0


def test_unconvertible_row_reads_as_none(repositories, make_client, errors):
    client = make_client()
    with repositories.store.engine.begin() as connection:
        connection.execute(sa.text("UPDATE clients SET name = NULL"))
    assert repositories.client.get_client_by_id(client.id) is None
    [message] = errors()
    assert message.startswith("An error occurred: 1 validation error for ClientModel")


def test_error_with_empty_text_and_late_binding(repositories, make_client, failing_conversion, errors):
    client = make_client()
    failing_conversion(Exception())
    assert repositories.client.get_client_by_id(client.id) is None
    assert errors() == ["An error occurred: "]


def test_the_error_is_being_handled_while_it_is_logged(repositories, make_client, failing_conversion):
    client = make_client()
    failure = ValueError("refused")
    failing_conversion(failure)
    seen = []

    class Handler(logging.Handler):
        def emit(self, record):
            seen.append(sys.exc_info())

    with on_root_logger(Handler()):
        try:
            raise KeyError("outer")
        except KeyError as outer:
            assert repositories.client.get_client_by_id(client.id) is None
            # The handler's own exception is back once the logging is done.
            assert sys.exc_info()[1] is outer
    [(kind, value, tb)] = seen
    assert kind is ValueError and value is failure
    assert traceback.extract_tb(tb)[-1].name == "model_validate"
    assert sys.exc_info() == (None, None, None)


def test_an_error_of_the_logging_is_chained_to_the_read_error(repositories, make_client, failing_conversion):
    client = make_client()
    failure = ValueError("refused")
    failing_conversion(failure)

    class Broken(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler down")

    with on_root_logger(Broken()):
        with pytest.raises(RuntimeError, match="handler down") as raised:
            repositories.client.get_client_by_id(client.id)
    assert raised.value.__context__ is failure
    assert repositories.store.engine.pool.checkedout() == 0


def test_errors_outside_the_exception_family_pass(repositories, make_client, failing_conversion, errors):
    client = make_client()
    failing_conversion(KeyboardInterrupt)
    with pytest.raises(KeyboardInterrupt):
        repositories.client.get_client_by_id(client.id)
    assert errors() == [] and repositories.store.engine.pool.checkedout() == 0


def test_the_registry_is_taken_at_construction(repositories, make_client, open_store, database_url):
    client = make_client()
    open_store(database_url)  # installs a new process-wide registry on an empty schema
    assert repositories.client.db is repositories.store.db
    assert repositories.client.get_client_by_id(client.id) == client
