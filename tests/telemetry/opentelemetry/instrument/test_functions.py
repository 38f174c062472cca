"""The functions instrumentor: spans of traced calls (names, attributes,
errors), the coroutine wrapper, what instrumenting wraps and records, and
un-instrumenting, which puts every function back where it was held."""

import asyncio
import functools
import inspect
import sys
import traceback
import types
import uuid

import pytest
import wrapt
from opentelemetry import trace
from opentelemetry.trace import StatusCode

from vesk_core.telemetry.opentelemetry.instrument import functions
from vesk_core.telemetry.opentelemetry.instrument.functions import VESKFunctionsInstrumentor

SCOPE = "vesk_core.telemetry.opentelemetry.instrument.functions"

SAMPLE = """
import asyncio
from opentelemetry import trace

calls = []

def add(a, b, c=None):
    return a + b

def nothing():
    return None

def record(*args, **kwargs):
    calls.append((args, kwargs))
    return len(calls)

def identity(value):
    return value

def fail(exc):
    raise exc

async def double(x):
    await asyncio.sleep(0)
    return x * 2

async def current_span_name():
    await asyncio.sleep(0)
    return trace.get_current_span().name

async def afail(exc):
    await asyncio.sleep(0)
    raise exc

async def arecord(*args, **kwargs):
    calls.append((args, kwargs))
    return len(calls)

async def wait_forever(started):
    started.set()
    await asyncio.sleep(3600)

def returns_awaitable():
    return asyncio.sleep(0, "later")

async def agen():
    yield 1

class Base:
    def method(self, x):
        return x

    @classmethod
    def cmethod(cls, x):
        return x

    @staticmethod
    def smethod(x):
        return x

    class Inner:
        def method(self):
            return "inner"

class Sub(Base):
    pass
"""


@pytest.fixture
def sample():
    """A fresh importable module holding the functions to trace (un-instrumented
    before it goes)."""
    name = f"vesk_traced_{uuid.uuid4().hex[:12]}"
    module = types.ModuleType(name)
    sys.modules[name] = module
    exec(compile(SAMPLE, f"<{name}>", "exec"), module.__dict__)
    yield module
    del sys.modules[name]


@pytest.fixture
def instrumentor(sample, span_exporter):
    inst = VESKFunctionsInstrumentor()
    yield inst
    try:
        if inst.is_instrumented_by_opentelemetry:
            inst.uninstrument()
    finally:
        inst._is_instrumented_by_opentelemetry = False
        VESKFunctionsInstrumentor._instrumented_methods.clear()


@pytest.fixture
def quiet_library(monkeypatch):
    """Leaves error records to the instrumentor alone: the spans are opened
    without the tracing library's own exception recording."""

    def get_tracer(name):
        tracer = trace.get_tracer(name)

        class Quiet:
            def start_as_current_span(self, span_name):
                return tracer.start_as_current_span(
                    span_name, record_exception=False, set_status_on_exception=False
                )

        return Quiet()

    shim = types.SimpleNamespace(get_tracer=get_tracer, Status=trace.Status, StatusCode=trace.StatusCode)
    monkeypatch.setattr(functions, "trace", shim)


def only(spans):
    finished = spans()
    assert len(finished) == 1, [s.name for s in finished]
    return finished[0]


def exception_types(span):
    return [e.attributes["exception.type"] for e in span.events if e.name == "exception"]


class Unprintable:
    def __init__(self, exc):
        self.exc = exc

    def __str__(self):
        raise self.exc


# ---------------------------------------------------------------------------
# Spans of traced calls.


@pytest.mark.parametrize(
    "name, args, kwargs, result, attributes",
    [
        (
            "add",
            (1, 2),
            {"c": [3]},
            3,
            {"input.args[0]": "1", "input.args[1]": "2", "input.kwargs.c": "[3]", "output": "3"},
        ),
        ("nothing", (), {}, None, {"output": "None"}),
        ("identity", ("é\n",), {}, "é\n", {"input.args[0]": "é\n", "output": "é\n"}),
    ],
)
def test_span_of_a_call(instrumentor, sample, spans, name, args, kwargs, result, attributes):
    instrumentor.instrument(methods=[getattr(sample, name)])
    assert getattr(sample, name)(*args, **kwargs) == result
    span = only(spans)
    assert span.name == name
    assert list(span.attributes.items()) == list(attributes.items())
    assert span.instrumentation_scope.name == SCOPE
    assert span.status.status_code is StatusCode.UNSET
    assert span.events == ()


