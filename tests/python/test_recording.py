"""`marlune.record`: frames turned into a recording without a terminal, on the 30 fps timeline,
byte for byte what `Pelmora.render` records on a terminal of that size; and where the file goes."""

import concurrent.futures
import gc
import math
import os
import stat
import sys
import threading
from fractions import Fraction

import pytest

import marlune
from child import run_child
from marlune.timeline import Timeline, frame_end

np = pytest.importorskip("numpy")

# Smaller than, larger than and as large as the pictures below, so that both of the renderer's
# scalers take part; the source's frames change size too.
FRAME_SHAPES = [(90, 160), (20, 30), (46, 80), (301, 499), (7, 5)]


def source_frames(count, seed=3):
    rng = np.random.default_rng(seed)
    return [
        rng.integers(0, 256, FRAME_SHAPES[i % len(FRAME_SHAPES)] + (3,), np.uint8)
        for i in range(count)
    ]


def shown_at(j, fps, start=0):
    """The source frame shown at start + j / 30 s: exact, for rational rates."""
    return math.floor((Fraction(start) + Fraction(j, 30)) * Fraction(fps))


@pytest.mark.parametrize(
    "fps, frames, start, duration, expected",
    [
        (Fraction(24000, 1001), 270, 0, None, 338),  # 11.26 s at 23.976 fps: some frames repeat
        (25, 50, 0, None, 60),
        (60, 120, 0, None, 60),  # every other frame
        (30, 7, 0, None, 7),
        (Fraction(1, 2), 3, 0, None, 180),  # one frame every two seconds
        (25, 100, 1, 2, 60),
        (Fraction(24000, 1001), 270, Fraction(7, 3), Fraction(5, 2), 75),
        (60, 120, Fraction(3, 2), 10, 15),  # the duration reaches past the end
    ],
)
def test_timeline_gives_the_source_frame_shown_at_every_thirtieth_of_a_second(
    fps, frames, start, duration, expected
):
    timeline = Timeline(float(start), None if duration is None else float(duration))
    recorded = []
    for index in range(frames):
        recorded += [index] * timeline.fill(frame_end(index, float(fps)))
    assert len(recorded) == expected
    assert recorded == [shown_at(j, fps, start) for j in range(expected)]


VIEWER_CODE = """
import numpy as np
from marlune_py import Pelmora
rng = np.random.default_rng(3)
shapes = {shapes!r}
frames = [rng.integers(0, 256, shapes[i % len(shapes)] + (3,), np.uint8) for i in range({count})]
viewer = Pelmora()
viewer.start_recording({path!r})
for index in {shown!r}:
    frame = frames[index]
    viewer.render(frame.reshape(-1), frame.shape[1], frame.shape[0])
viewer.stop_recording()
"""

RECORD_CODE = """
import sys
sys.path.insert(0, {package!r})
import numpy as np
import marlune
rng = np.random.default_rng(3)
shapes = {shapes!r}
frames = (rng.integers(0, 256, shapes[i % len(shapes)] + (3,), np.uint8) for i in range({count}))
report(marlune.record(frames, {path!r}, size={size!r}, fps={fps!r}))
"""


@pytest.mark.parametrize(
    "size, fps, count", [((80, 24), 30, 10), ((33, 7), 25, 12), ((120, 40), 60, 12)]
)
def test_record_writes_what_render_records_on_a_terminal_of_that_size(tmp_path, size, fps, count):
    shown = [shown_at(j, fps) for j in range(math.ceil(count * 30 / fps))]
    viewer = run_child(
        VIEWER_CODE.format(
            shapes=FRAME_SHAPES, count=count, shown=shown, path=str(tmp_path / "viewer.lzdx")
        ),
        terminal=size,
    )
    assert viewer.returncode == 0, viewer.stderr

    # No terminal at all, and nothing may reach standard output or standard error.
    recorded = run_child(
        RECORD_CODE.format(
            package=os.path.dirname(os.path.dirname(marlune.__file__)),
            shapes=FRAME_SHAPES,
            count=count,
            path=str(tmp_path / "record.lzdx"),
            size=size,
            fps=fps,
        ),
        terminal=None,
    )
    assert recorded.returncode == 0, recorded.stderr
    assert (recorded.output, recorded.stderr) == (b"", b"")
    assert recorded.reports == [len(shown)]
    assert (tmp_path / "record.lzdx").read_bytes() == (tmp_path / "viewer.lzdx").read_bytes()


def test_a_frame_shown_for_minutes_is_recorded_for_minutes(tmp_path):
    out = tmp_path / "still.lzdx"
    assert marlune.record(source_frames(2), out, size=(20, 6), fps=1 / 120) == 7200
    info = marlune.lzdx.inspect_recording(out)
    assert (info.frames, info.key_frames, info.damage) == (7200, 1, None)


