"""`marlune.show`: a recording, or frames, as the web player inline in a Jupyter notebook.

The player is the page `marlune export` writes, with the recording embedded, in an iframe whose
`srcdoc` holds the page: a document of its own with the page's content rules, so several players
in one notebook keep to themselves, and the notebook converted to HTML (`jupyter nbconvert --to
html`) still plays them offline.
"""

from __future__ import annotations

import html
import io
import operator
import os
import shlex
import stat
import sys
import tempfile
import warnings
from collections.abc import Iterable

from . import web_page
from .export import DEFAULT_FPS, Canvas
from .lzdx import RecordingInfo, inspect_stream
from .names import shown

# The largest recording `show` embeds. The notebook's output holds the page, about 4/3 of the
# recording, and Jupyter Notebook's server drops the output of a cell that sends more than 1 MB/s
# over 3 s (its default iopub_data_rate_limit), so that two players shown one after the other
# still arrive.
SHOW_LIMIT = 1 * 2**20
# The page's parts around the picture, in CSS pixels: its padding, the controls (on one row from
# _CONTROLS_WIDTH on), the line of details, and the status lines that say where a recording is
# damaged.
_CONTROLS_WIDTH = 600
_BELOW_PICTURE = 90
_DAMAGE_LINES = 60


class TooLargeToShow(ValueError):
    """A recording larger than `show` embeds; the message says how to share it instead."""


class Player:
    """The web player of one recording, shown inline by Jupyter (its `_repr_html_`)."""

    def __init__(self, recording: bytes, name: str, info: RecordingInfo, frame: int | None):
        """`name` is the recording's name as names.shown gives it."""
        canvas = Canvas.of(info)
        self.name = name
        self.frames = info.frames
        self.damage = info.damage
        scale = canvas.default_scale()
        self._page = web_page.embedded_page(
            recording, name, scale, DEFAULT_FPS, start=frame, compact=True
        )
        self.width = max(canvas.cols * scale, _CONTROLS_WIDTH) + 16
        self.height = canvas.rows * scale + _BELOW_PICTURE + (_DAMAGE_LINES if self.damage else 0)

    def _repr_html_(self) -> str:
        title = html.escape(f"{self.name}: marlune player")
        return (
            f'<iframe srcdoc="{html.escape(self._page)}" sandbox="allow-scripts" '
            f'allowfullscreen title="{title}" width="{self.width}" height="{self.height}" '
            'style="border: 0; max-width: 100%"></iframe>'
        )

    def __repr__(self) -> str:
        damaged = f", damaged at {self.damage.describe()}" if self.damage else ""
        return (
            f"<marlune player of {self.name}: {self.frames} "
            f"frame{'' if self.frames == 1 else 's'}{damaged}>"
        )


def show(
    recording: str | bytes | os.PathLike | Iterable,
    frame: int | None = None,
    *,
    size: tuple[int, int] | None = None,
    fps: float = DEFAULT_FPS,
) -> Player:
    """The web player of `recording`, which Jupyter shows inline when it is a cell's value (or
    passed to IPython's `display`): playing, or paused at frame `frame` (counted from 0).

    `recording` is the path of an LZDX recording, or frames: any iterable of H x W x 3 uint8
    arrays in B, G, R order, recorded first with `marlune.record(frames, ..., size=size,
    fps=fps)` (a terminal of `size` = (columns, rows); `fps` is the frames' own rate), which
    writes nothing to the cell's output.

    Raises TooLargeToShow for a recording larger than SHOW_LIMIT bytes (the message says how to
    share it instead), ValueError for a file that is not an LZDX recording, a frame it does not
    have or a picture larger than the page shows, OSError when the file cannot be read. Outside
    a Jupyter kernel it warns that nothing is shown there and what to use instead.
    """
    if frame is not None:
        frame = operator.index(frame)  # TypeError for anything but a whole number
    if isinstance(recording, (str, bytes, os.PathLike)):
        if size is not None:
            raise TypeError("size applies to frames, not to a recording")
        path = os.fsdecode(recording)
        data = _read_recording(path)
        name = shown(os.path.basename(path))
    else:
        path, name = None, "frames"
        data = _record(recording, size, fps)
    info = inspect_stream(io.BytesIO(data), len(data))
    if info.damage is not None and info.damage.record < 0:
        raise ValueError(f"{name} is not an LZDX recording ({info.damage.detail})")
    if frame is not None and not 0 <= frame < info.frames:
        raise ValueError(
            f"there is no frame {frame}: the recording has {info.frames} frames"
            + (f", 0 to {info.frames - 1}" if info.frames else "")
        )
    canvas = Canvas.of(info)
    if not web_page.picture_fits(canvas.cols, canvas.rows):
        raise ValueError(
            f"the player cannot show this recording: its picture is "
            f"{canvas.cols}x{canvas.rows} map pixels, and the player shows "
            f"{web_page.picture_limit()}"
        )
    if not _in_jupyter():
        where = "FILE" if path is None else shlex.quote(shown(path))
        warnings.warn(
            "marlune.show displays a player in a Jupyter notebook, and this is not one: "
            f"in a terminal play the recording with `marlune play {where}`, or share it "
            f"as a web page with `marlune export {where} page.html`",
            stacklevel=2,
        )
    return Player(data, name, info, frame)


def _read_recording(path: str) -> bytes:
    with open(path, "rb") as stream:
        data = stream.read(SHOW_LIMIT + 1)
        if len(data) > SHOW_LIMIT:
            status = os.fstat(stream.fileno())
            size = status.st_size if stat.S_ISREG(status.st_mode) else None
            name = shown(path)
            raise TooLargeToShow(_too_large(name, size, shlex.quote(name)))
    return data


def _record(frames: Iterable, size: tuple[int, int] | None, fps: float) -> bytes:
    try:
        from . import record
    except ImportError:
        raise NotImplementedError(
            "showing frames needs marlune.record, which this version of marlune does not have"
        ) from None
    with tempfile.TemporaryDirectory(prefix="marlune-show-") as folder:
        out = os.path.join(folder, "frames.lzdx")
        record(frames, out, fps=fps, **({} if size is None else {"size": size}))
        with open(out, "rb") as stream:
            data = stream.read(SHOW_LIMIT + 1)
        if len(data) > SHOW_LIMIT:
            raise TooLargeToShow(
                _too_large("the recording of these frames", os.path.getsize(out), "FILE")
                + " (record them to FILE with marlune.record(frames, FILE, size=...) first)"
            )
    return data


def _too_large(what: str, size: int | None, where: str) -> str:
    """Why a recording of `size` bytes (None: more than SHOW_LIMIT, how many is not known) is not
    shown, and how to share it instead with `marlune export {where} ...`."""
    held = "holds more than" if size is None else f"is {size:,} bytes, more than"
    return (
        f"{what} {held} the {SHOW_LIMIT:,} ({SHOW_LIMIT // 2**20} MiB) marlune.show "
        "embeds in a notebook (Jupyter drops larger outputs). To share it, "
        f"`marlune export {where} page.html` writes a web page of it (one file up to "
        f"{web_page.EMBED_LIMIT // 2**20} MiB, else a page that reads the recording from "
        "beside it: serve the folder, or open the page and choose the recording), and "
        f"`marlune export {where} clip.mp4` a video (IPython.display.Video shows it)"
    )


def _in_jupyter() -> bool:
    """Whether this runs in a Jupyter kernel (IPython in a terminal is not one)."""
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None else None
    return getattr(shell, "kernel", None) is not None
