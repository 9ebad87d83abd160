"""`marlune view`: a video file or a camera shown live in the terminal, optionally recorded."""

from __future__ import annotations

import argparse
import errno
import os
import shlex
import sys
import time
from collections.abc import Callable, Iterator
from typing import Any

from . import arguments
from .controls import (
    SEEK_SECONDS,
    StatusLine,
    faster,
    reported,
    slower,
    speed_text,
    summary,
    time_text,
)
from .fit import fit_frame
from .keys import Key
from .lzdx import MAGIC
from .names import shown
from .quiet import video_backends_quiet
from .recording import RecordingWriter
from .terminal import (
    CtrlZ,
    Keyboard,
    PlayerTerminal,
    Schedule,
    SignalWakeups,
    picture_screen,
    pixel_aspect,
    require_terminal,
)
from .timeline import Timeline, frame_end

# Pace for files whose frame rate the container does not state.
DEFAULT_FPS = 30.0


class SourceError(RuntimeError):
    """The video source cannot be opened."""


class RecordingError(RuntimeError):
    """The recording cannot be created."""


def _opencv():
    """OpenCV's cv2, or an ImportError that names where to get it."""
    try:
        import cv2
    except ImportError:
        raise ImportError(
            "view needs OpenCV's cv2 (Debian: python3-opencv; pip: "
            "opencv-python-headless, or marlune[view])"
        ) from None
    return cv2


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
                return (
                    f"it is an LZDX recording: play it with "
                    f"`marlune play {shlex.quote(shown(path))}`"
                )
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


def source_frames(
    capture, wanted: Callable[[int], bool], first: int = 0
) -> Iterator[tuple[int, Any]]:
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

    def __init__(
        self,
        writer: RecordingWriter,
        fps: float | None,
        clock: Callable[[], float] = time.monotonic,
    ):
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


