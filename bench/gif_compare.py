#!/usr/bin/python3
"""`marlune export REC out.gif` against ffmpeg's palettegen + paletteuse (no dither, rectangle
diff) on the same frames at the same scale, side by side: size, time, colour error, memory.

Two recordings of 270 frames each, drawn with Pelmora under a pseudo-terminal of 160x48 cells
(frames of 160x94 pixels) with start_recording, made afresh in a scratch folder:
  - demo: the demo's animation (marlune.scene) at 33 ms per frame;
  - video: every frame of opencv-doc's Megamind.avi (Debian: opencv-doc), which Pelmora scales
    to the terminal.
Each is exported at the default scale (5: 800x470 pixels). ffmpeg reads the same frames as the
PNGs `marlune export REC DIR` writes (made once, not timed):
    ffmpeg -framerate 30 -i DIR/frame-%06d.png
           -vf "split[a][b];[a]palettegen[p];[b][p]paletteuse=dither=none:diff_mode=rectangle"
The two take turns for --rounds rounds; the best wall and CPU time of each is kept (CPU: user +
system of the process and its threads). Colour error: |shown - source| per channel over every
pixel of every frame at full size, each frame against the GIF frame shown at the middle of its
time on the player's timeline (the GIFs decoded with Pillow); mean and 99th percentile.
Then the peak memory of the export for 270 and 2,700 frames (the video's records ten times over).

Goals: size and time at most ffmpeg's, colour error (mean and 99th percentile, each channel) no
worse; peak memory for 2,700 frames within 8 MiB of that for 270.

Usage: MARLUNE_BUILD_DIR=build /usr/bin/python3 bench/gif_compare.py [--rounds N] [--keep DIR]
Needs ffmpeg, opencv-doc, Pillow, numpy and OpenCV's cv2 (scripts/install-test-deps.sh).
"""

from __future__ import annotations

import argparse
import fcntl
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILD_DIR = Path(os.environ.get("MARLUNE_BUILD_DIR", ROOT / "build")).resolve()
VIDEO = Path("/usr/share/doc/opencv-doc/examples/data/Megamind.avi")
COLUMNS, ROWS = 160, 48
FRAMES = 270
FPS = 30
PALETTE_FILTER = "split[a][b];[a]palettegen[p];[b][p]paletteuse=dither=none:diff_mode=rectangle"
sys.path[:0] = [str(ROOT / "python")]  # the package's LZDX reader, to compare with the sources

# Draws FRAMES frames of the demo, or every frame of a video, recording them. Runs with the
# pseudo-terminal as its controlling terminal and descriptor 1 on /dev/null.
RECORDER = """
import sys
from marlune_py import Pelmora
source, out, frames = sys.argv[1], sys.argv[2], int(sys.argv[3])
viewer = Pelmora()
viewer.start_recording(out)
if source == "demo":
    from marlune import scene
    for t in range(frames):
        mapping = viewer.get_mapping_info()
        width, height = mapping["term_w"], mapping["display_h"]
        viewer.render(scene.frame(t * 0.033, width, height).reshape(-1), width, height)
else:
    import cv2
    video = cv2.VideoCapture(source)
    while True:
        ok, frame = video.read()
        if not ok:
            break
        viewer.render(frame.reshape(-1), frame.shape[1], frame.shape[0])
viewer.stop_recording()
"""


def environment() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(BUILD_DIR), str(ROOT / "python")])
    return env


def record(source: str, out: Path) -> None:
    """Runs RECORDER for `source` on a pseudo-terminal of COLUMNS x ROWS."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    with open(os.devnull, "wb") as devnull:
        done = subprocess.run(
            [sys.executable, "-c", RECORDER, source, str(out), str(FRAMES)],
            stdin=slave,
            stdout=devnull,
            env=environment(),
            start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
        )
    os.close(slave)
    os.close(master)
    if done.returncode != 0:
        sys.exit(f"recording {source} failed with status {done.returncode}")


# Runs a command and writes its wall time, CPU time and peak memory to the file argv[1]. The
# measured process is started from this small interpreter, never from the benchmark's own large
# one: a child's peak resident size counts what it held between fork and exec.
LAUNCHER = """
import json, resource, subprocess, sys, time
start = time.perf_counter()
code = subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL).returncode
wall = time.perf_counter() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "w") as out:
    json.dump({"code": code, "wall": wall, "cpu": usage.ru_utime + usage.ru_stime,
               "peak": usage.ru_maxrss / 1024}, out)
