"""`marlune play`'s keys and clock: the session run on a simulated clock, its keys typed into a
pseudo-terminal at set times, so that every time is exact. Frame K is due K / 30 s after the
first (divided by the speed), late frames are dropped, and the keys pause, seek, step and
change the speed."""

from pathlib import Path

import pytest

from child import run_child
from cli_support import PYTHON_DIR, recording_of
from marlune.keys import Key, decode
from marlune.player import FRAME_RATE, RecordingSession
from pictures import expected_picture, split_pictures
from simulated import LoggingPlayer, SimulatedTerminal

np = pytest.importorskip("numpy")

RIGHT, LEFT, UP, DOWN = b"\x1b[C", b"\x1b[D", b"\x1b[A", b"\x1b[B"
T = 1 / FRAME_RATE


def run(keys, frames=300, cost=lambda n: 0.0, **options):
    """The session over a stand-in of `frames` frames; (frame, time) of each picture and the
    session."""
    terminal = SimulatedTerminal(keys)
    player = LoggingPlayer(terminal, frames=frames, cost=cost)
    session = RecordingSession(player, terminal, **options)
    try:
        session.run()
    finally:
        terminal.close()
    return player.shown, session


def times(shown):
    return dict(shown)


@pytest.mark.parametrize(
    "data, keys",
    [
        (b" q", [Key.PAUSE, Key.QUIT]),
        (b"\x1b", [Key.QUIT]),  # Esc alone
        (b"\x1b\x1b[C", [Key.QUIT, Key.FORWARD]),
        (RIGHT + LEFT + UP + DOWN, [Key.FORWARD, Key.BACK, Key.FASTER, Key.SLOWER]),
        (b"\x1bOC\x1bOD", [Key.FORWARD, Key.BACK]),  # application cursor mode
        (
            b"+-=,.h?Q",
            [
                Key.FASTER,
                Key.SLOWER,
                Key.FASTER,
                Key.STEP_BACK,
                Key.STEP_FORWARD,
                Key.HELP,
                Key.HELP,
                Key.QUIT,
            ],
        ),
        (b"\x1b[1;5C\x1b[15~x\x1bq\r", []),  # Ctrl-arrow, F5, others, Alt-q
    ],
)
def test_bytes_become_keys(data, keys):
    assert decode(data) == keys


def test_frames_are_due_on_an_absolute_clock_and_the_end_comes_on_time():
    shown, session = run([], frames=90, cost=lambda n: 0.01)
    assert [frame for frame, _ in shown] == list(range(90))
    assert all(at == pytest.approx(frame * T) for frame, at in shown)
    assert session.terminal.elapsed() == pytest.approx(90 * T)  # the last frame held its turn
    assert (session.tally.shown, session.tally.dropped) == (90, 0)


def test_late_frames_are_dropped_and_the_clock_keeps_its_pace():
    # Every third picture takes 2.5 frame times: the frames due meanwhile are dropped.
    shown, session = run([], frames=300, cost=lambda n: 2.5 * T if n % 3 == 0 else 0.0)
    frames = [frame for frame, _ in shown]
    assert session.tally.shown + session.tally.dropped == 300
    assert session.tally.dropped > 50 and frames[-1] >= 298
    # Nothing drifts: a frame is never shown before its time, nor a turn after it.
    assert all(frame * T - 1e-9 <= at < (frame + 1) * T for frame, at in shown)
    assert session.terminal.elapsed() == pytest.approx(300 * T, abs=3 * T)


# Keys come a hundredth of a second after a frame's time, so that no key ties with a frame.


def test_pause_holds_the_picture_and_resuming_goes_on_from_it():
    shown, session = run([(1.01, b" "), (3.01, b" ")], frames=150)
    at = times(shown)
    assert not [frame for frame, t in shown if 1.01 < t < 3.01]  # nothing drawn while paused
    assert max(frame for frame, t in shown if t <= 1.01) == 30
    assert at[31] == pytest.approx(3.01 + T)  # the clock starts again from the held frame
    assert at[149] == pytest.approx(3.01 + 119 * T)
    assert session.tally.dropped == 0


