"""Recordings keep the video's time and lose nothing: `marlune view --record` and `marlune record`
on clips made by ffmpeg at 25 and 60 fps. Every recorded frame is compared with the source frame
shown at its moment, scaled as the viewer scales it."""

import math
import os
import shutil
import signal
import subprocess
from dataclasses import dataclass
from fractions import Fraction

import pytest

from cli_support import (
    PICTURE_END,
    PtyProcess,
    child_env,
    marlune,
    pictures,
    run_in_pty,
    run_marlune,
)
from marlune.fit import fit_frame
from marlune.lzdx import RecordingInfo, inspect_recording, restored_frames
from pictures import display_height

cv2 = pytest.importorskip("cv2")
np = pytest.importorskip("numpy")

# ffmpeg runs in the fixtures, and it cannot run with a sanitizer runtime preloaded.
pytestmark = [
    pytest.mark.plain,
    pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg (Debian: ffmpeg)"),
]

SECONDS = Fraction(8, 5)  # every clip is 1.6 s long


@dataclass
class Clip:
    path: str
    fps: int
    frames: list  # as OpenCV decodes them

    def expected(self, start=Fraction(0), duration=None):
        """The source frame of each recording frame: the one shown at start + j / 30 s."""
        length = SECONDS - start if duration is None else min(duration, SECONDS - start)
        return [
            math.floor((start + Fraction(j, 30)) * self.fps)
            for j in range(max(0, math.ceil(length * 30)))
        ]


def make_clip(path, fps):
    """A clip of SECONDS at `fps` whose every frame differs from its neighbours all over."""
    count = int(SECONDS * fps)
    frames = np.zeros((count, 72, 96, 3), np.uint8)
    for i in range(count):
        frames[i] = ((i * 53) % 256, (i * 101) % 256, (i * 29 + 80) % 256)
        frames[i, :, (i * 7) % 96] = 255
    subprocess.run(
        [
            "ffmpeg",
            "-v",
            "error",
            "-f",
            "rawvideo",
            "-pix_fmt",
            "bgr24",
            "-s",
            "96x72",
            "-r",
            str(fps),
            "-i",
            "-",
            "-c:v",
            "mpeg4",
            "-q:v",
            "2",
            "-pix_fmt",
            "yuv420p",
            str(path),
        ],
        input=frames.tobytes(),
        check=True,
        timeout=60,
    )
    capture = cv2.VideoCapture(str(path))
    decoded = []
    while (read := capture.read())[0]:
        decoded.append(read[1])
    capture.release()
    assert len(decoded) == count
    return Clip(str(path), fps, decoded)


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    folder = tmp_path_factory.mktemp("clips")
    return {fps: make_clip(folder / f"clip{fps}.mp4", fps) for fps in (25, 60)}


def expected_map(frame, columns, rows, stretch=False):
    height = display_height(rows)
    fitted = frame if stretch else fit_frame(frame, columns, height)
    return cv2.resize(fitted, (columns, height), interpolation=cv2.INTER_AREA)


def assert_recording_follows_the_timeline(
    recording, clip, columns, rows, start=Fraction(0), duration=None, stretch=False
):
    maps = [expected_map(frame, columns, rows, stretch) for frame in clip.frames]
    assert all(not np.array_equal(a, b) for a, b in zip(maps, maps[1:])), "frames must differ"
    with open(recording, "rb") as stream:
        restored = [
            np.frombuffer(f.pixels, np.uint8).reshape(f.size[1], f.size[0], 3)
            for f in restored_frames(stream, os.fstat(stream.fileno()).st_size, RecordingInfo())
        ]
    expected = clip.expected(start, duration)
    assert len(restored) == len(expected)
    wrong = [
        (j, index)
        for j, (frame, index) in enumerate(zip(restored, expected))
        if not np.array_equal(frame, maps[index])
    ]
    assert wrong == [], "(recording frame, source frame it should be)"


