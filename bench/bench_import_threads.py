"""First imports of the package from several threads at once, side by side
with a plain-Python twin: a package of .py files with the same modules,
making the same import statements in the same order, each body spending the
time the native body spends between them.

CPython 3.11's import system takes a lock per module and, importing
`a.b.c`, holds the lock of `a.b.c` while it imports `a.b` and `a`. A
package initialiser that imports its own subpackages can therefore meet a
thread that holds one of their locks while waiting for the initialiser: the
import system detects the cycle and raises `_DeadlockError` in one thread.
Whether that happens depends on the import graph and the timing, so the
package is compared with its twin on the same threads rather than against
zero.

The import system publishes a package in sys.modules before its body runs,
and a thread importing a submodule of a package already there goes ahead
without waiting for that body: the last cases start threads that do so
while the main thread imports the root. Each must find the root a package
already, as a package of .py files is from the moment it is published.

Run: .venv/bin/python bench/bench_import_threads.py [--runs N] [--quick]
Each case starts N fresh interpreters per side (100 by default, 20 with
--quick), one at a time and alternating sides, and prints how many runs had
a thread fail, and with what. The twin is written to a temporary folder
from a recording of the installed package's own imports.
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile
import textwrap

# Runs in a fresh interpreter: imports every module of the package and
# writes, per module, its import statements in order with the time its own
# body spent before each (nested imports left out), the names its globals
# held at that moment, and at its end what it defines.
RECORD = r"""
import builtins, importlib._bootstrap as bootstrap, json, pkgutil, sys, time

clock = time.perf_counter
real_import, real_load = builtins.__import__, bootstrap._load_unlocked
running = []  # [module name, when its body last resumed, time spent since the last event]
bodies = {}

def own_names(namespace):
    return sorted(k for k in namespace if not k.startswith("__"))

def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
    caller = (globals or {}).get("__name__")
    if not running or caller != running[-1][0]:
        return real_import(name, globals, locals, fromlist, level)
    body = running[-1]
    body[2] += clock() - body[1]
    bodies[caller].append({"spend": body[2], "import": name, "fromlist": list(fromlist or ()),
                           "globals": own_names(globals)})
    body[2] = 0.0
    try:
        return real_import(name, globals, locals, fromlist, level)
    finally:
        body[1] = clock()

def recording_load(spec):
    if spec.name.split(".")[0] != "vesk_core":
        return real_load(spec)
    if running:
        running[-1][2] += clock() - running[-1][1]
    bodies[spec.name] = []
    running.append([spec.name, clock(), 0.0])
    try:
        return real_load(spec)
    finally:
        body = running.pop()
        module = sys.modules[spec.name]
        bodies[spec.name].append({"spend": body[2] + clock() - body[1], "end": True,
                                  "package": hasattr(module, "__path__"),
                                  "namespace": module.__spec__.loader is None, "globals": own_names(vars(module)),
                                  "all": list(getattr(module, "__all__", []))})
        if running:
            running[-1][1] = clock()

builtins.__import__, bootstrap._load_unlocked = recording_import, recording_load
import vesk_core
for found in pkgutil.walk_packages(vesk_core.__path__, "vesk_core."):
    __import__(found.name)
json.dump(bodies, sys.stdout)
"""

SPEND = """\
from time import perf_counter as _clock


def _spend(seconds):
    end = _clock() + seconds
    while _clock() < end:
        pass
"""


def write_twin(bodies, folder):
    """Writes the plain-Python package recorded in `bodies` under `folder`."""
    for name, events in bodies.items():
        parts = name.split(".")
        end = events[-1]
        if end["namespace"]:
            os.makedirs(os.path.join(folder, *parts), exist_ok=True)
            continue
        if end["package"]:
            path = os.path.join(folder, *parts, "__init__.py")
        else:
            path = os.path.join(folder, *parts[:-1], parts[-1] + ".py")
        lines = [SPEND]
        bound = {"_clock", "_spend"}

        def define(names):
            # Names the body had made by now (classes, functions, constants)
            # stand in as None; submodules are bound by the imports themselves.
            for n in names:
                if n not in bound and f"{name}.{n}" not in bodies:
                    lines.append(f"{n} = None")
                    bound.add(n)

        for event in events:
            define(event["globals"])
            lines.append(f"_spend({event['spend']!r})")
            if event.get("end"):
                if event["all"]:
                    lines.append(f"__all__ = {event['all']!r}")
                break
            if event["fromlist"]:
                lines.append(f"from {event['import']} import {', '.join(event['fromlist'])}")
                bound.update(event["fromlist"])
            else:
                lines.append(f"import {event['import']}")
                bound.add(event["import"].split(".")[0])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")


# What both programs below start with: the arguments, and `first_import`,
# which imports a module in the calling thread and reads the names it
# exports (its __all__ once loaded), recording what goes wrong.
FIRST_IMPORT = r"""
import importlib, json, sys, threading
before, names, exports = (json.loads(arg) for arg in sys.argv[1:4])
failures = []
def first_import(name):
    try:
        module = importlib.import_module(name)
        for exported in exports.get(name, ()):
            getattr(module, exported)
    except BaseException as exc:
        failures.append(f"{type(exc).__name__}: {str(exc).split(' at ')[0]}")
