#!/usr/bin/python3
"""The web player page on long and hostile recordings, in headless Chromium.

Makes once, and keeps in --cache, a 10-minute recording of busy 200x118 maps drawn by the module
(18,000 frames of the demo's scene in 32 levels a channel: about 17.5 KB a frame, 316 MB) and a
one-hour one (the ten minutes six times over, 108,000 frames). For each, `marlune export
--no-embed` writes the page beside it, the folder is served on 127.0.0.1 by a server that answers
range requests (as most do) and the page is opened there, then again from disk with the
recording given to its file input. Measured:

  - first picture: from the start of loading to frame 0 on the canvas;
  - seeks: from a request (the seek bar) to the frame on the canvas, to random frames the pass
    has read, while it reads and after;
  - the pass: how long reading and restoring every frame takes;
  - memory after garbage collection once the pass is over: the page's JavaScript heap, the tab
    (the page's renderer process, proportional set size) and the browser process;
  - playing: frames shown in 3 s of playing at 1x.

And the renderer's peak memory (VmHWM) while the page reads a 4x4 frame whose 254 KiB payload
inflates to 256 MiB of zeros.

Goals (10 minutes, served): first picture <= 2 s, every seek <= 150 ms, the tab <= 400 MB after
garbage collection. The hour: opens, plays and seeks.

Usage: MARLUNE_BUILD_DIR=build /usr/bin/python3 bench/page_bench.py [--cache DIR] [--seeks N]
       [--no-hour]
"""

import argparse
import fcntl
import os
import random
import shutil
import struct
import subprocess
import sys
import termios
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD_DIR = Path(os.environ.get("MARLUNE_BUILD_DIR", ROOT / "build")).resolve()
sys.path.insert(0, str(ROOT / "tests" / "python"))
from headless_browser import Browser  # noqa: E402
from web_pages import served  # noqa: E402

COLUMNS, ROWS = 200, 60  # a terminal whose maps are 200x118
FRAMES = 18_000  # ten minutes at 30 frames a second
HOUR = 6  # the ten minutes, six times over

# Draws the frames with the module, recording them, on a pseudo-terminal of 200x60 whose pictures
# go to /dev/null.
DRAW = """
import sys
from marlune_py import Pelmora
from marlune import scene
viewer = Pelmora()
viewer.start_recording(sys.argv[1])
for index in range(int(sys.argv[2])):
    frame = scene.frame(index / 30, 200, 118) // 8 * 8
    viewer.render(frame.reshape(-1), 200, 118)
viewer.stop_recording()
"""

# Installed before the page's own script: notes when the first picture is drawn and when the
# pass is over, in ms since the start of loading.
TIMES = """
new MutationObserver(() => {
  const body = document.body;
  if (!body) return;
  if (body.dataset.state === "ready") window.firstPicture ??= performance.now();
  if (body.dataset.pass === "done") window.passDone ??= performance.now();
}).observe(document, { subtree: true, attributes: true,
                       attributeFilter: ["data-state", "data-pass"] });
"""

# Seeks to each frame of `targets` with the seek bar, waiting 50 ms between seeks (the pass
# goes on meanwhile); returns the ms from each request to the frame on the canvas.
SEEKS = """(async (targets) => {
  const seek = document.getElementById("seek");
  const canvas = document.getElementById("screen");
  const times = [];
  for (const target of targets) {
    const shown = new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (canvas.dataset.frame === String(target)) {
          observer.disconnect();
          resolve();
        }
      });
      observer.observe(canvas, { attributes: true, attributeFilter: ["data-frame"] });
    });
    const start = performance.now();
    seek.value = String(target);
    seek.dispatchEvent(new Event("input"));
    await shown;
    times.push(performance.now() - start);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return times;
})"""

# The frames the pass has read so far, from the page's labels.
READ = """(() => {
  const count = Number(document.getElementById("seek").max) + 1;
  const read = /read (\\d+) %/.exec(document.getElementById("progress").textContent);
  if (document.body.dataset.pass === "done") return count;
  return Math.floor(count * (read ? Number(read[1]) : 0) / 100);
})()"""


def draw_recording(path: Path, frames: int) -> None:
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD_DIR), str(ROOT / "python")]))
    with open(os.devnull, "wb") as devnull:
        done = subprocess.run(
            [sys.executable, "-c", DRAW, str(path), str(frames)],
            stdin=slave,
            stdout=devnull,
            env=env,
            start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
        )
    os.close(slave)
    os.close(master)
    if done.returncode != 0:
        sys.exit(f"drawing the recording failed with status {done.returncode}")


