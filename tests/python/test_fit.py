"""Keeping a frame's shape: `marlune.fit_frame` pads with black bars at the frame's own
resolution, and `marlune view` draws videos that way unless told to stretch."""

import fcntl
import math
import os
import pty
import struct
import termios

import pytest

from cli_support import PYTHON, marlune, picture_size, pictures, run_in_pty
from marlune import fit_frame
from marlune.fit import MAX_PADDED_PIXELS, fitted_size
from marlune.terminal import pixel_aspect

cv2 = pytest.importorskip("cv2")
np = pytest.importorskip("numpy")

# (frame width, height, picture columns, display height, pixel aspect) -> padded width, height
SIZES = [
    ((64, 48, 40, 22, 1.0), (87, 48)),  # 4:3 into a wide picture: bars left and right
    ((160, 40, 40, 22, 1.0), (160, 88)),  # 4:1: bars above and below
    ((40, 22, 40, 22, 1.0), (40, 22)),  # the picture's own shape: nothing to add
    ((64, 48, 40, 22, 0.5), (64, 70)),  # pixels twice as tall as wide: the picture is narrow
    ((3, 1000, 80, 46, 1.0), (1739, 1000)),  # a sliver: bars nearly everywhere
]


@pytest.mark.parametrize("arguments, padded", SIZES, ids=[str(s[0]) for s in SIZES])
def test_fitted_size_keeps_the_frame_and_takes_the_pictures_shape(arguments, padded):
    width, height, columns, display_height, aspect = arguments
    assert fitted_size(*arguments) == padded
    assert padded[0] >= width and padded[1] >= height and width in padded or height in padded
    # Shown on the picture, the padded frame's shape is the picture's to within one pixel.
    shape = columns * aspect / display_height
    assert abs(padded[0] / padded[1] - shape) <= shape / min(padded)


def test_fit_frame_centres_the_frame_exactly_between_black_bars():
    rng = np.random.default_rng(5)
    frame = rng.integers(1, 256, (22, 20, 3), np.uint8)
    fitted = fit_frame(frame, 40, 22)
    assert fitted.shape == (22, 40, 3)
    assert (fitted[:, 10:30] == frame).all()
    assert not fitted[:, :10].any() and not fitted[:, 30:].any()

    letterbox = fit_frame(frame, 10, 44)  # a tall picture: bars above and below
    assert letterbox.shape == (88, 20, 3)
    assert (
        (letterbox[33:55] == frame).all() and not letterbox[:33].any() and not letterbox[55:].any()
    )

    same = rng.integers(0, 256, (22, 40, 3), np.uint8)
    assert fit_frame(same, 40, 22) is same  # no copy when there is nothing to add


@pytest.mark.parametrize("aspect", [math.inf, math.nan, 0.0, -1.0, 1 / 9, 9.0])
def test_fit_frame_refuses_an_aspect_no_terminal_has(aspect):
    frame = np.zeros((48, 64, 3), np.uint8)
    with pytest.raises(ValueError, match="pixel_aspect must be between 0.125 and 8"):
        fit_frame(frame, 80, 46, aspect)


# (frame width, height, picture columns, display height): pictures far narrower or taller than
# the frame, whose bars would take gigabytes at the frame's own resolution.
SLIVERS = [(3840, 2160, 1, 398), (2160, 3840, 65535, 2), (1, 20000, 65535, 2)]


