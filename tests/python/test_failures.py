"""Ordinary failures become RuntimeError / OSError with the failure text; the viewer stays usable."""

import pytest

from marlune_py import Pelmora

OPENCV = r"^OpenCV\(.*\) .*error: "


@pytest.mark.parametrize(
    "args, pattern",
    [
        ((b"", -1, 1), OPENCV + r"\(-215:Assertion failed\)(.|\n)* \(code: StsAssert, -215\)$"),
        ((bytes(6), 2, -1), OPENCV + r"\(-215:Assertion failed\)(.|\n)* \(code: StsAssert, -215\)$"),
        ((b"", 0, 5), OPENCV + r"\(-215:Assertion failed\) !ssize.empty\(\)(.|\n)* \(code: StsAssert, -215\)$"),
        ((b"", 2**31 - 1, 2**31 - 1), OPENCV + r"\(-4:Insufficient memory\)(.|\n)* \(code: StsNoMem, -4\)$"),
        # data of the wrong length never reaches past the frame's end, in either direction
        ((bytes(5), 2, 1), r"^data holds 5 bytes, but a 2x1 frame needs 6 \(code: StsUnmatchedSizes, -209\)$"),
        ((bytes(7), 2, 1), r"^data holds 7 bytes, but a 2x1 frame needs 6 \(code: StsUnmatchedSizes, -209\)$"),
        (([1, 2, 3], 0, 1), r"^data holds 3 bytes, but a 0x1 frame needs 0 \(code: StsUnmatchedSizes, -209\)$"),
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
