"""`marlune export RECORDING OUT.gif`: the GIF keeps the player's time, shows the restored frames
(exactly where a frame's colours fit a palette), and is written with memory flat in the
recording's length, never leaving a partial file in OUT's place when stopped half-way (the
rules every output keeps are tested in test_cli_hostile_input.py). The recordings are written
here as the recorder writes them (test_cli_export.py holds the restoring to what `play` draws)."""

import os
import signal
import struct
import subprocess
import time
import zlib

import pytest

from cli_support import PYTHON, child_env, marlune
from test_cli_export import export

pytestmark = pytest.mark.plain

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

RECORD = struct.Struct("<BIIiiI")
# The colour error of ffmpeg's GIF (palettegen + paletteuse, no dither) on the benchmark's two
# recordings (bench/gif_compare.py), the lower of the two per channel: mean and 99th percentile.
FFMPEG_MEAN_ERROR = (1.38, 1.27, 1.25)
FFMPEG_P99_ERROR = (8, 8, 9)


def write_recording(path, frames):
    """Writes frames (rows x cols x 3 arrays, B, G, R) as the recorder does: a key frame at the
    start and at each new size, XOR differences otherwise."""
    previous = None
    with open(path, "wb") as out:
        out.write(b"LZDX")
        for frame in frames:
            rows, cols = frame.shape[:2]
            key = previous is None or previous.shape != frame.shape
            payload = zlib.compress((frame if key else frame ^ previous).tobytes(), 1)
            out.write(
                RECORD.pack(0 if key else 1, cols, rows // 2 + 1, rows, cols, len(payload))
                + payload
            )
            previous = frame


def gif_frames(path):
    """(start in cs, delay in cs, R, G, B picture) of every frame of the GIF, as Pillow shows it."""
    shown, start = [], 0
    with Image.open(path) as gif:
        assert gif.info["loop"] == 0
        for index in range(gif.n_frames):
            gif.seek(index)
            delay = gif.info["duration"] // 10
            shown.append((start, delay, np.asarray(gif.convert("RGB"))))
            start += delay
    return shown


# A square moving over a black field, one step a frame, except that frames 10 to 12 are alike
# (they make one image shown three frames long).
STEPS = list(range(11)) + [10, 10] + list(range(11, 38))
SQUARE = (24, 16)


def square_frame(step):
    frame = np.zeros((SQUARE[1], SQUARE[0], 3), np.uint8)
    x, y = step % 20, step % 12
    frame[y : y + 4, x : x + 4] = (step * 6, 255 - step * 5, 90 + step)
    return frame


@pytest.mark.parametrize(
    "fps, first_delays",
    [
        (30, [3, 3, 4, 3, 3, 4, 3, 3, 4, 3]),
        (12.5, [8] * 10),
        (60, [2] * 9 + [4]),  # every 2 cs the frame due then, the frames between dropped
        (1000, None),
        (0.001, None),  # 100000 cs a frame: beyond the format's 65535, carried on by empty images
    ],
)
def test_gif_keeps_the_players_time(tmp_path, fps, first_delays):
    recording = tmp_path / "square.lzdx"
    write_recording(recording, (square_frame(step) for step in STEPS))
    out = tmp_path / "square.gif"
    export(recording, out, "--scale", "2", "--fps", fps)
    shown = gif_frames(out)

    delays = [delay for _, delay, _ in shown]
    assert min(delays) >= 2
    assert abs(sum(delays) - 100 * len(STEPS) / fps) <= 1
    if first_delays is not None:
        assert delays[: len(first_delays)] == first_delays
    for start, _, picture in shown:
        # The frame due then: its time on the player's timeline meets this centisecond.
        due = [
            index
            for index in range(len(STEPS))
            if 100 * index / fps < start + 1 and start < 100 * (index + 1) / fps
        ]
        expected = [magnified_rgb(square_frame(STEPS[index]), 2, SQUARE) for index in due]
        assert any(np.array_equal(picture, frame) for frame in expected), start
    if fps <= 50:  # every picture is shown
        changes = sum(not np.array_equal(a[2], b[2]) for a, b in zip(shown, shown[1:]))
        assert changes == len(set(STEPS)) - 1


def magnified_rgb(frame, scale, canvas):
    """The frame as the GIF shows it: centred on a black canvas (cols, rows), R, G, B,
    magnified."""
    picture = np.zeros((canvas[1], canvas[0], 3), np.uint8)
    rows, cols = frame.shape[:2]
    top, left = (canvas[1] - rows) // 2, (canvas[0] - cols) // 2
    picture[top : top + rows, left : left + cols] = frame[..., ::-1]
    return picture.repeat(scale, axis=0).repeat(scale, axis=1)


def few_colours(t, cols, rows):
    """Bands of at most 256 colours in all."""
    y, x = np.mgrid[0:rows, 0:cols]
    frame = np.zeros((rows, cols, 3), np.uint8)
    frame[..., 0] = (x // 4) * 23 + t
    frame[..., 1] = (y // 2) * 21
    frame[..., 2] = 40 + t * 5
    return frame


def test_gif_frames_equal_the_restored_frames_where_the_palette_allows(tmp_path):
    """The demo's animation (thousands of colours a frame) with every third frame of few
    colours, and the size changing on the way: frames of few colours show exactly, the others
    within the colour error of ffmpeg's GIF."""
    from marlune import scene

    sizes = [(60, 34)] * 14 + [(44, 26)] * 6 + [(60, 34)] * 10
    frames = [
        few_colours(t, cols, rows) if t % 3 == 0 else scene.frame(t * 0.033, cols, rows)
        for t, (cols, rows) in enumerate(sizes)
    ]
    recording = tmp_path / "mixed.lzdx"
    write_recording(recording, frames)
    out = tmp_path / "mixed.gif"
    export(recording, out, "--scale", "3")
    shown = gif_frames(out)
    assert len(shown) == len(frames)
    errors = []
    for t, ((_, _, picture), frame) in enumerate(zip(shown, frames)):
        expected = magnified_rgb(frame, 3, sizes[0])
        if t % 3 == 0:
            assert np.array_equal(picture, expected), t
        else:
            errors.append(np.abs(picture.astype(int) - expected).reshape(-1, 3))
    errors = np.concatenate(errors)
    means, p99 = errors.mean(axis=0), np.percentile(errors, 99, axis=0)
    assert np.all(means <= FFMPEG_MEAN_ERROR) and np.all(p99 <= FFMPEG_P99_ERROR), (means, p99)


def drifting_frames(count, cols=80, rows=46):
    """A gradient of more than 256 colours that drifts: every frame changes everywhere."""
    y, x = np.mgrid[0:rows, 0:cols]
    for t in range(count):
        frame = np.empty((rows, cols, 3), np.uint8)
        frame[..., 0] = (x * 3 + t) % 256
        frame[..., 1] = (y * 5 + 2 * t) % 256
        frame[..., 2] = (x + y + 3 * t) % 256
        yield frame


PEAK_RSS = (
    "import resource, sys\nfrom marlune.cli import main\ncode = main(sys.argv[1:])\n"
    "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\nsys.exit(code)\n"
)


def test_long_gif_export_keeps_memory_flat(tmp_path):
    """Ten times the frames, the same peak memory: a 2,700-frame recording against 270. (Holding
    the frames, as the export did before, would take 30 KB more per frame: 80 MB.)"""
    peaks = {}
    for count in (270, 2700):
        recording = tmp_path / f"long-{count}.lzdx"
        write_recording(recording, drifting_frames(count))
        out = tmp_path / f"long-{count}.gif"
        done = subprocess.run(
            [PYTHON, "-c", PEAK_RSS, "export", str(recording), str(out), "--scale", "3"],
            env=child_env(),
            capture_output=True,
            text=True,
            timeout=600,
        )
        assert done.returncode == 0, done.stderr
        peaks[count] = int(done.stdout.split()[-1])  # KiB
        with Image.open(out) as gif:
            assert gif.n_frames == count
    assert peaks[2700] - peaks[270] < 8 * 1024, peaks


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_interrupted_gif_export_leaves_the_file_in_place(tmp_path, signum):
    recording = tmp_path / "long.lzdx"
    write_recording(recording, drifting_frames(3000))
    out = tmp_path / "kept.gif"
    out.write_bytes(b"the GIF before")
    child = subprocess.Popen(
        marlune("export", str(recording), str(out), "--scale", "8"),
        env=child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    deadline = time.monotonic() + 60
    while (
        sum(entry.stat().st_size for entry in os.scandir(tmp_path) if entry.name.endswith(".part"))
        < 100_000
    ):  # well into the frames
        assert child.poll() is None and time.monotonic() < deadline
        time.sleep(0.02)
    child.send_signal(signum)
    stdout, stderr = child.communicate(timeout=60)
    assert (child.returncode, stdout, stderr) == (128 + signum, b"", b"")
    assert out.read_bytes() == b"the GIF before"
    assert sorted(os.listdir(tmp_path)) == ["kept.gif", "long.lzdx"]
