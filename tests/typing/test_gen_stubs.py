"""The stub generator (tools/gen_stubs.py) on a small package of its own,
written for the test with the kinds of definitions the package's modules
make; stubtest must find the stubs true to it."""

import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

SAMPLE = {
    "__init__.py": '''
        """A sample package."""
        from sample_pkg.models import Record, Status
        from sample_pkg.services import Service
        __all__ = ["Record", "Service", "Status"]
    ''',
    "models.py": '''
        """Records and table mappings."""
        import enum
        from datetime import datetime
        from typing import Optional
        from uuid import UUID
        import sqlalchemy as sa
        from sqlalchemy import orm
        from pydantic import BaseModel, ConfigDict, Field

        Base = orm.declarative_base()

        class Status(enum.Enum):
            ACTIVE = "active"
            GONE = "gone"

        class Record(BaseModel):
            """A record."""
            model_config = ConfigDict(from_attributes=True)
            id: UUID
            name: str
            seen: Optional[datetime] = Field(default=None)
            tags: list[str] = []

        class DBOwner(Base):
            __tablename__ = "owners"
            id = sa.Column("id", sa.Integer, primary_key=True)
            things = orm.relationship("DBThing", back_populates="owner")

        class DBThing(Base):
            __tablename__ = "things"
            id = sa.Column("id", sa.UUID(as_uuid=True), primary_key=True)
            label = sa.Column("label", sa.String, nullable=False)
            names = sa.Column("names", sa.ARRAY(sa.String))
            owner_id = sa.Column("owner_id", sa.Integer, sa.ForeignKey("owners.id"))
            owner = orm.relationship("DBOwner", back_populates="things")
    ''',
    "services.py": '''
        import logging
        import re
        from abc import ABC, abstractmethod
        from typing import Any, Callable, ClassVar, Generic, Optional, TypeVar, Union
        from sample_pkg.models import Record, Status

        T = TypeVar("T", bound="Record")
        K = TypeVar("K", str, bytes)
        Handler = Callable[[Record], None]
        logger = logging.getLogger(__name__)
        PATTERNS = [re.compile(r"\\d+"), re.compile(r"[a-z]+")]
        LIMIT: int = 10

        class Base(ABC, Generic[T]):
            registry: ClassVar[dict[str, int]] = {}
            label: str = None

            class Options:
                verbose = False

            @abstractmethod
            def fetch(self, key: "Status") -> T: ...

            @classmethod
            def create(cls, *items: T, strict: bool = False) -> "Base[T]":
                raise NotImplementedError

            @staticmethod
            def parse(text: str, /, base: int = 10) -> int:
                return int(text, base)

            @property
            def size(self) -> int:
                return 0

            @size.setter
            def size(self, value: int) -> None:
                pass

        class Service(Base[Record]):
            """Serves records."""
            def __init__(self, handler: Handler = None, extra: list[Any] = ()):
                self.handler = handler

            def fetch(self, key: Status) -> Record:
                raise KeyError(key)

            async def load(self, key: Union[str, K]) -> "list[Record]":
                return []

            def untyped(self, value, *args, **kwargs):
                return value

            def _private(self) -> None:
                pass

        def helper(first: int, *, second: "Optional[str]" = None) -> None:
            pass

        def describe(record: Record, fields: list[str] = ()) -> "list[str]":
            """Names the fields of a record."""
            return list(fields)

        class Checked(ABC):
            """Checked at run time."""
    ''',
}


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_stubs", ROOT / "tools" / "gen_stubs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    base = tmp_path_factory.mktemp("sample")
    package = base / "src" / "sample_pkg"
    package.mkdir(parents=True)
    for name, text in SAMPLE.items():
        (package / name).write_text(textwrap.dedent(text).lstrip())
    out = base / "stubs"
    script = (
        "import sys; sys.path.insert(0, sys.argv[1]); sys.path.insert(0, sys.argv[2]);"
        "import gen_stubs; sys.exit(gen_stubs.main(['--package', 'sample_pkg', '--out', sys.argv[3]]))"
    )
    subprocess.run([sys.executable, "-c", script, str(base / "src"), str(ROOT / "tools"), str(out)], check=True)
    return base, {p.relative_to(out).as_posix(): p.read_text() for p in out.rglob("*") if p.is_file()}