"""


def measured(command: list[str]) -> dict[str, float]:
    """Runs `command`; its wall time, CPU time (s) and peak resident memory (MiB)."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as report:
        done = subprocess.run(
            [sys.executable, "-c", LAUNCHER, report.name, *command],
            env=environment(),
            stderr=subprocess.PIPE,
            text=True,
        )
        result = json.load(report) if done.returncode == 0 else {"code": done.returncode}
    if result["code"] != 0:
        sys.exit(f"{' '.join(command)} failed ({result['code']}): {done.stderr}")
    del result["code"]
    return result


def marlune_export(recording: Path, out: Path) -> list[str]:
    return [sys.executable, "-m", "marlune", "export", str(recording), str(out)]


def ffmpeg_gif(pngs: Path, out: Path) -> list[str]:
    return [
        "ffmpeg",
        "-v",
        "error",
        "-y",
        "-framerate",
        str(FPS),
        "-i",
        str(pngs / "frame-%06d.png"),
        "-vf",
        PALETTE_FILTER,
        str(out),
    ]


def source_frames(recording: Path):
    """The recording's frames as the export shows them: R, G, B, on the canvas, magnified."""
    import numpy as np
    from marlune.export import Canvas
    from marlune.lzdx import RecordingInfo, inspect_recording, restored_frames

    canvas = Canvas.of(inspect_recording(recording))
    scale = canvas.default_scale()
    with open(recording, "rb") as stream:
        for frame in restored_frames(stream, recording.stat().st_size, RecordingInfo()):
            picture = np.frombuffer(canvas.place(frame), np.uint8).reshape(
                canvas.rows, canvas.cols, 3
            )[..., ::-1]
            yield picture.repeat(scale, axis=0).repeat(scale, axis=1)


def gif_timeline(path: Path):
    """(end in cs, R, G, B picture) of each frame of the GIF, in order."""
    import numpy as np
    from PIL import Image

    with Image.open(path) as gif:
        end = 0
        for index in range(gif.n_frames):
            gif.seek(index)
            end += gif.info.get("duration", 0) / 10
            yield end, np.asarray(gif.convert("RGB"))


def colour_error(recording: Path, gif: Path) -> dict[str, list[float]]:
    """Mean and 99th percentile of |shown - source| per channel (R, G, B)."""
    import numpy as np

    histograms = np.zeros((3, 256), np.int64)
    shown = gif_timeline(gif)
    end, picture = next(shown)
    for index, source in enumerate(source_frames(recording)):
        middle = 100 * (index + 0.5) / FPS
        while middle >= end:
            end, picture = next(shown, (float("inf"), picture))
        error = np.abs(picture.astype(np.int16) - source.astype(np.int16)).reshape(-1, 3)
        for channel in range(3):
            histograms[channel] += np.bincount(error[:, channel], minlength=256)
    totals = histograms.sum(axis=1)
    means = (histograms * np.arange(256)).sum(axis=1) / totals
    p99 = [int(np.searchsorted(np.cumsum(h), 0.99 * t)) for h, t in zip(histograms, totals)]
    return {"mean": [float(m) for m in means], "p99": p99}


def repeated(recording: Path, times: int, out: Path) -> None:
    """The recording's records `times` over: each pass starts with its own key frame."""
    data = recording.read_bytes()
    with open(out, "wb") as stream:
        stream.write(data[:4])
        for _ in range(times):
            stream.write(data[4:])


