"""The `marlune` command: view and record videos, play, inspect and export recordings, and run
the demo.

Exit codes: 0 success, 1 runtime failure (including a damaged recording), 2 usage error,
128 + the signal's number when stopped by one: 130 Ctrl-C, 143 SIGTERM, 129 SIGHUP, 131 Ctrl-\.
"""

from __future__ import annotations

import argparse
import math
import os
import signal
import sys

from . import __version__
from .demo import DEFAULT_SECONDS, REPLAY_SHARPEN
from .controls import MAX_SPEED, MIN_SPEED
from .export import add_command as add_export_command
from .names import cannot_open, quoted, shown
from .terminal import Terminated, require_terminal

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 128 + signal.SIGINT


class CommandFailed(Exception):
    """A failure the command has already explained; main prints it and exits with 1."""


def _command_view(args: argparse.Namespace) -> int:
    from .view import view

    view(args.source, args.record, args.stretch, args.force, loop=args.loop, start=args.start,
         speed=args.speed, quiet=args.quiet, report=not args.quiet)
    return EXIT_OK


def _command_play(args: argparse.Namespace) -> int:
    from .playback import check_recording
    from .player import play

    check_recording(args.file)  # before any byte reaches the terminal
    require_terminal(args.force)
    play(args.file, args.sharpen, stretch=args.stretch, loop=args.loop, start=args.start,
         speed=args.speed, quiet=args.quiet, verbose=args.verbose, report=not args.quiet)
    return EXIT_OK


def _command_record(args: argparse.Namespace) -> int:
    from .record_command import run

    return run(args)


def _command_info(args: argparse.Namespace) -> int:
    from .info import json_report, text_report
    from .lzdx import inspect_recording

    try:
        info = inspect_recording(args.file)
    except OSError as error:
        raise CommandFailed(cannot_open(args.file, error)) from None
    not_a_recording = info.damage is not None and info.damage.record < 0
    if args.json:
        print(json_report(args.file, info))
    elif not not_a_recording:  # a report of zeros would tell nothing
        print(text_report(args.file, info))
    if info.damage is not None:
        raise CommandFailed(f"{shown(args.file)}: {info.damage.verdict}: "
                            f"{info.damage.describe()}")
    return EXIT_OK