def recordings(cache: Path, hour: bool) -> dict[str, Path]:
    cache.mkdir(parents=True, exist_ok=True)
    ten = cache / "ten-minutes.lzdx"
    if not ten.exists():
        print(f"drawing {FRAMES} frames into {ten} ...", flush=True)
        started = time.monotonic()
        draw_recording(ten.with_suffix(".part"), FRAMES)
        ten.with_suffix(".part").rename(ten)
        print(f"  {time.monotonic() - started:.0f} s", flush=True)
    made = {"10 minutes": ten}
    if hour:
        whole = cache / "one-hour.lzdx"
        if not whole.exists():
            records = ten.read_bytes()[4:]
            with open(whole.with_suffix(".part"), "wb") as out:
                out.write(b"LZDX")
                for _ in range(HOUR):
                    out.write(records)
            whole.with_suffix(".part").rename(whole)
        made["1 hour"] = whole
    return made


def export_page(recording: Path, page: Path) -> None:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD_DIR), str(ROOT / "python")]))
    subprocess.run(
        [sys.executable, "-m", "marlune", "export", "--no-embed", str(recording), str(page)],
        env=env,
        check=True,
        stdout=subprocess.DEVNULL,
    )


def renderers(browser: Browser) -> list[int]:
    """The pids of the browser's renderer processes (forked ones write their arguments as one
    string)."""
    parents, found = {}, []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            command = Path(f"/proc/{entry}/cmdline").read_bytes()
            parents[int(entry)] = int(
                Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()[1]
            )
        except (OSError, IndexError, ValueError):
            continue
        if b"--type=renderer" in command:
            found.append(int(entry))

    def ours(pid: int) -> bool:
        while pid > 1:
            if pid == browser.process.pid:
                return True
            pid = parents.get(pid, 1)
        return False

    return [pid for pid in found if ours(pid)]


def memory_field(pid: int, name: str, where: str = "smaps_rollup") -> int:
    """A field of /proc/PID/smaps_rollup or status, in bytes."""
    for line in Path(f"/proc/{pid}/{where}").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1]) * 1024
    return 0


def tab_pid(browser: Browser) -> int:
    """The renderer that holds the page: the one using the most memory."""
    return max(renderers(browser), key=lambda pid: memory_field(pid, "Pss"))


def open_page(browser: Browser, url: str, given: Path | None = None) -> float:
    """Opens the page (and gives it the recording); returns the ms from the start of loading,
    or from giving the recording, to the first picture."""
    browser.open("about:blank")
    browser.open(url)
    start = 0
    if given is not None:
        browser.wait_for("document.body?.dataset.state === 'waiting'")
        start = browser.evaluate("performance.now()")
        browser.set_input_files("#file", [str(given)])
    browser.wait_for("window.firstPicture !== undefined", timeout=300)
    return browser.evaluate("window.firstPicture") - start


def seeks(browser: Browser, count: int, rng: random.Random) -> list[float]:
    read = browser.evaluate(READ)
    return (
        browser.evaluate(
            f"{SEEKS}({[rng.randrange(max(1, read)) for _ in range(count)]})",
        )
        if read > 1
        else []
    )


def measure(browser: Browser, name: str, url: str, count: int, given: Path | None = None) -> dict:
    rng = random.Random(7)
    first = open_page(browser, url, given)
    during = []
    while not browser.evaluate("document.body.dataset.pass === 'done'"):
        during += seeks(browser, 5, rng)
        time.sleep(1)
    passed = browser.evaluate("window.passDone")
    after = seeks(browser, count, rng)
    browser.evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Home'}))")
    browser.evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: ' '}))")
    time.sleep(3)
    played = int(browser.evaluate("document.getElementById('screen').dataset.frame"))
    browser.evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: ' '}))")
    browser.call("HeapProfiler.collectGarbage", session=True)
    time.sleep(1)
    browser.call("HeapProfiler.collectGarbage", session=True)
    heap = browser.call("Runtime.getHeapUsage", session=True)["usedSize"]
    frames = int(browser.evaluate("document.getElementById('seek').max")) + 1
    return {
        "name": name,
        "first": first,
        "pass": passed - first,
        "frames": frames,
        "during": during,
        "after": after,
        "played": played,
        "heap": heap,
        "tab": memory_field(tab_pid(browser), "Pss"),
        "browser": memory_field(browser.process.pid, "Pss"),
    }


