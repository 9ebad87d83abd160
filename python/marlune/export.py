"""`marlune export RECORDING OUT`: an LZDX recording as an MP4 video, an animated GIF, PNG
pictures or a self-contained web page, chosen by OUT's suffix.

Every frame is the restored map, the bytes `marlune play` restores (`lzdx.restored_frames`),
shown in the colours the player draws (stored B, G, R as R, G, B) with square pixels: one map
pixel, half a terminal cell, becomes a square of `scale` x `scale` picture pixels, magnified by
nearest neighbour so that the half-block look is kept. Frames of another size (the terminal was
resized while recording) are centred on a black canvas as wide as the widest and as tall as the
tallest frame.

The GIF is written frame by frame by marlune.gif, Pillow writes PNG, OpenCV's cv2 (with numpy)
the MP4, tqdm draws the progress bar; the page needs none of them. Frames are counted from 0
everywhere.

Whatever the recording holds, an export stays within MEMORY_LIMIT: what its pictures take is
estimated before anything is allocated (`check_size`). Every file goes through
`marlune.output`, so an existing one is replaced only by a complete export.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO

from . import arguments, gif, web_page
from .lzdx import (
    Damage,
    RecordingInfo,
    RestoredFrame,
    inspect_stream,
    open_without_waiting,
    read_once_kind,
    restored_frames,
    stated_size,
)
from .names import cannot_open, quoted, read_only_once, shown
from .output import is_standard_output, same_file, written
from .progress import progress_bar
from .terminal import stop_signals_raise

DEFAULT_FPS = 30.0  # the player's pace, one frame every 33 ms, rounded
TARGET_WIDTH = 800  # the default scale makes the picture about this wide
SUFFIXES = (".mp4", ".gif", ".png", ".html")
PNG_NAME = "frame-{:06d}.png"  # the file names of a directory export

# The memory an export may take for its pictures, whatever the recording holds (the interpreter
# and the libraries take about 150 MB more). What a format takes is estimated before anything is
# allocated, from the canvas, the scale and the frames (see `_Writer`), and a larger export is
# refused with the largest --scale that fits.
MEMORY_LIMIT = 256 * 2**20
# Bytes per map pixel (canvas pixel at scale 1) while a frame is restored and placed: the
# inflated bytes, their copy, the XOR's operands and result, the canvas and Pillow's image.
_MAP_BYTES_PER_PIXEL = 32


class ExportFailed(RuntimeError):
    """An export that cannot be made; the message says why."""


class UnsuitableArguments(ExportFailed):
    """The arguments ask for an output that cannot be made from any recording (a frame rate the
    format cannot hold, the recording itself as the output); a usage error."""


@dataclass(frozen=True)
class Canvas:
    """Where frames are drawn: the largest frame width and height, in map pixels."""

    cols: int
    rows: int

    @classmethod
    def of(cls, info: RecordingInfo) -> Canvas:
        return cls(
            max((c for c, _ in info.frame_sizes), default=0),
            max((r for _, r in info.frame_sizes), default=0),
        )

    @property
    def pixels(self) -> int:
        return self.cols * self.rows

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
            canvas[start : start + row_bytes] = frame.pixels[y * row_bytes : (y + 1) * row_bytes]
        return bytes(canvas)


def _pillow():
    try:
        from PIL import Image
    except ImportError:
        raise ImportError(
            "PNG export needs Pillow (Debian: python3-pil; pip: marlune[export])"
        ) from None
    return Image


def _rgb_image(canvas: Canvas, bgr: bytes):
    """A Pillow RGB image of the canvas at map size, channels swapped from the stored order."""
    return _pillow().frombytes("RGB", (canvas.cols, canvas.rows), bgr, "raw", "BGR")


def _magnified(image, scale: int):
    return image.resize((image.width * scale, image.height * scale), _pillow().Resampling.NEAREST)


class _Writer:
    """What every format states and does. A writer is made for one export, takes the frames
    in order (`add`, the canvas's B, G, R bytes), writes what it holds out in `close`, which
    returns a summary, and gives back what it took when its block ends."""

    A_FORMAT = ""  # "a PNG", as messages name the format
    MAX_SIDE = 2**31 - 1  # the largest width or height the format takes
    # Bytes per picture pixel while one picture is written, and bytes per picture pixel kept
    # for every frame until the end (measured with Pillow 9.4 and OpenCV 4.6's FFmpeg writer).
    PICTURE_BYTES = 0
    KEPT_BYTES = 0

    @classmethod
    def fps_problem(cls, fps: float) -> str | None:
        """Why the format cannot run at `fps`, or None."""
        return None

    @classmethod
    def memory(cls, canvas: Canvas, scale: int, frames: int) -> int:
        """The bytes the export's pictures take at the most."""
        picture = canvas.pixels * scale * scale
        return (
            canvas.pixels * _MAP_BYTES_PER_PIXEL
            + picture * cls.PICTURE_BYTES
            + picture * cls.KEPT_BYTES * frames
        )

    def __enter__(self):
        return self

    def __exit__(self, *exc_info) -> None:
        pass

    def add(self, index: int, bgr: bytes) -> None:
        raise NotImplementedError

    def close(self) -> str:
        raise NotImplementedError


class _PngFile(_Writer):
    """One frame as a PNG: `index` is the frame to write."""

    A_FORMAT = "a PNG"
    PICTURE_BYTES = 5  # Pillow keeps RGB as 4 bytes a pixel, and the encoder its rows

    def __init__(self, target: BinaryIO, canvas: Canvas, scale: int, index: int):
        _pillow()
        self.target, self.canvas, self.scale, self.index = target, canvas, scale, index

    def add(self, index: int, bgr: bytes) -> None:
        if index == self.index:
            _magnified(_rgb_image(self.canvas, bgr), self.scale).save(self.target, "PNG")

    def close(self) -> str:
        return f"frame {self.index}"


class _PngDirectory(_Writer):
    """Every frame as a numbered PNG in the directory `out`; a link, device or FIFO found at a
    frame's name is refused, never written through."""

    A_FORMAT = _PngFile.A_FORMAT
    PICTURE_BYTES = _PngFile.PICTURE_BYTES

    def __init__(self, out: Path, canvas: Canvas, scale: int):
        _pillow()
        self.out, self.canvas, self.scale, self.count = out, canvas, scale, 0

    def add(self, index: int, bgr: bytes) -> None:
        name = PNG_NAME.format(index)
        with written(self.out / name, follow_links=False) as target:
            _magnified(_rgb_image(self.canvas, bgr), self.scale).save(target, "PNG")
        self.count += 1

    def close(self) -> str:
        return f"{self.count} PNG files {PNG_NAME.format(0)} ..."


class _Gif(_Writer):
    """An animated GIF that loops, written frame by frame by marlune.gif: one image for each
    frame that changes the picture, timed on the player's timeline. Memory stays flat in the
    recording's length, and any --fps works."""

    A_FORMAT = "a GIF"
    MAX_SIDE = gif.MAX_SIDE
    # The images held (two, and the one being made, in their bytes and joined to be written):
    # at most 1.5 bytes per picture pixel each, as LZW codes are at most 12 bits an index.
    PICTURE_BYTES = 6
    # The encoder's state per map pixel: what is shown, the frame and the choices (4 bytes
    # each), the colour table (up to 32) and the palette's working lists (24).
    MAP_BYTES = 68

    @classmethod
    def memory(cls, canvas: Canvas, scale: int, frames: int) -> int:
        return super().memory(canvas, scale, frames) + canvas.pixels * cls.MAP_BYTES

    def __init__(self, target: BinaryIO, out: Path, canvas: Canvas, scale: int, fps: float):
        self.writer = gif.GifWriter(target, canvas.cols, canvas.rows, scale, fps)
        self.fps = fps

    def add(self, index: int, bgr: bytes) -> None:
        self.writer.add(index, bgr)

    def close(self) -> str:
        writer = self.writer
        writer.finish()
        return (
            f"{_count(writer.frames, 'frame')} in {_count(writer.images, 'image')}, "
            f"{writer.duration / gif.CENTISECONDS:.2f} s at {self.fps:g} fps"
        )


class _Mp4(_Writer):
    """An MP4 video: H.264 when OpenCV's FFmpeg can write it, else MPEG-4 Part 2. Both need an
    even width and height, so the picture gets a black column or row at the right or bottom
    when its size is odd.

    OpenCV writes into a temporary folder, under a plain name it can take whatever bytes the
    output's name holds; the video is checked there (its size, and the frames and picture size
    read back from it) before it is copied to the output."""

    A_FORMAT = "an MP4"
    MAX_SIDE = 16384  # the largest side the H.264 encoder takes
    # The H.264 encoder keeps a few dozen frames in flight: about 245 bytes per pixel, measured
    # on 2 cores at 1400 x 826 (it keeps more with more cores).
    PICTURE_BYTES = 250
    # OpenCV keeps the frame rate to three decimals: slower is a rate of 0.
    SLOWEST_FPS = 0.001
    CODECS = (("avc1", "H.264"), ("mp4v", "MPEG-4"))

    @classmethod
    def fps_problem(cls, fps: float) -> str | None:
        if fps > cls.SLOWEST_FPS:
            return None
        return (
            f"--fps {fps:g} is too slow for an MP4: OpenCV writes frame rates above "
            f"{cls.SLOWEST_FPS:g}"
        )

    def __init__(self, target: BinaryIO, out: Path, canvas: Canvas, scale: int, fps: float):
        try:
            import cv2
            import numpy
        except ImportError:
            raise ImportError(
                "MP4 export needs OpenCV's cv2 and numpy (Debian: python3-opencv, python3-numpy)"
            ) from None
        from .quiet import video_backends_quiet

        self.cv2, self.numpy, self.quiet = cv2, numpy, video_backends_quiet
        self.target, self.out, self.canvas, self.scale, self.count = target, out, canvas, scale, 0
        width, height = canvas.cols * scale, canvas.rows * scale
        self.size = (width + width % 2, height + height % 2)
        self.scratch = tempfile.TemporaryDirectory(prefix="marlune-export-")
        self.video = os.path.join(self.scratch.name, "video.mp4")
        with self.quiet(cv2):
            for fourcc, name in self.CODECS:
                self.writer = cv2.VideoWriter(
                    self.video, cv2.VideoWriter_fourcc(*fourcc), fps, self.size
                )
                if self.writer.isOpened():
                    self.codec = name
                    break
            else:
                self.scratch.cleanup()
                raise ExportFailed(
                    f"{shown(out)}: OpenCV cannot write MP4 video here (neither "
                    "H.264 nor MPEG-4)"
                )
        self.fps = fps

    def __exit__(self, *exc_info) -> None:
        with self.quiet(self.cv2):
            self.writer.release()
        self.scratch.cleanup()

    def add(self, index: int, bgr: bytes) -> None:
        np = self.numpy
        frame = np.frombuffer(bgr, np.uint8).reshape(self.canvas.rows, self.canvas.cols, 3)
        picture = np.zeros((self.size[1], self.size[0], 3), np.uint8)
        magnified = frame.repeat(self.scale, axis=0).repeat(self.scale, axis=1)
        picture[: magnified.shape[0], : magnified.shape[1]] = magnified
        with self.quiet(self.cv2):
            self.writer.write(picture)  # OpenCV takes B, G, R: the stored order
        self.count += 1

    def close(self) -> str:
        cv2 = self.cv2
        with self.quiet(cv2):
            self.writer.release()
            capture = cv2.VideoCapture(self.video)
            try:
                frames = int(capture.get(cv2.CAP_PROP_FRAME_COUNT)) if capture.isOpened() else 0
                size = (
                    int(capture.get(cv2.CAP_PROP_FRAME_WIDTH)),
                    int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT)),
                )
            finally:
                capture.release()
        if frames != self.count or size != self.size:
            raise ExportFailed(
                f"{quoted(self.out)}: the video OpenCV wrote is incomplete ({frames} of "
                f"{self.count} frames read back): see whether {quoted(tempfile.gettempdir())} "
                "has room"
            )
        with open(self.video, "rb") as video:
            shutil.copyfileobj(video, self.target, 1 << 20)
        width, height = self.size
        return f"{self.count} frames, {self.codec}, {width}x{height} at {self.fps:g} fps"


