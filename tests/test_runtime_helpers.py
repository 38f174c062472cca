"""Engine blocks no package module uses yet, run through the development probe extension.

The probe (`_vesk_runtime_probe`, built beside the extension in development builds) defines
coroutine functions that use `async with`, `async for`, try/except/finally and `with` around
an await exactly as a module body would; each test compares them with the Python they stand for.
"""
import asyncio
import contextlib
import logging
import os
import typing

import pytest

# CI always builds the probe, so there a missing probe is an error, not a skip.
probe = __import__("_vesk_runtime_probe") if os.environ.get("CI") else pytest.importorskip("_vesk_runtime_probe")


class Manager:
    def __init__(self, suppress=False, fail_exit=False):
        self.events = []
        self.suppress = suppress
        self.fail_exit = fail_exit

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.events.append("enter")
        return "value"

    async def __aexit__(self, exc_type, exc, tb):
        await asyncio.sleep(0)
        self.events.append(("exit", exc_type, exc))
        if self.fail_exit:
            raise KeyError("exit")
        return self.suppress


async def echo(value):
    await asyncio.sleep(0)
    return value + "!"


async def boom(value):
    await asyncio.sleep(0)
    raise ValueError(value)


def run(coro):
    return asyncio.run(coro)


def test_async_with_runs_the_body_between_enter_and_exit():
    manager = Manager()
    assert run(probe.async_with(manager, echo)) == ("value", "value!")
    assert manager.events == ["enter", ("exit", None, None)]


@pytest.mark.parametrize("suppress", [False, True])
def test_async_with_passes_the_error_to_aexit(suppress):
    manager = Manager(suppress=suppress)
    if suppress:
        assert run(probe.async_with(manager, boom)) == ("value", None)
    else:
        with pytest.raises(ValueError, match="value") as info:
            run(probe.async_with(manager, boom))
        assert info.value.__traceback__ is not None
    (_, exc_type, exc) = manager.events[1]
    assert exc_type is ValueError and isinstance(exc, ValueError)


def test_async_with_error_of_aexit_is_chained_to_the_body_error():
    with pytest.raises(KeyError) as info:
        run(probe.async_with(Manager(fail_exit=True), boom))
    assert isinstance(info.value.__context__, ValueError)


@pytest.mark.parametrize(
    "manager,message",
    [
        (1, "'int' object does not support the asynchronous context manager protocol"),
        (type("OnlyEnter", (), {"__aenter__": lambda self: None})(),
         "'OnlyEnter' object does not support the asynchronous context manager protocol (missed __aexit__ method)"),
        (type("SyncEnter", (), {"__aenter__": lambda self: 1, "__aexit__": lambda self, *a: None})(),
         "'async with' received an object from __aenter__ that does not implement __await__: int"),
    ],
)
def test_async_with_errors_match_python(manager, message):
    async def python(manager):
        async with manager:
            pass

    for function in (python, lambda m: probe.async_with(m, echo)):
        with pytest.raises(TypeError) as info:
            run(function(manager))
        assert str(info.value) == message


class Countdown:
    def __init__(self, n):
        self.n = n

    def __aiter__(self):
        return self

    async def __anext__(self):
        await asyncio.sleep(0)
        if self.n == 0:
            raise StopAsyncIteration
        self.n -= 1
        return self.n


async def agen():
    for i in range(3):
        await asyncio.sleep(0)
        yield i


def test_async_for_collects_items():
    assert run(probe.async_for(Countdown(3))) == [2, 1, 0]
    assert run(probe.async_for(agen())) == [0, 1, 2]


@pytest.mark.parametrize(
    "iterable,message",
    [
        ([1], "'async for' requires an object with __aiter__ method, got list"),
        (type("NoNext", (), {"__aiter__": lambda self: 1})(),
         "'async for' received an object from __aiter__ that does not implement __anext__: int"),
        (type("BadNext", (), {"__aiter__": lambda self: self, "__anext__": lambda self: 1})(),
         "'async for' received an invalid object from __anext__: int"),
    ],
)
def test_async_for_errors_match_python(iterable, message):
    with pytest.raises(TypeError) as info:
        run(probe.async_for(iterable))
    assert str(info.value) == message


def test_attempt_gives_value_or_error():
    assert run(probe.attempt(echo("a"), ValueError)) == ("value", "a!")
    kind, error = run(probe.attempt(boom("b"), ValueError))
    assert kind == "error" and isinstance(error, ValueError) and error.args == ("b",)
    # An error of another kind, and a non-awaitable, go on as raised.
    with pytest.raises(ValueError):
        run(probe.attempt(boom("c"), KeyError))
    assert run(probe.attempt(1, TypeError))[0] == "error"


def test_attempt_lets_cancellation_through():
    async def main():
        task = asyncio.ensure_future(probe.attempt(asyncio.sleep(10), Exception))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())


