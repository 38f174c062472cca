"""A child made by fork while a thread of the parent holds one of the
package's locks, or waits inside one of its exchanges, makes its own call
and exits.

The thread that held the lock does not exist in the child: a lock left held
there would make the child's first call wait forever (pre-fork servers and
multiprocessing's fork start method meet this). Each program forks while
another thread is inside the guarded work, has the child make its call, and
reports whether the child exited 0 within 5 s. The moment of the fork
differs from run to run, so each program runs many times, in fresh
interpreters.
"""

import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

RUNS = 20

# Forks; the child runs `child` and exits 0 (1 on an error); the parent
# gives it 5 s and exits with its exit code, or 3 when it had to be killed.
FORK = """
import os, sys, time, traceback

def wait_for_child(pid):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            sys.stdout.flush()
            os._exit(os.waitstatus_to_exitcode(status))
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("the child did not exit within 5 s", file=sys.stderr, flush=True)
    os._exit(3)

def fork_and_run(child):
    pid = os.fork()
    if pid == 0:
        try:
            child()
        except BaseException:
            traceback.print_exc()
            sys.stderr.flush()
            os._exit(1)
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(0)
    wait_for_child(pid)
"""

# The program of the report, as it was written: keyed managers set up in a
# loop on another thread, each set-up holding the class lock for 10 ms.
MANAGER_LOOP = """
import threading, time
from vesk_core import PluginHandler, PluginManager
class H(PluginHandler):
    @classmethod
    def create_injections(cls, i): time.sleep(0.01); return {}
    @classmethod
    def initialize_plugin(cls, i, p): pass
    @classmethod
    async def ainitialize_plugin(cls, i, p): pass
def loop():
    n = 0
    while True:
        n += 1; PluginManager(handlers=[H()], key_instance=f"k{n}")
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05)
fork_and_run(lambda: PluginManager(handlers=[H()], key_instance="child"))
"""

# The first set-up of a manager (the default one, or a keyed one: argv[2])
# is under way on another thread at the fork. In the child that manager is
# one whose set-up has not completed: the child's construction sets it up
# with the child's handlers, on the same lock object, which is free after.
MANAGER_FIRST_SET_UP = """
import threading, time
from vesk_core import PluginHandler, PluginManager
key = None if sys.argv[2] == "default" else sys.argv[2]
inside = threading.Event()
class Slow(PluginHandler):
    @classmethod
    def create_injections(cls, i):
        inside.set(); time.sleep(0.2 + int(sys.argv[1]) % 5 * 0.02); return {}
    @classmethod
    def initialize_plugin(cls, i, p): pass
class Quick(Slow):
    @classmethod
    def create_injections(cls, i): return {"answer": 42}
lock = PluginManager._lock
made = []
thread = threading.Thread(target=lambda: made.append(PluginManager(handlers=[Slow()], key_instance=key)), daemon=True)
thread.start()
inside.wait()
assert lock.locked()

def child():
    quick = Quick()
    manager = PluginManager(handlers=[quick], key_instance=key)
    assert manager.get_handlers() == [quick], manager.get_handlers()
    assert manager._handler_registries[Quick].get("answer") == 42
    assert PluginManager._lock is lock and not lock.locked()
    assert PluginManager(handlers=[Slow()], key_instance=key) is manager
    assert manager.get_handlers() == [quick]
fork_and_run(child)
"""

# The forking thread is the one setting the manager up (a handler that
# forks in create_injections): in the child that set-up goes on, ends and
# releases the lock once; nothing is reported as ignored.
MANAGER_FORK_INSIDE_SET_UP = """
from vesk_core import PluginHandler, PluginManager
pids = []
class Forking(PluginHandler):
    @classmethod
    def create_injections(cls, i):
        pids.append(os.fork()); return {}
    @classmethod
    def initialize_plugin(cls, i, p): pass
manager = PluginManager(handlers=[Forking()])
if pids[0] == 0:
    try:
        assert manager._initialized and not PluginManager._lock.locked()
        assert PluginManager(handlers=[Forking()], key_instance="later").get_handlers()
    except BaseException:
        traceback.print_exc(); sys.stderr.flush(); os._exit(1)
    sys.stderr.flush(); os._exit(0)
assert manager._initialized and not PluginManager._lock.locked()
wait_for_child(pids[0])
"""

