"""`marlune export RECORDING OUT`: an LZDX recording as an MP4 video, an animated GIF, PNG
pictures or a self-contained web page, chosen by OUT's suffix.

Every frame is the restored map, the bytes `marlune play` restores (`lzdx.restored_frames`),
shown in the colours the player draws (stored B, G, R as R, G, B) with square pixels: one map
pixel, half a terminal cell, becomes a square of `scale` x `scale` picture pixels, magnified by
nearest neighbour so that the half-block look is kept. Frames of another size (the terminal was
resized while recording) are centred on a black canvas as wide as the widest and as tall as the
tallest frame.

Pillow writes GIF and PNG, OpenCV's cv2 (with numpy) the MP4, tqdm draws the progress bar; the
page needs none of them. Frames are counted from 0 everywhere.
"""

from __future__ import annotations

import argparse
import math
import os
from dataclasses import dataclass
from pathlib import Path

from .lzdx import Damage, RecordingInfo, RestoredFrame, inspect_recording, restored_frames
from .progress import progress_bar

DEFAULT_FPS = 30.0  # the player's pace, one frame every 33 ms, rounded
TARGET_WIDTH = 800  # the default scale makes the picture about this wide
SUFFIXES = (".mp4", ".gif", ".png", ".html")
PNG_NAME = "frame-{:06d}.png"  # the file names of a directory export


class ExportFailed(RuntimeError):
    """An export that cannot be made; the message says why."""


@dataclass(frozen=True)
class Canvas:
    """Where frames are drawn: the largest frame width and height, in map pixels."""

    cols: int
    rows: int

    @classmethod
    def of(cls, info: RecordingInfo) -> Canvas:
        return cls(max((c for c, _ in info.frame_sizes), default=0),
                   max((r for _, r in info.frame_sizes), default=0))

    def default_scale(self) -> int:
        return max(1, round(TARGET_WIDTH / self.cols)) if self.cols else 1

    def place(self, frame: RestoredFrame) -> bytes:
        """The frame centred on the canvas, B, G, R per pixel, the rest black."""
        cols, rows = frame.size
        if (cols, rows) == (self.cols, self.rows):
            return frame.pixels
        canvas = bytearray(self.cols * self.rows * 3)
        left, top = (self.cols - cols) // 2, (self.rows - rows) // 2
        row_bytes = cols * 3
        for y in range(rows):
            start = ((top + y) * self.cols + left) * 3
            canvas[start:start + row_bytes] = frame.pixels[y * row_bytes:(y + 1) * row_bytes]
        return bytes(canvas)


def _pillow():
    try:
        from PIL import Image
    except ImportError:
        raise ImportError("GIF and PNG export need Pillow (Debian: python3-pil; "
                          "pip: marlune[export])") from None
    return Image


def _rgb_image(canvas: Canvas, bgr: bytes):
    """A Pillow RGB image of the canvas at map size, channels swapped from the stored order."""
    return _pillow().frombytes("RGB", (canvas.cols, canvas.rows), bgr, "raw", "BGR")


def _magnified(image, scale: int):
    return image.resize((image.width * scale, image.height * scale), _pillow().Resampling.NEAREST)


class _PngFile:
    """One frame as a PNG: `index` is the frame to write."""

    def __init__(self, out: Path, canvas: Canvas, scale: int, index: int):
        _pillow()
        self.out, self.canvas, self.scale, self.index = out, canvas, scale, index

    def add(self, index: int, bgr: bytes) -> None:
        if index == self.index:
            _magnified(_rgb_image(self.canvas, bgr), self.scale).save(self.out, "PNG")

    def close(self) -> str:
        return f"frame {self.index}"


class _PngDirectory:
    """Every frame as a numbered PNG in the directory `out`."""

    def __init__(self, out: Path, canvas: Canvas, scale: int):
        _pillow()
        self.out, self.canvas, self.scale, self.count = out, canvas, scale, 0

    def add(self, index: int, bgr: bytes) -> None:
        _magnified(_rgb_image(self.canvas, bgr), self.scale).save(
            self.out / PNG_NAME.format(index), "PNG")
        self.count += 1

    def close(self) -> str:
        return f"{self.count} PNG files {PNG_NAME.format(0)} ..."


