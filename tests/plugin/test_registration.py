import asyncio
import gc
import logging
from typing import Callable, List, Optional, Union

import pytest

from vesk_core import ConfigService, PluginHandler, PluginManager
from vesk_core.plugin.manager import HandlerNotFoundError


class Service:
    pass


class SubService(Service):
    pass


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.INFO)
    return caplog


def logged(records):
    return [(r.name, r.levelname, r.getMessage()) for r in records.records]


def test_register_plugin_creates_stores_and_initialises(manager, handler, make_plugin, records):
    calls = []
    plugin_class = make_plugin()
    assert manager.register_plugin(plugin_class, lambda plugin: calls.append(plugin)) is None
    plugin = manager.get_plugin("demo")
    assert isinstance(plugin, plugin_class) and handler.initialized == [plugin] and calls == [plugin]
    assert plugin_class._registry is manager._handler_registries[type(handler)]
    assert isinstance(plugin.__class__._registry.get(ConfigService), ConfigService)
    assert logged(records) == [("root", "INFO", "Initializing plugin DemoPlugin")]


def test_an_unbound_plugin_class_is_refused(manager, make_plugin, records):
    with pytest.raises(ValueError) as info:
        manager.register_plugin(make_plugin(handler_type=None))
    assert str(info.value) == "Plugin DemoPlugin must specify a handler type using @Plugin.for_handler decorator"
    assert logged(records) == [] and manager.get_plugins() == []


def test_the_first_compatible_handler_is_chosen(handler_class, make_plugin):
    first = type("First", (handler_class,), {})()
    second = type("Second", (handler_class,), {})()
    manager = PluginManager(handlers=[first, second])
    manager.register_plugin(make_plugin(handler_class))
    assert first.initialized and not second.initialized


def test_a_handler_of_a_base_class_is_not_compatible(handler, handler_class, make_plugin):
    derived = type("DerivedHandler", (handler_class,), {})
    manager = PluginManager(handlers=[handler])
    with pytest.raises(RuntimeError) as info:
        manager.register_plugin(make_plugin(derived))
    assert str(info.value) == (
        "Plugin DemoPlugin requires handler DerivedHandler or a subclass, but none was provided"
    )


def test_a_declared_handler_type_that_is_no_class_fails_in_issubclass(manager, make_plugin):
    with pytest.raises(TypeError):
        manager.register_plugin(make_plugin("not a class"))


class Base:
    pass


@pytest.mark.parametrize(
    "annotation, union, missing",
    [
        (str, False, False),
        (int, False, False),
        (ConfigService, False, False),
        (Service, False, False),  # a base class of the registered SubService
        (List[Service], False, True),
        (Optional[Service], True, False),
        (Union[Service, ConfigService], True, False),
        (Service | None, True, False),
        (Callable[[Service], None], True, False),
        (Service | ConfigService, False, True),
        (Base, False, True),
        ("SubService", False, True),
    ],
)
def test_field_diagnostics(handler_class, make_plugin, records, annotation, union, missing):
    manager = PluginManager(handlers=[handler_class({SubService: SubService()})])
    manager.register_plugin(make_plugin(annotations={"field": annotation}, SubService=None))
    name = getattr(annotation, "__name__", str(annotation))
    expected = [("root", "INFO", "Initializing plugin DemoPlugin")]
    if union:
        expected.append(("root", "WARNING", "Plugin DemoPlugin using handler RecordingHandler has Union types "
                                            "which are not supported for injection: field"))
    if missing:
        expected.append(("root", "WARNING", "Plugin DemoPlugin using handler RecordingHandler could not inject "
                                            f"the following services: {name}"))
    assert logged(records) == expected


def test_two_warnings_in_order_with_names_joined(manager, make_plugin, records):
    plugin_class = make_plugin(
        annotations={"a": Optional[Service], "b": Service, "c": Union[int, str], "d": Base, "e": str}
    )
    manager.register_plugin(plugin_class)
    assert [m for _, _, m in logged(records)] == [
        "Initializing plugin DemoPlugin",
        "Plugin DemoPlugin using handler RecordingHandler has Union types which are not supported for "
        "injection: a, c",
        "Plugin DemoPlugin using handler RecordingHandler could not inject the following services: Service, Base",
    ]


def test_only_the_plugin_class_own_annotations_are_examined(manager, make_plugin, records):
    base = make_plugin(annotations={"unserved": Base})
    manager.register_plugin(type("Derived", (base,), {}))
    assert logged(records) == [("root", "INFO", "Initializing plugin Derived")]


def test_an_annotation_passing_the_or_test_without_args_fails(manager, make_plugin, records):
    with pytest.raises(AttributeError):
        manager.register_plugin(make_plugin(annotations={"odd": 5}))
    assert len(records.records) == 1 and manager.get_plugins() == []


