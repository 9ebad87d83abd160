"""Opens marlune's web player pages in headless Chromium (headless_browser.Browser) and reads what
they show: the status line and the canvas, its pixels, frame number and place on the page."""

from __future__ import annotations

import base64
import contextlib
import functools
import http.server
import io
import json
import os
import re
import sys
import threading

import numpy as np
from PIL import Image

PROBE = "JSON.parse(document.getElementById('probe').textContent || '{}')"


def read_page(browser) -> tuple[str, dict]:
    """The page's status line and what its canvas shows now (with #probe in the address)."""
    return (
        browser.evaluate("document.getElementById('status').textContent"),
        json.loads(browser.evaluate("document.getElementById('probe').textContent")),
    )


def wait_for_frame(browser, frame: int, timeout: float = 60) -> tuple[str, dict]:
    """Waits until the page has read its whole recording and shows `frame`."""
    browser.wait_for(
        f"document.body?.dataset.pass === 'done' && {PROBE}.frame === {frame}", timeout
    )
    return read_page(browser)


def show(browser, url: str, frame: int) -> tuple[str, dict]:
    """Opens `url` at #frame=`frame` and returns the status line and what the canvas shows."""
    browser.open(f"{url}#frame={frame}&probe")
    return wait_for_frame(browser, frame)


def canvas_rgb(shown: dict) -> np.ndarray:
    rgba = np.frombuffer(base64.b64decode(shown["rgba"]), np.uint8).reshape(
        shown["rows"], shown["cols"], 4
    )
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


class _RangeHandler(_QuietHandler):
    """Answers a request for one range of bytes ("Range: bytes=A-" or "bytes=A-B") with 206, as
    most web servers do."""

    def do_GET(self) -> None:
        wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        path = self.translate_path(self.path)
        if wanted is None or not os.path.isfile(path):
            super().do_GET()
            return
        with open(path, "rb") as source:
            size = os.fstat(source.fileno()).st_size
            start = int(wanted[1])
            end = min(int(wanted[2]) if wanted[2] else size - 1, size - 1)
            if start > end:
                self.send_error(416)
                return
            self.send_response(206)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
            self.send_header("Content-Length", str(end - start + 1))
            self.end_headers()
            source.seek(start)
            left = end - start + 1
            while left and (piece := source.read(min(left, 1 << 20))):
                self.wfile.write(piece)
                left -= len(piece)


class _Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address) -> None:
        if not isinstance(sys.exc_info()[1], ConnectionError):  # a page that went away
            super().handle_error(request, client_address)


@contextlib.contextmanager
def served(folder, ranges: bool = False):
    """Serves `folder` over HTTP on the loopback address while the block runs, with Python's file
    server, which answers no range requests, or with `ranges` one that does; yields the folder's
    URL."""
    handler = functools.partial(_RangeHandler if ranges else _QuietHandler, directory=str(folder))
    with _Server(("127.0.0.1", 0), handler) as server:
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            yield f"http://127.0.0.1:{server.server_port}/"
        finally:
            server.shutdown()
            thread.join(30)