def test_recordings_made_on_two_threads_at_once_are_each_whole(tmp_path):
    frames = source_frames(20)
    marlune.record(frames, tmp_path / "alone.lzdx", size=(100, 30), fps=25)
    threads = [
        threading.Thread(
            target=marlune.record, args=(frames, tmp_path / f"thread{i}.lzdx", (100, 30), 25)
        )
        for i in range(2)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    alone = (tmp_path / "alone.lzdx").read_bytes()
    assert [(tmp_path / f"thread{i}.lzdx").read_bytes() == alone for i in range(2)] == [True] * 2


def failing_after(frames, error):
    yield from frames
    raise error


def test_a_recording_that_failed_on_a_thread_leaves_nothing_for_another_thread_to_release(tmp_path):
    # The exception travels to this thread with the frames of the call that raised it: the
    # recorder, which belongs to the thread that made it, must not be among what they hold.
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            frames = failing_after(source_frames(2), RuntimeError("late"))
            future = pool.submit(marlune.record, frames, tmp_path / "x.lzdx", (30, 8))
            assert str(future.exception()) == "late"
        del future, frames
        gc.collect()
    finally:
        sys.unraisablehook = hook
    assert unraisable == []


@pytest.mark.parametrize(
    "frames, kwargs, error, message",
    [
        (
            [np.zeros((4, 4, 3), np.float32)],
            {},
            TypeError,
            "frame 0: the values must be uint8 (0 to 255), not float32",
        ),
        (
            source_frames(2) + [np.zeros((4, 4), np.uint8)],
            {},
            ValueError,
            "frame 2: the shape must be (height, width, 3), not (4, 4)",
        ),
        ([np.zeros((4, 4, 4), np.uint8)], {}, ValueError, "frame 0: the shape must be"),
        ([np.zeros((0, 4, 3), np.uint8)], {}, ValueError, "frame 0 is empty: (0, 4, 3)"),
        (source_frames(1) + ["text"], {}, TypeError, "frame 1: the values must be uint8"),
        (
            failing_after(source_frames(3), RuntimeError("camera gone")),
            {},
            RuntimeError,
            "camera gone",
        ),
        (failing_after(source_frames(3), KeyboardInterrupt()), {}, KeyboardInterrupt, ""),
        (source_frames(1), {"size": (0, 24)}, ValueError, "size: columns must be 1 to 2000, not 0"),
        (
            source_frames(1),
            {"size": (80, 1001)},
            ValueError,
            "size: rows must be 1 to 1000, not 1001",
        ),
        (
            source_frames(1),
            {"size": (80.0, 24)},
            TypeError,
            "size: columns must be an int, not float",
        ),
        (source_frames(1), {"size": 80}, TypeError, "size must be (columns, rows), not 80"),
        (source_frames(1), {"fps": 0}, ValueError, "fps must be a number above 0, not 0"),
        (source_frames(1), {"fps": float("nan")}, ValueError, "fps must be a number above 0"),
        (source_frames(1), {"fps": "25"}, ValueError, "fps must be a number above 0, not '25'"),
    ],
)
def test_a_failed_recording_leaves_the_named_file_as_it_was(
    tmp_path, frames, kwargs, error, message
):
    out = tmp_path / "kept.lzdx"
    out.write_bytes(b"the recording made before")
    with pytest.raises(error) as raised:
        marlune.record(frames, out, **kwargs)
    assert str(raised.value).startswith(message)
    assert out.read_bytes() == b"the recording made before"
    assert os.listdir(tmp_path) == ["kept.lzdx"]  # nothing left behind


def recording_of_two_frames(tmp_path):
    reference = tmp_path / "reference.lzdx"
    marlune.record(source_frames(2), reference, size=(30, 8))
    return reference.read_bytes()


def test_a_link_is_followed_and_stays_a_link(tmp_path):
    target = tmp_path / "real.lzdx"
    target.write_bytes(b"old")
    target.chmod(0o640)
    link = tmp_path / "link.lzdx"
    link.symlink_to(target.name)
    marlune.record(source_frames(2), link, size=(30, 8))
    assert link.is_symlink() and os.readlink(link) == "real.lzdx"
    assert target.read_bytes() == recording_of_two_frames(tmp_path)
    assert stat.S_IMODE(target.stat().st_mode) == 0o640  # as private as the file it replaced


def test_a_fifo_is_written_in_place(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    marlune.record(source_frames(2), fifo, size=(30, 8))
    reader.join()
    assert received == [recording_of_two_frames(tmp_path)]
    assert stat.S_ISFIFO(fifo.stat().st_mode)


def test_a_name_that_is_not_utf8_is_taken_as_it_is(tmp_path):
    name = os.fsdecode(b"caf\xe9.lzdx")
    marlune.record(source_frames(2), tmp_path / name, size=(30, 8))
    assert (tmp_path / name).read_bytes() == recording_of_two_frames(tmp_path)
    assert b"caf\xe9.lzdx" in os.listdir(os.fsencode(tmp_path))


@pytest.mark.parametrize(
    "out, error, errno",
    [
        ("missing/x.lzdx", FileNotFoundError, 2),
        ("folder", IsADirectoryError, 21),
        ("/dev/full", OSError, 28),
    ],
)
def test_a_file_that_cannot_be_written_is_an_oserror_naming_it(tmp_path, out, error, errno):
    (tmp_path / "folder").mkdir()
    path = out if out.startswith("/") else str(tmp_path / out)
    with pytest.raises(error) as raised:
        marlune.record(source_frames(2), path, size=(30, 8))
    assert raised.value.errno == errno
    assert sorted(os.listdir(tmp_path)) == ["folder"]
    assert os.listdir(tmp_path / "folder") == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write any file")
def test_a_read_only_file_is_not_replaced(tmp_path):
    out = tmp_path / "read-only.lzdx"
    out.write_bytes(b"keep")
    out.chmod(0o444)
    with pytest.raises(PermissionError):
        marlune.record(source_frames(2), out, size=(30, 8))
    assert out.read_bytes() == b"keep"
