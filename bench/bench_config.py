"""ConfigService getters against plain-Python twins and the usual config readers.

Run by hand:  .venv/bin/python bench/bench_config.py
(peers: pip install environs python-decouple)
Prints the cost per call and how many times faster native is than each peer
(peer time / native time; below 1 it prints how many times slower). Every
peer is first checked to read the same value.
"""
import os
import sys

from vesk_core.services.config import ConfigService

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check_same, ratio, timed  # noqa: E402

os.environ["BENCH_STRING"] = "some-service-name"
os.environ["BENCH_INT"] = "8080"
os.environ["BENCH_BOOL"] = "Yes"

_TRUE = ("true", "yes", "1", "on")
_FALSE = ("false", "no", "0", "off")


class Plain:
    """The same reads written as plain Python."""

    @staticmethod
    def get_string(key, default=None):
        return os.environ.get(key, default)

    @staticmethod
    def get_int(key, default=None):
        value = os.environ.get(key)
        if value is None:
            return default
        try:
            return int(value)
        except ValueError:
            return default

    @staticmethod
    def get_bool(key, default=None):
        value = os.environ.get(key)
        if value is None:
            return default
        value = value.lower()
        if value in _TRUE:
            return True
        if value in _FALSE:
            return False
        return default


def peers():
    found = {}
    try:
        from environs import Env

        env = Env()
        found["environs"] = {
            "get_string": lambda: env.str("BENCH_STRING"),
            "get_int": lambda: env.int("BENCH_INT"),
            "get_bool": lambda: env.bool("BENCH_BOOL"),
        }
    except ImportError:
        print("environs not installed: skipped")
    try:
        from decouple import config

        found["python-decouple"] = {
            "get_string": lambda: config("BENCH_STRING"),
            "get_int": lambda: config("BENCH_INT", cast=int),
            "get_bool": lambda: config("BENCH_BOOL", cast=bool),
        }
    except ImportError:
        print("python-decouple not installed: skipped")
    return found


def main():
    calls = {
        "get_string": ("BENCH_STRING",),
        "get_int": ("BENCH_INT",),
        "get_bool": ("BENCH_BOOL",),
    }
    others = peers()
    print(f"{'getter':<12}{'native ns':>11}{'plain ns':>11}{'':>15}", end="")
    for name in others:
        print(f"{name + ' ns':>22}{'':>15}", end="")
    print()
    for getter, args in calls.items():
        native_fn = getattr(ConfigService, getter)
        plain_fn = getattr(Plain, getter)
        sides = [lambda: plain_fn(*args)] + [funcs[getter] for funcs in others.values()]
        for name, side in zip(["plain"] + list(others), sides):
            check_same(f"{getter} ({name})", side, lambda: native_fn(*args))
        native, *peer_times = (t.best * 1e9 for t in timed(lambda: native_fn(*args), *sides))
        print(f"{getter:<12}{native:>11.0f}{peer_times[0]:>11.0f}{ratio(peer_times[0], native):>15}", end="")
        for peer in peer_times[1:]:
            print(f"{peer:>22.0f}{ratio(peer, native):>15}", end="")
        print()


if __name__ == "__main__":
    main()
