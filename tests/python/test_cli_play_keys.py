"""`marlune play` as a player, through a pseudo-terminal left as a shell leaves it: keys, the
terminal's modes given back with nothing typed left over, the status line, the shape kept,
pictures byte for byte those of Pelmora.play with --stretch, and names that are not UTF-8."""

import fcntl
import os
import re
import shlex
import signal
import struct
import termios
import time

import pytest

from cli_support import (
    PICTURE_END,
    PtyProcess,
    child_env,
    marlune,
    picture_size,
    pictures,
    recording_of,
    run_in_pty,
    run_viewer_script,
    shown_frames,
)
from pictures import HIDE, SHOW, expected_picture

np = pytest.importorskip("numpy")
cv2 = pytest.importorskip("cv2")

RESTORE = b"\x1b[0m" + SHOW


def frames_of(count, shape, seed):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 256, shape, np.uint8) for _ in range(count)]


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    """300 frames of a 40 x 12 terminal's size: ten seconds of playback."""
    path = tmp_path_factory.mktemp("keys") / "long.lzdx"
    path.write_bytes(recording_of(frames_of(300, (22, 40, 3), 1)))
    return path


def modes(name):
    fd = os.open(name, os.O_RDWR | os.O_NOCTTY)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def start(recording, *options, cols=40, rows=12):
    player = PtyProcess(marlune("play", str(recording), *options), cols, rows, shell_modes=True)
    before = modes(player.terminal_name)
    player.wait_for_output(PICTURE_END, count=3)
    return player, before


@pytest.mark.parametrize("key", [b"q", b"\x1b"], ids=["q", "Esc"])
def test_q_and_esc_quit_giving_the_terminal_back(long_recording, key):
    player, before = start(long_recording)
    assert modes(player.terminal_name) != before  # cbreak meanwhile
    player.type(key)
    done = player.finish(timeout=10)
    assert done.returncode == 0, done.stderr
    assert done.output.startswith(HIDE) and done.output.endswith(RESTORE)
    shown = len(pictures(done.output))
    # (frames dropped on a busy machine are counted too: the pace is tested in test_player_keys)
    summary = rf"marlune play: {shown} frames shown, \d+ dropped \(0:0\d\.\d of 0:10\.0\)\n"
    assert re.fullmatch(summary, done.stderr), done.stderr


@pytest.mark.parametrize("key, code", [(b"\x03", 130), (b"\x1c", 131)], ids=["Ctrl-C", "Ctrl-\\"])
def test_ctrl_c_and_ctrl_backslash_still_stop_it_in_cbreak_mode(long_recording, key, code):
    player, before = start(long_recording)
    player.type(key)
    done = player.finish(timeout=10)
    assert done.returncode == code, done.stderr
    assert done.output.endswith(RESTORE)
    assert done.stderr.startswith("marlune play: ")


def waiting_bytes(terminal: int) -> int:
    return struct.unpack("i", fcntl.ioctl(terminal, termios.FIONREAD, b"\0" * 4))[0]


def test_nothing_typed_during_playback_reaches_the_shell(long_recording):
    player, before = start(long_recording)
    terminal = os.open(player.terminal_name, os.O_RDWR | os.O_NOCTTY)
    try:
        # Typed while the player cannot read it, then stopped: the bytes wait in the input queue.
        player.send_signal(signal.SIGSTOP)
        player.type(b"rm -rf ~\n")
        # The pseudo-terminal hands typed bytes on a moment later: wait until they are queued.
        deadline = time.monotonic() + 10
        while waiting_bytes(terminal) < 9 and time.monotonic() < deadline:
            time.sleep(0.01)
        player.send_signal(signal.SIGTERM)
        player.send_signal(signal.SIGCONT)
        assert player.process.wait(10) == 143
        assert waiting_bytes(terminal) == 0
        assert termios.tcgetattr(terminal) == before
    finally:
        os.close(terminal)
    assert player.finish(timeout=10).output.endswith(RESTORE)


def test_the_status_line_is_the_last_row_clipped_to_the_width(long_recording):
    player, _ = start(long_recording, cols=30, rows=8)
    player.type(b" ")
    player.wait_for_output(b"paused")
    player.type(b"q")
    done = player.finish(timeout=10)
    lines = re.findall(rb"\x1b\[8;1H\x1b\[0m([^\x1b]*)\x1b\[K", done.output)
    assert lines and all(len(line) <= 29 for line in lines)
    # (the number of frames may be known only from the second picture on: "?" until then)
    assert b"0:00.0 / 0:10.0   frame 1 of " in lines  # 29 of 30 columns: one stays free
    assert lines[-1].startswith(b"paused   0:0")
    assert {picture_size(p) for p in pictures(done.output)} == {(30, 7)}

    quiet = run_in_pty(marlune("play", str(long_recording), "--quiet", "--start", "9.9"), 30, 8)
    assert quiet.returncode == 0 and quiet.stderr == ""
    assert b"\x1b[8;1H" not in quiet.output and len(pictures(quiet.output)) >= 1


