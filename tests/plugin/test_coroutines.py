"""The coroutine objects of the package's coroutine functions, driven through
PluginManager.aregister_plugin, whose body awaits whatever the custom
initializer returns."""
import asyncio
import gc
import inspect
import sys
import traceback
import tracemalloc
import warnings

import pytest

from vesk_core import PluginManager


class Steps:
    """An awaitable that yields `values` one by one, records what is sent
    and thrown in (ValueError is survived), and returns `result`."""

    def __init__(self, *values, result=None):
        self.values = values
        self.result = result
        self.sent, self.thrown = [], []
        self.closed = False

    def __await__(self):
        try:
            for value in self.values:
                try:
                    self.sent.append((yield value))
                except ValueError as exc:
                    self.thrown.append(exc)
            return self.result
        except GeneratorExit:
            self.closed = True
            raise


def returning(awaitable):
    """A custom initializer that asyncio takes for a coroutine function and
    that hands the registration `awaitable` to await."""

    def initializer(plugin):
        return awaitable

    initializer._is_coroutine = asyncio.coroutines._is_coroutine
    return initializer


@pytest.fixture
def plugin_class(make_plugin):
    return make_plugin()


def test_a_coroutine_function_makes_coroutines_that_asyncio_accepts(manager, plugin_class):
    for function in (manager.aregister_plugin, PluginManager.aregister_plugin):
        assert inspect.iscoroutinefunction(function) and asyncio.iscoroutinefunction(function)
    coro = manager.aregister_plugin(plugin_class)
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    assert coro.__qualname__ == "PluginManager.aregister_plugin" and coro.__name__ == "aregister_plugin"
    assert coro.cr_code is PluginManager.aregister_plugin.__code__
    assert repr(coro).startswith("<coroutine object PluginManager.aregister_plugin at ")
    assert not coro.cr_running and not coro.cr_suspended and coro.cr_await is None
    coro.close()


def test_nothing_runs_before_the_first_send(manager, plugin_class):
    coro = manager.aregister_plugin(plugin_class)
    assert manager.get_plugins() == []
    assert asyncio.run(coro) is None
    assert manager.get_plugin("demo") is not None


def test_inner_coroutines_and_sleeps_are_awaited(manager, plugin_class):
    events = []

    async def inner():
        await asyncio.sleep(0)
        return "inner"

    async def custom(plugin):
        events.append(plugin.name)
        await asyncio.sleep(0)
        await asyncio.sleep(0.01)
        events.append(await inner())

    assert asyncio.run(manager.aregister_plugin(plugin_class, custom)) is None
    assert events == ["demo", "inner"]


@pytest.mark.parametrize("outcome", ["result", "error"])
def test_a_future_is_awaited_directly(manager, plugin_class, outcome):
    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        if outcome == "result":
            loop.call_later(0.01, future.set_result, "done")
        else:
            loop.call_later(0.01, future.set_exception, KeyError("lost"))
        await manager.aregister_plugin(plugin_class, returning(future))
        return future

    if outcome == "result":
        assert asyncio.run(main()).result() == "done"
    else:
        with pytest.raises(KeyError, match="lost"):
            asyncio.run(main())


def test_yielded_values_go_out_and_sent_values_go_in(manager, plugin_class):
    steps = Steps("a", "b", result="ignored")
    coro = manager.aregister_plugin(plugin_class, returning(steps))
    assert coro.__await__() is coro
    assert next(coro) == "a"
    assert coro.cr_suspended and coro.cr_await is not None
    assert manager.get_plugin("demo") is not None
    assert coro.send("x") == "b"
    with pytest.raises(StopIteration) as stop:
        coro.send("y")
    assert stop.value.value is None
    assert steps.sent == ["x", "y"]
    assert coro.cr_await is None and not coro.cr_suspended


