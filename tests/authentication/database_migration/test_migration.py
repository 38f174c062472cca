import datetime as dt
import inspect
import os
import subprocess
import sys
import threading
import time

import pytest
import sqlalchemy as sa

from vesk_core.authentication.database_migration import migration as runner
from vesk_core.authentication.database_migration.base_migration import DbMigration
from vesk_core.authentication.database_migration.migration_versions.V1_init_table_auth import V1initTableAuth

TABLES = ["clients", "users", "tokens", "third_party_integration_auths"]
FRESH_LINES = [
    "Creating database_versions table",
    "Created database_versions table",
    "Running migration: V1initTableAuth",
    "doing database migration",
    "Created clients table",
    "Created users table",
    "Created tokens table",
    "Created third_party_integration_auths table",
    "Migration 1 applied.",
    "Recorded migration v1 in database_versions table.",
]


def version_rows(engine):
    with engine.connect() as connection:
        return connection.execute(sa.text("SELECT * FROM vesk_auth_database_versions")).fetchall()


def tables(engine):
    return set(sa.inspect(engine).get_table_names())


@pytest.fixture
def statements(store):
    """The SQL statements sent through the store's engine from now on."""
    sent = []
    sa.event.listen(store.engine, "before_cursor_execute", lambda c, cur, statement, *rest: sent.append(statement))
    return sent


def test_fresh_database_ends_at_version_1(database, store, root_debug):
    before = dt.datetime.now()
    database.initialize_authentication_db(store)
    assert root_debug() == FRESH_LINES
    [(row_id, version, description, applied_at)] = version_rows(store.engine)
    assert (row_id, version, description) == (1, 1, "Create initial tables for authentication")
    assert before <= applied_at <= dt.datetime.now()
    assert tables(store.engine) == {"vesk_auth_database_versions", *TABLES}


def test_second_start_up_changes_nothing(database, schema_store, root_debug, statements):
    first_row = version_rows(schema_store.engine)
    statements.clear()
    database.initialize_authentication_db(schema_store)
    assert root_debug() == ["Table 'database_versions' already exists", "Skipping migration 1 (current version: 1)"]
    writes = [s for s in statements if not s.lstrip().upper().startswith(("SELECT", "SHOW"))]
    assert writes == []
    assert version_rows(schema_store.engine) == first_row


@pytest.mark.parametrize("pool_size, max_overflow", [(1, 1), (2, 0)])
def test_set_up_takes_at_most_two_connections(database, database_url, engines, open_store, root_debug,
                                              pool_size, max_overflow):
    # A short time-out: a set-up that waits for a third connection fails fast.
    engine = engines(database_url, pool_size=pool_size, max_overflow=max_overflow, pool_timeout=3)
    out, peak = [0], [0]

    def checked_out(*_):
        out[0] += 1
        peak[0] = max(peak[0], out[0])

    def checked_in(*_):
        out[0] -= 1

    sa.event.listen(engine, "checkout", checked_out)
    sa.event.listen(engine, "checkin", checked_in)
    store = open_store(engine)
    database.initialize_authentication_db(store)
    database.initialize_authentication_db(store)
    assert root_debug() == FRESH_LINES + [
        "Table 'database_versions' already exists", "Skipping migration 1 (current version: 1)"]
    assert (peak[0], out[0]) == (2, 0)
    assert tables(engine) == {"vesk_auth_database_versions", *TABLES}


def test_higher_stored_version_skips_every_migration(database, store, root_debug):
    database._create_versioning_table(store.engine)
    with store.engine.begin() as connection:
        connection.execute(sa.text("UPDATE vesk_auth_database_versions SET version = 7"))
    root_debug_before = len(root_debug())
    database.initialize_authentication_db(store)
    assert root_debug()[root_debug_before:] == [
        "Table 'database_versions' already exists",
        "Skipping migration 1 (current version: 7)",
    ]
    assert tables(store.engine) == {"vesk_auth_database_versions"}


