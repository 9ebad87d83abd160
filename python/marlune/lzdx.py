"""Reads LZDX recordings without drawing them: record headers, payload checks, a summary, and
the frames restored as the player restores them.

The layout (docs/lzdx.md): the magic "LZDX", then records of a 21-byte little-endian header
(kind u8, term_cols u32, term_rows u32, frame_rows i32, frame_cols i32, payload_len u32) and a
zlib payload that inflates to frame_rows * frame_cols * 3 bytes. Kind 0 is a key frame, any
other value a difference frame (XOR against the previous frame, which must have the same size).

Memory stays bounded whatever the file claims: payloads are read and inflated in fixed-size
chunks and the inflated bytes are only counted (beyond the frame's own bytes, when frames are
restored), so neither a lying payload_len nor a decompression bomb can make the reader allocate
more than a chunk past the frame the header states.
"""

from __future__ import annotations

import itertools
import os
import stat
import struct
import zlib
from collections import Counter
from dataclasses import dataclass, field
from typing import BinaryIO

MAGIC = b"LZDX"
RECORD_HEADER = struct.Struct("<BIIiiI")
KEY_FRAME = 0
DIFFERENCE_FRAME = 1
# The player shows one frame every 33 ms plus the time it takes to prepare the frame.
FRAME_PAUSE_SECONDS = 0.033
# The largest frame the recorder can store: rows * cols * 3 must fit a signed 32-bit integer.
MAX_FRAME_BYTES = 2**31 - 1

_CHUNK = 64 * 1024


@dataclass(frozen=True)
class RecordHeader:
    """The fixed fields of one frame record and where it starts in the file."""

    offset: int
    kind: int
    term_cols: int
    term_rows: int
    frame_rows: int
    frame_cols: int
    payload_len: int

    @property
    def is_key(self) -> bool:
        return self.kind == KEY_FRAME

    @property
    def frame_size(self) -> tuple[int, int]:
        """(columns, rows) of the stored frame."""
        return (self.frame_cols, self.frame_rows)

    @property
    def raw_bytes(self) -> int:
        return self.frame_rows * self.frame_cols * 3


@dataclass(frozen=True)
class Damage:
    """The first record (or the magic) that a player could not show."""

    offset: int
    record: int  # index of the record, counted from 0; -1 for the magic
    problem: str  # one of the PROBLEMS below
    detail: str

    def describe(self) -> str:
        where = "magic" if self.record < 0 else f"record {self.record}"
        return f"{where} at byte offset {self.offset}: {self.problem} ({self.detail})"

    @property
    def verdict(self) -> str:
        """What the damage makes of the file: "not an LZDX recording" when its magic is bad."""
        return "not an LZDX recording" if self.record < 0 else "damaged recording"


PROBLEMS = (
    "bad magic",
    "truncated header",
    "truncated payload",
    "corrupt zlib",
    "bad frame size",
    "payload too short",
    "difference frame first",
    "difference frame of another size",
)


@dataclass
class RecordingInfo:
    """What a recording holds, up to its first damaged record."""

    file_bytes: int = 0
    key_frames: int = 0
    difference_frames: int = 0
    frame_sizes: Counter = field(default_factory=Counter)  # (cols, rows) -> frames
    terminal_sizes: Counter = field(default_factory=Counter)  # (cols, rows) -> frames
    stored_bytes: int = 0  # record headers plus payloads of the good records
    raw_bytes: int = 0  # rows * cols * 3 summed over the good records
    damage: Damage | None = None

    @property
    def frames(self) -> int:
        return self.key_frames + self.difference_frames

    @property
    def bytes_per_frame(self) -> float:
        return self.stored_bytes / self.frames if self.frames else 0.0

    @property
    def compression_ratio(self) -> float | None:
        """Raw frame bytes per stored byte; None without frames."""
        return self.raw_bytes / self.stored_bytes if self.stored_bytes else None

    @property
    def playing_seconds(self) -> float:
        """The pauses alone: the least time a playback of the good records takes."""
        return self.frames * FRAME_PAUSE_SECONDS

    def as_dict(self) -> dict:
        """Plain values for JSON output."""
        return {
            "file_bytes": self.file_bytes,
            "frames": self.frames,
            "key_frames": self.key_frames,
            "difference_frames": self.difference_frames,
            "frame_sizes": _sizes_as_list(self.frame_sizes),
            "terminal_sizes": _sizes_as_list(self.terminal_sizes),
            "stored_bytes": self.stored_bytes,
            "raw_bytes": self.raw_bytes,
            "bytes_per_frame": self.bytes_per_frame,
            "compression_ratio": self.compression_ratio,
            "playing_seconds": self.playing_seconds,
            "damage": None
            if self.damage is None
            else {
                "offset": self.damage.offset,
                "record": self.damage.record,
                "problem": self.damage.problem,
                "detail": self.damage.detail,
            },
        }


