import re
import uuid

import pytest
import sqlalchemy as sa

from vesk_core.authentication.database_migration.base_migration import DbMigration
from vesk_core.authentication.database_migration.migration_versions.V1_init_table_auth import V1initTableAuth

TABLES = ["clients", "users", "tokens", "third_party_integration_auths"]


def insert(engine, table, **values):
    columns = ", ".join(values)
    placeholders = ", ".join(f":{name}" for name in values)
    with engine.begin() as connection:
        connection.execute(sa.text(f"INSERT INTO {table} ({columns}) VALUES ({placeholders})"), values)


def select(engine, statement):
    with engine.connect() as connection:
        return connection.execute(sa.text(statement)).fetchall()


@pytest.fixture
def engine(schema_store):
    return schema_store.engine


@pytest.fixture
def client(engine):
    client_id = uuid.uuid4()
    insert(engine, "clients", id=client_id, name="acme", secret="s1")
    return client_id


@pytest.fixture
def user(engine, client):
    user_id = uuid.uuid4()
    insert(engine, "users", id=user_id, identifier="ann", client_id=client)
    return user_id


def test_class_shape():
    assert V1initTableAuth.__bases__ == (DbMigration,)
    assert V1initTableAuth.__doc__ == "Init auth database v1."
    assert (V1initTableAuth.version, V1initTableAuth.description) == (1, "Create initial tables for authentication")
    assert V1initTableAuth.__annotations__ == {"version": int, "description": str}
    assert "record_version" not in V1initTableAuth.__dict__
    assert "engine: The database engine to use for the migration." in V1initTableAuth.migrate.__doc__


# Per table: (column, type as the catalogue names it, nullable), in order.
CATALOGUE = {
    "clients": [
        ("id", "uuid", "NO"), ("name", "varchar", "YES"), ("secret", "varchar", "YES"),
        ("is_active", "bool", "YES"), ("created_at", "timestamp", "YES"),
    ],
    "users": [
        ("id", "uuid", "NO"), ("identifier", "varchar", "YES"), ("secret", "varchar", "YES"),
        ("secret_preview", "varchar", "YES"), ("is_active", "bool", "YES"), ("client_id", "uuid", "YES"),
    ],
    "tokens": [("id", "uuid", "NO"), ("user_id", "uuid", "YES"), ("client_id", "uuid", "YES"), ("is_revoked", "bool", "YES")],
    "third_party_integration_auths": [
        ("id", "uuid", "NO"), ("user_id", "uuid", "YES"), ("client_id", "uuid", "YES"),
        ("connector", "varchar", "NO"), ("user_identifier", "varchar", "NO"), ("auth_string", "varchar", "NO"),
        ("auth_scopes", "_varchar", "NO"),
    ],
}


def test_catalogue(engine):
    """The tables as PostgreSQL's own catalogue describes them."""
    in_schema = "table_schema = current_schema() AND table_name IN :tables"
    tables = sa.bindparam("tables", expanding=True)
    with engine.connect() as connection:
        columns = connection.execute(
            sa.text(
                "SELECT table_name, column_name, udt_name, is_nullable, character_maximum_length, column_default "
                f"FROM information_schema.columns WHERE {in_schema} ORDER BY table_name, ordinal_position"
            ).bindparams(tables),
            {"tables": TABLES},
        ).fetchall()
        constraints = connection.execute(
            sa.text(
                "SELECT conrelid::regclass::text, pg_get_constraintdef(oid) FROM pg_constraint "
                "WHERE connamespace = current_schema()::regnamespace AND conrelid::regclass::text IN :tables"
            ).bindparams(tables),
            {"tables": TABLES},
        ).fetchall()
        schema = connection.execute(sa.text("SELECT current_schema()")).scalar()
        indexes = connection.execute(
            sa.text("SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() AND tablename IN :tables")
            .bindparams(tables),
            {"tables": TABLES},
        ).scalars().all()

    got = {}
    for table, column, udt, nullable, length, default in columns:
        assert (length, default) == (None, None), (table, column)
        got.setdefault(table, []).append((column, udt, nullable))
    assert got == CATALOGUE

    # Single-column primary keys and plain references, without actions.
    assert sorted(constraints) == sorted(
        [(table, "PRIMARY KEY (id)") for table in TABLES]
        + [
            ("users", "FOREIGN KEY (client_id) REFERENCES clients(id)"),
            ("tokens", "FOREIGN KEY (user_id) REFERENCES users(id)"),
            ("tokens", "FOREIGN KEY (client_id) REFERENCES clients(id)"),
            ("third_party_integration_auths", "FOREIGN KEY (user_id) REFERENCES users(id)"),
            ("third_party_integration_auths", "FOREIGN KEY (client_id) REFERENCES clients(id)"),
        ]
    )

    # (table, unique, columns): the primary key's own index, an index on
    # every id, and unique indexes on single columns only.
    shapes = []
    for definition in indexes:
        match = re.fullmatch(rf"CREATE (UNIQUE )?INDEX \S+ ON {schema}\.(\w+) USING btree \((.*)\)", definition)
        shapes.append((match[2], bool(match[1]), match[3]))
    assert sorted(shapes) == sorted(
        [(table, unique, "id") for table in TABLES for unique in (True, False)]
        + [("clients", True, "name"), ("clients", True, "secret"), ("users", True, "identifier")]
    )