@pytest.mark.parametrize("awaitable,error", [(lambda: echo("x"), None), (lambda: boom("x"), ValueError)])
def test_try_finally_awaits_the_cleanup_on_every_way_out(awaitable, error):
    cleaned = []

    async def cleanup():
        await asyncio.sleep(0)
        cleaned.append(True)

    if error:
        with pytest.raises(error):
            run(probe.try_finally(awaitable(), cleanup))
    else:
        assert run(probe.try_finally(awaitable(), cleanup)) == "x!"
    assert cleaned == [True]


def test_sync_with_around_an_await_sees_the_error():
    seen = []

    @contextlib.contextmanager
    def span():
        try:
            yield "span"
        except ValueError as e:
            seen.append(e)
            raise

    assert run(probe.with_await(span(), echo("y"))) == ("span", "y!")
    with pytest.raises(ValueError):
        run(probe.with_await(span(), boom("y")))
    assert len(seen) == 1
    suppressing = contextlib.suppress(ValueError)
    assert run(probe.with_await(suppressing, boom("z"))) == (None, None)


def test_call_kwargs_errors_match_python():
    def f(*args, **kwargs):
        return args, kwargs

    class Mapping:
        def keys(self):
            return ["k"]

        def __getitem__(self, key):
            return key * 2

    assert probe.call_kwargs(f, {"a": 2}) == ((1,), {"a": 2})
    assert probe.call_kwargs(f, Mapping()) == ((1,), {"k": "kk"})
    for mapping in ([1], {1: 2}):
        with pytest.raises(TypeError) as native:
            probe.call_kwargs(f, mapping)
        with pytest.raises(TypeError) as python:
            f(1, **mapping)
        assert str(native.value) == str(python.value)


def test_standard_global_follows_patches(monkeypatch):
    assert probe.uses_standard_path() is True
    monkeypatch.setattr(os, "path", os.path)  # the same object: still standard
    assert probe.uses_standard_path() is True
    monkeypatch.setattr(probe.os, "path", object())
    assert probe.uses_standard_path() is False
    monkeypatch.undo()
    monkeypatch.setattr(probe, "os", object())
    assert probe.uses_standard_path() is False
    monkeypatch.delattr(probe, "os")
    assert probe.uses_standard_path() is False
    monkeypatch.undo()
    assert probe.uses_standard_path() is True


class _Pinned:
    VALUE = object()

    def method(self):
        return "pinned"


def _replace_on_class(cls, obj):
    cls.method = lambda self: "replaced"


def _shadow_in_instance(cls, obj):
    obj.method = obj.method


def _shadow_value(cls, obj):
    obj.VALUE = object()


def _own_getattribute(cls, obj):
    cls.__getattribute__ = lambda self, name: object.__getattribute__(self, name)


BOTH = {"method", "VALUE"}


@pytest.mark.parametrize("change, still, other_holds", [
    (lambda cls, obj: None, BOTH, True),
    (lambda cls, obj: setattr(obj, "other", 1), BOTH, True),
    (lambda cls, obj: setattr(obj, "VALUE", _Pinned.VALUE), BOTH, True),  # the same object
    (_replace_on_class, {"VALUE"}, False),
    (_shadow_in_instance, {"VALUE"}, True),
    (_shadow_value, {"method"}, True),
    (_own_getattribute, set(), False),
])
def test_standard_members_follow_classes_and_instances(change, still, other_holds):
    holds = probe.pin_members(_Pinned)
    cls = type("Sub", (_Pinned,), {})
    obj, other = cls(), cls()
    assert holds(obj) and holds(other)  # the second answer comes from what the first one kept
    change(cls, obj)
    assert holds(obj) is (still == BOTH)
    assert {name for name in BOTH if holds(obj, name)} == still
    assert holds(other) is other_holds
    assert holds(obj) is (still == BOTH)  # asked again after another instance
    assert holds(_Pinned()) is True  # the pinned class itself never changed


def test_standard_members_pin_only_functions_and_plain_values():
    class WithProperty:
        method = property(lambda self: 1)
        VALUE = 1

    with pytest.raises(TypeError, match="neither a function nor a plain value"):
        probe.pin_members(WithProperty)
    with pytest.raises(AttributeError):
        probe.pin_members(int)


OWN = {"method", "own"}


