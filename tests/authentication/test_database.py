import inspect
import sys
import threading
import typing

import pytest
import sqlalchemy as sa
from sqlalchemy import orm
from sqlalchemy.engine import Engine


@pytest.fixture
def calls(monkeypatch):
    """Records the arguments of create_engine and sessionmaker, which still
    do their work."""
    seen = {}
    create_engine, sessionmaker = sa.create_engine, orm.sessionmaker

    def spy_create_engine(*args, **kwargs):
        seen["create_engine"] = (args, kwargs)
        return create_engine(*args, **kwargs)

    def spy_sessionmaker(*args, **kwargs):
        seen["sessionmaker"] = (args, kwargs)
        return sessionmaker(*args, **kwargs)

    monkeypatch.setattr(sa, "create_engine", spy_create_engine)
    monkeypatch.setattr(orm, "sessionmaker", spy_sessionmaker)
    return seen


def test_signatures(database):
    assert str(inspect.signature(database.SQLAlchemySQLDataStore.__init__)) == (
        "(self, engine_or_url: sqlalchemy.engine.base.Engine | str, pool_size: int = 10, "
        "max_overflow: int = 10, autoflush: bool = True, **kwargs: Any)"
    )
    assert inspect.signature(database.DatabaseAdapter.initialize).parameters["engine_or_url"].annotation == (
        typing.Union[Engine, str]
    )
    assert str(inspect.signature(database.DatabaseAdapter.initialize)) == (
        "(engine_or_url: Union[sqlalchemy.engine.base.Engine, str], pool_size: int = 10, "
        "max_overflow: int = 10, autocommit: bool = False, autoflush: bool = True)"
    )
    assert str(inspect.signature(database.DatabaseAdapter.has_table)) == "(table_name: str)"
    assert str(inspect.signature(database.initialize_authentication_db)) == (
        "(data_store: vesk_core.authentication.database.SQLAlchemySQLDataStore)"
    )


def test_adapter_state_lives_on_the_class(database):
    adapter = database.DatabaseAdapter
    assert adapter.__bases__ == (object,) and "__init__" not in adapter.__dict__
    assert adapter.engine is None and adapter.db is None
    assert isinstance(adapter.base, orm.DeclarativeMeta) and isinstance(adapter.base.registry, orm.registry)
    instance = adapter()
    assert vars(instance) == {} and instance.base is adapter.base


def test_store_from_url(database, database_url, open_store, calls):
    store = open_store(database_url)
    adapter = database.DatabaseAdapter
    assert calls["create_engine"] == ((database_url,), {"pool_size": 10, "max_overflow": 10, "hide_parameters": True})
    assert calls["sessionmaker"] == ((), {"autocommit": False, "autoflush": True, "bind": store.engine})
    assert isinstance(store.engine, Engine)
    assert store.engine is adapter.engine and store.db is adapter.db
    assert isinstance(store.db, orm.scoped_session)
    assert (store.engine.pool.size(), store.engine.pool._max_overflow) == (10, 10)
    with store.db() as session:
        assert session.execute(sa.text("SELECT 1")).scalar() == 1


def test_store_options_are_passed_on(database, database_url, open_store, calls):
    store = open_store(database_url, pool_size=2, max_overflow=0, autoflush=False, autocommit=False)
    assert calls["create_engine"][1] == {"pool_size": 2, "max_overflow": 0, "hide_parameters": True}
    assert calls["sessionmaker"][1] == {"autocommit": False, "autoflush": False, "bind": store.engine}
    assert store.db().autoflush is False


def test_store_from_engine_keeps_that_object(database, database_url, engines, open_store, calls):
    engine = engines(database_url)
    store = open_store(engine, pool_size="ignored", max_overflow=None)
    assert store.engine is engine and database.DatabaseAdapter.engine is engine
    assert "create_engine" not in calls


def test_non_text_url_is_not_turned_into_an_engine(database, database_url, open_store):
    url = sa.engine.make_url(database_url)
    store = open_store(url)
    assert store.engine is url


def test_text_subclass_counts_as_url(database, database_url, open_store):
    class Url(str):
        pass

    assert isinstance(open_store(Url(database_url)).engine, Engine)


def test_unknown_keyword_leaves_adapter_untouched(database, store):
    adapter = database.DatabaseAdapter
    before = (adapter.engine, adapter.db, adapter.base.__dict__["query"])
    with pytest.raises(TypeError, match="unexpected keyword argument 'echo'"):
        database.SQLAlchemySQLDataStore("postgresql+psycopg2://nowhere/db", echo=True)
    assert (adapter.engine, adapter.db, adapter.base.__dict__["query"]) == before


