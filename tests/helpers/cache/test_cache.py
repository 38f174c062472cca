import inspect
import json
import subprocess
import sys
import typing

import pytest
import redis as redis_lib
from redis import RedisError

import vesk_core.helpers.cache as cache_pkg
import vesk_core.helpers.cache.redis as redis_mod
from vesk_core.helpers.cache import CacheService, RedisCacheService
from vesk_core.helpers.cache.interface import T as InterfaceT

MESSAGE = "Redis Connection requires at least a host and a port"
ENV = ("REDIS_HOST", "REDIS_PORT", "REDIS_DB", "REDIS_PASSWORD")


@pytest.fixture
def clean_env(monkeypatch):
    for name in ENV:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def server(redis_settings):
    client = redis_lib.Redis(**redis_settings, decode_responses=True)
    client.flushdb()
    yield client
    client.flushdb()
    client.close()


@pytest.fixture
def cache(clean_env, server, redis_settings):
    return RedisCacheService(**redis_settings)


def test_package_surface():
    assert cache_pkg.__all__ == ["CacheService", "RedisCacheService"]
    assert issubclass(RedisCacheService, CacheService) and CacheService.__bases__ == (object,)
    assert RedisCacheService.__module__ == "vesk_core.helpers.cache.redis"
    assert [n for n in vars(CacheService) if not n.startswith("__")] == ["build_key", "set", "get", "delete"]
    assert [n for n in vars(RedisCacheService) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "set", "get", "delete"]
    assert isinstance(InterfaceT, typing.TypeVar) and redis_mod.T is not InterfaceT
    assert str(inspect.signature(RedisCacheService.__init__)) == (
        "(self, *, host: str | None = None, port: int | None = None, db: int = 0, password: str | None = None)")
    assert str(inspect.signature(CacheService.set)) == "(self, key: str, value: str, ttl: int | None = None)"
    assert RedisCacheService.set.__annotations__["return"] is None
    assert CacheService.delete.__annotations__["return"] is None
    assert str(inspect.signature(RedisCacheService.get)) == (
        "(self, key: str, clazz: Optional[Type[~T]] = None) -> Optional[~T]")
    assert isinstance(vars(CacheService)["build_key"], staticmethod)


def test_importing_the_package_root_loads_no_cache_module():
    code = ("import sys, vesk_core, vesk_core.helpers as h; "
            "print(sorted(m for m in sys.modules if m.startswith('vesk_core.helpers') or m == 'redis'), "
            "[n for n in vars(h) if not n.startswith('__')]); "
            "import vesk_core.helpers.cache.interface; print('redis' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split("\n")[:2] == ["['vesk_core.helpers'] []", "True"]


@pytest.mark.parametrize("args,expected", [
    (("ns",), "ns"),
    (("ns", 42, "text"), "ns::42::text"),
    (("ns", None), "ns::None"),
    (("a::b", "c::d"), "a::b::c::d"),
])
def test_build_key(args, expected):
    assert CacheService.build_key(*args) == expected
    assert CacheService().build_key(*args) == expected


def test_build_key_non_text_namespace():
    ns = ("tuple",)
    assert CacheService.build_key(ns) is ns
    with pytest.raises(TypeError):
        CacheService.build_key(ns, 1)


def test_plain_interface_does_nothing():
    service = CacheService()
    assert service.set("k", "v", ttl=5) is None
    assert service.get("k", dict) is None
    assert service.delete("k") is None


class Recorder:
    def __init__(self, **kw):
        self.kw = kw


@pytest.fixture
def recorded(clean_env):
    clean_env.setattr(redis_mod, "ConnectionPool", Recorder)
    clean_env.setattr(redis_mod, "Redis", Recorder)
    return clean_env


@pytest.mark.parametrize("env,kwargs,pool", [
    ({"REDIS_HOST": "h", "REDIS_PORT": "7"}, {}, {"host": "h", "port": "7", "db": None, "password": None}),
    ({"REDIS_HOST": "h", "REDIS_PORT": "7", "REDIS_DB": "3", "REDIS_PASSWORD": "pw"}, {"db": 0},
     {"host": "h", "port": "7", "db": "3", "password": "pw"}),
    ({"REDIS_HOST": "h", "REDIS_PORT": "7"}, {"host": "", "port": 0},
     {"host": "h", "port": "7", "db": None, "password": None}),
    ({"REDIS_HOST": "h", "REDIS_PORT": "7", "REDIS_DB": "3"}, {"host": "x", "port": 9, "db": 2, "password": "p"},
     {"host": "x", "port": 9, "db": 2, "password": "p"}),
])
def test_construction_settings(recorded, env, kwargs, pool):
    for name, value in env.items():
        recorded.setenv(name, value)
    service = RedisCacheService(**kwargs)
    assert vars(service).keys() == {"client"}
    assert service.client.kw["connection_pool"].kw == pool
    assert service.client.kw["decode_responses"] is True


def test_environment_read_through_module_os(recorded):
    recorded.setattr(redis_mod.os, "getenv", lambda name: {"REDIS_HOST": "eh", "REDIS_PORT": "1"}.get(name))
    assert RedisCacheService().client.kw["connection_pool"].kw["host"] == "eh"


@pytest.mark.parametrize("env,kwargs", [
    ({}, {}),
    ({"REDIS_PORT": "6379"}, {}),
    ({"REDIS_HOST": "h"}, {}),
    ({"REDIS_HOST": "", "REDIS_PORT": "6379"}, {}),
    ({"REDIS_PORT": ""}, {"host": "h"}),
])
def test_construction_requires_host_and_port(recorded, env, kwargs):
    for name, value in env.items():
        recorded.setenv(name, value)
    with pytest.raises(RedisError, match=f"^{MESSAGE}$"):
        RedisCacheService(**kwargs)


def test_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        RedisCacheService("127.0.0.1", 6379)


def test_set_with_and_without_ttl(cache, server):
    assert cache.set("k:ttl", "v", ttl=100) is None
    assert 0 < server.ttl("k:ttl") <= 100
    assert cache.set("k:plain", "w") is None
    assert server.ttl("k:plain") == -1
    assert server.get("k:ttl") == "v" and server.get("k:plain") == "w"


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y


def test_get_with_and_without_clazz(cache, server):
    server.set("p", json.dumps({"x": 1, "y": [2]}))
    # The reply as the client delivers it (its pool decides the decoding).
    raw = cache.get("p")
    assert raw == cache.client.get("p") and raw in ('{"x": 1, "y": [2]}', b'{"x": 1, "y": [2]}')
    first, second = cache.get("p", Point), cache.get("p", Point)
    assert (first.x, first.y) == (1, [2]) and first is not second
    calls = []
    assert cache.get("missing", lambda **kw: calls.append(kw)) is None and calls == []
    assert cache.get("missing") is None


@pytest.mark.parametrize("stored,error", [
    ("not json", ValueError),
    ("", ValueError),
    ("[1, 2]", TypeError),
    ('{"x": 1, "z": 2}', TypeError),
])
def test_get_with_clazz_errors_keep_the_value(cache, server, stored, error):
    server.set("bad", stored)
    with pytest.raises(error):
        cache.get("bad", Point)
    assert server.get("bad") == stored
    assert cache.get("bad") == cache.client.get("bad")


def test_delete(cache, server):
    server.set("gone", "1")
    assert cache.delete("gone") is None and server.exists("gone") == 0
    assert cache.delete("gone") is None


def test_client_errors_propagate(clean_env):
    service = RedisCacheService(host="127.0.0.1", port=1)
    with pytest.raises(RedisError):
        service.get("k")