@pytest.mark.parametrize("change, still", [
    (lambda obj: None, OWN),
    (lambda obj: setattr(obj, "other", 1), OWN),
    (lambda obj: setattr(obj, "own", obj.own), OWN),  # the same object
    (lambda obj: setattr(obj, "own", object()), {"method"}),
    (lambda obj: delattr(obj, "own"), {"method"}),
    (lambda obj: setattr(obj, "method", obj.method), {"own"}),
    (lambda obj: setattr(type(obj), "method", lambda self: "replaced"), {"own"}),
    (lambda obj: setattr(type(obj), "own", 1), {"method"}),  # the class takes up the name
    (lambda obj: setattr(obj, "__dict__", {"own": obj.own}), OWN),
])
def test_standard_attributes_follow_the_object_and_its_class(change, still):
    cls = type("Held", (_Pinned,), {})
    obj = cls()
    obj.own = object()
    holds = probe.pin_attributes(obj)
    twin = cls()
    twin.own = obj.own
    assert holds(obj) and holds(twin)  # what the object holds, not which object holds it
    assert holds(cls()) is False
    change(obj)
    assert holds(obj) is (still == OWN)
    assert {name for name in OWN if holds(obj, name)} == still
    assert holds(obj) is (still == OWN)  # asked again, from what was kept


def test_standard_attributes_pin_what_the_object_alone_holds():
    class Both(_Pinned):
        own = 1

    obj = Both()
    obj.own = 2
    with pytest.raises(TypeError, match="held by the object and by its class"):
        probe.pin_attributes(obj)
    with pytest.raises(AttributeError):
        probe.pin_attributes(_Pinned())


def test_module_helpers(caplog):
    assert isinstance(probe.T, typing.TypeVar)
    assert probe.T.__module__ == "_vesk_runtime_probe" and probe.T.__bound__ is int
    with caplog.at_level(logging.WARNING):
        probe.warn("careful")
    assert [r.getMessage() for r in caplog.records] == ["careful"]
    assert probe.nothing(1) is None
    assert run(probe.anothing(1)) is None


# ---------------------------------------------------------------------------
# Bodies taking their parameters by name, and the one-spelling helpers.


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {}, (1, None, (), {})),
        ((1, 2, 3), {"y": 4, "z": 5}, (1, 4, (2, 3), {"z": 5})),
        ((), {"x": "a", "y": "b"}, ("a", "b", (), {})),
    ],
)
def test_named_parameters_come_in_args_order(args, kwargs, expected):
    assert probe.named(*args, **kwargs) == expected


def test_named_parameters_of_a_coroutine_outlive_suspensions():
    async def later():
        await asyncio.sleep(0)
        return "done"

    async def main():
        # The only reference to the argument is the coroutine's own.
        coro = probe.anamed(later(), object.__new__(type("Fresh", (), {})))
        await asyncio.sleep(0)
        x, result = await coro
        return type(x).__name__, result

    assert run(main()) == ("Fresh", "done")


@pytest.mark.parametrize("coroutine", [False, True])
def test_a_body_with_the_wrong_number_of_named_parameters_is_refused_at_definition(coroutine):
    with pytest.raises(TypeError, match=r"mismatched: .*takes 1 parameter\(s\).*binds 2 \(.x., .y.\)"):
        probe.define_mismatched(coroutine)


def test_or_none_is_the_union_with_none():
    assert probe.optional(int) == (int | None) == typing.Optional[int]
    with pytest.raises(TypeError):
        probe.optional(3)


def test_caught_handles_the_matching_exception_and_lets_others_go():
    def lookup():
        return {}["missing"]

    def fail():
        raise ValueError("no")

    assert isinstance(probe.except_lookup(lookup), KeyError)
    assert probe.except_lookup(lambda: "fine") == "fine"
    with pytest.raises(ValueError, match="no") as info:
        probe.except_lookup(fail)
    assert info.traceback[-1].name == "fail"  # raised again with its own traceback


def test_args_raise_binds_the_exception_class_late(monkeypatch):
    class ProbeError(Exception):
        pass

    with pytest.raises(NameError, match="ProbeError"):
        probe.raise_probe_error("text")
    monkeypatch.setattr(probe, "ProbeError", ProbeError, raising=False)
    with pytest.raises(ProbeError, match="^text$"):
        probe.raise_probe_error("text")
    with pytest.raises(ProbeError, match="^fixed message$"):
        probe.raise_probe_error(None)


def test_compare_and_len_raise_the_interpreter_errors():
    assert probe.compare_lt("a", "bc") == (True, 2)
    with pytest.raises(TypeError, match="'<' not supported"):
        probe.compare_lt(1, [1, 2])
    with pytest.raises(TypeError, match="has no len"):
        probe.compare_lt(1, 2)


def test_store_parameters_sets_each_parameter_after_the_first_by_its_name():
    import types

    target = types.SimpleNamespace()
    assert probe.store(target, [1], b=2) is None
    assert list(vars(target).items()) == [("a", [1]), ("b", 2)]
    assert probe.store.__code__.co_names == ("a", "b")  # what the stub generator reads
    with pytest.raises(AttributeError):
        probe.store(object(), 1, b=2)
