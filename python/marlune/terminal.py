"""Keeps the terminal usable around drawing, whatever way the drawing ends, and paces frames."""

from __future__ import annotations

import contextlib
import fcntl
import os
import signal
import struct
import sys
import termios
import time
from collections.abc import Callable, Iterator

from .fit import PIXEL_ASPECT_RANGE

# Attributes reset, main screen, cursor visible: gives the terminal back after pictures without
# the full reset that would wipe the user's screen.
RESTORE = b"\x1b[0m\x1b[?1049l\x1b[?25h"

# Signals that stop the drawing besides Ctrl-C (SIGINT, which Python turns into KeyboardInterrupt).
STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


class Terminated(BaseException):
    """Raised in the main thread when the process receives one of STOP_SIGNALS inside
    `stop_signals_raise`; `signum` tells which.

    A BaseException like KeyboardInterrupt, so that `except Exception` blocks let it through
    to the `finally` clauses that restore the terminal.
    """

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _raise_terminated(signum, frame):
    raise Terminated(signum)


@contextlib.contextmanager
def stop_signals_raise() -> Iterator[None]:
    """Turns SIGTERM, SIGHUP and SIGQUIT (Ctrl-\\) into Terminated for the duration of the block."""
    try:
        previous = {signum: signal.signal(signum, _raise_terminated) for signum in STOP_SIGNALS}
    except ValueError:  # not the main thread: signals cannot be handled here
        yield
        return
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


@contextlib.contextmanager
def picture_screen(viewer) -> Iterator[None]:
    """Alternate screen and hidden cursor for the block; restored on every way out.

    Python's own stdout buffer is flushed first: the viewer writes to file descriptor 1
    directly, and text still waiting in sys.stdout would otherwise land inside a picture.
    """
    sys.stdout.flush()
    with stop_signals_raise():
        viewer.hide_cursor()
        try:
            yield
        finally:
            viewer.show_cursor()


def terminal_problem(fd: int = 1) -> str | None:
    """Why pictures written to `fd` would not be seen as pictures, or None when they would."""
    if not os.isatty(fd):
        return "standard output is not a terminal"
    term = os.environ.get("TERM", "")
    if term in ("", "dumb"):
        return "the terminal type (TERM) is " + ("not set" if not term else '"dumb"')
    return None


class NotATerminal(RuntimeError):
    """Standard output is no terminal to draw on, and drawing was not forced."""


def require_terminal(force: bool) -> None:
    """Raises NotATerminal when `terminal_problem()` finds one, unless `force`."""
    problem = terminal_problem()
    if problem is not None and not force:
        raise NotATerminal(f"{problem}: pictures would be written as escape sequences "
                           "(--force writes them anyway)")


def terminal_size() -> tuple[int, int] | None:
    """The terminal's (columns, rows) where the viewer looks for it: the controlling terminal
    (/dev/tty) first, then standard output. None without a terminal, or one that reports no
    size."""
    try:
        fd = os.open("/dev/tty", os.O_RDONLY | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        fd = None
    try:
        rows, columns, _, _ = struct.unpack(
            "HHHH", fcntl.ioctl(1 if fd is None else fd, termios.TIOCGWINSZ, b"\0" * 8))
    except OSError:
        return None
    finally:
        if fd is not None:
            os.close(fd)
    return (columns, rows) if columns and rows else None


def pixel_aspect(fd: int = 1) -> float:
    """Width over height of one picture pixel (half a cell) on the terminal at `fd`.

    Taken from the window's pixel size where the terminal reports it and the result lies in
    `fit.PIXEL_ASPECT_RANGE`; otherwise 1.0, since a cell is about twice as tall as it is wide.
    """
    try:
        rows, columns, width, height = struct.unpack(
            "HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, b"\0" * 8))
    except OSError:
        return 1.0
    if not (rows and columns and width and height):  # not reported
        return 1.0
    aspect = (width / columns) / (height / rows / 2)
    low, high = PIXEL_ASPECT_RANGE
    return aspect if low <= aspect <= high else 1.0  # else the terminal reports nonsense


class FrameSchedule:
    """Frame i is due `i * interval` seconds after the first frame, whatever came before: a
    late frame does not shift the ones after it, so the whole shows at its own speed."""

    def __init__(self, interval: float, clock: Callable[[], float] = time.monotonic,
                 sleep: Callable[[float], None] = time.sleep):
        self.interval = interval
        self._clock = clock
        self._sleep = sleep
        self._start: float | None = None

    def _due(self, index: int) -> float:
        if self._start is None:
            self._start = self._clock()
        return self._start + index * self.interval

    def missed(self, index: int) -> bool:
        """True when frame `index`'s turn is already over (the next one is due): drop it."""
        return index > 0 and self._clock() >= self._due(index + 1)

    def wait(self, index: int) -> None:
        """Sleeps until frame `index` is due; returns at once when it is late."""
        delay = self._due(index) - self._clock()
        if delay > 0:
            self._sleep(delay)