def _writer_type(out: Path) -> type[_Writer] | None:
    """The writer of `out`'s format; None for the page."""
    if out.is_dir():
        return _PngDirectory
    return {".png": _PngFile, ".gif": _Gif, ".mp4": _Mp4}.get(out.suffix.lower())


def check_size(writer: type[_Writer], out: Path, canvas: Canvas, scale: int, frames: int) -> None:
    """Refuses (ExportFailed) an export whose pictures would be larger than the format takes or
    take more than MEMORY_LIMIT bytes; the message gives the largest --scale that fits."""

    def fits(scale: int) -> bool:
        return (
            max(canvas.cols, canvas.rows) * scale <= writer.MAX_SIDE
            and writer.memory(canvas, scale, frames) <= MEMORY_LIMIT
        )

    if fits(scale):
        return
    width, height = canvas.cols * scale, canvas.rows * scale
    if max(width, height) > writer.MAX_SIDE:
        problem = (
            f"{writer.A_FORMAT} is at most {writer.MAX_SIDE} pixels wide and high, and "
            f"this one would be {width}x{height}"
        )
    else:
        held = f" and {frames} frames" if writer.KEPT_BYTES else ""
        problem = (
            f"{writer.A_FORMAT} of {width}x{height} pixels{held} would take about "
            f"{_mib(writer.memory(canvas, scale, frames))} of memory to write, more than "
            f"the {_mib(MEMORY_LIMIT)} an export may take"
        )
    low, high = 0, scale  # fits(low) or low == 0; not fits(high)
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if fits(middle) else (low, middle)
    many = f", {frames} of them," if writer.KEPT_BYTES else ""
    advice = (
        f"use --scale {low} or less"
        if low
        else f"the recording's frames{many} make a canvas of {canvas.cols}x{canvas.rows} map "
        f"pixels, too large for {writer.A_FORMAT} at any scale"
    )
    raise ExportFailed(f"{quoted(out)}: {problem}; {advice}")


