"""Recordings made without a terminal: `marlune.record` for Python programs, and the writer
behind `marlune record` and `marlune view --record`.

A frame is recorded exactly as `Pelmora.render` records it on a terminal of the given size (the
same character map and the same records, byte for byte), by the package's internal module; this
one writes the records to the file, on the 30 fps timeline (`marlune.timeline`). Nothing is
written to standard output or standard error.
"""

from __future__ import annotations

import math
import os
from collections.abc import Iterable

from .lzdx import MAGIC
from .output import OutputFile
from .timeline import RECORDING_FPS, Timeline, frame_end

DEFAULT_SIZE = (160, 48)  # columns, rows: a large terminal window
# The largest terminal recorded (2000 columns: a 4K screen at 2 pixels per column): a character
# map of 2000 x 1998 pixels is 12 MB, and a recorder holds a few of them.
MAX_SIZE = (2000, 1000)
# Repeats of one frame handed to the recorder at a time (one second), so that a frame shown for
# minutes does not become minutes of records in memory at once.
_REPEATS_PER_CALL = RECORDING_FPS


def display_height(rows: int) -> int:
    """The picture's pixel rows on a terminal of `rows` rows, as the viewer draws it."""
    return max(2, 2 * rows - 2)


def check_size(size) -> tuple[int, int]:
    """(columns, rows) as two ints within 1..MAX_SIZE; ValueError or TypeError otherwise."""
    try:
        columns, rows = size
    except (TypeError, ValueError):
        raise TypeError(f"size must be (columns, rows), not {size!r}") from None
    for name, value, most in (("columns", columns, MAX_SIZE[0]), ("rows", rows, MAX_SIZE[1])):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"size: {name} must be an int, not {type(value).__name__}")
        if not 1 <= value <= most:
            raise ValueError(f"size: {name} must be 1 to {most}, not {value}")
    return columns, rows


class RecordingWriter:
    """An LZDX recording being written: frames go in with the terminal size they are recorded
    at, and how many times in a row (the timeline's count).

    The file is written beside the one named and takes its place on `close(keep=True)` (see
    `marlune.output`); `close(keep=False)`, and leaving a `with` block by an exception, leave
    the named file as it was. Raises OSError when the file cannot be created.
    """

    def __init__(self, path: str | os.PathLike):
        from ._native import Recorder

        self.path = os.fspath(path)
        self.frames = 0
        self.failed = False  # a write failed: the file holds the whole records before it
        self._recorder: Recorder | None = Recorder()
        self._output = OutputFile(path)
        # Goes out with the first records, as a viewer's recording does: a file that cannot be
        # written fails at the first frame.
        self._magic = MAGIC

    def add(self, frame, columns: int, rows: int, count: int = 1) -> None:
        """Records `frame` (a contiguous H x W x 3 uint8 array, B, G, R) `count` times on a
        terminal of `columns` x `rows`. OSError when the file cannot be written: the file then
        holds the whole records before it."""
        if self._recorder is None:
            raise ValueError(f"the recording {self.path!r} is closed")
        height, width = frame.shape[:2]
        data = frame.reshape(-1)
        while count > 0:
            repeats = min(count, _REPEATS_PER_CALL)
            records = self._recorder.record(data, width, height, columns, rows, repeats)
            try:
                self._output.write(self._magic + records)
            except BaseException as error:
                # Those records were cut off again: the next one must not be a difference to
                # them.
                self._recorder.clear()
                self.failed = self.failed or isinstance(error, OSError)
                raise
            self._magic = b""
            self.frames += repeats
            count -= repeats

    def close(self, keep: bool = True) -> None:
        """Completes the recording and puts it in place (`keep`), or abandons it. After a failed
        write, `keep` keeps the records written before it, if there are any."""
        # The recorder belongs to this thread: it goes now, not wherever a traceback that holds
        # this writer ends.
        self._recorder = None
        if self.failed and self._magic:  # not a byte of it was written: nothing to keep
            keep = False
        if not keep:
            self._output.discard()
            return
        try:
            if not self.failed:
                self._output.write(self._magic)
                self._magic = b""
        except BaseException:
            self._output.discard()
            raise
        self._output.keep()

    def __enter__(self) -> RecordingWriter:
        return self

    def __exit__(self, kind, error, traceback) -> None:
        self.close(keep=kind is None)


def _frame_array(frame, index: int):
    """`frame` as a contiguous H x W x 3 uint8 array, or a TypeError / ValueError naming it."""
    import numpy as np

    array = np.asarray(frame)
    if array.dtype != np.uint8:
        raise TypeError(f"frame {index}: the values must be uint8 (0 to 255), not {array.dtype}")
    if array.ndim != 3 or array.shape[2] != 3:
        raise ValueError(f"frame {index}: the shape must be (height, width, 3), not {array.shape}")
    if array.shape[0] == 0 or array.shape[1] == 0:
        raise ValueError(f"frame {index} is empty: {array.shape}")
    return np.ascontiguousarray(array)


def record(
    frames: Iterable,
    out: str | os.PathLike,
    size: tuple[int, int] = DEFAULT_SIZE,
    fps: float = RECORDING_FPS,
) -> int:
    """Records `frames` into the LZDX file `out` as a terminal of `size` (columns, rows) shows
    them, without a terminal; returns the number of frames the recording holds.

    Each frame is a height x width x 3 uint8 numpy array (or anything numpy turns into one) in
    B, G, R order, as for `Pelmora.render`, which stretches it to the picture (pad it with
    `marlune.fit_frame` to keep its shape). `frames` may be any iterable, a generator included:
    one frame is held at a time. They come at `fps` frames per second and are put on the
    recording's 30 fps timeline: at 25 fps every fifth is stored twice, at 60 fps every other
    one is left out, so the recording plays for as long as the frames last. The file holds
    exactly what `Pelmora.render` records on a terminal of that size for the frames of that
    timeline.

    Nothing is written to standard output or standard error. `out` is replaced only when the
    recording is complete: on any exception (a bad frame, the frames' own iterator,
    KeyboardInterrupt, a full disk) it is left as it was. Raises TypeError / ValueError for a
    bad frame, size or fps, OSError when the file cannot be written.
    """
    columns, rows = check_size(size)
    if (
        isinstance(fps, bool)
        or not isinstance(fps, (int, float))
        or not (math.isfinite(fps) and fps > 0)
    ):
        raise ValueError(f"fps must be a number above 0, not {fps!r}")
    timeline = Timeline()
    with RecordingWriter(out) as writer:
        for index, frame in enumerate(frames):
            array = _frame_array(frame, index)
            count = timeline.fill(frame_end(index, fps))
            if count:
                writer.add(array, columns, rows, count)
    return writer.frames
