"""Plugin framework hot paths, side by side with the same logic written in
plain Python: service injection into a new plugin object, and driving the
default asynchronous handler initialiser (a native coroutine) to its end.

Run: .venv/bin/python bench/bench_plugin.py
Prints, per case, the time per call of each and how many times faster the
native code is (Python time / native time; above 1: native is faster).
"""
import timeit
from typing import Any, Dict, Optional, Type, get_origin, get_type_hints

from vesk_core import ConfigService, Plugin, PluginHandler
from vesk_core.plugin.registry import ServiceRegistry


class PyRegistry:
    """The injection algorithm in plain Python, as a peer."""

    def __init__(self):
        self._services: Dict[Type, Any] = {}

    def register(self, service_type, instance):
        self._services[service_type] = instance

    def inject_services(self, target):
        for name, hint in get_type_hints(target.__class__).items():
            service = self._services.get(hint)
            if service is None:
                target_type = get_origin(hint) or hint
                for key, value in self._services.items():
                    base = get_origin(key) or key
                    try:
                        if isinstance(base, type) and issubclass(base, target_type):
                            service = value
                            break
                    except TypeError:
                        continue
                if service is None:
                    continue
            if callable(service) and not isinstance(service, type):
                service = service()
            setattr(target, name, service)


class PyHandler:
    """The default asynchronous initialiser as an `async def`, as a peer."""

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        pass

    @classmethod
    async def ainitialize_plugin(cls, instance, plugin):
        cls.initialize_plugin(instance, plugin)


class Handler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        pass


class Storage:
    pass


class MemoryStorage(Storage):
    pass


class Demo(Plugin):
    name, description, version = "demo", "bench", "1"
    config: ConfigService
    storage: Storage
    maybe: Optional[Storage]
    factory_made: MemoryStorage


def fill(registry):
    registry.register(ConfigService, ConfigService())
    registry.register(MemoryStorage, MemoryStorage())
    registry.register(dict, lambda: {})
    return registry


def run(coro):
    try:
        coro.send(None)
    except StopIteration:
        pass


def measure(label, native, python, number):
    t_native = min(timeit.repeat(native, number=number, repeat=5)) / number
    t_python = min(timeit.repeat(python, number=number, repeat=5)) / number
    print(f"{label:44s} native {t_native * 1e6:8.2f} us   python {t_python * 1e6:8.2f} us   "
          f"{t_python / t_native:5.2f}x faster")


def main():
    native, python = fill(ServiceRegistry()), fill(PyRegistry())
    target = Demo.__new__(Demo)
    measure("inject_services (4 hints, 5 inherited)", lambda: native.inject_services(target),
            lambda: python.inject_services(target), 5000)
    handler, plugin = Handler(), object()
    measure("ainitialize_plugin driven to its end", lambda: run(Handler.ainitialize_plugin(handler, plugin)),
            lambda: run(PyHandler.ainitialize_plugin(handler, plugin)), 200000)


if __name__ == "__main__":
    main()
