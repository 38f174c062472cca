"""Module files keep one spelling per operation, and their `// def` comments say what is declared.

Every file of src/vesk_core is scanned for the raw forms that have an engine spelling
(src/runtime/runtime.h, "One spelling per operation"); a hit fails with file:line and the
spelling to use. HOT_PATH lists the files allowed some raw forms, with the reason.
NOT_YET_CONVERTED lists the files still written in the older shapes: they are exempt
from the scan, and of their bodies only those taking their parameters by name must carry
a true `// def` comment. The list only ever shrinks.
"""
import pathlib
import re
import typing
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "src" / "vesk_core"
sys.path.insert(0, str(ROOT / "tools"))
import def_comments  # noqa: E402

# Raw form -> the spelling module files use instead.
RAW_FORMS = {
    r"\bPyNumber_Or\b": "vrt::or_none(x) for `X | None`",
    r"\b_Py[A-Za-z]": "an engine wrapper (vrt::type_lookup, vrt::getattr_or_null, vrt::function_str ...)",
    r"\bPyDict_New\(": "py::dict",
    r"\bPyList_New\(": "py::list",
    r"<\s*0\s*\)\s*vrt::throw_error": "a typed helper (vrt::compare, vrt::len, vrt::setitem, vrt::update ...) or vrt::ok",
    r"reinterpret_cast<PyObject\s*\*>\(\s*Py_TYPE": "vrt::type_of(obj) / vrt::none_type()",
    r"\bstatic\s+py::handle\s+type_of\(": "vrt::type_of(obj)",
    r"catch\s*\(\s*(const\s+)?py::error_already_set": "catch (...) { vrt::Error e = vrt::caught(T); ... }",
    r"raise_instance\(\s*vrt::call\(\s*a\.global\(": 'a.raise(VRT_ID(Name), "message")',
    r"\ba\[\d": "the body's named parameters",
    r"VRT_ID\(logging\)\)\s*,\s*VRT_ID\((debug|info|warning|error|critical|exception|log)\)":
        "vrt::log(a, VRT_ID(level), message), which names the function as the record's origin",
    r"VRT_ID\((makeRecord|findCaller|_log)\)": "vrt::log(a, VRT_ID(level), message): the engine makes the records",
}
C_API_FORMS = {r"\b_Py[A-Za-z]", r"\bPyDict_New\(", r"\bPyList_New\(", r"<\s*0\s*\)\s*vrt::throw_error"}

# File -> (raw forms it may use, why).
HOT_PATH = {
    "helpers/json.cpp": (
        {r"\b_Py[A-Za-z]"},
        "per-item walks over user data: the copies of dicts are made presized (_PyDict_NewPresized), "
        "measured by bench/bench_json.py",
    ),
}

# Files still in the older shapes; converting one removes it from here.
NOT_YET_CONVERTED: set = set()


def source_files():
    return sorted(p for p in PACKAGE.rglob("*") if p.suffix in (".cpp", ".h"))


def relative(path):
    return path.relative_to(PACKAGE).as_posix()


def code_lines(path):
    """(line number, text without its // comment) of each line."""
    for number, line in enumerate(path.read_text().split("\n"), 1):
        yield number, re.sub(r"//.*", "", line)


def test_the_lists_name_existing_files():
    names = {relative(p) for p in source_files()}
    assert set(HOT_PATH) <= names
    assert NOT_YET_CONVERTED <= names


def test_module_files_use_the_engine_spelling():
    hits = []
    for path in source_files():
        name = relative(path)
        if name in NOT_YET_CONVERTED:
            continue
        allowed = HOT_PATH.get(name, (set(), ""))[0]
        for number, line in code_lines(path):
            for pattern, instead in RAW_FORMS.items():
                if pattern not in allowed and re.search(pattern, line):
                    hits.append(f"src/vesk_core/{name}:{number}: {line.strip()}  -> use {instead}")
    assert not hits, "raw forms in module files:\n" + "\n".join(hits)


def test_def_comments_are_the_declared_signatures():
    problems = []
    for path in source_files():
        if path.suffix != ".cpp":
            continue
        only_named = relative(path) in NOT_YET_CONVERTED
        problems += def_comments.run([path], only_named=only_named)
    assert not problems, "run tools/def_comments.py --write:\n" + "\n".join(map(str, problems))


@pytest.mark.parametrize(
    "source, expected",
    [
        ("static py::object f(vrt::Args& a, py::handle self,\n    py::handle name) {", ["self", "name"]),
        ("static vrt::Coroutine f(vrt::Args a, py::handle self) {", ["self"]),
        ("static py::object f(vrt::Args& a) {", None),
    ],
)
def test_bodies_are_found_with_their_named_parameters(tmp_path, source, expected):
    path = tmp_path / "m.cpp"
    path.write_text(f"{source}\n}}\nvoid exec() {{ c.def(\"f\", {{.body = f}}); }}\n")
    (body,) = def_comments.find_bodies(path)
    assert (body.name, body.params) == ("f", expected)


def _plain(self, name: str, *rest: int, flag: "typing.Optional[int]" = None, **extra) -> None: ...


async def _long(self, first_parameter_with_a_long_name: typing.Dict[str, typing.List[pathlib.PurePosixPath]],
                second: typing.Optional[typing.Callable[[int], None]] = None) -> typing.Tuple[int, ...]: ...


@pytest.mark.parametrize(
    "function, expected",
    [
        (_plain, ["// def _plain(self, name: str, *rest: int, flag: 'typing.Optional[int]' = None, **extra) -> None"]),
        (
            _long,
            [
                "// async def _long(self, first_parameter_with_a_long_name: Dict[str, List[PurePosixPath]],",
                "//        second: Optional[Callable[[int], None]] = None) -> Tuple[int, ...]",
            ],
        ),
    ],
)
def test_def_comments_render_by_the_fixed_rule(function, expected):
    assert def_comments.render(function) == expected