class VideoSession:
    """A video under the keys, drawn frame after frame until it ends or `q`.

    A file (`frame_rate` given) runs on an absolute clock: from the first frame shown, and
    again after every seek, resume or change of speed, frame i is due i / (frame_rate * speed)
    s later; a frame read when the next one is already due is skipped (grabbed without
    decoding), so the video keeps its speed on a slow terminal. A camera or a stream
    (`frame_rate` None) is drawn at its own pace and cannot seek. Without `stretch` each frame
    is fitted into the picture between black bars. `terminal` is a PlayerTerminal (or a
    simulated one); counts go into `shown`. With `recording`, every frame shown (and every
    late one the recording needs, decoded but not drawn) is recorded on the 30 fps timeline of
    the video's own time; a pause records nothing, and a seek or loop goes on where the
    recording was.
    """

    def __init__(
        self,
        capture,
        viewer,
        terminal,
        shown: Shown,
        *,
        frame_rate: float | None,
        frame_count: int | None = None,
        stretch: bool = False,
        recording: ShownRecording | None = None,
        speed: float = 1.0,
        loop: bool = False,
        quiet: bool = False,
    ):
        self.capture, self.viewer, self.terminal, self.shown = capture, viewer, terminal, shown
        self.schedule = Schedule(frame_rate) if frame_rate else None
        if self.schedule is not None:
            self.schedule.speed = speed
        self.frame_count = frame_count
        self.stretch, self.recording, self.loop = stretch, recording, loop
        # Seeks and loops cut the video: the recording goes on from the frame shown before, so
        # a source frame's place on its timeline is its index less this.
        self.timeline_shift = 0
        self.status = StatusLine(terminal, quiet)
        self.index = 0  # the frame read next (its position in the file)
        self.anchor = True  # the next frame shown starts the clock again
        self.held = None  # the frame on the screen, unfitted, and its position
        self.held_index: int | None = None
        self.upcoming = None  # the frame read next and its position, until it is drawn
        self.paused = False
        self.finished = False
        self._loop_shown = 0  # frames shown since the video last started, so empty ones end

    def start_at(self, frame: int) -> None:
        self._seek(frame)

    def run(self) -> None:
        while not self.finished:
            if self.paused:
                self._hold()
                continue
            if self.upcoming is None:
                if self._late():
                    self._drop()
                    continue
                ok, frame = self.capture.read()
                if not ok:
                    self._at_end()
                    continue
                self.upcoming = (as_bgr(frame), self.index)
                self.index += 1
            frame, position = self.upcoming
            if self._wait_for(position):
                self.upcoming = None
                self._draw(frame, position)

    def _late(self) -> bool:
        return (
            self.schedule is not None
            and not self.anchor
            and self.schedule.due(self.terminal.now()) > self.index
        )

    def _drop(self) -> None:
        """The frame read next is late: skipped without decoding it, unless the recording
        needs it."""
        position = self.index
        if self.recording is not None and self.recording.needs(position - self.timeline_shift):
            ok, frame = self.capture.read()
            if ok:
                self._record(*self._fitted(as_bgr(frame)), position)
        else:
            ok = self.capture.grab()
        if not ok:
            self._at_end()
            return
        self.index += 1
        self.shown.dropped += 1

    def _wait_for(self, position: int) -> bool:
        """Waits, answering keys, until frame `position` is due; False when a key came first
        that pauses, seeks (the frame is let go) or quits. A live source only looks at keys."""
        if self.schedule is not None and self.anchor:
            self.schedule.restart(position, self.terminal.now())
            self.anchor = False
        while True:
            due = None if self.schedule is None else self.schedule.time_of(position)
            timeout = 0.0 if due is None else due - self.terminal.now()
            help_ends = self.status.help_ends()
            if help_ends is not None:
                timeout = min(timeout, help_ends - self.terminal.now())
            keys, resized = (
                self.terminal.wait(max(timeout, 0.0)) if timeout > 0 or due is None else ([], False)
            )
            self._answer(keys, resized)
            if self.finished or self.paused or self.upcoming is None:
                return False
            if due is None or self.terminal.now() >= due:
                return True

    def _answer(self, keys, resized: bool) -> None:
        """Acts on keys and a resize."""
        now = self.terminal.now()
        for key in keys:
            if key is Key.QUIT:
                self.finished = True
                return
            if key is Key.PAUSE:
                self.paused = not self.paused
                self.anchor = True
            elif key is Key.HELP:
                self.status.toggle_help(now)
            elif self.schedule is None:
                continue  # a live source has no position and no speed
            elif key in (Key.FASTER, Key.SLOWER):
                self.schedule.speed = (faster if key is Key.FASTER else slower)(self.schedule.speed)
                self.anchor = True
            else:
                self._move(key)
        if resized and self.held is not None and self.paused:
            self._draw(self.held, self.held_index, count=False)
        elif keys or resized or self.status.help_expired(now):
            self._write_status()

    def _move(self, key: Key) -> None:
        """A seek (arrows, 5 s) or a step (`,` `.`, one frame, pausing) in a file."""
        step = {
            Key.BACK: -round(SEEK_SECONDS * self.schedule.frame_rate),
            Key.FORWARD: round(SEEK_SECONDS * self.schedule.frame_rate),
            Key.STEP_BACK: -1,
            Key.STEP_FORWARD: 1,
        }[key]
        if key in (Key.STEP_BACK, Key.STEP_FORWARD):
            self.paused = True
        here = self.held_index if self.held_index is not None else self.index
        target = here + step
        if self.frame_count:
            target = min(target, self.frame_count - 1)
        self._seek(max(target, 0))
        if self.paused:
            self._show_next()

    def _seek(self, frame: int) -> None:
        import cv2

        self.capture.set(cv2.CAP_PROP_POS_FRAMES, frame)
        # The frame sought takes the place on the timeline of the one that would have come next.
        following = self.upcoming[1] if self.upcoming is not None else self.index
        self.timeline_shift += frame - following
        self.index = frame
        self.upcoming = None
        self.anchor = True

    def _show_next(self) -> None:
        """While paused: reads and shows the frame at the position sought."""
        ok, frame = self.capture.read()
        if ok:
            self.index += 1
            self._draw(as_bgr(frame), self.index - 1)

    def _hold(self) -> None:
        """Paused: the picture stays until a key; a camera's frames are let go meanwhile, so
        that resuming shows it live again."""
        timeout = None if self.schedule is not None else 1 / DEFAULT_FPS
        help_ends = self.status.help_ends()
        if help_ends is not None:
            left = max(help_ends - self.terminal.now(), 0.0)
            timeout = left if timeout is None else min(timeout, left)
        keys, resized = self.terminal.wait(timeout)
        self._answer(keys, resized)
        if self.schedule is None and self.paused:
            self.capture.grab()

    def _at_end(self) -> None:
        if self.loop and self.schedule is not None and self._loop_shown:
            self._loop_shown = 0
            self._seek(0)
            return
        self.finished = True

    def _fitted(self, frame):
        """The frame as drawn now (between bars unless `stretch`), and the terminal's mapping."""
        mapping = self.viewer.get_mapping_info()
        if not self.stretch:
            frame = fit_frame(frame, mapping["term_w"], mapping["display_h"], pixel_aspect())
        return frame, mapping

    def _record(self, frame, mapping, position: int) -> None:
        if self.recording is not None:
            self.recording.add(
                position - self.timeline_shift, frame, mapping["term_w"], mapping["term_h"]
            )

    def _draw(self, frame, position: int, count: bool = True) -> None:
        self.held, self.held_index = frame, position
        frame, mapping = self._fitted(frame)
        # OpenCV delivers BGR, the renderer's order; a contiguous array is read in place.
        self.viewer.render(frame.reshape(-1), frame.shape[1], frame.shape[0])
        if count:
            self.shown.drawn += 1
            self._loop_shown += 1
            self._record(frame, mapping, position)
        self._write_status()

    def _write_status(self) -> None:
        position = self.held_index or 0
        parts = ["paused"] if self.paused else []
        if self.schedule is None:
            parts += ["live", f"frame {position}"]
        else:
            rate = self.schedule.frame_rate
            total = time_text(self.frame_count / rate) if self.frame_count else "?"
            parts += [
                f"{time_text(position / rate)} / {total}",
                f"frame {position} of {self.frame_count or '?'}",
                speed_text(self.schedule.speed),
            ]
        parts.append(f"dropped {self.shown.dropped}")
        self.status.write(parts)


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
        # In the module's words for a file it cannot create (src/platform/posix_file.cpp).
        reason = f"{error.strerror} (os error {error.errno})" if error.errno else str(error)
        raise RecordingError(f"cannot create the recording {path!r}: {reason}") from None