def test_bad_url_leaves_adapter_untouched(database, store):
    adapter = database.DatabaseAdapter
    before = (adapter.engine, adapter.db)
    with pytest.raises(sa.exc.ArgumentError):
        database.SQLAlchemySQLDataStore("not a database url")
    assert (adapter.engine, adapter.db) == before


def test_autocommit_reaches_the_session(database, database_url, open_store):
    store = open_store(database_url, autocommit=True)
    with pytest.raises(sa.exc.ArgumentError, match="autocommit"):
        store.db()


def test_later_store_replaces_adapter_state_only(database, make_schema, open_store):
    adapter = database.DatabaseAdapter
    first = open_store(make_schema())
    first_query = adapter.base.__dict__["query"]
    with first.engine.begin() as connection:
        connection.execute(sa.text("CREATE TABLE marker (n integer)"))
    second = open_store(make_schema())
    assert (adapter.engine, adapter.db) == (second.engine, second.db)
    assert adapter.base.__dict__["query"] is not first_query
    assert first.engine is not second.engine and first.db is not second.db
    with first.db() as session:
        session.execute(sa.text("SELECT * FROM marker"))
    assert adapter.has_table("marker") is False
    database.DatabaseAdapter.initialize(first.engine)
    assert adapter.has_table("marker") is True


def test_has_table(database, schema_store):
    assert database.DatabaseAdapter.has_table("clients") is True
    assert database.DatabaseAdapter.has_table("vesk_auth_database_versions") is True
    assert database.DatabaseAdapter.has_table("missing") is False


def test_has_table_before_initialisation(database):
    with pytest.raises(sa.exc.NoInspectionAvailable):
        database.DatabaseAdapter.has_table("clients")


def test_sessions_are_per_thread(store):
    mine = store.db()
    assert store.db() is mine
    theirs = []
    worker = threading.Thread(target=lambda: (theirs.append(store.db()), store.db.remove()))
    worker.start()
    worker.join()
    assert theirs[0] is not mine


def test_declarative_base_serves_table_mappings(database, store):
    base = database.DatabaseAdapter.base

    class ProbeRow(base):
        __tablename__ = "vesk_probe_rows"
        id = sa.Column(sa.Integer, primary_key=True)
        label = sa.Column(sa.String)

    assert base.registry._class_registry["ProbeRow"] is ProbeRow
    ProbeRow.__table__.create(store.engine)
    with store.db() as session:
        session.add(ProbeRow(id=1, label="one"))
        session.commit()
    assert ProbeRow.query.session is store.db()
    assert [row.label for row in ProbeRow.query.filter(ProbeRow.id == 1)] == ["one"]
    store.db.remove()
    base.registry._dispose_cls(ProbeRow)
    base.metadata.remove(ProbeRow.__table__)


def test_stores_built_at_once_on_many_threads_keep_their_own_database(database, database_url, open_store):
    # Each thread builds stores on URLs of its own while the others replace
    # the adapter's class attributes; a short switch interval makes the
    # threads interleave inside the constructors.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    built, errors = [], []

    def build(thread):
        try:
            for n in range(40):
                name = f"t{thread}n{n}"
                built.append((name, open_store(f"{database_url}&application_name={name}")))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(repr(exc))

    threads = [threading.Thread(target=build, args=(t,)) for t in range(8)]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
    finally:
        sys.setswitchinterval(previous)
    assert errors == []
    assert len(built) == 320
    wrong = [name for name, data_store in built if data_store.engine.url.query["application_name"] != name]
    assert wrong == []
    assert all(data_store.db.session_factory.kw["bind"] is data_store.engine for _, data_store in built)
    adapter = database.DatabaseAdapter
    last = [name for name, data_store in built if data_store.engine is adapter.engine]
    assert len(last) == 1, (last, adapter.engine)
    # The engine and the session registry are two class attributes replaced
    # one after the other, so under this much interleaving they may come from
    # two different stores; each is still one that some store made.
    assert any(data_store.db is adapter.db for _, data_store in built)


def test_store_takes_the_adapter_state_when_initialize_is_replaced(database, database_url, engines, monkeypatch):
    engine = engines(database_url)

    def initialize(cls, engine_or_url, **options):
        cls.engine, cls.db = engine, orm.scoped_session(orm.sessionmaker(bind=engine))

    monkeypatch.setattr(database.DatabaseAdapter, "initialize", classmethod(initialize))
    data_store = database.SQLAlchemySQLDataStore("not a url")
    assert data_store.engine is engine and data_store.db is database.DatabaseAdapter.db
