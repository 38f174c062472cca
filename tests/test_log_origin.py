"""Log records of the package name the package's own function as their origin,
and otherwise travel as `logging.info(text)` in a Python module sends them."""

import importlib
import logging
import os
import subprocess
import sys
import types
import uuid
from typing import Optional
from unittest import mock

import pytest
import sqlalchemy as sa
from sqlalchemy.pool import NullPool

import vesk_core.plugin.manager as manager_module
from vesk_core import Plugin, PluginHandler, PluginManager

DATABASE_URL = os.environ.get("VESK_TEST_DATABASE_URL", "postgresql+psycopg2://postgres@127.0.0.1:5432/test")


class Handler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        pass


class Missing:
    pass


def plugin_class(**annotations):
    body = {"name": "demo", "description": "a plugin", "version": "1.0", "__annotations__": annotations}
    return Plugin.for_handler(Handler)(type("DemoPlugin", (Plugin,), body))


@pytest.fixture
def register(monkeypatch):
    """register(**annotations): registers a plugin class with those fields on a
    manager made for the test (the process's managers are left as they were)."""
    monkeypatch.setattr(PluginManager, "_instance", None)
    monkeypatch.setattr(PluginManager, "_multi_instance", {})
    monkeypatch.setattr(PluginManager, "_multi_initialized", {})
    monkeypatch.setattr(manager_module, "load_dotenv", lambda path: None)
    manager = PluginManager(handlers=[Handler()])
    return lambda **annotations: manager.register_plugin(plugin_class(**annotations))


@pytest.fixture
def store():
    """A data store on an empty schema of the test database; the schema and
    the adapter's process-wide state are cleared afterwards."""
    from vesk_core.authentication import database

    admin = sa.create_engine(DATABASE_URL, poolclass=NullPool)
    schema = f"vesk_test_{uuid.uuid4().hex[:16]}"
    with admin.begin() as connection:
        connection.execute(sa.text(f'CREATE SCHEMA "{schema}"'))
    url = sa.engine.make_url(DATABASE_URL).update_query_dict({"options": f"-csearch_path={schema}"})
    data_store = database.SQLAlchemySQLDataStore(url.render_as_string(hide_password=False))
    yield data_store
    adapter = database.DatabaseAdapter
    data_store.db.remove()
    data_store.engine.dispose()
    adapter.engine = adapter.db = None
    if "query" in adapter.base.__dict__:
        del adapter.base.query
    with admin.begin() as connection:
        connection.execute(sa.text(f'DROP SCHEMA "{schema}" CASCADE'))
    admin.dispose()


def set_up(data_store):
    from vesk_core.authentication.database import initialize_authentication_db

    initialize_authentication_db(data_store)


def failed_read(data_store, monkeypatch):
    from vesk_core.authentication.client.repository.models import ClientBasic
    from vesk_core.authentication.client.repository.sqlalchemy import repository

    set_up(data_store)
    repo = repository.SqlAlchemyClientRepository(data_store)
    client = repo.create_client(ClientBasic(id=uuid.uuid4(), name="acme", secret="s"))

    class Failing:
        @staticmethod
        def model_validate(row):
            raise ValueError("refused")

    monkeypatch.setattr(repository, "ClientModel", Failing)
    return lambda: repo.get_client_by_id(client.id)


def set_up_again(data_store, monkeypatch):
    set_up(data_store)
    return lambda: set_up(data_store)


def migrate_again(data_store, monkeypatch):
    from vesk_core.authentication.database_migration.migration_versions.V1_init_table_auth import V1initTableAuth

    set_up(data_store)
    return lambda: V1initTableAuth().migrate(data_store.engine)


# What each scenario logs is captured from its last step only.
SCENARIOS = {
    "new schema": lambda data_store, monkeypatch: lambda: set_up(data_store),
    "schema set up": set_up_again,
    "tables present": migrate_again,
    "failed read": failed_read,
}

MIGRATION = "vesk_core.authentication.database_migration"
V1 = f"{MIGRATION}.migration_versions.V1_init_table_auth"
CLIENTS = "vesk_core.authentication.client.repository.sqlalchemy.repository"