def test_arrows_seek_five_seconds_and_steps_move_one_frame_while_paused():
    keys = [
        (1.01, b" "),
        (1.51, RIGHT),
        (2.01, RIGHT),
        (2.51, LEFT),
        (3.01, b","),
        (3.51, b","),
        (4.01, b"."),
        (4.51, LEFT + LEFT + LEFT),
        (5.01, b"q"),
    ]
    shown, _ = run(keys, frames=600)
    assert [(frame, t) for frame, t in shown if t > 1.01] == [
        (180, 1.51),
        (330, 2.01),
        (180, 2.51),
        (179, 3.01),
        (178, 3.51),
        (179, 4.01),
        (0, 4.51),
    ]


def test_a_seek_while_playing_goes_on_from_the_target_and_stops_at_the_ends():
    keys = [(1.01, RIGHT), (2.01, LEFT * 3), (3.01, RIGHT * 50)]
    shown, session = run(keys, frames=400)
    after = {
        key_time: [f for f, t in shown if key_time <= t < key_time + 2.5 * T]
        for key_time in (1.01, 2.01, 3.01)
    }
    assert after[1.01] == [180, 181, 182]  # 30 + 150, then on the clock from there
    assert after[2.01] == [0, 1, 2]  # 210 - 450, kept at the first frame
    assert after[3.01] == [399]  # the last frame, then the end
    assert session.terminal.elapsed() == pytest.approx(3.01 + T)
    assert session.tally.dropped == 0


def test_speed_keys_double_and_halve_the_pace_within_a_quarter_and_four():
    keys = [(1.01, UP), (2.01, UP + UP + UP), (3.01, DOWN * 6)]
    shown, session = run(keys, frames=2000)

    def intervals(begin, end):
        return {
            round((t2 - t1) / (f2 - f1), 6)
            for (f1, t1), (f2, t2) in zip(shown, shown[1:])
            if begin < t1 and t2 < end
        }

    assert intervals(0, 1.01) == {round(T, 6)}
    assert intervals(1.01, 2.01) == {round(T / 2, 6)}
    assert intervals(2.01, 3.01) == {round(T / 4, 6)}  # 8x asked, 4x given
    assert intervals(3.01, 6.0) == {round(T * 4, 6)}  # a sixty-fourth asked, a quarter given
    assert session.schedule.speed == 0.25


def test_loop_starts_again_at_the_end_and_q_quits():
    shown, _ = run([(2.51, b"q")], frames=30, loop=True)
    frames = [frame for frame, _ in shown]
    assert frames[:31] == list(range(30)) + [0]
    assert [t for frame, t in shown if frame == 0] == pytest.approx([0, 1, 2])


def test_a_resize_while_paused_redraws_the_held_picture():
    terminal = SimulatedTerminal([(1.01, b" "), (3.01, b"q")])
    terminal.resize_at = [(2.01, (30, 9))]
    player = LoggingPlayer(terminal, frames=100)
    RecordingSession(player, terminal).run()
    terminal.close()
    assert player.redrawn == 1
    assert terminal.written[-1].startswith(b"\x1b[9;1H")  # the status on the new last row


SEEK_CHILD = """
import sys
sys.path.insert(0, {tests!r})
sys.path.insert(0, {python!r})
from marlune._native import Player
from marlune.player import RecordingSession
from simulated import LoggingPlayer, SimulatedTerminal

terminal = SimulatedTerminal({keys!r}, size=(40, 12))
player = LoggingPlayer(terminal, Player({path!r}, 0.0, True))
RecordingSession(player, terminal, quiet=True).run()
report(player.shown)
"""


def test_a_seek_draws_the_exact_frame_restored(tmp_path):
    """The real player: after each key, the picture is the sought frame's restored bytes."""
    rng = np.random.default_rng(5)
    frames = [rng.integers(0, 256, (22, 40, 3), np.uint8) for _ in range(400)]
    path = tmp_path / "clip.lzdx"
    path.write_bytes(recording_of(frames))
    keys = [(0.51, b" "), (1.01, RIGHT), (1.51, RIGHT), (2.01, LEFT), (2.51, b","), (3.01, b"q")]
    code = SEEK_CHILD.format(
        tests=str(Path(__file__).parent), python=str(PYTHON_DIR), keys=keys, path=str(path)
    )
    result = run_child(code, terminal=(40, 12))
    assert result.returncode == 0, result.stderr
    (shown,) = result.reports
    sought = [frame for frame, t in shown if t > 0.51]
    assert sought == [165, 315, 165, 164]
    pictures = split_pictures(result.output)
    assert len(pictures) == len(shown)
    for picture, (frame, _) in zip(pictures[-4:], shown[-4:]):
        assert picture == expected_picture(frames[frame], 40, 12), frame
