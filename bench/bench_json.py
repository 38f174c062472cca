"""Side-by-side timings of vesk_core.helpers.json, run by hand.

    .venv/bin/python bench/bench_json.py [--quick] [--no-memory]

Each helper is timed against the same function written in plain Python and,
where one exists, against the comparable call of a peer library (pyhumps,
pydash, glom). Ratios say how many times faster vesk_core is than each peer (peer time /
vesk_core time; below 1 they say how many times slower). Before timing, each
peer is checked to compute the same result, except the library peers whose
results differ by design (noted where they are listed). The memory section runs a million calls of each helper and prints
the process's resident memory before and after, and the reference counts of
the inputs, which must not move.
"""

import datetime
import gc
import json
import os
import random
import re
import sys

import glom
import humps
import pydash
from pydantic import BaseModel

from vesk_core.helpers import json as vj

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check_same, fmt, ratio, target as verdict, timed  # noqa: E402


# ---------------------------------------------------------------------------
# The same helpers in plain Python.

def py_camel_to_snake_case(text):
    text = re.sub("(.)([A-Z][a-z]+)", r"\1_\2", text)
    return re.sub("([a-z0-9])([A-Z])", r"\1_\2", text).lower()


def py_convert_keys_to_snake_case(data):
    if isinstance(data, dict):
        return {py_camel_to_snake_case(k): py_convert_keys_to_snake_case(v) for k, v in data.items()}
    if isinstance(data, list):
        return [py_convert_keys_to_snake_case(i) for i in data]
    return data


def py_get_value(obj, key):
    if isinstance(obj, dict):
        return obj.get(key)
    return getattr(obj, key, None)


def py_has_value(obj, key):
    if isinstance(obj, dict):
        return key in obj
    return hasattr(obj, key)


def py_merge_dicts(d1, d2):
    result = d1.copy()
    for key, value in d2.items():
        if key in result and isinstance(result[key], dict) and isinstance(value, dict):
            result[key] = py_merge_dicts(result[key], value)
        else:
            result[key] = value
    return result


def py_get_value_by_path(data, path):
    current = data
    for key in path:
        if isinstance(current, dict):
            if key not in current:
                return None
            current = current[key]
        elif isinstance(current, list):
            collected = [item[key] for item in current if isinstance(item, dict) and key in item]
            current = collected or None
        else:
            return None
    return current


def py_set_value_by_path(target, path, value):
    current = target
    for key in path[:-1]:
        if key not in current:
            current[key] = {}
        current = current[key]
    current[path[-1]] = value


def py_to_dict(obj):
    if obj is None:
        return None
    if isinstance(obj, (str, int, float, bool)):
        return obj
    if isinstance(obj, (list, tuple)):
        return [py_to_dict(i) for i in obj]
    if isinstance(obj, dict):
        return {k: py_to_dict(v) for k, v in obj.items()}
    if isinstance(obj, datetime.datetime):
        return obj.isoformat()
    if isinstance(obj, BaseModel):
        return py_to_dict(obj.model_dump())
    if hasattr(obj, "__dict__") and obj.__dict__:
        return py_to_dict(obj.__dict__)
    return str(obj)


def py_filter_json(data, fields):
    if not fields:
        return data
    if isinstance(data, list):
        return [py_filter_json(item, fields) for item in data]
    if not (isinstance(data, dict) or hasattr(data, "__dict__")):
        return data
    result = {}
    for base in {f.split(".")[0] for f in fields}:
        if base in fields:
            value = py_get_value(data, base)
            if value is not None or py_has_value(data, base):
                result[base] = value
            continue
        related = [f for f in fields if f.startswith(base + ".")]
        value = py_get_value(data, base)
        if value is None and not py_has_value(data, base):
            continue
        if isinstance(value, list):
            kept = []
            for element in value:
                out = {}
                for field in related:
                    _py_apply(field, element, out)
                if out:
                    kept.append(out)
            if kept:
                result[base] = kept
        else:
            out = {}
            for field in related:
                _py_apply(field, value, out)
            if out:
                result[base] = out
    return result


