"""The configure step's platform check: where the C library is not glibc or the linker cannot
wrap the C++ personality routine, CMake stops at once with one message naming the requirement.

Each case configures the source tree with GCC's linker look-up pointed (``-B``) at a stand-in
for ``ld`` that hands every link to the real linker, except for what it does with ``--wrap``:
refuse it as an unknown option (as linkers for other object formats do), drop it without a
word, or pass it on. The C library case puts first on the include path a ``features.h`` that,
as musl's, does not define ``__GLIBC__``.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
REQUIREMENT = (
    "vesk_core builds only on Linux with glibc, linked by an ELF linker that accepts --wrap "
    "(GNU ld, gold or lld): here "
)
LINKER_FAILED = "a test link with -Wl,--wrap=__gxx_personality_v0 failed"
NOT_GLIBC = "the C library is not glibc (features.h does not define __GLIBC__)"

WRAP_HANDLING = {
    "refuses": 'if wraps: sys.exit(f"ld: unknown option: {wraps[0]}")',
    "ignores": "args = [a for a in args if a not in wraps]",
    "accepts": "",
}


def find_tool(name):
    return shutil.which(name) or shutil.which(name, path=str(Path(sys.executable).parent))


@pytest.fixture(scope="module")
def toolchain():
    tools = {name: find_tool(name) for name in ("cmake", "g++", "ld")}
    missing = [name for name, path in tools.items() if not path]
    if not (ROOT / "CMakeLists.txt").exists():
        missing.append("the source tree")
    if missing:
        # CI (.ci/run) installs every one of them.
        if os.environ.get("CI"):
            pytest.fail(f"missing for the configure check: {', '.join(missing)}")
        pytest.skip(f"missing for the configure check: {', '.join(missing)}")
    # CMake's test builds need a build tool: .ci/run puts ninja in its first
    # environment; pip builds fetch their own, so a host may have neither.
    if find_tool("ninja"):
        tools["generator"] = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={find_tool('ninja')}"]
    elif shutil.which("make"):
        tools["generator"] = ["-G", "Unix Makefiles"]
    else:
        pytest.skip("neither ninja nor make for CMake's test builds")
    return tools


def configure(toolchain, tmp_path, wrap_handling, *extra):
    bin_dir = tmp_path / "ld-bin"
    bin_dir.mkdir()
    calls = tmp_path / "ld-calls"
    stand_in = bin_dir / "ld"
    stand_in.write_text(
        f"#!{sys.executable}\n"
        "import os, sys\n"
        "args = sys.argv[1:]\n"
        f"with open({str(calls)!r}, 'a') as f: f.write(' '.join(args) + '\\n')\n"
        "wraps = [a for a in args if a.startswith('--wrap')]\n"
        f"{WRAP_HANDLING[wrap_handling]}\n"
        f"os.execv({toolchain['ld']!r}, [{toolchain['ld']!r}] + args)\n"
    )
    stand_in.chmod(0o755)
    args = [
        toolchain["cmake"], "-S", str(ROOT), "-B", str(tmp_path / "build"), *toolchain["generator"],
        f"-DCMAKE_CXX_COMPILER={toolchain['g++']}",
        f"-DCMAKE_EXE_LINKER_FLAGS=-B{bin_dir}/",
        f"-DPython_EXECUTABLE={sys.executable}",
        *extra,
    ]
    try:
        import pybind11
    except ImportError:
        pybind11 = None
    else:
        args.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
    done = subprocess.run(args, capture_output=True, text=True, timeout=300)
    return done, calls.read_text() if calls.exists() else "", pybind11 is not None


def flat(text):
    return " ".join(text.split())


def assert_stopped_at_once(done, reason):
    output = flat(done.stdout + done.stderr)
    assert done.returncode != 0
    assert output.count(REQUIREMENT) == 1, output
    assert REQUIREMENT + reason in output, output
    # One error, and nothing configured after it (the interpreter, pybind11).
    assert output.count("CMake Error") == 1, output
    assert "Found Python" not in output
    return output


@pytest.mark.parametrize("wrap_handling", ["refuses", "ignores"])
def test_a_linker_that_cannot_wrap_stops_configuring_with_one_message(toolchain, tmp_path, wrap_handling):
    done, calls, _ = configure(toolchain, tmp_path, wrap_handling)
    # The stand-in linked the compiler's own checks, then saw the flag.
    assert "--wrap=__gxx_personality_v0" in calls
    output = assert_stopped_at_once(done, LINKER_FAILED)
    assert "Performing Test VESK_LINKER_WRAPS_PERSONALITY - Failed" in output


def test_a_c_library_other_than_glibc_stops_configuring_with_one_message(toolchain, tmp_path):
    include = tmp_path / "include"
    include.mkdir()
    (include / "features.h").write_text("#ifndef _FEATURES_H\n#define _FEATURES_H\n#endif\n")
    done, _, _ = configure(toolchain, tmp_path, "accepts", f"-DCMAKE_CXX_FLAGS=-isystem {include}")
    output = assert_stopped_at_once(done, NOT_GLIBC)
    # The linker is not probed once the C library is refused.
    assert "VESK_LINKER_WRAPS_PERSONALITY" not in output


def test_a_linker_that_wraps_passes_the_check(toolchain, tmp_path):
    done, calls, have_pybind11 = configure(toolchain, tmp_path, "accepts")
    output = flat(done.stdout + done.stderr)
    assert "--wrap=__gxx_personality_v0" in calls
    assert "Performing Test VESK_LINKER_WRAPS_PERSONALITY - Success" in output
    assert REQUIREMENT not in output
    if have_pybind11:
        assert done.returncode == 0, output
