"""ConfigService getters against plain-Python twins and the usual config readers.

Run by hand:  .venv/bin/python bench/bench_config.py
(peers: pip install environs python-decouple)
Prints the cost per call and how many times faster native is than each peer
(peer time / native time; above 1: native is faster).
"""
import os
import timeit

from vesk_core.services.config import ConfigService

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


def per_call(fn, number=200_000, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e9


def main():
    calls = {
        "get_string": ("BENCH_STRING",),
        "get_int": ("BENCH_INT",),
        "get_bool": ("BENCH_BOOL",),
    }
    others = peers()
    print(f"{'getter':<12}{'native ns':>11}{'plain ns':>11}{'x faster':>9}", end="")
    for name in others:
        print(f"{name + ' ns':>22}{'x faster':>9}", end="")
    print()
    for getter, args in calls.items():
        native_fn = getattr(ConfigService, getter)
        plain_fn = getattr(Plain, getter)
        assert native_fn(*args) == plain_fn(*args)
        native = per_call(lambda: native_fn(*args))
        plain = per_call(lambda: plain_fn(*args))
        print(f"{getter:<12}{native:>11.0f}{plain:>11.0f}{plain / native:>9.2f}", end="")
        for funcs in others.values():
            peer = per_call(funcs[getter], number=50_000)
            print(f"{peer:>22.0f}{peer / native:>9.2f}", end="")
        print()


if __name__ == "__main__":
    main()
