"""`marlune view`: a video file or a camera shown live in the terminal, optionally recorded."""

from __future__ import annotations

import errno
import os
import shlex
import sys
import time
from collections.abc import Callable, Iterator
from typing import Any

from .fit import fit_frame
from .lzdx import MAGIC
from .names import shown
from .quiet import video_backends_quiet
from .recording import RecordingWriter
from .terminal import FrameSchedule, picture_screen, pixel_aspect, require_terminal
from .timeline import Timeline, frame_end

# Pace for files whose frame rate the container does not state.
DEFAULT_FPS = 30.0


class SourceError(RuntimeError):
    """The video source cannot be opened."""


class RecordingError(RuntimeError):
    """The recording cannot be created."""


def open_source(source: str):
    """A cv2.VideoCapture for a camera index ("0", "1", ...) or a file name or URL."""
    import cv2

    target = int(source) if source.isdigit() else source
    if isinstance(target, str) and "://" not in target:
        problem = _file_problem(target)
        if problem is not None:
            raise SourceError(f"cannot open video {source!r}: {problem}")
    descriptor = None
    if isinstance(target, str) and not _is_utf8(target):
        # OpenCV cannot take a name that is not UTF-8 (it crashes on one): it opens the file
        # through a descriptor of this process instead.
        try:
            descriptor = os.open(target, os.O_RDONLY | os.O_CLOEXEC)
        except OSError as error:
            raise SourceError(f"cannot open video {source!r}: {error.strerror}") from None
        target = f"/proc/self/fd/{descriptor}"
    try:
        with video_backends_quiet(cv2):
            capture = cv2.VideoCapture(target)
    finally:
        if descriptor is not None:
            os.close(descriptor)
    if not capture.isOpened():
        capture.release()
        kind = "camera" if isinstance(target, int) else "video"
        raise SourceError(f"cannot open {kind} {source!r}")
    return capture


def _file_problem(path: str) -> str | None:
    """Why the file `path` is no video to show, when that is plain before OpenCV tries it."""
    if not os.path.exists(path):
        return "no such file"
    if os.path.isdir(path):
        return "it is a directory, not a video file"
    if not os.path.isfile(path):  # a device or FIFO: reading it here would take what it holds
        return None
    try:
        with open(path, "rb") as stream:
            if stream.read(len(MAGIC)) == MAGIC:
                return (f"it is an LZDX recording: play it with "
                        f"`marlune play {shlex.quote(shown(path))}`")
    except OSError:  # OpenCV names nothing either way
        pass
    return None


def _is_utf8(name: str) -> bool:
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def as_bgr(frame):
    """The frame as contiguous 8-bit BGR: grey and BGRA frames are converted."""
    import cv2
    import numpy as np

    if frame.ndim == 2:
        frame = cv2.cvtColor(frame, cv2.COLOR_GRAY2BGR)
    elif frame.shape[2] == 4:
        frame = cv2.cvtColor(frame, cv2.COLOR_BGRA2BGR)
    return np.ascontiguousarray(frame, dtype=np.uint8)


def source_frames(capture, wanted: Callable[[int], bool],
                  first: int = 0) -> Iterator[tuple[int, Any]]:
    """(index, frame) for every frame of `capture` to its end, its index counted from `first`;
    the frame as contiguous BGR, or None for a frame `wanted(index)` refuses: such a frame is
    skipped without being decoded."""
    index = first
    while True:
        if wanted(index):
            ok, frame = capture.read()
            if not ok:
                return
            yield index, as_bgr(frame)
        else:
            if not capture.grab():
                return
            yield index, None
        index += 1


def write_failure(error: OSError) -> str:
    """A failed write to a recording in plain words."""
    return "disk full" if error.errno == errno.ENOSPC else (error.strerror or str(error))


class ShownRecording:
    """What `view --record` records: every frame shown, once for each 1/30 s of the video's own
    time it was shown (`marlune.timeline`), at the terminal's size when it was shown, also when
    the drawing dropped it. Drawing may drop frames, the recording does not.

    With `fps` (a file), frame i is shown from i / fps to (i + 1) / fps of the video's time.
    Without (a camera or stream), a frame is shown from its arrival to the next one's, on
    `clock`, so each is recorded when the next arrives, and the last by `finish`.

    A failed write stops the recording: `stopped` then says why, and the file keeps the frames
    recorded before.
    """

    def __init__(self, writer: RecordingWriter, fps: float | None,
                 clock: Callable[[], float] = time.monotonic):
        self.writer = writer
        self.stopped: str | None = None
        self._fps = fps
        self._clock = clock
        # Without fps, the timeline starts on the clock when the first frame arrives.
        self._timeline = Timeline()
        self._on_screen: tuple[Any, int, int] | None = None  # without fps: not recorded yet

    def needs(self, index: int) -> bool:
        """Whether frame `index` of the source is recorded (else it need not be decoded)."""
        if self.stopped is not None:
            return False
        return self._fps is None or self._timeline.due(frame_end(index, self._fps)) > 0

    def add(self, index: int, frame, columns: int, rows: int) -> None:
        """Records frame `index`, shown on a terminal of `columns` x `rows`."""
        if self._fps is not None:
            self._write(frame, columns, rows, self._timeline.fill(frame_end(index, self._fps)))
            return
        now = self._clock()
        if self._on_screen is None:
            self._timeline = Timeline(start=now)
        self._record_on_screen(now)
        self._on_screen = (frame, columns, rows)

    def finish(self) -> None:
        """Records the frame still on screen, if any; the view has ended."""
        if self._on_screen is not None:
            self._record_on_screen(self._clock())
            self._on_screen = None

    def _record_on_screen(self, until: float) -> None:
        if self._on_screen is not None:
            self._write(*self._on_screen, self._timeline.fill(until))

    def _write(self, frame, columns: int, rows: int, count: int) -> None:
        if self.stopped is not None or count == 0:
            return
        try:
            self.writer.add(frame, columns, rows, count)
        except OSError as error:
            self.stopped = write_failure(error)


