import json
import os
import subprocess
import sys
import textwrap

import pytest

import vesk_core
import vesk_core.plugin


def run_fresh(code, cwd=None):
    """Runs `code` in a new interpreter and returns what it prints as JSON."""
    # The package is found where this process found it, whatever the cwd.
    site = os.path.dirname(os.path.dirname(vesk_core.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([site, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, cwd=cwd, env=env, timeout=60
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# Records the modules of the package in the order in which they start.
RECORD_STARTS = """
    import importlib._bootstrap as bootstrap, json, os, sys
    started = []
    _load = bootstrap._load_unlocked
    def _recording_load(spec):
        if spec.name.split(".")[0] == "vesk_core":
            started.append(spec.name)
        return _load(spec)
    bootstrap._load_unlocked = _recording_load
"""

ROOT_MODULES = [
    "vesk_core",
    "vesk_core.plugin",
    "vesk_core.plugin.handler",
    "vesk_core.plugin.manager",
    "vesk_core.plugin.plugin",
    "vesk_core.plugin.registry",
    "vesk_core.services",
    "vesk_core.services.config",
]


def test_root_exports_exactly_four_names():
    namespace = {}
    exec("from vesk_core import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == [
        "ConfigService", "Plugin", "PluginHandler", "PluginManager"
    ]
    assert vesk_core.__all__ == ["PluginManager", "PluginHandler", "Plugin", "ConfigService"]
    assert vesk_core.__doc__ == "Core library for web services and their plugins."


@pytest.mark.parametrize(
    "module, name",
    [
        ("vesk_core.plugin.manager", "PluginManager"),
        ("vesk_core.plugin.handler", "PluginHandler"),
        ("vesk_core.plugin.plugin", "Plugin"),
        ("vesk_core.services.config", "ConfigService"),
    ],
)
def test_root_names_are_the_classes_of_their_modules(module, name):
    assert getattr(vesk_core, name) is getattr(sys.modules[module], name)


@pytest.mark.parametrize(
    "statement",
    [
        "from vesk_core import HandlerNotFoundError",
        "from vesk_core import ServiceRegistry",
        "from vesk_core.plugin import PluginManager",
    ],
)
def test_names_not_offered_are_import_errors(statement):
    with pytest.raises(ImportError):
        exec(statement, {})


def test_the_plugin_package_offers_nothing_itself():
    assert vesk_core.plugin.__doc__ and "\n" not in vesk_core.plugin.__doc__
    assert not hasattr(vesk_core.plugin, "__all__")
    public = {k for k, v in vars(vesk_core.plugin).items() if not k.startswith("__")}
    assert public <= {"handler", "manager", "plugin", "registry"}


def test_import_starts_the_framework_in_order_and_nothing_else(tmp_path):
    (tmp_path / ".env").write_text("VESK_ROOT_IMPORT_READ_ENV=yes\n")
    out = run_fresh(
        RECORD_STARTS
        + """
    import vesk_core
    print(json.dumps({
        "started": started,
        "loaded": sorted(m for m in sys.modules if m.split(".")[0] == "vesk_core"),
        "env": os.environ.get("VESK_ROOT_IMPORT_READ_ENV"),
        "lock": type(vesk_core.PluginManager._lock).__name__,
        "instance": vesk_core.PluginManager._instance,
    }))
    """,
        cwd=tmp_path,
    )
    assert out["started"] == ROOT_MODULES
    assert out["loaded"] == sorted(ROOT_MODULES)
    assert out["env"] is None and out["lock"] == "lock" and out["instance"] is None


def test_importing_a_submodule_first_runs_the_root_before_it():
    out = run_fresh(
        RECORD_STARTS
        + """
    import vesk_core.exception.base
    print(json.dumps(started))
    """
    )
    assert out == ROOT_MODULES + ["vesk_core.exception", "vesk_core.exception.base"]


def test_without_python_dotenv_the_import_fails_in_the_manager_module():
    out = run_fresh(
        RECORD_STARTS
        + """
    class NoDotenv:
        def find_spec(self, name, path=None, target=None):
            if name == "dotenv" or name.startswith("dotenv."):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)

    sys.meta_path.insert(0, NoDotenv())
    errors = []
    for statement in ("import vesk_core", "import vesk_core.services.config"):
        try:
            exec(statement)
        except ImportError as exc:
            errors.append([type(exc).__name__, exc.name, str(exc)])
    print(json.dumps({
        "errors": errors,
        "started": started,
        "loaded": sorted(m for m in sys.modules if m.split(".")[0] == "vesk_core"),
    }))
    """
    )
    assert out["errors"] == [["ModuleNotFoundError", "dotenv", "No module named 'dotenv'"]] * 2
    assert out["started"][:4] == ROOT_MODULES[:4]
    assert "vesk_core.plugin.plugin" not in out["started"]
    assert "vesk_core" not in out["loaded"] and "vesk_core.plugin.manager" not in out["loaded"]