def test_version_table_without_its_row_fails_every_start_up(database, store):
    database._create_versioning_table(store.engine)
    with store.engine.begin() as connection:
        connection.execute(sa.text("DELETE FROM vesk_auth_database_versions"))
    for _ in range(2):
        with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
            database.initialize_authentication_db(store)
    assert tables(store.engine) == {"vesk_auth_database_versions"}
    assert database._get_versions(store.engine) is None


@pytest.mark.parametrize(
    "now, shown",
    [
        (dt.datetime(2025, 1, 31, 8, 15, 42, 500000), "2025-01-31 08:15:42.500000"),
        (dt.datetime(2025, 1, 31, 8, 15, 42), "2025-01-31 08:15:42"),
    ],
)
def test_first_row_statement(database, store, statements, monkeypatch, now, shown):
    class Clock:
        @staticmethod
        def now():
            return now

    monkeypatch.setattr(database, "datetime", Clock)
    database._create_versioning_table(store.engine)
    assert (
        "INSERT INTO vesk_auth_database_versions (id, version, description, applied_at) "
        f"VALUES (1, 0, 'Initial version', '{shown}')"
    ) in statements
    assert version_rows(store.engine) == [(1, 0, "Initial version", now)]
    row = database._get_versions(store.engine)
    assert tuple(row) == (0,) and row._fields == ("version",)


def test_version_table_columns(database, store):
    database._create_versioning_table(store.engine)
    inspector = sa.inspect(store.engine)
    columns = {c["name"]: c for c in inspector.get_columns("vesk_auth_database_versions")}
    assert list(columns) == ["id", "version", "description", "applied_at"]
    assert isinstance(columns["version"]["type"], sa.Integer) and columns["version"]["nullable"] is False
    assert isinstance(columns["description"]["type"], sa.String) and columns["description"]["type"].length is None
    assert isinstance(columns["applied_at"]["type"], sa.DateTime) and not columns["applied_at"]["type"].timezone
    assert inspector.get_pk_constraint("vesk_auth_database_versions")["constrained_columns"] == ["id"]
    with store.engine.begin() as connection, pytest.raises(sa.exc.IntegrityError):
        connection.execute(sa.text("INSERT INTO vesk_auth_database_versions (id, version) VALUES (2, 0)"))


def test_record_failure_keeps_old_version_and_reruns_safely(database, store, root_debug, monkeypatch):
    def failing_record(self, engine):
        raise RuntimeError("recording failed")

    monkeypatch.setattr(V1initTableAuth, "record_version", failing_record)
    with pytest.raises(RuntimeError, match="recording failed"):
        database.initialize_authentication_db(store)
    assert tables(store.engine) == {"vesk_auth_database_versions", *TABLES}
    assert version_rows(store.engine)[0][1] == 0

    monkeypatch.undo()
    seen = len(root_debug())
    database.initialize_authentication_db(store)
    assert root_debug()[seen:] == [
        "Table 'database_versions' already exists",
        "Running migration: V1initTableAuth",
        "doing database migration",
        *[f"Table '{name}' already exists" for name in TABLES],
        "Migration 1 applied.",
        "Recorded migration v1 in database_versions table.",
    ]
    assert version_rows(store.engine)[0][1:3] == (1, "Create initial tables for authentication")


class Recorder:
    def __init__(self):
        self.events = []

    def migration(self, name, version, fail=False):
        events = self.events

        class Step(DbMigration):
            def migrate(self, engine):
                events.append((name, "migrate", engine))
                if fail:
                    raise ValueError(f"{name} failed")

            def record_version(self, engine):
                events.append((name, "record", engine))

        Step.__name__ = name
        Step.version = version
        return Step


def test_runner_orders_by_integer_version_and_skips_stored(monkeypatch, root_debug):
    recorder = Recorder()
    step = recorder.migration("V3", "3")
    monkeypatch.setattr(runner, "V1initTableAuth", step)
    engine = object()
    runner.run_migrations(engine, 2)
    assert recorder.events == [("V3", "migrate", engine), ("V3", "record", engine)]
    assert root_debug() == ["Running migration: V3", "Migration 3 applied."]
    runner.run_migrations(engine, 3)
    assert root_debug()[-1] == "Skipping migration 3 (current version: 3)"