def test_one_stub_per_module_and_py_typed(generated):
    _, files = generated
    assert sorted(files) == [
        "sample_pkg/__init__.pyi",
        "sample_pkg/models.pyi",
        "sample_pkg/py.typed",
        "sample_pkg/services.pyi",
    ]


@pytest.mark.parametrize(
    "path, line",
    [
        ("__init__.pyi", "from sample_pkg.models import Record as Record, Status as Status"),
        ("__init__.pyi", "__all__ = ['Record', 'Service', 'Status']"),
        ("models.pyi", "Base: Any"),
        ("models.pyi", "    seen: Optional[datetime] = ..."),
        ("models.pyi", "    tags: list[str] = ..."),
        ("models.pyi", "    name: str"),
        ("models.pyi", "    ACTIVE = 'active'"),
        ("models.pyi", "class DBThing(Base, metaclass=DeclarativeMeta):"),
        ("models.pyi", "class Status(Enum):\n    ACTIVE = 'active'\n    GONE = 'gone'\n\n"),
        ("models.pyi", "    label: Mapped[str]"),
        ("models.pyi", "    names: Mapped[list[str] | None]"),
        ("models.pyi", "    owner: Mapped[DBOwner | None]"),
        ("models.pyi", "    things: Mapped[list[DBThing]]"),
        ("services.pyi", "T = TypeVar('T', bound=Record)"),
        ("services.pyi", "K = TypeVar('K', str, bytes)"),
        ("services.pyi", "Handler = Callable[[Record], None]"),
        ("services.pyi", "logger: Logger"),
        ("services.pyi", "PATTERNS: list[Pattern[str]]"),
        ("services.pyi", "LIMIT: int"),
        ("services.pyi", "class Base(ABC, Generic[T]):"),
        ("services.pyi", "    registry: ClassVar[dict[str, int]]"),
        ("services.pyi", "    label: str | None"),
        ("services.pyi", "    class Options:"),
        ("services.pyi", "        verbose: bool"),
        ("services.pyi", "    @abstractmethod\n    def fetch(self, key: Status) -> T: ..."),
        ("services.pyi", "    @classmethod\n    def create(cls, *items: T, strict: bool = ...) -> Base[T]: ..."),
        ("services.pyi", "    @staticmethod\n    def parse(text: str, /, base: int = ...) -> int: ..."),
        ("services.pyi", "    @property\n    def size(self) -> int: ..."),
        ("services.pyi", "    @size.setter\n    def size(self, value: int) -> None: ..."),
        ("services.pyi", "class Service(Base[Record]):"),
        ("services.pyi", "    def __init__(self, handler: Callable[[Record], None] | None = ..., extra: list[Any] | tuple = ...) -> None: ..."),
        ("services.pyi", "    async def load(self, key: Union[str, K]) -> list[Record]: ..."),
        ("services.pyi", "    def untyped(self, value, *args, **kwargs): ..."),
        ("services.pyi", "def helper(first: int, *, second: Optional[str] = ...) -> None: ..."),
    ],
)
def test_stub_text(generated, path, line):
    _, files = generated
    assert line in files[f"sample_pkg/{path}"]


def test_private_names_are_left_out(generated):
    _, files = generated
    assert "_private" not in files["sample_pkg/services.pyi"]


def test_stubtest_finds_the_stubs_true(generated):
    base, _ = generated
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "sample_pkg"],
        cwd=base,
        env={"PYTHONPATH": str(base / "src"), "MYPYPATH": str(base / "stubs"), "PATH": "/usr/bin:/bin"},
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stdout + done.stderr