@pytest.mark.parametrize(
    "fps, terminal, read_pause",
    [
        (25, (40, 12), 0.0),
        # A wide picture (1.2 MB) on a terminal that reads 64 KiB every 20 ms cannot keep up with
        # 60 frames a second: the drawing drops most frames, the recording none.
        (60, (400, 100), 0.02),
    ],
)
def test_view_records_the_videos_time_however_fast_the_terminal(
    clips, tmp_path, fps, terminal, read_pause
):
    clip = clips[fps]
    recording = tmp_path / "viewed.lzdx"
    done = PtyProcess(
        marlune("view", clip.path, "--record", str(recording)), *terminal, read_pause=read_pause
    ).finish(timeout=120)
    assert done.returncode == 0, done.stderr
    assert_recording_follows_the_timeline(recording, clip, *terminal)
    drawn = len(pictures(done.output))
    assert drawn <= len(clip.frames)
    if read_pause:
        assert drawn < len(clip.frames) / 2

    # `record` at that terminal's size gives the same bytes, without drawing.
    recorded = tmp_path / "recorded.lzdx"
    done = run_marlune("record", clip.path, str(recorded), "--size", "{}x{}".format(*terminal))
    assert done.returncode == 0, done.stderr
    assert recorded.read_bytes() == recording.read_bytes()


@pytest.mark.parametrize(
    "fps, options, terminal, start, duration, stretch",
    [
        # Without --size, the size of the terminal it runs in.
        (
            25,
            ["--start", "0.4", "--duration", "0.9"],
            (33, 9),
            Fraction(2, 5),
            Fraction(9, 10),
            False,
        ),
        (60, ["--size", "50x15", "--start", "1", "--stretch"], (80, 24), Fraction(1), None, True),
    ],
)
def test_record_gives_the_videos_time_without_drawing(
    clips, tmp_path, fps, options, terminal, start, duration, stretch
):
    clip = clips[fps]
    recording = tmp_path / "recorded.lzdx"
    done = run_in_pty(marlune("record", clip.path, str(recording), *options), *terminal)
    assert done.returncode == 0, done.stderr
    columns, rows = (50, 15) if "--size" in options else terminal
    frames = len(clip.expected(start, duration))
    assert done.output.decode() == (
        f"{recording}: {frames} frames ({frames / 30:.2f} s at 30 "
        f"per second), {columns}x{rows} terminal\n"
    )
    assert_recording_follows_the_timeline(recording, clip, columns, rows, start, duration, stretch)


