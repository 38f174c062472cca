import inspect

import pytest
import sqlalchemy as sa

from vesk_core.authentication.database_migration.base_migration import DbMigration


def make_migration(**attributes):
    attributes.setdefault("migrate", lambda self, engine: None)
    return type("Sample", (DbMigration,), attributes)()


def rows(engine):
    with engine.connect() as connection:
        return connection.execute(sa.text("SELECT id, version, description FROM vesk_auth_database_versions ORDER BY id")).fetchall()


@pytest.fixture
def versioned(database, store):
    database._create_versioning_table(store.engine)
    return store.engine


def test_class_shape():
    assert DbMigration.__doc__ == "Base class for database migrations."
    assert DbMigration.__annotations__ == {"version": int, "description": str}
    assert DbMigration.description == "" and not hasattr(DbMigration, "version")
    assert DbMigration.__abstractmethods__ == frozenset({"migrate"})
    assert DbMigration.migrate.__doc__ == "Apply the migration."
    assert DbMigration.record_version.__doc__.startswith("Record the migration version in the database.")
    assert "engine: The database engine to use for recording the version." in DbMigration.record_version.__doc__
    assert str(inspect.signature(DbMigration.record_version)) == "(self, engine)"


def test_abstract():
    with pytest.raises(TypeError, match="abstract"):
        DbMigration()
    with pytest.raises(TypeError, match="abstract"):
        type("NoMigrate", (DbMigration,), {"version": 3})()
    assert DbMigration.migrate(make_migration(), "engine") is None


@pytest.mark.parametrize(
    "description, stored",
    [("", "Migration for 4"), (None, "Migration for 4"), ("Add things", "Add things")],
)
def test_record_version(versioned, root_debug, description, stored):
    make_migration(version=4, description=description).record_version(versioned)
    assert rows(versioned) == [(1, 4, stored)]
    assert root_debug() == ["Recorded migration v4 in database_versions table."]


def test_record_version_addresses_every_row(versioned):
    # The statement has no WHERE clause: with a second row, both would take
    # the same version, which the unique version column refuses as a whole.
    with versioned.begin() as connection:
        connection.execute(sa.text("INSERT INTO vesk_auth_database_versions (id, version) VALUES (2, 5)"))
    with pytest.raises(sa.exc.IntegrityError, match="vesk_auth_database_versions_version_key"):
        make_migration(version=9).record_version(versioned)
    assert rows(versioned) == [(1, 0, "Initial version"), (2, 5, None)]


def test_record_version_without_row_changes_nothing(versioned, root_debug):
    with versioned.begin() as connection:
        connection.execute(sa.text("DELETE FROM vesk_auth_database_versions"))
    make_migration(version=2).record_version(versioned)
    assert rows(versioned) == []
    assert root_debug() == ["Recorded migration v2 in database_versions table."]


def test_record_version_without_version_rolls_back(versioned, monkeypatch):
    statements = []
    sa.event.listen(versioned, "rollback", lambda connection: statements.append("rollback"))
    with pytest.raises(AttributeError, match="version"):
        make_migration().record_version(versioned)
    assert statements == ["rollback"]
    assert rows(versioned) == [(1, 0, "Initial version")]


def test_record_version_fails_without_table(store):
    with pytest.raises(sa.exc.ProgrammingError, match="vesk_auth_database_versions"):
        make_migration(version=1).record_version(store.engine)


def test_error_in_exit_is_chained_to_the_body_error(monkeypatch):
    class Transaction:
        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            self.seen = exc_info
            raise OSError("rollback failed")

        def execute(self, *args):
            raise LookupError("statement failed")

    transaction = Transaction()

    class Engine:
        def begin(self):
            return transaction

    with pytest.raises(OSError) as caught:
        make_migration(version=1).record_version(Engine())
    assert isinstance(caught.value.__context__, LookupError)
    assert transaction.seen[0] is LookupError and transaction.seen[2] is not None


def test_exit_may_suppress_the_error():
    class Transaction:
        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            return True

        def execute(self, *args):
            raise LookupError("statement failed")

    class Engine:
        def begin(self):
            return Transaction()

    assert make_migration(version=1).record_version(Engine()) is None


def test_begin_must_give_a_context_manager():
    class Engine:
        def begin(self):
            return object()

    with pytest.raises(TypeError, match="'object' object does not support the context manager protocol"):
        make_migration(version=1).record_version(Engine())
