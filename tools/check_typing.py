#!/usr/bin/env python3
"""Type-checks code that uses the package, against its stubs as installed.

- examples/main.py, examples/fastapi_app.py and tests/typing/sample.py must
  pass ``mypy --strict``;
- tests/typing/planted.py must get exactly the errors planted in it: one on
  every line that ends with ``# planted: <error code>``, and no other.

    python tools/check_typing.py [--stubs DIR]

``--stubs DIR`` puts DIR on the checker's path ahead of the installed
package, as a site directory (for a build that is not installed).
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CLEAN = ["examples/main.py", "examples/fastapi_app.py", "tests/typing/sample.py"]
PLANTED = "tests/typing/planted.py"
ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: (?P<message>.*?)(?:  \[(?P<code>[a-z-]+)\])?$")
MARK = re.compile(r"#\s*planted:\s*(?P<code>[a-z-]+)\s*$")


def mypy(files: list[str], cache: str, stubs: Path | None) -> list[tuple[str, int, str, str]]:
    env = dict(os.environ)
    if stubs is not None:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), str(stubs)) if p)
    command = [sys.executable, "-m", "mypy", "--strict", "--show-error-codes", "--no-error-summary",
               "--no-pretty", "--cache-dir", cache, *files]
    done = subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True)
    if done.returncode not in (0, 1):
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(f"mypy failed to run (exit {done.returncode})")
    errors = []
    for line in done.stdout.splitlines():
        found = ERROR.match(line)
        if found:
            errors.append((found["file"], int(found["line"]), found["code"] or "", line))
    return errors


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stubs", type=Path, help="a folder holding vesk_core/*.pyi to check against")
    args = parser.parse_args(argv)
    stubs = args.stubs.resolve() if args.stubs else None
    failed = False
    with tempfile.TemporaryDirectory() as cache:
        errors = mypy(CLEAN, cache, stubs)
        for _, _, _, text in errors:
            print(text, file=sys.stderr)
        if errors:
            print(f"mypy --strict: {len(errors)} errors in {', '.join(CLEAN)}", file=sys.stderr)
            failed = True
        else:
            print(f"mypy --strict: no errors in {', '.join(CLEAN)}")

        expected = set()
        for number, line in enumerate((ROOT / PLANTED).read_text().splitlines(), 1):
            mark = MARK.search(line)
            if mark:
                expected.add((number, mark["code"]))
        reported = {(line, code) for file, line, code, _ in mypy([PLANTED], cache, stubs)
                    if Path(file) == Path(PLANTED)}
        for line, code in sorted(expected - reported):
            print(f"{PLANTED}:{line}: planted error [{code}] was not reported", file=sys.stderr)
        for line, code in sorted(reported - expected):
            print(f"{PLANTED}:{line}: unexpected error [{code}]", file=sys.stderr)
        if expected != reported or not expected:
            failed = True
        else:
            print(f"mypy --strict: all {len(expected)} planted errors reported in {PLANTED}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