@pytest.mark.parametrize("width, height, columns, display_height", SLIVERS)
def test_fit_frame_thins_a_frame_whose_bars_would_be_huge(width, height, columns, display_height):
    frame = np.full((height, width, 3), 200, np.uint8)
    frame[::2, ::2] = 7  # a pattern that shows which pixels are kept
    fitted = fit_frame(frame, columns, display_height)
    assert fitted.shape[0] * fitted.shape[1] <= max(MAX_PADDED_PIXELS, 2 * width * height)
    # The picture's shape is kept, and the frame, thinned, lies whole in the middle.
    shape = columns / display_height
    assert abs(fitted.shape[1] / fitted.shape[0] - shape) <= shape / min(fitted.shape[:2])
    step = -(-height // np.count_nonzero(fitted.any(axis=(1, 2))))
    kept = frame[::step, ::step]
    top, left = (fitted.shape[0] - kept.shape[0]) // 2, (fitted.shape[1] - kept.shape[1]) // 2
    assert (fitted[top : top + kept.shape[0], left : left + kept.shape[1]] == kept).all()
    assert fitted.sum(dtype=np.int64) == kept.sum(dtype=np.int64)


def test_pixel_aspect_comes_from_the_window_pixel_size_when_reported():
    master, slave = pty.openpty()
    try:
        for (rows, cols, width, height), aspect in [
            ((24, 80, 800, 480), 1.0),
            ((24, 80, 640, 768), 0.5),
            ((24, 80, 0, 0), 1.0),
            # nonsense sizes are ignored
            ((24, 80, 65535, 1), 1.0),
            ((24, 80, 1, 65535), 1.0),
        ]:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, width, height))
            assert pixel_aspect(slave) == pytest.approx(aspect)
    finally:
        os.close(master)
        os.close(slave)
    read_end, write_end = os.pipe()  # not a terminal: no size at all
    assert pixel_aspect(read_end) == 1.0
    os.close(read_end)
    os.close(write_end)


def test_view_draws_a_4_3_video_between_bars_unless_stretched(tmp_path):
    video = tmp_path / "square.avi"
    writer = cv2.VideoWriter(str(video), cv2.VideoWriter_fourcc(*"MJPG"), 5.0, (64, 48))  # no drops
    for _ in range(2):
        writer.write(np.full((48, 64, 3), (40, 200, 250), np.uint8))
    writer.release()

    kept = pictures(run_in_pty(marlune("view", str(video)), 40, 12).output)
    stretched = pictures(run_in_pty(marlune("view", "--stretch", str(video)), 40, 12).output)
    assert len(kept) == len(stretched) == 2
    for picture in kept:
        assert picture_size(picture) == (40, 11)
        # 64 x 48 padded to 87 x 48 and drawn on 40 x 22 pixels: 29.4 columns of video, 5.3 of
        # bar on either side; only the column at each bar's edge blends.
        lit = [x for x, cell in enumerate(picture[5]) if max(cell) > 0]
        black = [x for x, cell in enumerate(picture[5]) if max(cell) == 0]
        assert black == [0, 1, 2, 3, 4, 35, 36, 37, 38, 39]
        assert lit == list(range(5, 35))
        assert all(max(cell) == 0 or cell[:3] == picture[5][20][:3] for cell in picture[5][6:34])
    for picture in stretched:
        assert all(max(cell) > 0 for row in picture for cell in row)


# Runs a command under an address-space limit (argv: the limit, then the command).
_LIMITED = (
    "import os, resource, sys\n"
    "resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]),) * 2)\n"
    "os.execv(sys.argv[2], sys.argv[2:])\n"
)


def test_view_ignores_a_window_pixel_size_no_terminal_has(tmp_path):
    """A terminal reporting 65535 x 1 pixels made the bars of a frame 44 GiB."""
    video = tmp_path / "square.avi"
    writer = cv2.VideoWriter(str(video), cv2.VideoWriter_fourcc(*"MJPG"), 5.0, (64, 48))
    for _ in range(2):
        writer.write(np.full((48, 64, 3), (40, 200, 250), np.uint8))
    writer.release()

    plain = pictures(run_in_pty(marlune("view", str(video)), 40, 12).output)
    limited = [PYTHON, "-c", _LIMITED, str(2 << 30), *marlune("view", str(video))]
    done = run_in_pty(limited, 40, 12, pixels=(65535, 1))
    assert done.returncode == 0, done.stderr
    assert pictures(done.output) == plain and len(plain) == 2