def _count(number: int, thing: str) -> str:
    return f"{number} {thing}{'' if number == 1 else 's'}"


def _mib(size: int) -> str:
    return f"{math.ceil(size / 2**20)} MiB"


def export(
    recording: str | os.PathLike,
    out: str | os.PathLike,
    *,
    fps: float = DEFAULT_FPS,
    frame: int | None = None,
    scale: int | None = None,
    embed: bool = True,
) -> tuple[str, Damage | None]:
    """Writes the export of `recording` to `out` (format by its suffix, or PNGs into an existing
    directory). Returns a one-line summary and the recording's damage, if any: the frames before
    a damaged record are exported, the page shows the whole file and where it breaks. The page
    embeds recordings up to web_page.EMBED_LIMIT bytes unless `embed` is false; otherwise it
    reads the recording from beside it.

    An existing output is replaced only once the new one is complete (see `marlune.output`).
    Raises UnsuitableArguments when `fps` is more than the format holds or `out` is the
    recording itself; ExportFailed when the recording cannot be read (or only once, from a
    FIFO), there is nothing to export (no frames, or no frame `frame`), or the pictures would be
    too large (`check_size`, and for the page its own limits); OutputFailed when the output
    cannot be written; ImportError when a library the format needs is missing.
    """
    recording, out = Path(recording), Path(out)
    writer_type = _writer_type(out)
    problem = writer_type and writer_type.fps_problem(fps)
    if problem:
        raise UnsuitableArguments(f"{quoted(out)}: {problem}")
    try:
        stream = open_without_waiting(recording)
    except OSError as error:
        raise ExportFailed(cannot_open(recording, error)) from None
    with stream:
        return _export_stream(stream, recording, out, writer_type, fps, frame, scale, embed)


