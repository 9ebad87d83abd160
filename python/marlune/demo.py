"""`marlune demo`: a generated animation drawn live and recorded, then played back sharpened."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

from . import arguments
from .player import FRAME_RATE, play
from .terminal import FrameSchedule, stop_signals_raise, terminal_problem

# The player's pace; the live part keeps it too, so the replay runs at the same speed.
FRAME_INTERVAL = 1 / FRAME_RATE
DEFAULT_SECONDS = 6.0
REPLAY_SHARPEN = 0.5


def animate(viewer, seconds: float) -> int:
    """Draws the animation for `seconds`; returns the number of frames drawn.

    Every frame is generated at the terminal's columns by display height, read anew each
    frame, so the picture follows a resized window and is drawn without scaling.
    """
    from . import scene

    schedule = FrameSchedule(FRAME_INTERVAL)
    start = time.monotonic()
    frames = 0
    while (elapsed := time.monotonic() - start) < seconds:
        mapping = viewer.get_mapping_info()
        width, height = max(1, mapping["term_w"]), mapping["display_h"]
        picture = scene.frame(elapsed, width, height)
        viewer.render(picture.reshape(-1), width, height)
        frames += 1
        schedule.wait(frames)  # the scene follows the clock, so a late frame only waits less
    return frames


def run(seconds: float = DEFAULT_SECONDS, sharpen: float = REPLAY_SHARPEN) -> int:
    """The whole demo; returns the number of frames recorded and replayed.

    The terminal is on the alternate screen with the cursor hidden from the first frame to the
    end of the replay, and is restored on every way out: errors, Ctrl-C and SIGTERM. The replay
    takes the players' keys (space, q, arrows, ...) and shows their status line.
    """
    from marlune_py import Pelmora

    problem = terminal_problem()
    if problem is not None:
        print(f"marlune: warning: {problem}; the demo draws anyway", file=sys.stderr)
    viewer = Pelmora()
    descriptor, recording = tempfile.mkstemp(prefix="marlune-demo-", suffix=".lzdx")
    os.close(descriptor)
    try:
        viewer.start_recording(recording)
        sys.stdout.flush()
        with stop_signals_raise():
            replaying = False
            viewer.hide_cursor()
            try:
                frames = animate(viewer, seconds)
                viewer.stop_recording()
                # The replay goes on from the live part's last picture, on the same screen, and
                # gives the terminal back itself on every way out.
                replaying = True
                play(recording, sharpen, stretch=True, on_picture_screen=True)
            finally:
                if not replaying:
                    viewer.show_cursor()
        return frames
    finally:
        viewer.stop_recording()
        os.unlink(recording)


def _command(args: argparse.Namespace) -> int:
    frames = run(args.seconds, args.sharpen)
    print(f"marlune demo: {frames} frames drawn, recorded and replayed (sharpen {args.sharpen:g})")
    return 0


def register(commands: argparse._SubParsersAction) -> None:
    """Adds `demo` to the subcommands of the `marlune` parser."""
    parser = commands.add_parser(
        "demo",
        help="run the built-in demo",
        description="Draw a generated animation at the terminal's size while recording it, "
        "then play the recording back sharpened.",
    )
    parser.add_argument(
        "--seconds",
        metavar="N",
        type=arguments.seconds,
        default=DEFAULT_SECONDS,
        help=f"length of the live part in seconds (default: {DEFAULT_SECONDS:g})",
    )
    parser.add_argument(
        "--sharpen",
        metavar="AMOUNT",
        type=arguments.number,
        default=REPLAY_SHARPEN,
        help=f"sharpening of the replay (default: {REPLAY_SHARPEN:g})",
    )
    parser.set_defaults(run=_command, parser=parser)