def _py_apply(field, source, out):
    keys = field.split(".")[1:]
    current = source
    for key in keys[:-1]:
        if not py_has_value(current, key):
            return
        current = py_get_value(current, key)
    if not py_has_value(current, keys[-1]):
        return
    level = out
    for key in keys[:-1]:
        if key not in level:
            level[key] = {}
        level = level[key]
    level[keys[-1]] = py_get_value(current, keys[-1])


# ---------------------------------------------------------------------------
# Payloads.

rng = random.Random(7)
WORDS = ["user", "account", "street", "city", "order", "item", "price", "total", "created", "updated",
         "status", "payment", "method", "shipping", "address", "phone", "email", "first", "last", "name"]


def camel(n_words):
    words = rng.sample(WORDS, n_words)
    return words[0] + "".join(w.capitalize() for w in words[1:])


def record(i):
    return {
        "userId": i,
        "firstName": "Ann",
        "lastName": "Lee",
        "emailAddress": f"ann{i}@example.com",
        "phoneNumber": "+62 812 0000 0000",
        "accountStatus": "active",
        "createdAt": "2024-01-01T00:00:00",
        "updatedAt": "2024-02-01T00:00:00",
        "isVerified": True,
        "loginCount": i % 17,
        "preferredLanguage": "id",
        "homeAddress": {"streetName": "Jl. Sudirman", "cityName": "Jakarta", "postalCode": "10220",
                        "geoLocation": {"latValue": -6.2, "lngValue": 106.8}},
        "orderItems": [{"itemId": k, "unitPrice": 10.5, "itemName": "thing"} for k in range(3)],
        "paymentMethod": "card",
        "shippingMethod": "express",
        "totalPrice": 31.5,
        "APIKeyValue": "k",
        "lastLoginIP": "10.0.0.1",
        "marketingOptIn": False,
        "customerTier": "gold",
    }


RECORDS = [record(i) for i in range(1000)]


def document(target_bytes=10_000):
    def node(depth):
        if depth == 0:
            return rng.choice(["text value", 42, 3.5, True, None])
        kind = rng.random()
        if kind < 0.6:
            return {camel(rng.randint(2, 3)): node(depth - 1) for _ in range(rng.randint(2, 4))}
        if kind < 0.85:
            return [node(depth - 1) for _ in range(rng.randint(1, 3))]
        return node(0)

    doc = {}
    while len(json.dumps(doc)) < target_bytes:
        doc[camel(2) + str(len(doc))] = node(4)
    return doc


DOC = document()
KEYS = [k for r in RECORDS[:1] for k in r] + ["homeAddress", "geoLocation", "streetName", "orderItems"]
FILTER_FIELDS = ["userId", "homeAddress.cityName", "homeAddress.geoLocation.latValue", "orderItems.itemId",
                 "orderItems.unitPrice"]


class Profile:
    def __init__(self, i):
        self.name = f"user{i}"
        self.joined = datetime.datetime(2024, 1, 1, 12, 0, i % 60)
        self.tags = ("a", "b")


TO_DICT_RECORDS = [dict(r, joined=datetime.datetime(2024, 1, 1), profile=Profile(i), pair=(1, 2))
                   for i, r in enumerate(RECORDS)]
RECORD0 = RECORDS[0]
PATH = ["homeAddress", "geoLocation", "latValue"]
GLOM_LIST_SPEC = ("orderItems", ["unitPrice"])
LIST_PATH = ["orderItems", "unitPrice"]
DOTTED = "homeAddress.geoLocation.latValue"
BASE = {"service": {"name": "api", "limits": {"rps": 10, "burst": 20}, "hosts": ["a", "b"]}, "debug": False,
        "features": {k: True for k in WORDS[:10]}}
