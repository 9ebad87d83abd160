#!/usr/bin/python3
"""`marlune play` on a long recording: the read-ahead, seeks, memory and the first picture.

The recording: ten minutes at 30 frames a second (18,000 frames) of busy 200 x 118 maps, made by
the module itself (Pelmora.render with a recording open, in a session whose controlling terminal
is a 200 x 60 pseudo-terminal and whose output goes to /dev/null): a textured background, a band
of fresh noise sweeping down and a moving disc, so that a difference record holds about 18.5 KB
(some 330 MB in all). It is made once and kept (--recording, default under /tmp).

Measured, each in its own processes:
  - the read-ahead pass alone: marlune._native.Player opened and waited for, its time, frames a
    second and the bytes its checkpoints hold at the end;
  - seeks: `marlune play` on a 200 x 60 pseudo-terminal, paused once the pass is over, then each
    of --seeks arrow keys (right, then left, across the recording, 5 s a key) written to the
    terminal, timed from the write to the last byte of the new picture (its status line, which
    follows it, names the frame); and the same while playing;
  - memory: the peak resident memory (ru_maxrss) of that `marlune play` process;
  - the first picture: from starting `marlune play` to the last byte of its first picture, this
    build against --today DIR (a build of main: `marlune play` ran Pelmora.play in a child then),
    in alternating rounds on the same recording.

Goals: a seek the pass has gone past shows its picture within 150 ms of the key; memory at most
150 MB; the first picture no later than today's.

Usage: MARLUNE_BUILD_DIR=build /usr/bin/python3 bench/player_bench.py [--today DIR]
       [--recording PATH] [--seeks N] [--rounds N]
"""

import argparse
import fcntl
import os
import re
import select
import statistics
import struct
import subprocess
import sys
import termios
import time
import tty

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD_DIR = os.path.abspath(os.environ.get("MARLUNE_BUILD_DIR", os.path.join(ROOT, "build")))
COLUMNS, ROWS = 200, 60
MAP_ROWS = 2 * ROWS - 2
FRAMES = 10 * 60 * 30
SEEK_FRAMES = 150  # 5 s at 30 frames a second
PICTURE_END = b"\xe2\x96\x80\r\n\x1b[0m"


def environment(build_dir, python_dir=os.path.join(ROOT, "python")):
    env = dict(os.environ, TERM="xterm-256color")
    env["PYTHONPATH"] = os.pathsep.join([build_dir, python_dir])
    return env


def terminal():
    master, slave = os.openpty()
    tty.setraw(slave)  # the bytes arrive as written
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    return master, slave


def spawn(args, env, stdout=None):
    """A child in a session of its own whose controlling terminal is a 200 x 60 pseudo-terminal
    (its standard input and, unless given, output); returns it and the terminal's master."""
    master, slave = terminal()
    child = subprocess.Popen(
        args,
        stdin=slave,
        stdout=slave if stdout is None else stdout,
        stderr=subprocess.PIPE,
        env=env,
        start_new_session=True,
        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
    )
    os.close(slave)
    return child, master


# --- the recording ------------------------------------------------------------------------

MAKER = """
import sys
import numpy as np
from marlune_py import Pelmora

rng = np.random.default_rng(7)
rows, cols, frames = {rows}, {cols}, {frames}
y, x = np.mgrid[0:rows, 0:cols]
background = np.empty((rows, cols, 3), np.uint8)
background[..., 0] = (x * 255 // cols).astype(np.uint8)
background[..., 1] = (y * 255 // rows).astype(np.uint8)
background[..., 2] = rng.integers(0, 48, (rows, cols), np.uint8)
band = 26
viewer = Pelmora()
viewer.start_recording(sys.argv[1])
for t in range(frames):
    frame = background.copy()
    top = (t * 3) % (rows - band)
    frame[top:top + band] = rng.integers(0, 256, (band, cols, 3), np.uint8)
    cx, cy = int(cols / 2 + cols / 3 * np.cos(t / 40)), int(rows / 2 + rows / 3 * np.sin(t / 40))
    disc = (x - cx) ** 2 + (y - cy) ** 2 < 144
    frame[disc] = (30, 200, 240)
    viewer.render(frame.reshape(-1), cols, rows)
viewer.stop_recording()
"""


def make_recording(path):
    print(f"making {path}: {FRAMES} frames of {COLUMNS}x{MAP_ROWS} (a few minutes)", flush=True)
    code = MAKER.format(rows=MAP_ROWS, cols=COLUMNS, frames=FRAMES)
    with open(os.devnull, "wb") as devnull:
        child, master = spawn(
            [sys.executable, "-c", code, path + ".part"], environment(BUILD_DIR), stdout=devnull
        )
        _, error = child.communicate()
    os.close(master)
    if child.returncode != 0:
        sys.exit(f"making the recording failed: {error.decode()}")
    os.replace(path + ".part", path)


# --- the read-ahead pass ------------------------------------------------------------------

PASS = """
import os, sys, time
from marlune._native import Player
started = time.monotonic()
player = Player(sys.argv[1], 0.0, True)
player.wait_for_read_ahead()
took = time.monotonic() - started
passed, finished, kept = player.read_ahead()
print(took, passed, kept)
"""


def measure_pass(path):
    child, master = spawn(
        [sys.executable, "-c", PASS, path], environment(BUILD_DIR), stdout=subprocess.PIPE
    )
    out, error = child.communicate()
    os.close(master)
    if child.returncode != 0:
        sys.exit(f"the pass failed: {error.decode()}")
    took, passed, kept = out.split()
    return float(took), int(passed), int(kept)


# --- seeks and memory ---------------------------------------------------------------------


