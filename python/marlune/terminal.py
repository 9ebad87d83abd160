"""Keeps the terminal usable around drawing, whatever way the drawing ends, paces frames, and
reads the players' keys."""

from __future__ import annotations

import contextlib
import fcntl
import math
import os
import select
import signal
import struct
import sys
import termios
import time
from collections.abc import Callable, Iterator

from .fit import PIXEL_ASPECT_RANGE
from .keys import Key, decode

# Attributes reset, main screen, cursor visible: gives the terminal back after pictures without
# the full reset that would wipe the user's screen.
RESTORE = b"\x1b[0m\x1b[?1049l\x1b[?25h"
# What the players write before their first picture: hidden cursor, alternate screen, cursor home.
# Both copy the module's own sequences (`sequences::hide`; `reset` then `show`, in
# src/modules/renderer/terminal_renderer.hpp), so that a player of this package leaves the same
# bytes as Pelmora.play, and playback.py finds the module's switch in its child's output
# (HACKING.md: strings callers see).
ENTER_PICTURES = b"\x1b[?25l\x1b[?1049h\x1b[H"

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
        raise NotATerminal(
            f"{problem}: pictures would be written as escape sequences "
            "(--force writes them anyway)"
        )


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
            "HHHH", fcntl.ioctl(1 if fd is None else fd, termios.TIOCGWINSZ, b"\0" * 8)
        )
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
            "HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, b"\0" * 8)
        )
    except OSError:
        return 1.0
    if not (rows and columns and width and height):  # not reported
        return 1.0
    aspect = (width / columns) / (height / rows / 2)
    low, high = PIXEL_ASPECT_RANGE
    return aspect if low <= aspect <= high else 1.0  # else the terminal reports nonsense


class Schedule:
    """An absolute clock: frame `anchor + n` is due n / rate seconds after the anchor's time,
    whatever the drawing took, so a late frame shifts none of the ones after it (those whose
    turn has passed are dropped instead). The players set a new anchor when they pause, seek or
    change the speed."""

    def __init__(self, frame_rate: float):
        self.frame_rate = frame_rate
        self.speed = 1.0
        self._frame = 0
        self._time = 0.0

    @property
    def rate(self) -> float:
        return self.frame_rate * self.speed

    def restart(self, frame: int, now: float) -> None:
        """Frame `frame` is due at `now`."""
        self._frame, self._time = frame, now

    def due(self, now: float) -> int:
        """The latest frame whose time has come."""
        # (The small allowance keeps a frame due at exactly its own time despite rounding.)
        return self._frame + math.floor((now - self._time) * self.rate + 1e-9)

    def time_of(self, frame: int) -> float:
        return self._time + (frame - self._frame) / self.rate


class FrameSchedule:
    """Frame i is due `i * interval` seconds after the first frame, whatever came before: a
    late frame does not shift the ones after it, so the whole shows at its own speed."""

    def __init__(
        self,
        interval: float,
        clock: Callable[[], float] = time.monotonic,
        sleep: Callable[[float], None] = time.sleep,
    ):
        self.interval = interval
        self._clock = clock
        self._sleep = sleep
        self._schedule: Schedule | None = None

    def _started(self) -> Schedule:
        if self._schedule is None:
            self._schedule = Schedule(1.0 / self.interval)
            self._schedule.restart(0, self._clock())
        return self._schedule

    def missed(self, index: int) -> bool:
        """True when frame `index`'s turn is already over (the next one is due): drop it."""
        return index > 0 and self._started().due(self._clock()) > index

    def wait(self, index: int) -> None:
        """Sleeps until frame `index` is due; returns at once when it is late."""
        delay = self._started().time_of(index) - self._clock()
        if delay > 0:
            self._sleep(delay)


def _in_foreground(fd: int) -> bool:
    """Whether this process's group owns the terminal at `fd` (changing its modes from the
    background would stop the process with SIGTTOU)."""
    try:
        return os.tcgetpgrp(fd) == os.getpgrp()
    except OSError:
        return False


def _set_modes(fd: int, modes: list, when: int) -> None:
    """tcsetattr that cannot stop the process (SIGTTOU, should it have been moved to the
    background meanwhile) and that a terminal already gone does not turn into an error."""
    try:
        previous = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    except ValueError:  # not the main thread
        previous = None
    try:
        termios.tcsetattr(fd, when, modes)
    except (termios.error, OSError):
        pass
    finally:
        if previous is not None:
            signal.signal(signal.SIGTTOU, previous)


class Keyboard:
    """Cbreak mode on the terminal at `fd` while in use (a context manager): keys arrive one by
    one, unechoed, with no line editing, while Ctrl-C, Ctrl-\\ and Ctrl-Z still send their
    signals. Output flow control (Ctrl-S, Ctrl-Q) is off too, so that no key can freeze the
    pictures.

    `fd` is the descriptor to read keys from, or None when it is no terminal or this process is
    not in its foreground. On every way out the modes are restored and whatever was typed and
    not read is discarded, so that none of it reaches the shell.
    """

    def __init__(self, fd: int = 0):
        self._terminal = fd
        self._saved: list | None = None
        self.fd: int | None = None

    def __enter__(self) -> Keyboard:
        if os.isatty(self._terminal) and _in_foreground(self._terminal):
            self._saved = termios.tcgetattr(self._terminal)
            self.take()
        return self

    def __exit__(self, *exc_info) -> None:
        self.release(discard_typed=True)

    def take(self) -> None:
        """Cbreak mode (again), if this process is in the terminal's foreground."""
        if self._saved is None or not _in_foreground(self._terminal):
            self.fd = None  # reading from the background would stop the process (SIGTTIN)
            return
        modes = termios.tcgetattr(self._terminal)
        modes[0] &= ~termios.IXON
        modes[3] &= ~(termios.ICANON | termios.ECHO)
        modes[6][termios.VMIN] = 1
        modes[6][termios.VTIME] = 0
        _set_modes(self._terminal, modes, termios.TCSANOW)
        self.fd = self._terminal

    def release(self, discard_typed: bool = False) -> None:
        """The modes as they were; with `discard_typed`, what was typed and not read goes."""
        if self._saved is not None:
            _set_modes(
                self._terminal, self._saved, termios.TCSAFLUSH if discard_typed else termios.TCSANOW
            )
        self.fd = None


