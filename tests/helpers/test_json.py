import datetime
import inspect
import re
import subprocess
import sys
import textwrap
import types
import typing

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from pydantic import BaseModel

import vesk_core.helpers.json as hj
from vesk_core.helpers.json import (
    camel_to_snake_case,
    convert_keys_to_snake_case,
    filter_json,
    get_value,
    get_value_by_path,
    has_value,
    merge_dicts,
    set_value_by_path,
    to_dict,
)


def test_module_surface():
    names = [n for n in vars(hj) if not n.startswith("_")]
    assert names == [
        "re", "datetime", "Any", "List", "BaseModel",
        "filter_json", "convert_keys_to_snake_case", "get_value", "has_value", "merge_dicts",
        "get_value_by_path", "set_value_by_path", "to_dict", "camel_to_snake_case",
    ]
    assert hj.datetime is datetime.datetime and hj.BaseModel is BaseModel
    any_, list_str = typing.Any, typing.List[str]
    assert hj.filter_json.__annotations__ == {"data": any_, "fields": list_str, "return": any_}
    assert hj.merge_dicts.__annotations__ == {"d1": dict, "d2": dict, "return": dict}
    assert hj.has_value.__annotations__ == {"obj": any_, "key": str, "return": bool}
    assert hj.set_value_by_path.__annotations__ == {
        "target": dict, "path": list_str, "value": any_, "return": None}
    assert hj.camel_to_snake_case.__annotations__ == {"text": str, "return": str}
    assert hj.to_dict.__module__ == "vesk_core.helpers.json"


