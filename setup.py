"""Builds the marlune wheel: CMake compiles the extension module, setuptools packages it.

The module uses the limited C API of CPython 3.11 only, so one wheel, tagged cp311-abi3, serves
every CPython from 3.11 on. Offline, with Debian's python3-setuptools and python3-wheel:

    pip install . --no-index --no-build-isolation

The metadata lives in pyproject.toml; this file adds only what it cannot say: the CMake build.
"""

import os
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# Kept apart from build/, the folder scripts/build.sh builds the tests and benchmarks in.
BUILD_BASE = "build-wheel"
MODULE = "marlune_py"


class BuildModuleWithCMake(build_ext):
    """Builds the CMake target of each extension and copies the module and its stub."""

    def build_extension(self, ext: Extension) -> None:
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("cmake is needed to build marlune_py (apt-get install cmake)")
        cmake_build = Path(self.build_temp).resolve() / "cmake"
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(cmake_build),
                        "-DCMAKE_BUILD_TYPE=Release",
                        "-DMARLUNE_TESTS=OFF", "-DMARLUNE_BENCH=OFF"], check=True)
        subprocess.run([cmake, "--build", str(cmake_build), "--target", ext.name,
                        "--parallel", str(os.cpu_count() or 1)], check=True)

        # get_ext_fullpath gives "marlune_py.abi3.so" at the top of the wheel for a
        # py_limited_api extension.
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(cmake_build / f"{ext.name}.abi3.so", target)
        shutil.copyfile(ROOT / "python" / f"{ext.name}.pyi", target.with_name(f"{ext.name}.pyi"))


(ROOT / BUILD_BASE).mkdir(exist_ok=True)
setup(
    ext_modules=[Extension(MODULE, sources=[], py_limited_api=True)],
    cmdclass={"build_ext": BuildModuleWithCMake},
    options={
        "build": {"build_base": BUILD_BASE},
        "egg_info": {"egg_base": BUILD_BASE},
        "bdist_wheel": {"py_limited_api": "cp311"},
    },
)
