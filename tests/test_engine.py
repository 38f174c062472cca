"""The package as Python sees it: modules, specs, functions, classes, tracebacks."""
import abc
import functools
import glob
import importlib
import importlib.util
import inspect
import os
import pickle
import pkgutil
import runpy
import subprocess
import sys
import traceback
import warnings

import pytest

import vesk_core

PACKAGE_DIR = os.path.dirname(vesk_core.__file__)
SITE_DIR = os.path.dirname(PACKAGE_DIR)

MODULES = [
    ("vesk_core", True),
    ("vesk_core.exception", True),
    ("vesk_core.exception.base", False),
    ("vesk_core.services", True),
    ("vesk_core.services.config", False),
]


def run_python(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([SITE_DIR] + sys.path)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=False)


def test_one_extension_and_no_python_files():
    extensions = glob.glob(os.path.join(SITE_DIR, "vesk_core.cpython-311-*.so"))
    assert len(extensions) == 1
    assert not glob.glob(os.path.join(PACKAGE_DIR, "**", "*.py"), recursive=True)


@pytest.mark.parametrize("name,is_package", MODULES)
def test_module_attributes(name, is_package):
    module = importlib.import_module(name)
    relative = name.split(".")[1:]
    if is_package:
        expected_file = os.path.join(PACKAGE_DIR, *relative, "__init__.py")
        assert module.__path__ == [os.path.dirname(expected_file)]
        assert module.__package__ == name
    else:
        expected_file = os.path.join(PACKAGE_DIR, *relative) + ".py"
        assert not hasattr(module, "__path__")
        assert module.__package__ == name.rpartition(".")[0]
    assert module.__file__ == expected_file
    assert module.__spec__.name == name
    assert module.__spec__.origin == expected_file
    assert module.__spec__.has_location
    assert module.__loader__ is module.__spec__.loader
    assert module.__loader__.is_package(name) is is_package
    assert module.__cached__ is None
    assert importlib.util.find_spec(name) is module.__spec__


def test_find_spec_of_unloaded_module_and_unknown_names():
    spec = importlib.util.find_spec("vesk_core.services.config")
    assert spec.origin == os.path.join(PACKAGE_DIR, "services", "config.py")
    assert importlib.util.find_spec("vesk_core.nothing_here") is None
    with pytest.raises(ModuleNotFoundError) as info:
        importlib.import_module("vesk_core.nothing_here")
    assert info.value.name == "vesk_core.nothing_here"
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("vesk_core.exception.nothing")


@pytest.mark.parametrize("name", ["vesk_core.helpers.json", "vesk_core.services.config"])
def test_running_a_module_says_in_one_line_that_it_has_no_code(name):
    # As for a built-in module (`python -m math`): the loader answers
    # get_code with None and runpy refuses in one line, both ways in.
    message = f"No code object available for {name}"
    result = subprocess.run([sys.executable, "-m", name], capture_output=True, text=True, cwd=SITE_DIR,
                            check=False)
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    assert result.stderr.splitlines()[-1] == f"{sys.executable}: {message}"
    with warnings.catch_warnings():
        # Already imported here, which runpy warns about before refusing.
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(ImportError) as info:
            runpy.run_module(name)
    assert str(info.value) == message
    loader = importlib.import_module(name).__loader__
    assert loader.get_code(name) is None
    with pytest.raises(ImportError, match="has no module 'vesk_core.nowhere'"):
        loader.get_code("vesk_core.nowhere")


def test_pkgutil_lists_the_package():
    top = {(m.name, m.ispkg) for m in pkgutil.iter_modules(vesk_core.__path__)}
    assert {("exception", True), ("services", True)} <= top
    walked = {m.name: m.ispkg for m in pkgutil.walk_packages(vesk_core.__path__, "vesk_core.")}
    for name, is_package in MODULES[1:]:
        assert walked[name] is is_package


# Records the order in which module bodies start running.
TRACE_LOADS = (
    "import sys, _frozen_importlib as bootstrap\n"
    "started = []\n"
    "real_load = bootstrap._load_unlocked\n"
    "def traced(spec):\n"
    "    started.append(spec.name)\n"
    "    return real_load(spec)\n"
    "bootstrap._load_unlocked = traced\n"
)


