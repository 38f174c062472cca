"""The first import of the package from several threads at once: every thread
gets the finished module, as with a package of .py files, or the error its
own attempt meets when the first initialisation fails. Each program runs in
fresh interpreters, many times over."""
import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import vesk_core

RUNS = 20
SITE = os.path.dirname(os.path.dirname(vesk_core.__file__))


def run_fresh(source, *args):
    """Runs `source` in a new interpreter that finds the package where this
    one does; returns (exit status, stdout, stderr)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SITE, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source), *args], capture_output=True, text=True,
                          env=env, timeout=120)
    return done.returncode, done.stdout, done.stderr


def run_many(source, *args):
    """Runs the program RUNS times, as many at once as there are cores; returns
    the runs that failed (a non-zero exit or anything on stderr)."""
    def one(_):
        code, out, err = run_fresh(source, *args)
        return None if code == 0 and not err else (code, out[-1000:], err[-2000:])

    with ThreadPoolExecutor(max(2, len(os.sched_getaffinity(0)))) as pool:
        return [failure for failure in pool.map(one, range(RUNS)) if failure]


# Run with `fail_first`, a program's first import of the package fails
# (python-dotenv hidden); the import after it is the one tried again.
FAIL_FIRST = """
    if sys.argv[1:] == ["fail_first"]:
        sys.modules["dotenv"] = None
        try:
            import vesk_core
        except ImportError:
            pass
        else:
            raise SystemExit("the import did not fail")
        del sys.modules["dotenv"]
"""


# Every module body the import system runs reports, at each of its import
# statements, whether its module is marked as being initialised, the mark
# that makes another thread wait for it; once loaded, none is marked. The
# first import fails when `fail_first` is given (python-dotenv hidden), and
# the second attempt must then load the package in full.
MARKED_WHILE_RUNNING = """
    import builtins, json, pkgutil, sys
    unmarked, seen = set(), set()
    real_import = builtins.__import__
    def watching_import(name, globals=None, locals=None, fromlist=(), level=0):
        caller = (globals or {}).get("__name__", "")
        if caller.split(".")[0] == "vesk_core":
            seen.add(caller)
            if not getattr(sys.modules[caller].__spec__, "_initializing", False):
                unmarked.add(caller)
        return real_import(name, globals, locals, fromlist, level)
    builtins.__import__ = watching_import
""" + FAIL_FIRST + """
    import vesk_core
    for found in pkgutil.walk_packages(vesk_core.__path__, "vesk_core."):
        __import__(found.name)
    still = sorted(n for n, m in sys.modules.items()
                   if n.split(".")[0] == "vesk_core" and getattr(m.__spec__, "_initializing", False))
    print(json.dumps({"seen": len(seen), "unmarked": sorted(unmarked), "still": still,
                      "root": [vesk_core.__spec__.origin == vesk_core.__file__, vesk_core.__spec__.loader is vesk_core.__loader__,
                               vesk_core.__path__ == vesk_core.__spec__.submodule_search_locations]}))
"""


@pytest.mark.parametrize("how", ["first", "fail_first"], ids=["first-import", "after-a-failed-first-import"])
def test_every_module_is_marked_as_initialising_while_its_body_runs(how):
    code, out, err = run_fresh(MARKED_WHILE_RUNNING, how)
    assert code == 0, err
    report = json.loads(out)
    # The root, its subpackages and their modules all import something.
    assert report["seen"] > 60
    assert report == dict(report, unmarked=[], still=[], root=[True, True, True])


# Threads that each import from the package for the first time, started one
# after another or released together by a barrier; each checks what it got.
# (A thread importing a module of the root's own, such as
# vesk_core.services.config, while another runs the root's initialiser can
# meet the import system's _DeadlockError, as with a package of .py files
# whose initialiser imports the same modules: bench/bench_import_threads.py
# compares the two.)
THREADS = """
    import sys, threading
    how, target = sys.argv[1], sys.argv[2]
    def root():
        from vesk_core import ConfigService, Plugin, PluginHandler, PluginManager
        assert PluginManager.__module__ == "vesk_core.plugin.manager"
    def submodule():
        from vesk_core.helpers.json import filter_json
        assert filter_json({"a": 1, "b": 2}, ["a"]) == {"a": 1}
    def subpackage():
        from vesk_core.exception import VeskException
        assert VeskException("x", status_code=400).status_code == 400
    def cache():
        import vesk_core.helpers.cache
        assert vesk_core.helpers.cache.CacheService.__module__ == "vesk_core.helpers.cache.interface"
    imports = {"root": [root], "submodule": [submodule],
               "mixed": [root, submodule, subpackage, root, cache, subpackage, root, submodule]}[target]
    n = 8
    barrier = threading.Barrier(n) if how == "barrier" else None
    failures = []
    def run(i):
        if barrier:
            barrier.wait()
        try:
            imports[i % len(imports)]()
        except BaseException as exc:
            failures.append(f"{type(exc).__name__}: {exc}")
    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise SystemExit(f"{len(failures)} of {n} threads failed: {failures[0]}")
