"""The argument types of the `marlune` command, and the options its two players share.

An argument type takes the text of one argument and returns its value, or raises
argparse.ArgumentTypeError with the message argparse then prints after "argument X: " as a usage
error (exit code 2).
"""

from __future__ import annotations

import argparse
import math
import os
import re
from collections.abc import Callable
from pathlib import Path

from .controls import MAX_SPEED, MIN_SPEED
from .recording import MAX_SIZE, check_size


def number(text: str) -> float:
    """Any real number, infinities included."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if math.isnan(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a number")
    return value


def seconds(text: str) -> float:
    value = number(text)
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds >= 0")
    return value


def positive_seconds(text: str) -> float:
    value = number(text)
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds > 0")
    return value


def time_point(text: str) -> float:
    """Seconds from "SS.S", "M:SS.S" or "H:MM:SS.S"."""
    *larger, last = text.split(":")
    if len(larger) > 2:
        raise argparse.ArgumentTypeError(f"{text!r} is not a time (SECONDS, M:SS or H:MM:SS)")
    try:
        total = seconds(last)
        for place, part in enumerate(reversed(larger), start=1):
            if not part.isdigit():
                raise argparse.ArgumentTypeError("")
            total += int(part) * 60**place
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a time (SECONDS, M:SS or H:MM:SS)"
        ) from None
    return total


def speed(text: str) -> float:
    value = number(text)
    if not MIN_SPEED <= value <= MAX_SPEED:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a speed from {MIN_SPEED:g} to {MAX_SPEED:g}"
        )
    return value


def whole_number(least: int, meaning: str) -> Callable[[str], int]:
    """The type of a whole number of at least `least`; `meaning` completes "'x' is not ..."."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = least - 1
        if value < least:
            raise argparse.ArgumentTypeError(f"{text!r} is not {meaning}")
        return value

    return parse


def frames_per_second(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and 0 < value <= 1000):
        raise argparse.ArgumentTypeError(f"{text!r} is not a frame rate (above 0, up to 1000)")
    return value


_SIZE = re.compile(r"\s*(\d+)\s*[xX×]\s*(\d+)\s*")


def terminal_size(text: str) -> tuple[int, int]:
    """Columns and rows from "COLSxROWS" (x, X or ×, spaces around them allowed)."""
    match = _SIZE.fullmatch(text)
    try:
        if match is None:
            raise ValueError
        return check_size((int(match[1]), int(match[2])))
    except (TypeError, ValueError):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a terminal size COLSxROWS from 1x1 to "
            f"{MAX_SIZE[0]}x{MAX_SIZE[1]}, such as 120x36"
        ) from None


def recording_name(text: str) -> str:
    """A recording to write: a name ending in .lzdx, or an existing device or FIFO."""
    if text.lower().endswith(".lzdx") or (
        os.path.exists(text) and not os.path.isfile(text) and not os.path.isdir(text)
    ):
        return text
    raise argparse.ArgumentTypeError(
        f"{text!r}: the recording's name must end in .lzdx (to turn a recording into a video, "
        "GIF or page: marlune export)"
    )


def file_or_directory(suffixes: tuple[str, ...]) -> Callable[[str], Path]:
    """The type of an output: a name ending in one of `suffixes` (any case), or an existing
    directory."""

    def parse(text: str) -> Path:
        path = Path(text)
        if path.is_dir() or path.suffix.lower() in suffixes:
            return path
        raise argparse.ArgumentTypeError(
            f"{text!r}: the output must end in {', '.join(suffixes)} or be an existing directory"
        )

    return parse


KEYS_EPILOG = (
    "Keys: space pauses and resumes, q or Esc quits, left and right arrows seek 5 s, "
    ", and . step one frame (pausing), up and down arrows (or + and -) double and "
    "halve the speed, h or ? shows the keys."
)

FORCE_HELP = (
    'draw even when standard output is not a terminal or TERM is unset or "dumb" '
    "(writes the escape sequences there)"
)


def add_player_options(command: argparse.ArgumentParser, what: str) -> None:
    """The options of `view` and `play`: where to start, how fast, looping, the status line."""
    command.add_argument(
        "--loop", action="store_true", help=f"start the {what} again from the beginning at its end"
    )
    command.add_argument(
        "--start",
        metavar="TIME",
        type=time_point,
        default=0.0,
        help="begin at TIME: seconds, M:SS or H:MM:SS (default: 0)",
    )
    command.add_argument(
        "--speed",
        metavar="X",
        type=speed,
        default=1.0,
        help=f"play at X times the normal speed, {MIN_SPEED:g} to {MAX_SPEED:g} (default: 1)",
    )
    command.add_argument(
        "--quiet",
        action="store_true",
        help="no status line under the picture and no summary at the end",
    )