def test_states_read_by_inspect_and_task_repr(manager, plugin_class):
    coro = manager.aregister_plugin(plugin_class, returning(Steps("a")))
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    assert coro.cr_frame.f_code is coro.cr_code
    assert coro.send(None) == "a"
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    with pytest.raises(StopIteration):
        coro.send(None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED and coro.cr_frame is None

    async def main():
        task = asyncio.ensure_future(manager.aregister_plugin(plugin_class))
        pending = repr(task)
        await task
        return pending

    assert "coro=<PluginManager.aregister_plugin() running at " in asyncio.run(main())


def test_throw_goes_to_the_awaited_iterator_first(manager, plugin_class):
    steps = Steps("a", "b")
    coro = manager.aregister_plugin(plugin_class, returning(steps))
    assert coro.send(None) == "a"
    # Survived by the awaitable, which goes on yielding.
    assert coro.throw(ValueError("survived")) == "b"
    assert [str(e) for e in steps.thrown] == ["survived"]
    # Not survived: it travels through the body and ends the coroutine.
    with pytest.raises(KeyError, match="fatal"):
        coro.throw(KeyError, KeyError("fatal"))
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_throw_into_an_iterator_without_throw_raises_at_the_await(manager, plugin_class):
    class PlainIterator:
        def __await__(self):
            return iter(["a"])

    coro = manager.aregister_plugin(plugin_class, returning(PlainIterator()))
    assert coro.send(None) == "a"
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))


@pytest.mark.parametrize(
    "args, message",
    [
        ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
        ((KeyError("k"), "v"), "instance exception may not have a separate value"),
        ((KeyError, None, 5), "throw\\(\\) third argument must be a traceback object"),
        ((), "throw expected at least 1 argument, got 0"),
    ],
)
def test_throw_refuses_what_cannot_be_raised(manager, plugin_class, args, message):
    coro = manager.aregister_plugin(plugin_class)
    with pytest.raises(TypeError, match=message):
        coro.throw(*args)
    coro.close()


def test_throw_into_an_unstarted_coroutine_runs_nothing(manager, plugin_class):
    coro = manager.aregister_plugin(plugin_class)
    with pytest.raises(KeyError):
        coro.throw(KeyError("early"))
    assert manager.get_plugins() == []
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_send_of_a_value_to_an_unstarted_coroutine_is_refused(manager, plugin_class):
    coro = manager.aregister_plugin(plugin_class)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    assert manager.get_plugins() == []
    coro.close()


def test_close_of_an_unstarted_coroutine(manager, plugin_class):
    coro = manager.aregister_plugin(plugin_class)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert coro.close() is None
        assert coro.close() is None
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
        del coro
        gc.collect()
    assert manager.get_plugins() == []


def test_close_of_a_suspended_coroutine_closes_the_awaited_iterator(manager, plugin_class):
    steps = Steps("a", "b")
    coro = manager.aregister_plugin(plugin_class, returning(steps))
    assert coro.send(None) == "a"
    assert coro.close() is None
    assert steps.closed
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_a_dropped_suspended_coroutine_is_closed(manager, plugin_class):
    steps = Steps("a", "b")
    coro = manager.aregister_plugin(plugin_class, returning(steps))
    coro.send(None)
    del coro
    gc.collect()
    assert steps.closed


def test_a_coroutine_never_awaited_warns_and_registers_nothing(manager, plugin_class):
    with pytest.warns(RuntimeWarning, match="coroutine 'PluginManager.aregister_plugin' was never awaited"):
        manager.aregister_plugin(plugin_class)
        gc.collect()
    assert manager.get_plugins() == []


def test_cancellation_reaches_the_awaited_coroutine(manager, plugin_class):
    seen = []

    async def custom(plugin):
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    async def main():
        task = asyncio.create_task(manager.aregister_plugin(plugin_class, custom))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(manager.aregister_plugin(plugin_class, custom), 0.01)

    asyncio.run(main())
    assert seen == ["cancelled", "cancelled"]