@pytest.mark.parametrize("name,signature", [
    ("filter_json", "(data: Any, fields: List[str]) -> Any"),
    ("convert_keys_to_snake_case", "(data: Any) -> Any"),
    ("get_value", "(obj: Any, key: str) -> Any"),
    ("has_value", "(obj: Any, key: str) -> bool"),
    ("merge_dicts", "(d1: dict, d2: dict) -> dict"),
    ("get_value_by_path", "(data: Any, path: List[str]) -> Any"),
    ("set_value_by_path", "(target: dict, path: List[str], value: Any) -> None"),
    ("to_dict", "(obj: Any) -> Any"),
    ("camel_to_snake_case", "(text: str) -> str"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(hj, name))) == signature


CAMEL = [
    ("helloWorld", "hello_world"), ("APIResponse", "api_response"), ("IOStream", "io_stream"),
    ("HelloWorld", "hello_world"), ("userID", "user_id"), ("getAPIKeyValue", "get_api_key_value"),
    ("JSONData", "json_data"), ("version2Name", "version2_name"), ("already_snake", "already_snake"),
    ("already_Snake", "already__snake"), ("user-Name", "user-_name"), ("ABC", "abc"),
    ("ÉtatCivil", "état_civil"), ("userÉtat", "userétat"), ("", ""),
]


@pytest.mark.parametrize("text,expected", CAMEL)
def test_camel_to_snake_case_table(text, expected):
    assert camel_to_snake_case(text) == expected


def _by_regex(text):
    text = re.sub("(.)([A-Z][a-z]+)", r"\1_\2", text)
    return re.sub("([a-z0-9])([A-Z])", r"\1_\2", text).lower()


_camel_alphabet = st.one_of(
    st.sampled_from(list("aAbBcCxXyYzZ0129_-.\n\r ")),
    st.sampled_from(list("ÉéßİıΣσǅﬃ中😀")),
    st.characters(),
)


@settings(max_examples=1500, deadline=None)
@given(st.text(alphabet=_camel_alphabet, max_size=40))
def test_camel_to_snake_case_matches_the_substitutions(text):
    assert camel_to_snake_case(text) == _by_regex(text)


class Text(str):
    pass


def test_camel_to_snake_case_str_subclass_and_bad_input():
    for text in (Text("getAPIKey"), Text("plain")):
        result = camel_to_snake_case(text)
        assert type(result) is str and result == _by_regex(text)
    with pytest.raises(TypeError, match="expected string or bytes-like object, got 'int'"):
        camel_to_snake_case(5)
    with pytest.raises(TypeError, match="bytes-like"):
        camel_to_snake_case(b"aB")


def test_convert_keys_to_snake_case():
    assert convert_keys_to_snake_case({"userId": 1, "user_id": 2}) == {"user_id": 2}
    assert list(convert_keys_to_snake_case({"userId": 1, "x": 0, "user_id": 2})) == ["user_id", "x"]
    data = [{"firstName": {"lastName": "x"}}]
    assert convert_keys_to_snake_case(data) == [{"first_name": {"last_name": "x"}}]
    assert data == [{"firstName": {"lastName": "x"}}]
    inner = ({"aB": 1},)
    assert convert_keys_to_snake_case(inner) is inner
    leaf = object()
    assert convert_keys_to_snake_case({"k": leaf})["k"] is leaf
    for bad in ({1: "x"}, {"ok": [{1: "x"}]}):
        with pytest.raises(TypeError):
            convert_keys_to_snake_case(bad)


class Attrs:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class Failing:
    @property
    def boom(self):
        raise KeyError("boom")


def test_get_value_and_has_value():
    assert (get_value({"a": None}, "a"), has_value({"a": None}, "a")) == (None, True)
    assert (get_value({"a": None}, "b"), has_value({"a": None}, "b")) == (None, False)
    lst = [1]
    assert get_value(lst, "count") == lst.count
    assert (get_value(Attrs(x=1), "x"), has_value(Attrs(x=1), "y")) == (1, False)
    assert get_value(None, "x") is None and not has_value("text", "nope")
    with pytest.raises(TypeError):
        has_value([], 0)
    with pytest.raises(TypeError):
        get_value(Attrs(), 0)
    with pytest.raises(TypeError):
        get_value({}, [])
    with pytest.raises(KeyError):
        get_value(Failing(), "boom")
    with pytest.raises(KeyError):
        has_value(Failing(), "boom")


class Recording(dict):
    """A dict whose own protocol is visible to the helpers."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.calls = []

    def get(self, key, default=None):
        self.calls.append(("get", key))
        return "from-get"

    def __contains__(self, key):
        self.calls.append(("contains", key))
        return key == "yes"

    def copy(self):
        self.calls.append(("copy",))
        return {"copied": True}

    def items(self):
        self.calls.append(("items",))
        return [("fromItems", 1)]


def test_dict_subclass_protocol_is_honoured():
    r = Recording(a=1)
    assert get_value(r, "a") == "from-get"
    assert has_value(r, "yes") and not has_value(r, "a")
    assert merge_dicts(r, {"b": 2}) == {"copied": True, "b": 2}
    assert merge_dicts({"x": 0}, r) == {"x": 0, "fromItems": 1}
    assert convert_keys_to_snake_case(r) == {"from_items": 1}
    assert to_dict(r) == {"fromItems": 1}
    assert ("copy",) in r.calls and ("items",) in r.calls


class InstanceMethods(dict):
    """items and copy found on the instance, before the class."""

    def __init__(self, *a):
        super().__init__(*a)
        self.items = lambda: [("fromItems", 1)]
        self.copy = lambda: {"copied": True}


class Intercepting(dict):
    """items and copy supplied by __getattribute__."""

    def __getattribute__(self, name):
        if name == "items":
            return lambda: [("fromItems", 1)]
        if name == "copy":
            return lambda: {"copied": True}
        return super().__getattribute__(name)


@pytest.mark.parametrize("cls", [InstanceMethods, Intercepting])
def test_dict_subclass_methods_resolved_like_attributes(cls):
    d = cls({"aB": 2})
    assert convert_keys_to_snake_case(d) == {"from_items": 1}
    assert to_dict(d) == {"fromItems": 1}
    assert merge_dicts(d, d) == {"copied": True, "fromItems": 1}
    assert dict.__getitem__(d, "aB") == 2 and len(d) == 1


def test_plain_dict_subclass_takes_the_fast_path():
    class Sub(dict):
        pass

    s = Sub(aB={"cD": 1})
    assert convert_keys_to_snake_case(s) == {"a_b": {"c_d": 1}}
    assert type(merge_dicts(s, {})) is dict


@pytest.mark.parametrize("data,path,expected", [
    ({"a": [{"b": 1}, {"c": 2}, {"b": 3}, 4]}, ["a", "b"], [1, 3]),
    ({"a": []}, ["a", "b"], None),
    ({"a": [{"c": 1}]}, ["a", "b"], None),
    ({"a": [{"b": [{"c": 1}]}]}, ["a", "b", "c"], None),
    ({"a": None}, ["a"], None),
    ({"a": None}, ["a", "b"], None),
    ({"a": (1, 2)}, ["a", "b"], None),
    ({"a": {"b": {"c": 5}}}, ["a", "b", "c"], 5),
    ({"a": {"b": 1}}, "ab", 1),
    ({"a": 1}, ["a", "b"], None),
    ([{"a": 1}, {"a": 2}], ["a"], [1, 2]),
    ({1: {2: "x"}}, (1, 2), "x"),
])
def test_get_value_by_path(data, path, expected):
    assert get_value_by_path(data, path) == expected


def test_get_value_by_path_returns_data_objects():
    data = {"a": {"b": [1]}}
    assert get_value_by_path(data, []) is data
    assert get_value_by_path(data, ["a", "b"]) is data["a"]["b"]


@pytest.mark.parametrize("target,path,value,expected", [
    ({}, ["a", "b", "c"], 1, {"a": {"b": {"c": 1}}}),
    ({"a": {"x": 1}}, ["a", "b"], 2, {"a": {"x": 1, "b": 2}}),
    ({"a": {"b": 1}}, ["a", "b"], 3, {"a": {"b": 3}}),
    ({}, "ab", 1, {"a": {"b": 1}}),
    ({}, ("k",), None, {"k": None}),
])
def test_set_value_by_path(target, path, value, expected):
    assert set_value_by_path(target, path, value) is None
    assert target == expected


@pytest.mark.parametrize("target,path,error", [
    ({"a": 5}, ["a", "b"], TypeError),
    ({"a": 5}, ["a", "b", "c"], TypeError),
    ({"a": None}, ["a", "b"], TypeError),
    ({"a": [1]}, ["a", "b"], TypeError),
    ({"a": "s"}, ["a", "b"], TypeError),
    ({"a": 1}, [], IndexError),
    ({"a": 1}, "", IndexError),
])
def test_set_value_by_path_errors_leave_target_unchanged(target, path, error):
    before = repr(target)
    with pytest.raises(error):
        set_value_by_path(target, path, 2)
    assert repr(target) == before


def test_merge_dicts():
    d1 = {"a": {"x": 1, "y": 2}, "b": 1, "n": {"deep": 1}}
    d2 = {"a": {"y": 3, "z": 4}, "c": 5}
    merged = merge_dicts(d1, d2)
    assert merged == {"a": {"x": 1, "y": 3, "z": 4}, "b": 1, "n": {"deep": 1}, "c": 5}
    assert list(merged) == ["a", "b", "n", "c"]
    assert d1 == {"a": {"x": 1, "y": 2}, "b": 1, "n": {"deep": 1}}
    assert d2 == {"a": {"y": 3, "z": 4}, "c": 5}
    assert merged["n"] is d1["n"] and merged["a"] is not d1["a"]
    assert merge_dicts({"a": [1]}, {"a": [2]}) == {"a": [2]}
    inner = {"x": 1}
    assert merge_dicts({"a": 1}, {"a": inner})["a"] is inner
    assert merge_dicts({"a": {"x": 1}}, {"a": None}) == {"a": None}


@pytest.mark.parametrize("d1,d2,error", [
    (None, {}, AttributeError),
    ({}, [("a", 1)], AttributeError),
    ({}, None, AttributeError),
    (["x"], {"a": 1}, TypeError),
])
def test_merge_dicts_bad_arguments(d1, d2, error):
    with pytest.raises(error):
        merge_dicts(d1, d2)


class Model(BaseModel):
    name: str
    at: datetime.datetime


class Slots:
    __slots__ = ("x",)

    def __init__(self):
        self.x = 1

    def __str__(self):
        return "slots!"


class Empty:
    def __str__(self):
        return "empty!"


def test_to_dict():
    at = datetime.datetime(2024, 5, 6, 7, 8, 9)
    assert to_dict((1, (2, 3))) == [1, [2, 3]]
    for scalar in (True, 1.5, "text", None, 7):
        assert to_dict(scalar) is scalar
    assert to_dict({1: "x", "k": (1,)}) == {1: "x", "k": [1]}
    assert to_dict(at) == "2024-05-06T07:08:09"
    assert to_dict(datetime.date(2024, 5, 6)) == "2024-05-06"
    assert to_dict({1, 2}) == str({1, 2})
    assert to_dict(Empty()) == "empty!" and to_dict(Slots()) == "slots!"
    obj = Attrs(a=Attrs(b=(1,)), when=at)
    assert to_dict(obj) == {"a": {"b": [1]}, "when": "2024-05-06T07:08:09"}
    assert to_dict(Model(name="m", at=at)) == {"name": "m", "at": "2024-05-06T07:08:09"}


class Unprintable:
    __slots__ = ()

    def __str__(self):
        raise ValueError("no text")


def test_to_dict_lets_errors_through():
    with pytest.raises(ValueError, match="no text"):
        to_dict({"k": [Unprintable()]})


def test_to_dict_reads_module_globals_at_use(monkeypatch):
    class Stamp:
        def isoformat(self):
            return "stamped"

    monkeypatch.setattr(hj, "datetime", Stamp)
    assert to_dict([Stamp()]) == ["stamped"]


@pytest.mark.parametrize("name,replacement,call,expected", [
    ("get_value", lambda obj, key: key.upper(), lambda: filter_json({"a": 1}, ["a"]), {"a": "A"}),
    ("has_value", lambda obj, key: 1, lambda: filter_json({"a": {}}, ["a.b"]), {"a": {"b": None}}),
    ("filter_json", lambda data, fields: "F", lambda: filter_json([{"a": 1}, 2], ["a"]), ["F", "F"]),
    ("camel_to_snake_case", str.upper, lambda: convert_keys_to_snake_case({"aB": 1}), {"AB": 1}),
    ("convert_keys_to_snake_case", lambda data: "C",
     lambda: convert_keys_to_snake_case({"aB": {"cD": 1}}), {"a_b": "C"}),
    ("merge_dicts", lambda d1, d2: "M", lambda: merge_dicts({"a": {"x": 1}}, {"a": {}}), {"a": "M"}),
    ("to_dict", lambda obj: "T", lambda: to_dict([1, (2,)]), ["T", "T"]),
    ("re", types.SimpleNamespace(sub=lambda pattern, template, text: text + "!"),
     lambda: (camel_to_snake_case("aB"), convert_keys_to_snake_case({"aB": 1})), ("ab!!", {"ab!!": 1})),
])
def test_helpers_reach_each_other_through_module_globals(monkeypatch, name, replacement, call, expected):
    monkeypatch.setattr(hj, name, replacement)
    assert call() == expected


def _exclaim(pattern, template, text):
    return text + "!"


@pytest.mark.parametrize("target,name,replacement,call,patched,plain", [
    (re, "sub", _exclaim, lambda: camel_to_snake_case("aB"), "ab!!", "a_b"),
    (re, "sub", _exclaim, lambda: convert_keys_to_snake_case({"aB": 1}), {"ab!!": 1}, {"a_b": 1}),
    (hj, "re", types.SimpleNamespace(sub=_exclaim), lambda: camel_to_snake_case("aB"), "ab!!", "a_b"),
    (hj, "get_value", lambda obj, key: key.upper(), lambda: filter_json({"a": 1}, ["a"]), {"a": "A"}, {"a": 1}),
    (hj, "merge_dicts", lambda d1, d2: "M", lambda: merge_dicts({"a": {"x": 1}}, {"a": {}}), {"a": "M"},
     {"a": {"x": 1}}),
])
def test_patches_after_earlier_calls_take_over_at_once(monkeypatch, target, name, replacement, call, patched, plain):
    # The first call leaves the fast path's guard with an answer it may reuse;
    # a patch of the global, or of the library's own attribute, must void it.
    assert call() == plain
    monkeypatch.setattr(target, name, replacement)
    assert call() == patched
    monkeypatch.undo()
    assert call() == plain


_CYCLES = """
import sys, threading
sys.setrecursionlimit({limit})
from vesk_core.helpers.json import *

class Node:
    pass

def deep_dict(n):
    root = cur = {{}}
    for _ in range(n):
        cur["kK"] = {{}}
        cur = cur["kK"]
    return root

loop_list = []; loop_list.append(loop_list)
loop_dict = {{}}; loop_dict["aB"] = loop_dict
node = Node(); node.me = node
deep = deep_dict(300000)
deep_list = []
cur = deep_list
for _ in range(300000):
    cur.append([]); cur = cur[0]

cases = [
    lambda: filter_json(loop_list, ["a"]),
    lambda: filter_json(deep_list, ["a"]),
    lambda: convert_keys_to_snake_case(loop_dict),
    lambda: convert_keys_to_snake_case(deep),
    lambda: convert_keys_to_snake_case(loop_list),
    lambda: merge_dicts(loop_dict, loop_dict),
    lambda: merge_dicts(deep, deep),
    lambda: to_dict(loop_dict),
    lambda: to_dict(loop_list),
    lambda: to_dict(node),
    lambda: to_dict(deep),
]

def run():
    for case in cases:
        try:
            case()
        except RecursionError:
            continue
        raise SystemExit("no RecursionError")

run()
worker = threading.Thread(target=run)
worker.start(); worker.join()
print("survived")
"""


@pytest.mark.parametrize("limit", [1000, 1_000_000])
def test_cyclic_and_deep_input_raise_recursion_error(limit):
    script = textwrap.dedent(_CYCLES.format(limit=limit))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "survived"


def test_deep_but_finite_input_within_the_limit():
    data = cur = {}
    for _ in range(200):
        cur["aB"] = {}
        cur = cur["aB"]
    assert get_value_by_path(convert_keys_to_snake_case(data), ["a_b"] * 200) == {}
    assert merge_dicts(data, data) == data
