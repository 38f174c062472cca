"""Ctrl-C stops a long walk of the JSON helpers at once, as it would stop the same loop in Python."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Builds its data, says so, then walks it; the signal comes from outside, as
# Ctrl-C does (a thread of the walking process could not run meanwhile). The
# child sets SIGINT's handler itself: started from a job that a
# non-interactive shell put in the background, it inherits SIGINT ignored, and
# Python then leaves it so.
WALK = """
import signal
import sys
from vesk_core.helpers.json import convert_keys_to_snake_case, filter_json, merge_dicts, to_dict

signal.signal(signal.SIGINT, signal.default_int_handler)

row = {"someKey": 1, "otherKey": [1, 2]}
record = {f"field{i}": {"inner": i} for i in range(10)}
nested = {f"k{i}": {"a": {"b": i}} for i in range(300_000)}
walks = {
    "convert_keys_to_snake_case": lambda: convert_keys_to_snake_case([row] * 600_000),
    "to_dict": lambda: to_dict([row] * 700_000),
    "filter_json": lambda: filter_json([record] * 400_000, [f"field{i}.inner" for i in range(10)]),
    "merge_dicts": lambda: merge_dicts(nested, nested),
}
walk = walks[sys.argv[1]]
print("walking", flush=True)
try:
    walk()
except KeyboardInterrupt:
    print("interrupted", flush=True)
else:
    print("finished", flush=True)
"""


@pytest.mark.parametrize("name", ["convert_keys_to_snake_case", "to_dict", "filter_json", "merge_dicts"])
def test_keyboard_interrupt_stops_a_long_walk(name):
    # Each walk takes well over half a second here; the signal comes 50 ms
    # in, and the interrupt must follow within a few thousand items.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(WALK), name],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        assert child.stdout.readline() == "walking\n"
        time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        signalled = time.monotonic()
        outcome = child.stdout.readline()
        latency = time.monotonic() - signalled
        child.communicate(timeout=120)
    finally:
        child.kill()
    assert outcome == "interrupted\n"
    assert latency < 0.3
