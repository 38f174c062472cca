"""The timer, the result check and the ratio wording shared by the benchmarks.

Every benchmark compares a native call with a peer (the same logic in plain
Python, a library doing the same job, or the bare cost of the work). The
benchmarks import this module by path when run as `python bench/bench_x.py`
from the repository root.

- One timer: a timed loop of `number` calls (time.perf_counter_ns), with the
  collector emptied before the loop and switched off during it, the same for
  both sides; `number` is calibrated so that a loop lasts about LOOP_SECONDS,
  unless a benchmark fixes it. The calibration loops are the warm-up.
- A comparison first runs both sides once and checks that they compute the
  same result, then times them in alternating rounds (peer first, then native
  first, ...), so that drift of a shared machine weighs on both alike, and
  keeps the best loop of each.
- One wording of ratios: peer time / native time, "N.NN× faster" at or above
  1, and below 1 the inverse, "N.NN× slower".
- One wording of targets: a benchmark that sets a target for a ratio prints
  it with its verdict, "(target >= 5x python) met" or "... not met".
- One database: the benchmarks that need PostgreSQL connect to DATABASE_URL,
  VESK_BENCH_DATABASE_URL when it is set, by default the database `test` on
  127.0.0.1:5432 as postgres, each in a schema of its own that it drops
  afterwards. They call require_database() first: a server that cannot be
  reached, or a role or database it refuses, stops them with one line.
"""
import gc
import getpass
import itertools
import operator
import os
import re
import sys
import time
import timeit

QUICK = "--quick" in sys.argv
ROUNDS = 3 if QUICK else 7
LOOP_SECONDS = 0.01 if QUICK else 0.05
DATABASE_URL = os.environ.get("VESK_BENCH_DATABASE_URL") or "postgresql+psycopg2://postgres@127.0.0.1:5432/test"
DATABASE_NAMED = ("named by VESK_BENCH_DATABASE_URL" if os.environ.get("VESK_BENCH_DATABASE_URL")
                  else "the default (VESK_BENCH_DATABASE_URL is not set)")


_LIBPQ_SERVER = re.compile(r'^connection to server (at "[^"]*"( \([^)]*\))?, port \d+|on socket "[^"]*") failed: ')


def require_database():
    """Opens and closes one connection to DATABASE_URL, or stops the benchmark
    with one line on stderr (exit status 1) naming the server, the database,
    the role and where the URL came from, with the driver's first line of
    error, rather than the traceback of the benchmark's first connection."""
    import sqlalchemy as sa
    from sqlalchemy.pool import NullPool

    try:
        url = sa.engine.make_url(DATABASE_URL)
        engine = sa.create_engine(url, poolclass=NullPool)
    except (sa.exc.ArgumentError, ImportError) as exc:
        sys.exit(f"cannot use the database URL, {DATABASE_NAMED}: {exc}")
    server = f"{url.host or 'localhost'}:{url.port or 5432}"
    try:
        engine.connect().close()
    except sa.exc.DBAPIError as exc:
        first = (str(exc.orig).strip().splitlines() or [type(exc.orig).__name__])[0]
        # libpq's line names the server again before the reason.
        detail = " ".join(_LIBPQ_SERVER.sub("", first).split())
        reason = f"{engine.dialect.driver}: {detail}"
        if detail.startswith(("FATAL:", "fe_sendauth:")):
            # The server answered, and refused the role, its password or the database.
            sys.exit(f"cannot connect to the database {url.database} on {server} as "
                     f"{url.username or getpass.getuser()}, {DATABASE_NAMED} ({reason})")
        sys.exit(f"cannot reach the PostgreSQL server on {server} ({reason}) for the database {url.database}, "
                 f"{DATABASE_NAMED}")
    finally:
        engine.dispose()


def ratio(peer, native, digits=2, faster="faster", slower="slower"):
    """How many times faster the native side is: "2.50× faster" when the
    peer takes longer, "1.27× slower" (native / peer) when it takes less."""
    if peer <= 0 or native <= 0:
        return f"n/a (times {peer!r}, {native!r})"
    if peer >= native:
        return f"{peer / native:.{digits}f}× {faster}"
    return f"{native / peer:.{digits}f}× {slower}"


def target(faster, least, digits=2, against=""):
    """A target for the ratio `faster` (peer time / native time) and whether
    it is met: "(target >= 5.00x) met" when `faster` reaches `least`, else
    "(target >= 5.00x) not met"; `against` names the peer after the factor."""
    peer = f" {against}" if against else ""
    return f"(target >= {least:.{digits}f}x{peer}) {'met' if faster >= least else 'not met'}"