"""

# Runs in a fresh interpreter: imports `before` on the main thread, then
# releases one thread per name of `names` together, each making its first
# import; prints the exceptions.
SCENARIO = FIRST_IMPORT + r"""
for name in before:
    importlib.import_module(name)
barrier = threading.Barrier(len(names))
def released(name):
    barrier.wait()
    first_import(name)
threads = [threading.Thread(target=released, args=(n,)) for n in names]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(failures))
"""

# Runs in a fresh interpreter: the main thread imports the root while one
# thread per name of `names` waits for the root to appear in sys.modules and
# then makes its first import at once, without waiting for the root's body
# to finish; frequent thread switches make that moment easy to reach. Prints
# the exceptions.
WHILE_THE_ROOT_STARTS = FIRST_IMPORT + r"""
sys.setswitchinterval(1e-6)
root_done = threading.Event()
def once_published(name):
    while "vesk_core" not in sys.modules and not root_done.is_set():
        pass
    first_import(name)
threads = [threading.Thread(target=once_published, args=(n,)) for n in names]
for t in threads:
    t.start()
try:
    import vesk_core
except BaseException as exc:
    failures.append(f"root: {type(exc).__name__}: {exc}")
finally:
    root_done.set()
for t in threads:
    t.join()
print(json.dumps(failures))
"""

KIT = "vesk_core.authentication"
# (label, names imported on the main thread first, names imported by the
# threads, how the threads start)
CASES = [
    (
        "two subpackages of the kit at once",
        [],
        [f"{KIT}.client.service.verify_client_service", f"{KIT}.user.service.get_user_service"],
        SCENARIO,
    ),
    (
        "the same, the kit imported before the threads",
        [KIT],
        [f"{KIT}.client.service.verify_client_service", f"{KIT}.user.service.get_user_service"],
        SCENARIO,
    ),
    (
        "four subpackages of the kit at once",
        [],
        [f"{KIT}.client.service", f"{KIT}.user.service", f"{KIT}.token.service", f"{KIT}.plugin.service"],
        SCENARIO,
    ),
    (
        "the root and a module it imports, at once",
        [],
        ["vesk_core", "vesk_core.plugin.manager"],
        SCENARIO,
    ),
    (
        "the root and modules of its own, 3 threads",
        [],
        ["vesk_core", "vesk_core.plugin.manager", "vesk_core.services.config"],
        SCENARIO,
    ),
    (
        "the root from 8 threads",
        [],
        ["vesk_core"] * 8,
        SCENARIO,
    ),
    (
        "the root and other modules, 8 threads",
        [],
        ["vesk_core", "vesk_core.exception", "vesk_core.helpers.json", "vesk_core.services.config"] * 2,
        SCENARIO,
    ),
] + [
    (f"{target}, 7 threads, while the root starts", [], [target] * 7, WHILE_THE_ROOT_STARTS)
    for target in ["vesk_core.helpers.json", "vesk_core.exception", KIT, "vesk_core.logger.regex_pii_logger_handler"]
]


def run(scenario, case_before, case_names, exports, pythonpath):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = os.pathsep.join([pythonpath, env.get("PYTHONPATH", "")])
    done = subprocess.run(
        [sys.executable, "-c", scenario, json.dumps(case_before), json.dumps(case_names), json.dumps(exports)],
        capture_output=True, text=True, env=env, cwd=tempfile.gettempdir(), timeout=120,
    )
    if done.returncode != 0:
        return [f"exit {done.returncode}: {done.stderr.strip().splitlines()[-1:]}"]
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=None)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", help="run the cases whose label contains this text")
    args = parser.parse_args()
    runs = args.runs or (20 if args.quick else 100)
    cases = [c for c in CASES if not args.only or args.only in c[0]]

    recorded = subprocess.run([sys.executable, "-c", RECORD], capture_output=True, text=True, check=True,
                              cwd=tempfile.gettempdir())
    bodies = json.loads(recorded.stdout)
    exports = {name: events[-1]["all"] for name, events in bodies.items()}
    with tempfile.TemporaryDirectory() as twin:
        write_twin(bodies, twin)
        found = subprocess.run([sys.executable, "-c", "import vesk_core; print(vesk_core.__file__)"],
                               capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=twin),
                               cwd=tempfile.gettempdir(), check=True).stdout.strip()
        assert found.startswith(twin), found
        print(f"{len(bodies)} modules recorded; {runs} runs per side and case\n")
        for label, before, names, scenario in cases:
            counts = {"vesk_core": collections.Counter(), "twin": collections.Counter()}
            failed = {"vesk_core": 0, "twin": 0}
            for _ in range(runs):
                for side, path in (("vesk_core", None), ("twin", twin)):
                    failures = run(scenario, before, names, exports, path)
                    failed[side] += bool(failures)
                    counts[side].update(failures)
            print(label)
            for side in ("vesk_core", "twin"):
                shown = "; ".join(f"{text} ({n})" for text, n in counts[side].most_common(3)) or "none"
                print(f"  {side:<10} a thread failed in {failed[side]:>3} of {runs} runs: {shown}")
            print()


if __name__ == "__main__":
    main()
