"""scripts/wheel_modules.py, the release wheel's check: it tags a wheel manylinux only when every
module needs no more than glibc and libgcc_s, exports only its init function and holds no folder
of the build machine, and the wheel it writes installs (its RECORD matches)."""

import base64
import hashlib
import re
import subprocess
import zipfile
from pathlib import Path

import pytest

from cli_support import PYTHON, ROOT
from conftest import BUILD_DIR

# Runs the compiler and readelf, which cannot run with a sanitizer runtime preloaded.
pytestmark = pytest.mark.plain

CHECK = ROOT / "scripts" / "wheel_modules.py"
# A folder of the build machine that no module may name (made up: nothing is built there).
FORBIDDEN = str(ROOT / "elsewhere" / "marlune-checkout")

# getrandom is GLIBC_2.25; qsort, as old as x86-64's glibc, GLIBC_2.2.5.
GOOD = """
#include <sys/random.h>
int PyInit_{name}(void) {{ char a[4]; return (int)getrandom(a, 0, 0); }}
"""
OLD = """
#include <stdlib.h>
static int order(const void* a, const void* b) {{ return *(const char*)a - *(const char*)b; }}
int PyInit_{name}(void) {{ char a[4] = {{3, 1, 2, 0}}; qsort(a, 4, 1, order); return a[0]; }}
"""

# name, source, compiler arguments ("{exports}": the version script exporting PyInit_mod alone),
# what the refusal must say
REFUSED = [
    ("helper exported", GOOD + "int helper(void) { return 1; }\n", [], "exports helper"),
    (
        "C++ runtime needed",
        GOOD + "extern void* _Znwm(unsigned long);\nvoid* grab(void) { return _Znwm(4); }\n",
        ["{exports}", "-lstdc++"],
        "needs libstdc++.so.6",
    ),
    (
        "search path",
        GOOD,
        ["{exports}", "-Wl,-rpath,/opt/lib"],
        "has a library search path /opt/lib",
    ),
    (
        "path of the build machine",
        GOOD + f'const char* where = "{FORBIDDEN}/src/x.cpp";\n',
        ["{exports}"],
        f"holds the path {FORBIDDEN}",
    ),
    (
        "no init function",
        "int PyInit_other(void) { return 0; }\n",
        [],
        "does not export PyInit_mod",
    ),
]


def compile_module(folder: Path, name: str, source: str, arguments: list[str]) -> Path:
    (folder / f"{name}.c").write_text(
        source.replace("{name}", name).replace("{{", "{").replace("}}", "}")
    )
    exports = folder / f"{name}.map"
    exports.write_text(f"{{ global: PyInit_{name}; local: *; }};")
    module = folder / f"{name}.abi3.so"
    arguments = [f"-Wl,--version-script={exports}" if a == "{exports}" else a for a in arguments]
    subprocess.run(
        ["cc", "-shared", "-fPIC", "-O0", "-o", module, folder / f"{name}.c", *arguments],
        check=True,
    )
    return module


def make_wheel(
    folder: Path, modules: dict[str, Path], notices: dict[str, bytes] | None = None
) -> Path:
    """A wheel of the linux_x86_64 kind setuptools makes, holding `modules` (member -> file)
    and `notices` (name -> text) in its .dist-info folder."""
    wheel = folder / "dist" / "demo-1.0-cp311-abi3-linux_x86_64.whl"
    wheel.parent.mkdir()
    members = {member: path.read_bytes() for member, path in modules.items()}
    members.update({f"demo-1.0.dist-info/{name}": text for name, text in (notices or {}).items()})
    members["demo/__init__.py"] = b""
    members["demo-1.0.dist-info/WHEEL"] = (
        b"Wheel-Version: 1.0\nGenerator: bdist_wheel (0.38.4)\n"
        b"Root-Is-Purelib: false\nTag: cp311-abi3-linux_x86_64\n\n"
    )
    record = "".join(f"{m},sha256={digest(d)},{len(d)}\n" for m, d in members.items())
    members["demo-1.0.dist-info/RECORD"] = (record + "demo-1.0.dist-info/RECORD,,\n").encode()
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for member, data in members.items():
            archive.writestr(member, data)
    return wheel


def digest(data: bytes) -> str:
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def check(wheel: Path, out: Path, *options) -> subprocess.CompletedProcess:
    out.mkdir(exist_ok=True)
    return subprocess.run(
        [PYTHON, CHECK, wheel, "--forbid", FORBIDDEN, "--out", out, *options],
        capture_output=True,
        text=True,
        timeout=60,
    )


def notices_folder(folder: Path, notices: dict[str, bytes]) -> Path:
    folder.mkdir()
    for name, text in notices.items():
        (folder / name).write_bytes(text)
    return folder


