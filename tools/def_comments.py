"""The `// def ...` comment over each C++ body of a module file, made from the
declared function and checked against it.

A body is a function of src/vesk_core/**.cpp returning `py::object` or
`vrt::Coroutine` whose first parameter is `vrt::Args` and which the file
hands to a declaration (`.body = X` or `.coroutine = X`). Its name says what
it defines (src/runtime/runtime.h): a module-level function is named after
the function (`delete_` for a C++ keyword), a method `ClassName_method`. The
module is the one the file serves (src/vesk_core/a/b.cpp is vesk_core.a.b,
a/__init__.cpp is vesk_core.a).

The comment is the signature inspect.signature gives for the declared
function, in this fixed form:

- `def name(params) -> returns`, or `async def` for a coroutine function;
- each annotation as inspect.formatannotation shows it, then every dotted
  module prefix removed (`typing.List` -> `List`, `vesk_core.plugin.plugin.Plugin`
  -> `Plugin`), `NoneType` -> `None`, a TypeVar's `~T` -> `T`; string
  annotations keep their quotes;
- defaults as their repr;
- lines of at most 120 columns, broken after a parameter's comma or before
  `->`; continuation lines are `//` followed by 8 spaces.

The comment is the last lines of the comment block right above the body,
starting at the line that starts `// def ` or `// async def `.

A body that takes its parameters by name (`vrt::Args& a, py::handle self,
py::handle name`) must name them as declared (a trailing `_` is allowed for
C++ keywords); a body without parameters is `vrt::Args& a` alone.
A body of a function made at call time (its declaration's qualname has
`<locals>`) is not looked up, and neither is a body without parameters whose name
does not follow the scheme.

Usage (with the built package importable):
    python tools/def_comments.py --check [files...]   lists every comment that is wrong or missing
    python tools/def_comments.py --write [files...]   rewrites them
Without files, every module file of the package. `--only-named` checks or
writes only the bodies that take their parameters by name.
"""
from __future__ import annotations

import argparse
import dataclasses
import importlib
import inspect
import pathlib
import re
import sys
from typing import Any, Iterable, List, Optional

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE_DIR = ROOT / "src" / "vesk_core"
WIDTH = 120
FIRST = "// "
CONTINUATION = "//" + " " * 8

_BODY = re.compile(
    r"^(?:static\s+)?(?P<returns>py::object|vrt::Coroutine)\s+(?P<name>\w+)\s*\(\s*"
    r"(?:const\s+)?vrt::Args\s*&?\s*\w*\s*(?P<rest>(?:,\s*py::handle\s+\w+\s*)*)\)\s*\{",
    re.MULTILINE,
)
_REFERENCE = re.compile(r"\.(?:body|coroutine)\s*=\s*(\w+)")
_PREFIX = re.compile(r"\b(?:[A-Za-z_]\w*\.)+(?=[A-Za-z_]\w*)")


@dataclasses.dataclass
class Body:
    path: pathlib.Path
    name: str
    line: int  # 0-based index of the line the body's definition starts on
    params: Optional[List[str]]  # named parameters; None for a body that takes none


@dataclasses.dataclass
class Problem:
    path: pathlib.Path
    line: int
    message: str

    def __str__(self) -> str:
        return f"{self.path.relative_to(ROOT)}:{self.line + 1}: {self.message}"


