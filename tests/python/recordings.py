"""Recordings for the tests of export, the web page and the notebook player: one the viewer
draws (resized on the way), its frames as drawn, the frames as the export and the page show them,
what the package's reader restores, and records changed or made byte by byte."""

from __future__ import annotations

import os
import random
import struct
import zlib
from pathlib import Path

import numpy as np

from cli_support import run_viewer_script
from pictures import display_height

RECORD = struct.Struct("<BIIiiI")
# Terminal sizes (columns, rows) and the frames drawn at each: a key frame starts each run. 41
# columns make the canvas odd in width; 40 frames reach the page's third checkpoint.
PLAN = [(41, 12, 20), (30, 9, 8), (41, 12, 12)]
FRAMES = sum(count for _, _, count in PLAN)
CANVAS = (41, display_height(12))
DEFAULT_SCALE = round(800 / CANVAS[0])
HERE = Path(__file__).resolve().parent


def frame_pixels(t, cols, rows):
    """Frame t at a map size, B, G, R: even frames use few colours (a GIF keeps them exactly),
    odd ones a smooth gradient of more than 256."""
    y, x = np.mgrid[0:rows, 0:cols]
    frame = np.zeros((rows, cols, 3), np.uint8)
    if t % 2 == 0:
        frame[..., 0] = (x // 4) * 23 + t
        frame[..., 1] = (y // 2) * 21
        frame[..., 2] = 40 + t * 5
    else:
        frame[..., 0] = x * 6 + t
        frame[..., 1] = y * 11
        frame[..., 2] = (x + y) * 3 + t
    return frame


def make_recording(path: Path):
    """Draws PLAN's frames with the viewer, recording them to `path` (each at the terminal's own
    size, so stored as generated); returns the frames."""
    code = f"""
import sys
sys.path.insert(0, {str(HERE)!r})
from recordings import frame_pixels
viewer = Pelmora()
viewer.start_recording({str(path)!r})
t = 0
for cols, rows, count in {PLAN!r}:
    set_window_size(cols, rows)
    for _ in range(count):
        height = max(2 * rows - 2, 2)
        viewer.render(frame_pixels(t, cols, height).tobytes(), cols, height)
        t += 1
viewer.stop_recording()
"""
    done = run_viewer_script(code)
    assert done.returncode == 0, done.stderr
    sizes = [(cols, display_height(rows)) for cols, rows, count in PLAN for _ in range(count)]
    return [frame_pixels(t, cols, rows) for t, (cols, rows) in enumerate(sizes)]


def restored(path):
    """The frames the package's reader restores from `path`, and its damage."""
    from marlune.lzdx import RecordingInfo, restored_frames

    info = RecordingInfo()
    with open(path, "rb") as stream:
        frames = [
            np.frombuffer(f.pixels, np.uint8).reshape(f.size[1], f.size[0], 3)
            for f in restored_frames(stream, os.path.getsize(path), info)
        ]
    return frames, info.damage


def on_canvas_rgb(frame, scale, canvas=CANVAS):
    """The frame as an export shows it: centred on the canvas, R, G, B, magnified."""
    picture = np.zeros((canvas[1], canvas[0], 3), np.uint8)
    rows, cols = frame.shape[:2]
    top, left = (canvas[1] - rows) // 2, (canvas[0] - cols) // 2
    picture[top : top + rows, left : left + cols] = frame[..., ::-1]
    return picture.repeat(scale, axis=0).repeat(scale, axis=1)


def record_offset(data, record):
    offset = 4
    for _ in range(record):
        offset += RECORD.size + RECORD.unpack_from(data, offset)[5]
    return offset


def with_payload(data, record, change):
    """`data` with the payload of record `record` replaced by change(payload)."""
    offset = record_offset(data, record)
    fields = list(RECORD.unpack_from(data, offset))
    payload = data[offset + RECORD.size : offset + RECORD.size + fields[5]]
    new = change(payload)
    fields[5] = len(new)
    return data[:offset] + RECORD.pack(*fields) + new + data[offset + RECORD.size + len(payload) :]


def with_header(data, record, rows, cols):
    """`data` with the frame size of record `record` changed (its payload kept)."""
    offset = record_offset(data, record)
    fields = list(RECORD.unpack_from(data, offset))
    fields[3:5] = rows, cols
    return data[:offset] + RECORD.pack(*fields) + data[offset + RECORD.size :]


def with_payload_length(data, record, length):
    offset = record_offset(data, record)
    fields = list(RECORD.unpack_from(data, offset))
    fields[5] = length
    return data[:offset] + RECORD.pack(*fields) + data[offset + RECORD.size :]


def marked_as_difference(data, record):
    offset = record_offset(data, record)
    return data[:offset] + b"\x01" + data[offset + 1 :]


def record_bytes(cols, rows, payload, kind=0):
    """One record of a `cols` x `rows` frame holding `payload` as it is."""
    return RECORD.pack(kind, cols, max(rows // 2 + 1, 1), rows, cols, len(payload)) + payload


def recording_of(frames):
    """An LZDX file of `frames` (rows x cols x 3 arrays) written as the recorder writes them:
    a key frame, and a difference frame after a frame of the same size."""
    records, previous = [], None
    for frame in frames:
        rows, cols = frame.shape[:2]
        if previous is not None and previous.shape == frame.shape:
            records.append(record_bytes(cols, rows, zlib.compress((frame ^ previous).tobytes()), 1))
        else:
            records.append(record_bytes(cols, rows, zlib.compress(frame.tobytes())))
        previous = frame
    return b"LZDX" + b"".join(records)


NOISE = random.Random(5).randbytes(900)  # incompressible, so a cut stream still holds the frame
# Changes to the made recording (the first frames are 41x22, frames 20 to 27 30x16): payloads a
# strict zlib reader refuses but the player reads, damaged and crafted records, each with the
# problem the package's reader finds. The page must restore exactly the frames it restores and
# stop where it stops.
VARIANTS = {
    "as made": (lambda data: data, None),
    "bytes after a stream's end": (
        lambda data: with_payload(data, 3, lambda p: p + b"after the end"),
        None,
    ),
    "checksum cut off": (lambda data: with_payload(data, 21, lambda p: p[:-4]), None),
    "stream cut after the frame": (
        lambda data: with_payload(
            data, 5, lambda p: zlib.compress(zlib.decompress(p) + NOISE)[:-40]
        ),
        None,
    ),
    "stream cut inside the frame": (
        lambda data: with_payload(data, 6, lambda p: p[:-40]),
        "payload too short",
    ),
    "cut inside a payload": (
        lambda data: data[: record_offset(data, 25) + 40],
        "truncated payload",
    ),
    "cut inside a header": (lambda data: data[: record_offset(data, 25) + 7], "truncated header"),
    "checksum wrong": (
        lambda data: with_payload(data, 30, lambda p: p[:-1] + bytes([p[-1] ^ 1])),
        "corrupt zlib",
    ),
    "difference of another size": (
        lambda data: marked_as_difference(data, 20),
        "difference frame of another size",
    ),
    "difference first": (lambda data: marked_as_difference(data, 0), "difference frame first"),
    "damage after the frame's bytes": (
        lambda data: with_payload(
            data, 9, lambda p: _flipped_last(zlib.compress(zlib.decompress(p) + NOISE))
        ),
        "corrupt zlib",
    ),
    "a frame larger than its payload fills": (
        lambda data: with_header(data, 7, 1000, 2000),
        "payload too short",
    ),
    "a frame of more than 2**31 bytes": (
        lambda data: with_header(data, 4, 30000, 30000),
        "bad frame size",
    ),
    "a negative frame size": (lambda data: with_header(data, 4, -22, 41), "bad frame size"),
    "a payload past the end of the file": (
        lambda data: with_payload_length(data, 10, 2**32 - 1),
        "truncated payload",
    ),
}


def _flipped_last(payload):
    return payload[:-1] + bytes([payload[-1] ^ 1])