"""


@pytest.mark.parametrize("how", ["one-after-another", "barrier"])
@pytest.mark.parametrize("target", ["root", "submodule", "mixed"])
def test_threads_importing_the_package_at_once_get_the_finished_modules(how, target):
    assert run_many(THREADS, how, target) == []


# The first initialisation fails (python-dotenv hidden): every thread meets
# that same error, and the import tried again afterwards succeeds.
THREADS_FAILING = """
    import sys, threading
    sys.modules["dotenv"] = None
    n = 8
    barrier = threading.Barrier(n)
    failures = []
    def run():
        barrier.wait()
        try:
            from vesk_core import PluginManager
        except BaseException as exc:
            failures.append(f"{type(exc).__name__}: {exc}")
    threads = [threading.Thread(target=run) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == ["ModuleNotFoundError: import of dotenv halted; None in sys.modules"] * n, failures
    del sys.modules["dotenv"]
    from vesk_core import PluginManager
    assert PluginManager.__module__ == "vesk_core.plugin.manager"
"""


def test_threads_all_meet_a_failed_first_initialisation_and_a_later_import_succeeds():
    assert run_many(THREADS_FAILING) == []


# The root as the import system publishes it in sys.modules, before its body
# runs: a thread importing a submodule then reads its __path__ and asks
# sys.meta_path without waiting for that body, so the root must already be a
# package served by the importer, its attributes agreeing with its spec. Seen
# on a first import and on one after a failed first initialisation.
AS_PUBLISHED = """
    import importlib._bootstrap as bootstrap, json, sys
    published = []
    real_module_from_spec = bootstrap.module_from_spec
    def watching(spec):
        module = real_module_from_spec(spec)
        if spec.name == "vesk_core":
            loader = module.__loader__
            published.append({
                "path": getattr(module, "__path__", None),
                "path is the spec's": getattr(module, "__path__", None) is spec.submodule_search_locations,
                "file is the origin": module.__file__ == spec.origin,
                "package": module.__package__,
                "loader": [type(loader).__name__, loader is spec.loader],
                "importers": [type(f).__name__ for f in sys.meta_path].count("Importer"),
                "body ran": hasattr(module, "PluginManager"),
            })
        return module
    bootstrap.module_from_spec = watching
""" + FAIL_FIRST + """
    import vesk_core
    print(json.dumps({"published": published, "path": vesk_core.__path__, "file": vesk_core.__file__,
                      "hooks": sum("vesk_core" in repr(h) for h in sys.path_hooks)}))
"""


@pytest.mark.parametrize("how", ["first", "fail_first"], ids=["first-import", "after-a-failed-first-import"])
def test_the_root_is_a_package_from_the_moment_it_is_published(how):
    code, out, err = run_fresh(AS_PUBLISHED, how)
    assert code == 0, err
    report = json.loads(out)
    assert report["file"] == os.path.join(report["path"][0], "__init__.py")
    assert report["hooks"] == 1
    as_published = {"path": report["path"], "path is the spec's": True, "file is the origin": True,
                    "package": "vesk_core", "loader": ["Importer", True], "importers": 1, "body ran": False}
    assert report["published"] == [as_published] * (2 if how == "fail_first" else 1)


# Threads that wait for the root to appear in sys.modules and then import a
# module of the package at once, while the main thread runs the root's first
# initialisation; frequent thread switches make that moment easy to reach.
WHILE_THE_ROOT_STARTS = """
    import importlib, sys, threading
    target = sys.argv[1]
    sys.setswitchinterval(1e-6)
    errors = []
    root_done = threading.Event()
    def sub():
        while "vesk_core" not in sys.modules and not root_done.is_set():
            pass
        try:
            importlib.import_module(target)
        except Exception as exc:
            errors.append(f"{type(exc).__name__}: {exc}")
    threads = [threading.Thread(target=sub) for _ in range(7)]
    for t in threads:
        t.start()
    try:
        import vesk_core
    finally:
        root_done.set()
        for t in threads:
            t.join()
    if errors:
        raise SystemExit(f"{len(errors)} of 7 threads failed: {errors[0]}")
"""


@pytest.mark.parametrize("target", ["vesk_core.helpers.json", "vesk_core.exception", "vesk_core.authentication",
                                    "vesk_core.logger.regex_pii_logger_handler"])
def test_threads_importing_a_submodule_while_the_root_starts_find_a_package(target):
    assert run_many(WHILE_THE_ROOT_STARTS, target) == []
