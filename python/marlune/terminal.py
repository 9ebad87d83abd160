"""Keeps the terminal usable around drawing, whatever way the drawing ends."""

from __future__ import annotations

import contextlib
import signal
import sys
import time
from collections.abc import Iterator


class Terminated(BaseException):
    """Raised in the main thread when the process receives SIGTERM inside `sigterm_raises`.

    A BaseException like KeyboardInterrupt, so that `except Exception` blocks let it through
    to the `finally` clauses that restore the terminal.
    """


def _raise_terminated(signum, frame):
    raise Terminated()


@contextlib.contextmanager
def sigterm_raises() -> Iterator[None]:
    """Turns SIGTERM into a Terminated exception for the duration of the block."""
    try:
        previous = signal.signal(signal.SIGTERM, _raise_terminated)
    except ValueError:  # not the main thread: signals cannot be handled here
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


@contextlib.contextmanager
def picture_screen(viewer) -> Iterator[None]:
    """Alternate screen and hidden cursor for the block; restored on every way out.

    Python's own stdout buffer is flushed first: the viewer writes to file descriptor 1
    directly, and text still waiting in sys.stdout would otherwise land inside a picture.
    """
    sys.stdout.flush()
    with sigterm_raises():
        viewer.hide_cursor()
        try:
            yield
        finally:
            viewer.show_cursor()


class FramePacer:
    """Spaces frames `interval` seconds apart; a late frame resets the schedule, no catching up."""

    def __init__(self, interval: float):
        self.interval = interval
        self._due = time.monotonic()

    def wait(self) -> None:
        self._due += self.interval
        delay = self._due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            self._due = time.monotonic()