def fmt(seconds, width=8):
    """A time per call in the unit that suits it."""
    if seconds < 1e-6:
        return f"{seconds * 1e9:{width}.1f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:{width}.2f} us"
    return f"{seconds * 1e3:{width}.2f} ms"


def _timer(fn, namespace):
    # A statement (a string over `namespace`) is compiled into the loop
    # itself, a callable is called from it.
    return timeit.Timer(fn, timer=time.perf_counter_ns, globals=namespace)


def loop(fn, number, namespace=None, setup=None):
    """Seconds per call over one timed loop of `number` calls of `fn`.

    `setup`, when given, runs before the loop and outside the timing."""
    if setup is not None:
        setup()
    gc.collect()
    timer = _timer(fn, namespace)
    calls = itertools.repeat(None, number)
    # Timer.inner is the compiled loop that Timer.timeit runs, called here
    # directly, with the collector off for the loop.
    enabled = gc.isenabled()
    gc.disable()
    try:
        return timer.inner(calls, timer.timer) / number / 1e9
    finally:
        if enabled:
            gc.enable()


def calibrate(fn, namespace=None, setup=None, seconds=None):
    """The number of calls that makes one loop last at least `seconds`."""
    seconds = LOOP_SECONDS if seconds is None else seconds
    number = 1
    while True:
        for step in (1, 2, 5):
            if loop(fn, number * step, namespace, setup) * number * step >= seconds:
                return number * step
        number *= 10


class Timing:
    """The per-call times of one side, one per round."""

    def __init__(self):
        self.samples = []

    @property
    def best(self):
        return min(self.samples)


def timed(*fns, rounds=None, number=None, namespace=None, setup=None):
    """Times each of `fns` in `rounds` alternating rounds (the order reversed
    every other round) and returns a Timing per function.

    `number` fixes the calls per loop (an int for all, or one per function);
    by default each function's is calibrated. `setup` (one callable for all,
    or one per function, or None) runs untimed before each loop."""
    rounds = ROUNDS if rounds is None else rounds
    setups = setup if isinstance(setup, (list, tuple)) else [setup] * len(fns)
    if number is None:
        numbers = [calibrate(fn, namespace, s) for fn, s in zip(fns, setups)]
    elif isinstance(number, (list, tuple)):
        numbers = list(number)
    else:
        numbers = [number] * len(fns)
    timings = [Timing() for _ in fns]
    order = list(range(len(fns)))
    for i in range(rounds):
        for k in (order if i % 2 == 0 else order[::-1]):
            timings[k].samples.append(loop(fns[k], numbers[k], namespace, setups[k]))
    return timings


def result(fn, namespace=None):
    """The result of one call of `fn` (a callable or an expression)."""
    return eval(fn, namespace) if isinstance(fn, str) else fn()


def finished(coro):
    """The value a coroutine returns, driven to its end."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


def check_same(label, peer, native, check=operator.eq, namespace=None):
    """Runs both sides once and fails unless they compute the same result
    (`check(peer_result, native_result)` for results that differ in
    representation)."""
    peer_result, native_result = result(peer, namespace), result(native, namespace)
    if not check(peer_result, native_result):
        raise AssertionError(f"{label}: the two sides differ:\n  peer   {peer_result!r}\n  native {native_result!r}")
    return peer_result


def compare(label, peer, native, check=operator.eq, probes=None, rounds=None, number=None, namespace=None,
            setup=None, digits=2, width=44, names=("native", "python")):
    """Checks that `peer` and `native` compute the same result, times them
    alternating, prints one line and returns (peer time, native time) per call.

    `probes` (peer probe, native probe) replace the two sides for the check
    when the timed calls return nothing telling (they work by side effect)."""
    check_peer, check_native = probes or (peer, native)
    check_same(label, check_peer, check_native, check, namespace)
    peer_t, native_t = timed(peer, native, rounds=rounds, number=number, namespace=namespace, setup=setup)
    print(line(label, peer_t.best, native_t.best, digits=digits, width=width, names=names))
    return peer_t.best, native_t.best


def line(label, peer_t, native_t, digits=2, width=44, names=("native", "python"), note=""):
    """The printed line of a comparison."""
    return (f"{label:<{width}} {names[0]} {fmt(native_t)}   {names[1]} {fmt(peer_t)}   "
            f"{ratio(peer_t, native_t, digits)}{note}")
