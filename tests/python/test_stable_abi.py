"""One build of the module loads in every CPython from 3.11 on (the stable ABI)."""

import subprocess

import pytest

from cli_support import PYTHON, find_interpreter
from conftest import BUILD_DIR

# The running interpreter (3.11, the version the module is built for) and newer ones.
VERSIONS = ["running", "3.12", "3.13"]

SCRIPT = f"""
import sys
sys.path.insert(0, {BUILD_DIR!r})
import marlune_py
viewer = marlune_py.Pelmora()
viewer.render(list(range(6)), 2, 1)
viewer.render(bytes(range(12)), 2, 2)
try:
    viewer.render(b"", 1.5, 1)
except TypeError as error:
    sys.stderr.write(str(error))
"""


@pytest.mark.parametrize("version", VERSIONS)
def test_module_loads_and_renders(version):
    python = PYTHON if version == "running" else find_interpreter(version)
    if python is None:
        pytest.skip(f"no CPython {version} found")
    done = subprocess.run(
        [python, "-c", SCRIPT],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        start_new_session=True,
        env={"PATH": ""},  # no terminal and no tput: the picture is 80x46, drawn to /dev/null
        timeout=30,
    )
    assert (done.returncode, done.stderr.decode()) == (
        0,
        "argument 'width': 'float' object cannot be interpreted as an integer",
    )
