"""The recording's timeline: LZDX stores no timing and `play` shows one frame every 1/30 s, so a
recording holds one frame for every 1/30 s of its source's own time.

Frame j of a recording is the source frame shown at `start + j / 30` seconds: a 25 fps video
repeats every fifth frame, a 60 fps video gives every other frame, and the recording plays for
as long as the video.
"""

from __future__ import annotations

import math

RECORDING_FPS = 30  # the pace of `play`: one frame every 33 ms
# A frame's end time is computed in floating point; an error this small (of a recording frame)
# must not move it across a boundary.
_EPSILON = 1e-6


class Timeline:
    """Hands out the recording's frames to the source frames in order.

    A source frame shown until `end` seconds (of the source's time) fills the recording frames
    due before `end` that earlier frames did not fill: `fill(end)` says how many. Only frames
    from `start` on count, and with a `duration` only those due before `start + duration`.
    """

    def __init__(self, start: float = 0.0, duration: float | None = None):
        self.start = start
        self.limit: int | None = None
        if duration is not None:
            self.limit = self._due_before(start + duration)
        self.frames = 0  # recording frames filled so far

    def _due_before(self, time: float) -> int:
        """How many recording frames are due before `time`."""
        due = max(0, math.ceil((time - self.start) * RECORDING_FPS - _EPSILON))
        return due if self.limit is None else min(due, self.limit)

    def due(self, end: float) -> int:
        """The number of recording frames of the source frame shown until `end`: 0 when that
        frame is not needed."""
        return max(0, self._due_before(end) - self.frames)

    def fill(self, end: float) -> int:
        """As `due`, and those frames are filled."""
        count = self.due(end)
        self.frames += count
        return count

    def frames_until(self, end: float) -> int:
        """How many recording frames a source that ends at `end` gives in all."""
        return self._due_before(end)

    @property
    def complete(self) -> bool:
        """True when the duration is filled: later source frames fill nothing."""
        return self.limit is not None and self.frames >= self.limit


def frame_end(index: int, fps: float) -> float:
    """When source frame `index` of a video at `fps` frames per second gives way to the next."""
    return (index + 1) / fps
