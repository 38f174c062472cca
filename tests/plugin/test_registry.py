import abc
from typing import Dict, List, Optional

import pytest

import vesk_core.plugin.registry as registry_module
from vesk_core.plugin.registry import ServiceRegistry
from vesk_core.services.config import ConfigService


class Storage(abc.ABC):
    pass


class MemoryStorage(Storage):
    pass


class DiskStorage(Storage):
    pass


class Target:
    pass


def target_with(**annotations):
    """An object whose class declares `annotations` (and nothing else)."""
    return type("Target", (Target,), {"__annotations__": annotations})()


@pytest.fixture
def registry():
    return ServiceRegistry()


def test_module_contents():
    T = registry_module.T
    assert T.__name__ == "T" and T.__module__ == "vesk_core.plugin.registry"
    assert {k for k in vars(registry_module) if not k.startswith("__")} == {
        "Any", "Dict", "Type", "TypeVar", "get_origin", "get_type_hints", "T", "ServiceRegistry"
    }


def test_register_stores_and_replaces_in_place(registry):
    assert registry._services == {}
    memory, disk = MemoryStorage(), DiskStorage()
    assert registry.register(Storage, memory) is None
    registry.register(str, "text")
    registry.register(Storage, disk)
    registry.register(None, None)
    assert list(registry._services.items()) == [(Storage, disk), (str, "text"), (None, None)]
    assert registry.get(Storage) is disk and registry.get(None) is None
    with pytest.raises(TypeError):
        registry.register([], 1)


@pytest.mark.parametrize(
    "key, error, message",
    [
        (str, TypeError, "Built-in type str cannot be injected. Pass this value directly instead."),
        (Storage, KeyError, "Service Storage not registered"),
        ("plain text", KeyError, "Service plain text not registered"),
    ],
)
def test_get_refuses(registry, key, error, message):
    registry.register(str, "even when registered")
    with pytest.raises(error) as info:
        registry.get(key)
    assert info.value.args == (message,)


def test_a_factory_is_returned_by_get_uncalled(registry):
    factory = lambda: MemoryStorage()  # noqa: E731
    registry.register(Storage, factory)
    assert registry.get(Storage) is factory


def test_exact_entry_then_first_compatible_entry(registry):
    memory, disk, config = MemoryStorage(), DiskStorage(), ConfigService()
    registry.register(MemoryStorage, memory)
    registry.register(DiskStorage, disk)
    registry.register(ConfigService, config)
    target = target_with(storage=Storage, disk=DiskStorage, config=ConfigService, missing=Target)
    assert registry.inject_services(target) is None
    assert vars(target) == {"storage": memory, "disk": disk, "config": config}


def test_exact_entry_wins_whatever_the_order(registry):
    generic, exact = MemoryStorage(), DiskStorage()
    registry.register(MemoryStorage, generic)
    registry.register(Storage, exact)
    target = target_with(storage=Storage)
    registry.inject_services(target)
    assert target.storage is exact


def test_generic_hints_are_served_by_their_origin_class(registry):
    registry.register(list, ["plain"])
    registry.register(Dict[str, int], {"a": 1})
    target = target_with(items=List[int], mapping=Dict[str, int], other=Dict[int, int])
    registry.inject_services(target)
    assert vars(target) == {"items": ["plain"], "mapping": {"a": 1}, "other": {"a": 1}}


def test_union_hints_get_nothing_unless_registered_exactly(registry):
    config = ConfigService()
    registry.register(ConfigService, config)
    target = target_with(optional=Optional[ConfigService], union=ConfigService | None)
    registry.inject_services(target)
    assert vars(target) == {}
    registry.register(Optional[ConfigService], config)  # equal to ConfigService | None
    registry.inject_services(target)
    assert vars(target) == {"optional": config, "union": config}


def test_a_registered_str_fills_every_str_attribute(registry):
    class Text(str):
        pass

    registry.register(Text, Text("sub"))
    target = target_with(name=str, title=str, count=int)
    registry.inject_services(target)
    assert vars(target) == {"name": "sub", "title": "sub"}


def test_none_entries_count_as_absent(registry):
    registry.register(Storage, None)
    registry.register(MemoryStorage, MemoryStorage())
    target = target_with(storage=Storage, memory=MemoryStorage)
    registry.inject_services(target)
    assert list(vars(target)) == ["memory"]

    first_none = ServiceRegistry()
    first_none.register(MemoryStorage, None)
    first_none.register(DiskStorage, DiskStorage())
    target = target_with(storage=Storage)
    first_none.inject_services(target)
    assert vars(target) == {}