def view(
    source: str,
    record: str | None = None,
    stretch: bool = False,
    force: bool = False,
    *,
    loop: bool = False,
    start: float = 0.0,
    speed: float = 1.0,
    quiet: bool = False,
    report: bool = False,
) -> Shown:
    """Shows `source` under the keys until it ends or `q` (files at their own frame rate times
    `speed`, from `start` seconds on, dropping frames when the drawing falls behind, and again
    from the start with `loop`; cameras and streams at their own pace).

    The renderer asks the terminal's size for every frame, so a resized window is followed at
    once. Refuses (NotATerminal) to draw on anything but a terminal unless `force`. With
    `record`, what is shown is recorded there on the 30 fps timeline (ShownRecording); the file
    takes its place when the view ends, however it ends. With `report`, a line on standard error
    then says what was shown and dropped (also after a stop signal but SIGHUP).
    """
    cv2 = _opencv()
    from marlune_py import Pelmora

    capture = open_source(source)
    try:
        require_terminal(force)
        is_file = os.path.isfile(source)
        fps = frame_rate(capture)
        count = int(capture.get(cv2.CAP_PROP_FRAME_COUNT)) if is_file else 0
        first = round(start * fps) if is_file else 0
        if count > 0 and first >= count:
            raise SourceError(
                f"{source}: the start lies past the end of the video ({time_text(count / fps)})"
            )
        viewer = Pelmora()
        recording = None
        if record is not None:
            recording = ShownRecording(create_recording(record), fps if is_file else None)
        shown = Shown()
        summary_line = (lambda: summary("view", shown.drawn, shown.dropped)) if report else None
        try:
            with reported(summary_line), picture_screen(
                viewer
            ), SignalWakeups() as wakeups, Keyboard() as keyboard, CtrlZ(
                keyboard, wakeups
            ) as ctrl_z:
                terminal = PlayerTerminal(keyboard, wakeups, ctrl_z)
                session = VideoSession(
                    capture,
                    viewer,
                    terminal,
                    shown,
                    frame_rate=fps if is_file else None,
                    frame_count=count or None,
                    stretch=stretch,
                    recording=recording,
                    speed=speed,
                    loop=loop,
                    quiet=quiet,
                )
                if first:
                    session.start_at(first)
                session.run()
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
        print(
            f"marlune: recording stopped: {recording.stopped} ({path}); "
            "the video went on without it",
            file=sys.stderr,
        )
    try:
        recording.writer.close(keep=True)
    except OSError as error:
        raise RecordingError(
            f"cannot complete the recording {path!r}: {write_failure(error)}"
        ) from None


def _command(args: argparse.Namespace) -> int:
    view(
        args.source,
        args.record,
        args.stretch,
        args.force,
        loop=args.loop,
        start=args.start,
        speed=args.speed,
        quiet=args.quiet,
        report=not args.quiet,
    )
    return 0


def register(commands: argparse._SubParsersAction) -> None:
    """Adds `view` to the subcommands of the `marlune` parser."""
    parser = commands.add_parser(
        "view",
        help="show a video file or a camera live",
        description="Show a video file or a camera live, scaled to the terminal and following "
        "its size. Files play at their own frame rate, dropping late frames. "
        "Ctrl-C stops.",
        epilog=arguments.KEYS_EPILOG + " A camera or stream cannot seek.",
    )
    parser.add_argument(
        "source",
        metavar="SOURCE",
        help="a video file (or a URL OpenCV can open), or a camera index such "
        "as 0; write ./0 for a file named 0",
    )
    parser.add_argument(
        "--record",
        metavar="FILE",
        help="also record what is shown to the LZDX file FILE: a frame for every "
        "1/30 s of the video, those the drawing drops included",
    )
    parser.add_argument(
        "--stretch",
        action="store_true",
        help="fill the whole terminal instead of keeping the video's shape with black bars",
    )
    arguments.add_player_options(parser, "video")
    parser.add_argument("--force", action="store_true", help=arguments.FORCE_HELP)
    parser.set_defaults(run=_command, parser=parser)
