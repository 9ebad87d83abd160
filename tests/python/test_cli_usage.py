"""The marlune command's help, usage errors and failures: exit codes and messages."""

import subprocess

import pytest

from cli_support import child_env, marlune

# (arguments, exit code, text expected on stdout or stderr)
CASES = [
    (["--help"], 0, "run the built-in demo"),
    (["view", "--help"], 0, "--record FILE"),
    (["play", "--help"], 0, "--sharpen AMOUNT"),
    (["info", "--help"], 0, "--json"),
    (["demo", "--help"], 0, "--seconds N"),
    ([], 2, "required: COMMAND"),
    (["rewind"], 2, "invalid choice: 'rewind'"),
    (["play"], 2, "required: FILE"),
    (["view", "clip.avi", "--rewind"], 2, "unrecognized arguments: --rewind"),
    (["view", "clip.avi", "--speed", "8"], 2, "'8' is not a speed from 0.25 to 4"),
    (["play", "x.lzdx", "--start", "1:x"], 2, "'1:x' is not a time (SECONDS, M:SS or H:MM:SS)"),
    (["play", "x.lzdx", "--sharpen", "lots"], 2, "'lots' is not a number"),
    (["demo", "--seconds", "-1"], 2, "not a number of seconds"),
    (["info", "/nonexistent/x.lzdx"], 1, "No such file or directory"),
    (["view", "/nonexistent/x.avi"], 1, "cannot open video '/nonexistent/x.avi'"),
    (["play", "/nonexistent/x.lzdx"], 1, "No such file or directory"),
]


@pytest.mark.parametrize("args, code, text", CASES, ids=[" ".join(c[0]) or "none" for c in CASES])
def test_exit_code_and_message(args, code, text):
    done = subprocess.run(
        marlune(*args),
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert done.returncode == code, done.stderr
    assert text in done.stdout + done.stderr
    if code == 1:
        assert "marlune: error: " in done.stderr