class _Gif:
    """An animated GIF that loops, one palette of up to 256 colours per frame: the frame's own
    colours when it has no more, else an adaptive palette (maximum coverage, which measured
    closest on gradients) with Floyd-Steinberg dithering, so that gradients do not band. Pillow
    writes the file at the end, so the frames are kept (one byte per picture pixel). It merges
    identical neighbours into one frame shown as long, so the GIF may hold fewer frames than the
    recording at the same timing."""

    def __init__(self, out: Path, canvas: Canvas, scale: int, fps: float):
        _pillow()
        self.out, self.canvas, self.scale = out, canvas, scale
        # GIF counts in hundredths of a second, and browsers slow down anything below 2.
        self.duration = 10 * max(2, round(100 / fps))
        self.frames = []

    def add(self, index: int, bgr: bytes) -> None:
        self.frames.append(_magnified(_paletted(_rgb_image(self.canvas, bgr)), self.scale))

    def close(self) -> str:
        if self.frames:
            self.frames[0].save(self.out, "GIF", save_all=True, append_images=self.frames[1:],
                                duration=self.duration, loop=0)
        return f"{len(self.frames)} frames, {self.duration} ms each"


def _paletted(image):
    Image = _pillow()
    colours = image.getcolors(256)
    if colours is not None:
        palette = Image.new("P", (1, 1))
        entries = [channel for _, colour in colours for channel in colour]
        palette.putpalette(entries + [0] * (768 - len(entries)))
        return image.quantize(palette=palette, dither=Image.Dither.NONE)
    adaptive = image.quantize(256, method=Image.Quantize.MAXCOVERAGE)
    return image.quantize(palette=adaptive, dither=Image.Dither.FLOYDSTEINBERG)


class _Mp4:
    """An MP4 video: H.264 when OpenCV's FFmpeg can write it, else MPEG-4 Part 2. Both need an
    even width and height, so the picture gets a black column or row at the right or bottom
    when its size is odd."""

    CODECS = (("avc1", "H.264"), ("mp4v", "MPEG-4"))

    def __init__(self, out: Path, canvas: Canvas, scale: int, fps: float):
        try:
            import cv2
            import numpy
        except ImportError:
            raise ImportError("MP4 export needs OpenCV's cv2 and numpy (Debian: python3-opencv, "
                              "python3-numpy)") from None
        self.numpy, self.canvas, self.scale, self.count = numpy, canvas, scale, 0
        width, height = canvas.cols * scale, canvas.rows * scale
        self.size = (width + width % 2, height + height % 2)
        for fourcc, name in self.CODECS:
            self.writer = cv2.VideoWriter(os.fspath(out), cv2.VideoWriter_fourcc(*fourcc), fps,
                                          self.size)
            if self.writer.isOpened():
                self.codec = name
                break
        else:
            raise ExportFailed(f"{out}: OpenCV cannot write MP4 video here (neither H.264 nor "
                               "MPEG-4)")
        self.fps = fps

    def add(self, index: int, bgr: bytes) -> None:
        np = self.numpy
        frame = np.frombuffer(bgr, np.uint8).reshape(self.canvas.rows, self.canvas.cols, 3)
        picture = np.zeros((self.size[1], self.size[0], 3), np.uint8)
        magnified = frame.repeat(self.scale, axis=0).repeat(self.scale, axis=1)
        picture[:magnified.shape[0], :magnified.shape[1]] = magnified
        self.writer.write(picture)  # OpenCV takes B, G, R: the stored order
        self.count += 1

    def close(self) -> str:
        self.writer.release()
        width, height = self.size
        return f"{self.count} frames, {self.codec}, {width}x{height} at {self.fps:g} fps"