def test_runner_default_version_is_0(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(runner, "V1initTableAuth", recorder.migration("V1", 1))
    runner.run_migrations("engine")
    assert [event[:2] for event in recorder.events] == [("V1", "migrate"), ("V1", "record")]
    assert str(inspect.signature(runner.run_migrations)) == "(engine, current_version: int = 0)"


@pytest.mark.parametrize("version, error", [("x", ValueError), (None, TypeError)])
def test_unconvertible_version_fails_before_any_migration(monkeypatch, version, error):
    recorder = Recorder()
    monkeypatch.setattr(runner, "V1initTableAuth", recorder.migration("Bad", version))
    with pytest.raises(error):
        runner.run_migrations("engine")
    assert recorder.events == []


def test_failing_migration_is_not_recorded(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(runner, "V1initTableAuth", recorder.migration("Broken", 1, fail=True))
    with pytest.raises(ValueError, match="Broken failed"):
        runner.run_migrations("engine")
    assert [event[:2] for event in recorder.events] == [("Broken", "migrate")]


def test_package_layout():
    import vesk_core.authentication.database_migration as package
    import vesk_core.authentication.database_migration.migration_versions as versions

    assert versions.__doc__ == "migration versions."
    assert not hasattr(versions, "__all__") and not hasattr(package, "__all__")
    assert runner.V1initTableAuth is V1initTableAuth


def test_concurrent_first_start_ups_on_threads_set_up_the_schema_once(database, database_url, open_store, root_debug):
    stores = [open_store(database_url) for _ in range(8)]
    barrier = threading.Barrier(len(stores))
    errors = []

    def start_up(data_store):
        try:
            barrier.wait(timeout=60)
            database.initialize_authentication_db(data_store)
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=start_up, args=(s,)) for s in stores]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert errors == []
    [(row_id, version, description, _)] = version_rows(stores[0].engine)
    assert (row_id, version, description) == (1, 1, "Create initial tables for authentication")
    assert tables(stores[0].engine) == {"vesk_auth_database_versions", *TABLES}
    lines = root_debug()
    assert [lines.count(line) for line in FRESH_LINES] == [1] * len(FRESH_LINES)
    assert lines.count("Table 'database_versions' already exists") == 7
    assert lines.count("Skipping migration 1 (current version: 1)") == 7


START_UP = """
import sys, time
from vesk_core.authentication import database
store = database.SQLAlchemySQLDataStore(sys.argv[1])
start = float(sys.argv[2])
while time.time() < start:
    pass
database.initialize_authentication_db(store)
print("started")
"""


def test_concurrent_first_start_ups_in_processes_all_succeed(database_url):
    # All workers start the set-up at one agreed moment, once imported.
    start = time.time() + 4
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    workers = [
        subprocess.Popen(
            [sys.executable, "-c", START_UP, database_url, repr(start)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        for _ in range(8)
    ]
    try:
        outcomes = [worker.communicate(timeout=120) for worker in workers]
    finally:
        for worker in workers:
            worker.kill()
    assert [(worker.returncode, out, err) for worker, (out, err) in zip(workers, outcomes)] == [
        (0, "started\n", "")
    ] * 8
    engine = sa.create_engine(database_url, poolclass=sa.pool.NullPool)
    try:
        [(row_id, version, _, _)] = version_rows(engine)
        assert (row_id, version) == (1, 1)
    finally:
        engine.dispose()


def test_other_databases_take_no_lock(database, tmp_path, engines, open_store, monkeypatch):
    # Schema version 1 needs PostgreSQL; the runner is stood in for here.
    ran = []
    monkeypatch.setattr(database, "run_migrations", lambda engine, version: ran.append(version))
    engine = engines(f"sqlite:///{tmp_path / 'auth.db'}")
    sent = []
    sa.event.listen(engine, "before_cursor_execute", lambda c, cur, statement, *rest: sent.append(statement))
    database.initialize_authentication_db(open_store(engine))
    assert ran == [0]
    assert [row[:3] for row in version_rows(engine)] == [(1, 0, "Initial version")]
    assert not [s for s in sent if "advisory" in s.lower()]
