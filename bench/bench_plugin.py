"""Plugin framework hot paths, side by side with the same logic written in
plain Python: service injection into a new plugin object, and driving the
default asynchronous handler initialiser (a native coroutine) to its end.

Run: .venv/bin/python bench/bench_plugin.py
Prints, per case, the time per call of each and how many times faster the
native code is (Python time / native time; below 1 it prints how many times
slower). Both sides are first checked to do the same.
"""
import os
import sys
from typing import Any, Dict, Optional, Type, get_origin, get_type_hints

from vesk_core import ConfigService, Plugin, PluginHandler
from vesk_core.plugin.registry import ServiceRegistry

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import compare, finished  # noqa: E402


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


SERVICES = [(ConfigService, ConfigService()), (MemoryStorage, MemoryStorage()), (dict, lambda: {})]


def fill(registry):
    # The same instances in both registries, so that what each injects can be
    # compared.
    for service_type, instance in SERVICES:
        registry.register(service_type, instance)
    return registry


def injected(registry):
    """What the registry injects into a fresh plugin object."""
    target = Demo.__new__(Demo)
    registry.inject_services(target)
    return vars(target)


def run(coro):
    try:
        coro.send(None)
    except StopIteration:
        pass


def main():
    native, python = fill(ServiceRegistry()), fill(PyRegistry())
    target = Demo.__new__(Demo)
    compare("inject_services (4 hints, 5 inherited)",
            lambda: python.inject_services(target), lambda: native.inject_services(target),
            probes=(lambda: injected(python), lambda: injected(native)))

    handler, plugin = Handler(), object()
    compare("ainitialize_plugin driven to its end",
            lambda: run(PyHandler.ainitialize_plugin(handler, plugin)),
            lambda: run(Handler.ainitialize_plugin(handler, plugin)),
            probes=(lambda: finished(PyHandler.ainitialize_plugin(handler, plugin)),
                    lambda: finished(Handler.ainitialize_plugin(handler, plugin))))


if __name__ == "__main__":
    main()