def test_text_annotations_are_reported_yet_injected(handler_class, make_plugin, records):
    service = Service()
    manager = PluginManager(handlers=[handler_class({Service: service})])
    plugin_class = make_plugin(annotations={"service": "Service"})
    plugin_class.__module__ = __name__
    manager.register_plugin(plugin_class)
    assert manager.get_plugin("demo").service is service
    assert logged(records)[-1][2].endswith("could not inject the following services: Service")


@pytest.mark.parametrize(
    "options, error",
    [({"name": ""}, ValueError), ({"annotations": {"service": "Undefined"}}, NameError)],
)
def test_a_failed_creation_leaves_the_registry_but_stores_nothing(manager, make_plugin, records, options, error):
    plugin_class = make_plugin(**options)
    with pytest.raises(error):
        manager.register_plugin(plugin_class)
    assert plugin_class._registry is not None and manager.get_plugins() == []
    assert [r.levelname for r in records.records][0] == "INFO"


def test_a_failing_handler_initialiser_keeps_the_plugin_and_skips_the_custom_one(handler_class, make_plugin):
    class Raising(handler_class):
        @classmethod
        def initialize_plugin(cls, instance, plugin):
            raise LookupError("initialiser failed")

    calls = []
    manager = PluginManager(handlers=[Raising()])
    with pytest.raises(LookupError):
        manager.register_plugin(make_plugin(Raising), calls.append)
    assert calls == [] and manager.get_plugin("demo") is not None


def test_a_later_plugin_of_the_same_name_replaces_the_earlier_in_place(manager, make_plugin):
    first, other, again = make_plugin(name="one"), make_plugin(name="two"), make_plugin(name="one")
    for plugin_class in (first, other, again):
        manager.register_plugin(plugin_class)
    assert [type(p) for p in manager.get_plugins()] == [again, other]
    assert type(manager.get_plugin("one")) is again and manager.get_plugin("three") is None


def test_plugin_and_handler_look_ups(handler_class, make_plugin):
    class Special(handler_class):
        pass

    class Unrelated(PluginHandler):
        create_injections = initialize_plugin = classmethod(lambda cls, *a: {})

    general, special = handler_class(), Special()
    manager = PluginManager(handlers=[special, general])
    manager.register_plugin(make_plugin(handler_class, name="a"))
    manager.register_plugin(make_plugin(Special, name="b"))
    manager.register_plugin(make_plugin(handler_class, name="c"))
    names = lambda plugins: [p.name for p in plugins]  # noqa: E731
    assert names(manager.get_plugins()) == ["a", "b", "c"]
    assert names(manager.get_plugins(handler_type=handler_class)) == ["a", "b", "c"]
    assert names(manager.get_plugins(handler_type=Special)) == ["b"]
    assert names(manager.get_plugins(plugin_names=["c", "a", "x"])) == ["a", "c"]
    assert names(manager.get_plugins(handler_type=Special, plugin_names=("a",))) == []
    assert manager.get_plugins(plugin_names=[]) == []
    assert manager.get_plugins() is not manager.get_plugins()
    manager.get_plugins().clear()
    manager.get_handlers().clear()
    assert manager.get_handlers() == [special, general]
    assert manager.get_handlers(Special) == [special] and manager.get_handlers(Unrelated) == []
    assert manager.get_handler(handler_class) is special
    with pytest.raises(HandlerNotFoundError) as info:
        manager.get_handler(Unrelated)
    assert str(info.value) == "No handler of type Unrelated found"


def test_register_plugin_does_not_await_an_async_custom_initializer(manager, make_plugin):
    ran = []

    async def custom(plugin):
        ran.append(plugin)

    with pytest.warns(RuntimeWarning, match="coroutine .*custom' was never awaited"):
        manager.register_plugin(make_plugin(), custom)
        gc.collect()
    assert ran == []


def test_aregister_plugin_awaits_the_default_ainitialize_plugin(manager, handler, make_plugin):
    asyncio.run(manager.aregister_plugin(make_plugin()))
    assert handler.initialized == [manager.get_plugin("demo")]


def test_aregister_plugin_awaits_a_handler_coroutine_and_an_async_custom_initializer(handler_class, make_plugin):
    events = []

    class Async(handler_class):
        @classmethod
        async def ainitialize_plugin(cls, instance, plugin):
            await asyncio.sleep(0)
            events.append("handler")

    async def custom(plugin):
        await asyncio.sleep(0)
        events.append("custom")

    handler = Async()
    manager = PluginManager(handlers=[handler])
    asyncio.run(manager.aregister_plugin(make_plugin(Async), custom))
    assert events == ["handler", "custom"] and handler.initialized == []


def test_aregister_plugin_with_plain_functions(handler_class, make_plugin):
    calls = []

    class Plain(handler_class):
        @classmethod
        def ainitialize_plugin(cls, instance, plugin):
            calls.append("plain ainitialize_plugin")

    handler = Plain()
    manager = PluginManager(handlers=[handler])
    asyncio.run(manager.aregister_plugin(make_plugin(Plain), lambda plugin: calls.append("custom")))
    assert calls == ["custom"] and handler.initialized == [manager.get_plugin("demo")]