def test_stretched_pictures_are_those_of_pelmora_play(tmp_path):
    # Frames of the terminal's map size and of another size (a key frame where it changes),
    # difference frames, sharpening: each picture as the module's play draws that frame.
    frames = (
        frames_of(8, (22, 40, 3), 2) + frames_of(8, (9, 25, 3), 3) + frames_of(4, (22, 40, 3), 4)
    )
    recording = tmp_path / "clip.lzdx"
    recording.write_bytes(recording_of(frames))
    played = run_viewer_script(f"Pelmora().play({str(recording)!r}, 0.5)", cols=40, rows=12)
    assert played.returncode == 0, played.stderr
    expected = pictures_in(played.output)
    assert len(expected) == len(frames)

    done = run_in_pty(
        marlune("play", str(recording), "--stretch", "--sharpen", "0.5", "--speed", "0.25"), 40, 12
    )
    assert done.returncode == 0, done.stderr
    shown = shown_frames(done.output)
    assert len(shown) >= len(frames) // 2
    for picture, frame in shown:
        assert picture == expected[frame], frame


def pictures_in(output):
    return re.findall(rb"\x1b\[H(?:(?!\x1b\[H).)*?\x1b\[0m", output, re.S)


@pytest.mark.parametrize(
    "shape", [(10, 40), (5, 20), (22, 11)], ids=["wide", "wide, rescaled", "tall"]
)
def test_the_recordings_shape_is_kept_between_black_bars(tmp_path, shape):
    frame = np.random.default_rng(5).integers(1, 256, shape + (3,), np.uint8)  # no black pixel
    recording = tmp_path / "clip.lzdx"
    recording.write_bytes(recording_of([frame]))
    done = run_in_pty(marlune("play", str(recording)), 40, 12)
    assert done.returncode == 0, done.stderr
    rows, cols = shape
    scale = min(40 / cols, 22 / rows)
    fitted = (round(cols * scale), round(rows * scale))
    canvas = np.zeros((22, 40, 3), np.uint8)
    top, left = (22 - fitted[1]) // 2, (40 - fitted[0]) // 2
    canvas[top : top + fitted[1], left : left + fitted[0]] = cv2.resize(
        frame, fitted, interpolation=cv2.INTER_LINEAR
    )
    assert pictures_in(done.output) == [expected_picture(canvas, 40, 12)]


def test_a_recording_whose_name_is_not_utf8_plays(tmp_path, long_recording):
    name = os.fsdecode(bytes(tmp_path) + b"/clip-\xff\xfe.lzdx")  # as the shell hands it over
    with open(name, "wb") as file:
        file.write(recording_of(frames_of(3, (22, 40, 3), 6)))
    done = run_in_pty(marlune("play", name, "--speed", "0.25"), 40, 12)
    assert done.returncode == 0, done.stderr
    assert len(pictures(done.output)) == 3


def test_a_resize_while_paused_redraws_the_held_frame(long_recording):
    player, _ = start(long_recording)
    player.type(b" ")
    player.wait_for_output(b"paused")
    held = len(pictures(player.output()))
    player.resize(30, 8)
    player.wait_for_output(b"\x1b[8;1H")
    player.type(b"q")
    done = player.finish(timeout=10)
    drawn = pictures(done.output)
    assert len(drawn) == held + 1 and picture_size(drawn[-1]) == (30, 7)
    assert drawn[-1] != drawn[-2]


def test_start_and_loop_and_a_start_past_the_end(long_recording):
    player = PtyProcess(
        marlune("play", str(long_recording), "--start", "0:09.5", "--loop"),
        40,
        12,
        shell_modes=True,
    )
    player.wait_for_output(b"frame 2 of 300")  # round again from the start
    player.type(b"q")
    done = player.finish(timeout=10)
    assert done.returncode == 0, done.stderr
    frames = [int(frame) for frame in re.findall(rb"frame (\d+) of", done.output)]
    assert frames[0] == 285 and frames[frames.index(0) - 1] == 299

    past = run_in_pty(marlune("play", str(long_recording), "--start", "10"), 40, 12)
    assert past.returncode == 1 and past.output == b""
    assert past.stderr == (
        f"marlune: error: {long_recording}: the start lies past the end of the "
        "recording (0:10.0)\n"
    )


@pytest.mark.plain  # runs an interactive shell
def test_ctrl_z_gives_the_terminal_to_the_shell_and_fg_takes_it_back(long_recording):
    shell = PtyProcess(
        ["/bin/bash", "--norc", "--noprofile", "-i"],
        40,
        12,
        env=child_env(PS1="$ "),
        stderr_on_terminal=True,
        shell_modes=True,
    )
    shell.type(" ".join(map(shlex.quote, marlune("play", str(long_recording)))).encode() + b"\n")
    shell.wait_for_output(b"frame 5 of")
    shell.type(b"\x1a")
    shell.wait_for_output(b"Stopped")
    stopped = shell.output()
    assert stopped[: stopped.index(b"Stopped")].rstrip(b"\r\n[1]+ ").endswith(RESTORE)
    time.sleep(1.0)  # stopped: the player's clock stands still meanwhile (30 frames' time)
    shell.type(b"fg\n")
    shell.wait_for_output(HIDE, count=2)
    shell.wait_for_output(PICTURE_END, count=len(pictures(stopped)) + 3)
    shell.type(b"q")
    shell.wait_for_output(b"frames shown")
    shell.type(b"echo status=$?; exit\n")
    done = shell.finish(timeout=10)
    assert b"status=0" in done.output
    dropped = re.search(rb"marlune play: \d+ frames shown, (\d+) dropped", done.output)
    assert int(dropped.group(1)) < 15