def _sizes_as_list(sizes: Counter) -> list[dict]:
    return [{"cols": cols, "rows": rows, "frames": count} for (cols, rows), count in sizes.items()]


def inspect_recording(path: str | os.PathLike, records: int | None = None) -> RecordingInfo:
    """Reads every record of the file at `path` (or the first `records`) and checks it as the
    player would. A FIFO, a pipe or a device is read to its end, whatever size it states.

    Raises OSError when the file cannot be opened or read. Damage is not raised: it is
    reported in the result's `damage`, and the counts cover the records before it.
    """
    with open(path, "rb") as stream:
        return inspect_stream(stream, stated_size(stream), records)


def stated_size(stream: BinaryIO) -> int | None:
    """The size of the regular file open in `stream`; None for anything else (a FIFO, a pipe,
    a device), whose size says nothing about what it holds."""
    status = os.fstat(stream.fileno())
    return status.st_size if stat.S_ISREG(status.st_mode) else None


def open_without_waiting(path: str | os.PathLike) -> BinaryIO:
    """`path` opened for reading, without waiting for a writer as opening a FIFO does (reads
    wait as usual)."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    os.set_blocking(fd, True)
    return open(fd, "rb")


def read_once_kind(stream: BinaryIO) -> str | None:
    """What `stream` is when it cannot be read a second time ("a FIFO", "a socket", ...);
    None when it can (it is seekable)."""
    if stream.seekable():
        return None
    mode = os.fstat(stream.fileno()).st_mode
    if stat.S_ISFIFO(mode):
        return "a FIFO or pipe"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "a terminal" if stream.isatty() else "a stream that cannot be read twice"


def inspect_stream(
    stream: BinaryIO, file_bytes: int | None, records: int | None = None
) -> RecordingInfo:
    """Like `inspect_recording`, for an open binary stream of `file_bytes` bytes, or, when
    `file_bytes` is None, read to its end. Then `file_bytes` of the result counts the bytes read
    (up to the first damaged record, where reading stops)."""
    info = RecordingInfo(file_bytes=file_bytes or 0)
    sound = _sound_records(stream, file_bytes, info, keep_pixels=False)
    for header, _ in itertools.islice(sound, records):  # the records after are not read
        _count(info, header)
    return info


@dataclass(frozen=True)
class RestoredFrame:
    """One frame as the player restores it: raw pixels, row by row, B, G, R per pixel."""

    index: int  # counted from 0
    header: RecordHeader
    pixels: bytes

    @property
    def size(self) -> tuple[int, int]:
        """(columns, rows)."""
        return self.header.frame_size


def restored_frames(stream: BinaryIO, file_bytes: int | None, info: RecordingInfo):
    """Yields every frame of the recording in `stream` (of `file_bytes` bytes, or None to read
    it to its end) as the player restores it.

    The records are checked as `inspect_stream` checks them; at the first damaged record the
    iteration ends and `info.damage` says where and why. Only one restored frame and the
    record being read are held at a time. `info` (a new one) counts the frames as they pass.
    """
    previous: bytes | None = None
    records = _sound_records(stream, file_bytes, info, keep_pixels=True)
    for index, (header, content) in enumerate(records):
        _count(info, header)
        frame = bytes(content)
        if not header.is_key:
            frame = xor_bytes(frame, previous)
        previous = frame
        yield RestoredFrame(index, header, frame)


def xor_bytes(left: bytes, right: bytes) -> bytes:
    """The bytewise XOR of two byte strings of one length, at the speed of big integers."""
    length = len(left)
    return (int.from_bytes(left, "little") ^ int.from_bytes(right, "little")).to_bytes(
        length, "little"
    )


def _sound_records(
    stream: BinaryIO, file_bytes: int | None, info: RecordingInfo, keep_pixels: bool
):
    """Yields (header, inflated content) for each record up to the first damaged one, which is
    recorded in `info.damage`. The content is empty unless `keep_pixels`; then it is the frame's
    bytes, the first rows * cols * 3 that the payload inflates to.

    With `file_bytes` None the stream is read to its end, and `info.file_bytes` follows the
    bytes read."""
    magic = stream.read(len(MAGIC))
    offset = len(magic)
    if file_bytes is None:
        info.file_bytes = offset
    if magic != MAGIC:
        detail = (
            f"the file is {len(magic)} bytes long"
            if len(magic) < len(MAGIC)
            else f"starts with {magic!r}, not {MAGIC!r}"
        )
        info.damage = Damage(0, -1, "bad magic", detail)
        return

    previous_size: tuple[int, int] | None = None
    index = 0
    while file_bytes is None or offset < file_bytes:
        header_bytes = stream.read(RECORD_HEADER.size)
        if file_bytes is None:
            if not header_bytes:
                return  # the end of the stream, at a record boundary
            info.file_bytes += len(header_bytes)
        if len(header_bytes) < RECORD_HEADER.size:
            info.damage = Damage(
                offset,
                index,
                "truncated header",
                f"needs {RECORD_HEADER.size} bytes, {len(header_bytes)} left",
            )
            return
        header = RecordHeader(offset, *RECORD_HEADER.unpack(header_bytes))
        content = bytearray()
        problem = _check_record(
            stream, header, previous_size, file_bytes, info, content if keep_pixels else None
        )
        if problem is not None:
            info.damage = Damage(offset, index, *problem)
            return
        yield header, content
        previous_size = header.frame_size
        offset += RECORD_HEADER.size + header.payload_len
        index += 1


def _check_record(
    stream: BinaryIO,
    header: RecordHeader,
    previous_size: tuple[int, int] | None,
    file_bytes: int | None,
    info: RecordingInfo,
    content: bytearray | None,
) -> tuple[str, str] | None:
    """The first problem of one record, in the order a player meets them; None when sound.

    With `content`, the first frame's worth of inflated bytes are appended to it. Without
    `file_bytes` the payload is read to its end (or the stream's) before a zlib error counts,
    so that a cut payload is named as it is in a file.
    """
    if file_bytes is not None:
        left = file_bytes - (header.offset + RECORD_HEADER.size)
        if header.payload_len > left:
            return ("truncated payload", f"needs {header.payload_len} bytes, {left} left")
    cols, rows = header.frame_size
    sound_size = rows > 0 and cols > 0 and header.raw_bytes <= MAX_FRAME_BYTES
    payload = _read_payload(
        stream,
        header.payload_len,
        content if sound_size else None,
        header.raw_bytes,
        to_the_end=file_bytes is None,
    )
    if file_bytes is None:
        info.file_bytes += payload.read
        if payload.read < header.payload_len:
            return ("truncated payload", f"needs {header.payload_len} bytes, {payload.read} left")
    elif payload.read < header.payload_len and payload.error is None:
        raise OSError("the recording shrank while it was being read")
    if payload.error is not None:
        return ("corrupt zlib", str(payload.error))
    if not sound_size:
        return ("bad frame size", f"{cols}x{rows} pixels")
    # A stream cut before its end is acceptable as long as it yields the whole frame: the
    # player checks no more than that.
    if payload.inflated < header.raw_bytes:
        return (
            "payload too short",
            f"inflates to {payload.inflated} bytes, a {cols}x{rows} "
            f"frame needs {header.raw_bytes}",
        )
    if not header.is_key:
        if previous_size is None:
            return ("difference frame first", "a recording must start with a key frame")
        if previous_size != header.frame_size:
            return (
                "difference frame of another size",
                f"{cols}x{rows} after {previous_size[0]}x{previous_size[1]}",
            )
    return None


@dataclass
class _PayloadRead:
    """What reading one payload found: the bytes read (fewer than the payload's length when the
    stream ends first), the bytes they inflate to, and the zlib error of a bad header, damaged
    deflate data or a checksum mismatch."""

    read: int = 0
    inflated: int = 0
    error: zlib.error | None = None


def _read_payload(
    stream: BinaryIO, length: int, content: bytearray | None, keep: int, to_the_end: bool
) -> _PayloadRead:
    """Reads a payload of `length` bytes chunk by chunk and counts what it inflates to; with
    `content`, its first `keep` inflated bytes are appended to it.

    Reading stops at a zlib error unless `to_the_end`. Bytes after the end of the zlib stream
    are read and ignored.
    """
    found = _PayloadRead()
    inflater = zlib.decompressobj()
    while found.read < length:
        chunk = stream.read(min(length - found.read, _CHUNK))
        if not chunk:
            break
        found.read += len(chunk)
        if inflater.eof or found.error is not None:
            continue
        try:
            found.inflated += _inflate_bounded(inflater, chunk, content, keep)
        except zlib.error as error:
            found.error = error
            if not to_the_end:
                break
    return found


def _inflate_bounded(inflater, data: bytes, content: bytearray | None, keep: int) -> int:
    """Feeds `data` to the inflater, never holding more than one chunk of output beyond the
    kept content."""
    produced = 0
    while True:
        out = inflater.decompress(data, _CHUNK)
        produced += len(out)
        if content is not None and len(content) < keep:
            content += out[: keep - len(content)]
        data = inflater.unconsumed_tail
        # A full chunk with no input left may still have output pending inside zlib.
        if inflater.eof or (not data and len(out) < _CHUNK):
            return produced


def _count(info: RecordingInfo, header: RecordHeader) -> None:
    if header.is_key:
        info.key_frames += 1
    else:
        info.difference_frames += 1
    info.frame_sizes[header.frame_size] += 1
    info.terminal_sizes[(header.term_cols, header.term_rows)] += 1
    info.stored_bytes += RECORD_HEADER.size + header.payload_len
    info.raw_bytes += header.raw_bytes
