import copy
import json
import os
import subprocess
import sys

import pytest

from vesk_core.helpers.json import filter_json


class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def make_d():
    return {
        "id": 7,
        "note": None,
        "empty": [],
        "address": {"city": "X", "zip": 1, "geo": {"lat": 1, "lng": 2}},
        "tags": [{"k": "p", "v": 1}, {"k": "q"}, {"x": 0}, 5],
    }


@pytest.mark.parametrize("fields,expected", [
    (["id", "address.city", "address.geo.lat", "tags.v", "missing", "missing.x"],
     {"id": 7, "address": {"city": "X", "geo": {"lat": 1}}, "tags": [{"v": 1}]}),
    (["tags.k", "tags.v"], {"tags": [{"k": "p", "v": 1}, {"k": "q"}]}),
    (["address", "address.city"], {"address": make_d()["address"]}),
    (["address.geo.lat", "address.geo"], {"address": {"geo": {"lat": 1, "lng": 2}}}),
    (["address.geo", "address.geo.lat"], {"address": {"geo": {"lat": 1, "lng": 2}}}),
    (["note"], {"note": None}),
    (["note.x"], {}),
    (["empty"], {"empty": []}),
    (["empty.k"], {}),
    (["address.nothing.deeper"], {}),
    (["tags.none"], {}),
    (["note.__class__"], {"note": {"__class__": type(None)}}),
    (["id", "id", "address.zip", "address.zip"], {"id": 7, "address": {"zip": 1}}),
])
def test_worked_examples_over_a_dict(fields, expected):
    data = make_d()
    result = filter_json(data, fields)
    assert result == expected
    assert data == make_d()


def test_results_share_the_data_objects():
    data = make_d()
    assert filter_json(data, ["address", "address.city"])["address"] is data["address"]
    assert filter_json(data, ["address.geo.lat", "address.geo"])["address"]["geo"] is data["address"]["geo"]
    assert filter_json(data, ["empty"])["empty"] is data["empty"]
    out = filter_json(data, ["address.geo"])
    assert out["address"] is not data["address"]
    out["address"]["geo"]["lat"] = 99
    assert data["address"]["geo"]["lat"] == 99


@pytest.mark.parametrize("fields", [[], None])
@pytest.mark.parametrize("data", [make_d(), [1, {"a": 1}], 5])
def test_empty_fields_return_data_itself(data, fields):
    assert filter_json(data, fields) is data


def test_order_inside_a_base_follows_fields():
    data = {"a": {"x": 1, "y": 2, "z": 3}}
    assert list(filter_json(data, ["a.z", "a.x", "a.y"])["a"]) == ["z", "x", "y"]


WIDE = {name: {"x": i, "y": {"z": i}} for i, name in enumerate(
    ["zeta", "alpha", "mid", "omega", "beta", "kappa", "delta", "sigma", "tau", "rho", "eta", "pi"])}
WIDE_FIELDS = ["zeta.x", "alpha", "mid.y.z", "zeta.y.z", "omega", "alpha.x", "beta.x", "kappa", "missing",
               "delta.y.z", "sigma", "tau.x", "rho", "eta.y", "pi.x", "mid"]
WIDE_ORDER = ["zeta", "alpha", "mid", "omega", "beta", "kappa", "delta", "sigma", "tau", "rho", "eta", "pi"]


@pytest.mark.parametrize("data, fields, order", [
    (WIDE, WIDE_FIELDS, WIDE_ORDER),
    (Obj(**WIDE), WIDE_FIELDS, WIDE_ORDER),
    ({"b": {"x": 1}, "a": 2, "c": 3}, ["c", "b.x", "a", "b.x", "c"], ["c", "b", "a"]),
    ({"b": 1, "a": 2}, ["missing.x", "a", "b"], ["a", "b"]),
])
def test_keys_follow_the_first_appearance_of_their_base(data, fields, order):
    assert list(filter_json(data, fields)) == order
    assert [list(r) for r in filter_json([data, data], fields)] == [order, order]


def test_key_order_is_the_same_under_any_hash_seed():
    script = (
        "import json, sys\n"
        "from vesk_core.helpers.json import filter_json\n"
        "data, fields = json.loads(sys.stdin.read())\n"
        "print(json.dumps([filter_json(data, fields), filter_json([data], fields)]))\n"
    )
    texts = set()
    for seed in ("0", "1", "12345"):
        done = subprocess.run([sys.executable, "-c", script], input=json.dumps([WIDE, WIDE_FIELDS]),
                              capture_output=True, text=True, timeout=120,
                              env={**os.environ, "PYTHONHASHSEED": seed})
        assert done.returncode == 0, done.stderr
        texts.add(done.stdout)
    assert len(texts) == 1
    result, listed = json.loads(texts.pop())
    assert list(result) == WIDE_ORDER and list(listed[0]) == WIDE_ORDER


