import pytest

import vesk_core.plugin.manager as manager_module
from vesk_core import Plugin, PluginHandler, PluginManager


def _forget_managers():
    PluginManager._instance = None
    PluginManager._multi_instance.clear()
    PluginManager._multi_initialized.clear()


@pytest.fixture(autouse=True)
def fresh_managers():
    """Each test starts as a new process would: no manager instance yet."""
    _forget_managers()
    yield
    _forget_managers()


@pytest.fixture(autouse=True)
def dotenv_calls(monkeypatch):
    """Records the manager's load_dotenv calls instead of touching os.environ."""
    calls = []
    monkeypatch.setattr(manager_module, "load_dotenv", calls.append)
    return calls


class RecordingHandler(PluginHandler):
    """A handler that records what it is asked and offers `injections`."""

    def __init__(self, injections=None):
        self.injections = dict(injections or {})
        self.initialized = []

    @classmethod
    def create_injections(cls, instance):
        return instance.injections

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        instance.initialized.append(plugin)


def _make_plugin(handler_type=RecordingHandler, name="demo", bases=(Plugin,), annotations=None, **namespace):
    """A plugin class bound to `handler_type` (unbound when it is None)."""
    body = {"name": name, "description": "a plugin", "version": "1.0", "__annotations__": dict(annotations or {})}
    body.update(namespace)
    cls = type(f"{name.title()}Plugin", bases, body)
    return Plugin.for_handler(handler_type)(cls) if handler_type is not None else cls


@pytest.fixture
def make_plugin():
    return _make_plugin


@pytest.fixture
def handler_class():
    return RecordingHandler


@pytest.fixture
def handler():
    return RecordingHandler()


@pytest.fixture
def manager(handler):
    return PluginManager(handlers=[handler])
