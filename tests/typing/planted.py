"""Type errors planted on purpose: mypy must report each one, with the code
written beside it (a test of the checker and of the stubs, never run)."""

from vesk_core import ConfigService, PluginHandler, PluginManager
from vesk_core.exception import UnauthorizedException
from vesk_core.helpers.cache import RedisCacheService
from vesk_core.helpers.json import merge_dicts


async def planted() -> None:
    ConfigService.get_int(42)  # planted: call-overload
    port: int = ConfigService.get_int("PORT")  # planted: assignment
    debug: bool = ConfigService.get_bool("DEBUG", None)  # planted: assignment
    ConfigService.get_int("PORT", "8000")  # planted: call-overload
    ConfigService.get_list("HOSTS", default="a,b")  # planted: call-overload
    name: str = RedisCacheService(host="h", port=1).get("k")  # planted: assignment
    RedisCacheService(host="h", port=1).get("k").decode()  # planted: union-attr
    PluginHandler()  # planted: abstract
    RedisCacheService("localhost")  # planted: call-arg
    UnauthorizedException().status  # planted: attr-defined
    merge_dicts({}, [])  # planted: arg-type
    registered: None = PluginManager().aregister_plugin  # planted: assignment
    PluginManager().get_plugin("x").name  # planted: union-attr
    await PluginManager().get_handlers()  # planted: misc
