"""Runs the marlune command and small viewer scripts in a pseudo-terminal of a chosen size,
and reads back the pictures they drew."""

from __future__ import annotations

import fcntl
import functools
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import termios
import threading
import time
import tty
import zlib
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PYTHON_DIR = ROOT / "python"
BUILD_DIR = Path(os.environ.get("MARLUNE_BUILD_DIR", ROOT / "build"))
PYTHON = sys.executable  # the interpreter running the tests, for every child

_CELL = rb"\x1b\[38;2;(\d+);(\d+);(\d+);48;2;(\d+);(\d+);(\d+)m\xe2\x96\x80"
# Pictures fill the terminal's width, so every row ends in "\r\n" alone: an erase to the end of
# the line there would repaint the last cell in terminals that keep the pending wrap.
_PICTURE = re.compile(rb"\x1b\[H((?:(?:" + _CELL + rb")+\r\n)+)\x1b\[0m")
_ROW = re.compile(rb"((?:" + _CELL + rb")+)\r\n")
_CELL_RE = re.compile(_CELL)


@functools.cache
def find_interpreter(version: str) -> str | None:
    """The executable of CPython `version` ("3.12"): $MARLUNE_PYTHON_3_12 when set, else
    python3.12 on PATH, else the newest 3.12.x in pyenv's versions folder; None when there is none.

    pyenv's launchers are shell scripts: they are skipped and its folder is read instead, so that
    no shell runs (under the sanitizer run a preloaded runtime would report the shell's leaks)."""
    named = os.environ.get("MARLUNE_PYTHON_" + version.replace(".", "_"))
    on_path = shutil.which(f"python{version}")
    if on_path and Path(on_path).parent.name == "shims":
        on_path = None
    candidates = [named] if named else [on_path]
    versions = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    if not named and versions.is_dir():
        held = sorted(
            (v.name for v in versions.iterdir() if v.name.startswith(version + ".")),
            key=lambda v: [int(part) for part in v.split(".") if part.isdigit()],
        )
        candidates += [str(versions / v / "bin" / "python3") for v in reversed(held)]
    for candidate in filter(None, candidates):
        if not os.access(candidate, os.X_OK):
            continue
        done = subprocess.run(
            [candidate, "-c", "import sys; print(sys.executable)"],
            capture_output=True,
            text=True,
            timeout=60,
        )
        if done.returncode == 0:
            return done.stdout.strip()
    return None


def child_env(**extra: str) -> dict[str, str]:
    """The environment for a child that imports marlune_py and marlune from this checkout."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(BUILD_DIR), str(PYTHON_DIR)])
    env["TERM"] = "xterm-256color"  # a terminal the command draws on (CI may have no TERM)
    env.update(extra)
    return env


def marlune(*args: str) -> list[str]:
    return [PYTHON, "-m", "marlune", *args]


def run_marlune(*args, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs `marlune ARGS...` (each argument str()'d) without a terminal; its output as text."""
    return subprocess.run(
        marlune(*map(str, args)), env=child_env(), capture_output=True, text=True, timeout=timeout
    )


def set_window_size(fd: int, cols: int, rows: int, pixels: tuple[int, int] = (0, 0)) -> None:
    """Sets the window size; `pixels` (width, height) is what the terminal reports of its
    window in pixels, (0, 0) for nothing."""
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, *pixels))


@dataclass
class Finished:
    returncode: int
    output: bytes  # everything written to the terminal
    stderr: str


# Makes the terminal on standard input the controlling terminal of the new session, as a
# shell's would be, then runs the command.
_CONTROLLING_TERMINAL = (
    "import fcntl, os, sys, termios\n"
    "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
    "os.execv(sys.argv[1], sys.argv[1:])\n"
)


