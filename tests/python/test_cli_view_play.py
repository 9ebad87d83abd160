"""`marlune view` and `marlune play` through a pseudo-terminal of a set size."""

import os
import re
import signal
import time

import pytest

from cli_support import (
    PtyProcess,
    child_env,
    marlune,
    near,
    picture_size,
    pictures,
    run_in_pty,
    run_marlune,
    shown_frames,
)
from pictures import HIDE, SHOW, display_height

cv2 = pytest.importorskip("cv2")
np = pytest.importorskip("numpy")

# Solid frames in OpenCV's BGR order, and the RGB the terminal must be told for each.
COLOURS_BGR = [(0, 0, 255), (0, 255, 0), (255, 0, 0), (0, 255, 255), (255, 255, 255), (40, 90, 160)]


def rgb(bgr):
    return tuple(reversed(bgr))


def write_video(path, colours, fps=30.0, size=(64, 48)):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), fps, size)
    assert writer.isOpened()
    for colour in colours:
        writer.write(np.full((size[1], size[0], 3), colour, dtype=np.uint8))
    writer.release()
    return path


# Slow enough that no frame is dropped to keep the pace, even on a busy machine.
UNHURRIED_FPS = 5.0
# A recording holds a frame for every 1/30 s of the video: each of these frames six times.
REPEATS = 6
RECORDED_BGR = [colour for colour in COLOURS_BGR for _ in range(REPEATS)]


@pytest.fixture(scope="module")
def video(tmp_path_factory):
    return write_video(tmp_path_factory.mktemp("video") / "solid.avi", COLOURS_BGR, UNHURRIED_FPS)


@pytest.fixture(scope="module")
def viewed(video, tmp_path_factory):
    """`marlune view --record` of the video in a 40 x 12 terminal: the run and its recording."""
    recording = tmp_path_factory.mktemp("view") / "viewed.lzdx"
    done = run_in_pty(marlune("view", str(video), "--record", str(recording)), 40, 12)
    return done, recording


