import abc
import asyncio
import inspect
import typing
from typing import Optional, Type

import pytest

import vesk_core.plugin.handler as handler_module
import vesk_core.plugin.plugin as plugin_module
from vesk_core.plugin.handler import PluginHandler
from vesk_core.plugin.plugin import Plugin
from vesk_core.plugin.registry import ServiceRegistry


class Handler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return super().create_injections(instance)

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        return super().initialize_plugin(instance, plugin)


class OtherHandler(Handler):
    pass


class Named(Plugin):
    name, description, version = "named", "a plugin", "1"


# --- PluginHandler ---------------------------------------------------------


def test_handler_is_an_abc_with_two_abstract_class_methods():
    assert PluginHandler.__bases__ == (abc.ABC,) and type(PluginHandler) is abc.ABCMeta
    assert PluginHandler.__abstractmethods__ == {"create_injections", "initialize_plugin"}
    assert [k for k in vars(PluginHandler) if not k.startswith("_")] == [
        "create_injections", "initialize_plugin", "ainitialize_plugin"
    ]
    for name in ("create_injections", "initialize_plugin", "ainitialize_plugin"):
        assert isinstance(vars(PluginHandler)[name], classmethod)


@pytest.mark.parametrize("missing", ["create_injections", "initialize_plugin"])
def test_handler_missing_an_abstract_method_cannot_be_instantiated(missing):
    body = {name: classmethod(lambda cls, *a: None) for name in ("create_injections", "initialize_plugin")}
    del body[missing]
    incomplete = type("Incomplete", (PluginHandler,), body)
    with pytest.raises(TypeError, match=f"abstract method.*{missing}"):
        incomplete()
    assert isinstance(type("Complete", (incomplete,), {missing: classmethod(lambda cls, *a: None)})(), PluginHandler)


def test_base_declarations_return_none_through_super():
    handler = Handler()
    assert Handler.create_injections(handler) is None
    assert Handler.initialize_plugin(handler, object()) is None


@pytest.mark.parametrize(
    "member, signature",
    [
        (PluginHandler.create_injections, "(instance: Any) -> Dict[Type, Any]"),
        (PluginHandler.initialize_plugin, "(instance: Any, plugin: Any) -> None"),
        (PluginHandler.ainitialize_plugin, "(instance: Any, plugin: Any) -> None"),
        (Plugin.__init__, "(self, *args, **kwargs)"),
        (Plugin.get_handler_type, "() -> Optional[Type[ForwardRef('PluginHandler')]]"),
        (Plugin.for_handler, "(handler_type: Type[ForwardRef('PluginHandler')]) -> "
                             "Callable[[Type[ForwardRef('Plugin')]], Type[ForwardRef('Plugin')]]"),
        (Plugin.set_registry, "(registry: vesk_core.plugin.registry.ServiceRegistry) -> None"),
        (Plugin.for_handler(Handler), "(plugin_cls: Type[ForwardRef('Plugin')]) -> Type[ForwardRef('Plugin')]"),
    ],
)
def test_signatures(member, signature):
    assert str(inspect.signature(member)).replace("typing.", "") == signature


def test_default_ainitialize_plugin_is_a_coroutine_function_that_runs_initialize_plugin():
    calls = []

    class Returning(Handler):
        @classmethod
        def initialize_plugin(cls, instance, plugin):
            calls.append((cls, instance, plugin))
            return "ignored"

    handler, plugin = Returning(), object()
    assert inspect.iscoroutinefunction(Returning.ainitialize_plugin)
    assert asyncio.iscoroutinefunction(Returning.ainitialize_plugin)
    assert asyncio.iscoroutinefunction(handler.ainitialize_plugin)
    coro = Returning.ainitialize_plugin(handler, plugin)
    assert calls == []
    assert asyncio.run(coro) is None
    assert calls == [(Returning, handler, plugin)]


def test_default_ainitialize_plugin_looks_initialize_plugin_up_when_it_runs():
    calls = []

    class Late(Handler):
        pass

    coro = Late.ainitialize_plugin(Late(), "plugin")
    Late.initialize_plugin = classmethod(lambda cls, instance, plugin: calls.append(plugin))
    asyncio.run(coro)
    assert calls == ["plugin"]


def test_handler_module_binds_only_its_imports_and_class():
    names = {k for k in vars(handler_module) if not k.startswith("__")}
    assert names == {"ABC", "abstractmethod", "Any", "Dict", "Type", "PluginHandler"}


# --- Plugin ----------------------------------------------------------------


