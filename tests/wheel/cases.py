"""Seeded work for the modules whose every byte is kept, so that two builds can be compared.

    python3 cases.py run OUT [--marlune COMMAND]   does the work, one file per result in OUT
    python3 cases.py compare REFERENCE OTHER       says whether two such folders are identical
    python3 cases.py demo [--marlune COMMAND]      the demo and `view` without cv2 (no comparison)

`run` uses the marlune_py and marlune that `import` finds (installed, or on PYTHONPATH), and
needs nothing beyond the standard library: it runs where only python3 and pip are. Each case
runs in a child process on a raw pseudo-terminal of its own size; its results are the bytes on
the terminal (.out), on standard error (.err), the recording it made (.rec) and what its calls
returned or raised, with its exit status (.result):
  - render: seeded frames (noise, and coloured blocks that change a little from frame to frame)
    of several sizes, larger and smaller than the picture and exactly its size, drawn and
    recorded at several terminal sizes;
  - play: every recording played back at other terminal sizes, with and without sharpening;
  - fail: calls that must fail and recordings the player must refuse, with their texts (those
    of OpenCV and the internal-fault reports, which name source files, included);
  - command: `marlune info`, `marlune play` and `marlune export` to a GIF and a web page
    (COMMAND, default: this python3 -m marlune).
Paths in texts are relative to OUT, so that the texts do not depend on where OUT is.
"""

from __future__ import annotations

import argparse
import fcntl
import os
import shlex
import struct
import subprocess
import sys
import termios
import threading
import tty
import zlib
from pathlib import Path

TERMINALS = [(80, 24), (120, 36), (200, 60), (37, 11), (3, 2)]
# Frame sizes (width, height); None: exactly the picture's size, drawn without scaling.
FRAME_SIZES = [(1280, 720), (641, 359), (160, 90), (20, 7), (1, 1), None]
CONTENTS = ["noise", "blocks"]
FRAMES_PER_CASE = 3
PLAY_TERMINALS = [(97, 30), (40, 12), (200, 60)]
SHARPENING = [0.0, 0.6]
TIMEOUT = 300

# Runs first in every child: the frames, and report() that writes one line of text per call to
# the .result file's descriptor.
PRELUDE = r"""
import os, random, sys
from marlune_py import Pelmora

def report(text):
    os.write(REPORT_FD, (str(text) + "\n").encode())

def outcome(call, *args):
    try:
        return "returned " + repr(call(*args))
    except BaseException as error:  # the internal fault derives from BaseException
        return type(error).__name__ + ": " + str(error)

def frames(content, width, height, seed, count):
    rng = random.Random(seed)
    if content == "noise":
        return [rng.randbytes(width * height * 3) for _ in range(count)]
    canvas = bytearray(rng.randbytes(3)) * (width * height)
    made = []
    for index in range(count):
        for _ in range(12 if index == 0 else 3):   # blocks painted over the last frame
            x0, x1 = sorted(rng.randrange(width + 1) for _ in range(2))
            y0, y1 = sorted(rng.randrange(height + 1) for _ in range(2))
            colour = rng.randbytes(3)
            for y in range(y0, y1):
                canvas[(y * width + x0) * 3:(y * width + x1) * 3] = colour * (x1 - x0)
        made.append(bytes(canvas))
    return made
"""


def set_window_size(fd: int, cols: int, rows: int) -> None:
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def run_on_terminal(
    args: list[str],
    cols: int,
    rows: int,
    cwd: Path,
    env: dict[str, str] | None = None,
    code: str | None = None,
) -> tuple[bytes, bytes, bytes, int]:
    """Runs `args`, or this Python with PRELUDE and `code`, with a raw pseudo-terminal of
    cols x rows as its standard input, output and controlling terminal; returns what reached the
    terminal, standard error, what the code reported and the exit status."""
    master, slave = os.openpty()
    tty.setraw(slave)  # no output processing: the bytes arrive as written
    set_window_size(slave, cols, rows)
    report_read, report_write = os.pipe()
    if code is not None:
        args = [sys.executable, "-c", PRELUDE.replace("REPORT_FD", str(report_write)) + code]
    process = subprocess.Popen(
        args,
        stdin=slave,
        stdout=slave,
        stderr=subprocess.PIPE,
        cwd=cwd,
        env=env,
        pass_fds=(report_write,),
        start_new_session=True,
        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
    )
    os.close(slave)
    os.close(report_write)
    output, reports, errors = bytearray(), bytearray(), []

    def drain(fd: int, into: bytearray) -> None:
        while True:
            try:
                chunk = os.read(fd, 1 << 16)
            except OSError:  # EIO: every holder of the terminal's other side has closed it
                break
            if not chunk:
                break
            into += chunk
        os.close(fd)

    threads = [
        threading.Thread(target=drain, args=(master, output)),
        threading.Thread(target=drain, args=(report_read, reports)),
        threading.Thread(target=lambda: errors.append(process.stderr.read())),
    ]
    for thread in threads:
        thread.start()
    try:
        status = process.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        status = process.wait()
    for thread in threads:
        thread.join()
    return bytes(output), errors[0], bytes(reports), status