# Every place the package logs: scenario, module, the function (qualified
# name in the module) that logs, level, message.
SITES = [
    ("plugin", "vesk_core.plugin.manager", "PluginManager._prepare_plugin_registration", "INFO",
     "Initializing plugin DemoPlugin"),
    ("plugin", "vesk_core.plugin.manager", "PluginManager._prepare_plugin_registration", "WARNING",
     "Plugin DemoPlugin using handler Handler has Union types which are not supported for injection: maybe"),
    ("plugin", "vesk_core.plugin.manager", "PluginManager._prepare_plugin_registration", "WARNING",
     "Plugin DemoPlugin using handler Handler could not inject the following services: Missing"),
    ("new schema", "vesk_core.authentication.database", "_create_versioning_table", "DEBUG",
     "Creating database_versions table"),
    ("new schema", "vesk_core.authentication.database", "_create_versioning_table", "DEBUG",
     "Created database_versions table"),
    ("schema set up", "vesk_core.authentication.database", "_create_versioning_table", "DEBUG",
     "Table 'database_versions' already exists"),
    ("new schema", f"{MIGRATION}.migration", "run_migrations", "DEBUG", "Running migration: V1initTableAuth"),
    ("new schema", f"{MIGRATION}.migration", "run_migrations", "DEBUG", "Migration 1 applied."),
    ("schema set up", f"{MIGRATION}.migration", "run_migrations", "DEBUG",
     "Skipping migration 1 (current version: 1)"),
    ("new schema", f"{MIGRATION}.base_migration", "DbMigration.record_version", "DEBUG",
     "Recorded migration v1 in database_versions table."),
    ("new schema", V1, "V1initTableAuth.migrate", "DEBUG", "doing database migration"),
    ("new schema", V1, "V1initTableAuth.migrate", "DEBUG", "Created clients table"),
    ("new schema", V1, "V1initTableAuth.migrate", "DEBUG", "Created third_party_integration_auths table"),
    ("tables present", V1, "V1initTableAuth.migrate", "DEBUG", "Table 'users' already exists"),
    ("failed read", CLIENTS, "SqlAlchemyClientRepository.get_client_by_id", "ERROR", "An error occurred: refused"),
]


@pytest.mark.parametrize("scenario, module_name, qualname, levelname, message", SITES)
def test_each_record_names_the_function_that_logs(
    request, monkeypatch, caplog, scenario, module_name, qualname, levelname, message
):
    if scenario == "plugin":
        register = request.getfixturevalue("register")
        run = lambda: register(maybe=Optional[Missing], missing=Missing)  # noqa: E731
    else:
        run = SCENARIOS[scenario](request.getfixturevalue("store"), monkeypatch)
    caplog.set_level(logging.DEBUG)
    caplog.clear()
    run()
    [record] = [r for r in caplog.records if r.name == "root" and r.getMessage() == message]

    module = importlib.import_module(module_name)
    function = module
    for part in qualname.split("."):
        function = getattr(function, part)
    assert record.pathname == module.__file__
    assert record.filename == os.path.basename(module.__file__)
    assert record.module == module_name.rpartition(".")[2]
    assert record.funcName == function.__name__ == qualname.rpartition(".")[2]
    assert record.lineno == function.__code__.co_firstlineno
    assert record.levelname == levelname
    assert record.exc_info is None and record.stack_info is None


def test_the_table_covers_every_logging_call_of_the_package():
    """Each `vrt::log` line of a module file is a row above (per module)."""
    root = os.path.join(os.path.dirname(__file__), os.pardir, "src", "vesk_core")
    calls = {}
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith(".cpp"):
                path = os.path.join(folder, name)
                module = os.path.relpath(path, os.path.join(root, os.pardir))[: -len(".cpp")].replace(os.sep, ".")
                module = module.removesuffix(".__init__")
                with open(path) as source:
                    count = source.read().count("vrt::log(")
                if count:
                    calls[module] = count
    rows = {}
    for _, module, _, _, message in SITES:
        rows.setdefault(module, set()).add(message)
    assert set(calls) == set(rows)
    # A call may serve several texts (one per table), and no call is left out.
    assert all(len(rows[module]) >= count for module, count in calls.items())


# ---------------------------------------------------------------------------
# Everything else is logging's own.

HOST = """
import logging, sys
from vesk_core import Plugin, PluginHandler, PluginManager
{setup}

class Handler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {{}}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        pass

class Missing:
    pass

@Plugin.for_handler(Handler)
class DemoPlugin(Plugin):
    name = "demo"
    description = "a plugin"
    version = "1.0"
    service: Missing

def host_fn():
    PluginManager(handlers=[Handler()]).register_plugin(DemoPlugin)

host_fn()
print(len(logging.root.handlers))
"""