# A masking service whose replies take 0.2 s (/slow) or never come
# (/never), and a thread logging through the NER handler at the fork, its
# exchange under way (the handler's lock let go, the exchange watched). In
# the child the same handler masks a record through the service, and an
# exchange that gets no reply ends at its deadline with the text unmasked.
NER_EXCHANGE = """
import io, json, logging, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from vesk_core.logger.ner_pii_logger_handler import NerLoggerHandler
in_flight = threading.Event()
class Service(BaseHTTPRequestHandler):
    def do_POST(self):
        text = json.loads(self.rfile.read(int(self.headers["Content-Length"])))["text"]
        in_flight.set()
        time.sleep(0.2 if self.path == "/slow" else 30)
        body = json.dumps({"masked": text.replace("jo@ex.com", "<EMAIL_ADDRESS>")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
server = ThreadingHTTPServer(("127.0.0.1", 0), Service)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
base = f"http://127.0.0.1:{server.server_address[1]}"
handler = NerLoggerHandler(base + "/slow", "masked", True)
logger = logging.getLogger("masked")
logger.propagate = False
logger.addHandler(handler)
def loop():
    while True: logger.warning("mail jo@ex.com")
threading.Thread(target=loop, daemon=True).start()
in_flight.wait()
time.sleep(int(sys.argv[1]) % 5 * 0.03)

def child():
    out = io.StringIO()
    logger.addHandler(logging.StreamHandler(out))
    logger.warning("child jo@ex.com")
    handler.api_url = base + "/never"
    logger.warning("late jo@ex.com")
    assert out.getvalue() == "child <EMAIL_ADDRESS>\\nlate jo@ex.com\\n", out.getvalue()
fork_and_run(child)
"""

# Data stores opened (the adapter initialised) and the schema set up in a
# loop on another thread, each set-up holding PostgreSQL's advisory lock on
# its own transaction; the set-up's migrations take 0.2 s. The child opens a
# store of its own, waits for the parent's set-up to end, sets the schema up
# and reads through its session.
DATABASE_SET_UP = """
import threading, time
import sqlalchemy as sa
from vesk_core.authentication import database
from vesk_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
url = sys.argv[2]
inside = threading.Event()
migrate = database.run_migrations
def slow_migrations(*args):
    inside.set(); time.sleep(0.2); return migrate(*args)
database.run_migrations = slow_migrations
def loop():
    while True:
        store = SQLAlchemySQLDataStore(url)
        initialize_authentication_db(store)
        store.engine.dispose()
threading.Thread(target=loop, daemon=True).start()
inside.wait()
time.sleep(int(sys.argv[1]) % 5 * 0.03)

def child():
    database.run_migrations = migrate
    store = SQLAlchemySQLDataStore(url)
    initialize_authentication_db(store)
    assert store.db.execute(sa.text("SELECT version FROM vesk_auth_database_versions")).scalar() >= 1
    store.db.remove()
    store.engine.dispose()
fork_and_run(child)
"""

# A cache service used from another thread at the fork, and by the child
# through the same object (its connection pool is the client library's; it
# must not hand the child a connection of the parent's). argv[2]: the
# service's keyword arguments, as JSON.
REDIS_CACHE = """
import json, threading, time
from vesk_core.helpers.cache.redis import RedisCacheService
cache = RedisCacheService(**json.loads(sys.argv[2]))
key = f"vesk_fork_test::{os.getpid()}"
def loop():
    while True:
        cache.set(key + "::parent", "p", 5); cache.get(key + "::parent")
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05 + int(sys.argv[1]) % 5 * 0.01)

def child():
    cache.set(key + "::child", "c", 5)
    assert cache.get(key + "::child") == b"c"
    cache.delete(key + "::child")
fork_and_run(child)
"""


def run_many(program, *args):
    """Runs the program RUNS times, as many at once as there are cores;
    returns the runs that failed, with what they wrote to stderr."""
    source = FORK + textwrap.dedent(program)

    def run(i):
        try:
            done = subprocess.run([sys.executable, "-c", source, str(i), *args], capture_output=True, timeout=60)
        except subprocess.TimeoutExpired as exc:
            return ("parent hung", (exc.stderr or b"").decode(errors="replace")[-2000:])
        err = done.stderr.decode(errors="replace")
        return None if done.returncode == 0 and not err else (done.returncode, err[-2000:])

    with ThreadPoolExecutor(max(2, len(os.sched_getaffinity(0)))) as pool:
        return [failure for failure in pool.map(run, range(RUNS)) if failure]


@pytest.mark.parametrize(
    "program, args",
    [
        (MANAGER_LOOP, ()),
        (MANAGER_FIRST_SET_UP, ("default",)),
        (MANAGER_FIRST_SET_UP, ("keyed",)),
        (MANAGER_FORK_INSIDE_SET_UP, ()),
        (NER_EXCHANGE, ()),
    ],
    ids=["manager-loop", "manager-default", "manager-keyed", "manager-fork-inside-set-up", "ner-exchange"],
)
def test_a_forked_child_makes_its_call(program, args):
    assert run_many(program, *args) == []


def test_a_forked_child_uses_the_cache(redis_settings):
    assert run_many(REDIS_CACHE, json.dumps(redis_settings)) == []


def test_a_forked_child_sets_the_database_up(scratch_schema):
    _, url = scratch_schema
    assert run_many(DATABASE_SET_UP, url.render_as_string(hide_password=False)) == []