def test_an_error_of_the_awaited_coroutine_leaves_through_the_coroutine(manager, plugin_class):
    async def custom(plugin):
        await asyncio.sleep(0)
        raise KeyError("inner")

    with pytest.raises(KeyError, match="inner") as info:
        asyncio.run(manager.aregister_plugin(plugin_class, custom))
    frames = traceback.extract_tb(info.value.__traceback__)
    assert any(
        f.name == "aregister_plugin" and f.filename.endswith("vesk_core/plugin/manager.py") for f in frames
    )
    assert frames[-1].name == "custom"


def test_stop_iteration_out_of_the_body_becomes_runtime_error(manager, plugin_class):
    def custom(plugin):
        raise StopIteration("leaked")

    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        asyncio.run(manager.aregister_plugin(plugin_class, custom))
    assert isinstance(info.value.__cause__, StopIteration)


class AwaitReturns:
    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value


async def _native():
    pass


@pytest.mark.parametrize(
    "make_awaitable, message",
    [
        (lambda: 5, "object int can't be used in 'await' expression"),
        (lambda: AwaitReturns(5), "__await__\\(\\) returned non-iterator of type 'int'"),
        (lambda: AwaitReturns(_native()), "__await__\\(\\) returned a coroutine"),
    ],
)
def test_what_is_not_awaitable_is_refused(manager, plugin_class, make_awaitable, message):
    awaitable = make_awaitable()
    with pytest.raises(TypeError, match=message):
        asyncio.run(manager.aregister_plugin(plugin_class, returning(awaitable)))
    if isinstance(awaitable, AwaitReturns) and inspect.iscoroutine(awaitable.value):
        awaitable.value.close()


def test_a_coroutine_cannot_be_entered_again_while_it_runs(manager, plugin_class):
    class Reenter:
        def __await__(self):
            yield coro.send(None)

    coro = manager.aregister_plugin(plugin_class, returning(Reenter()))
    with pytest.raises(ValueError, match="coroutine already executing"):
        coro.send(None)


def test_a_deep_chain_of_coroutines_raises_recursion_error(manager, plugin_class):
    def chain(depth):
        if depth == 0:
            return None
        return returning_lazily(lambda: manager.aregister_plugin(plugin_class, chain(depth - 1)))

    with pytest.raises(RecursionError):
        asyncio.run(manager.aregister_plugin(plugin_class, chain(sys.getrecursionlimit() * 2)))
    assert asyncio.run(manager.aregister_plugin(plugin_class, chain(10))) is None


def returning_lazily(make):
    def initializer(plugin):
        return make()

    initializer._is_coroutine = asyncio.coroutines._is_coroutine
    return initializer


def test_a_coroutine_is_awaited_once(manager, plugin_class):
    async def main():
        coro = manager.aregister_plugin(plugin_class, returning(Steps(None)))
        coro.send(None)
        with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
            await coro
        coro.close()
        done = manager.aregister_plugin(plugin_class)
        await done
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await done

    asyncio.run(main())


def test_many_runs_keep_references_and_memory_flat(manager, handler, plugin_class):
    async def custom(plugin):
        await asyncio.sleep(0)

    async def failing(plugin):
        raise KeyError("x")

    async def runs(n):
        for _ in range(n):
            handler.initialized.clear()
            await manager.aregister_plugin(plugin_class, custom)
            try:
                await manager.aregister_plugin(plugin_class, failing)
            except KeyError:
                pass
            manager.aregister_plugin(plugin_class).close()
            suspended = manager.aregister_plugin(plugin_class, returning(Steps("a")))
            suspended.send(None)
            suspended.close()
            task = asyncio.ensure_future(manager.aregister_plugin(plugin_class, returning(Steps("a", "b"))))
            await asyncio.sleep(0)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(runs(100))
        gc.collect()
        counts = [sys.getrefcount(o) for o in (plugin_class, manager, custom, failing)]
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            loop.run_until_complete(runs(2000))
            gc.collect()
            grown = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
        assert [sys.getrefcount(o) for o in (plugin_class, manager, custom, failing)] == counts
        assert grown < 64 * 1024
    finally:
        loop.close()
