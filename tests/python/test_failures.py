"""Ordinary failures become RuntimeError / OSError with the failure text; the viewer stays
usable."""

import struct
import zlib

import numpy as np
import pytest

from child import run_child
from marlune_py import Pelmora
from pictures import HIDE, SHOW, expected_picture

OPENCV = r"^OpenCV\(.*\) .*error: "


@pytest.mark.parametrize(
    "args, pattern",
    [
        ((b"", -1, 1), OPENCV + r"\(-215:Assertion failed\)(.|\n)* \(code: StsAssert, -215\)$"),
        (
            (bytes(6), 2, -1),
            OPENCV + r"\(-215:Assertion failed\)(.|\n)* \(code: StsAssert, -215\)$",
        ),
        (
            (b"", 0, 5),
            OPENCV
            + r"\(-215:Assertion failed\) !ssize.empty\(\)(.|\n)* \(code: StsAssert, -215\)$",
        ),
        (
            (b"", 2**31 - 1, 2**31 - 1),
            OPENCV + r"\(-4:Insufficient memory\)(.|\n)* \(code: StsNoMem, -4\)$",
        ),
        # data of the wrong length never reaches past the frame's end, in either direction
        (
            (bytes(5), 2, 1),
            r"^data holds 5 bytes, but a 2x1 frame needs 6 \(code: StsUnmatchedSizes, -209\)$",
        ),
        (
            (bytes(7), 2, 1),
            r"^data holds 7 bytes, but a 2x1 frame needs 6 \(code: StsUnmatchedSizes, -209\)$",
        ),
        (
            ([1, 2, 3], 0, 1),
            r"^data holds 3 bytes, but a 0x1 frame needs 0 \(code: StsUnmatchedSizes, -209\)$",
        ),
    ],
)
def test_render_failures_store_the_size_and_leave_viewer_usable(args, pattern):
    viewer = Pelmora()
    with pytest.raises(RuntimeError) as raised:
        viewer.render(*args)
    assert raised.match(pattern)
    info = viewer.get_mapping_info()
    assert (info["frame_w"], info["frame_h"]) == args[1:]
    with pytest.raises(RuntimeError):  # the viewer takes the next call
        viewer.render(b"", -3, -4)
    assert (viewer.get_mapping_info()["frame_w"], viewer.get_mapping_info()["frame_h"]) == (-3, -4)


def test_play_failure_texts(tmp_path):
    text_file = tmp_path / "notes.txt"
    text_file.write_text("not a recording")
    viewer = Pelmora()
    with pytest.raises(RuntimeError) as raised:
        viewer.play(str(text_file), 0.0)
    assert str(raised.value) == "Invalid Format (code: StsError, -2)"
    with pytest.raises(RuntimeError) as raised:
        viewer.play(str(tmp_path / "missing"), 0.0)
    assert str(raised.value) == "No such file or directory (os error 2) (code: StsError, -2)"


def test_start_recording_failure_is_oserror_with_text_only(tmp_path):
    viewer = Pelmora()
    with pytest.raises(OSError) as raised:
        viewer.start_recording(str(tmp_path / "no" / "such" / "dir.lzdx"))
    assert type(raised.value) is OSError
    assert raised.value.args == ("No such file or directory (os error 2)",)
    assert (raised.value.errno, raised.value.strerror) == (None, None)
    with pytest.raises(OSError, match="unexpected NUL byte"):
        viewer.start_recording("a\0b")


def test_recording_lifecycle_through_the_viewer(tmp_path):
    path = tmp_path / "take.lzdx"
    viewer = Pelmora()
    viewer.start_recording(str(path))
    assert path.read_bytes() == b""
    viewer.stop_recording()
    viewer.stop_recording()
    assert path.read_bytes() == b"LZDX"

    # Reopening the open recording's own file: its buffered bytes must not land in the new one.
    viewer.start_recording(str(path))
    viewer.render(bytes(range(6)), 2, 1)
    viewer.start_recording(str(path))
    viewer.render(bytes(range(6)), 2, 1)
    del viewer
    data = path.read_bytes()
    assert data[:5] == b"LZDX\x00"  # a key frame first
    assert len(data) == 4 + 21 + int.from_bytes(data[21:25], "little")


def frames_of(recording: bytes):
    """(kind, rows, cols, inflated payload) of every record after the magic."""
    assert recording[:4] == b"LZDX"
    records, at = [], 4
    while at < len(recording):
        kind, _, _, rows, cols, length = struct.unpack_from("<BIIiiI", recording, at)
        at += 21 + length
        records.append((kind, rows, cols, zlib.decompress(recording[at - length : at])))
    assert at == len(recording)
    return records


def test_failed_start_and_play_leave_the_open_recording_alone(tmp_path):
    taken, clip = tmp_path / "taken.lzdx", tmp_path / "clip.lzdx"
    # 4 x 4 frames on a 4 x 3 terminal: the character map is the frame itself.
    frames = [bytes((seed * 37 + i * 11) % 256 for i in range(48)) for seed in range(4)]
    result = run_child(
        f"""
        from marlune_py import Pelmora
        frames = {frames!r}
        viewer = Pelmora()
        viewer.start_recording({str(clip)!r})
        viewer.render(frames[3], 4, 4)
        viewer.stop_recording()

        viewer.start_recording({str(taken)!r})
        viewer.render(frames[0], 4, 4)
        try:
            viewer.start_recording({str(tmp_path / "missing" / "x.lzdx")!r})
        except OSError as error:
            report(str(error))
        viewer.render(frames[1], 4, 4)
        viewer.play({str(clip)!r}, 0.0)
        try:
            viewer.render(b"", 0, 4)  # refused while scaling: nothing is recorded
        except RuntimeError:
            report("refused")
        viewer.render(frames[2], 4, 4)
        del viewer
        """,
        terminal=(4, 3),
    )
    assert result.returncode == 0, result.stderr
    assert result.reports == ["No such file or directory (os error 2)", "refused"]
    pixels = [np.frombuffer(frame, np.uint8) for frame in frames]
    # The failed start kept the recording and its last frame, and play neither recorded nor
    # touched it: the chain of differences runs on.
    assert frames_of(taken.read_bytes()) == [
        (0, 4, 4, frames[0]),
        (1, 4, 4, (pixels[0] ^ pixels[1]).tobytes()),
        (1, 4, 4, (pixels[1] ^ pixels[2]).tobytes()),
    ]
    played = HIDE + expected_picture(pixels[3].reshape(4, 4, 3), 4, 3) + SHOW
    assert played in result.output
