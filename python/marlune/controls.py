"""What `play` and `view` share around the keys: speed steps, the pace, the status line on the
terminal's last row, and the summary on exit."""

from __future__ import annotations

import contextlib
import signal
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass

from .keys import HELP_TEXT
from .terminal import Terminated

MIN_SPEED, MAX_SPEED = 0.25, 4.0
SEEK_SECONDS = 5.0
HELP_SECONDS = 5.0  # how long `h` shows the keys on the status line


def faster(speed: float) -> float:
    return min(speed * 2, MAX_SPEED)


def slower(speed: float) -> float:
    return max(speed / 2, MIN_SPEED)


def speed_text(speed: float) -> str:
    return f"{speed:g}x"


def time_text(seconds: float) -> str:
    """0:03.3, 12:00.0, 1:02:03.5: tenths, never rounded up past the time itself."""
    tenths = int(seconds * 10 + 1e-6)
    minutes, tenths = divmod(tenths, 600)
    hours, minutes = divmod(minutes, 60)
    clock = f"{minutes:d}:{tenths / 10:04.1f}"
    return f"{hours:d}:{minutes:02d}:{tenths / 10:04.1f}" if hours else clock


@dataclass
class Tally:
    """What a player showed: pictures drawn, and frames dropped because their turn had passed."""

    shown: int = 0
    dropped: int = 0


class StatusLine:
    """The line under the picture (the terminal's last row, which pictures never use), clipped
    to the terminal's width; with `quiet`, nothing."""

    def __init__(self, terminal, quiet: bool):
        self.terminal = terminal
        self.quiet = quiet
        self._help_until: float | None = None

    def toggle_help(self, now: float) -> None:
        """Shows the keys instead of the status for a few seconds, or the status again."""
        self._help_until = None if self._help_until is not None else now + HELP_SECONDS

    def help_ends(self) -> float | None:
        """When the keys shown give way to the status again; None while they are not shown."""
        return self._help_until

    def help_expired(self, now: float) -> bool:
        """True once, when the keys have been shown long enough: the status is due again."""
        if self._help_until is None or now < self._help_until:
            return False
        self._help_until = None
        return True

    def write(self, parts: list[str]) -> None:
        if self.quiet:
            return
        columns, rows = self.terminal.size()
        if rows < 2 or columns < 2:
            return
        text = HELP_TEXT if self._help_until is not None else "   ".join(parts)
        # One column stays free: a character in the last one would leave the cursor waiting to
        # wrap, and a terminal that wraps there scrolls the picture.
        line = text[: columns - 1].encode("ascii", "replace")
        self.terminal.write(b"\x1b[%d;1H\x1b[0m%s\x1b[K" % (rows, line))


def summary(command: str, shown: int, dropped: int, where: str = "") -> None:
    """The line on standard error after a player ends."""
    print(
        f"marlune {command}: {shown} frame{'s' if shown != 1 else ''} shown, {dropped} dropped"
        f"{where}",
        file=sys.stderr,
    )


@contextlib.contextmanager
def reported(report: Callable[[], None] | None) -> Iterator[None]:
    """Calls `report` after the block: at its end and after a stop signal, but not after a
    failure, nor after SIGHUP (the terminal is gone)."""
    try:
        yield
    except Terminated as stop:
        if report is not None and stop.signum != signal.SIGHUP:
            report()
        raise
    except KeyboardInterrupt:
        if report is not None:
            report()
        raise
    if report is not None:
        report()
