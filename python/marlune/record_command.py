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
import sys
from collections.abc import Iterator
from dataclasses import dataclass

from . import arguments
from .fit import fit_frame
from .names import shown
from .output import is_standard_output
from .progress import progress_bar
from .recording import DEFAULT_SIZE, display_height
from .terminal import pixel_aspect, stop_signals_raise, terminal_size
from .timeline import RECORDING_FPS, Timeline, frame_end
from .view import (
    RecordingError,
    SourceError,
    create_recording,
    frame_rate,
    open_source,
    source_frames,
    write_failure,
)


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
        return (
            f"{self.frames} frame{'' if self.frames == 1 else 's'} "
            f"({seconds:.2f} s at {RECORDING_FPS} per second), {self.columns}x{self.rows} "
            "terminal"
        )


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


def record_video(
    source: str,
    out: str,
    size: tuple[int, int],
    start: float = 0.0,
    duration: float | None = None,
    stretch: bool = False,
    aspect: float = 1.0,
    progress: bool = True,
) -> Recorded:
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
        bar = (
            progress_bar(_expected_frames(capture, fps, timeline), os.path.basename(out))
            if progress
            else None
        )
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
        raise RecordingError(
            f"cannot write the recording {path!r}: {write_failure(error)}"
        ) from None


def _nothing_to_record(source: str, start: float, end: float) -> str:
    if start > 0:
        return f"{source!r} has no frames from {start:g} s on: it ends at {end:.2f} s"
    return f"{source!r} has no frames to record"


def _command(args: argparse.Namespace) -> int:
    if args.source.isdigit():  # as for view: a camera, and ./0 is a file named 0
        raise SourceError(
            f"{args.source!r} is a camera: record one while watching it with "
            f"`marlune view {args.source} --record FILE` (write ./{args.source} "
            f"for a file named {args.source})"
        )
    if (
        os.path.exists(args.out)
        and os.path.exists(args.source)
        and os.path.samefile(args.out, args.source)
    ):
        args.parser.error(f"the recording {args.out!r} would replace the video itself")
    size, aspect = args.size, 1.0
    if size is None:
        found = terminal_size()
        size = found if found is not None else DEFAULT_SIZE
        aspect = pixel_aspect() if found is not None else 1.0
    with stop_signals_raise():
        recorded = record_video(
            args.source, args.out, size, args.start, args.duration, args.stretch, aspect
        )
    # The name is shown as any name is (names.shown); a recording sent to standard output
    # (/dev/stdout into a pipe) is not followed by a line.
    print(
        f"{shown(args.out)}: {recorded.describe()}",
        file=sys.stderr if is_standard_output(args.out) else sys.stdout,
    )
    return 0


def register(commands: argparse._SubParsersAction) -> None:
    """Adds `record` to the subcommands of the `marlune` parser."""
    parser = commands.add_parser(
        "record",
        help="record a video without watching it",
        description="Record a video file to an LZDX recording exactly as `marlune view VIDEO "
        "--record OUT` records it on a terminal of the given size, without drawing "
        "it, as fast as the machine allows. The recording holds one frame for every "
        "1/30 s of the video, the pace of `marlune play`, so it plays for as long as "
        "the video. OUT is replaced only once the recording is complete; Ctrl-C "
        "leaves it as it was. A progress bar runs on standard error when it is a "
        "terminal.",
    )
    parser.add_argument("source", metavar="VIDEO", help="a video file (or a URL OpenCV can open)")
    parser.add_argument(
        "out",
        metavar="OUT",
        type=arguments.recording_name,
        help="the LZDX recording to write (its name ends in .lzdx)",
    )
    parser.add_argument(
        "--size",
        metavar="COLSxROWS",
        type=arguments.terminal_size,
        help="the terminal size to record at (default: this terminal's size, or "
        "160x48 without one)",
    )
    parser.add_argument(
        "--start",
        metavar="SECONDS",
        type=arguments.seconds,
        default=0.0,
        help="where in the video to begin (default: 0, its beginning)",
    )
    parser.add_argument(
        "--duration",
        metavar="SECONDS",
        type=arguments.positive_seconds,
        help="how much of the video to record (default: the rest of it)",
    )
    parser.add_argument(
        "--stretch",
        action="store_true",
        help="fill the whole picture instead of keeping the video's shape with black bars",
    )
    parser.set_defaults(run=_command, parser=parser)