OVERLAY = """\
Lines before the first entry describe the file.

[sample_pkg.services.helper]
@overload
def helper(first: int, *, second: None = ...) -> None: ...
@overload
def helper(first: int, *, second: str) -> None: ...

[sample_pkg.services.Service.untyped]
# Overloads of a method, indented by the generator.
@overload
def untyped(self, value: int) -> int: ...
@overload
def untyped(self, value: str, *args: Any, **kwargs: Any) -> str: ...

[sample_pkg.services.Base.label]
# An annotated field, in place of what the class's annotation gives.
label: Optional[str]

[sample_pkg.services._R]
# A type variable only the stub has.
_R = TypeVar('_R', bound=Record)

[sample_pkg.services.describe]
def describe(record: _R, fields: Sequence[str] = ...) -> list[str]: ...

[sample_pkg.services.Checked]
class Checked(metaclass=abc.ABCMeta): ...

[other_pkg.module.name]
another package's entry, left alone
"""


def run_generator(base, overlay_text, out_name):
    overlay = base / f"{out_name}.txt"
    overlay.write_text(overlay_text)
    out = base / out_name
    script = (
        "import sys; sys.path.insert(0, sys.argv[1]); sys.path.insert(0, sys.argv[2]);"
        "import gen_stubs; sys.exit(gen_stubs.main(['--package', 'sample_pkg', '--out', sys.argv[3],"
        " '--overlay', sys.argv[4]]))"
    )
    done = subprocess.run([sys.executable, "-c", script, str(base / "src"), str(ROOT / "tools"), str(out),
                           str(overlay)], capture_output=True, text=True)
    return done, out


def test_overlay_replaces_what_a_name_generates(generated):
    base, _ = generated
    done, out = run_generator(base, OVERLAY, "overlaid")
    assert done.returncode == 0, done.stderr
    text = (out / "sample_pkg" / "services.pyi").read_text()
    assert "from typing import Any, " in text and ", overload" in text
    assert (
        "@overload\ndef helper(first: int, *, second: None = ...) -> None: ...\n"
        "@overload\ndef helper(first: int, *, second: str) -> None: ...\n"
    ) in text
    assert (
        "    # Overloads of a method, indented by the generator.\n"
        "    @overload\n    def untyped(self, value: int) -> int: ...\n"
        "    @overload\n    def untyped(self, value: str, *args: Any, **kwargs: Any) -> str: ...\n"
    ) in text
    assert "def untyped(self, value, *args, **kwargs)" not in text
    assert (
        "    # An annotated field, in place of what the class's annotation gives.\n"
        "    label: Optional[str]\n"
    ) in text
    assert "label: str | None" not in text
    # A private name the module lacks is defined by the stub alone, ahead of
    # the module's own names; a module the text names an object by is
    # imported; a single definition keeps the run time's docstring.
    assert "# A type variable only the stub has.\n_R = TypeVar('_R', bound=Record)\n" in text
    assert text.index("_R = TypeVar") < text.index("T = TypeVar")
    assert "\nimport abc\n" in text and "Sequence" in text.split("\n\n\n")[0]
    assert (
        "def describe(record: _R, fields: Sequence[str] = ...) -> list[str]:\n"
        '    """Names the fields of a record."""\n'
    ) in text
    assert 'class Checked(metaclass=abc.ABCMeta):\n    """Checked at run time."""\n' in text
    checked = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "sample_pkg"],
        cwd=base,
        env={"PYTHONPATH": str(base / "src"), "MYPYPATH": str(out), "PATH": "/usr/bin:/bin"},
        capture_output=True,
        text=True,
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr


@pytest.mark.parametrize(
    "overlay, error",
    [
        ("[sample_pkg.services.nothing]\ndef nothing() -> None: ...\n", "no such name in the package: sample_pkg.services.nothing"),
        ("[sample_pkg.services.Service._hidden]\n_hidden: int\n", "no such name in the package: sample_pkg.services.Service._hidden"),
        ("[sample_pkg.services.helper]\n\n[sample_pkg.models.Record]\nclass Record: ...\n", "[sample_pkg.services.helper] has no text"),
        ("[sample_pkg.services.helper]\ndef helper() -> None: ...\n[sample_pkg.services.helper]\ndef helper() -> None: ...\n",
         "[sample_pkg.services.helper] is given twice"),
    ],
)
def test_overlay_mistakes_fail_the_generator(generated, overlay, error):
    base, _ = generated
    done, _ = run_generator(base, overlay, "mistaken")
    assert done.returncode != 0
    assert error in done.stderr