def _export_stream(
    stream: BinaryIO,
    recording: Path,
    out: Path,
    writer_type: type[_Writer] | None,
    fps: float,
    frame: int | None,
    scale: int | None,
    embed: bool,
) -> tuple[str, Damage | None]:
    kind = read_once_kind(stream)
    if kind is not None:
        raise ExportFailed(read_only_once(recording, kind, "export"))
    if same_file(out, os.fstat(stream.fileno())):
        raise UnsuitableArguments(
            f"{quoted(out)} is the recording {quoted(recording)} itself: "
            "choose another name for the export"
        )
    file_bytes = stated_size(stream)
    info = inspect_stream(stream, file_bytes)
    stream.seek(0)
    canvas = Canvas.of(info)
    scale = scale or canvas.default_scale()
    if writer_type is None:
        return _page(stream, recording, out, info, canvas, scale, fps, embed), info.damage
    if info.frames == 0:
        damaged = f" (damaged recording: {info.damage.describe()})" if info.damage else ""
        raise ExportFailed(f"{shown(recording)}: no frames to export{damaged}")

    last = info.frames - 1
    if writer_type is _PngFile:
        last = last if frame is None else frame
        if last >= info.frames:
            raise ExportFailed(
                f"{shown(recording)}: there is no frame {last}: the recording has "
                f"{info.frames} frames, 0 to {info.frames - 1}"
            )
    check_size(writer_type, out, canvas, scale, last + 1)

    with contextlib.ExitStack() as stack:
        writer: _Writer
        if writer_type is _PngDirectory:
            writer = _PngDirectory(out, canvas, scale)
        elif writer_type is _PngFile:
            writer = _PngFile(stack.enter_context(written(out)), canvas, scale, last)
        else:
            target = stack.enter_context(written(out))
            writer = stack.enter_context(
                _Gif(target, out, canvas, scale, fps)
                if writer_type is _Gif
                else _Mp4(target, out, canvas, scale, fps)
            )
        bar = progress_bar(last + 1, shown(out.name))
        if bar is not None:
            stack.callback(bar.close)
        for restored in restored_frames(stream, file_bytes, RecordingInfo()):
            writer.add(restored.index, canvas.place(restored))
            if bar is not None:
                bar.update()
            if restored.index == last:
                break
        summary = writer.close()
    size = f"{canvas.cols * scale}x{canvas.rows * scale} pixels, scale {scale}"
    return f"{summary} ({size})", info.damage


