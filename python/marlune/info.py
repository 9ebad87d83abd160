"""The report of `marlune info`: what a recording holds, as text or JSON."""

from __future__ import annotations

import json
import os

from .lzdx import FRAME_PAUSE_SECONDS, RecordingInfo
from .names import shown


def _sizes(sizes) -> str:
    if not sizes:
        return "none"
    return ", ".join(f"{cols}x{rows} ({count} frame{'s' if count != 1 else ''})"
                     for (cols, rows), count in sizes.items())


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
        "compression:    " + (f"{ratio:.1f}:1 ({info.raw_bytes} raw bytes in "
                              f"{info.stored_bytes} stored)" if ratio is not None else "n/a"),
        f"playing time:   {info.playing_seconds:.2f} s at {FRAME_PAUSE_SECONDS * 1000:.0f} ms "
        f"per frame, plus drawing time",
    ]
    if info.damage is not None:
        lines.append(f"damaged:        {info.damage.describe()}")
    return "\n".join(lines)


def json_report(path: str | os.PathLike, info: RecordingInfo) -> str:
    return json.dumps({"file": os.fspath(path), **info.as_dict()}, indent=2)
