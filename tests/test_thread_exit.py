"""A process exits cleanly while daemon threads are inside the package.

At shutdown the interpreter ends a daemon thread that asks for the GIL back
(pthread_exit). When that thread is inside one of the package's functions
(waiting on a socket, or running Python code the package called), the
package's frames must not clean up after it without the GIL: each program
below ends its main thread while such threads are busy, and every run must
exit 0, neither crashing nor hanging. The timing of the shutdown differs
from run to run, so each program runs many times, with the interpreter's
debug allocator, which stops a process that allocates or frees without
the GIL.
"""

import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 20

# A masking service that never answers: every exchange is refused at once.
NER_REFUSED = """
import threading, time
from vesk_core.logger.ner_pii_logger_handler import NerLoggerHandler
h = NerLoggerHandler("http://127.0.0.1:9/mask", "masked", True)
def loop():
    while True: h.process_message_using_ner("jo@ex.com")
for _ in range(4): threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
"""

# A masking service that dribbles its reply a byte at a time, and loggers
# whose records go through the NER handler from 1 to 10 daemon threads.
NER_DRIBBLING = """
import logging, socket, sys, threading, time
from vesk_core.logger.ner_pii_logger_handler import NerLoggerHandler

server = socket.create_server(("127.0.0.1", 0))
def dribble(conn):
    with conn:
        conn.recv(65536)
        conn.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\nContent-Length: 40\\r\\n\\r\\n")
        for byte in b'{"masked": "<EMAIL_ADDRESS>" ' + b" " * 12 + b"}":
            time.sleep(0.02)
            conn.sendall(bytes([byte]))
def serve():
    while True:
        conn, _ = server.accept()
        threading.Thread(target=dribble, args=(conn,), daemon=True).start()
threading.Thread(target=serve, daemon=True).start()

logger = logging.getLogger("masked")
logger.propagate = False
logger.addHandler(NerLoggerHandler(f"http://127.0.0.1:{server.getsockname()[1]}/mask", "masked", True))
def loop():
    while True: logger.warning("mail jo@ex.com")
for _ in range(int(sys.argv[1]) % 10 + 1): threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2 + int(sys.argv[1]) % 5 * 0.05)
"""

# Walks over nested data whose objects run Python code when read.
JSON_WALK = """
import threading, time
from vesk_core.helpers.json import filter_json, to_dict

class Slow:
    def __init__(self, depth):
        self.depth = depth
    @property
    def child(self):
        sum(range(200))
        return Slow(self.depth - 1) if self.depth else [1, {"x": 2}]

data = [{"a": Slow(4), "b": {"c": Slow(2)}} for _ in range(20)]
def walk():
    while True:
        to_dict(data)
        filter_json({"a": Slow(3), "b": [Slow(2), Slow(1)]}, ["a.child.child", "b.child"])
for _ in range(4): threading.Thread(target=walk, daemon=True).start()
time.sleep(0.3)
"""

# Traced functions, synchronous and asynchronous, that wait and compute.
INSTRUMENTED = """
import asyncio, threading, time
from vesk_core.telemetry.opentelemetry.instrument.functions import VESKFunctionsInstrumentor

def work(n):
    time.sleep(0.001)
    return sum(range(n))

async def awork(n):
    await asyncio.sleep(0.001)
    return sum(range(n))

VESKFunctionsInstrumentor().instrument(methods=[work, awork])
def loop():
    while True: work(500)
def aloop():
    async def main():
        while True: await awork(500)
    asyncio.run(main())
for _ in range(3): threading.Thread(target=loop, daemon=True).start()
threading.Thread(target=aloop, daemon=True).start()
time.sleep(0.3)
"""

# Plugin registration whose handler initialises each plugin slowly.
PLUGIN = """
import asyncio, itertools, threading, time
from vesk_core import Plugin, PluginHandler, PluginManager

class Handler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {}
    @classmethod
    def initialize_plugin(cls, instance, plugin):
        time.sleep(0.001)
        sum(range(1000))
    @classmethod
    async def ainitialize_plugin(cls, instance, plugin):
        await asyncio.sleep(0.001)
        sum(range(1000))

manager = PluginManager(handlers=[Handler()])
names = itertools.count()
def plugin_class():
    body = {"name": f"p{next(names)}", "description": "a plugin", "version": "1"}
    return Plugin.for_handler(Handler)(type("P", (Plugin,), body))
def loop():
    while True: manager.register_plugin(plugin_class(), lambda plugin: sum(range(500)))
def aloop():
    async def main():
        while True: await manager.aregister_plugin(plugin_class())
    asyncio.run(main())
for _ in range(3): threading.Thread(target=loop, daemon=True).start()
threading.Thread(target=aloop, daemon=True).start()
time.sleep(0.3)
"""