def _page(
    stream: BinaryIO,
    recording: Path,
    out: Path,
    info: RecordingInfo,
    canvas: Canvas,
    scale: int,
    fps: float,
    embed: bool,
) -> str:
    """Writes the web page of the recording in `stream` to `out` and says what it holds."""
    if not web_page.picture_fits(canvas.cols, canvas.rows):
        raise ExportFailed(
            f"{shown(recording)}: the page cannot show this recording: its picture "
            f"is {canvas.cols}x{canvas.rows} map pixels, and the page shows "
            f"{web_page.picture_limit()}"
        )
    frames = _count(info.frames, "frame")
    if embed and info.file_bytes <= web_page.EMBED_LIMIT:
        page = web_page.embedded_page(stream.read(), shown(recording.name), scale, fps)
        with written(out) as target:
            target.write(page.encode("utf-8"))
        return f"a web page of {frames}"
    with written(out) as target:
        target.write(web_page.page_beside(recording, out, scale, fps).encode("utf-8"))
    why = "" if not embed else f" (more than the {web_page.EMBED_LIMIT // 2**20} MiB a page embeds)"
    return (
        f"a web page of {frames} that reads {shown(recording)} from beside it{why}: serve "
        "the folder over HTTP, or open the page and choose the recording"
    )


def export_player_page(out: str | os.PathLike, *, fps: float = DEFAULT_FPS) -> str:
    """Writes a page without a recording, which plays any recording chosen or dropped on it."""
    with written(Path(out)) as target:
        target.write(web_page.page_without_recording(fps, TARGET_WIDTH).encode("utf-8"))
    return "a web page that plays any recording chosen or dropped on it"