class PtyProcess:
    """A child whose stdin and stdout are a raw pseudo-terminal of `cols` x `rows`.

    The child runs in a session of its own with that terminal as its controlling terminal, as
    under a shell. A thread drains the terminal so the child never blocks on a full one; with
    `read_pause` it waits that long after every read of at most 64 KiB, a slow terminal.
    Standard error is a pipe of its own, or with `stderr_on_terminal` the terminal too.
    `pixels` is the window's size in pixels as the terminal reports it (see set_window_size).
    """

    def __init__(
        self,
        args: list[str],
        cols: int,
        rows: int,
        env: dict[str, str] | None = None,
        cwd: str | os.PathLike | None = None,
        stderr_on_terminal: bool = False,
        read_pause: float = 0.0,
        pixels: tuple[int, int] = (0, 0),
        shell_modes: bool = False,
    ):
        master, slave = pty.openpty()
        tty.setraw(slave)  # no CR/LF translation: the bytes arrive as written
        if shell_modes:  # as a shell leaves it: lines, echo, and Ctrl-C and the like as signals
            modes = termios.tcgetattr(slave)
            modes[3] |= termios.ISIG | termios.ICANON | termios.ECHO
            termios.tcsetattr(slave, termios.TCSANOW, modes)
        set_window_size(slave, cols, rows, pixels)
        self.terminal_name = os.ttyname(slave)  # to look at its modes and input queue later
        self._master = master
        self._read_pause = read_pause
        self._output = bytearray()
        self._lock = threading.Lock()
        self.process = subprocess.Popen(
            [PYTHON, "-c", _CONTROLLING_TERMINAL, *args],
            stdin=slave,
            stdout=slave,
            stderr=slave if stderr_on_terminal else subprocess.PIPE,
            env=env or child_env(),
            cwd=cwd,
            start_new_session=True,
        )
        os.close(slave)
        self._stderr: list[bytes] = []
        self._threads = [
            threading.Thread(target=self._drain, daemon=True),
            threading.Thread(target=self._drain_stderr, daemon=True),
        ]
        for thread in self._threads:
            thread.start()

    def _drain(self) -> None:
        while True:
            try:
                chunk = os.read(self._master, 65536)
            except OSError:  # EIO: the child closed its side
                break
            if not chunk:
                break
            with self._lock:
                self._output += chunk
            time.sleep(self._read_pause)
        os.close(self._master)

    def _drain_stderr(self) -> None:
        if self.process.stderr is not None:
            self._stderr.append(self.process.stderr.read())

    def output(self) -> bytes:
        with self._lock:
            return bytes(self._output)

    def wait_for_output(self, pattern: bytes, count: int = 1, timeout: float = 30) -> None:
        """Waits until `pattern` occurs `count` times in the output so far."""
        deadline = time.monotonic() + timeout
        while self.output().count(pattern) < count:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(
                    f"{pattern!r} did not appear {count} times; stderr: "
                    f"{self.finish(timeout=5).stderr}"
                )
            time.sleep(0.02)

    def resize(self, cols: int, rows: int) -> None:
        set_window_size(self._master, cols, rows)

    def type(self, keys: bytes) -> None:
        """Writes `keys` to the terminal, as typed on its keyboard."""
        os.write(self._master, keys)

    def send_signal(self, signum: int) -> None:
        self.process.send_signal(signum)

    def finish(self, timeout: float = 60) -> Finished:
        try:
            returncode = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        for thread in self._threads:
            thread.join(timeout)
        return Finished(returncode, self.output(), b"".join(self._stderr).decode(errors="replace"))


def run_in_pty(args: list[str], cols: int, rows: int, timeout: float = 60, **kwargs) -> Finished:
    return PtyProcess(args, cols, rows, **kwargs).finish(timeout)


def run_viewer_script(code: str, cols: int = 40, rows: int = 12, **kwargs) -> Finished:
    """Runs Python `code` (which may use Pelmora and set_window_size) in a pseudo-terminal."""
    prelude = (
        "import fcntl, struct, termios\nfrom marlune_py import Pelmora\n"
        "def set_window_size(cols, rows):\n"
        "    fcntl.ioctl(1, termios.TIOCSWINSZ, struct.pack('HHHH', rows, cols, 0, 0))\n"
    )
    return run_in_pty([PYTHON, "-c", prelude + code], cols, rows, **kwargs)


# The last cell row of a picture and its reset: one per picture drawn (a status line may follow).
PICTURE_END = b"\xe2\x96\x80\r\n\x1b[0m"

# A picture and the status line a player writes after it, which names the frame.
_SHOWN = re.compile(
    rb"(\x1b\[H(?:(?!\x1b\[H).)*?\x1b\[0m)\x1b\[\d+;1H\x1b\[0m[^\x1b]*?frame (\d+) of", re.S
)


def shown_frames(output: bytes) -> list[tuple[bytes, int]]:
    """(picture, frame) for each picture a player drew with its status line, in order."""
    return [(picture, int(frame)) for picture, frame in _SHOWN.findall(output)]


# kind, term_cols, term_rows, frame_rows, frame_cols, payload_len
_RECORD = struct.Struct("<BIIiiI")


def recording_of(frames) -> bytes:
    """LZDX bytes for `frames` (rows x cols x 3 uint8 arrays) as the recorder writes them: a key
    frame wherever the size changes, the XOR with the frame before elsewhere."""
    records = [b"LZDX"]
    previous = None
    for frame in frames:
        rows, cols = frame.shape[:2]
        same = previous is not None and previous.shape == frame.shape
        payload = zlib.compress((frame ^ previous if same else frame).tobytes(), 1)
        records.append(_RECORD.pack(int(same), cols, rows // 2 + 1, rows, cols, len(payload)))
        records.append(payload)
        previous = frame
    return b"".join(records)


Cell = tuple[int, int, int, int, int, int]  # upper r, g, b, lower r, g, b


def pictures(output: bytes) -> list[list[list[Cell]]]:
    """Every complete half-block picture in `output`, as rows of cells."""
    return [
        [
            [tuple(int(v) for v in cell) for cell in _CELL_RE.findall(row.group(1))]
            for row in _ROW.finditer(match.group(1))
        ]
        for match in _PICTURE.finditer(output)
    ]


def picture_size(picture: list[list[Cell]]) -> tuple[int, int]:
    """(cell columns, cell rows); every row must have the same number of cells."""
    widths = {len(row) for row in picture}
    assert len(widths) == 1, f"rows of different widths: {sorted(widths)}"
    return widths.pop(), len(picture)


def near(colour: tuple[int, ...], expected: tuple[int, ...], tolerance: int = 24) -> bool:
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))
