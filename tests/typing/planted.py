"""Type errors planted on purpose: mypy must report each one, with the code
written beside it (a test of the checker and of the stubs, never run)."""

from vesk_core import ConfigService, PluginHandler, PluginManager
from vesk_core.exception import UnauthorizedException
from vesk_core.helpers.cache import RedisCacheService
from vesk_core.helpers.json import merge_dicts


async def planted() -> None:
    ConfigService.get_int(42)  # planted: arg-type
    port: int = ConfigService.get_int("PORT")  # planted: assignment
    PluginHandler()  # planted: abstract
    RedisCacheService("localhost")  # planted: call-arg
    UnauthorizedException().status  # planted: attr-defined
    merge_dicts({}, [])  # planted: arg-type
    registered: None = PluginManager().aregister_plugin  # planted: assignment
    PluginManager().get_plugin("x").name  # planted: union-attr
    await PluginManager().get_handlers()  # planted: misc