def module_name(path: pathlib.Path) -> str:
    parts = list(path.relative_to(PACKAGE_DIR.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def find_bodies(path: pathlib.Path) -> List[Body]:
    text = path.read_text()
    referenced = set(_REFERENCE.findall(text))
    bodies = []
    for match in _BODY.finditer(text):
        if match.group("name") not in referenced:
            continue
        rest = match.group("rest")
        params = re.findall(r"py::handle\s+(\w+)", rest) if rest.strip() else None
        bodies.append(Body(path, match.group("name"), text.count("\n", 0, match.start()), params))
    return bodies


def _unwrap(obj: Any) -> Any:
    if isinstance(obj, (staticmethod, classmethod)):
        return obj.__func__
    if isinstance(obj, property):
        return obj.fget
    return obj


def resolve(module: Any, body_name: str) -> Any:
    """The declared function a body's name stands for, or None."""
    name = body_name[:-1] if body_name.endswith("_") and not body_name.endswith("__") else body_name
    for candidate in (body_name, name):
        f = module.__dict__.get(candidate)
        if callable(f) and not inspect.isclass(f):
            return f
    for i, ch in enumerate(body_name):
        if ch != "_" or i == 0:
            continue
        cls = module.__dict__.get(body_name[:i])
        if not inspect.isclass(cls):
            continue
        method = body_name[i + 1:]
        for candidate in (method, method[:-1] if method.endswith("_") and not method.endswith("__") else None):
            if candidate and candidate in cls.__dict__:
                return _unwrap(cls.__dict__[candidate])
    return None


def show_annotation(annotation: Any) -> str:
    if isinstance(annotation, str):
        return repr(annotation)
    text = inspect.formatannotation(annotation)
    text = _PREFIX.sub("", text)
    text = re.sub(r"\bNoneType\b", "None", text)
    return re.sub(r"~(\w)", r"\1", text)


def render_parts(f: Any) -> List[str]:
    """The comment's text cut where it may be wrapped."""
    sig = inspect.signature(f)
    pieces: List[str] = []
    seen_star = False
    previous_kind = None
    for p in sig.parameters.values():
        if previous_kind == p.POSITIONAL_ONLY and p.kind != p.POSITIONAL_ONLY:
            pieces.append("/")
        if p.kind == p.KEYWORD_ONLY and not seen_star:
            pieces.append("*")
            seen_star = True
        text = p.name
        if p.kind == p.VAR_POSITIONAL:
            text, seen_star = "*" + text, True
        elif p.kind == p.VAR_KEYWORD:
            text = "**" + text
        if p.annotation is not p.empty:
            text += ": " + show_annotation(p.annotation)
        if p.default is not p.empty:
            text += (" = " if p.annotation is not p.empty else "=") + repr(p.default)
        pieces.append(text)
        previous_kind = p.kind
    if previous_kind == inspect.Parameter.POSITIONAL_ONLY:
        pieces.append("/")
    keyword = "async def" if inspect.iscoroutinefunction(f) else "def"
    parts = [f"{keyword} {f.__name__}("]
    for i, piece in enumerate(pieces):
        parts.append(piece + (", " if i + 1 < len(pieces) else ")"))
    if not pieces:
        parts[0] += ")"
    if sig.return_annotation is not sig.empty:
        parts.append(" -> " + show_annotation(sig.return_annotation))
    return parts


def render(f: Any) -> List[str]:
    """The comment's lines."""
    lines: List[str] = []
    current = FIRST
    for part in render_parts(f):
        if current.strip() not in ("//", "") and len(current.rstrip() + part.rstrip()) > WIDTH:
            lines.append(current.rstrip())
            current = CONTINUATION + part.lstrip()
        else:
            current += part
    lines.append(current.rstrip())
    return lines


def comment_span(lines: List[str], line: int) -> tuple:
    """(start, end) of the def comment right above `line` (empty when none)."""
    top = line
    while top > 0 and lines[top - 1].lstrip().startswith("//"):
        top -= 1
    for i in range(top, line):
        stripped = lines[i].strip()
        if stripped.startswith("// def ") or stripped.startswith("// async def "):
            return i, line
    return line, line


def declared_names(f: Any) -> List[str]:
    """The bound slots' names in Args order."""
    params = list(inspect.signature(f).parameters.values())
    kind = inspect.Parameter
    order = [p for p in params if p.kind in (kind.POSITIONAL_ONLY, kind.POSITIONAL_OR_KEYWORD)]
    order += [p for p in params if p.kind == kind.KEYWORD_ONLY]
    order += [p for p in params if p.kind == kind.VAR_POSITIONAL]
    order += [p for p in params if p.kind == kind.VAR_KEYWORD]
    return [p.name for p in order]


def process(path: pathlib.Path, write: bool, only_named: bool) -> List[Problem]:
    problems: List[Problem] = []
    bodies = [b for b in find_bodies(path) if b.params is not None or not only_named]
    if not bodies:
        return problems
    module = importlib.import_module(module_name(path))
    text = path.read_text()
    lines = text.split("\n")
    # Bottom-up, so that rewriting one comment does not move the ones above.
    for body in sorted(bodies, key=lambda b: -b.line):
        f = resolve(module, body.name)
        if f is None:
            # A function made at call time (`.qualname = "...<locals>.name"`)
            # cannot be looked up from the module; an older-form body whose
            # name does not follow the scheme is left to its conversion.
            if body.params is None or f'<locals>.{body.name}"' in text:
                continue
            problems.append(Problem(path, body.line, f"{body.name}: no declared function of {module.__name__} "
                                                     "by this name (ClassName_method or function)"))
            continue
        if body.params is not None:
            names = declared_names(f)
            cxx = [n[:-1] if n.endswith("_") and n[:-1] in names else n for n in body.params]
            if cxx != names:
                problems.append(Problem(path, body.line, f"{body.name}: parameters ({', '.join(body.params)}) "
                                                         f"but the declaration binds ({', '.join(names)})"))
        wanted = render(f)
        start, end = comment_span(lines, body.line)
        if lines[start:end] == wanted:
            continue
        if write:
            lines[start:end] = wanted
        else:
            what = "missing" if start == end else "differs"
            problems.append(Problem(path, body.line, f"{body.name}: def comment {what}; expected:\n  "
                                                     + "\n  ".join(wanted)))
    if write:
        path.write_text("\n".join(lines))
    return problems


def module_files() -> List[pathlib.Path]:
    return sorted(PACKAGE_DIR.rglob("*.cpp"))


def run(paths: Iterable[pathlib.Path], write: bool = False, only_named: bool = False) -> List[Problem]:
    problems: List[Problem] = []
    for path in paths:
        problems += process(pathlib.Path(path).resolve(), write, only_named)
    return problems


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--write", action="store_true")
    parser.add_argument("--only-named", action="store_true")
    parser.add_argument("files", nargs="*", type=pathlib.Path)
    args = parser.parse_args(argv)
    problems = run(args.files or module_files(), write=args.write, only_named=args.only_named)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