def _command_demo(args: argparse.Namespace) -> int:
    from . import demo

    frames = demo.run(args.seconds, args.sharpen)
    print(f"marlune demo: {frames} frames drawn, recorded and replayed "
          f"(sharpen {args.sharpen:g})")
    return EXIT_OK


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if math.isnan(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a number")
    return value


def _seconds(text: str) -> float:
    value = _number(text)
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds >= 0")
    return value


def _positive_seconds(text: str) -> float:
    value = _number(text)
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds > 0")
    return value


def _time(text: str) -> float:
    """Seconds from "SS.S", "M:SS.S" or "H:MM:SS.S"."""
    *larger, seconds = text.split(":")
    if len(larger) > 2:
        raise argparse.ArgumentTypeError(f"{text!r} is not a time (SECONDS, M:SS or H:MM:SS)")
    try:
        total = _seconds(seconds)
        for place, part in enumerate(reversed(larger), start=1):
            if not part.isdigit():
                raise argparse.ArgumentTypeError("")
            total += int(part) * 60**place
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a time (SECONDS, M:SS or H:MM:SS)") from None
    return total


def _speed(text: str) -> float:
    value = _number(text)
    if not MIN_SPEED <= value <= MAX_SPEED:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a speed from {MIN_SPEED:g} to {MAX_SPEED:g}")
    return value


def _add_player_options(command: argparse.ArgumentParser, what: str) -> None:
    command.add_argument("--loop", action="store_true",
                         help=f"start the {what} again from the beginning at its end")
    command.add_argument("--start", metavar="TIME", type=_time, default=0.0,
                         help="begin at TIME: seconds, M:SS or H:MM:SS (default: 0)")
    command.add_argument("--speed", metavar="X", type=_speed, default=1.0,
                         help=f"play at X times the normal speed, {MIN_SPEED:g} to "
                              f"{MAX_SPEED:g} (default: 1)")
    command.add_argument("--quiet", action="store_true",
                         help="no status line under the picture and no summary at the end")


_KEYS_EPILOG = ("Keys: space pauses and resumes, q or Esc quits, left and right arrows seek 5 s, "
                ", and . step one frame (pausing), up and down arrows (or + and -) double and "
                "halve the speed, h or ? shows the keys.")


_FORCE_HELP = ("draw even when standard output is not a terminal or TERM is unset or \"dumb\" "
               "(writes the escape sequences there)")


class _CommandParser(argparse.ArgumentParser):
    """The parser of one subcommand: it reports arguments it does not know itself, with its own
    usage, instead of leaving them to the top-level parser."""

    def parse_known_args(self, args=None, namespace=None):
        namespace, extras = super().parse_known_args(args, namespace)
        if extras:
            self.error(f"unrecognized arguments: {' '.join(extras)}")  # argparse's wording
        return namespace, extras


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="marlune",
        description="Live video in a text terminal: 24-bit colour half-block pictures, "
                    "LZDX recordings and their playback.",
        epilog="Exit codes: 0 success, 1 failure, 2 usage error, 130 Ctrl-C, 143 SIGTERM, "
               "129 SIGHUP, 131 Ctrl-\\.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                     parser_class=_CommandParser)

    view = commands.add_parser(
        "view", help="show a video file or a camera live",
        description="Show a video file or a camera live, scaled to the terminal and following "
                    "its size. Files play at their own frame rate, dropping late frames. "
                    "Ctrl-C stops.",
        epilog=_KEYS_EPILOG + " A camera or stream cannot seek.")
    view.add_argument("source", metavar="SOURCE",
                      help="a video file (or a URL OpenCV can open), or a camera index such "
                           "as 0; write ./0 for a file named 0")
    view.add_argument("--record", metavar="FILE",
                      help="also record what is shown to the LZDX file FILE: a frame for every "
                           "1/30 s of the video, those the drawing drops included")
    view.add_argument("--stretch", action="store_true",
                      help="fill the whole terminal instead of keeping the video's shape with "
                           "black bars")
    _add_player_options(view, "video")
    view.add_argument("--force", action="store_true", help=_FORCE_HELP)
    view.set_defaults(run=_command_view)
    _add_record_command(commands)

    play = commands.add_parser(
        "play", help="play an LZDX recording",
        description="Play an LZDX recording at 30 frames a second (late frames are dropped), "
                    "rescaled to the terminal keeping its shape. Ctrl-C stops it at once.",
        epilog=_KEYS_EPILOG)
    play.add_argument("file", metavar="FILE", help="the LZDX recording")
    play.add_argument("--stretch", action="store_true",
                      help="fill the whole terminal, as Pelmora.play draws, instead of keeping "
                           "the recording's shape with black bars")
    play.add_argument("--sharpen", metavar="AMOUNT", type=_number, default=0.0,
                      help="frequency-domain sharpening; 0 (the default) or less is none, "
                           "0.5 is clearly visible")
    _add_player_options(play, "recording")
    play.add_argument("--force", action="store_true", help=_FORCE_HELP)
    play.add_argument("--verbose", action="store_true",
                      help="on a failure, show the player's own report too")
    play.set_defaults(run=_command_play)

    info = commands.add_parser(
        "info", help="describe an LZDX recording without drawing it",
        description="Read an LZDX recording without drawing it and report its frames, sizes, "
                    "compression and playing time. A damaged file is reported with the offset "
                    "and problem of its first bad record, and the exit code is 1.")
    info.add_argument("file", metavar="FILE", help="the LZDX recording")
    info.add_argument("--json", action="store_true", help="print the report as JSON")
    info.set_defaults(run=_command_info)
    add_export_command(commands)

    demo = commands.add_parser(
        "demo", help="run the built-in demo",
        description="Draw a generated animation at the terminal's size while recording it, "
                    "then play the recording back sharpened.")
    demo.add_argument("--seconds", metavar="N", type=_seconds, default=DEFAULT_SECONDS,
                      help=f"length of the live part in seconds (default: {DEFAULT_SECONDS:g})")
    demo.add_argument("--sharpen", metavar="AMOUNT", type=_number, default=REPLAY_SHARPEN,
                      help=f"sharpening of the replay (default: {REPLAY_SHARPEN:g})")
    demo.set_defaults(run=_command_demo)
    return parser


def _add_record_command(commands) -> None:
    from .record_command import recording_name_argument, size_argument

    record = commands.add_parser(
        "record", help="record a video without watching it",
        description="Record a video file to an LZDX recording exactly as `marlune view VIDEO "
                    "--record OUT` records it on a terminal of the given size, without drawing "
                    "it, as fast as the machine allows. The recording holds one frame for every "
                    "1/30 s of the video, the pace of `marlune play`, so it plays for as long as "
                    "the video. OUT is replaced only once the recording is complete; Ctrl-C "
                    "leaves it as it was. A progress bar runs on standard error when it is a "
                    "terminal.")
    record.add_argument("source", metavar="VIDEO", help="a video file (or a URL OpenCV can open)")
    record.add_argument("out", metavar="OUT", type=recording_name_argument,
                        help="the LZDX recording to write (its name ends in .lzdx)")
    record.add_argument("--size", metavar="COLSxROWS", type=size_argument,
                        help="the terminal size to record at (default: this terminal's size, or "
                             "160x48 without one)")
    record.add_argument("--start", metavar="SECONDS", type=_seconds, default=0.0,
                        help="where in the video to begin (default: 0, its beginning)")
    record.add_argument("--duration", metavar="SECONDS", type=_positive_seconds,
                        help="how much of the video to record (default: the rest of it)")
    record.add_argument("--stretch", action="store_true",
                        help="fill the whole picture instead of keeping the video's shape with "
                             "black bars")
    record.set_defaults(run=_command_record, parser=record)


def _error(message: str) -> None:
    print(f"marlune: error: {message}", file=sys.stderr)


def _plain(error: OSError) -> str:
    """An OSError in words, without Python's "[Errno N]": the file, then what is wrong."""
    if error.filename is None or error.strerror is None:
        return str(error)
    return f"{quoted(error.filename)}: {error.strerror}"


def main(argv: list[str] | None = None) -> int:
    """Runs the command line `argv` (default: sys.argv[1:]) and returns the exit code."""
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except Terminated as stop:
        return 128 + stop.signum
    except BrokenPipeError:
        # The reader of our output went away (marlune info FILE | head): nothing to report to.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except ImportError as error:
        _error(f"{error}; see README.md for what to install")
        return EXIT_FAILURE
    except OSError as error:
        _error(_plain(error))
        return EXIT_FAILURE
    except (CommandFailed, RuntimeError) as error:
        _error(str(error))
        return EXIT_FAILURE
    except Exception:
        raise  # a fault of this program: keep the traceback
    except BaseException as error:
        if isinstance(error, (SystemExit, GeneratorExit)):
            raise
        # The viewer's internal faults derive from BaseException; it has reported them already.
        _error(f"internal fault: {error}")
        return EXIT_FAILURE