OVERRIDE = {"service": {"limits": {"rps": 50}, "hosts": ["c"]}, "debug": True,
            "features": {k: False for k in WORDS[5:12]}}


def overlay(value):
    """A changed copy of a document: most keys kept, half the leaves replaced."""
    if isinstance(value, dict):
        return {k: overlay(v) for k, v in value.items() if rng.random() < 0.7}
    return "changed" if rng.random() < 0.5 else value


DOC_OVERLAY = overlay(DOC)


# ---------------------------------------------------------------------------
# Timing.

def compare(title, ours, peers, target=None):
    """`ours` and each peer are statements over this module's globals; a peer
    is (name, statement) or (name, statement, check), where check is None
    for a library peer that does comparable work with a different result, or
    (peer probe, our probe) when the statements return nothing telling.
    `target`, when given, is the least ratio to the "python" peer."""
    namespace = globals()
    for name, stmt, *rest in peers:
        check = rest[0] if rest else (stmt, ours)
        if check is not None:
            check_same(f"{title}: {name}", *check, namespace=namespace)
    t_ours, *t_peers = (t.best for t in timed(ours, *(peer[1] for peer in peers), namespace=namespace))
    cells = [f"{name} {fmt(t)} ({ratio(t, t_ours, 1)})" for (name, *_), t in zip(peers, t_peers)]
    python = dict(zip((peer[0] for peer in peers), t_peers))["python"]
    note = f"   {verdict(python / t_ours, target, 0, 'python')}" if target else ""
    print(f"{title:<46} vesk {fmt(t_ours)} | " + " | ".join(cells) + note)


def set_into_new(setter):
    target = {}
    setter(target, PATH, 1)
    return target


def timings():
    print(f"payloads: document {len(json.dumps(DOC))} bytes of JSON, {len(RECORDS)} records of "
          f"{len(RECORDS[0])} fields, {len(KEYS)} keys\n")
    compare("camel_to_snake_case (per key)",
            "[vj.camel_to_snake_case(k) for k in KEYS]",
            [("python", "[py_camel_to_snake_case(k) for k in KEYS]"),
             ("humps.decamelize", "[humps.decamelize(k) for k in KEYS]")], 10)
    compare("convert_keys_to_snake_case (10 KB doc)",
            "vj.convert_keys_to_snake_case(DOC)",
            [("python", "py_convert_keys_to_snake_case(DOC)"),
             ("humps.decamelize", "humps.decamelize(DOC)")], 5)
    compare("convert_keys_to_snake_case (1000 records)",
            "vj.convert_keys_to_snake_case(RECORDS)",
            [("python", "py_convert_keys_to_snake_case(RECORDS)"),
             ("humps.decamelize", "humps.decamelize(RECORDS)")], 5)
    compare("get_value_by_path (3 keys)",
            "vj.get_value_by_path(RECORD0, PATH)",
            [("python", "py_get_value_by_path(RECORD0, PATH)"),
             ("pydash.get", "pydash.get(RECORD0, PATH)"),
             ("glom", "glom.glom(RECORD0, DOTTED)")])
    compare("get_value_by_path (through a list)",
            "vj.get_value_by_path(RECORD0, LIST_PATH)",
            [("python", "py_get_value_by_path(RECORD0, LIST_PATH)"),
             ("glom", "glom.glom(RECORD0, GLOM_LIST_SPEC)")])
    # The setters return nothing: what they leave in a new dict is compared.
    compare("set_value_by_path (3 keys, new branch)",
            "vj.set_value_by_path({}, PATH, 1)",
            [("python", "py_set_value_by_path({}, PATH, 1)",
              ("set_into_new(py_set_value_by_path)", "set_into_new(vj.set_value_by_path)")),
             ("pydash.set_", "pydash.set_({}, PATH, 1)",
              ("pydash.set_({}, PATH, 1)", "set_into_new(vj.set_value_by_path)"))])
    # pydash.merge merges lists item by item where merge_dicts replaces them.
    compare("merge_dicts (nested settings)",
            "vj.merge_dicts(BASE, OVERRIDE)",
            [("python", "py_merge_dicts(BASE, OVERRIDE)"),
             ("pydash.merge", "pydash.merge({}, BASE, OVERRIDE)", None)], 5)
    compare("merge_dicts (10 KB doc over a changed copy)",
            "vj.merge_dicts(DOC, DOC_OVERLAY)",
            [("python", "py_merge_dicts(DOC, DOC_OVERLAY)"),
             ("pydash.merge", "pydash.merge({}, DOC, DOC_OVERLAY)", None)], 5)
    compare("filter_json (1000 records, 5 fields)",
            "vj.filter_json(RECORDS, FILTER_FIELDS)",
            [("python", "py_filter_json(RECORDS, FILTER_FIELDS)")], 5)
    compare("to_dict (1000 records + objects)",
            "vj.to_dict(TO_DICT_RECORDS)",
            [("python", "py_to_dict(TO_DICT_RECORDS)")])


