"""`marlune record VIDEO OUT.lzdx`: a video recorded as a terminal of a given size would show it,
without drawing it, as fast as the machine allows.

The recording is exactly what `marlune view VIDEO --record OUT.lzdx` records on a terminal of
that size: the frames fitted between black bars (or stretched), on the 30 fps timeline. Only
the frames the timeline needs are decoded.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import sys
from collections.abc import Iterator
from dataclasses import dataclass

from .fit import fit_frame
from .names import shown
from .output import is_standard_output
from .progress import progress_bar
from .recording import DEFAULT_SIZE, MAX_SIZE, check_size, display_height
from .terminal import pixel_aspect, stop_signals_raise, terminal_size
from .timeline import RECORDING_FPS, Timeline, frame_end
from .view import (RecordingError, SourceError, create_recording, frame_rate, open_source,
                   source_frames, write_failure)


class NothingToRecord(RuntimeError):
    """The video has no frames in the part asked for."""


@dataclass(frozen=True)
class Recorded:
    """What `record_video` recorded: frames, and the terminal size they were recorded at."""

    frames: int
    columns: int
    rows: int

    def describe(self) -> str:
        seconds = self.frames / RECORDING_FPS
        return (f"{self.frames} frame{'' if self.frames == 1 else 's'} "
                f"({seconds:.2f} s at {RECORDING_FPS} per second), {self.columns}x{self.rows} "
                "terminal")


def _seek(capture, index: int) -> int:
    """Moves to source frame `index` where the video can seek; returns the index of the frame
    read next (0 when it cannot seek, so the frames before are read through)."""
    import cv2

    if index > 0 and capture.set(cv2.CAP_PROP_POS_FRAMES, index):
        position = int(capture.get(cv2.CAP_PROP_POS_FRAMES))
        if 0 <= position <= index:
            return position
        capture.set(cv2.CAP_PROP_POS_FRAMES, 0)  # past the frame asked for: from the start
    return 0


def _expected_frames(capture, fps: float, timeline: Timeline) -> int | None:
    """The recording frames the video will give, from its stated frame count; None if unknown."""
    import cv2

    count = capture.get(cv2.CAP_PROP_FRAME_COUNT)
    if not count > 0:
        return timeline.limit
    return timeline.frames_until(frame_end(int(count) - 1, fps))


def record_video(source: str, out: str, size: tuple[int, int], start: float = 0.0,
                 duration: float | None = None, stretch: bool = False,
                 aspect: float = 1.0, progress: bool = True) -> Recorded:
    """Records the video `source` from `start` seconds on (for `duration` seconds, else to its
    end) into `out` at a terminal of `size` (columns, rows), its shape kept for pixels of
    `aspect` (see fit_frame) unless `stretch`. `out` takes its new content only when the
    recording is complete: on a failure or an interruption it stays as it was.
    """
    columns, rows = size
    capture = open_source(source)
    try:
        fps = frame_rate(capture)
        timeline = Timeline(start, duration)
        # One frame early: start * fps may round up across the first frame's index.
        first = _seek(capture, max(0, int(start * fps) - 1))
        writer = create_recording(out)
        bar = progress_bar(_expected_frames(capture, fps, timeline), os.path.basename(out)) \
            if progress else None
        try:
            with writer, _write_failures_named(out):
                def wanted(index: int) -> bool:
                    return timeline.due(frame_end(index, fps)) > 0

                source_end = first
                for index, frame in source_frames(capture, wanted, first):
                    source_end = index + 1
                    if frame is None:
                        continue
                    if not stretch:
                        frame = fit_frame(frame, columns, display_height(rows), aspect)
                    count = timeline.fill(frame_end(index, fps))
                    writer.add(frame, columns, rows, count)
                    if bar is not None:
                        bar.update(count)
                    if timeline.complete:
                        break
                if writer.frames == 0:
                    raise NothingToRecord(_nothing_to_record(source, start, source_end / fps))
        finally:
            if bar is not None:
                bar.close()
        return Recorded(writer.frames, columns, rows)
    finally:
        capture.release()


@contextlib.contextmanager
def _write_failures_named(path: str) -> Iterator[None]:
    """A failed write to the recording as a RecordingError that names it in plain words."""
    try:
        yield
    except OSError as error:
        raise RecordingError(f"cannot write the recording {path!r}: "
                             f"{write_failure(error)}") from None


def _nothing_to_record(source: str, start: float, end: float) -> str:
    if start > 0:
        return f"{source!r} has no frames from {start:g} s on: it ends at {end:.2f} s"
    return f"{source!r} has no frames to record"


_SIZE = re.compile(r"\s*(\d+)\s*[xX×]\s*(\d+)\s*")


def size_argument(text: str) -> tuple[int, int]:
    match = _SIZE.fullmatch(text)
    try:
        if match is None:
            raise ValueError
        return check_size((int(match[1]), int(match[2])))
    except (TypeError, ValueError):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a terminal size COLSxROWS from 1x1 to "
            f"{MAX_SIZE[0]}x{MAX_SIZE[1]}, such as 120x36") from None


def recording_name_argument(text: str) -> str:
    """OUT: a name ending in .lzdx, or an existing device or FIFO to write to."""
    if text.lower().endswith(".lzdx") or (os.path.exists(text) and not os.path.isfile(text)
                                          and not os.path.isdir(text)):
        return text
    raise argparse.ArgumentTypeError(
        f"{text!r}: the recording's name must end in .lzdx (to turn a recording into a video, "
        "GIF or page: marlune export)")


def run(args: argparse.Namespace) -> int:
    """`marlune record` with the parsed arguments."""
    if args.source.isdigit():  # as for view: a camera, and ./0 is a file named 0
        raise SourceError(f"{args.source!r} is a camera: record one while watching it with "
                          f"`marlune view {args.source} --record FILE` (write ./{args.source} "
                          f"for a file named {args.source})")
    if os.path.exists(args.out) and os.path.exists(args.source) and \
            os.path.samefile(args.out, args.source):
        args.parser.error(f"the recording {args.out!r} would replace the video itself")
    size, aspect = args.size, 1.0
    if size is None:
        found = terminal_size()
        size = found if found is not None else DEFAULT_SIZE
        aspect = pixel_aspect() if found is not None else 1.0
    with stop_signals_raise():
        recorded = record_video(args.source, args.out, size, args.start, args.duration,
                                args.stretch, aspect)
    # The name is shown as any name is (names.shown); a recording sent to standard output
    # (/dev/stdout into a pipe) is not followed by a line.
    print(f"{shown(args.out)}: {recorded.describe()}",
          file=sys.stderr if is_standard_output(args.out) else sys.stdout)
    return 0
