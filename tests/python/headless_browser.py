"""Headless Chromium driven over its DevTools protocol on a pipe (--remote-debugging-pipe): one
browser start for many page checks, no network port and no client library."""

from __future__ import annotations

import base64
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import time

CHROMIUM = shutil.which("chromium")


def _moved_above_4(fd: int) -> int:
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 5)
    os.close(fd)
    return moved


class Browser:
    def __init__(self, width: int, height: int):
        self._profile = tempfile.TemporaryDirectory(prefix="marlune-chromium-")
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()
        # Above 4, so that placing them on 3 and 4 in the child cannot overwrite one another.
        # (Python's own descriptors are not inherited, so close_fds can stay off.)
        to_browser_read, from_browser_write = (
            _moved_above_4(fd) for fd in (to_browser_read, from_browser_write)
        )
        sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []

        def onto_3_and_4():  # the browser reads commands on 3 and writes answers on 4
            os.dup2(to_browser_read, 3)
            os.dup2(from_browser_write, 4)

        self.process = subprocess.Popen(
            [
                CHROMIUM,
                "--headless",
                "--disable-gpu",
                "--hide-scrollbars",
                *sandbox,
                "--remote-debugging-pipe",
                f"--user-data-dir={self._profile.name}",
                "--force-device-scale-factor=1",
                f"--window-size={width},{height}",
                "about:blank",
            ],
            preexec_fn=onto_3_and_4,
            close_fds=False,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._buffer = b""
        self._next_id = 0
        self._target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self._session = self.call("Target.attachToTarget", targetId=self._target, flatten=True)[
            "sessionId"
        ]
        self._frames: dict[str, str] = {}  # target id -> session id
        self.call(
            "Emulation.setDeviceMetricsOverride",
            session=True,
            width=width,
            height=height,
            deviceScaleFactor=1,
            mobile=False,
        )

    def call(self, method: str, session: bool | str = False, **params):
        """Sends a command to the browser, or with `session` to the page (True) or to the
        session of one of its frames."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = self._session if session is True else session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._read_message()
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]

    def _read_message(self) -> dict:
        while b"\0" not in self._buffer:
            chunk = os.read(self._from_browser, 1 << 20)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def open(self, url: str) -> None:
        self.call("Page.navigate", session=True, url=url)
        self._frames.clear()  # the page's frames go with it

    def frames(self) -> list[str]:
        """Sessions of the page's frames that run apart from it (sandboxed iframes, whose
        documents have origins of their own), one for each."""
        for target in self.call("Target.getTargets")["targetInfos"]:
            if (
                target["type"] == "iframe"
                and target.get("parentId") == self._target
                and target["targetId"] not in self._frames
            ):
                self._frames[target["targetId"]] = self.call(
                    "Target.attachToTarget", targetId=target["targetId"], flatten=True
                )["sessionId"]
        return list(self._frames.values())

    def evaluate(self, expression: str, frame: str | None = None):
        """The value of `expression` in the page, or in the frame of the session `frame`."""
        result = self.call(
            "Runtime.evaluate",
            session=frame or True,
            expression=expression,
            returnByValue=True,
            awaitPromise=True,
        )
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression: str, timeout: float = 30, frame: str | None = None):
        deadline = time.monotonic() + timeout
        while not (value := self.evaluate(expression, frame)):
            if time.monotonic() > deadline:
                raise AssertionError(f"still false after {timeout} s: {expression}")
            time.sleep(0.05)
        return value

    def set_input_files(self, selector: str, paths: list[str]) -> None:
        """Gives the file input `selector` the files at `paths`, as a person choosing them."""
        found = self.call(
            "Runtime.evaluate",
            session=True,
            expression=f"document.querySelector({json.dumps(selector)})",
        )
        self.call(
            "DOM.setFileInputFiles", session=True, files=paths, objectId=found["result"]["objectId"]
        )

    def screenshot_png(self) -> bytes:
        return base64.b64decode(
            self.call("Page.captureScreenshot", session=True, format="png")["data"]
        )

    def close(self) -> None:
        try:
            self.call("Browser.close")
        except (OSError, RuntimeError):
            pass
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)
        self._profile.cleanup()