# ---------------------------------------------------------------------------
# Memory: a million calls of each helper leave the resident set flat.

def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def memory():
    small = record(1)
    base, override = BASE, OVERRIDE
    target = {}
    loop = []
    loop.append(loop)
    calls = [
        ("camel_to_snake_case", lambda: vj.camel_to_snake_case("getAPIKeyValue")),
        ("camel_to_snake_case (non-ASCII)", lambda: vj.camel_to_snake_case("ÉtatCivilX")),
        ("convert_keys_to_snake_case", lambda: vj.convert_keys_to_snake_case(small)),
        ("get_value", lambda: vj.get_value(small, "userId")),
        ("has_value", lambda: vj.has_value(small, "nope")),
        ("merge_dicts", lambda: vj.merge_dicts(base, override)),
        ("get_value_by_path", lambda: vj.get_value_by_path(small, LIST_PATH)),
        ("set_value_by_path", lambda: vj.set_value_by_path(target, PATH, 1)),
        ("to_dict", lambda: vj.to_dict(TO_DICT_RECORDS[1])),
        ("filter_json", lambda: vj.filter_json(small, FILTER_FIELDS)),
    ]
    errors = [
        ("camel_to_snake_case(5) -> TypeError", lambda: vj.camel_to_snake_case(5), TypeError),
        ("set_value_by_path into an int -> TypeError", lambda: vj.set_value_by_path({"a": 5}, ["a", "b"], 1),
         TypeError),
        ("filter_json(cycle) -> RecursionError", lambda: vj.filter_json(loop, ["a"]), RecursionError),
    ]
    n = 100_000 if "--quick" in sys.argv else 1_000_000
    watched = [small, base, override, target, loop, TO_DICT_RECORDS[1], FILTER_FIELDS, PATH, LIST_PATH]
    print(f"\nmemory: {n:,} calls each (errors: {n // 100:,}); resident KiB before -> after, refcounts")

    def run(label, fn, count, error=None):
        for _ in range(1000):  # warm up allocator pools and caches
            try:
                fn()
            except BaseException:
                pass
        gc.collect()
        refs = [sys.getrefcount(o) for o in watched]
        before = rss_kib()
        if error is None:
            for _ in range(count):
                fn()
        else:
            for _ in range(count):
                try:
                    fn()
                except error:
                    pass
        gc.collect()
        after = rss_kib()
        same = refs == [sys.getrefcount(o) for o in watched]
        flag = "ok" if same and after - before < 1024 else "CHECK"
        print(f"  {label:<46} {before:>8} -> {after:>8} ({after - before:+6} KiB) refs "
              f"{'unchanged' if same else 'CHANGED'}  {flag}")

    for label, fn in calls:
        run(label, fn, n)
    for label, fn, error in errors:
        run(label, fn, n // 100, error)


if __name__ == "__main__":
    timings()
    if "--no-memory" not in sys.argv:
        memory()
