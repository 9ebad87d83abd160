"""`pip install .` offline: one cp311-abi3 wheel with the module, its stub and the command,
installable into every CPython from 3.11 on."""

import importlib.util
import os
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

from cli_support import PYTHON, ROOT, find_interpreter

NEWER_VERSIONS = ["3.12", "3.13"]
# Debian packages: python3-setuptools python3-wheel python3-pip python3-venv cmake
MISSING = [
    tool
    for tool in ("setuptools", "wheel", "pip", "ensurepip")
    if importlib.util.find_spec(tool) is None
] + (["cmake"] if shutil.which("cmake") is None else [])

pytestmark = [
    pytest.mark.packaging,
    pytest.mark.skipif(bool(MISSING), reason=f"build tools missing: {MISSING}"),
]


def run(*args, cwd=None, path="/usr/bin:/bin", status=0):
    # No PYTHONPATH: the venv must find the module it installed, not the build folder's.
    env = {"PATH": path, "HOME": str(Path.home())}
    done = subprocess.run(
        [str(a) for a in args],
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=1800,
    )
    assert done.returncode == status, f"{args}:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout + done.stderr


def copy_source(target: Path) -> Path:
    """The checkout without build folders, so the test builds from scratch and leaves no trace."""

    def ignore(folder, names):
        if Path(folder) == ROOT:
            return [n for n in names if n.startswith(("build", ".git", "dist"))]
        return [n for n in names if n in ("__pycache__",) or n.endswith(".egg-info")]

    shutil.copytree(ROOT, target, ignore=ignore)
    return target


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The source copy, a venv of Debian's python3 and the wheel built in it."""
    base = tmp_path_factory.mktemp("packaging")
    source = copy_source(base / "source")
    venv = base / "venv311"
    run(PYTHON, "-m", "venv", "--system-site-packages", venv)
    run(
        venv / "bin/python",
        "-m",
        "pip",
        "wheel",
        "--no-index",
        "--no-build-isolation",
        "--no-deps",
        "-w",
        base / "dist",
        source,
    )
    (wheel,) = (base / "dist").glob("*.whl")
    return source, venv, wheel


SMOKE = """
import pathlib, marlune_py, marlune.lzdx, marlune._native
module = pathlib.Path(marlune_py.__file__)
assert module.name == "marlune_py.abi3.so" and "site-packages" in module.parts, module
assert module.with_name("marlune_py.pyi").is_file()
internal = pathlib.Path(marlune._native.__file__)
assert internal.name == "_native.abi3.so" and internal.parent == module.parent / "marlune", internal
info = marlune_py.Pelmora().get_mapping_info()
print(sorted(info))
"""


def test_wheel_is_one_abi3_wheel_with_module_stub_and_command(built):
    _, _, wheel = built
    assert wheel.name.endswith("-cp311-abi3-linux_x86_64.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        dist_info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/WHEEL"))
        metadata = archive.read(f"{dist_info}/WHEEL").decode()
        entry_points = archive.read(f"{dist_info}/entry_points.txt").decode()
        package_info = archive.read(f"{dist_info}/METADATA").decode().splitlines()
    assert {
        "marlune_py.abi3.so",
        "marlune_py.pyi",
        "marlune/_native.abi3.so",
        "marlune/__init__.py",
        "marlune/cli.py",
        "marlune/lzdx.py",
        "marlune/export.py",
        "marlune/web_page.py",
        "marlune/notebook.py",
        "marlune/web/player.html",
        "marlune/web/lzdx_reader.js",
        "marlune/web/player.js",
    } <= names
    assert "Root-Is-Purelib: false" in metadata
    assert "marlune = marlune.cli:main" in entry_points
    assert "License: MIT" in package_info


