"""The trace wrappers of the functions instrumentor, side by side with the
same tracing written in plain Python as a wrapt wrapper around
`tracer.start_as_current_span`: the per-call cost of a traced function,
synchronous and asynchronous, under three tracers: a minimal stand-in
tracer (what remains is mostly the wrappers' own work), the API's no-op
tracer (no provider installed), and the SDK's tracer provider (real spans,
nothing exported; the tracing library's own work dominates).

Run: .venv/bin/python bench/bench_telemetry.py [--quick] [--instructions]
Prints, per case, the time per call of each, how many times faster the
native wrapper makes the whole call (Python time / native time), and how
many times smaller its overhead alone is (traced call minus the untraced
call); below 1 it prints how many times slower (larger). The traced calls
of both, and the untraced one, are first checked to return the same.

On a loaded machine the timings of the two slower tracers (where the
tracing library's own work dominates) move by more than the difference.
`--instructions` counts instead the instructions executed per traced call
under valgrind's callgrind (needs valgrind; a few minutes), which the load
does not change, and prints how many times fewer the native wrapper runs.
"""
import gc
import os
import re
import subprocess
import sys
import types

import wrapt
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider

from vesk_core.telemetry.opentelemetry.instrument import functions
from vesk_core.telemetry.opentelemetry.instrument.functions import VESKFunctionsInstrumentor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import QUICK, check_same, finished, ratio, timed  # noqa: E402

SCOPE = "vesk_core.telemetry.opentelemetry.instrument.functions"


def make_python_wrappers(trace):
    """The wrapper pair written in plain Python, as a peer; `trace` is the
    tracing API module it calls (or the stand-in)."""

    def get_trace_name(instance, wrapped):
        if instance is None:
            return wrapped.__qualname__
        cls = instance if isinstance(instance, type) else instance.__class__
        return f"{cls.__name__}.{wrapped.__name__}"

    def store_input_on_span(span, args, kwargs):
        for i, arg in enumerate(args):
            span.set_attribute(f"input.args[{i}]", str(arg))
        for key, value in kwargs.items():
            span.set_attribute(f"input.kwargs.{key}", str(value))

    def store_output_on_span(span, result):
        span.set_attribute("output", str(result))

    def store_exception_on_span(span, exception):
        span.record_exception(exception)
        span.set_status(trace.Status(trace.StatusCode.ERROR, str(exception)))

    async def trace_async_method(wrapped, instance, args, kwargs):
        tracer = trace.get_tracer(SCOPE)
        span_name = get_trace_name(instance, wrapped)
        with tracer.start_as_current_span(span_name) as span:
            try:
                store_input_on_span(span, args, kwargs)
                result = await wrapped(*args, **kwargs)
                store_output_on_span(span, result)
                return result
            except Exception as e:
                store_exception_on_span(span, e)
                raise e

    def trace_sync_method(wrapped, instance, args, kwargs):
        tracer = trace.get_tracer(SCOPE)
        span_name = get_trace_name(instance, wrapped)
        with tracer.start_as_current_span(span_name) as span:
            try:
                store_input_on_span(span, args, kwargs)
                result = wrapped(*args, **kwargs)
                store_output_on_span(span, result)
                return result
            except Exception as e:
                store_exception_on_span(span, e)
                raise e

    return trace_sync_method, trace_async_method


def add(a, b, c=None):
    return a + b


async def aadd(a, b, c=None):
    return a + b


class Greeter:
    def greet(self, name):
        return name


def run(coro):
    try:
        coro.send(None)
    except StopIteration:
        pass


class StandInSpan:
    def set_attribute(self, key, value):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return None


class StandInTracer:
    span = StandInSpan()

    def start_as_current_span(self, name):
        return self.span


STAND_IN_TRACER = StandInTracer()
STAND_IN = types.SimpleNamespace(get_tracer=lambda name: STAND_IN_TRACER, Status=trace.Status,
                                 StatusCode=trace.StatusCode)