def export(recording: str | os.PathLike, out: str | os.PathLike, *, fps: float = DEFAULT_FPS,
           frame: int | None = None, scale: int | None = None) -> tuple[str, Damage | None]:
    """Writes the export of `recording` to `out` (format by its suffix, or PNGs into an existing
    directory). Returns a one-line summary and the recording's damage, if any: the frames before
    a damaged record are exported, the page embeds the whole file and shows where it breaks.

    Raises OSError when a file cannot be read or written, ExportFailed when there is nothing to
    export (no frames, or no frame `frame`), ImportError when a library the format needs is
    missing.
    """
    recording, out = Path(recording), Path(out)
    info = inspect_recording(recording)
    canvas = Canvas.of(info)
    scale = scale or canvas.default_scale()
    if out.suffix.lower() == ".html" and not out.is_dir():
        from .web_page import render_page

        out.write_text(render_page(recording.read_bytes(), recording.name, scale, fps),
                       encoding="utf-8")
        return f"a web page of {info.frames} frame{'' if info.frames == 1 else 's'}", info.damage
    if info.frames == 0:
        damaged = f" (damaged recording: {info.damage.describe()})" if info.damage else ""
        raise ExportFailed(f"{recording}: no frames to export{damaged}")

    last = info.frames - 1
    if out.is_dir():
        writer = _PngDirectory(out, canvas, scale)
    elif out.suffix.lower() == ".png":
        index = last if frame is None else frame
        if index > last:
            raise ExportFailed(f"{recording}: there is no frame {index}: the recording has "
                               f"{info.frames} frames, 0 to {last}")
        writer, last = _PngFile(out, canvas, scale, index), index
    elif out.suffix.lower() == ".gif":
        writer = _Gif(out, canvas, scale, fps)
    else:
        writer = _Mp4(out, canvas, scale, fps)

    bar = progress_bar(last + 1, out.name)
    try:
        with open(recording, "rb") as stream:
            restoring = RecordingInfo()
            for restored in restored_frames(stream, os.fstat(stream.fileno()).st_size, restoring):
                writer.add(restored.index, canvas.place(restored))
                if bar is not None:
                    bar.update()
                if restored.index == last:
                    break
        summary = writer.close()
    finally:
        if bar is not None:
            bar.close()
    size = f"{canvas.cols * scale}x{canvas.rows * scale} pixels, scale {scale}"
    return f"{summary} ({size})", info.damage


def _output(text: str) -> Path:
    path = Path(text)
    if path.is_dir() or path.suffix.lower() in SUFFIXES:
        return path
    raise argparse.ArgumentTypeError(
        f"{text!r}: the output must end in {', '.join(SUFFIXES)} or be an existing directory")


def _whole_number(least: int, meaning: str):
    """An argument type: a whole number of at least `least`."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = least - 1
        if value < least:
            raise argparse.ArgumentTypeError(f"{text!r} is not {meaning}")
        return value
    return parse


def _frames_per_second(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and 0 < value <= 1000):
        raise argparse.ArgumentTypeError(f"{text!r} is not a frame rate (above 0, up to 1000)")
    return value


def _run(args: argparse.Namespace) -> int:
    if args.frame is not None and (args.out.is_dir() or args.out.suffix.lower() != ".png"):
        args.parser.error("--frame applies only to a .png output")
    summary, damage = export(args.recording, args.out, fps=args.fps, frame=args.frame,
                             scale=args.scale)
    print(f"{args.out}: {summary}")
    if damage is not None:
        raise ExportFailed(f"{args.recording}: damaged recording: {damage.describe()}")
    return 0


def add_command(commands) -> None:
    """Adds `export` to the subcommands of the `marlune` parser."""
    parser = commands.add_parser(
        "export", help="export an LZDX recording as MP4, GIF, PNG or a web page",
        description="Export an LZDX recording to share it. The format follows OUT: .mp4 a video "
                    "(H.264 where OpenCV can write it, else MPEG-4), .gif an animated GIF that "
                    "loops, .png one frame, .html a self-contained web player page that works "
                    "offline, an existing directory every frame as numbered PNGs. Frames are "
                    "counted from 0. A damaged recording is exported up to its first bad record, "
                    "which is then reported, and the exit code is 1.")
    parser.add_argument("recording", metavar="RECORDING", type=Path, help="the LZDX recording")
    parser.add_argument("out", metavar="OUT", type=_output,
                        help="the file to write (.mp4, .gif, .png, .html) or an existing directory")
    parser.add_argument("--fps", type=_frames_per_second, default=DEFAULT_FPS,
                        help=f"frames per second of the MP4, GIF and page (default: "
                             f"{DEFAULT_FPS:g}, the pace of `marlune play`)")
    parser.add_argument("--frame", metavar="K",
                        type=_whole_number(0, "a frame number (0, 1, 2, ...)"),
                        help="for .png: the frame to write (default: the last)")
    parser.add_argument("--scale", metavar="N", type=_whole_number(1, "a whole number >= 1"),
                        help="each map pixel (half a cell) becomes N x N pixels (default: the "
                             f"N that makes the picture about {TARGET_WIDTH} pixels wide)")
    parser.set_defaults(run=_run, parser=parser)
