"""Keeping the video libraries' own log lines off the user's screen."""

from __future__ import annotations

import contextlib
import os
import sys
from collections.abc import Iterator


@contextlib.contextmanager
def video_backends_quiet(cv2) -> Iterator[None]:
    """For the block, OpenCV (the module `cv2`) logs nothing, and standard error is /dev/null
    for the libraries below it (FFmpeg, GStreamer), which write there directly.

    They log a line for every backend tried and every file they cannot read; the command
    reports failures in its own words.
    """
    previous = cv2.setLogLevel(0)
    sys.stderr.flush()
    try:
        saved = os.dup(2)
    except OSError:  # standard error is closed: nothing to keep quiet
        saved = None
    try:
        if saved is not None:
            devnull = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
            os.dup2(devnull, 2)
            os.close(devnull)
        yield
    finally:
        if saved is not None:
            os.dup2(saved, 2)
            os.close(saved)
        cv2.setLogLevel(previous)
