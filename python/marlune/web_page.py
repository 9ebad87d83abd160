"""The web player page of `marlune export OUT.html` and `marlune.show`.

One HTML file: the template `web/player.html` with the recording reader `web/lzdx_reader.js` and
the page's script `web/player.js` inlined in that order. The page holds its recording embedded as
base64 (`embedded_page`), reads the recording beside it (`page_beside`: fetched when the page is
served over HTTP, else chosen or dropped from disk), or has none and opens any recording given
to it (`page_without_recording`). Its content rules allow nothing outside the page but, for the
page beside its recording, requests to the page's own server.
"""

from __future__ import annotations

import base64
import html
import json
import os
from importlib import resources
from string import Template
from urllib.parse import quote

from .names import shown

# The largest recording export embeds in the page (the page is about 4/3 of it); larger ones stay
# beside the page and are read from there.
EMBED_LIMIT = 32 * 2**20
# The largest picture the page shows (a canvas of the largest frame width by the largest frame
# height, in map pixels): browsers refuse canvases wider or taller than MAX_CANVAS_SIDE, and the
# area bounds the page's memory. export refuses to make a page for a recording beyond them.
MAX_CANVAS_SIDE = 32767
MAX_CANVAS_PIXELS = 2**23
SCRIPTS = ("lzdx_reader.js", "player.js")  # inlined in this order


def _package_text(name: str) -> str:
    return resources.files(__package__).joinpath("web", name).read_text(encoding="utf-8")


def player_script() -> str:
    """The page's JavaScript, as it is inlined into the page."""
    return "\n".join(_package_text(name) for name in SCRIPTS)


def picture_fits(cols: int, rows: int) -> bool:
    """Whether the page shows a picture of `cols` x `rows` map pixels."""
    return max(cols, rows) <= MAX_CANVAS_SIDE and cols * rows <= MAX_CANVAS_PIXELS


def picture_limit() -> str:
    """The page's limit, in words."""
    return (
        f"at most {MAX_CANVAS_PIXELS} map pixels and {MAX_CANVAS_SIDE} in each direction "
        "(the largest frame width by the largest frame height)"
    )


def _json_in_script(value: object) -> str:
    # A script element ends at the first "</script", whatever the JSON around it means.
    return json.dumps(value).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _page(name: str, options: dict, recording: str = "", connect: bool = False) -> str:
    """The page titled after `name` (text as names.shown gives it) with `options` for its
    script."""
    script = player_script()
    if "</script" in script.lower():
        raise RuntimeError("the player's script cannot be inlined: it contains </script")
    options = {
        "name": name,
        "maxCanvasPixels": MAX_CANVAS_PIXELS,
        "maxCanvasSide": MAX_CANVAS_SIDE,
        **options,
    }
    return Template(_package_text("player.html")).substitute(
        title=html.escape(name),
        name=html.escape(name),
        connect="; connect-src 'self'" if connect else "",
        options=_json_in_script(options),
        recording=recording,
        script=script,
    )


def embedded_page(
    recording: bytes,
    name: str,
    scale: int,
    fps: float,
    start: int | None = None,
    compact: bool = False,
) -> str:
    """The page holding the LZDX file `recording` (all of its bytes, damage included: the page
    finds and reports damage itself), titled after `name` (as names.shown gives it), magnified
    `scale` times, playing `fps` frames per second, opening paused at frame `start` when given,
    else playing; `compact` leaves out the heading, for a notebook's output."""
    options = {"source": "embedded", "scale": scale, "fps": fps, "start": start, "compact": compact}
    return _page(name, options, base64.b64encode(recording).decode("ascii"))


def page_beside(
    recording: str | os.PathLike, page: str | os.PathLike, scale: int, fps: float
) -> str:
    """The page to be written at `page` that reads the recording at `recording` by its path
    relative to the page's folder: fetched when the folder is served over HTTP, else chosen or
    dropped by whoever opens the page."""
    relative = os.path.relpath(os.path.abspath(recording), os.path.dirname(os.path.abspath(page)))
    url = quote(os.fsencode(relative).replace(os.sep.encode(), b"/"))
    options = {
        "source": "beside",
        "url": url,
        "scale": scale,
        "fps": fps,
        "start": None,
        "compact": False,
    }
    return _page(shown(os.path.basename(os.fspath(recording))), options, connect=True)


def page_without_recording(fps: float, target_width: int) -> str:
    """A page that plays any recording chosen or dropped on it, magnified to about
    `target_width` pixels."""
    options = {
        "source": None,
        "scale": None,
        "targetWidth": target_width,
        "fps": fps,
        "start": None,
        "compact": False,
    }
    return _page("no recording", options)
