"""`marlune view`: a video file or a camera shown live in the terminal, optionally recorded."""

from __future__ import annotations

import os

from .terminal import FramePacer, picture_screen

# Pace for files whose frame rate the container does not state.
DEFAULT_FPS = 30.0


class SourceError(RuntimeError):
    """The video source cannot be opened."""


def open_source(source: str):
    """A cv2.VideoCapture for a camera index ("0", "1", ...) or a file name or URL."""
    import cv2

    target = int(source) if source.isdigit() else source
    if isinstance(target, str) and "://" not in target and not os.path.exists(target):
        # Checked here: OpenCV would try every backend and log a warning for each.
        raise SourceError(f"cannot open video {source!r}: no such file")
    capture = cv2.VideoCapture(target)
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


def view(source: str, record: str | None = None) -> int:
    """Shows every frame of `source` until it ends; returns the number of frames shown.

    Files are paced at their own frame rate; cameras and streams deliver frames at theirs.
    The renderer asks the terminal's size for every frame, so a resized window is followed at
    once.
    """
    import cv2
    from marlune_py import Pelmora

    capture = open_source(source)
    try:
        fps = capture.get(cv2.CAP_PROP_FPS)
        # Cameras and network streams deliver frames at their own pace; files are paced here.
        pacer = None if not os.path.isfile(source) else FramePacer(
            1.0 / fps if 0 < fps < 1000 else 1.0 / DEFAULT_FPS)
        viewer = Pelmora()
        if record is not None:
            viewer.start_recording(record)
        shown = 0
        try:
            with picture_screen(viewer):
                while True:
                    ok, frame = capture.read()
                    if not ok:
                        break
                    frame = as_bgr(frame)
                    # OpenCV delivers BGR, which is the renderer's channel order already.
                    viewer.render(frame.tobytes(), frame.shape[1], frame.shape[0])
                    shown += 1
                    if pacer is not None:
                        pacer.wait()
        finally:
            viewer.stop_recording()
        return shown
    finally:
        capture.release()
