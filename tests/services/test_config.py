import collections.abc
import functools
import os
from unittest import mock

import pytest

import vesk_core
import vesk_core.services
from vesk_core.services import config
from vesk_core.services.config import ConfigService

KEY = "VESK_TEST_CONFIG_VALUE"


@pytest.fixture
def env(monkeypatch):
    def set_value(value):
        if value is None:
            monkeypatch.delenv(KEY, raising=False)
        else:
            monkeypatch.setenv(KEY, value)

    set_value(None)
    return set_value


@pytest.mark.parametrize(
    "value,expected",
    [
        ("true", True), ("TRUE", True), ("Yes", True), ("1", True), ("on", True),
        ("false", False), ("Off", False), ("NO", False), ("0", False),
        (" true", "default"), ("true ", "default"), ("2", "default"), ("y", "default"), ("", "default"),
    ],
)
def test_get_bool(env, value, expected):
    env(value)
    assert ConfigService.get_bool(KEY, "default") == expected


@pytest.mark.parametrize(
    "value,as_int,as_float",
    [
        (" 42 ", 42, 42.0), ("-1_000", -1000, -1000.0), ("3.5", 7, 3.5), ("1e3", 7, 1000.0),
        ("abc", 7, 7), ("", 7, 7), ("inf", 7, float("inf")),
    ],
)
def test_get_int_and_float(env, value, as_int, as_float):
    env(value)
    assert ConfigService.get_int(KEY, 7) == as_int
    assert ConfigService.get_float(KEY, 7) == as_float


def test_unset_variable_gives_the_default_object(env):
    marker = ["not", "copied"]
    for getter in (ConfigService.get_string, ConfigService.get_int, ConfigService.get_float, ConfigService.get_bool):
        assert getter(KEY) is None
        assert getter(KEY, marker) is marker
    assert ConfigService.get_list(KEY, default=marker) is marker


@pytest.mark.parametrize(
    "value,separator,expected",
    [
        ("a, b,,c ", ",", ["a", "b", "", "c"]),
        ("a,b; c", ";", ["a,b", "c"]),
        ("", ",", [""]),
        ("x::y", "::", ["x", "y"]),
    ],
)
def test_get_list(env, value, separator, expected):
    env(value)
    assert ConfigService.get_list(KEY, separator) == expected
    with pytest.raises(ValueError):
        ConfigService.get_list(KEY, "")


def test_empty_text_is_a_value_for_string_and_require(env):
    env("")
    assert ConfigService.get_string(KEY, "default") == ""
    assert ConfigService.require(KEY) == ""
    assert ConfigService.require_as(KEY, str) == ""


def test_require_unset_raises_without_cause(env):
    for call in (lambda: ConfigService.require(KEY), lambda: ConfigService.require_as(KEY, int),
                 lambda: ConfigService.require_as(KEY, bool)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == f"Required environment variable {KEY} is not set"
        assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "value,type_,expected",
    [("12", int, 12), ("2.5", float, 2.5), ("Yes", bool, True), ("off", bool, False), ("raw", str, "raw"),
     ("a,b", lambda text: text.split(","), ["a", "b"])],
)
def test_require_as_converts(env, value, type_, expected):
    env(value)
    assert ConfigService.require_as(KEY, type_) == expected


@pytest.mark.parametrize("value,type_,name", [("abc", int, "int"), ("", float, "float"), ("maybe", bool, "bool")])
def test_require_as_conversion_failure_is_chained(env, value, type_, name):
    env(value)
    with pytest.raises(ValueError) as info:
        ConfigService.require_as(KEY, type_)
    assert str(info.value) == f"Environment variable {KEY} cannot be converted to {name}"
    cause = info.value.__cause__
    assert isinstance(cause, ValueError)
    assert info.value.__suppress_context__
    if type_ is bool:
        assert cause.args == ()


def test_require_as_passes_other_errors_unchanged(env):
    env("x")

    def refuse(text):
        raise TypeError("not mine")

    with pytest.raises(TypeError, match="not mine"):
        ConfigService.require_as(KEY, refuse)


def test_reads_os_environ_through_the_module_global(env):
    fake = {KEY: "from patch"}
    with mock.patch.object(config.os, "environ", fake):
        assert ConfigService.get_string(KEY) == "from patch"
        fake[KEY] = "9"
        assert ConfigService.get_int(KEY) == 9
    with mock.patch.dict(os.environ, {KEY: "on"}):
        assert ConfigService.get_bool(KEY) is True
    assert ConfigService.get_bool(KEY) is None