class Output:
    """Everything the player writes, read from the terminal's master as it comes."""

    def __init__(self, master):
        self.master = master
        self.data = bytearray()

    def wait_for(self, pattern, start, timeout=60.0):
        """Reads until `pattern` (a regex) matches after offset `start`; returns the match's end
        and when the read that completed it returned."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        searched = start
        while True:
            found = regex.search(self.data, searched)
            if found:
                return found.end(), time.monotonic()
            # Only the bytes read from now on are searched again (with some overlap).
            searched = max(start, len(self.data) - 256)
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise TimeoutError(f"{pattern!r} did not appear")
            self.data += os.read(self.master, 1 << 20)

    def drain(self):
        """Reads to the end of the child's output."""
        while True:
            try:
                if not os.read(self.master, 1 << 20):
                    return
            except OSError:  # EIO: the child has closed the terminal
                return


def status_of(frame):
    return rb"frame %d of" % frame


def measure_seeks(path, seeks, pass_seconds):
    child, master = spawn([sys.executable, "-m", "marlune", "play", path], environment(BUILD_DIR))
    output = Output(master)
    end, _ = output.wait_for(re.escape(PICTURE_END), 0)
    time.sleep(pass_seconds * 1.5 + 1.0)  # the read-ahead has gone past every frame
    os.write(master, b" ")
    end, _ = output.wait_for(rb"paused", end)
    shown = int(re.findall(rb"frame (\d+) of", output.data)[-1])
    latencies = {"paused": [], "playing": []}
    frame = shown
    for number in range(seeks):
        forward = number < seeks // 2
        frame = frame + SEEK_FRAMES if forward else max(frame - SEEK_FRAMES, 0)
        sent = time.monotonic()
        os.write(master, b"\x1b[C" if forward else b"\x1b[D")
        end, arrived = output.wait_for(re.escape(status_of(frame)), end)
        latencies["paused"].append(arrived - sent)
        time.sleep(0.05)
    os.write(master, b" ")  # playing again
    end, _ = output.wait_for(rb"1x(   dropped \d+)?\x1b\[K", end)
    for number in range(seeks // 2):
        playing_at = int(re.findall(rb"frame (\d+) of", output.data)[-1])
        sent = time.monotonic()
        os.write(master, b"\x1b[D")
        # Any frame from the target on: the clock moves on from it at once.
        target = max(playing_at - SEEK_FRAMES, 0)
        pattern = rb"frame (%s) of" % b"|".join(b"%d" % f for f in range(target, target + 3))
        end, arrived = output.wait_for(pattern, end)
        latencies["playing"].append(arrived - sent)
        time.sleep(0.2)
    os.write(master, b"q")
    output.drain()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    os.close(master)
    if child.returncode != 0:
        sys.exit(f"marlune play ended with {child.returncode}: {child.stderr.read().decode()}")
    return latencies, usage.ru_maxrss / 1024


# --- the first picture --------------------------------------------------------------------


def first_picture(path, build_dir, python_dir):
    started = time.monotonic()
    child, master = spawn(
        [sys.executable, "-m", "marlune", "play", path], environment(build_dir, python_dir)
    )
    _, arrived = Output(master).wait_for(re.escape(PICTURE_END), 0)
    child.kill()
    child.wait()
    os.close(master)
    return arrived - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--recording", default="/tmp/marlune-bench-10min-200x118.lzdx")
    parser.add_argument("--today", metavar="DIR", help="a build of main, for the first picture")
    parser.add_argument(
        "--today-python", metavar="DIR", help="main's python/ folder (default: DIR/../python)"
    )
    parser.add_argument("--seeks", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=7)
    arguments = parser.parse_args()
    if not os.path.exists(arguments.recording):
        make_recording(arguments.recording)
    size = os.path.getsize(arguments.recording)
    print(
        f"recording: {arguments.recording}, {size / 1e6:.0f} MB, "
        f"{(size - 4) / FRAMES / 1000:.1f} KB a record",
        flush=True,
    )

    took, passed, kept = measure_pass(arguments.recording)
    print(
        f"read-ahead: {passed} frames in {took:.2f} s ({passed / took:.0f} frames/s), "
        f"checkpoints {kept / 1e6:.1f} MB",
        flush=True,
    )

    latencies, peak_mb = measure_seeks(arguments.recording, arguments.seeks, took)
    for kind, values in latencies.items():
        values_ms = sorted(1000 * v for v in values)
        worst = values_ms[-1]
        print(
            f"seek while {kind}: median {statistics.median(values_ms):.1f} ms, "
            f"worst {worst:.1f} ms over {len(values_ms)} keys "
            f"[{'met' if worst <= 150 else 'MISSED'}: <= 150 ms]",
            flush=True,
        )
    print(
        f"memory: peak resident {peak_mb:.0f} MB [{'met' if peak_mb <= 150 else 'MISSED'}: "
        f"<= 150 MB]",
        flush=True,
    )

    if arguments.today:
        today_python = arguments.today_python or os.path.join(arguments.today, "..", "python")
        runs = {"today": [], "this build": []}
        for _ in range(arguments.rounds):
            runs["today"].append(first_picture(arguments.recording, arguments.today, today_python))
            runs["this build"].append(
                first_picture(arguments.recording, BUILD_DIR, os.path.join(ROOT, "python"))
            )
        today = statistics.median(runs["today"]) * 1000
        ours = statistics.median(runs["this build"]) * 1000
        print(
            f"first picture: today {today:.0f} ms, this build {ours:.0f} ms "
            f"(medians of {arguments.rounds}) [{'met' if ours <= today else 'MISSED'}: "
            f"no later than today's]",
            flush=True,
        )


if __name__ == "__main__":
    main()