def measure(label, plain, native, python, probes=None):
    # Short rounds, alternated, the best of each kept: the machine is shared
    # and neither side should always run on a warmer or quieter one.
    probe_plain, probe_native, probe_python = probes or (plain, native, python)
    check_same(label, probe_python, probe_native)
    check_same(f"{label} (untraced)", probe_plain, probe_native)
    t_native, t_python, t_plain = (t.best for t in timed(native, python, plain, rounds=3 if QUICK else 15))
    overhead = ratio(t_python - t_plain, t_native - t_plain, faster="smaller", slower="larger")
    print(f"{label:40s} native {t_native * 1e6:7.2f} us   python {t_python * 1e6:7.2f} us   "
          f"{ratio(t_python, t_native):>13}   overhead {overhead}")


def cases(api):
    functions.trace = api  # the module global, looked up at every call
    native_sync, native_async = VESKFunctionsInstrumentor()._create_trace_wrapper_method()
    py_sync, py_async = make_python_wrappers(api)
    n_add, p_add = wrapt.FunctionWrapper(add, native_sync), wrapt.FunctionWrapper(add, py_sync)
    n_aadd, p_aadd = wrapt.FunctionWrapper(aadd, native_async), wrapt.FunctionWrapper(aadd, py_async)
    n_greet, p_greet = wrapt.FunctionWrapper(Greeter.greet, native_sync), wrapt.FunctionWrapper(Greeter.greet, py_sync)
    greeter = Greeter()
    measure("sync  add(1, 2, c=3)", lambda: add(1, 2, c=3), lambda: n_add(1, 2, c=3), lambda: p_add(1, 2, c=3))
    measure("sync  method greet('x') via instance", lambda: Greeter.greet(greeter, "x"),
            lambda: n_greet.__get__(greeter, Greeter)("x"), lambda: p_greet.__get__(greeter, Greeter)("x"))
    measure("async aadd(1, 2, c=3) driven to its end", lambda: run(aadd(1, 2, c=3)),
            lambda: run(n_aadd(1, 2, c=3)), lambda: run(p_aadd(1, 2, c=3)),
            probes=(lambda: finished(aadd(1, 2, c=3)), lambda: finished(n_aadd(1, 2, c=3)),
                    lambda: finished(p_aadd(1, 2, c=3))))


def run_calls(which, tracer, kind, count):
    """Makes `count` traced calls of one kind: the body of one counted run."""
    api = STAND_IN if tracer == "stand-in" else trace
    if tracer == "sdk":
        trace.set_tracer_provider(TracerProvider())
    functions.trace = api
    native_sync, native_async = VESKFunctionsInstrumentor()._create_trace_wrapper_method()
    py_sync, py_async = make_python_wrappers(api)
    # The objects of start-up are set aside, so that a collection now and
    # then does not weigh on the per-call count out of all proportion.
    gc.collect()
    gc.freeze()
    if kind == "sync":
        traced = wrapt.FunctionWrapper(add, native_sync if which == "native" else py_sync)
        for _ in range(count):
            traced(1, 2, c=3)
    else:
        traced = wrapt.FunctionWrapper(aadd, native_async if which == "native" else py_async)
        for _ in range(count):
            run(traced(1, 2, c=3))


def counted(which, tracer, kind, count):
    """Instructions executed by a fresh interpreter making `count` calls."""
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, __file__,
               "--calls", which, tracer, kind, str(count)]
    out = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, PYTHONMALLOC="malloc"),
                         check=True)
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def instructions():
    count = 200 if QUICK else 2000
    print("instructions per traced call, counted by callgrind")
    for tracer in ["stand-in", "no-op", "sdk"]:
        for kind in ["sync", "async"]:
            per_call = {}
            for which in ["native", "python"]:
                base = counted(which, tracer, kind, 0)
                per_call[which] = (counted(which, tracer, kind, count) - base) / count
            print(f"{tracer:8s} {kind:5s} add(1, 2, c=3)   native {per_call['native']:9.0f}   "
                  f"python {per_call['python']:9.0f}   {ratio(per_call['python'], per_call['native'], faster='fewer', slower='more')}")


def main():
    if "--calls" in sys.argv:
        which, tracer, kind, count = sys.argv[sys.argv.index("--calls") + 1:][:4]
        run_calls(which, tracer, kind, int(count))
        return
    if "--instructions" in sys.argv:
        instructions()
        return
    print("stand-in tracer (the wrappers' own work)")
    cases(STAND_IN)
    print("no-op tracer (no provider installed)")
    cases(trace)
    trace.set_tracer_provider(TracerProvider())
    print("SDK tracer provider (real spans, nothing exported)")
    cases(trace)


if __name__ == "__main__":
    main()