def test_require_as_message_failure_keeps_the_conversion_error_as_context(env):
    env("abc")
    with pytest.raises(AttributeError, match="__name__") as info:
        ConfigService.require_as(KEY, functools.partial(int))
    context = info.value.__context__
    assert isinstance(context, ValueError) and "invalid literal for int()" in str(context)
    assert info.value.__cause__ is None and not info.value.__suppress_context__


class _OddBytes(bytes):
    def decode(self, *args):
        return "patched"


def _answering(original):
    """A get or __getitem__ that answers "patched" for KEY and asks `original` for any other key."""
    def patched(self, key, *default):
        return "patched" if key == KEY else original(self, key, *default)
    return patched


# Each patch makes os.environ.get(KEY) answer "patched" while the storage holds "stored".
ENVIRON_PATCHES = {
    "get on the object": lambda mp: mp.setattr(
        os.environ, "get", functools.partial(_answering(os._Environ.get), os.environ)),
    "get of the class": lambda mp: mp.setattr(os._Environ, "get", _answering(os._Environ.get)),
    "get of Mapping": lambda mp: mp.setattr(collections.abc.Mapping, "get", _answering(collections.abc.Mapping.get)),
    "__getitem__ of the class": lambda mp: mp.setattr(
        os._Environ, "__getitem__", _answering(os._Environ.__getitem__)),
    "encodekey on the object": lambda mp: (
        mp.setitem(os.environb, b"VESK_TEST_CONFIG_OTHER", b"patched"),
        mp.setattr(os.environ, "encodekey",
                   lambda key, encode=os.environ.encodekey: b"VESK_TEST_CONFIG_OTHER" if key == KEY else encode(key))),
    "decodevalue on the object": lambda mp: mp.setattr(
        os.environ, "decodevalue",
        lambda value, decode=os.environ.decodevalue: "patched" if value == b"stored" else decode(value)),
    "a stored bytes subclass": lambda mp: mp.setitem(os.environ._data, KEY.encode(), _OddBytes(b"stored")),
}


@pytest.mark.parametrize("patch", ENVIRON_PATCHES.values(), ids=ENVIRON_PATCHES.keys())
def test_patched_environment_reads_are_followed_and_undone(env, patch):
    env("stored")
    assert ConfigService.get_string(KEY) == "stored"  # the direct read, before any patch
    with pytest.MonkeyPatch.context() as mp:
        patch(mp)
        assert os.environ.get(KEY) == "patched"
        assert ConfigService.get_string(KEY) == "patched"
        assert ConfigService.get_string(KEY, "default") == "patched"
        assert ConfigService.require(KEY) == "patched"
        assert ConfigService.get_list(KEY) == ["patched"]
        assert ConfigService.get_bool(KEY, "default") == "default"
    assert ConfigService.get_string(KEY) == "stored"
    assert ConfigService.get_list(KEY) == ["stored"]


def test_require_as_calls_the_class_through_the_module_global(env, monkeypatch):
    class Stand(ConfigService):
        @staticmethod
        def require(key):
            return "17"

    monkeypatch.setattr(config, "ConfigService", Stand)
    assert ConfigService.require_as(KEY, int) == 17


def test_instance_and_class_calls_agree(env):
    env("a;b")
    service = ConfigService()
    assert service.get_list(KEY, ";") == ConfigService.get_list(KEY, ";") == ["a", "b"]
    assert service.get_string(KEY) == "a;b"


def test_module_surface():
    assert vesk_core.services.__all__ == ["ConfigService"]
    assert vesk_core.services.ConfigService is ConfigService
    assert vesk_core.ConfigService is ConfigService
    assert [name for name, member in vars(ConfigService).items() if isinstance(member, staticmethod)] == [
        "get_string", "get_int", "get_float", "get_bool", "get_list", "require", "require_as",
    ]
    assert config.U.__name__ == "U"
    assert config.Optional is __import__("typing").Optional
    assert str(ConfigService.require_as.__annotations__["type_"]) == "typing.Type[~U]"


@pytest.mark.parametrize("raw", [b"plain", "caf\u00e9 \u4e2d".encode(), b"\xff\xfeundecodable", b""])
def test_values_read_exactly_as_os_environ_gives_them(monkeypatch, raw):
    monkeypatch.setitem(os.environb, KEY.encode(), raw)
    assert ConfigService.get_string(KEY) == os.environ[KEY]
    assert ConfigService.require(KEY) == os.environ.get(KEY)
    monkeypatch.delitem(os.environb, KEY.encode())
    assert ConfigService.get_string(KEY, "gone") == "gone"


def test_non_text_keys_fail_as_os_environ_fails(env):
    with pytest.raises(TypeError, match="str expected, not int"):
        ConfigService.get_string(3)