def test_many_arguments_and_the_result_object(instrumentor, sample, spans):
    instrumentor.instrument(methods=[sample.record])
    args = tuple(range(20))
    assert sample.record(*args, z=None, a="x") == 1
    assert sample.calls == [(args, {"z": None, "a": "x"})]
    expected = {f"input.args[{i}]": str(i) for i in range(20)}
    expected.update({"input.kwargs.z": "None", "input.kwargs.a": "x", "output": "1"})
    assert list(only(spans).attributes.items()) == list(expected.items())


@pytest.mark.parametrize(
    "target, call, name",
    [
        (lambda m: m.add, lambda m: m.add(1, 2), "add"),
        (lambda m: m.Base.cmethod, lambda m: m.Sub.cmethod(1), "Sub.cmethod"),
        (lambda m: m.Base.method, lambda m: m.Sub().method(1), "Sub.method"),
        (lambda m: m.Base.method, lambda m: m.Base.method(m.Sub(), 1), "Sub.method"),
        (lambda m: m.Base.smethod, lambda m: m.Sub.smethod(1), "Base.smethod"),
        (lambda m: m.Base.Inner.method, lambda m: m.Base.Inner().method(), "Inner.method"),
    ],
)
def test_span_names(instrumentor, sample, spans, target, call, name):
    instrumentor.instrument(methods=[target(sample)])
    call(sample)
    assert only(spans).name == name


def run(awaitable):
    return asyncio.run(awaitable) if inspect.isawaitable(awaitable) else awaitable