def test_plugin_is_a_plain_class_with_five_annotated_attributes():
    assert Plugin.__bases__ == (object,) and type(Plugin) is type
    assert Plugin.__annotations__ == {
        "name": str,
        "description": str,
        "version": str,
        "_handler_type": Optional[Type["PluginHandler"]],
        "_registry": Optional[ServiceRegistry],
    }
    assert all(getattr(Plugin, name) is None for name in Plugin.__annotations__)
    assert typing.get_type_hints(Plugin)["_handler_type"] == Optional[Type[PluginHandler]]
    assert isinstance(vars(Plugin)["__new__"], staticmethod)
    assert isinstance(vars(Plugin)["handler_type"], property)
    assert {k for k in vars(plugin_module) if not k.startswith("__")} == {
        "Callable", "Optional", "Type", "PluginHandler", "ServiceRegistry", "Plugin"
    }


def test_for_handler_binds_the_class_and_its_undecorated_subclasses():
    decorator = Plugin.for_handler(Handler)
    assert decorator.__qualname__ == "Plugin.for_handler.<locals>.decorator"
    assert decorator.__module__ == "vesk_core.plugin.plugin"

    class Base(Named):
        pass

    assert decorator(Base) is Base and vars(Base)["_handler_type"] is Handler
    Sub = type("Sub", (Base,), {})
    Other = Plugin.for_handler(OtherHandler)(type("Other", (Base,), {}))
    assert (Base.get_handler_type(), Sub.get_handler_type(), Other.get_handler_type()) == (
        Handler, Handler, OtherHandler
    )
    assert Sub().handler_type is Handler
    Plugin.for_handler(OtherHandler)(Base)
    assert Sub.get_handler_type() is OtherHandler


def test_an_undecorated_plugin_has_no_handler_type():
    assert Named.get_handler_type() is None and Named().handler_type is None


def test_a_class_assigning_handler_type_in_its_body_counts_as_bound():
    Own = type("Own", (Named,), {"_handler_type": Handler})
    assert type("Sub", (Own,), {}).get_handler_type() is Handler


def test_handler_type_is_found_through_classes_of_another_metaclass():
    Abstract = type("Abstract", (Named, abc.ABC), {})
    Bound = Plugin.for_handler(Handler)(type("Bound", (Abstract,), {}))
    Sub = type("Sub", (Bound,), {})
    assert type(Sub) is abc.ABCMeta
    assert (Abstract.get_handler_type(), Bound.get_handler_type(), Sub.get_handler_type()) == (None, Handler, Handler)


@pytest.mark.parametrize("field, value", [("name", ""), ("description", None), ("version", 0)])
def test_a_false_name_description_or_version_is_refused(field, value):
    Broken = type("Broken", (Named,), {field: value})
    with pytest.raises(ValueError) as info:
        Broken()
    assert str(info.value) == "Plugin class Broken must set name, description, and version as class attributes"


def test_arguments_no_initialiser_takes_are_refused_by_object():
    with pytest.raises(TypeError):
        type("Broken", (Named,), {"name": ""})(1)


def test_a_subclass_initialiser_may_consume_arguments():
    class Taking(Named):
        def __init__(self, value):
            self.value = value
            super().__init__()

    assert Taking(5).value == 5


def test_services_are_injected_before_any_initialiser():
    registry = ServiceRegistry()
    registry.register(ServiceRegistry, registry)
    registry.register(str, "from registry")
    seen = []

    class Injected(Plugin):
        registry_service: ServiceRegistry

        def __init__(self):
            seen.append((self.registry_service, vars(self).get("name")))
            super().__init__()

    Injected.set_registry(registry)
    plugin = Injected()
    assert seen == [(registry, "from registry")]
    assert (plugin.name, plugin.description, plugin.version) == ("from registry",) * 3
    assert "registry_service" not in vars(Injected)


def test_without_a_registry_nothing_is_injected_and_the_check_still_runs():
    class Plain(Plugin):
        service: ServiceRegistry

    with pytest.raises(ValueError):
        Plain()
    assert vars(Named()) == {}


def test_an_injection_error_stops_the_creation_before_the_initialisers():
    class Failing:
        def inject_services(self, target):
            raise LookupError("no service")

    inits = []
    Failing_ = type("FailingPlugin", (Named,), {"__init__": lambda self: inits.append(self)})
    assert Failing_.set_registry(Failing()) is None
    with pytest.raises(LookupError, match="no service"):
        Failing_()
    assert inits == []


def test_registry_is_read_from_the_nearest_class_that_has_one():
    registry = ServiceRegistry()
    registry.register(ServiceRegistry, registry)

    class Base(Named):
        service: ServiceRegistry

    Sub = type("Sub", (Base,), {})
    Base.set_registry(registry)
    assert vars(Base)["_registry"] is registry and "_registry" not in vars(Sub)
    assert Sub().service is registry and Plugin._registry is None