# Authentication calls that wait on a table another connection has locked;
# the lock is let go around the time the main thread ends.
AUTHENTICATION = """
import random, sys, threading, time
import psycopg2
from vesk_core.authentication import AuthenticationDbSettings, init_auth_services
from vesk_core.authentication import service

url = sys.argv[2]
init_auth_services(AuthenticationDbSettings(database_authentication_url=url, auth_secret_key="k"))
key = service.create_client_service.create_client(f"c{sys.argv[1]}-{random.random()}").api_key

locker = psycopg2.connect(sys.argv[3])
cursor = locker.cursor()
cursor.execute(f'LOCK TABLE "{sys.argv[4]}".clients IN ACCESS EXCLUSIVE MODE')
def unlock():
    time.sleep(random.uniform(0.1, 0.4))
    locker.commit()
threading.Thread(target=unlock, daemon=True).start()

def verify():
    while True: service.verify_client_service.is_api_key_valid(key)
def create():
    while True: service.create_client_service.create_client(f"n{random.random()}")
for target in (verify, verify, create):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.3)
"""


# Each program ends with a host's clean-up at shutdown that waits (a file
# flushed, a socket closed): the daemon threads wake while the interpreter
# finalises. The object that waits is held by a module of sys.modules, which
# finalisation removes, so that its finaliser runs then; `__main__`'s globals
# would not do, as the daemon threads' frames keep them alive past the end.
# The finaliser takes what it calls as defaults, which no clearing of
# globals reaches, and writes LINGERED once it has waited: every run must
# print it.
LINGERED = "lingered at finalisation"
LINGER = f"""
import os as _os, sys as _sys, time as _time, types as _types
class _Linger:
    def __del__(self, sleep=_time.sleep, write=_os.write):
        sleep(0.05)
        write(1, b"{LINGERED}\\n")
_sys.modules["_linger"] = _types.ModuleType("_linger")
_sys.modules["_linger"].linger = _Linger()
"""


def run_many(tmp_path, program, *args):
    """Runs the program RUNS times, as many at once as there are cores, and
    returns the failures: a run that hangs, exits other than 0, or does not
    print LINGERED once."""
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(program) + LINGER)
    env = dict(os.environ, PYTHONMALLOC="debug")
    at_once = max(2, len(os.sched_getaffinity(0)))
    failures = []
    for first in range(0, RUNS, at_once):
        runs = [
            subprocess.Popen(
                [sys.executable, str(script), str(i), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env
            )
            for i in range(first, min(first + at_once, RUNS))
        ]
        for run in runs:
            try:
                out, err = run.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                run.kill()
                _, err = run.communicate()
                failures.append(("hung", err.decode(errors="replace")[-2000:]))
                continue
            if run.returncode != 0:
                failures.append((run.returncode, err.decode(errors="replace")[-2000:]))
            elif out.decode(errors="replace").splitlines() != [LINGERED]:
                failures.append(("no finaliser", out.decode(errors="replace")[-2000:]))
    return failures


@pytest.mark.parametrize(
    "program",
    [NER_REFUSED, NER_DRIBBLING, JSON_WALK, INSTRUMENTED, PLUGIN],
    ids=["ner-refused", "ner-dribbling", "json-walk", "instrumented", "plugin"],
)
def test_exit_with_daemon_threads_inside_the_package(tmp_path, program):
    assert run_many(tmp_path, program) == []


def test_exit_with_daemon_threads_waiting_on_the_database(tmp_path, scratch_schema):
    schema, url = scratch_schema
    libpq = url.set(drivername="postgresql").render_as_string(hide_password=False)
    assert run_many(tmp_path, AUTHENTICATION, url.render_as_string(hide_password=False), libpq, schema) == []