@pytest.mark.parametrize("name", ["fail", "afail"])
@pytest.mark.parametrize("message", ["boom", ""])
def test_error_is_recorded_and_the_same_object_raised(instrumentor, sample, spans, quiet_library, name, message):
    instrumentor.instrument(methods=[getattr(sample, name)])
    exc = ValueError(message)
    with pytest.raises(ValueError) as info:
        run(getattr(sample, name)(exc))
    assert info.value is exc
    assert name in [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
    span = only(spans)
    assert exception_types(span) == ["ValueError"]
    assert span.status.status_code is StatusCode.ERROR
    assert (span.status.description or "") == message
    assert "output" not in span.attributes
    assert span.attributes["input.args[0]"] == message


@pytest.mark.parametrize("name", ["record", "arecord"])
def test_argument_whose_str_fails(instrumentor, sample, spans, quiet_library, name):
    instrumentor.instrument(methods=[getattr(sample, name)])
    exc = RuntimeError("no text")
    with pytest.raises(RuntimeError) as info:
        run(getattr(sample, name)("first", Unprintable(exc)))
    assert info.value is exc
    assert sample.calls == []
    span = only(spans)
    assert dict(span.attributes) == {"input.args[0]": "first"}
    assert exception_types(span) == ["RuntimeError"]
    assert span.status.description == "no text"


def test_result_whose_str_fails_is_lost(instrumentor, sample, spans, quiet_library):
    instrumentor.instrument(methods=[sample.identity])
    exc = KeyError("k")
    with pytest.raises(KeyError) as info:
        sample.identity(Unprintable(exc))
    assert info.value is exc
    assert exception_types(only(spans)) == ["KeyError"]


def test_keyword_mapping_changed_while_recorded(instrumentor, sample, spans):
    instrumentor.instrument(methods=[sample.record])

    class Grows:
        def __init__(self):
            self.kwargs = None

        def __str__(self):
            self.kwargs["late"] = 1
            return "grows"

    value = Grows()
    trace_sync, _ = instrumentor._create_trace_wrapper_method()
    kwargs = {"a": value}
    value.kwargs = kwargs
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        trace_sync(sample.record, None, (), kwargs)
    assert sample.calls == []


# ---------------------------------------------------------------------------
# The coroutine wrapper.


def test_coroutine_function_stays_one(instrumentor, sample, spans):
    instrumentor.instrument(methods=[sample.double, sample.current_span_name])
    assert inspect.iscoroutinefunction(sample.double)
    assert asyncio.iscoroutinefunction(sample.double)
    pending = sample.double(21)
    assert asyncio.iscoroutine(pending)
    assert spans() == ()
    assert asyncio.run(pending) == 42
    span = only(spans)
    assert (span.name, dict(span.attributes)) == ("double", {"input.args[0]": "21", "output": "42"})
    # The span stays current across the awaits of the traced coroutine.
    assert asyncio.run(sample.current_span_name()) == "current_span_name"


def test_cancelled_task_gets_no_error_record(instrumentor, sample, spans, quiet_library):
    instrumentor.instrument(methods=[sample.wait_forever])

    async def main():
        started = asyncio.Event()
        task = asyncio.ensure_future(sample.wait_forever(started))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    span = only(spans)
    assert span.events == ()
    assert span.status.status_code is StatusCode.UNSET


def test_closing_a_suspended_traced_coroutine_ends_its_span(instrumentor, sample, spans):
    instrumentor.instrument(methods=[sample.double])
    pending = sample.double(1)
    pending.send(None)
    pending.close()
    span = only(spans)
    assert "output" not in span.attributes
    assert span.end_time is not None


@pytest.mark.parametrize("name, kind", [("returns_awaitable", "coroutine"), ("agen", "async_generator")])
def test_other_callables_get_the_synchronous_wrapper(instrumentor, sample, spans, name, kind):
    instrumentor.instrument(methods=[getattr(sample, name)])
    made = getattr(sample, name)()
    span = only(spans)
    assert span.end_time is not None
    assert span.attributes["output"] == str(made)
    assert type(made).__name__ == kind
    if kind == "coroutine":
        assert asyncio.run(made) == "later"
    else:
        asyncio.run(made.aclose())


# ---------------------------------------------------------------------------
# What is wrapped and recorded.


def test_references_bound_before_instrumenting_are_not_traced(instrumentor, sample, spans):
    imported_add = sample.add
    instrumentor.instrument(methods=[sample.add])
    assert imported_add(1, 1) == 2
    assert spans() == ()
    sample.add(1, 1)
    assert len(spans()) == 1


@pytest.mark.parametrize("kwargs", [{}, {"methods": []}, {"methods": ()}, {"methods": None}])
def test_nothing_to_instrument(instrumentor, sample, kwargs):
    VESKFunctionsInstrumentor._instrumented_methods.add(sample.nothing)
    instrumentor._instrument(**kwargs)
    assert VESKFunctionsInstrumentor._instrumented_methods == {sample.nothing}
    assert not isinstance(sample.__dict__["add"], wrapt.FunctionWrapper)


def test_same_function_listed_twice(instrumentor, sample, spans):
    add = sample.add
    instrumentor.instrument(methods=[add, add])
    assert VESKFunctionsInstrumentor._instrumented_methods == {add}
    sample.add(1, 2)
    assert [s.name for s in spans()] == ["add", "add"]


@pytest.mark.parametrize(
    "bad, error",
    [
        (5, TypeError),  # not iterable
        (object(), AttributeError),  # no __module__
        ([[]], AttributeError),
        (types.SimpleNamespace(__module__="vesk_core", __qualname__="no.such.path"), Exception),
    ],
)
def test_bad_methods_fail_after_the_entries_before(instrumentor, sample, bad, error):
    methods = [sample.add, bad] if not isinstance(bad, int) else bad
    with pytest.raises(error):
        instrumentor._instrument(methods=methods)
    if not isinstance(bad, int):
        assert isinstance(sample.__dict__["add"], wrapt.FunctionWrapper)
        assert VESKFunctionsInstrumentor._instrumented_methods == {sample.add}


def test_local_function_cannot_be_wrapped(instrumentor):
    def local():
        return None

    with pytest.raises(Exception):
        instrumentor._instrument(methods=[local])
    assert VESKFunctionsInstrumentor._instrumented_methods == set()


# ---------------------------------------------------------------------------
# Un-instrumenting.


def held(sample):
    """Every traced function as its module or class holds it."""
    return {
        "add": sample.__dict__["add"],
        "double": sample.__dict__["double"],
        "method": sample.Base.__dict__["method"],
        "cmethod": sample.Base.__dict__["cmethod"],
        "smethod": sample.Base.__dict__["smethod"],
        "inner": sample.Base.Inner.__dict__["method"],
    }


def test_uninstrument_puts_every_function_back_on_its_holder(instrumentor, sample, spans):
    originals = held(sample)
    methods = [sample.add, sample.double, sample.Base.method, sample.Base.cmethod, sample.Base.smethod,
               sample.Base.Inner.method, sample.add]
    instrumentor.instrument(methods=methods)
    assert all(isinstance(f, wrapt.FunctionWrapper) for f in held(sample).values())

    instrumentor.uninstrument()
    restored = held(sample)
    for name, original in originals.items():
        assert restored[name] is original, name
    assert VESKFunctionsInstrumentor._instrumented_methods == set()
    sample.add(1, 2), asyncio.run(sample.double(1)), sample.Sub().method(1), sample.Sub.cmethod(1)
    sample.Sub.smethod(1), sample.Base.Inner().method()
    assert spans() == ()
    # A second round finds nothing recorded.
    instrumentor._uninstrument()
    assert held(sample) == restored


class Tagging(VESKFunctionsInstrumentor):
    """Supplies wrappers of its own: traced results come back tagged."""

    _instance = None  # a singleton of its own

    def _create_trace_wrapper_method(self):
        def tag_sync(wrapped, instance, args, kwargs):
            return ("tagged", wrapped(*args, **kwargs))

        async def tag_async(wrapped, instance, args, kwargs):
            return ("tagged", await wrapped(*args, **kwargs))

        return tag_sync, tag_async


class OwnRecord(Tagging):
    _instance = None
    _instrumented_methods = set()


PROXY = getattr(wrapt, "BaseObjectProxy", wrapt.ObjectProxy)


def chain(obj):
    """What a holder keeps, then every object down its wrapt proxies."""
    links = [obj]
    while isinstance(obj, PROXY):
        obj = obj.__wrapped__
        links.append(obj)
    return links


def assert_same(got, want):
    # By identity: proxies compare as what they wrap.
    assert len(got) == len(want) and all(g is w for g, w in zip(got, want)), (got, want)


TARGETS = {
    "module function": (lambda m: m, "add", lambda m: m.add(1, 2), 3),
    "method": (lambda m: m.Base, "method", lambda m: m.Sub().method(4), 4),
    "classmethod": (lambda m: m.Base, "cmethod", lambda m: m.Sub.cmethod(5), 5),
    "staticmethod": (lambda m: m.Base, "smethod", lambda m: m.Base().smethod(6), 6),
    "coroutine function": (lambda m: m, "double", lambda m: m.double(7), 14),
}


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize(
    "layers",
    # bottom to top: T instrumenting, F a foreign wrapt proxy
    ["T", "F T F", "T F T"],
)
@pytest.mark.parametrize("kind", [Tagging, VESKFunctionsInstrumentor])
def test_uninstrument_removes_its_own_proxies_wherever_they_are(instrumentor, sample, spans, kind, layers, target):
    holder_of, name, call, result = TARGETS[target]
    holder = holder_of(sample)
    original = holder.__dict__[name]
    function = getattr(holder, name)
    inst = kind() if kind is Tagging else instrumentor
    foreign_calls = []

    def foreign(wrapped, instance, args, kwargs):
        foreign_calls.append(args)
        return wrapped(*args, **kwargs)

    foreign_proxies = []
    for layer in layers.split():
        if layer == "F":
            foreign_proxies.insert(0, wrapt.wrap_function_wrapper(holder, name, foreign))
        else:
            inst._instrument(methods=[function])
    traced = layers.count("T")
    assert len(chain(holder.__dict__[name])) == len(foreign_proxies) + traced + 1
    expected = result
    for _ in range(traced if kind is Tagging else 0):
        expected = ("tagged", expected)
    assert run(call(sample)) == expected
    assert len(spans()) == (0 if kind is Tagging else traced)

    inst._uninstrument()
    assert_same(chain(holder.__dict__[name]), foreign_proxies + [original])
    assert VESKFunctionsInstrumentor._instrumented_methods == set()
    foreign_calls.clear()
    assert run(call(sample)) == result
    assert len(foreign_calls) == len(foreign_proxies)
    assert len(spans()) == (0 if kind is Tagging else traced)


@pytest.mark.parametrize("own_first", [True, False])
def test_uninstrument_leaves_the_proxies_of_another_record(instrumentor, sample, own_first):
    original = sample.add
    own = OwnRecord()
    try:
        for inst in [own, instrumentor] if own_first else [instrumentor, own]:
            inst._instrument(methods=[original])
            if inst is own:
                own_proxy = sample.__dict__["add"]
        instrumentor._uninstrument()
        assert_same(chain(sample.__dict__["add"]), [own_proxy, original])
        assert sample.add(1, 2) == ("tagged", 3)
        own._uninstrument()
        assert sample.__dict__["add"] is original
    finally:
        OwnRecord._instrumented_methods.clear()


def test_a_plain_decorator_on_top_keeps_what_it_wraps(instrumentor, sample):
    """A wrapper that is no wrapt proxy cannot be made to call anything else:
    the proxy beneath it stays, and un-instrumenting goes on."""
    inst = Tagging()
    inst._instrument(methods=[sample.add])
    traced = sample.add
    sample.add = functools.wraps(traced)(lambda *args: traced(*args))
    decorated = sample.add
    inst._uninstrument()
    assert sample.__dict__["add"] is decorated and decorated(1, 2) == ("tagged", 3)
    assert VESKFunctionsInstrumentor._instrumented_methods == set()


def test_record_is_shared_with_subclasses(instrumentor, sample):
    class Custom(VESKFunctionsInstrumentor):
        _instance = None  # a singleton of its own

    original = sample.add
    Custom()._instrument(methods=[sample.add])
    assert VESKFunctionsInstrumentor._instrumented_methods == {original}
    instrumentor._uninstrument()
    assert sample.__dict__["add"] is original
    instrumentor._instrument(methods=[sample.add])
    Custom()._uninstrument()
    assert sample.__dict__["add"] is original


@pytest.mark.parametrize("gone, restored", [
    (lambda m: delattr(m, "add"), {"double", "method", "cmethod", "smethod", "inner"}),
    (lambda m: delattr(m.Base, "method"), {"add", "double", "cmethod", "smethod", "inner"}),
    (lambda m: delattr(m.Base, "smethod"), {"add", "double", "method", "cmethod", "inner"}),
    (lambda m: delattr(m, "Base"), {"add", "double"}),
    (lambda m: delattr(m.Base, "Inner"), {"add", "double", "method", "cmethod", "smethod"}),
    # the module itself: no longer imported, and not imported again
    (lambda m: sys.modules.pop(m.__name__), set()),
    (lambda m: sys.modules.__setitem__(m.__name__, None), set()),
], ids=["module function", "method", "staticmethod", "class", "nested class", "module", "module blocked"])
def test_uninstrument_passes_over_what_is_gone(instrumentor, sample, gone, restored):
    base, inner = sample.Base, sample.Base.Inner
    originals = held(sample)
    instrumentor.instrument(methods=[sample.add, sample.double, base.method, base.cmethod, base.smethod,
                                     inner.method])

    def now():  # what the holders keep, deleted or not
        return {"add": vars(sample).get("add"), "double": vars(sample).get("double"),
                "method": vars(base).get("method"), "cmethod": vars(base).get("cmethod"),
                "smethod": vars(base).get("smethod"), "inner": vars(inner).get("method")}

    gone(sample)
    try:
        instrumentor.uninstrument()
        after = now()
        for name, original in originals.items():
            if name in restored:
                assert after[name] is original, name
            else:  # deleted, or left wrapped on a holder no longer reachable
                assert after[name] is None or isinstance(after[name], wrapt.FunctionWrapper), name
        assert VESKFunctionsInstrumentor._instrumented_methods == set()
        assert not instrumentor.is_instrumented_by_opentelemetry
    finally:
        sys.modules[sample.__name__] = sample


def test_failing_uninstrument_keeps_the_record(instrumentor, sample):
    class Frozen(types.ModuleType):
        def __setattr__(self, name, value):
            raise TypeError("frozen")

    instrumentor.instrument(methods=[sample.add])
    object.__setattr__(sample, "__class__", Frozen)
    try:
        with pytest.raises(TypeError, match="frozen"):
            instrumentor.uninstrument()
        assert VESKFunctionsInstrumentor._instrumented_methods == {sample.add.__wrapped__}
    finally:
        object.__setattr__(sample, "__class__", types.ModuleType)


# ---------------------------------------------------------------------------
# The class and its wrappers as Python sees them.


def test_wrapper_pair():
    trace_sync, trace_async = VESKFunctionsInstrumentor()._create_trace_wrapper_method()
    prefix = "VESKFunctionsInstrumentor._create_trace_wrapper_method.<locals>."
    assert (trace_sync.__qualname__, trace_async.__qualname__) == (
        prefix + "trace_sync_method",
        prefix + "trace_async_method",
    )
    assert str(inspect.signature(trace_sync)) == "(wrapped, instance, args, kwargs)"
    assert str(inspect.signature(trace_async)) == "(wrapped, instance, args, kwargs)"
    assert not inspect.iscoroutinefunction(trace_sync)
    assert inspect.iscoroutinefunction(trace_async) and asyncio.iscoroutinefunction(trace_async)


def test_wrappers_called_directly(spans):
    trace_sync, trace_async = VESKFunctionsInstrumentor()._create_trace_wrapper_method()
    pending = trace_async(lambda: None, None, (), {})
    assert spans() == ()
    pending.close()
    # *args takes any iterable, **kwargs any mapping.
    assert trace_sync(lambda *a, **k: (a, k), None, [1, 2], types.MappingProxyType({"k": 3})) == ((1, 2), {"k": 3})
    with pytest.raises(AttributeError):
        trace_sync(lambda: None, None, (), 5)

    class ItemsOnly:
        def items(self):
            return []

    with pytest.raises(TypeError, match="must be a mapping"):
        trace_sync(lambda: None, None, (), ItemsOnly())
    with pytest.raises(TypeError, match="not iterable"):
        trace_sync(lambda: None, None, 5, {})


def test_class_and_module_surface():
    inst = VESKFunctionsInstrumentor()
    first = inst.instrumentation_dependencies()
    assert first == [] and first is not inst.instrumentation_dependencies()
    assert inst._get_methods({}) == [] and inst._get_methods({}) is not inst._get_methods({})
    given = object()
    assert inst._get_methods({"methods": given}) is given
    assert VESKFunctionsInstrumentor.__annotations__ == {"_instrumented_methods": functions.Set}
    assert VESKFunctionsInstrumentor.__mro__[1].__name__ == "BaseInstrumentor"
    assert functions.__doc__ == "OpenTelemetry Instrumentor for generic class and module functions."
    for name in ["inspect", "wrapt", "trace", "unwrap", "BaseInstrumentor", "Callable", "Collection", "Dict"]:
        assert hasattr(functions, name)
    assert not hasattr(functions, "__all__")
    assert str(inspect.signature(VESKFunctionsInstrumentor._get_methods)) == "(self, kwargs: Dict)"
    assert str(inspect.signature(VESKFunctionsInstrumentor._instrument)) == "(self, **kwargs)"