def test_factories_are_called_at_every_injection_for_every_attribute(registry):
    registry.register(Storage, lambda: MemoryStorage())
    registry.register(Target, lambda: None)
    first, second = target_with(a=Storage, b=Storage, t=Target), target_with(a=Storage)
    registry.inject_services(first)
    registry.inject_services(second)
    assert first.a is not first.b and first.a is not second.a
    assert isinstance(first.a, MemoryStorage) and first.t is None


def test_callable_objects_are_called_and_classes_are_not(registry):
    class Callable_:
        def __call__(self):
            return "called"

    registry.register(Callable_, Callable_())
    registry.register(Storage, MemoryStorage)
    target = target_with(service=Callable_, storage=Storage)
    registry.inject_services(target)
    assert vars(target) == {"service": "called", "storage": MemoryStorage}


def test_the_same_exact_entry_fills_two_attributes_with_one_object(registry):
    memory = MemoryStorage()
    registry.register(Storage, memory)
    target = target_with(a=Storage, b=Storage)
    registry.inject_services(target)
    assert target.a is memory and target.b is memory


def test_hints_include_base_classes_and_resolve_text(registry):
    memory = MemoryStorage()
    registry.register(Storage, memory)
    registry.register(str, "text")
    base = type("Base", (), {"__annotations__": {"inherited": Storage}, "__module__": __name__})
    derived = type("Derived", (base,), {"__annotations__": {"named": "Storage", "label": str},
                                        "__module__": __name__})()
    registry.inject_services(derived)
    assert vars(derived) == {"inherited": memory, "named": memory, "label": "text"}
    assert "inherited" not in vars(base)


def test_an_unresolvable_annotation_fails_before_anything_is_set(registry):
    registry.register(Storage, MemoryStorage())
    target = target_with(storage=Storage, broken="Undefined")
    with pytest.raises(NameError):
        registry.inject_services(target)
    assert vars(target) == {}


def test_an_error_midway_keeps_what_was_set(registry):
    def failing():
        raise LookupError("factory failed")

    registry.register(Storage, MemoryStorage())
    registry.register(Target, failing)
    target = target_with(storage=Storage, target=Target, later=Storage)
    with pytest.raises(LookupError):
        registry.inject_services(target)
    assert list(vars(target)) == ["storage"]


def test_a_type_error_of_the_compatibility_test_skips_the_entry(registry):
    class Meta(type):
        def __subclasscheck__(cls, sub):
            raise TypeError("refused")

    Refusing = Meta("Refusing", (), {})
    registry.register(Storage, MemoryStorage())
    target = target_with(field=Refusing)
    registry.inject_services(target)
    assert vars(target) == {}


class SubTypeError(TypeError):
    pass


class Halt(BaseException):
    pass


@pytest.mark.parametrize("raised, skipped", [(SubTypeError, True), (ValueError, False), (Halt, False)])
def test_only_type_errors_of_the_compatibility_test_are_swallowed(registry, raised, skipped):
    class Meta(type):
        def __subclasscheck__(cls, sub):
            raise raised("refused")

    registry.register(Storage, MemoryStorage())
    target = target_with(field=Meta("Refusing", (), {}), storage=Storage)
    if skipped:
        registry.inject_services(target)
        assert list(vars(target)) == ["storage"]
    else:
        with pytest.raises(raised, match="refused"):
            registry.inject_services(target)
        assert vars(target) == {}


class Services(dict):
    """A dict subclass: the registry goes through its own get and items."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def get(self, key, default=None):
        self.calls.append("get")
        return super().get(key, default)

    def items(self):
        self.calls.append("items")
        return super().items()


@pytest.mark.parametrize("services", [dict, Services])
@pytest.mark.parametrize(
    "entries, expected",
    [
        ([(MemoryStorage, None), (DiskStorage, "disk")], {}),  # the first compatible entry decides
        ([(Target, "target"), (DiskStorage, "disk"), (MemoryStorage, "memory")], {"storage": "disk"}),
    ],
)
def test_the_scan_takes_the_first_compatible_entry_of_any_mapping(registry, services, entries, expected):
    registry._services = services()
    for key, value in entries:
        registry.register(key, value)
    target = target_with(storage=Storage)
    registry.inject_services(target)
    assert vars(target) == expected
    if services is Services:
        assert registry._services.calls == ["get", "items"]


def test_typing_helpers_are_read_from_the_module_at_each_use(registry, monkeypatch):
    calls = []
    monkeypatch.setattr(registry_module, "get_type_hints", lambda cls: calls.append(cls) or {"x": "hint"})
    monkeypatch.setattr(registry_module, "get_origin", lambda tp: calls.append(tp) or Storage)
    registry.register(MemoryStorage, "memory")
    target = Target()
    registry.inject_services(target)
    assert calls == [Target, "hint", MemoryStorage]
    assert target.x == "memory"
