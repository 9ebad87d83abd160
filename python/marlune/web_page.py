"""The self-contained web player page of `marlune export OUT.html`.

One HTML file: the template `web/player.html`, the script `web/player.js` inlined, and the
recording's bytes embedded as base64. It fetches nothing, so it works from disk as well as from
any web server.
"""

from __future__ import annotations

import base64
import html
import json
from importlib import resources
from string import Template


def _package_text(name: str) -> str:
    return resources.files(__package__).joinpath("web", name).read_text(encoding="utf-8")


def player_script() -> str:
    """The player's JavaScript, as it is inlined into the page."""
    return _package_text("player.js")


def render_page(recording: bytes, name: str, scale: int, fps: float) -> str:
    """The page for the LZDX file `recording` (all of its bytes, damage included: the page
    finds and reports damage itself), titled after `name`, magnified `scale` times, playing
    `fps` frames per second."""
    script = player_script()
    # A script element ends at the first "</script", whatever the JavaScript around it means.
    if "</script" in script.lower():
        raise RuntimeError("the player's script cannot be inlined: it contains </script")
    options = json.dumps({"scale": scale, "fps": fps})
    return Template(_package_text("player.html")).substitute(
        title=html.escape(name),
        heading=html.escape(f"{name} — marlune recording"),
        options=options,
        recording=base64.b64encode(recording).decode("ascii"),
        script=script,
    )