def zero_bomb_peak(folder: Path) -> tuple[int, int, float]:
    """The renderer's peak resident memory before and after it reads the zero bomb, and the
    seconds the pass took."""
    bomb = folder / "bomb.lzdx"
    payload = zlib.compress(bytes(256 * 2**20), 9)
    header = struct.Struct("<BIIiiI")
    bomb.write_bytes(b"LZDX" + header.pack(0, 4, 3, 4, 4, len(payload)) + payload)
    page = folder / "player.html"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD_DIR), str(ROOT / "python")]))
    subprocess.run(
        [sys.executable, "-m", "marlune", "export", str(page)],
        env=env,
        check=True,
        stdout=subprocess.DEVNULL,
    )
    browser = Browser(1000, 700)
    try:
        browser.open(page.as_uri())
        browser.wait_for("document.body?.dataset.state === 'waiting'")
        pid = tab_pid(browser)
        before = memory_field(pid, "VmHWM", "status")
        started = time.monotonic()
        browser.set_input_files("#file", [str(bomb)])
        browser.wait_for("document.body.dataset.pass === 'done'", timeout=600)
        return before, memory_field(pid, "VmHWM", "status"), time.monotonic() - started
    finally:
        browser.close()


def report(result: dict, goals: bool) -> None:
    mb = lambda size: f"{size / 1e6:.0f} MB"  # noqa: E731
    seeks_ms = result["during"] + result["after"]
    print(f"{result['name']} ({result['frames']} frames):")
    print(
        f"  first picture        {result['first']:8.0f} ms after the start of loading (or "
        "after the file is given)"
    )
    print(
        f"  the pass             {result['pass'] / 1e3:8.1f} s "
        f"({result['pass'] / result['frames']:.2f} ms a frame)"
    )
    for label, times in (
        ("seeks while reading", result["during"]),
        ("seeks after", result["after"]),
    ):
        if times:
            ordered = sorted(times)
            print(
                f"  {label:<20} {len(times):4d}: median {ordered[len(ordered) // 2]:.0f} ms, "
                f"95th percentile {ordered[int(len(ordered) * 0.95)]:.0f} ms, "
                f"slowest {ordered[-1]:.0f} ms"
            )
    print(f"  playing              {result['played']} frames shown in 3 s")
    print(
        f"  after GC             JS heap {mb(result['heap'])}, tab {mb(result['tab'])}, "
        f"browser process {mb(result['browser'])}"
    )
    if goals:
        for goal, met in {
            "first picture <= 2 s": result["first"] <= 2000,
            "every seek <= 150 ms": max(seeks_ms, default=0) <= 150,
            "tab <= 400 MB after GC": result["tab"] <= 400e6,
        }.items():
            print(f"  [{'met' if met else 'MISSED'}] {goal}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--cache",
        type=Path,
        default=Path("/tmp/marlune-page-bench"),
        help="where the recordings are kept between runs",
    )
    parser.add_argument("--seeks", type=int, default=40, help="seeks after the pass")
    parser.add_argument(
        "--no-hour", dest="hour", action="store_false", help="leave out the one-hour recording"
    )
    args = parser.parse_args()
    made = recordings(args.cache, args.hour)
    site = args.cache / "site"
    shutil.rmtree(site, ignore_errors=True)
    site.mkdir()
    for name, recording in made.items():
        os.link(recording, site / recording.name)
        export_page(site / recording.name, site / recording.with_suffix(".html").name)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    with served(site, ranges=True) as url:
        for name, recording in made.items():
            for where, given in (("served", None), ("from disk", site / recording.name)):
                browser = Browser(1000, 700)
                try:
                    browser.call("Page.enable", session=True)
                    browser.call(
                        "Page.addScriptToEvaluateOnNewDocument", session=True, source=TIMES
                    )
                    page = recording.with_suffix(".html").name
                    result = measure(
                        browser,
                        f"{name}, {where}",
                        url + page if given is None else (site / page).as_uri(),
                        args.seeks,
                        given,
                    )
                finally:
                    browser.close()
                report(result, goals=name == "10 minutes" and given is None)
    before, peak, seconds = zero_bomb_peak(args.cache)
    print(
        f"a 256 MiB zero bomb for a 4x4 frame: the tab's peak resident memory "
        f"{before / 1e6:.0f} MB before, {peak / 1e6:.0f} MB after ({seconds:.1f} s)"
    )
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