def test_pip_install_dot_offline_gives_a_working_command(built, tmp_path):
    source, venv, _ = built
    run(
        venv / "bin/python",
        "-m",
        "pip",
        "install",
        "--no-index",
        "--no-build-isolation",
        ".",
        cwd=source,
    )
    assert "display_h" in run(venv / "bin/python", "-c", SMOKE, cwd=tmp_path)
    recording = tmp_path / "empty.lzdx"
    recording.write_bytes(b"LZDX")
    assert "frames:         0 (0 key, 0 difference)" in run(venv / "bin/marlune", "info", recording)
    # The page's template, reader and script come from the installed package.
    run(venv / "bin/marlune", "export", recording, tmp_path / "empty.html")
    page = (tmp_path / "empty.html").read_text()
    assert "class Recording" in page and "class Player" in page


@pytest.mark.parametrize("version", NEWER_VERSIONS)
def test_the_wheel_installs_in_newer_pythons(built, tmp_path, version):
    python = find_interpreter(version)
    if python is None:
        pytest.skip(f"no CPython {version} found")
    _, _, wheel = built
    venv = tmp_path / "venv"
    run(python, "-m", "venv", venv)
    run(venv / "bin/python", "-m", "pip", "install", "--no-index", wheel)
    assert "display_h" in run(venv / "bin/python", "-c", SMOKE, cwd=tmp_path)
    assert "marlune" in run(venv / "bin/marlune", "--version")


RECORD = """
import sys, marlune_py
viewer = marlune_py.Pelmora()
viewer.start_recording(sys.argv[1])
for shade in range(0, 250, 50):
    viewer.render(bytes([shade]) * (16 * 12 * 3), 16, 12)
viewer.stop_recording()
"""


def test_install_script_puts_a_marlune_on_path_that_has_everything_and_removes_it(built, tmp_path):
    source, _, _ = built
    prefix = tmp_path / "prefix"
    link, environment = prefix / "bin" / "marlune", prefix / "lib" / "marlune"
    said = run("bash", source / "scripts" / "install.sh", "--prefix", prefix)
    assert f"{link} -> {environment}/bin/marlune" in said
    assert f"bash scripts/install.sh --uninstall --prefix {prefix}" in said
    assert f"{prefix}/bin is not on PATH" in said

    # From any folder, with the prefix's bin on PATH: the module, and Debian's cv2 (MP4), Pillow
    # (PNG) and tqdm (the progress bar).
    on_path = f"{prefix}/bin:/usr/bin:/bin"
    assert run("marlune", "--version", cwd=tmp_path, path=on_path).startswith("marlune 0.1.0")
    recording = tmp_path / "shades.lzdx"
    with open(os.devnull, "w") as nowhere:
        subprocess.run(
            [environment / "bin" / "python", "-c", RECORD, recording],
            cwd=tmp_path,
            stdout=nowhere,
            env={"PATH": "/usr/bin:/bin", "TERM": "dumb"},
            check=True,
            timeout=60,
        )
    assert "frames:         5 (1 key, 4 difference)" in run(
        "marlune", "info", recording, cwd=tmp_path, path=on_path
    )
    for out in ("last.png", "shades.mp4"):
        run("marlune", "export", recording, tmp_path / out, cwd=tmp_path, path=on_path)
        assert (tmp_path / out).stat().st_size > 0
    run(environment / "bin" / "python", "-c", "import cv2, numpy, PIL, tqdm", cwd=tmp_path)

    # Run again, it replaces its own installation; it leaves anything else at its places alone.
    run("bash", source / "scripts" / "install.sh", "--prefix", prefix)
    assert link.resolve() == (environment / "bin" / "marlune").resolve()
    other = tmp_path / "other"
    (other / "bin").mkdir(parents=True)
    (other / "bin" / "marlune").write_text("someone else's")
    said = run("bash", source / "scripts" / "install.sh", "--prefix", other, status=1)
    assert f"{other}/bin/marlune exists and is not this script's link" in said
    assert (other / "bin" / "marlune").read_text() == "someone else's"

    said = run("bash", source / "scripts" / "install.sh", "--uninstall", "--prefix", prefix)
    assert said == f"removed {link}\nremoved {environment}\n"
    assert sorted(prefix.rglob("*")) == [prefix / "bin", prefix / "lib"]  # emptied, not removed