def centre_colour(picture):
    row = picture[len(picture) // 2]
    return row[len(row) // 2][:3]


def test_view_draws_every_frame_at_the_terminal_size(viewed):
    done, _ = viewed
    assert done.returncode == 0, done.stderr
    assert done.output.startswith(HIDE) and done.output.endswith(SHOW)
    shown = pictures(done.output)
    assert len(shown) == len(COLOURS_BGR)
    for picture, colour in zip(shown, COLOURS_BGR):
        assert picture_size(picture) == (40, display_height(12) // 2)
        assert near(centre_colour(picture), rgb(colour)), (centre_colour(picture), colour)


def test_view_records_what_it_shows(viewed):
    done, recording = viewed
    info = run_marlune("info", "--json", str(recording), timeout=60)
    assert info.returncode == 0, info.stderr
    assert f'"frames": {len(RECORDED_BGR)}' in info.stdout
    assert '"key_frames": 1' in info.stdout
    assert '"cols": 40,\n      "rows": 22' in info.stdout


@pytest.mark.parametrize("sharpen", ["0", "0.5"])
def test_play_rescales_the_recording_to_another_terminal(viewed, sharpen):
    _, recording = viewed
    done = run_in_pty(marlune("play", str(recording), "--sharpen", sharpen), 30, 8)
    assert done.returncode == 0, done.stderr
    assert done.output.startswith(HIDE) and done.output.endswith(SHOW)
    # (a frame may be dropped on a busy machine: the clock does not wait for the drawing)
    shown = [(pictures(picture)[0], frame) for picture, frame in shown_frames(done.output)]
    assert len(shown) > len(RECORDED_BGR) // 2
    assert [frame for _, frame in shown] == sorted({frame for _, frame in shown})
    assert {picture_size(p) for p, _ in shown} == {(30, display_height(8) // 2)}
    if sharpen == "0":
        assert all(near(centre_colour(p), rgb(RECORDED_BGR[frame])) for p, frame in shown)


def test_play_of_a_cut_recording_restores_the_terminal(viewed, tmp_path):
    _, recording = viewed
    cut = tmp_path / "cut.lzdx"
    cut.write_bytes(recording.read_bytes()[:-3])
    done = run_in_pty(marlune("play", str(cut)), 30, 8)
    assert done.returncode == 1
    assert "marlune: error: " in done.stderr
    # The complete records are shown (but for any a busy machine made late); after the failure
    # the terminal is given back.
    frames = [frame for _, frame in shown_frames(done.output)]
    assert frames and frames == sorted(frames) and frames[-1] <= len(RECORDED_BGR) - 2
    assert done.output.endswith(SHOW)


@pytest.mark.parametrize("signum, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_view_stops_cleanly_on_a_signal(tmp_path, signum, code):
    long_video = write_video(tmp_path / "long.avi", COLOURS_BGR * 50)
    viewer = PtyProcess(marlune("view", str(long_video)), 40, 12)
    viewer.wait_for_output(b"\x1b[0m", count=2)
    viewer.send_signal(signum)
    done = viewer.finish()
    assert done.returncode == code, done.stderr
    assert done.output.endswith(SHOW)
    assert len(pictures(done.output)) < len(COLOURS_BGR) * 50


@pytest.mark.parametrize(
    "record, code, stderr",
    [
        (
            "/missing/dir/x.lzdx",
            1,
            "marlune: error: cannot create the recording '/missing/dir/x.lzdx': "
            "No such file or directory (os error 2)",
        ),
        # The module reports the failed write itself; the command adds one plain line and goes on.
        (
            "/dev/full",
            0,
            "marlune: recording stopped: disk full (/dev/full); the video went on without it",
        ),
    ],
)
def test_view_says_plainly_what_went_wrong_with_the_recording(tmp_path, record, code, stderr):
    # Noise does not compress: the recording's 8 KiB buffer is written out by the fourth frame.
    noise = np.random.default_rng(1).integers(0, 256, (6, 48, 64, 3), np.uint8)
    video = tmp_path / "noise.avi"
    writer = cv2.VideoWriter(str(video), cv2.VideoWriter_fourcc(*"MJPG"), UNHURRIED_FPS, (64, 48))
    for frame in noise:
        writer.write(frame)
    writer.release()
    done = run_in_pty(marlune("view", str(video), "--record", record), 40, 12)
    assert done.returncode == code, done.stderr
    assert done.stderr.splitlines()[-1] == stderr
    assert len(pictures(done.output)) == (len(noise) if code == 0 else 0)


# Plain run only: OpenCV tries its camera backends on such a file, and what they leak (in a
# library they unload again) cannot be told apart from the module's leaks by the sanitizer.
@pytest.mark.plain
def test_view_of_a_file_that_is_no_video_is_one_line(tmp_path):
    text = tmp_path / "passwd"
    text.write_text("root:x:0:0:root:/root:/bin/bash\n" * 20)
    done = run_in_pty(marlune("view", str(text)), 40, 12)
    assert done.returncode == 1 and done.output == b""
    assert done.stderr == f"marlune: error: cannot open video '{text}'\n"


@pytest.fixture(scope="module")
def numbered_video(tmp_path_factory):
    """100 frames at 10 a second, each a different grey."""
    return write_video(
        tmp_path_factory.mktemp("keys") / "numbered.avi",
        [(2 * i, 2 * i, 2 * i) for i in range(100)],
        fps=10.0,
    )


def status_frames(output):
    return [int(frame) for frame in re.findall(rb"frame (\d+) of 100", output)]


def test_view_keys_pause_seek_and_quit(numbered_video):
    viewer = PtyProcess(marlune("view", str(numbered_video)), 60, 12, shell_modes=True)
    viewer.wait_for_output(b"frame 2 of 100")
    viewer.type(b" ")
    viewer.wait_for_output(b"paused")
    held = len(pictures(viewer.output()))
    time.sleep(0.5)
    assert len(pictures(viewer.output())) == held  # the picture holds
    at = status_frames(viewer.output())[-1]
    viewer.type(b"\x1b[C")  # 5 s on: 50 frames at 10 a second
    viewer.wait_for_output(b"frame %d of 100" % (at + 50))
    viewer.type(b"q")
    done = viewer.finish(timeout=10)
    assert done.returncode == 0, done.stderr
    assert done.output.endswith(SHOW)
    shown = pictures(done.output)
    assert len(shown) == held + 1
    assert near(centre_colour(shown[-1]), (2 * (at + 50),) * 3, tolerance=8)
    assert re.fullmatch(rf"marlune view: {len(shown)} frames shown, \d+ dropped\n", done.stderr)


def test_view_start_loop_and_speed(numbered_video):
    viewer = PtyProcess(
        marlune("view", str(numbered_video), "--start", "9", "--loop", "--speed", "2"),
        40,
        12,
        shell_modes=True,
    )
    viewer.wait_for_output(b"frame 3 of 100")
    viewer.type(b"q")
    done = viewer.finish(timeout=10)
    assert done.returncode == 0, done.stderr
    frames = status_frames(done.output)
    assert frames[0] == 90 and frames[frames.index(0) - 1] >= 98
    assert b"   2x" in done.output

    quiet = run_in_pty(marlune("view", str(numbered_video), "--start", "9.5", "--quiet"), 40, 12)
    assert quiet.returncode == 0 and quiet.stderr == ""
    assert b"\x1b[12;1H" not in quiet.output and 1 <= len(pictures(quiet.output)) <= 5

    past = run_in_pty(marlune("view", str(numbered_video), "--start", "1:00"), 40, 12)
    assert past.returncode == 1 and past.output == b""
    assert past.stderr == (
        f"marlune: error: {numbered_video}: the start lies past the end of the video (0:10.0)\n"
    )


def test_view_without_opencv_names_the_debian_and_the_pip_package(video, tmp_path):
    blocked = tmp_path / "blocked" / "cv2"
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text("raise ImportError('not installed')\n")
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(blocked.parent), env["PYTHONPATH"]])
    done = run_in_pty(marlune("view", str(video)), 40, 12, env=env)
    assert (done.returncode, done.output) == (1, b"")
    assert done.stderr == (
        "marlune: error: view needs OpenCV's cv2 (Debian: python3-opencv; pip: "
        "opencv-python-headless, or marlune[view]); see README.md for what to "
        "install\n"
    )
