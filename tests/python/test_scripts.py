"""The project's scripts as a new user meets them."""

import subprocess

import pytest

from cli_support import ROOT

# A shell script, not the module: nothing for the sanitizer run to check, and a shell run with the
# runtime preloaded reports its own leaks.
pytestmark = pytest.mark.plain


def test_demo_script_help_answers_at_once_without_installing_or_building(tmp_path):
    # Every tool the script would install or build with leaves a trace when it is run.
    tools = tmp_path / "bin"
    tools.mkdir()
    for tool in ("apt-get", "sudo", "dpkg-query", "cmake", "make"):
        (tools / tool).write_text(f"#!/bin/sh\necho {tool} >> {tmp_path}/ran\nexit 1\n")
        (tools / tool).chmod(0o755)
    done = subprocess.run(["bash", str(ROOT / "scripts" / "demo.sh"), "--help"],
                          env={"PATH": f"{tools}:/usr/bin:/bin"}, capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: bash scripts/demo.sh")
    assert "--seconds N" in done.stdout and "--sharpen AMOUNT" in done.stdout
    assert not (tmp_path / "ran").exists()