class Shown:
    """What a view showed: frames drawn, and frames dropped to keep the pace."""

    def __init__(self):
        self.drawn = 0
        self.dropped = 0


def show(capture, viewer, schedule: FrameSchedule | None, stretch: bool,
         recording: ShownRecording | None, shown: Shown) -> None:
    """Reads `capture` to its end and draws every frame whose turn has not passed.

    Frame i is due i frame intervals after the first; a frame read when the next one is already
    due is not drawn, and not even decoded (grabbed) unless the recording needs it, so that the
    video keeps its speed on a slow terminal. Without `stretch` the frame is fitted into the
    picture between black bars. Counts into `shown` as it goes.
    """
    late = False

    def wanted(index: int) -> bool:
        nonlocal late
        late = schedule is not None and schedule.missed(index)
        return not late or (recording is not None and recording.needs(index))

    for index, frame in source_frames(capture, wanted):
        if frame is None:
            shown.dropped += 1
            continue
        mapping = viewer.get_mapping_info()
        if not stretch:
            frame = fit_frame(frame, mapping["term_w"], mapping["display_h"], pixel_aspect())
        if late:
            shown.dropped += 1
        else:
            if schedule is not None:
                schedule.wait(index)
            # OpenCV delivers BGR, the renderer's order; a contiguous array is read in place.
            viewer.render(frame.reshape(-1), frame.shape[1], frame.shape[0])
            shown.drawn += 1
        if recording is not None:
            recording.add(index, frame, mapping["term_w"], mapping["term_h"])


def frame_rate(capture) -> float:
    """The video's frames per second, as its container states it (DEFAULT_FPS when it does not)."""
    import cv2

    fps = capture.get(cv2.CAP_PROP_FPS)
    return fps if 0 < fps < 1000 else DEFAULT_FPS


def create_recording(path: str) -> RecordingWriter:
    """A recording to write at `path`, or RecordingError saying plainly why it cannot be made."""
    try:
        return RecordingWriter(path)
    except OSError as error:
        reason = f"{error.strerror} (os error {error.errno})" if error.errno else str(error)
        raise RecordingError(f"cannot create the recording {path!r}: {reason}") from None


def view(source: str, record: str | None = None, stretch: bool = False,
         force: bool = False) -> Shown:
    """Shows every frame of `source` until it ends (files at their own frame rate, dropping
    frames when the drawing falls behind; cameras and streams at theirs).

    The renderer asks the terminal's size for every frame, so a resized window is followed at
    once. Refuses (NotATerminal) to draw on anything but a terminal unless `force`. With
    `record`, what is shown is recorded there on the 30 fps timeline (ShownRecording); the file
    takes its place when the view ends, however it ends.
    """
    from marlune_py import Pelmora

    capture = open_source(source)
    try:
        require_terminal(force)
        is_file = os.path.isfile(source)
        fps = frame_rate(capture)
        schedule = FrameSchedule(1.0 / fps) if is_file else None
        viewer = Pelmora()
        recording = None
        if record is not None:
            recording = ShownRecording(create_recording(record), fps if is_file else None)
        shown = Shown()
        try:
            with picture_screen(viewer):
                show(capture, viewer, schedule, stretch, recording, shown)
        finally:
            if recording is not None:
                finish_recording(recording)
        return shown
    finally:
        capture.release()


def finish_recording(recording: ShownRecording) -> None:
    """Records the last frame and puts the recording in place. A recording stopped by a failed
    write is told on the main screen, to stay seen; RecordingError when it cannot be put in
    place at all."""
    path = recording.writer.path
    recording.finish()
    if recording.stopped is not None:
        print(f"marlune: recording stopped: {recording.stopped} ({path}); "
              "the video went on without it", file=sys.stderr)
    try:
        recording.writer.close(keep=True)
    except OSError as error:
        raise RecordingError(f"cannot complete the recording {path!r}: "
                             f"{write_failure(error)}") from None
