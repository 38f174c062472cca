"""Lifetime of the native function type: a failed definition leaves nothing behind, and a
function cleared by the garbage collector stays safe to read and call."""
import gc
import os
import subprocess
import sys
import textwrap

import pytest

import vesk_core

SITE_DIR = os.path.dirname(os.path.dirname(vesk_core.__file__))


def run_python(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([SITE_DIR] + sys.path)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, check=False)


def test_failed_definition_leaks_nothing():
    # CI always builds the probe, so there a missing probe is an error, not a skip.
    if os.environ.get("CI"):
        __import__("_vesk_runtime_probe")
    else:
        pytest.importorskip("_vesk_runtime_probe")
    # Counted in a process of its own: threads that other tests leave behind
    # (log handlers, watchdogs, pools) allocate while the count runs.
    result = run_python(
        """
        import gc, sys
        import _vesk_runtime_probe as probe

        def define(times):
            for _ in range(times):
                try:
                    probe.define_with_bad_doc()
                except UnicodeDecodeError:
                    pass

        try:
            probe.define_with_bad_doc()
        except UnicodeDecodeError:
            pass
        else:
            raise SystemExit("no UnicodeDecodeError")
        # The warm-up fills what the interpreter caches along the way (method
        # caches, free lists); the collections take the cyclic garbage each
        # failed attempt leaves (its error's traceback) out of the count.
        define(2000)
        gc.collect()
        before = sys.getallocatedblocks()
        define(4000)
        gc.collect()
        print(sys.getallocatedblocks() - before)
        """
    )
    assert result.returncode == 0, result.stderr
    # A half-made function would leave several blocks per attempt.
    assert int(result.stdout) < 100


# What the collector's clear slot leaves must keep every attribute readable and the function
# callable. The slot is reached directly (through ctypes) so that the state it leaves is
# examined deterministically; then a real collection of a cycle through a function runs.
CLEARED = """
    import ctypes, gc, inspect, sys
    from vesk_core.plugin.plugin import Plugin
    from vesk_core.plugin.manager import PluginManager

    class Handler:
        pass

    def tp_clear(obj):
        slot = ctypes.c_void_p.from_address(id(type(obj)) + 24 * ctypes.sizeof(ctypes.c_void_p)).value
        ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot)(obj)

    def read(f):
        f.__dict__["extra"] = 1
        return (f.__name__, f.__qualname__, f.__code__.co_name, f.__code__.co_filename, f.__module__, f.__doc__,
                f.__defaults__, f.__kwdefaults__, f.__annotations__, f.__globals__ is not None, repr(f)[:10],
                str(inspect.signature(f)))

    decorator = Plugin.for_handler(Handler)
    tp_clear(decorator)
    print(read(decorator))

    class Target:
        pass
    decorator(Target)          # still callable
    print(Target._handler_type is Handler)

    method = PluginManager.get_plugin
    tp_clear(method)
    print(read(method))
    try:
        method(None, "x")      # its defining class is gone with the clear: super() fails cleanly
    except AttributeError as e:
        print("AttributeError")

    # A real collection: a cycle through the function and a finaliser that reads it.
    class Keeper:
        def __del__(self):
            print("finaliser", repr(self.f.__name__), self.f.__code__.co_name)
    f = Plugin.for_handler(Handler)
    f.me = f
    f.keeper = Keeper()
    f.keeper.f = f
    del f
    gc.collect()
    print("done")
"""


def test_cleared_function_stays_safe():
    result = run_python(CLEARED)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("('', '', 'decorator', ")
    assert lines[1] == "True"
    assert lines[2].startswith("('', '', 'get_plugin', ")
    assert "finaliser" in lines[-2] and lines[-1] == "done"
