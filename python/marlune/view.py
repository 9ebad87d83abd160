"""`marlune view`: a video file or a camera shown live in the terminal, optionally recorded."""

from __future__ import annotations

import errno
import os
import sys

from .fit import fit_frame
from .terminal import FrameSchedule, picture_screen, pixel_aspect, require_terminal

# Pace for files whose frame rate the container does not state.
DEFAULT_FPS = 30.0
# How the module words a failed write to the recording (its internal faults carry no code).
_RECORDING_WRITE_FAILED = "Failed to write the recording: "


class SourceError(RuntimeError):
    """The video source cannot be opened."""


class RecordingError(RuntimeError):
    """The recording cannot be created."""


def open_source(source: str):
    """A cv2.VideoCapture for a camera index ("0", "1", ...) or a file name or URL."""
    import cv2

    target = int(source) if source.isdigit() else source
    if isinstance(target, str) and "://" not in target and not os.path.exists(target):
        raise SourceError(f"cannot open video {source!r}: no such file")
    # OpenCV tries every backend in turn and logs a warning for each that fails: not ours to show.
    previous = cv2.setLogLevel(0)
    try:
        capture = cv2.VideoCapture(target)
    finally:
        cv2.setLogLevel(previous)
    if not capture.isOpened():
        capture.release()
        kind = "camera" if isinstance(target, int) else "video"
        raise SourceError(f"cannot open {kind} {source!r}")
    return capture


def as_bgr(frame):
    """The frame as contiguous 8-bit BGR: grey and BGRA frames are converted."""
    import cv2
    import numpy as np

    if frame.ndim == 2:
        frame = cv2.cvtColor(frame, cv2.COLOR_GRAY2BGR)
    elif frame.shape[2] == 4:
        frame = cv2.cvtColor(frame, cv2.COLOR_BGRA2BGR)
    return np.ascontiguousarray(frame, dtype=np.uint8)


def recording_stopped(error: BaseException) -> str | None:
    """The plain reason when `error` is the module's report of a failed write to the recording."""
    text = str(error)
    if not text.startswith(_RECORDING_WRITE_FAILED):
        return None
    reason = text[len(_RECORDING_WRITE_FAILED):]
    return "disk full" if reason.startswith(os.strerror(errno.ENOSPC)) else reason


class Shown:
    """What a view showed: frames drawn, frames dropped to keep the pace, and why a recording
    stopped early (None when it did not)."""

    def __init__(self):
        self.drawn = 0
        self.dropped = 0
        self.recording_stopped: str | None = None


def show(capture, viewer, schedule: FrameSchedule | None, stretch: bool, recording: bool,
         shown: Shown) -> None:
    """Reads `capture` to its end and draws every frame whose turn has not passed.

    Frame i is due i frame intervals after the first; a frame read when the next one is already
    due is skipped (grabbed without decoding) so that the video keeps its speed on a slow
    terminal. Without `stretch` the frame is fitted into the picture between black bars.
    Counts into `shown` as it goes.
    """
    index = 0
    while True:
        if schedule is not None and schedule.missed(index):
            if not capture.grab():
                break
            shown.dropped += 1
            index += 1
            continue
        ok, frame = capture.read()
        if not ok:
            break
        frame = as_bgr(frame)
        if not stretch:
            mapping = viewer.get_mapping_info()
            frame = fit_frame(frame, mapping["term_w"], mapping["display_h"], pixel_aspect())
        if schedule is not None:
            schedule.wait(index)
        try:
            # OpenCV delivers BGR, the renderer's order; a contiguous array is read in place.
            viewer.render(frame.reshape(-1), frame.shape[1], frame.shape[0])
        except BaseException as error:
            reason = recording_stopped(error) if recording else None
            if reason is None:
                raise
            # The module reported the failure and closed the recording; the picture was drawn.
            shown.recording_stopped = reason
            recording = False
        shown.drawn += 1
        index += 1


def view(source: str, record: str | None = None, stretch: bool = False,
         force: bool = False) -> Shown:
    """Shows every frame of `source` until it ends (files at their own frame rate, dropping
    frames when the drawing falls behind; cameras and streams at theirs).

    The renderer asks the terminal's size for every frame, so a resized window is followed at
    once. Refuses (NotATerminal) to draw on anything but a terminal unless `force`.
    """
    import cv2
    from marlune_py import Pelmora

    capture = open_source(source)
    try:
        require_terminal(force)
        fps = capture.get(cv2.CAP_PROP_FPS)
        schedule = None if not os.path.isfile(source) else FrameSchedule(
            1.0 / fps if 0 < fps < 1000 else 1.0 / DEFAULT_FPS)
        viewer = Pelmora()
        if record is not None:
            try:
                viewer.start_recording(record)
            except OSError as error:
                raise RecordingError(f"cannot create the recording {record!r}: "
                                     f"{error.strerror or error}") from None
        shown = Shown()
        try:
            with picture_screen(viewer):
                show(capture, viewer, schedule, stretch, record is not None, shown)
        finally:
            viewer.stop_recording()
            if shown.recording_stopped is not None:  # told on the main screen, to stay seen
                print(f"marlune: recording stopped: {shown.recording_stopped} ({record}); "
                      "the video went on without it", file=sys.stderr)
        return shown
    finally:
        capture.release()