@pytest.mark.parametrize(
    "table, values",
    [
        ("clients", {"name": "acme", "secret": "other"}),
        ("clients", {"name": "other", "secret": "s1"}),
        ("users", {"identifier": "ann"}),
        ("users", {"identifier": "bob", "client_id": "missing"}),
        ("tokens", {"user_id": "missing"}),
        ("tokens", {"client_id": "missing"}),
        ("third_party_integration_auths", {"user_identifier": "u", "auth_string": "a", "auth_scopes": []}),
        ("third_party_integration_auths", {"connector": "c", "auth_string": "a", "auth_scopes": []}),
        ("third_party_integration_auths", {"connector": "c", "user_identifier": "u", "auth_scopes": []}),
        ("third_party_integration_auths", {"connector": "c", "user_identifier": "u", "auth_string": "a"}),
    ],
)
def test_constraints_refuse(engine, user, table, values):
    values = {key: uuid.uuid4() if value == "missing" else value for key, value in values.items()}
    if table == "users" and "client_id" not in values:
        # Same identifier under a second client.
        other = uuid.uuid4()
        insert(engine, "clients", id=other, name="other", secret="s2")
        values["client_id"] = other
    before = select(engine, f"SELECT count(*) FROM {table}")
    with pytest.raises(sa.exc.IntegrityError):
        insert(engine, table, id=uuid.uuid4(), **values)
    assert select(engine, f"SELECT count(*) FROM {table}") == before


def test_nullable_keys_duplicates_and_no_defaults(engine, client, user):
    insert(engine, "tokens", id=uuid.uuid4())
    insert(engine, "users", id=uuid.uuid4(), identifier="carl")
    row = dict(connector="drive", user_identifier="ann@x", auth_string="t", auth_scopes=["read"])
    insert(engine, "third_party_integration_auths", id=uuid.uuid4(), **row)
    for _ in range(2):
        insert(engine, "third_party_integration_auths", id=uuid.uuid4(), user_id=user, client_id=client, **row)
    assert select(engine, "SELECT count(*) FROM third_party_integration_auths") == [(3,)]
    assert select(engine, "SELECT is_active, created_at FROM clients") == [(None, None)]
    assert select(engine, "SELECT is_revoked FROM tokens") == [(None,)]
    with pytest.raises(sa.exc.IntegrityError):
        insert(engine, "clients", name="no id", secret="s9")


def test_arrays_and_unbounded_strings(engine, client):
    long_text = "x" * 100_000
    scopes = ["read", "write", "", "ünïcode"]
    integration = uuid.uuid4()
    insert(
        engine,
        "third_party_integration_auths",
        id=integration,
        client_id=client,
        connector="c" * 5000,
        user_identifier="u",
        auth_string=long_text,
        auth_scopes=scopes,
    )
    insert(engine, "third_party_integration_auths", id=uuid.uuid4(), connector="c", user_identifier="u",
           auth_string="a", auth_scopes=[])
    got = select(engine, "SELECT id, auth_string, auth_scopes FROM third_party_integration_auths ORDER BY connector DESC")
    assert got[0] == (integration, long_text, scopes)
    assert got[1][2] == []


def test_creates_only_missing_tables(database, store, root_debug):
    client_id = uuid.uuid4()
    with store.engine.begin() as connection:
        connection.execute(sa.text("CREATE TABLE clients (id uuid PRIMARY KEY, name varchar)"))
        connection.execute(sa.text("INSERT INTO clients (id, name) VALUES (:id, 'old')"), {"id": client_id})
    V1initTableAuth().migrate(store.engine)
    assert root_debug() == [
        "doing database migration",
        "Table 'clients' already exists",
        "Created users table",
        "Created tokens table",
        "Created third_party_integration_auths table",
    ]
    # The existing table is left as it was, and the new ones refer to it.
    assert [c["name"] for c in sa.inspect(store.engine).get_columns("clients")] == ["id", "name"]
    insert(store.engine, "users", id=uuid.uuid4(), identifier="ann", client_id=client_id)
    with pytest.raises(sa.exc.IntegrityError):
        insert(store.engine, "users", id=uuid.uuid4(), identifier="bob", client_id=uuid.uuid4())


def test_failure_rolls_back_the_tables_of_the_run(database, store, monkeypatch):
    real_column = sa.Column

    def column(name, *args, **kwargs):
        if name == "connector":
            raise RuntimeError("no connector")
        return real_column(name, *args, **kwargs)

    monkeypatch.setattr(sa, "Column", column)
    with pytest.raises(RuntimeError, match="no connector"):
        V1initTableAuth().migrate(store.engine)
    assert sa.inspect(store.engine).get_table_names() == []