def run_host(tmp_path, setup=""):
    result = subprocess.run(
        [sys.executable, "-c", HOST.format(setup=setup)], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    return result


def test_an_empty_root_logger_is_configured_as_logging_does(tmp_path):
    result = run_host(tmp_path)
    # basicConfig's handler: stderr, its format, the root's WARNING level.
    assert result.stderr == (
        "WARNING:root:Plugin DemoPlugin using handler Handler could not inject the following services: Missing\n"
    )
    assert result.stdout == "1\n"


def test_a_host_format_shows_the_package_function(tmp_path):
    result = run_host(tmp_path, 'logging.basicConfig(level=logging.INFO, format="%(module)s:%(funcName)s %(message)s")')
    assert result.stderr.splitlines() == [
        "manager:_prepare_plugin_registration Initializing plugin DemoPlugin",
        "manager:_prepare_plugin_registration Plugin DemoPlugin using handler Handler could not inject the "
        "following services: Missing",
    ]


@pytest.fixture
def factory_calls():
    """The record factory in place records the arguments of each record it makes."""
    calls = []
    previous = logging.getLogRecordFactory()

    def factory(*args, **kwargs):
        calls.append(args)
        record = previous(*args, **kwargs)
        record.made_by_host = True
        return record

    logging.setLogRecordFactory(factory)
    yield calls
    logging.setLogRecordFactory(previous)


def test_the_host_record_factory_makes_the_records(register, caplog, factory_calls):
    caplog.set_level(logging.INFO)
    register()
    [(name, level, pathname, lineno, message, args, exc_info, func, sinfo)] = factory_calls
    assert (name, level, pathname, message, args, exc_info, func, sinfo) == (
        "root", logging.INFO, manager_module.__file__, "Initializing plugin DemoPlugin", (), None,
        "_prepare_plugin_registration", None,
    )
    assert lineno == manager_module.PluginManager._prepare_plugin_registration.__code__.co_firstlineno
    [record] = caplog.records
    assert record.made_by_host


def test_no_record_is_made_below_the_level_or_while_disabled(register, caplog, factory_calls):
    caplog.set_level(logging.WARNING)
    register()  # an INFO line only
    assert factory_calls == [] and caplog.records == []
    logging.disable(logging.WARNING)
    try:
        register(service=Missing)
    finally:
        logging.disable(logging.NOTSET)
    assert factory_calls == [] and caplog.records == []
    register(service=Missing)
    assert [r.levelname for r in caplog.records] == ["WARNING"] and len(factory_calls) == 1


def test_root_filters_see_the_origin(register, caplog):
    caplog.set_level(logging.INFO)
    seen = []

    def not_from_manager(record):
        seen.append((record.module, record.funcName))
        return record.module != "manager"

    logging.root.addFilter(not_from_manager)
    try:
        register(service=Missing)
    finally:
        logging.root.removeFilter(not_from_manager)
    assert seen == [("manager", "_prepare_plugin_registration")] * 2
    assert caplog.records == []


def test_without_source_lookups_the_origin_is_unknown(register, caplog, monkeypatch):
    monkeypatch.setattr(logging, "_srcfile", None)
    caplog.set_level(logging.INFO)
    register()
    [record] = caplog.records
    assert (record.pathname, record.lineno, record.funcName) == ("(unknown file)", 0, "(unknown function)")


def recorded_info(monkeypatch):
    calls = []

    def info(msg, *args, **kwargs):
        calls.append(msg)

    monkeypatch.setattr(logging, "info", info)
    return calls


@pytest.mark.parametrize(
    "patch, expected",
    [
        # What the module's code calls is what is there now.
        (lambda mp: mp.setattr(logging, "info", mock.Mock()) or logging.info.call_args_list,
         [mock.call("Initializing plugin DemoPlugin")]),
        (recorded_info, ["Initializing plugin DemoPlugin"]),
        (lambda mp: mp.setattr(manager_module, "logging", types.SimpleNamespace(info=mock.Mock()))
         or manager_module.logging.info.call_args_list, [mock.call("Initializing plugin DemoPlugin")]),
        # logging.info itself calls the root logger's methods.
        (lambda mp: mp.setattr(logging.root, "info", mock.Mock()) or logging.root.info.call_args_list,
         [mock.call("Initializing plugin DemoPlugin")]),
        (lambda mp: mp.setattr(logging.Logger, "_log", mock.Mock()) or logging.Logger._log.call_args_list,
         [mock.call(logging.INFO, "Initializing plugin DemoPlugin", ())]),
    ],
    ids=["mock.patch logging.info", "logging.info replaced", "module global replaced", "root.info", "Logger._log"],
)
def test_a_patched_logging_function_is_called(register, caplog, monkeypatch, patch, expected):
    caplog.set_level(logging.INFO)
    calls = patch(monkeypatch)
    register()
    assert calls == expected
    assert caplog.records == []


def test_a_wrapper_of_logging_info_sees_the_call_and_passes_it_on(register, caplog, monkeypatch):
    original = logging.info
    seen = []

    def wrapper(msg, *args, **kwargs):
        seen.append(msg)
        original(msg, *args, **kwargs)

    monkeypatch.setattr(logging, "info", wrapper)
    caplog.set_level(logging.INFO)
    register()
    assert seen == ["Initializing plugin DemoPlugin"]
    assert [r.getMessage() for r in caplog.records] == seen
