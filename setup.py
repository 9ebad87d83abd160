"""Builds the marlune wheel: CMake compiles the extension modules, setuptools packages them.

The modules (marlune_py, and the package's internal marlune._native) use the limited C API of
CPython 3.11 only, so one wheel, tagged cp311-abi3, serves
every CPython from 3.11 on. Offline, with Debian's python3-setuptools and python3-wheel:

    pip install . --no-index --no-build-isolation

The metadata lives in pyproject.toml; this file adds only what it cannot say: the CMake build.
That build links Debian's shared OpenCV, zlib and libdeflate. scripts/build-wheel.sh makes the
release wheel instead: it sets MARLUNE_STATIC_OPENCV to a static OpenCV's staged /usr tree, which
is linked into the modules with everything else, builds in build-wheel-static/, and puts the
notices of what is linked in into build-wheel-static/notices/, from where they go into the wheel.
"""

import os
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from wheel.bdist_wheel import bdist_wheel

ROOT = Path(__file__).resolve().parent
STATIC_OPENCV = os.environ.get("MARLUNE_STATIC_OPENCV", "")
# Kept apart from build/, the folder scripts/build.sh builds the tests and benchmarks in.
BUILD_BASE = "build-wheel-static" if STATIC_OPENCV else "build-wheel"
# Each extension: its CMake target, where the build puts it, and its type stub (if any).
MODULES = {
    "marlune_py": ("marlune_py", "marlune_py.abi3.so", "marlune_py.pyi"),
    "marlune._native": ("marlune_native", "marlune/_native.abi3.so", None),
}


class BuildModuleWithCMake(build_ext):
    """Builds the CMake target of each extension and copies the module and its stub."""

    def build_extension(self, ext: Extension) -> None:
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("cmake is needed to build marlune_py (apt-get install cmake)")
        cmake_build = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(
            [
                cmake,
                "-S",
                str(ROOT),
                "-B",
                str(cmake_build),
                "-DCMAKE_BUILD_TYPE=Release",
                f"-DMARLUNE_STATIC_OPENCV={STATIC_OPENCV}",
                "-DMARLUNE_TESTS=OFF",
                "-DMARLUNE_BENCH=OFF",
            ],
            check=True,
        )
        cmake_target, built, stub = MODULES[ext.name]
        subprocess.run(
            [
                cmake,
                "--build",
                str(cmake_build),
                "--target",
                cmake_target,
                "--parallel",
                str(os.cpu_count() or 1),
            ],
            check=True,
        )

        # get_ext_fullpath gives "marlune_py.abi3.so" at the top of the wheel and
        # "marlune/_native.abi3.so" in the package for py_limited_api extensions.
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(cmake_build / built, target)
        if stub is not None:
            shutil.copyfile(ROOT / "python" / stub, target.with_name(stub))


class WheelWithNotices(bdist_wheel):
    """Puts the notices of what the release wheel's modules link in beside our LICENSE in the
    wheel's .dist-info folder."""

    @property
    def license_paths(self):
        notices = sorted((ROOT / BUILD_BASE / "notices").glob("*")) if STATIC_OPENCV else []
        return [*super().license_paths, *map(str, notices)]


(ROOT / BUILD_BASE).mkdir(exist_ok=True)
setup(
    ext_modules=[Extension(name, sources=[], py_limited_api=True) for name in MODULES],
    cmdclass={"build_ext": BuildModuleWithCMake, "bdist_wheel": WheelWithNotices},
    options={
        "build": {"build_base": BUILD_BASE},
        "egg_info": {"egg_base": BUILD_BASE},
        "bdist_wheel": {"py_limited_api": "cp311"},
    },
)