class Results:
    """The folder of results: one file per result, counted."""

    def __init__(self, folder: Path, env: dict[str, str]):
        self.folder, self.env, self.cases = folder, env, 0
        folder.mkdir(parents=True, exist_ok=True)

    def python_case(self, name: str, code: str, cols: int, rows: int) -> None:
        self.command_case(name, [], cols, rows, code)

    def command_case(
        self, name: str, args: list[str], cols: int, rows: int, code: str | None = None
    ) -> None:
        output, errors, reports, status = run_on_terminal(
            args, cols, rows, self.folder, self.env, code
        )
        (self.folder / f"{name}.out").write_bytes(output)
        (self.folder / f"{name}.err").write_bytes(errors)
        (self.folder / f"{name}.result").write_bytes(reports + f"exit status {status}\n".encode())
        self.cases += 1


def lzdx_record(
    payload: bytes, rows: int, cols: int, kind: int = 0, length: int | None = None
) -> bytes:
    """One record of the LZDX layout (docs/lzdx.md) for a terminal of 4 x 3 cells."""
    header = struct.pack(
        "<BIIiiI", kind, 4, 3, rows, cols, len(payload) if length is None else length
    )
    return header + payload


def hostile_recordings() -> dict[str, bytes]:
    """Recordings the player must refuse, each in its own way (tests/python/test_hostile_files.py
    has them with the reasons)."""
    frame = bytes(range(48))
    key = lzdx_record(zlib.compress(frame, 6), 4, 4)
    six = zlib.compress(bytes(range(6)), 6)
    long_side = zlib.compress(bytes(150001 * 3), 9)
    return {
        "cut": b"LZDX" + key + lzdx_record(b"\x78\x9c\x01", 4, 4, length=0xFFFFFFFF),
        "bomb": b"LZDX" + lzdx_record(six, 65535, 65535),
        "negative-rows": b"LZDX" + lzdx_record(six, -1, 2),
        "checksum": b"LZDX" + key[:-1] + bytes([key[-1] ^ 1]),
        "difference-first": b"LZDX" + lzdx_record(zlib.compress(frame), 4, 4, kind=1),
        "not-lzdx": b"LZDY" + key,
        "prime-side": b"LZDX" + key + lzdx_record(long_side, 1, 150001),
    }


def render_cases(results: Results) -> list[str]:
    recordings = []
    for cols, rows in TERMINALS:
        for size in FRAME_SIZES:
            width, height = size or (cols, max(2, 2 * rows - 2))
            for content in CONTENTS:
                name = f"render-{cols}x{rows}-{width}x{height}-{content}"
                seed = zlib.crc32(name.encode())
                results.python_case(
                    name,
                    f"""
viewer = Pelmora()
viewer.start_recording({name + '.rec'!r})
for frame in frames({content!r}, {width}, {height}, {seed}, {FRAMES_PER_CASE}):
    report(outcome(viewer.render, frame, {width}, {height}))
report(sorted(viewer.get_mapping_info().items()))
viewer.stop_recording()
""",
                    cols,
                    rows,
                )
                recordings.append(name + ".rec")
    return recordings


def play_cases(results: Results, recordings: list[str]) -> None:
    for recording in recordings:
        for cols, rows in PLAY_TERMINALS:
            for sharpen in SHARPENING:
                name = f"play-{recording[:-4]}-on-{cols}x{rows}-sharpen-{sharpen}"
                results.python_case(
                    name, f"report(outcome(Pelmora().play, {recording!r}, {sharpen}))\n", cols, rows
                )


def failure_cases(results: Results) -> None:
    calls = {
        "wrong-length": "viewer.render(bytes(10), 2, 2)",
        "zero-width": "viewer.render(b'', 0, 5)",
        "negative-height": "viewer.render(bytes(3), 1, -1)",
        "str-data": "viewer.render('abc', 1, 1)",
        "item-out-of-range": "viewer.render([0, 1, 256], 1, 1)",
        "float-width": "viewer.render(b'', 1.5, 1)",
        "missing-recording": "viewer.play('missing.lzdx', 0.0)",
        "directory": "viewer.play('.', 0.0)",
        "zeros": "viewer.play('/dev/zero', 0.0)",
        "record-into-missing-folder": "viewer.start_recording('missing/x.lzdx')",
    }
    for name, call in calls.items():
        results.python_case(
            f"fail-{name}", f"viewer = Pelmora()\nreport(outcome(lambda: {call}))\n", 40, 12
        )
    for name, content in hostile_recordings().items():
        (results.folder / f"{name}.lzdx").write_bytes(content)
        for sharpen in SHARPENING:
            results.python_case(
                f"fail-play-{name}-sharpen-{sharpen}",
                f"viewer = Pelmora()\nreport(outcome(viewer.play, {name + '.lzdx'!r}, {sharpen}))\n"
                "viewer.show_cursor()\n",
                40,
                12,
            )


