"""One table over the whole package: every module found by pkgutil.walk_packages, every native
function and method in it, and every class it defines, introspect as Python's own would."""
import asyncio
import importlib
import inspect
import pkgutil
import sys

import pytest

import vesk_core
from vesk_core.plugin.manager import PluginManager

NATIVE = type(PluginManager.get_plugin)
MODULE_NAMES = ["vesk_core"] + sorted(m.name for m in pkgutil.walk_packages(vesk_core.__path__, "vesk_core."))


def members(cls):
    """(name, native function) of a class body, unwrapped from classmethod, staticmethod and property."""
    for name, value in vars(cls).items():
        if isinstance(value, (classmethod, staticmethod)):
            value = value.__func__
        if isinstance(value, property):
            for accessor in (value.fget, value.fset, value.fdel):
                if type(accessor) is NATIVE:
                    yield name, accessor
        elif type(value) is NATIVE:
            yield name, value


def own_classes(module):
    """Classes defined by the module (found in it, claiming it), nested ones included."""
    pending = [v for v in vars(module).values() if isinstance(v, type) and v.__module__ == module.__name__]
    while pending:
        cls = pending.pop()
        yield cls
        pending.extend(v for v in vars(cls).values() if isinstance(v, type) and v.__module__ == module.__name__
                       and v.__qualname__.startswith(cls.__qualname__ + "."))


def check_function(f, module, qualname_prefix):
    assert f.__code__.co_filename == module.__file__, f
    assert f.__module__ == module.__name__, f
    assert f.__qualname__.startswith(qualname_prefix), (f, qualname_prefix)
    assert f.__qualname__.rpartition(".")[2] == f.__name__ == f.__code__.co_name, f
    coroutine = bool(f.__code__.co_flags & inspect.CO_COROUTINE)
    assert inspect.iscoroutinefunction(f) is coroutine, f
    assert asyncio.iscoroutinefunction(f) is coroutine, f


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_module_table(name):
    module = importlib.import_module(name)
    for value in list(vars(module).values()):
        if type(value) is NATIVE and value.__module__ == name:
            check_function(value, module, value.__name__)
    for cls in own_classes(module):
        assert sys.modules[cls.__module__] is module
        for attr, f in members(cls):
            check_function(f, module, cls.__qualname__ + ".")
            # Reached through the class, as callers reach it, it is still the same kind of function.
            bound = getattr(cls, attr) if not isinstance(vars(cls)[attr], property) else f
            assert inspect.iscoroutinefunction(bound) is inspect.iscoroutinefunction(f), (cls, attr)
    # Classes that carry native methods but claim another module are slips of the class builder.
    for value in vars(module).values():
        if isinstance(value, type):
            for _, f in members(value):
                assert value.__module__ == f.__module__, (value, f)


def test_table_covers_the_package():
    assert "vesk_core.plugin.manager" in MODULE_NAMES
    assert len(MODULE_NAMES) == len(set(MODULE_NAMES))