class SignalWakeups:
    """A pipe that every signal handled in Python writes a byte to, so that a wait in select()
    ends at once for a signal whose handler does not raise; and a record of window resizes
    (SIGWINCH). Use as a context manager, in the main thread."""

    def __init__(self):
        self._read = self._write = -1
        self._resized = False
        self._previous_fd: int | None = None
        self._previous_handler = None

    def __enter__(self) -> SignalWakeups:
        self._read, self._write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            self._previous_fd = signal.set_wakeup_fd(self._write, warn_on_full_buffer=False)
            self._previous_handler = signal.signal(signal.SIGWINCH, self._on_resize)
        except ValueError:  # not the main thread: resizes are found by the next frame only
            self._previous_fd = None
        return self

    def __exit__(self, *exc_info) -> None:
        if self._previous_fd is not None:
            signal.signal(signal.SIGWINCH, self._previous_handler)
            signal.set_wakeup_fd(self._previous_fd)
        os.close(self._read)
        os.close(self._write)

    def _on_resize(self, signum, frame) -> None:
        self._resized = True

    def fileno(self) -> int:
        return self._read

    def note_resized(self) -> None:
        """As if the window had been resized: the picture is drawn again."""
        self._resized = True
        with contextlib.suppress(OSError):
            os.write(self._write, b"\0")

    def take_resized(self) -> bool:
        """Whether the window was resized since the last call; empties the pipe."""
        with contextlib.suppress(BlockingIOError):
            while os.read(self._read, 512):
                pass
        resized, self._resized = self._resized, False
        return resized


class CtrlZ:
    """Ctrl-Z (SIGTSTP) while in use (a context manager), as a shell's job control expects it:
    the terminal is given back (modes, main screen, cursor) before the process stops, and taken
    again whenever it goes on (SIGCONT: the shell's fg, or bg, after which keys are left to the
    shell), the picture drawn anew. `stopped_seconds` is the time spent stopped so far, which a
    player's clock leaves out."""

    def __init__(self, keyboard: Keyboard, wakeups: SignalWakeups):
        self._keyboard = keyboard
        self._wakeups = wakeups
        self._previous: dict = {}
        self.stopped_seconds = 0.0

    def __enter__(self) -> CtrlZ:
        try:
            self._previous = {
                signal.SIGTSTP: signal.signal(signal.SIGTSTP, self._suspend),
                signal.SIGCONT: signal.signal(signal.SIGCONT, self._take_back),
            }
        except ValueError:  # not the main thread
            self._previous = {}
        return self

    def __exit__(self, *exc_info) -> None:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)

    def _take_back(self, signum=None, frame=None) -> None:
        self._keyboard.take()
        with contextlib.suppress(OSError):
            write_all(ENTER_PICTURES)
        self._wakeups.note_resized()

    def _suspend(self, signum, frame) -> None:
        self._keyboard.release(discard_typed=True)
        with contextlib.suppress(OSError):
            write_all(RESTORE)
        signal.signal(signal.SIGTSTP, signal.SIG_DFL)
        stopped = time.monotonic()
        try:
            # Stops here until continued. (In a process group without a shell to continue it
            # the system ignores the stop, and playback goes on at once.)
            os.kill(os.getpid(), signal.SIGTSTP)
        finally:
            signal.signal(signal.SIGTSTP, self._suspend)
            self.stopped_seconds += time.monotonic() - stopped
        self._take_back()


def write_all(data: bytes, fd: int = 1) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


class PlayerTerminal:
    """What a player needs from its terminal: the time (which stands still while the process
    is stopped by Ctrl-Z), keys and resizes (waited for together, also interrupted by signals),
    writing and the size. Tests give a player a simulated one."""

    def __init__(self, keyboard: Keyboard, wakeups: SignalWakeups, ctrl_z: CtrlZ):
        self._keyboard = keyboard
        self._wakeups = wakeups
        self._ctrl_z = ctrl_z

    def now(self) -> float:
        return time.monotonic() - self._ctrl_z.stopped_seconds

    def wait(self, timeout: float | None) -> tuple[list[Key], bool]:
        """Waits up to `timeout` seconds (None: until something happens) for keys, a resize or
        a signal; returns the keys pressed and whether the window was resized."""
        keyboard = self._keyboard.fd
        sources = [self._wakeups] + ([keyboard] if keyboard is not None else [])
        ready, _, _ = select.select(sources, [], [], None if timeout is None else max(timeout, 0.0))
        keys: list[Key] = []
        if keyboard is not None and keyboard in ready and keyboard == self._keyboard.fd:
            try:
                data = os.read(keyboard, 1024)
            except OSError:  # the terminal hung up: its SIGHUP follows
                data = b""
            if not data:
                self._keyboard.fd = None
            keys = decode(data)
        return keys, self._wakeups.take_resized()

    def write(self, data: bytes) -> None:
        write_all(data)

    def size(self) -> tuple[int, int]:
        """(columns, rows) of the terminal the pictures go to, 80 x 24 when there is none."""
        for fd in (1, 0, 2):
            try:
                size = os.get_terminal_size(fd)
            except OSError:
                continue
            return size.columns, size.lines
        return 80, 24