def compare(name: str, recording: Path, scratch: Path, rounds: int) -> bool:
    pngs = scratch / f"{name}-png"
    pngs.mkdir()
    measured(marlune_export(recording, pngs))
    ours, theirs = scratch / f"{name}.gif", scratch / f"{name}-ffmpeg.gif"
    best = {"marlune": {}, "ffmpeg": {}}
    for _ in range(rounds):
        for side, command in (
            ("marlune", marlune_export(recording, ours)),
            ("ffmpeg", ffmpeg_gif(pngs, theirs)),
        ):
            result = measured(command)
            for key, value in result.items():
                best[side][key] = min(best[side].get(key, value), value)
    shutil.rmtree(pngs)
    rows = {}
    for side, gif in (("marlune", ours), ("ffmpeg", theirs)):
        rows[side] = dict(best[side], size=gif.stat().st_size, **colour_error(recording, gif))
    print(f"{name} ({FRAMES} frames of {COLUMNS}x{2 * ROWS - 2} pixels, at 800x470):")
    print(
        f"  {'':8} {'bytes':>11} {'wall s':>7} {'CPU s':>6} {'peak MiB':>8}   "
        f"{'mean error R G B':>18}   {'p99 R G B':>10}"
    )
    for side, row in rows.items():
        means = " ".join(f"{m:.2f}" for m in row["mean"])
        p99 = " ".join(f"{p:3d}" for p in row["p99"])
        print(
            f"  {side:8} {row['size']:11,d} {row['wall']:7.2f} {row['cpu']:6.2f} "
            f"{row['peak']:8.1f}   {means:>18}   {p99:>10}"
        )
    ours_row, ffmpeg_row = rows["marlune"], rows["ffmpeg"]
    ratios = {key: ours_row[key] / ffmpeg_row[key] for key in ("size", "wall", "cpu")}
    print(
        f"  marlune / ffmpeg: size {ratios['size']:.3f}, wall {ratios['wall']:.3f}, "
        f"CPU {ratios['cpu']:.3f}"
    )
    goals = {
        "size at most ffmpeg's": ours_row["size"] <= ffmpeg_row["size"],
        "wall time at most ffmpeg's": ours_row["wall"] <= ffmpeg_row["wall"],
        "mean error no worse in any channel": all(
            a <= b for a, b in zip(ours_row["mean"], ffmpeg_row["mean"])
        ),
        "99th percentile no worse in any channel": all(
            a <= b for a, b in zip(ours_row["p99"], ffmpeg_row["p99"])
        ),
    }
    for goal, met in goals.items():
        print(f"  [{'met' if met else 'MISSED'}] {goal}")
    return all(goals.values())


def memory(recording: Path, scratch: Path) -> bool:
    longer = scratch / "video-x10.lzdx"
    repeated(recording, 10, longer)
    peaks = {}
    for frames, source in ((FRAMES, recording), (10 * FRAMES, longer)):
        peaks[frames] = measured(marlune_export(source, scratch / "memory.gif"))["peak"]
    print(
        "peak memory of the export: "
        + ", ".join(f"{frames:,d} frames {peak:.1f} MiB" for frames, peak in peaks.items())
    )
    met = peaks[10 * FRAMES] - peaks[FRAMES] <= 8
    print(f"  [{'met' if met else 'MISSED'}] 2,700 frames within 8 MiB of 270")
    return met


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3, help="turns of each side (default 3)")
    parser.add_argument("--keep", type=Path, help="keep the recordings and GIFs in this folder")
    args = parser.parse_args()
    if shutil.which("ffmpeg") is None or not VIDEO.exists():
        sys.exit(
            "needs ffmpeg and opencv-doc's sample videos: apt-get install ffmpeg opencv-doc "
            "(scripts/install-test-deps.sh)"
        )
    with tempfile.TemporaryDirectory(prefix="marlune-gif-bench-") as temporary:
        scratch = args.keep or Path(temporary)
        scratch.mkdir(parents=True, exist_ok=True)
        met = True
        for name, source in (("demo", "demo"), ("video", str(VIDEO))):
            recording = scratch / f"{name}.lzdx"
            record(source, recording)
            met &= compare(name, recording, scratch, args.rounds)
        met &= memory(scratch / "video.lzdx", scratch)
    print("all goals met" if met else "some goals MISSED")


if __name__ == "__main__":
    main()
