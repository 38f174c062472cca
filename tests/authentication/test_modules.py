import json
import os
import subprocess
import sys

import pytest

import vesk_core

PACKAGE_DIR = os.path.dirname(vesk_core.__file__)


def loaded_after(statement):
    """The vesk_core.authentication modules that a fresh interpreter has
    loaded after the package root and `statement`."""
    code = (
        "import sys, json, os\n"
        "import vesk_core\n"
        # No module of the package reads the environment while loading (the
        # libraries it imports may: pydantic looks for its plugins).
        "getenv = os.getenv\n"
        "def guarded(*args):\n"
        "    caller = sys._getframe(1).f_globals.get('__name__', '')\n"
        "    assert not caller.startswith(('vesk_core', 'importlib', '__main__')), caller\n"
        "    return getenv(*args)\n"
        "os.getenv = guarded\n"
        f"{statement}\n"
        "print(json.dumps(sorted(n for n in sys.modules if n.startswith('vesk_core.authentication'))))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


AUTH = "vesk_core.authentication"
MIGRATION = f"{AUTH}.database_migration"

# Every module of the kit: importing any of them loads them all.
KIT = sorted(
    [AUTH, f"{AUTH}.common", f"{AUTH}.common.base64_helper", f"{AUTH}.config", f"{AUTH}.database",
     MIGRATION, f"{MIGRATION}.base_migration", f"{MIGRATION}.migration", f"{MIGRATION}.migration_versions",
     f"{MIGRATION}.migration_versions.V1_init_table_auth", f"{AUTH}.provider", f"{AUTH}.security",
     f"{AUTH}.security.argon2", f"{AUTH}.security.hash", f"{AUTH}.service"]
    + [f"{AUTH}.{entity}.repository{leaf}" for entity in ("client", "plugin", "token", "user")
       for leaf in ("", ".base_repository", ".models", ".sqlalchemy", ".sqlalchemy.models", ".sqlalchemy.repository")]
    + [f"{AUTH}.{p}" for p in ("client", "client.helper", "client.helper.helper", "client.service",
                               "client.service.client_aware_service", "client.service.create_client_service",
                               "client.service.verify_client_service", "plugin", "plugin.service",
                               "plugin.service.third_party_integration_service", "token", "token.service",
                               "token.service.create_token_service", "token.service.revoke_token_service",
                               "token.service.verify_token_service", "user", "user.helper", "user.helper.helper",
                               "user.service", "user.service.authentication_service",
                               "user.service.create_user_service", "user.service.get_user_service")]
)


@pytest.mark.parametrize(
    "module",
    [AUTH, f"{AUTH}.client.helper.helper", f"{AUTH}.service", f"{AUTH}.common.base64_helper",
     f"{MIGRATION}.migration_versions", f"{AUTH}.token.repository.sqlalchemy.models"],
)
def test_any_import_loads_the_whole_kit(module):
    assert loaded_after(f"import {module}") == KIT
    assert len(KIT) == 61


def test_the_kit_loads_63_modules():
    code = (
        "import sys, vesk_core\n"
        "before = set(sys.modules)\n"
        "import vesk_core.authentication.client.helper.helper\n"
        "print(sorted(n for n in set(sys.modules) - before if n.startswith('vesk_core')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(sorted(KIT + ["vesk_core.exception", "vesk_core.exception.base"]))


@pytest.mark.parametrize(
    "module, file",
    [
        (AUTH, "authentication/__init__.py"),
        (f"{AUTH}.security.argon2", "authentication/security/argon2.py"),
        (f"{MIGRATION}.migration_versions.V1_init_table_auth",
         "authentication/database_migration/migration_versions/V1_init_table_auth.py"),
    ],
)
def test_module_files(module, file):
    imported = __import__(module, fromlist=["_"])
    assert imported.__file__ == os.path.join(PACKAGE_DIR, file)


def test_package_initialisers():
    import vesk_core.authentication as authentication
    import vesk_core.authentication.common as common

    assert authentication.__doc__ == "Authentication modules."
    assert authentication.__all__ == ["init_auth_services", "AuthenticationDbSettings"]
    assert [n for n in vars(authentication) if not n.startswith("__")][-2:] == [
        "init_auth_services", "AuthenticationDbSettings"]
    assert not hasattr(common, "__all__") and common.__doc__


def test_client_service_package():
    import vesk_core.authentication.client.helper as helper_package
    import vesk_core.authentication.client.service as package
    from vesk_core.authentication.client.service import client_aware_service, create_client_service, verify_client_service

    assert package.__doc__ == "Services for Client Related"
    assert package.__all__ == ["ClientAwareService", "CreateClientService", "VerifyClientService"]
    assert package.ClientAwareService is client_aware_service.ClientAwareService
    assert package.CreateClientService is create_client_service.CreateClientService
    assert package.VerifyClientService is verify_client_service.VerifyClientService
    namespace = {}
    exec("from vesk_core.authentication.client.service import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == package.__all__
    assert not hasattr(helper_package, "ClientHelper")


def test_database_module_imports_in_order():
    from vesk_core.authentication import database
    from vesk_core.authentication.database_migration.migration import run_migrations

    names = [n for n in vars(database) if not n.startswith("__")]
    assert names == [
        "logging", "datetime", "Any", "Union", "sqlalchemy", "MigrationContext", "Operations", "orm", "text",
        "Engine", "run_migrations", "SQLAlchemySQLDataStore", "DatabaseAdapter", "initialize_authentication_db",
        "_create_versioning_table", "_get_versions",
    ]
    assert database.run_migrations is run_migrations


@pytest.mark.parametrize(
    "package, doc",
    [
        (f"{AUTH}.client", "Authentication Client."),
        (f"{AUTH}.client.helper", "Client helpers."),
        (f"{AUTH}.plugin", "Plugin Authentication Modules."),
    ],
)
def test_docstring_only_packages(package, doc):
    imported = __import__(package, fromlist=["_"])
    assert imported.__doc__ == doc
    assert not hasattr(imported, "__all__")
    assert imported.__file__ == os.path.join(PACKAGE_DIR, *package.split(".")[1:], "__init__.py")
    assert imported.__path__ == [os.path.dirname(imported.__file__)]


@pytest.mark.parametrize("library", ["sqlalchemy", "alembic.operations", "pydantic", "argon2", "jose"])
def test_a_missing_library_fails_every_import_of_the_kit(library):
    code = (
        "import sys\n"
        f"sys.modules[{library!r}] = None\n"
        "import vesk_core\n"
        "for module in ['vesk_core.authentication.client.helper.helper'] + ['vesk_core.authentication'] * 2:\n"
        "    try:\n"
        "        __import__(module)\n"
        "        print('imported')\n"
        "    except ImportError as exc:\n"
        "        print(type(exc).__name__, exc.name)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == [f"ModuleNotFoundError {library}"] * 3