@pytest.mark.parametrize("data,fields,expected", [
    ([{"a": 1}, {"b": 2}, 3, [{"a": 4}]], ["a"], [{"a": 1}, {}, 3, [{"a": 4}]]),
    ({"a": {"b": None}}, ["a.b"], {"a": {"b": None}}),
    ({"a": {"b": [{"c": 1}]}}, ["a.b.c"], {}),
    ({"a": [[{"b": 1}]]}, ["a.b"], {}),
    ({"a": [{"b": {"c": 1, "x": 2}}, {"b": {"x": 3}}]}, ["a.b.c"], {"a": [{"b": {"c": 1}}]}),
    ({"a": 5}, ["a.real"], {"a": {"real": 5}}),
    ({"a": 1}, ["a", "a.b"], {"a": 1}),
    ({"ab": 1, "a": {"b": 2}}, ["ab", "a.b"], {"ab": 1, "a": {"b": 2}}),
    ({"a.b": 1}, ["a.b"], {}),
    ({"a": {"": 1}}, ["a."], {"a": {"": 1}}),
])
def test_more_inputs(data, fields, expected):
    assert filter_json(data, fields) == expected


@pytest.mark.parametrize("data", [5, (1, {"a": 1}), None, "text", {1}])
def test_values_without_entries_come_back_themselves(data):
    assert filter_json(data, ["a"]) is data


def test_objects_with_attributes():
    profile = Obj(email="e", phone=None)
    data = Obj(id=7, profile=profile, roles=[Obj(name="r1", level=1), Obj(name="r2")])
    assert filter_json(data, ["id", "profile.email", "profile.fax", "roles.name"]) == {
        "id": 7, "profile": {"email": "e"}, "roles": [{"name": "r1"}, {"name": "r2"}]}
    assert filter_json(data, ["profile.phone"]) == {"profile": {"phone": None}}
    assert filter_json([data], ["id"]) == [{"id": 7}]


class Box:
    """A value that has the attribute r and would accept item writes."""

    r = 1

    def __init__(self):
        self.writes = []

    def __contains__(self, key):
        return True

    def __getitem__(self, key):
        return self

    def __setitem__(self, key, value):
        self.writes.append((key, value))


@pytest.mark.parametrize("fields", [["a.b", "a.b.r"], ["a.b", "a.b.r.r"], ["a.b.r", "a.b"]])
def test_longer_field_through_a_stored_non_dict_never_writes_into_the_data(fields):
    box = Box()
    result = filter_json({"a": {"b": box}}, fields)
    assert result == {"a": {"b": box}} and result["a"]["b"] is box
    assert box.writes == []


def test_longer_field_through_a_stored_list_contributes_nothing():
    data = {"a": {"b": [1, 2]}}
    assert filter_json(data, ["a.b", "a.b.count"]) == {"a": {"b": [1, 2]}}
    assert data == {"a": {"b": [1, 2]}}


def test_longer_field_through_a_stored_dict_keeps_the_data_unchanged():
    data = {"p": {"q": {"r": 1, "s": {"t": 2}}}}
    before = copy.deepcopy(data)
    result = filter_json(data, ["p.q", "p.q.r", "p.q.s.t", "p.q.s.new"])
    assert result == {"p": {"q": data["p"]["q"]}} and result["p"]["q"] is data["p"]["q"]
    assert data == before


class Lookups(dict):
    def __init__(self, *a):
        super().__init__(*a)
        self.seen = []

    def get(self, key, default=None):
        self.seen.append(key)
        return super().get(key, default)


def test_fields_grouped_once_and_dict_subclass_read_through_get():
    records = [Lookups({"a": {"x": i}, "b": i}) for i in range(3)]
    assert filter_json(records, ["a.x", "b"]) == [{"a": {"x": i}, "b": i} for i in range(3)]
    assert all(sorted(r.seen) == ["a", "b"] for r in records)


class Failing:
    @property
    def bad(self):
        raise KeyError("bad")


def test_errors():
    with pytest.raises(AttributeError):
        filter_json({"a": 1}, [1])
    assert filter_json(5, [1]) == 5  # fields are not read for a scalar
    with pytest.raises(KeyError):
        filter_json(Failing(), ["bad"])
    with pytest.raises(KeyError):
        filter_json({"x": Failing()}, ["x.bad"])
