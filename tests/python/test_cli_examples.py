"""Each example runs briefly in a pseudo-terminal, draws at its size and restores the screen."""

import pytest

from cli_support import PYTHON, ROOT, picture_size, pictures, run_in_pty
from pictures import HIDE, SHOW

cv2 = pytest.importorskip("cv2")
np = pytest.importorskip("numpy")


@pytest.fixture
def clip(tmp_path):
    path = tmp_path / "clip.avi"
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 5.0, (32, 24))  # no drops
    for shade in range(0, 250, 50):
        writer.write(np.full((24, 32, 3), shade, dtype=np.uint8))
    writer.release()
    return path


# (script, its arguments, pictures it must draw, text its last line must hold)
EXAMPLES = [
    # live_view keeps the 4:3 clip's shape: 32x24 between bars is 66x24 for a 44 x 16 picture.
    ("live_view.py", ["{clip}", "--frames", "3"], 3, "3 frames of 66x24 shown on a 44x9 terminal"),
    ("reaction_diffusion.py", ["--frames", "3"], 3, ""),
    (
        "record_and_replay.py",
        ["--frames", "4", "--keep", "{tmp}/kept.lzdx"],
        8,
        "4 frames (1 key, 3 difference)",
    ),
]


@pytest.mark.parametrize("script, args, count, summary", EXAMPLES, ids=[e[0] for e in EXAMPLES])
def test_example_draws_and_restores(script, args, count, summary, clip, tmp_path):
    args = [a.format(clip=clip, tmp=tmp_path) for a in args]
    done = run_in_pty([PYTHON, str(ROOT / "examples" / script), *args], 44, 9)
    assert done.returncode == 0, done.stderr
    drawn, _, printed = done.output.rpartition(SHOW)
    assert drawn.startswith(HIDE)
    shown = pictures(drawn)
    assert len(shown) == count
    assert {picture_size(p) for p in shown} == {(44, 8)}
    assert summary.encode() in printed