def test_without_size_or_terminal_the_recording_is_for_160x48(clips, tmp_path):
    # A session of its own has no controlling terminal, and no standard stream is one.
    recording = tmp_path / "recorded.lzdx"
    done = subprocess.run(
        marlune("record", clips[25].path, str(recording)),
        env=child_env(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
        start_new_session=True,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{recording}: 48 frames (1.60 s at 30 per second), 160x48 terminal\n"
    assert_recording_follows_the_timeline(recording, clips[25], 160, 48)


def test_names_that_are_not_utf8_are_read_written_and_shown_escaped(clips, tmp_path):
    clip = clips[25]
    video = tmp_path / os.fsdecode(b"v\xe9.mp4")
    shutil.copyfile(clip.path, video)
    out = tmp_path / os.fsdecode(b"o\xe9.lzdx")
    done = subprocess.run(
        marlune("record", str(video), str(out), "--size", "40x12"),
        env=child_env(),
        capture_output=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(os.fsencode(tmp_path) + b"/o\\xe9.lzdx: 48 frames")
    assert_recording_follows_the_timeline(out, clip, 40, 12)


def test_a_recording_sent_down_a_pipe_is_followed_by_no_line_there(clips, tmp_path):
    clip = clips[25]
    done = subprocess.run(
        marlune("record", clip.path, "/dev/stdout", "--size", "40x12"),
        env=child_env(),
        capture_output=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == b"/dev/stdout: 48 frames (1.60 s at 30 per second), 40x12 terminal\n"
    (tmp_path / "piped.lzdx").write_bytes(done.stdout)
    assert_recording_follows_the_timeline(tmp_path / "piped.lzdx", clip, 40, 12)


@pytest.mark.parametrize(
    "make_args, code, message",
    [
        (
            lambda clip, d: [str(d / "missing.mp4"), str(d / "kept.lzdx")],
            1,
            "marlune: error: cannot open video '{d}/missing.mp4': no such file",
        ),
        (
            lambda clip, d: [str(d / "passwd"), str(d / "kept.lzdx")],
            1,
            "marlune: error: cannot open video '{d}/passwd'",
        ),
        (
            lambda clip, d: ["0", str(d / "kept.lzdx")],
            1,
            "marlune: error: '0' is a camera: record one while watching it with "
            "`marlune view 0 --record FILE` (write ./0 for a file named 0)",
        ),
        (
            lambda clip, d: [clip.path, str(d / "missing" / "x.lzdx")],
            1,
            "marlune: error: cannot create the recording '{d}/missing/x.lzdx': "
            "No such file or directory (os error 2)",
        ),
        (
            lambda clip, d: [clip.path, "/dev/full"],
            1,
            "marlune: error: cannot write the recording '/dev/full': disk full",
        ),
        (
            lambda clip, d: [clip.path, str(d / "kept.lzdx"), "--start", "5"],
            1,
            "marlune: error: '{clip}' has no frames from 5 s on: it ends at 1.60 s",
        ),
        (
            lambda clip, d: [clip.path, str(d / "kept.mp4")],
            2,
            "marlune record: error: argument OUT: '{d}/kept.mp4': "
            "the recording's name must end in .lzdx "
            "(to turn a recording into a video, GIF or page: marlune export)",
        ),
        (
            lambda clip, d: [clip.path, str(d / "kept.lzdx"), "--size", "2001x10"],
            2,
            "marlune record: error: argument --size: '2001x10' "
            "is not a terminal size COLSxROWS from 1x1 to 2000x1000, such as 120x36",
        ),
        (
            lambda clip, d: [str(d / "kept.lzdx"), str(d / "kept.lzdx")],
            2,
            "marlune record: error: the recording '{d}/kept.lzdx' would replace the video itself",
        ),
    ],
)
def test_record_says_plainly_what_went_wrong_and_leaves_the_file_as_it_was(
    clips, tmp_path, make_args, code, message
):
    clip = clips[25]
    (tmp_path / "passwd").write_text("root:x:0:0:root:/root:/bin/bash\n" * 20)
    for kept in ("kept.lzdx", "kept.mp4"):
        (tmp_path / kept).write_bytes(b"made before")
    done = run_marlune("record", *make_args(clip, tmp_path))
    assert done.returncode == code
    assert done.stderr.splitlines()[-1] == message.format(d=tmp_path, clip=clip.path)
    assert "Traceback" not in done.stderr
    assert sorted(os.listdir(tmp_path)) == ["kept.lzdx", "kept.mp4", "passwd"]
    assert (tmp_path / "kept.lzdx").read_bytes() == b"made before"


@pytest.mark.parametrize("signum, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_record_shows_its_progress_and_a_signal_leaves_the_file_as_it_was(tmp_path, signum, code):
    # Ten seconds of video at the largest size: long enough to be stopped half-way.
    clip = tmp_path / "long.mp4"
    subprocess.run(
        [
            "ffmpeg",
            "-v",
            "error",
            "-f",
            "lavfi",
            "-i",
            "testsrc=size=64x48:rate=30",
            "-t",
            "10",
            str(clip),
        ],
        check=True,
        timeout=60,
    )
    out = tmp_path / "kept.lzdx"
    out.write_bytes(b"made before")
    recorder = PtyProcess(
        marlune("record", str(clip), str(out), "--size", "2000x1000"),
        80,
        24,
        stderr_on_terminal=True,
    )
    recorder.wait_for_output(b"/300 [", timeout=60)  # the progress bar, counting frames
    recorder.send_signal(signum)
    done = recorder.finish()
    assert done.returncode == code
    assert b"Traceback" not in done.output
    assert out.read_bytes() == b"made before"
    assert sorted(os.listdir(tmp_path)) == ["kept.lzdx", "long.mp4"]


def test_view_keeps_what_it_recorded_when_stopped(clips, tmp_path):
    long_clip = tmp_path / "long.mp4"
    subprocess.run(
        [
            "ffmpeg",
            "-v",
            "error",
            "-stream_loop",
            "9",
            "-i",
            clips[25].path,
            "-c",
            "copy",
            str(long_clip),
        ],
        check=True,
        timeout=60,
    )
    out = tmp_path / "viewed.lzdx"
    out.write_bytes(b"made before")
    viewer = PtyProcess(marlune("view", str(long_clip), "--record", str(out)), 40, 12)
    viewer.wait_for_output(PICTURE_END, count=10)
    viewer.send_signal(signal.SIGINT)
    done = viewer.finish()
    assert done.returncode == 130, done.stderr
    info = inspect_recording(out)
    assert info.damage is None and info.frames >= 10
    assert sorted(os.listdir(tmp_path)) == ["long.mp4", "viewed.lzdx"]