def test_fresh_import_loads_lazily_in_order():
    code = TRACE_LOADS + (
        "import vesk_core\n"
        "assert 'vesk_core.exception' not in sys.modules\n"
        "import vesk_core.exception\n"
        "print([m for m in started if m.startswith('vesk_core')])\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    loaded = eval(result.stdout)
    assert loaded[0] == "vesk_core"
    assert loaded[-2:] == ["vesk_core.exception", "vesk_core.exception.base"]


def test_failed_import_is_not_left_behind_and_fails_again():
    # A module whose body raises is removed from sys.modules and fails again
    # on the next import, as a Python module would.
    code = (
        "import sys, builtins\n"
        "real = builtins.__import__\n"
        "def blocked(name, *a, **k):\n"
        "    if name == 'vesk_core.exception.base': raise ImportError('blocked here')\n"
        "    return real(name, *a, **k)\n"
        "import vesk_core\n"
        "builtins.__import__ = blocked\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        import vesk_core.exception\n"
        "    except ImportError as e:\n"
        "        print('failed:', e)\n"
        "print('vesk_core.exception' in sys.modules)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["failed: blocked here"] * 2 + ["False"]


def test_signatures_read_like_python():
    from vesk_core.exception.base import VeskException
    from vesk_core.services.config import ConfigService

    assert str(inspect.signature(VeskException.__init__)) == (
        "(self, message: str, *, status_code: int, extra_info: dict = None)"
    )
    assert str(inspect.signature(ConfigService.get_list)) == (
        "(key: str, separator: str = ',', default: Optional[list[str]] = None) -> Optional[list[str]]"
    )
    init = VeskException.__init__
    assert init.__name__ == "__init__"
    assert init.__qualname__ == "VeskException.__init__"
    assert init.__module__ == "vesk_core.exception.base"
    assert init.__code__.co_filename == sys.modules["vesk_core.exception.base"].__file__
    assert init.__kwdefaults__ == {"extra_info": None}
    assert init.__defaults__ is None
    assert ConfigService.get_list.__defaults__ == (",", None)
    assert not inspect.iscoroutinefunction(ConfigService.get_list)


def _python_twins():
    """Pure-Python functions with the same signatures, to compare error texts."""

    class VeskException:
        def __init__(self, message: str, *, status_code: int, extra_info: dict = None):
            pass

    class ConfigService:
        @staticmethod
        def get_list(key: str, separator: str = ",", default=None):
            pass

    return VeskException.__init__, ConfigService.get_list


@pytest.mark.parametrize(
    "which,args,kwargs",
    [
        (0, ("self",), {}),
        (0, ("self", "m"), {}),
        (0, ("self", "m", 1), {}),
        (0, ("self", "m", 1), {"status_code": 2}),
        (0, ("self",), {"message": "m", "status_code": 1, "other": 3}),
        (0, ("self", "m"), {"message": "m", "status_code": 1}),
        (0, (), {}),
        (1, (), {}),
        (1, ("k", ",", None, 4), {}),
        (1, ("k",), {"key": "k"}),
        (1, ("k",), {1: 2}),
    ],
)
def test_argument_errors_match_python(which, args, kwargs):
    from vesk_core.exception.base import VeskException
    from vesk_core.services.config import ConfigService

    native = (VeskException.__init__, ConfigService.get_list)[which]
    twin = _python_twins()[which]
    with pytest.raises(TypeError) as expected:
        twin(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        native(*args, **kwargs)
    assert str(got.value) == str(expected.value).replace("_python_twins.<locals>.", "")


def test_functions_work_with_python_decorators():
    from vesk_core.services.config import ConfigService

    get_int = ConfigService.get_int

    @functools.wraps(get_int)
    def wrapper(*args, **kwargs):
        return get_int(*args, **kwargs)

    assert wrapper.__wrapped__ is get_int
    assert wrapper.__qualname__ == "ConfigService.get_int"
    assert str(inspect.signature(wrapper)) == str(inspect.signature(get_int))

    class Holder(abc.ABC):
        as_class = classmethod(get_int)
        as_static = staticmethod(get_int)
        as_property = property(get_int)
        abstract = abc.abstractmethod(ConfigService.get_float)

    assert Holder.__abstractmethods__ == frozenset({"abstract"})
    assert Holder.as_static("VESK_TEST_UNSET_VARIABLE", 3) == 3
    with pytest.raises(TypeError, match="ConfigService.get_int"):
        Holder.as_class("a", "b")  # bound to the class: one positional too many

    # Bound like a function: the first argument is the instance.
    class Env:
        lookup = ConfigService.get_string

    os.environ["VESK_TEST_BOUND"] = "x"
    env = Env()
    assert env.lookup.__self__ is env
    assert inspect.ismethod(env.lookup)
    # Attributes can be set on the function, as on any function.
    get_int.__dict__.setdefault("marker", 1)
    assert get_int.marker == 1


def test_functions_pickle_by_reference():
    from vesk_core.services.config import ConfigService

    assert pickle.loads(pickle.dumps(ConfigService.require_as)) is ConfigService.require_as


def test_traceback_names_the_module_file_and_function():
    from vesk_core.services.config import ConfigService

    os.environ.pop("VESK_TEST_UNSET_VARIABLE", None)
    with pytest.raises(ValueError) as info:
        ConfigService.require("VESK_TEST_UNSET_VARIABLE")
    frames = traceback.extract_tb(info.value.__traceback__)
    assert (frames[-1].filename, frames[-1].name) == (
        sys.modules["vesk_core.services.config"].__file__,
        "require",
    )


def test_classes_are_ordinary_python_classes():
    from vesk_core.exception.base import VeskException
    from vesk_core.services.config import ConfigService

    assert type(VeskException) is type
    assert type(ConfigService) is type
    assert ConfigService.__module__ == "vesk_core.services.config"
    assert ConfigService.__qualname__ == "ConfigService"

    class Sub(VeskException):
        def __init__(self):
            super().__init__("sub", status_code=499)

    error = Sub()
    assert (error.status_code, str(error)) == (499, "sub")
    error.injected = True
    assert vars(error) == {"status_code": 499, "extra_info": None, "injected": True}


def test_class_namespace_order_matches_a_class_statement():
    from vesk_core.authentication.database_migration.base_migration import DbMigration
    from vesk_core.authentication.database_migration.migration_versions.V1_init_table_auth import V1initTableAuth

    class Written(DbMigration):
        """Init auth database v1."""

        version: int = 1
        description: str = "Create initial tables for authentication"

        def migrate(self, engine):
            pass

    assert list(vars(V1initTableAuth)) == list(vars(Written))
