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
        "os.getenv = None\n"  # no module reads the environment while loading
        f"{statement}\n"
        "print(json.dumps(sorted(n for n in sys.modules if n.startswith('vesk_core.authentication'))))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


AUTH = "vesk_core.authentication"
MIGRATION = f"{AUTH}.database_migration"


@pytest.mark.parametrize(
    "module, expected",
    [
        (AUTH, [AUTH]),
        (f"{AUTH}.common.base64_helper", [AUTH, f"{AUTH}.common", f"{AUTH}.common.base64_helper"]),
        (
            f"{AUTH}.config",
            [AUTH, f"{AUTH}.config", f"{AUTH}.security", f"{AUTH}.security.argon2", f"{AUTH}.security.hash"],
        ),
        (f"{MIGRATION}.migration_versions", [AUTH, MIGRATION, f"{MIGRATION}.migration_versions"]),
        (
            f"{AUTH}.database",
            [
                AUTH,
                f"{AUTH}.database",
                MIGRATION,
                f"{MIGRATION}.base_migration",
                f"{MIGRATION}.migration",
                f"{MIGRATION}.migration_versions",
                f"{MIGRATION}.migration_versions.V1_init_table_auth",
            ],
        ),
    ],
)
def test_what_an_import_loads(module, expected):
    assert loaded_after(f"import {module}") == expected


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
    assert not hasattr(authentication, "__all__") and not hasattr(common, "__all__")
    assert common.__doc__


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
