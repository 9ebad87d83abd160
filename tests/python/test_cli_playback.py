"""`marlune play` stops at once on a signal, draws nothing for a file it cannot play, and
reports failures in one plain line."""

import os
import signal
import struct
import subprocess
import time
import zlib

import pytest

from cli_support import PICTURE_END, PtyProcess, child_env, marlune, pictures, run_in_pty
from pictures import HIDE

np = pytest.importorskip("numpy")

RESTORE = b"\x1b[0m\x1b[?1049l\x1b[?25h"
RECORD = struct.Struct("<BIIiiI")  # kind, term_cols, term_rows, frame_rows, frame_cols, payload_len


def lzdx(frames: list[bytes], cols: int = 40, rows: int = 22) -> bytes:
    """A recording of key frames of cols x rows pixels."""
    records = [
        RECORD.pack(0, cols, rows // 2 + 1, rows, cols, len(payload)) + payload
        for payload in (zlib.compress(frame, 1) for frame in frames)
    ]
    return b"LZDX" + b"".join(records)


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    """300 frames: ten seconds of playback at least."""
    rng = np.random.default_rng(3)
    frame = rng.integers(0, 256, (22, 40, 3), np.uint8).tobytes()
    path = tmp_path_factory.mktemp("play") / "long.lzdx"
    path.write_bytes(lzdx([frame] * 300))
    return path


# Ctrl-C and Ctrl-\ reach the terminal's whole foreground process group; SIGTERM and SIGHUP as
# a kill sends them, to the command alone.
STOPS = [
    (signal.SIGINT, 130, True),
    (signal.SIGTERM, 143, False),
    (signal.SIGHUP, 129, False),
    (signal.SIGQUIT, 131, True),
]


@pytest.mark.parametrize("signum, code, to_group", STOPS, ids=[s[0].name for s in STOPS])
def test_play_stops_at_once_and_gives_the_terminal_back(long_recording, signum, code, to_group):
    player = PtyProcess(marlune("play", str(long_recording)), 40, 12)
    player.wait_for_output(PICTURE_END, count=3)
    group = os.getpgid(player.process.pid)
    sent = time.monotonic()
    if to_group:
        os.killpg(group, signum)
    else:
        player.send_signal(signum)
    done = player.finish(timeout=10)
    stopped_after = time.monotonic() - sent
    assert done.returncode == code, done.stderr
    assert stopped_after < 1.0
    assert done.output.startswith(HIDE) and done.output.endswith(RESTORE)
    assert 3 <= len(pictures(done.output)) < 100
    # What was shown is told on the main screen, unless the terminal is gone.
    assert (done.stderr == "") == (signum == signal.SIGHUP)
    assert done.stderr == "" or done.stderr.startswith("marlune play: ")
    with pytest.raises(ProcessLookupError):  # no process of it is left
        os.killpg(group, 0)


def file_cases(tmp_path):
    """(name, path, what the message must say) for files that cannot be played."""
    frame = bytes(40 * 22 * 3)
    good = lzdx([frame])
    (tmp_path / "text.lzdx").write_text("root:x:0:0:root:/root:/bin/bash\n")
    (tmp_path / "cut.lzdx").write_bytes(good[:30])
    (tmp_path / "empty.lzdx").write_bytes(b"")
    (tmp_path / "folder.lzdx").mkdir()
    unreadable = tmp_path / "unreadable.lzdx"
    unreadable.write_bytes(good)
    unreadable.chmod(0)
    cases = [
        (
            "missing",
            tmp_path / "missing.lzdx",
            "cannot open the recording '{}': No such file or directory",
        ),
        ("folder", tmp_path / "folder.lzdx", "cannot open the recording '{}': Is a directory"),
        (
            "text",
            tmp_path / "text.lzdx",
            "{}: not an LZDX recording: magic at byte offset 0: bad magic",
        ),
        (
            "empty",
            tmp_path / "empty.lzdx",
            "{}: not an LZDX recording: magic at byte offset 0: bad magic",
        ),
        (
            "cut first record",
            tmp_path / "cut.lzdx",
            "{}: damaged recording: record 0 at byte offset 4: truncated payload",
        ),
    ]
    if os.geteuid() != 0:  # root reads any file
        cases.append(
            ("unreadable", unreadable, "cannot open the recording '{}': Permission denied")
        )
    return cases


def test_a_file_that_cannot_be_played_draws_nothing(tmp_path):
    for name, path, message in file_cases(tmp_path):
        done = run_in_pty(marlune("play", str(path)), 40, 12)
        assert done.returncode == 1, name
        assert done.output == b"", name  # not a byte: the user's screen stays as it was
        assert done.stderr.startswith(f"marlune: error: {message.format(path)}"), (
            name,
            done.stderr,
        )
        assert done.stderr.count("\n") == 1, (name, done.stderr)


def test_a_failure_during_playback_is_one_plain_line(long_recording, tmp_path):
    cut = tmp_path / "cut.lzdx"
    data = long_recording.read_bytes()
    record = (len(data) - 4) // 300
    cut.write_bytes(data[: 4 + 5 * record + 30])  # five whole records, then a piece
    expected = (
        f"marlune: error: {cut}: playback stopped at a damaged record: record 5 at byte "
        f"offset {4 + 5 * record}: truncated payload"
    )
    done = run_in_pty(marlune("play", str(cut)), 40, 12)
    assert done.returncode == 1
    # The player keeps time and drops frames it is late for (a busy machine), never more than 5.
    assert 1 <= len(pictures(done.output)) <= 5 and done.output.endswith(RESTORE)
    assert done.stderr.startswith(expected) and done.stderr.count("\n") == 1, done.stderr

    verbose = run_in_pty(marlune("play", "--verbose", str(cut)), 40, 12)
    assert verbose.returncode == 1
    # The module's own report and the player's line come first; the command's line is the last.
    *report, last = verbose.stderr.splitlines()
    assert any("internal fault" in line for line in report) and last.startswith(expected)


def test_closed_output_is_one_plain_line(long_recording):
    player = subprocess.Popen(
        marlune("play", "--force", str(long_recording)),
        env=child_env(),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    assert player.stdout.read(100)  # as `marlune play --force FILE | head -c 100`
    player.stdout.close()
    stderr = player.stderr.read().decode()
    assert player.wait(30) == 1
    assert stderr == (
        f"marlune: error: cannot write to standard output (Broken pipe); "
        f"playback of {long_recording} stopped\n"
    )


@pytest.mark.parametrize("command", ["play", "view"])
def test_no_pictures_outside_a_terminal_unless_forced(long_recording, tmp_path, command):
    import cv2

    source = long_recording
    if command == "view":
        source = tmp_path / "clip.avi"
        writer = cv2.VideoWriter(str(source), cv2.VideoWriter_fourcc(*"MJPG"), 30.0, (16, 12))
        for _ in range(3):
            writer.write(np.zeros((12, 16, 3), np.uint8))
        writer.release()
    output = tmp_path / "out"
    with output.open("wb") as stdout:
        refused = subprocess.run(
            marlune(command, str(source)),
            stdout=stdout,
            stderr=subprocess.PIPE,
            text=True,
            env=child_env(),
            start_new_session=True,
            timeout=60,
        )
    assert refused.returncode == 1
    assert refused.stderr == (
        "marlune: error: standard output is not a terminal: pictures would be "
        "written as escape sequences (--force writes them anyway)\n"
    )
    assert output.read_bytes() == b""

    dumb = run_in_pty(marlune(command, str(source)), 40, 12, env=child_env(TERM="dumb"))
    assert dumb.returncode == 1 and dumb.output == b""
    assert 'the terminal type (TERM) is "dumb"' in dumb.stderr

    if command == "view":  # forced: drawn all the same (the recording is long to play)
        with output.open("wb") as stdout:
            forced = subprocess.run(
                marlune(command, "--force", str(source)),
                stdout=stdout,
                stderr=subprocess.PIPE,
                env=child_env(),
                start_new_session=True,
                timeout=60,
            )
        assert forced.returncode == 0, forced.stderr
        assert pictures(output.read_bytes())  # (a frame may be dropped to keep the pace)
