"""A player's terminal on a simulated clock, whose keys still go through a pseudo-terminal.

Keys are scripted at simulated times. When the player waits past a key's time, the clock moves
to that time and the key's bytes are typed into a pseudo-terminal in cbreak mode, from which the
player reads them as it reads a real keyboard; otherwise the clock moves on by the wait. Nothing
really waits, so every figure is exact. A player stand-in can charge the clock for its work.
"""

from __future__ import annotations

import os
import select
import tty

from marlune.keys import decode


class SimulatedTerminal:
    def __init__(
        self,
        keys: list[tuple[float, bytes]],
        size: tuple[int, int] = (40, 12),
        start: float = 100.0,
        written: list[bytes] | None = None,
    ):
        self.clock = start
        self.start = start
        self._keys = sorted(keys)
        self._size = size
        self.written = written if written is not None else []
        self._master, self._keyboard = os.openpty()
        tty.setcbreak(self._keyboard)
        self.resize_at: list[tuple[float, tuple[int, int]]] = []

    def close(self) -> None:
        os.close(self._master)
        os.close(self._keyboard)

    def elapsed(self) -> float:
        return self.clock - self.start

    def now(self) -> float:
        return self.clock

    def wait(self, timeout: float | None):
        events = [(at, "key", data) for at, data in self._keys]
        events += [(at, "resize", size) for at, size in self.resize_at]
        due = min(events, default=None, key=lambda event: event[0])
        if due is None or (timeout is not None and self.start + due[0] > self.clock + timeout):
            assert timeout is not None, "the player would wait for ever"
            self.clock += timeout
            return [], False
        self.clock = max(self.clock, self.start + due[0])
        if due[1] == "resize":
            self.resize_at.remove((due[0], due[2]))
            self._size = due[2]
            return [], True
        self._keys.remove((due[0], due[2]))
        os.write(self._master, due[2])
        ready, _, _ = select.select([self._keyboard], [], [], 5.0)
        assert ready, "the typed key did not arrive"
        return decode(os.read(self._keyboard, 1024)), False

    def write(self, data: bytes) -> None:
        self.written.append(data)

    def size(self) -> tuple[int, int]:
        return self._size


class LoggingPlayer:
    """Passes calls to `player` (or stands in for one of `frames` frames) and logs each frame
    shown with the simulated time since the start; drawing costs `cost(n)` seconds of the clock
    for the n-th picture."""

    def __init__(
        self, terminal: SimulatedTerminal, player=None, frames: int = 0, cost=lambda n: 0.0
    ):
        self.terminal, self.player, self.frames, self.cost = terminal, player, frames, cost
        self.shown: list[tuple[int, float]] = []
        self.redrawn = 0

    def show(self, index: int) -> str:
        if self.player is not None:
            result = self.player.show(index)
        else:
            result = "shown" if index < self.frames else "end"
        if result == "shown":
            self.shown.append((index, round(self.terminal.elapsed(), 9)))
            self.terminal.clock += self.cost(len(self.shown))
        return result

    def redraw(self) -> None:
        self.redrawn += 1
        if self.player is not None:
            self.player.redraw()

    def record_count(self):
        return self.player.record_count() if self.player is not None else (self.frames, True)
