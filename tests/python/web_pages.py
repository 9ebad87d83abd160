"""Opens marlune's web player pages in headless Chromium (headless_browser.Browser) and reads what
they show: the status line and the canvas, its pixels, frame number and place on the page."""

from __future__ import annotations

import base64
import contextlib
import functools
import http.server
import io
import json
import sys
import threading

import numpy as np
from PIL import Image

PROBE = "JSON.parse(document.getElementById('probe').textContent || '{}')"


def read_page(browser) -> tuple[str, dict]:
    """The page's status line and what its canvas shows now (with #probe in the address)."""
    return (browser.evaluate("document.getElementById('status').textContent"),
            json.loads(browser.evaluate("document.getElementById('probe').textContent")))


def wait_for_frame(browser, frame: int, timeout: float = 60) -> tuple[str, dict]:
    """Waits until the page has read its whole recording and shows `frame`."""
    browser.wait_for(f"document.body?.dataset.pass === 'done' && {PROBE}.frame === {frame}",
                     timeout)
    return read_page(browser)


def show(browser, url: str, frame: int) -> tuple[str, dict]:
    """Opens `url` at #frame=`frame` and returns the status line and what the canvas shows."""
    browser.open(f"{url}#frame={frame}&probe")
    return wait_for_frame(browser, frame)


def canvas_rgb(shown: dict) -> np.ndarray:
    rgba = np.frombuffer(base64.b64decode(shown["rgba"]), np.uint8).reshape(
        shown["rows"], shown["cols"], 4)
    assert np.all(rgba[..., 3] == 255)
    return rgba[..., :3]


def screenshot(browser) -> np.ndarray:
    with Image.open(io.BytesIO(browser.screenshot_png())) as picture:
        return np.asarray(picture.convert("RGB"))


def press(browser, key: str) -> None:
    browser.evaluate(f"document.dispatchEvent(new KeyboardEvent('keydown', {{key: {key!r}}}))")


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    timeout = 30  # a connection that stalls is closed, so the server's threads end

    def log_message(self, *args) -> None:
        pass


class _Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address) -> None:
        if not isinstance(sys.exc_info()[1], ConnectionError):  # a page that went away
            super().handle_error(request, client_address)


@contextlib.contextmanager
def served(folder):
    """Serves `folder` over HTTP on the loopback address (Python's file server, which answers
    no range requests) while the block runs; yields the folder's URL."""
    handler = functools.partial(_QuietHandler, directory=str(folder))
    with _Server(("127.0.0.1", 0), handler) as server:
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            yield f"http://127.0.0.1:{server.server_port}/"
        finally:
            server.shutdown()
            thread.join(30)
