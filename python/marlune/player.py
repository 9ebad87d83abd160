"""`marlune play`: a recording played under the keys, on an absolute clock.

The internal module's Player restores, sharpens and draws one frame when asked, without the
interpreter lock, while a pass in the background reads ahead; this module keeps the time, reads
the keys and writes the status line. Frame K is due K / 30 s (divided by the speed) after the
first; a frame whose turn has passed when the one before is drawn is dropped.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import select
import sys
from collections.abc import Iterator

from . import arguments
from .controls import (
    SEEK_SECONDS,
    StatusLine,
    Tally,
    faster,
    reported,
    slower,
    speed_text,
    summary,
    time_text,
)
from .keys import Key
from .playback import PlaybackFailed, check_recording, damage_stopped
from .terminal import (
    ENTER_PICTURES,
    RESTORE,
    CtrlZ,
    Keyboard,
    PlayerTerminal,
    Schedule,
    SignalWakeups,
    require_terminal,
    stop_signals_raise,
    write_all,
)

# The pace of `marlune play` at speed 1 (and of the exports).
FRAME_RATE = 30.0
# How often a wait for the read-ahead looks again.
_WAIT_FOR_READ_AHEAD = 0.02


class RecordingSession:
    """One recording under the keys. `player` is a marlune._native.Player (or a stand-in with
    its show, redraw and record_count), `terminal` a PlayerTerminal (or a simulated one)."""

    def __init__(
        self,
        player,
        terminal,
        *,
        speed: float = 1.0,
        loop: bool = False,
        start_frame: int = 0,
        quiet: bool = False,
    ):
        self.player = player
        self.terminal = terminal
        self.loop = loop
        self.schedule = Schedule(FRAME_RATE)
        self.schedule.speed = speed
        self.status = StatusLine(terminal, quiet)
        self.tally = Tally()
        self.shown: int | None = None  # the frame on the screen
        # A frame to show whatever the clock says: the first, a seek's or a step's target.
        self.pending: int | None = start_frame
        self.paused = False
        self.waiting = False  # for the read-ahead to come near `pending`
        self.finished = False

    def frame_count(self) -> int | None:
        counted = self.player.record_count()
        return None if counted is None else counted[0]

    def run(self) -> Tally:
        self.schedule.restart(self.pending or 0, self.terminal.now())
        while True:
            self._show_what_is_due()
            if self.finished:
                return self.tally
            keys, resized = self.terminal.wait(self._timeout())
            now = self.terminal.now()
            for key in keys:
                self._press(key, now)
            if self.finished:
                return self.tally
            if resized and self.shown is not None:
                self.player.redraw()  # (a paused picture would stay at the old size)
            if keys or resized or self.status.help_expired(now):
                self._write_status()

    def _show_what_is_due(self) -> None:
        frame = self.pending
        if frame is None and not self.paused:
            due = self.schedule.due(self.terminal.now())
            if self.shown is None or due > self.shown:
                frame = due
        if frame is None:
            return
        # Player.show's answers, as src/native/player_class.cpp spells them (HACKING.md: strings
        # callers see).
        result = self.player.show(frame)
        self.waiting = result == "wait"
        if result == "shown":
            if self.pending is None and self.shown is not None:
                self.tally.dropped += frame - self.shown - 1
            self.shown, self.pending = frame, None
            self.tally.shown += 1
            self._write_status()
        elif result == "end":
            self._at_end()
        else:
            self.pending = frame
            self._write_status()

    def _at_end(self) -> None:
        now = self.terminal.now()
        if self.pending is not None and self.shown is not None:
            self.pending = None  # a seek past the end (before the frames were counted): stay
            if not self.paused:
                self.schedule.restart(self.shown, now)
            return
        count = self.frame_count()
        if count is not None and self.shown is not None:
            self.tally.dropped += max(count - 1 - self.shown, 0)  # late frames at the very end
        if self.loop and self.shown is not None:
            self.pending = 0
            self.schedule.restart(0, now)
            return
        self.finished = True

    def _timeout(self) -> float | None:
        if self.waiting:
            return _WAIT_FOR_READ_AHEAD
        if self.pending is not None:
            return 0.0  # (the loop's start again, after the end)
        now = self.terminal.now()
        times = []
        if not self.paused and self.shown is not None:
            times.append(self.schedule.time_of(self.shown + 1))
        help_ends = self.status.help_ends()
        if help_ends is not None:
            times.append(help_ends)
        return max(min(times) - now, 0.0) if times else None

    def _press(self, key: Key, now: float) -> None:
        here = self.pending if self.pending is not None else self.shown
        if key is Key.QUIT:
            self.finished = True
        elif key is Key.HELP:
            self.status.toggle_help(now)
        elif here is None:
            return
        elif key is Key.PAUSE:
            self.paused = not self.paused
            self.schedule.restart(here, now)
        elif key in (Key.BACK, Key.FORWARD):
            step = round(SEEK_SECONDS * FRAME_RATE)
            self._go_to(here + (step if key is Key.FORWARD else -step), now)
        elif key in (Key.STEP_BACK, Key.STEP_FORWARD):
            self.paused = True
            self._go_to(here + (1 if key is Key.STEP_FORWARD else -1), now)
        elif key in (Key.FASTER, Key.SLOWER):
            self.schedule.speed = (faster if key is Key.FASTER else slower)(self.schedule.speed)
            self.schedule.restart(here, now)

    def _go_to(self, frame: int, now: float) -> None:
        count = self.frame_count()
        frame = max(0, frame if count is None else min(frame, count - 1))
        if self.pending is None and frame == self.shown:
            return
        self.pending = frame
        self.schedule.restart(frame, now)

    def position(self) -> tuple[int, int | None]:
        """The frame on the screen (or being sought) and the number of frames, when known."""
        frame = self.pending if self.waiting else self.shown
        return (0 if frame is None else frame), self.frame_count()

    def position_text(self, between: str) -> str:
        frame, count = self.position()
        total = "?" if count is None else time_text(count / FRAME_RATE)
        return f"{time_text(frame / FRAME_RATE)}{between}{total}"

    def _write_status(self) -> None:
        frame, count = self.position()
        parts = [word for word, on in (("paused", self.paused), ("seeking", self.waiting)) if on]
        parts += [
            self.position_text(" / "),
            f"frame {frame} of {'?' if count is None else count}",
            speed_text(self.schedule.speed),
        ]
        if self.tally.dropped:
            parts.append(f"dropped {self.tally.dropped}")
        self.status.write(parts)


def start_frame(seconds: float) -> int:
    return round(seconds * FRAME_RATE)


def open_player(path: str, sharpen: float, stretch: bool):
    """The internal module's Player for `path` (bytes reach it as they are, so any file name
    works); PlaybackFailed when it cannot be opened."""
    from ._native import Player

    try:
        return Player(os.fsencode(path), sharpen, stretch)
    except RuntimeError as error:
        raise PlaybackFailed(f"cannot play {path}: {error}") from None


def _check_start(player, path: str, frame: int) -> None:
    """Refuses a start past the end of the recording, once its records are counted (the
    read-ahead counts them first, in a moment)."""
    if frame == 0:
        return
    while (counted := player.record_count()) is None:
        select.select([], [], [], _WAIT_FOR_READ_AHEAD)
    if frame >= counted[0]:
        raise PlaybackFailed(
            f"{path}: the start lies past the end of the recording "
            f"({time_text(counted[0] / FRAME_RATE)})"
        )


@contextlib.contextmanager
def picture_screen(enter: bool) -> Iterator[None]:
    """The alternate screen with the cursor hidden for the block (already there unless
    `enter`); the terminal is given back on every way out, unless it is gone."""
    if enter:
        write_all(ENTER_PICTURES)
    try:
        yield
    finally:
        with contextlib.suppress(OSError):
            write_all(RESTORE)


def play(
    path: str,
    sharpen: float = 0.0,
    *,
    stretch: bool = False,
    loop: bool = False,
    start: float = 0.0,
    speed: float = 1.0,
    quiet: bool = False,
    verbose: bool = False,
    report: bool = False,
    on_picture_screen: bool = False,
) -> Tally:
    """Plays the recording at `path` under the keys until its end (or `q`); returns what was
    shown.

    A damaged record stops playback with PlaybackFailed naming it, after the frames before it
    (with `verbose`, the player's own report goes to standard error first). The terminal is
    given back on every way out, also by a stop signal (KeyboardInterrupt, Terminated), and
    keys typed meanwhile never reach the shell. With `report`, a line on standard error then
    says what was shown, also after a stop signal but SIGHUP (the terminal is gone). With
    `on_picture_screen` the alternate screen is there already.
    """
    player = open_player(path, sharpen, stretch)
    try:
        return _play(
            player,
            path,
            loop=loop,
            start=start,
            speed=speed,
            quiet=quiet,
            verbose=verbose,
            report=report,
            on_picture_screen=on_picture_screen,
        )
    finally:
        # The pass's thread must not outlive this: the interpreter may be about to exit.
        player.stop_read_ahead()


def _play(
    player,
    path: str,
    *,
    loop: bool,
    start: float,
    speed: float,
    quiet: bool,
    verbose: bool,
    report: bool,
    on_picture_screen: bool,
) -> Tally:
    from ._native import InternalFault

    frame = start_frame(start)
    _check_start(player, path, frame)
    sessions: list[RecordingSession] = []  # the one session, once it runs

    def report_line() -> None:
        tally = sessions[0].tally if sessions else Tally()
        where = f" ({sessions[0].position_text(' of ')})" if sessions else ""
        summary("play", tally.shown, tally.dropped, where)

    failure: BaseException | None = None
    with reported(report_line if report else None):
        with stop_signals_raise(), SignalWakeups() as wakeups:
            with picture_screen(not on_picture_screen), Keyboard() as keyboard, CtrlZ(
                keyboard, wakeups
            ) as ctrl_z:
                sessions.append(
                    RecordingSession(
                        player,
                        PlayerTerminal(keyboard, wakeups, ctrl_z),
                        speed=speed,
                        loop=loop,
                        start_frame=frame,
                        quiet=quiet,
                    )
                )
                try:
                    sessions[0].run()
                except (RuntimeError, InternalFault, OSError) as error:
                    failure = error
        if failure is not None:  # explained on the main screen, where it stays
            raise PlaybackFailed(_explain(path, failure, verbose))
    return sessions[0].tally


# How the player words a failed write of a picture (its internal faults carry no error number):
# the texts of src/platform/stdout_channel.cpp and posix_file.cpp, matched to the letter
# (HACKING.md: strings callers see).
_OUTPUT_FAILED = "write to standard output failed: "


def _output_failure(error: BaseException) -> str | None:
    """The plain reason ("Broken pipe") when `error` is a failed write to standard output, by
    the player or by this module."""
    if isinstance(error, OSError):
        return error.strerror or str(error)
    text = str(error)
    if not text.startswith(_OUTPUT_FAILED):
        return None
    return text[len(_OUTPUT_FAILED) :].split(" (os error")[0]


def _explain(path: str, error: BaseException, verbose: bool) -> str:
    # marlune._native.InternalFault carries its source line (src/binding/boundary.cpp).
    location = getattr(error, "location", None)
    if verbose:
        what = f"internal fault at {location}" if location else "failure"
        print(f"marlune: the player's {what}: {error}", file=sys.stderr)
    output_failed = _output_failure(error)
    if output_failed is not None:
        return f"cannot write to standard output ({output_failed}); playback of {path} stopped"
    return damage_stopped(path) or f"{path}: playback failed: {error}"


def _command(args: argparse.Namespace) -> int:
    check_recording(args.file)  # before any byte reaches the terminal
    require_terminal(args.force)
    play(
        args.file,
        args.sharpen,
        stretch=args.stretch,
        loop=args.loop,
        start=args.start,
        speed=args.speed,
        quiet=args.quiet,
        verbose=args.verbose,
        report=not args.quiet,
    )
    return 0


def register(commands: argparse._SubParsersAction) -> None:
    """Adds `play` to the subcommands of the `marlune` parser."""
    parser = commands.add_parser(
        "play",
        help="play an LZDX recording",
        description="Play an LZDX recording at 30 frames a second (late frames are dropped), "
        "rescaled to the terminal keeping its shape. Ctrl-C stops it at once.",
        epilog=arguments.KEYS_EPILOG,
    )
    parser.add_argument("file", metavar="FILE", help="the LZDX recording")
    parser.add_argument(
        "--stretch",
        action="store_true",
        help="fill the whole terminal, as Pelmora.play draws, instead of keeping "
        "the recording's shape with black bars",
    )
    parser.add_argument(
        "--sharpen",
        metavar="AMOUNT",
        type=arguments.number,
        default=0.0,
        help="frequency-domain sharpening; 0 (the default) or less is none, "
        "0.5 is clearly visible",
    )
    arguments.add_player_options(parser, "recording")
    parser.add_argument("--force", action="store_true", help=arguments.FORCE_HELP)
    parser.add_argument(
        "--verbose", action="store_true", help="on a failure, show the player's own report too"
    )
    parser.set_defaults(run=_command, parser=parser)
