"""Animated GIFs of recordings, written frame by frame: memory stays flat however long the
recording is.

Each frame that changes the picture becomes one image (marlune._native.GifEncoder): the
rectangle of the pixels it changes, the others transparent so that the picture before shows
through, with a colour table of its own. A frame with at most 256 colours where it changes is
shown exactly; one with more gets a palette made for its changed pixels, and within an error
budget some of them stay as they are shown or repeat their left neighbour's colour
(src/modules/gif/frame_encoder.hpp). A frame that changes nothing lengthens the image before.
The file goes where the export puts it (marlune.output): this module writes to a stream.

Timing follows the player's timeline: frame i is due at i / fps seconds. GIF delays count in
centiseconds, so frame i starts at floor(100 i / fps) cs and lasts until the next one starts
(3, 3, 4, 3, 3, 4, ... cs at 30 fps); the delays add up to the recording's length within one
centisecond. Browsers stretch delays under 2 cs, so above 50 fps the GIF shows, every 2 cs, the
frame that is due then, and the frames in between are dropped. A delay beyond the format's
65535 cs continues in empty images.
"""

from __future__ import annotations

import math
import struct
from fractions import Fraction
from typing import BinaryIO

MAX_SIDE = 0xFFFF  # the logical screen's width and height are 16-bit
MAX_DELAY = 0xFFFF  # centiseconds, 16-bit
MIN_DELAY = 2  # centiseconds; browsers show shorter delays as 10 cs
CENTISECONDS = 100

_HEADER = b"GIF89a"
_LOOP_FOREVER = b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
_TRAILER = b"\x3b"
_GRAPHIC_CONTROL = struct.Struct("<3sBHBB")  # introducer and label, flags, delay, transparent, 0
_DESCRIPTOR = struct.Struct("<BHHHHB")  # separator, left, top, width, height, flags
_LEAVE_IN_PLACE = 1 << 2  # disposal method 1: the next image draws over this one
_TRANSPARENT = 1
_LOCAL_TABLE = 0x80
# A 1 x 1 image whose one pixel is transparent, to carry the rest of a delay beyond MAX_DELAY:
# a local table of 2 entries, minimum code size 2, codes clear (4), 0, end (5) in 3 bits each.
_EMPTY_IMAGE = (
    _DESCRIPTOR.pack(0x2C, 0, 0, 1, 1, _LOCAL_TABLE) + bytes(6) + bytes([2, 2, 0x44, 0x01, 0])
)


class GifError(RuntimeError):
    """A GIF that cannot be made; the message says why."""


class GifTiming:
    """When each frame of a recording shows in the GIF, in centiseconds from the start."""

    def __init__(self, fps: float):
        if not (math.isfinite(fps) and fps > 0):
            raise GifError(f"{fps!r} is not a frame rate")
        self.rate = Fraction(repr(float(fps)))  # the rate as written: 29.97 is 2997/100
        self.drops = self.rate * MIN_DELAY > CENTISECONDS

    def start(self, index: int) -> int | None:
        """The centisecond at which frame `index` starts; None when it is dropped."""
        if not self.drops:
            return math.floor(CENTISECONDS * index / self.rate)
        # Every MIN_DELAY cs the frame due then: frame i is shown when a step k falls within
        # its time, i / rate <= k * MIN_DELAY / 100 < (i + 1) / rate.
        slots = CENTISECONDS / (MIN_DELAY * self.rate)  # steps per frame, below 1
        step = math.ceil(index * slots)
        return step * MIN_DELAY if step < (index + 1) * slots else None

    def end(self, frames: int) -> int:
        """The centisecond at which a recording of `frames` frames ends."""
        return math.floor(CENTISECONDS * frames / self.rate)


def _delays(delay: int) -> list[int]:
    """`delay` split into as few parts of at most MAX_DELAY as can carry it, near equal."""
    parts = max(1, -(-delay // MAX_DELAY))
    return [delay // parts + (1 if part < delay % parts else 0) for part in range(parts)]


class GifWriter:
    """Writes an animated GIF that loops forever to `stream`, frame by frame.

    `add` takes the frames in order, each `rows` x `cols` pixels of B, G, R bytes; `finish`
    writes the end of the file. An image is written once the next one tells how long it lasts;
    the last two are held, so that a last image too short to show (when frames are dropped)
    can give its time to the one before.
    """

    def __init__(self, stream: BinaryIO, cols: int, rows: int, scale: int, fps: float):
        from ._native import GifEncoder

        width, height = cols * scale, rows * scale
        if not (0 < width <= MAX_SIDE and 0 < height <= MAX_SIDE):
            advice = ": choose a smaller --scale" if scale > 1 else ""
            raise GifError(
                f"a GIF is at most {MAX_SIDE} x {MAX_SIDE} pixels; {width}x{height} "
                f"pixels (scale {scale}) do not fit{advice}"
            )
        self.timing = GifTiming(fps)
        self.stream = stream
        self.encoder = GifEncoder(cols, rows, scale)
        self.frames = 0
        self.images = 0
        self.duration = 0  # centiseconds written so far
        self._held: list[tuple[int, tuple]] = []  # (start, image), not yet written
        stream.write(_HEADER + struct.pack("<HHBBB", width, height, 0, 0, 0) + _LOOP_FOREVER)

    def add(self, index: int, bgr: bytes) -> None:
        """Adds frame `index` (0, 1, 2, ... in turn)."""
        if index != self.frames:
            raise ValueError(f"frame {index} added after {self.frames} frames")
        self.frames += 1
        start = self.timing.start(index)
        if start is None:
            return
        image = self.encoder.encode(bgr)
        if image is None:  # the picture stays: the image before lasts longer
            return
        self._held.append((start, image))
        if len(self._held) == 3:
            self._write(self._held.pop(0), until=self._held[0][0])

    def finish(self) -> None:
        """Writes the images held and the trailer; nothing can be added afterwards."""
        end = self.timing.end(self.frames)
        if len(self._held) == 2 and end - self._held[1][0] < MIN_DELAY:
            del self._held[1]
        for position, held in enumerate(self._held):
            last = position == len(self._held) - 1
            self._write(held, until=max(end, held[0] + MIN_DELAY) if last else self._held[-1][0])
        self._held.clear()
        self.stream.write(_TRAILER)

    def _write(self, held: tuple[int, tuple], until: int) -> None:
        start, (left, top, width, height, palette, transparent, data) = held
        delays = _delays(until - start)
        table_bits = (len(palette) // 3).bit_length() - 2  # the table holds 2 ** (bits + 1)
        self.stream.write(
            b"".join(
                [
                    self._graphic_control(delays[0], transparent),
                    _DESCRIPTOR.pack(0x2C, left, top, width, height, _LOCAL_TABLE | table_bits),
                    palette,
                    data,
                ]
            )
        )
        for delay in delays[1:]:
            self.stream.write(self._graphic_control(delay, 0) + _EMPTY_IMAGE)
        self.images += 1
        self.duration = until

    @staticmethod
    def _graphic_control(delay: int, transparent: int) -> bytes:
        flags = _LEAVE_IN_PLACE | (_TRANSPARENT if transparent >= 0 else 0)
        return _GRAPHIC_CONTROL.pack(b"\x21\xf9\x04", flags, delay, max(transparent, 0), 0)
