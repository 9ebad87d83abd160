"""`marlune info`: what a recording holds, reported as text or JSON, without drawing it."""

from __future__ import annotations

import argparse
import json
import os

from .lzdx import FRAME_PAUSE_SECONDS, RecordingInfo, inspect_recording
from .names import cannot_open, shown


class InfoFailed(RuntimeError):
    """The recording cannot be opened, is not one, or is damaged; the message says which."""


def _sizes(sizes) -> str:
    if not sizes:
        return "none"
    return ", ".join(
        f"{cols}x{rows} ({count} frame{'s' if count != 1 else ''})"
        for (cols, rows), count in sizes.items()
    )


def text_report(path: str | os.PathLike, info: RecordingInfo) -> str:
    """A few aligned lines; the damage, if any, is left to the caller to report."""
    ratio = info.compression_ratio
    raw_per_frame = info.raw_bytes / info.frames if info.frames else 0
    lines = [
        f"file:           {shown(path)} ({info.file_bytes} bytes)",
        f"frames:         {info.frames} ({info.key_frames} key, "
        f"{info.difference_frames} difference)",
        f"frame sizes:    {_sizes(info.frame_sizes)}  [columns x pixel rows]",
        f"terminal sizes: {_sizes(info.terminal_sizes)}  [columns x rows]",
        f"bytes/frame:    {info.bytes_per_frame:.1f} stored, {raw_per_frame:.0f} raw",
        "compression:    "
        + (
            f"{ratio:.1f}:1 ({info.raw_bytes} raw bytes in {info.stored_bytes} stored)"
            if ratio is not None
            else "n/a"
        ),
        f"playing time:   {info.playing_seconds:.2f} s at {FRAME_PAUSE_SECONDS * 1000:.0f} ms "
        f"per frame, plus drawing time",
    ]
    if info.damage is not None:
        lines.append(f"damaged:        {info.damage.describe()}")
    return "\n".join(lines)


def json_report(path: str | os.PathLike, info: RecordingInfo) -> str:
    return json.dumps({"file": os.fspath(path), **info.as_dict()}, indent=2)


def _command(args: argparse.Namespace) -> int:
    try:
        info = inspect_recording(args.file)
    except OSError as error:
        raise InfoFailed(cannot_open(args.file, error)) from None
    not_a_recording = info.damage is not None and info.damage.record < 0
    if args.json:
        print(json_report(args.file, info))
    elif not not_a_recording:  # a report of zeros would tell nothing
        print(text_report(args.file, info))
    if info.damage is not None:
        raise InfoFailed(f"{shown(args.file)}: {info.damage.verdict}: {info.damage.describe()}")
    return 0


def register(commands: argparse._SubParsersAction) -> None:
    """Adds `info` to the subcommands of the `marlune` parser."""
    parser = commands.add_parser(
        "info",
        help="describe an LZDX recording without drawing it",
        description="Read an LZDX recording without drawing it and report its frames, sizes, "
        "compression and playing time. A damaged file is reported with the offset "
        "and problem of its first bad record, and the exit code is 1.",
    )
    parser.add_argument("file", metavar="FILE", help="the LZDX recording")
    parser.add_argument("--json", action="store_true", help="print the report as JSON")
    parser.set_defaults(run=_command, parser=parser)