def _command(args: argparse.Namespace) -> int:
    is_page = not args.out.is_dir() and args.out.suffix.lower() == ".html"
    if args.frame is not None and (args.out.is_dir() or args.out.suffix.lower() != ".png"):
        args.parser.error("--frame applies only to a .png output")
    if not args.embed and not is_page:
        args.parser.error("--no-embed applies only to a .html output")
    if args.recording is None and not is_page:
        args.parser.error("the recording is missing: only a .html page can be made without one")
    try:
        with stop_signals_raise():  # a stopped export removes what it had begun to write
            if args.recording is None:
                summary, damage = export_player_page(args.out, fps=args.fps), None
            else:
                summary, damage = export(
                    args.recording,
                    args.out,
                    fps=args.fps,
                    frame=args.frame,
                    scale=args.scale,
                    embed=args.embed,
                )
    except UnsuitableArguments as error:
        args.parser.error(str(error))
    # An output that is standard output itself (a link to /dev/stdout) keeps it to itself.
    print(
        f"{shown(args.out)}: {summary}",
        file=sys.stderr if is_standard_output(args.out) else sys.stdout,
    )
    if damage is not None:
        raise ExportFailed(f"{shown(args.recording)}: damaged recording: {damage.describe()}")
    return 0


def register(commands: argparse._SubParsersAction) -> None:
    """Adds `export` to the subcommands of the `marlune` parser."""
    parser = commands.add_parser(
        "export",
        help="export an LZDX recording as MP4, GIF, PNG or a web page",
        description="Export an LZDX recording to share it. The format follows OUT: .mp4 a video "
        "(H.264 where OpenCV can write it, else MPEG-4), .gif an animated GIF that "
        "loops, .png one frame, .html a web player page that works offline (the "
        f"recording embedded up to {web_page.EMBED_LIMIT // 2**20} MiB, else read "
        "from beside the page; without RECORDING a page that plays any recording "
        "given to it), an existing directory every frame as numbered PNGs. Frames are "
        "counted from 0. A damaged recording is exported up to its first bad record, "
        "which is then reported, and the exit code is 1.",
    )
    parser.add_argument(
        "recording",
        metavar="RECORDING",
        type=Path,
        nargs="?",
        help="the LZDX recording (leave it out for a page that opens any)",
    )
    parser.add_argument(
        "out",
        metavar="OUT",
        type=arguments.file_or_directory(SUFFIXES),
        help="the file to write (.mp4, .gif, .png, .html) or an existing directory",
    )
    parser.add_argument(
        "--fps",
        type=arguments.frames_per_second,
        default=DEFAULT_FPS,
        help=f"frames per second of the MP4, GIF and page (default: "
        f"{DEFAULT_FPS:g}, the pace of `marlune play`)",
    )
    parser.add_argument(
        "--frame",
        metavar="K",
        type=arguments.whole_number(0, "a frame number (0, 1, 2, ...)"),
        help="for .png: the frame to write (default: the last)",
    )
    parser.add_argument(
        "--no-embed",
        dest="embed",
        action="store_false",
        help="for .html: leave the recording beside the page instead of "
        "embedding it (the page reads it when served over HTTP, or asks "
        "for it)",
    )
    parser.add_argument(
        "--scale",
        metavar="N",
        type=arguments.whole_number(1, "a whole number >= 1"),
        help="each map pixel (half a cell) becomes N x N pixels (default: the "
        f"N that makes the picture about {TARGET_WIDTH} pixels wide)",
    )
    parser.set_defaults(run=_command, parser=parser)