def test_a_wheel_of_self_contained_modules_is_tagged_with_their_glibc_floor(tmp_path):
    modules = {
        "good.abi3.so": compile_module(tmp_path, "good", GOOD, ["{exports}"]),
        "demo/_inner.abi3.so": compile_module(tmp_path, "_inner", OLD, ["{exports}"]),
    }
    notices = {"zlib-copyright": b"zlib licence", "OpenCV-LICENSE": b"Apache licence"}
    done = check(
        make_wheel(tmp_path, modules, notices),
        tmp_path / "out",
        "--notices",
        notices_folder(tmp_path / "notices", notices),
    )
    assert done.returncode == 0, done.stderr
    tagged = Path(done.stdout.splitlines()[-1])
    assert tagged == tmp_path / "out" / "demo-1.0-cp311-abi3-manylinux_2_25_x86_64.whl"
    assert "good.abi3.so:" in done.stdout and "GLIBC_2.25 (getrandom)" in done.stdout
    assert "demo/_inner.abi3.so:" in done.stdout and "GLIBC_2.2 (qsort)" in done.stdout
    with zipfile.ZipFile(tagged) as archive:
        assert (
            "Tag: cp311-abi3-manylinux_2_25_x86_64\n"
            in archive.read("demo-1.0.dist-info/WHEEL").decode()
        )
        record = archive.read("demo-1.0.dist-info/RECORD").decode().splitlines()
        listed = {line.split(",")[0]: line for line in record}
        assert set(listed) == set(archive.namelist())
        for member in archive.namelist():
            if member != "demo-1.0.dist-info/RECORD":
                data = archive.read(member)
                assert listed[member] == f"{member},sha256={digest(data)},{len(data)}"


@pytest.mark.parametrize(
    "name, source, arguments, fault", REFUSED, ids=[case[0] for case in REFUSED]
)
def test_a_module_that_is_not_self_contained_is_refused(tmp_path, name, source, arguments, fault):
    module = compile_module(tmp_path, "mod", source, arguments)
    done = check(make_wheel(tmp_path, {"mod.abi3.so": module}), tmp_path / "out")
    assert done.returncode == 1
    assert f"refused: mod.abi3.so: {fault}" in done.stderr
    assert not any((tmp_path / "out").iterdir())


@pytest.mark.parametrize(
    "name, refused",
    [
        ("./src/x.cpp", False),
        ("/src/", False),
        ("/srcs", False),
        ("/src/x.cpp", True),
        ("/src", True),
    ],
)
def test_a_checkout_at_src_is_told_from_the_relative_source_names(tmp_path, name, refused):
    # Built in /src, the modules hold ./src/... (their sources) and "/src/" (the code that shortens
    # source names), which must pass; a path in /src, or the folder itself, must not.
    module = compile_module(
        tmp_path, "mod", GOOD + f'const char* where = "{name}";\n', ["{exports}"]
    )
    done = check(
        make_wheel(tmp_path, {"mod.abi3.so": module}), tmp_path / "out", "--forbid", "/src"
    )
    assert ("refused: mod.abi3.so: holds the path /src" in done.stderr) == refused, done.stderr


@pytest.mark.parametrize(
    "carried", [{}, {"zlib-copyright": b"another text"}], ids=["missing", "changed"]
)
def test_a_wheel_without_the_notices_is_refused(tmp_path, carried):
    module = compile_module(tmp_path, "mod", GOOD, ["{exports}"])
    notices = notices_folder(tmp_path / "notices", {"zlib-copyright": b"zlib licence"})
    done = check(
        make_wheel(tmp_path, {"mod.abi3.so": module}, carried),
        tmp_path / "out",
        "--notices",
        notices,
    )
    assert done.returncode == 1
    assert (
        "refused: demo-1.0-cp311-abi3-linux_x86_64.whl: lacks the notice zlib-copyright"
        in done.stderr
    )


def test_the_built_modules_pass_only_when_they_carry_their_libraries(tmp_path):
    # The build under test: Debian-linked (the everyday build), or static as for the release wheel.
    cache = (Path(BUILD_DIR) / "CMakeCache.txt").read_text()
    static = re.search(r"^MARLUNE_STATIC_OPENCV:PATH=.+$", cache, re.MULTILINE) is not None
    modules = {
        "marlune_py.abi3.so": Path(BUILD_DIR) / "marlune_py.abi3.so",
        "marlune/_native.abi3.so": Path(BUILD_DIR) / "marlune" / "_native.abi3.so",
    }
    done = check(
        make_wheel(tmp_path, modules),
        tmp_path / "out",
        "--forbid",
        str(ROOT),
        "--forbid",
        BUILD_DIR,
    )
    if static:
        assert done.returncode == 0, done.stderr
        assert re.fullmatch(
            r".*/demo-1\.0-cp311-abi3-manylinux_2_[0-9]+_x86_64\.whl", done.stdout.splitlines()[-1]
        )
        return
    assert done.returncode == 1
    assert "refused: marlune_py.abi3.so: needs libopencv_core.so.406" in done.stderr
    for member in modules:
        assert f"refused: {member}: needs libstdc++.so.6" in done.stderr
    assert "holds the path" not in done.stderr  # no folder of this machine in either build
