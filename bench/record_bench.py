#!/usr/bin/python3
"""Speed and memory of recording without a terminal (marlune.record and the recorder behind it).

Side by side in one run, for a clip of 32 moving 1280x720 frames on terminals of 160x48 and
400x100:
  - the package's recorder (marlune._native.Recorder.record: the character map, the XOR against
    the previous one and the zlib stream, as Pelmora.render records them);
  - the same in numpy, cv2 and zlib (cv2.resize INTER_AREA, numpy XOR, zlib level 6), whose
    records are checked to hold the same frames (the deflate bytes differ: the recorder's
    compressor is libdeflate).

Then marlune.record of 3000 such frames from a generator (100 s of video at 30 fps, 400x100),
in a child of its own, for its peak memory.

Goals: the recorder takes at most the numpy version's time per frame; it records at least 30
frames a second at 400x100 (a view's recording keeps up with the video); marlune.record's peak
memory after 3000 frames is less than 64 MB above its peak after 10 (one frame at a time).

Usage: MARLUNE_BUILD_DIR=build /usr/bin/python3 bench/record_bench.py [--rounds N]
Times are the best of N rounds (default 5): wall and CPU time per frame.
"""

import argparse
import os
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("MARLUNE_BUILD_DIR", os.path.join(HERE, "..", "build"))
sys.path[:0] = [BUILD_DIR, os.path.join(HERE, "..", "python")]

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from marlune._native import Recorder  # noqa: E402

WIDTH, HEIGHT, FRAMES = 1280, 720, 32
SIZES = [(160, 48), (400, 100)]
MEMORY_FRAMES = 3000


def clip():
    """Moving bars over a gradient: every frame differs from the one before everywhere."""
    x = np.arange(WIDTH, dtype=np.uint16)[None, :]
    y = np.arange(HEIGHT, dtype=np.uint16)[:, None]
    frames = []
    for t in range(FRAMES):
        frame = np.empty((HEIGHT, WIDTH, 3), np.uint8)
        frame[:, :, 0] = (x + 3 * t) % 256
        frame[:, :, 1] = (y + 5 * t) % 256
        frame[:, :, 2] = ((x // 40 + y // 40 + t) % 2) * 255
        frames.append(frame)
    return frames


def numpy_records(frames, columns, rows):
    height = max(2, 2 * rows - 2)
    previous, out = None, []
    for frame in frames:
        cells = cv2.resize(frame, (columns, height), interpolation=cv2.INTER_AREA)
        kind = 0 if previous is None else 1
        payload = zlib.compress((cells if previous is None else cells ^ previous).tobytes(), 6)
        out.append(struct.pack("<BIIiiI", kind, columns, rows, height, columns, len(payload)))
        out.append(payload)
        previous = cells
    return b"".join(out)


def contents(records):
    """Each record's fixed fields but the payload's length, and its inflated payload."""
    header = struct.Struct("<BIIiiI")
    out, at = [], 0
    while at < len(records):
        *fields, length = header.unpack_from(records, at)
        at += header.size + length
        out.append((fields, zlib.decompress(records[at - length : at])))
    return out


def recorder_records(frames, columns, rows):
    recorder = Recorder()
    return b"".join(recorder.record(f.reshape(-1), WIDTH, HEIGHT, columns, rows, 1) for f in frames)


def best_per_frame(function, rounds):
    best_wall = best_cpu = float("inf")
    for _ in range(rounds):
        wall, cpu = time.perf_counter(), time.process_time()
        function()
        best_wall = min(best_wall, (time.perf_counter() - wall) / FRAMES)
        best_cpu = min(best_cpu, (time.process_time() - cpu) / FRAMES)
    return best_wall, best_cpu


MEMORY_CHILD = """
import resource, sys
sys.path[:0] = {paths!r}
import numpy as np
import marlune
def frames(count):
    for t in range(count):
        frame = np.zeros(({height}, {width}, 3), np.uint8)
        frame[:, :, 0] = t % 256
        yield frame
marlune.record(frames(10), "/dev/null", size=(400, 100), fps=30)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
marlune.record(frames({count}), "/dev/null", size=(400, 100), fps=30)
print(before, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def peak_memory_growth_mb():
    code = MEMORY_CHILD.format(paths=sys.path[:2], height=HEIGHT, width=WIDTH, count=MEMORY_FRAMES)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    before, after = (int(v) for v in done.stdout.split())
    return (after - before) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    frames = clip()
    failed = []
    for columns, rows in SIZES:
        assert contents(recorder_records(frames, columns, rows)) == contents(
            numpy_records(frames, columns, rows)
        )
        ours = best_per_frame(lambda: recorder_records(frames, columns, rows), args.rounds)
        theirs = best_per_frame(lambda: numpy_records(frames, columns, rows), args.rounds)
        print(
            f"{columns}x{rows}: recorder {ours[0] * 1e3:.2f} ms/frame wall, {ours[1] * 1e3:.2f} "
            f"CPU ({1 / ours[0]:.0f} frames/s); numpy+cv2+zlib {theirs[0] * 1e3:.2f} wall, "
            f"{theirs[1] * 1e3:.2f} CPU"
        )
        if ours[1] > theirs[1]:
            failed.append(f"{columns}x{rows}: the recorder is slower than numpy")
        if (columns, rows) == (400, 100) and ours[0] > 1 / 30:
            failed.append("400x100: fewer than 30 frames/s")
    growth = peak_memory_growth_mb()
    print(f"marlune.record of {MEMORY_FRAMES} frames: peak memory +{growth:.1f} MB")
    if growth >= 64:
        failed.append("marlune.record's memory grows with the frames")
    print("goals met" if not failed else "goals missed: " + "; ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