def command_cases(results: Results, marlune: list[str]) -> None:
    recording = "render-80x24-641x359-blocks.rec"
    for name, args, size in [
        ("info", ["info", recording], (80, 24)),
        ("info-json", ["info", "--json", recording], (80, 24)),
        ("info-cut", ["info", "cut.lzdx"], (80, 24)),
        # A quarter of the speed, so that no frame is dropped on a busy machine; no status line.
        ("play", ["play", "--quiet", "--speed", "0.25", recording], (61, 19)),
        (
            "play-sharpened",
            ["play", "--quiet", "--speed", "0.25", "--sharpen", "0.5", recording],
            (61, 19),
        ),
        (
            "play-stretched",
            ["play", "--quiet", "--speed", "0.25", "--stretch", "--sharpen", "0.6", recording],
            (97, 30),
        ),
        ("play-checksum", ["play", "--quiet", "checksum.lzdx"], (61, 19)),
        ("play-cut", ["play", "--quiet", "--verbose", "cut.lzdx"], (61, 19)),
        ("export-gif", ["export", recording, "command-export-gif.gif"], (80, 24)),
        ("export-page", ["export", recording, "command-export-page.html"], (80, 24)),
    ]:
        results.command_case(f"command-{name}", marlune + args, *size)


def compare(reference: Path, other: Path) -> int:
    names = {p.name for p in reference.iterdir() if p.is_file()}
    others = {p.name for p in other.iterdir() if p.is_file()}
    faults = [f"only in {reference}: {n}" for n in sorted(names - others)]
    faults += [f"only in {other}: {n}" for n in sorted(others - names)]
    compared = 0
    for name in sorted(names & others):
        a, b = (reference / name).read_bytes(), (other / name).read_bytes()
        compared += len(a)
        if a != b:
            at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            faults.append(
                f"{name}: differs from byte {at} ({len(a)} and {len(b)} bytes): "
                f"{a[at:at + 40]!r} / {b[at:at + 40]!r}"
            )
    cases = len({n.rsplit(".", 1)[0] for n in names if n.endswith(".result")})
    for fault in faults:
        print(fault)
    verdict = "identical" if not faults else f"{len(faults)} differences"
    print(f"{cases} cases, {len(names)} files, {compared} bytes: {verdict}")
    return 1 if faults else 0


def demo(marlune: list[str], folder: Path) -> int:
    """The demo draws and gives the terminal back; `view` without cv2 names what to install."""
    output, errors, _, status = run_on_terminal(
        marlune + ["demo", "--seconds", "1"], 80, 24, folder
    )
    pictures = output.count(b"\x1b[H")
    # After the pictures the terminal is given back, then the summary line follows.
    given_back, _, summary = output.rpartition(b"\x1b[?1049l\x1b[?25h")
    summary = summary.decode(errors="replace").strip()
    print(f"demo: exit status {status}, {len(output)} bytes, {pictures} pictures, then: {summary}")
    faults = []
    if status != 0 or pictures < 2 or not given_back or not summary.startswith("marlune demo: "):
        faults.append(f"demo: {errors.decode(errors='replace')[-2000:]}")
    _, errors, _, status = run_on_terminal(marlune + ["view", "clip.avi"], 80, 24, folder)
    text = errors.decode(errors="replace")
    print(f"view without cv2: exit status {status}: {text.strip()}")
    if status != 1 or "pip: opencv-python-headless" not in text:
        faults.append("view without cv2 did not name the pip package")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run")
    run.add_argument("out", type=Path)
    run.add_argument("--marlune", default=f"{shlex.quote(sys.executable)} -m marlune")
    both = commands.add_parser("compare")
    both.add_argument("reference", type=Path)
    both.add_argument("other", type=Path)
    shown = commands.add_parser("demo")
    shown.add_argument("--marlune", default=f"{shlex.quote(sys.executable)} -m marlune")
    options = parser.parse_args()
    if options.command == "compare":
        return compare(options.reference, options.other)
    # The same environment on every machine, but for where Python looks for the modules and
    # what OpenCV's dispatch may use.
    env = {
        name: os.environ[name]
        for name in ("PATH", "HOME", "PYTHONPATH", "OPENCV_CPU_DISABLE")
        if name in os.environ
    }
    env.update(TERM="xterm-256color", LANG="C.UTF-8")
    if options.command == "demo":
        folder = Path.cwd()
        return demo(shlex.split(options.marlune), folder)
    results = Results(options.out.resolve(), env)
    recordings = render_cases(results)
    play_cases(results, recordings)
    failure_cases(results)
    command_cases(results, shlex.split(options.marlune))
    print(f"{results.cases} cases in {results.folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
