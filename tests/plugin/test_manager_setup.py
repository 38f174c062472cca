import os
import threading
import time
import typing

import pytest

import vesk_core.plugin.manager as manager_module
from vesk_core import ConfigService, PluginHandler, PluginManager
from vesk_core.plugin.manager import HandlerNotFoundError
from vesk_core.plugin.registry import ServiceRegistry


class Service:
    pass


class SubService(Service):
    pass


class Failing(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        raise LookupError("no injections")

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        pass


class Callback(PluginHandler):
    """Runs `callback` from create_injections."""

    def __init__(self, callback):
        self.callback = callback

    @classmethod
    def create_injections(cls, instance):
        instance.callback()
        return {}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        pass


def test_module_contents():
    T = manager_module.T
    assert T.__name__ == "T" and T.__bound__ is PluginHandler
    assert HandlerNotFoundError.__bases__ == (RuntimeError,)
    assert HandlerNotFoundError.__doc__ == "Raised when a requested plugin handler is not found."
    assert {k for k in vars(manager_module) if not k.startswith("__")} == {
        "asyncio", "logging", "Path", "Lock", "Any", "Callable", "Dict", "List", "Optional", "Tuple", "Type",
        "TypeVar", "Union", "get_origin", "load_dotenv", "PluginHandler", "Plugin", "ServiceRegistry",
        "ConfigService", "T", "HandlerNotFoundError", "PluginManager",
    }
    assert [k for k in vars(PluginManager) if not k.startswith("__")][:5] == [
        "_instance", "_multi_instance", "_lock", "_initialized", "_multi_initialized"
    ]
    assert type(PluginManager._lock) is type(threading.Lock())
    assert isinstance(vars(PluginManager)["__new__"], staticmethod)
    hints = typing.get_type_hints(PluginManager.__init__)
    assert hints["handlers"] == typing.Optional[typing.List[PluginHandler]]


def test_the_first_default_instance_needs_handlers():
    with pytest.raises(ValueError) as info:
        PluginManager()
    assert str(info.value) == "handlers must be provided when creating the first instance"
    assert PluginManager._instance is None


def test_later_calls_return_the_default_instance_unchanged(handler_class, dotenv_calls):
    h1, h2 = handler_class(), Callback(lambda: None)
    manager = PluginManager(handlers=[h1])
    loads = len(dotenv_calls)
    assert PluginManager() is manager
    assert PluginManager(handlers=[h2], env_file="other.env") is manager
    assert manager.get_handlers() == [h1] and len(dotenv_calls) == loads
    assert PluginManager._instance is manager and manager._key_instance is None


def test_keyed_instances(handler_class):
    default_handler, keyed_handler = handler_class(), handler_class()
    keyed = PluginManager(handlers=[keyed_handler], key_instance="k1")
    default = PluginManager(handlers=[default_handler])
    assert keyed is not default and PluginManager(key_instance="k1") is keyed
    assert keyed.get_handlers() == [keyed_handler] and default.get_handlers() == [default_handler]
    assert keyed._key_instance == "k1" and keyed._initialized is False
    assert PluginManager._multi_initialized == {"k1": True}
    with pytest.raises(ValueError) as info:
        PluginManager(key_instance=("k", 2))
    assert str(info.value) == "handlers must be provided when creating instance '('k', 2)' for the first time"
    assert list(PluginManager._multi_instance) == ["k1"]


def test_arguments_are_keyword_only_and_keys_hashable(handler):
    with pytest.raises(TypeError):
        PluginManager([handler])
    with pytest.raises(TypeError):
        PluginManager(handlers=[handler], key_instance=["unhashable"])
    assert PluginManager._multi_instance == {} and not PluginManager._lock.locked()


@pytest.mark.parametrize("key", [None, "keyed"])
def test_empty_handlers_are_refused_and_a_later_call_sets_up(handler, key):
    with pytest.raises(ValueError) as info:
        PluginManager(handlers=[], key_instance=key)
    assert str(info.value) == "At least one plugin handler must be provided"
    manager = PluginManager(handlers=[handler], key_instance=key)
    assert manager.get_handlers() == [handler]


@pytest.mark.parametrize("key", [None, "keyed"])
def test_a_failed_first_set_up_runs_again_at_the_next_construction(handler, key):
    with pytest.raises(LookupError):
        PluginManager(handlers=[Failing()], key_instance=key)
    assert not PluginManager._lock.locked()
    manager = PluginManager(handlers=[handler], key_instance=key)
    assert manager.get_handlers() == [handler]
    assert PluginManager(handlers=[Failing()], key_instance=key) is manager


def test_handlers_are_kept_by_exact_class_in_first_occurrence_order():
    asked = []

    class A(PluginHandler):
        @classmethod
        def create_injections(cls, instance):
            asked.append(instance)
            return {Service: instance}

        @classmethod
        def initialize_plugin(cls, instance, plugin):
            pass

    class B(A):
        pass

    h1, h2, h3 = A(), A(), B()
    manager = PluginManager(handlers=[h1, h3, h2])
    assert asked == [h1, h3, h2]
    assert list(manager._handlers.items()) == [(A, h2), (B, h3)]
    assert list(manager._handler_registries) == [A, B]
    assert manager._handler_registries[A].get(Service) is h2
    assert manager._plugins == {}


def test_registry_precedence(handler_class):
    global_service, injected, own_config = SubService(), SubService(), ConfigService()
    plain, injecting, config_replacing = (
        handler_class(),
        type("Injecting", (handler_class,), {})({SubService: injected}),
        type("Replacing", (handler_class,), {})({ConfigService: own_config}),
    )
    manager = PluginManager(handlers=[plain, injecting, config_replacing], global_services=[global_service])
    registries = manager._handler_registries
    assert [registries[type(h)].get(SubService) for h in (plain, injecting, config_replacing)] == [
        global_service, injected, global_service
    ]
    assert list(registries[type(plain)]._services) == [ConfigService, SubService]
    configs = [registries[type(h)].get(ConfigService) for h in (plain, injecting, config_replacing)]
    assert configs[2] is own_config and configs[0] is not configs[1]
    assert all(isinstance(c, ConfigService) for c in configs)


class Items:
    def __init__(self, *items):
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize(
    "injections, error, message",
    [
        (5, AttributeError, "'int' object has no attribute 'items'"),
        (Items((Service,)), ValueError, "not enough values to unpack \\(expected 2, got 1\\)"),
        (Items((Service, 1, 2)), ValueError, "too many values to unpack \\(expected 2\\)"),
        (Items(7), TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_bad_injection_results_propagate(handler_class, handler, injections, error, message):
    bad = handler_class()
    bad.injections = injections
    with pytest.raises(error, match=message):
        PluginManager(handlers=[bad])
    assert not PluginManager._lock.locked()
    assert PluginManager(handlers=[handler]).get_handlers() == [handler]


@pytest.mark.parametrize("env_file", ["missing.env", "/nowhere/.env"])
def test_a_given_env_file_is_loaded_without_search(handler, dotenv_calls, env_file, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".env").write_text("")
    PluginManager(handlers=[handler], env_file=env_file)
    assert dotenv_calls == [env_file]


@pytest.mark.parametrize(
    "env_at, expected",
    [
        ("a/b/c/d", "a/b/c/d"),  # the working directory
        ("a/b/c", "a/b/c"),
        ("a", "a"),  # three levels up
        ("", None),  # four levels up: not searched
    ],
)
@pytest.mark.parametrize("env_file", [None, ""])
def test_env_file_search(handler, dotenv_calls, tmp_path, monkeypatch, env_at, expected, env_file):
    cwd = tmp_path / "a/b/c/d"
    cwd.mkdir(parents=True)
    (tmp_path / env_at / ".env").write_text("")
    monkeypatch.chdir(cwd)
    PluginManager(handlers=[handler], env_file=env_file)
    assert dotenv_calls == ([] if expected is None else [tmp_path / expected / ".env"])


def test_the_nearest_env_file_wins_and_a_folder_counts(handler, dotenv_calls, tmp_path, monkeypatch):
    (tmp_path / ".env").write_text("")
    (tmp_path / "work" / ".env").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "work")
    PluginManager(handlers=[handler])
    assert dotenv_calls == [tmp_path / "work" / ".env"]


def test_the_search_is_bounded_by_its_count(handler, dotenv_calls, monkeypatch):
    examined = []

    class Root:
        parent = property(lambda self: self)

        def __truediv__(self, name):
            examined.append(name)
            return type("Missing", (), {"exists": lambda self: False})()

    monkeypatch.setattr(manager_module, "Path", type("P", (), {"cwd": staticmethod(Root)}))
    PluginManager(handlers=[handler])
    assert examined == [".env"] * 4 and dotenv_calls == []


def test_the_env_file_is_loaded_at_each_first_set_up(handler, tmp_path, monkeypatch):
    from dotenv import load_dotenv

    monkeypatch.setattr(manager_module, "load_dotenv", load_dotenv)
    monkeypatch.delenv("VESK_TEST_FROM_DOTENV", raising=False)
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".env").write_text("VESK_TEST_FROM_DOTENV=loaded\n")
    try:
        PluginManager(handlers=[handler])
        assert os.environ["VESK_TEST_FROM_DOTENV"] == "loaded"
        del os.environ["VESK_TEST_FROM_DOTENV"]
        PluginManager(handlers=[handler])
        assert "VESK_TEST_FROM_DOTENV" not in os.environ
        PluginManager(handlers=[handler], key_instance="second")
        assert os.environ["VESK_TEST_FROM_DOTENV"] == "loaded"
    finally:
        os.environ.pop("VESK_TEST_FROM_DOTENV", None)


def test_the_lock_is_held_during_set_up_and_released_after(handler):
    held = []
    PluginManager(handlers=[Callback(lambda: held.append(PluginManager._lock.locked()))])
    assert held == [True] and not PluginManager._lock.locked()


def test_construction_inside_set_up_on_the_same_thread_is_refused(handler):
    attributes = set(vars(PluginManager))
    lock = PluginManager._lock
    inner = []

    def construct():
        try:
            PluginManager(handlers=[handler], key_instance="inner")
        except RuntimeError as exc:
            inner.append(str(exc))
            raise

    with pytest.raises(RuntimeError, match="same thread"):
        PluginManager(handlers=[Callback(construct)])
    assert inner and "create_injections" in inner[0]
    assert not lock.locked() and PluginManager._lock is lock and set(vars(PluginManager)) == attributes
    assert PluginManager(handlers=[handler]).get_handlers() == [handler]
    assert PluginManager(handlers=[handler], key_instance="inner").get_handlers() == [handler]


def test_another_thread_waits_for_the_first_set_up(handler_class):
    first, late = handler_class(), handler_class()
    results = []

    def other_thread():
        results.append(PluginManager(handlers=[late]))

    thread = threading.Thread(target=other_thread)

    def start_other_thread():
        thread.start()
        time.sleep(0.1)
        assert thread.is_alive()  # waiting for the lock

    manager = PluginManager(handlers=[first, Callback(start_other_thread)])
    thread.join(5)
    assert results == [manager] and manager.get_handlers()[0] is first
    assert isinstance(manager._handler_registries[handler_class], ServiceRegistry)
