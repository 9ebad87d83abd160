"""`marlune demo`: drawn at the terminal's size, replayed, cleaned up on every way out."""

import signal
import subprocess

import pytest

from cli_support import (
    PtyProcess,
    child_env,
    marlune,
    picture_size,
    pictures,
    run_in_pty,
    shown_frames,
)
from pictures import HIDE, SHOW, display_height

pytest.importorskip("numpy")


@pytest.mark.parametrize("sharpen", ["0", "0.5"])
def test_demo_draws_records_and_replays_at_the_terminal_size(tmp_path, sharpen):
    done = run_in_pty(
        marlune("demo", "--seconds", "0.4", "--sharpen", sharpen),
        50,
        10,
        env=child_env(TMPDIR=str(tmp_path)),
    )
    assert done.returncode == 0, done.stderr
    drawn, _, summary = done.output.rpartition(SHOW)
    assert drawn.startswith(HIDE) and summary.startswith(b"marlune demo: ")
    # The replay follows the live part on the same screen: switching to it again would clear it.
    assert drawn.count(b"\x1b[?1049h") == 1
    # The replay's pictures are followed by a status line that names their frame.
    replay = shown_frames(drawn)
    # The live part: every picture before the first status line but the one it follows.
    live = pictures(drawn[: drawn.index(b"\x1b[10;1H")])[:-1]
    assert len(live) >= 3 and len(replay) > len(live) // 2  # (a busy machine drops late ones)
    assert f"{len(live)} frames drawn".encode() in summary
    shown = live + [pictures(picture)[0] for picture, _ in replay]
    assert {picture_size(p) for p in shown} == {(50, display_height(10) // 2)}
    # Frames are generated at the terminal's size and stored losslessly: unsharpened, the
    # replay is the live part again, cell for cell.
    same = [pictures(picture)[0] == live[frame] for picture, frame in replay]
    assert all(same) if sharpen == "0" else not any(same)
    assert list(tmp_path.iterdir()) == []  # the temporary recording is gone


def test_demo_follows_a_resized_terminal(tmp_path):
    demo = PtyProcess(marlune("demo", "--seconds", "1.5"), 50, 10)
    demo.wait_for_output(b"\x1b[0m", count=2)
    demo.resize(36, 8)
    done = demo.finish()
    assert done.returncode == 0, done.stderr
    sizes = [picture_size(p) for p in pictures(done.output)]
    # Live pictures at both sizes; the replay rescaled to the terminal as it is now.
    assert sizes[0] == (50, display_height(10) // 2)
    assert set(sizes) == {(50, 9), (36, 7)}


def test_demo_runs_with_stdout_not_a_terminal(tmp_path):
    output = tmp_path / "out"
    env = child_env(TMPDIR=str(tmp_path))
    for variable in ("COLUMNS", "LINES"):  # the size query's last resort would read them
        env.pop(variable, None)
    with output.open("wb") as stdout:
        done = subprocess.run(
            marlune("demo", "--seconds", "0.2"),
            stdout=stdout,
            stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            text=False,
            env=env,
            start_new_session=True,
            timeout=60,
        )
    assert done.returncode == 0, done.stderr
    assert (
        done.stderr
        == b"marlune: warning: standard output is not a terminal; the demo draws anyway\n"
    )
    written = output.read_bytes()
    # No terminal anywhere: the viewer falls back to 80 x 24.
    assert {picture_size(p) for p in pictures(written)} == {(80, 23)}
    assert written.startswith(HIDE) and b"marlune demo: " in written.rpartition(SHOW)[2]
    assert [p.name for p in tmp_path.iterdir()] == ["out"]


STOPS = [
    (signal.SIGINT, 130, "live"),
    (signal.SIGTERM, 143, "live"),
    (signal.SIGINT, 130, "replay"),
    (signal.SIGTERM, 143, "replay"),
    (signal.SIGHUP, 129, "replay"),
]


@pytest.mark.parametrize("signum, code, part", STOPS, ids=[f"{s[0].name} {s[2]}" for s in STOPS])
def test_demo_restores_the_terminal_and_cleans_up_on_a_signal(tmp_path, signum, code, part):
    seconds = "30" if part == "live" else "1"
    demo = PtyProcess(
        marlune("demo", "--seconds", seconds), 40, 10, env=child_env(TMPDIR=str(tmp_path))
    )
    demo.wait_for_output(b"\x1b[0m", count=2 if part == "live" else 45)  # past 30 live frames
    demo.send_signal(signum)
    done = demo.finish()
    assert done.returncode == code, done.stderr
    assert done.output.endswith(SHOW)
    assert list(tmp_path.iterdir()) == []
