"""The engine under hostile or unusual use: each case ends in a Python error, never a crash or a hang.

Faults that would crash or hang the interpreter run in a subprocess with a timeout.
"""
import os
import subprocess
import sys
import textwrap
import traceback

import pytest

import vesk_core

SITE_DIR = os.path.dirname(os.path.dirname(vesk_core.__file__))


def run_python(code, timeout=60):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([SITE_DIR] + sys.path)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        check=False,
        timeout=timeout,
    )


def test_importer_tables_reached_from_python_are_bounds_checked():
    result = run_python(
        """
        import gc, sys, importlib.util
        import vesk_core
        finder = next(f for f in sys.meta_path if type(f).__name__ == "Importer")
        dicts = [d for d in gc.get_referents(finder) if isinstance(d, dict)]
        index = next(d for d in dicts if "vesk_core" in d)
        dirs = next(d for d in dicts if d is not index)
        folder = next(iter(dirs))
        for wild in (10**6, -1, 2**40, "0", 0.0, True):
            index["vesk_core.wild"] = wild
            index["vesk_core.services.config"] = wild
            assert finder.find_spec("vesk_core.wild") is None
            assert finder.find_spec("vesk_core.services.config") is None
        # A name pointing at another module's entry is not that module.
        index["vesk_core.services.config"] = index["vesk_core"]
        assert finder.find_spec("vesk_core.services.config") is None
        for bad in (12345, "vesk_core.nowhere", "vesk_core.wild"):
            dirs[folder] = bad
            try:
                finder.path_hook(folder)
            except ImportError:
                pass
            else:
                raise AssertionError(bad)
        try:
            finder.is_package("vesk_core.wild")
        except ImportError:
            pass
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"]


LONE_SURROGATE = "bad\udc80name"


def test_function_named_with_a_lone_surrogate_keeps_its_error():
    from vesk_core.services.config import ConfigService

    require = ConfigService.require
    os.environ.pop("VESK_TEST_UNSET_VARIABLE", None)
    require.__name__ = LONE_SURROGATE
    try:
        with pytest.raises(ValueError) as info:
            require("VESK_TEST_UNSET_VARIABLE")
    finally:
        require.__name__ = "require"
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "bad\\udc80name"


def test_coroutine_named_with_a_lone_surrogate_keeps_its_error():
    from vesk_core.plugin.handler import PluginHandler

    class Handler(PluginHandler):
        @classmethod
        def create_injections(cls, instance):
            return {}

        @classmethod
        def initialize_plugin(cls, instance, plugin):
            raise TypeError("raised inside")

    coro = Handler.ainitialize_plugin(None, None)
    coro.__name__ = LONE_SURROGATE
    with pytest.raises(TypeError, match="raised inside") as info:
        coro.send(None)
    assert "bad\\udc80name" in [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]


@pytest.mark.parametrize("name", ["vesk_core", "vesk_core.helpers.json", "vesk_core.exception.base"])
def test_subinterpreters_get_a_clear_import_error(name):
    result = run_python(
        f"""
        import _xxsubinterpreters as interpreters
        import {name}
        messages = []
        for _ in range(2):
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, "import {name}")
            except interpreters.RunFailedError as exc:
                messages.append(str(exc))
            finally:
                interpreters.destroy(interp)
        # The main interpreter still works.
        from vesk_core.helpers.json import merge_dicts
        assert merge_dicts({{"a": 1}}, {{"b": 2}}) == {{"a": 1, "b": 2}}
        print("\\n".join(messages))
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "<class 'ImportError'>: vesk_core supports only the main interpreter; it cannot be imported in a subinterpreter"
    ] * 2


def test_deep_data_on_small_thread_stacks_raises_recursion_error():
    # Each walker either finishes or raises RecursionError on a thread whose
    # stack is far smaller than the default, with the recursion limit as it
    # is and raised well above what such a stack can hold.
    result = run_python(
        """
        import sys, threading
        from vesk_core.helpers.json import convert_keys_to_snake_case, filter_json, merge_dicts, to_dict

        def nested(depth):
            data = {"leafKey": 1}
            for _ in range(depth):
                data = {"someKey": data}
            return data

        def nested_list(depth):
            data = [1]
            for _ in range(depth):
                data = [data]
            return data

        outcomes = []

        def walk(depth):
            data, items = nested(depth), nested_list(depth)
            for name, call in [
                ("merge_dicts", lambda: merge_dicts(data, data)),
                ("convert_keys_to_snake_case", lambda: convert_keys_to_snake_case(data)),
                ("convert_keys_to_snake_case(list)", lambda: convert_keys_to_snake_case(items)),
                ("to_dict", lambda: to_dict(data)),
                ("to_dict(list)", lambda: to_dict(items)),
                ("filter_json", lambda: filter_json(items, ["a"])),
            ]:
                try:
                    call()
                    outcomes.append((name, depth, "ok"))
                except RecursionError:
                    outcomes.append((name, depth, "RecursionError"))

        for stack_size, limit, depth in [
            (256 * 1024, None, 990),
            (256 * 1024, 1_000_000, 100_000),
            (64 * 1024, 1_000_000, 100_000),
        ]:
            if limit:
                sys.setrecursionlimit(limit)
            threading.stack_size(stack_size)
            thread = threading.Thread(target=walk, args=(depth,))
            thread.start()
            thread.join()
        threading.stack_size(0)
        for outcome in outcomes:
            print(*outcome)
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    outcomes = [line.split() for line in result.stdout.splitlines()]
    assert len(outcomes) == 18
    # The small stack overflows the walk long before 100,000 levels.
    assert all(outcome == "RecursionError" for _, depth, outcome in outcomes if depth == "100000")
