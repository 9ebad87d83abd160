"""The process around the module turned hostile: standard output closed or a pipe without a
reader, Ctrl-C in the middle of a playback, and child processes that must not inherit the
module's descriptors."""

import os
import random
import struct

import numpy as np
import pytest

from child import run_child
from pictures import HIDE, SHOW, expected_picture

RECORD = struct.Struct("<BIIiiI")
FRAMES = [np.full((4, 4, 3), 10 * i, np.uint8) for i in range(3)]  # drawn unscaled on 4 x 3 cells

RECORD_THEN_PLAY = """
import os, sys
from marlune_py import Pelmora
def outcome(call, *args):
    try:
        return ("returned", repr(call(*args)))
    except BaseException as error:
        return (type(error).__name__, str(error))
viewer = Pelmora()
{prepare}
before = sorted(os.listdir("/proc/self/fd"))
report([outcome(viewer.start_recording, {path!r})]
       + [outcome(viewer.render, frame, 4, 4) for frame in {frames!r}]
       + [outcome(viewer.stop_recording), outcome(viewer.play, {path!r}, 0.0)])
report(before == sorted(os.listdir("/proc/self/fd")))
"""


def record_then_play(path, prepare, **options):
    frames = [frame.tobytes() for frame in FRAMES]
    source = RECORD_THEN_PLAY.format(prepare=prepare, path=str(path), frames=frames)
    result = run_child(source, **options)
    assert result.returncode == 0, result.stderr
    return result


def record_kinds(data):
    """The kind of every record, checking that the records fill the file exactly."""
    assert data[:4] == b"LZDX"
    kinds, at = [], 4
    while at < len(data):
        kind, *_, length = RECORD.unpack_from(data, at)
        kinds.append(kind)
        at += RECORD.size + length
    assert at == len(data)
    return kinds


def test_closed_standard_output_swallows_pictures_but_never_the_recording(tmp_path):
    # A descriptor opened while 1 is closed would be numbered 1 and get the pictures.
    path = tmp_path / "take.lzdx"
    result = record_then_play(path, "sys.stdout = None\nos.close(1)", terminal=(4, 3))
    outcomes, same_descriptors = result.reports
    assert outcomes == [("returned", "None")] * 6
    assert same_descriptors
    assert record_kinds(path.read_bytes()) == [0, 1, 1]
    assert result.output == b""


def pipe_without_a_reader():
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


def open_for_reading_only():
    return os.open(os.devnull, os.O_RDONLY)


@pytest.mark.parametrize(
    "open_output, error",
    [
        (pipe_without_a_reader, "Broken pipe (os error 32)"),
        # only a closed descriptor discards: this one is open, and every write to it fails
        (open_for_reading_only, "Bad file descriptor (os error 9)"),
    ],
    ids=["pipe without a reader", "open for reading only"],
)
def test_unwritable_standard_output_faults_every_drawing_call_and_records_nothing(
    tmp_path, open_output, error
):
    output = open_output()
    path = tmp_path / "take.lzdx"
    try:
        result = record_then_play(
            path, "sys.stdout = None", terminal=None, stdout=output, env={"PATH": str(tmp_path)}
        )
    finally:
        os.close(output)
    outcomes, same_descriptors = result.reports
    refused = ("InternalFault", f"write to standard output failed: {error}")
    # A frame that could not be drawn is not recorded; the empty recording then plays up to the
    # hide sequence, whose write fails.
    assert outcomes == [
        ("returned", "None"),
        refused,
        refused,
        refused,
        ("returned", "None"),
        refused,
    ]
    assert same_descriptors
    assert path.read_bytes() == b"LZDX"


def test_non_blocking_standard_output_waits_instead_of_failing():
    # Another program on the same terminal may leave it non-blocking; a picture larger than the
    # terminal's buffer then meets a full descriptor.
    result = run_child(
        """
        import fcntl, os, random
        from marlune_py import Pelmora
        viewer = Pelmora()
        frame = random.Random(3).randbytes(120 * 200 * 3)
        fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) | os.O_NONBLOCK)
        report([viewer.render(frame, 200, 120) for _ in range(3)])
        """,
        terminal=(200, 60),
    )
    assert result.returncode == 0, result.stderr
    assert result.reports == [[None] * 3]
    frame = np.frombuffer(random.Random(3).randbytes(120 * 200 * 3), np.uint8).reshape(120, 200, 3)
    assert result.output == expected_picture(frame, 200, 60) * 3


def test_ctrl_c_during_play_takes_effect_when_the_call_returns(tmp_path):
    path = tmp_path / "long.lzdx"
    count = 45  # at least 45 x 33 ms of playback; the interrupt comes after 0.3 s
    frame = FRAMES[1].tobytes()
    result = run_child(
        f"""
        import os, signal, time
        from marlune_py import Pelmora
        viewer = Pelmora()
        viewer.start_recording({str(path)!r})
        for _ in range({count}):
            viewer.render({frame!r}, 4, 4)
        viewer.stop_recording()

        sent_read, sent_write = os.pipe()
        parent = os.getpid()
        if os.fork() == 0:
            time.sleep(0.3)
            os.write(sent_write, repr(time.monotonic()).encode())
            os.kill(parent, signal.SIGINT)
            os._exit(0)
        os.write(1, b"-- play --")
        start = time.monotonic()
        try:
            viewer.play({str(path)!r}, 0.0)
            outcome = "returned without the interrupt"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt after the call"
        end = time.monotonic()
        os.wait()
        report((outcome, start, float(os.read(sent_read, 100)), end))
        """,
        terminal=(4, 3),
    )
    assert result.returncode == 0, result.stderr
    [(outcome, start, sent, end)] = result.reports
    assert outcome == "KeyboardInterrupt after the call"
    assert start < sent < end and end - start >= count * 0.033  # the playback was not cut short
    playback = result.output.split(b"-- play --")[1]
    assert playback == HIDE + expected_picture(FRAMES[1], 4, 3) * count + SHOW


LIST_DESCRIPTORS = (
    'for fd in /proc/$$/fd/*; do /usr/bin/readlink "$fd"; done; true'  # one may vanish
)


def test_children_inherit_no_descriptor_of_the_module(tmp_path):
    # tput is the module's own child; it runs for every size query when there is no terminal.
    recording, played, seen = tmp_path / "open.lzdx", tmp_path / "played.lzdx", tmp_path / "seen"
    (tmp_path / "tput").write_text(
        f'#!/bin/sh\necho "== $1" >> {seen}\n({LIST_DESCRIPTORS}) >> {seen}\necho 4\n'
    )
    (tmp_path / "tput").chmod(0o755)
    result = run_child(
        f"""
        import subprocess
        from marlune_py import Pelmora
        viewer = Pelmora()
        viewer.start_recording({str(played)!r})
        viewer.render({FRAMES[0].tobytes()!r}, 4, 4)
        viewer.stop_recording()
        viewer.start_recording({str(recording)!r})
        viewer.render({FRAMES[1].tobytes()!r}, 4, 4)  # tput runs while the recording is open
        viewer.play({str(played)!r}, 0.0)  # and while the played file is open
        listed = subprocess.run(["/bin/sh", "-c", {LIST_DESCRIPTORS!r}], close_fds=False,
                                capture_output=True, text=True, check=True).stdout
        report(listed)
        viewer.stop_recording()
        """,
        terminal=None,
        env={"PATH": f"{tmp_path}:/usr/bin:/bin"},
    )
    assert result.returncode == 0, result.stderr
    tput_saw = seen.read_text()
    assert tput_saw.count("== lines") == 3  # listed during both renders and the played frame
    for targets in (tput_saw, result.reports[0]):
        assert str(recording) not in targets and str(played) not in targets


BROKEN_FIFO = """
import os, random, signal
from marlune_py import Pelmora
signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # as command-line tools have it
generator = random.Random(5)
def noise():  # incompressible 4 x 4 frames: records of about 70 bytes, buffered at first
    return generator.randbytes(48)
def outcome(call, *args):
    try:
        return ("returned", repr(call(*args)))
    except BaseException as error:
        return (type(error).__name__, str(error))
os.mkfifo({fifo!r})
reader = os.open({fifo!r}, os.O_RDONLY | os.O_NONBLOCK)
viewer = Pelmora()
viewer.start_recording({fifo!r})
os.close(reader)
viewer.render(noise(), 4, 4)
{then}
report("alive")
"""

RETURNED = ("returned", "None")
BROKEN_PIPE = ("InternalFault", "Failed to write the recording: Broken pipe (os error 32)")


@pytest.mark.parametrize(
    "then, reports",
    [
        # the buffer fills and is written: one fault, and the recording is closed
        (
            "report([o for o in (outcome(viewer.render, noise(), 4, 4) for _ in range(200))\n"
            "        if o != ('returned', 'None')])",
            [[BROKEN_PIPE]],
        ),
        # the buffered bytes are written out when the recording ends, whichever way it ends
        ("report(outcome(viewer.stop_recording))", [RETURNED]),
        ("report(outcome(viewer.start_recording, os.devnull))", [RETURNED]),
        ("del viewer", []),
    ],
    ids=["append", "stop", "replacement", "destruction"],
)
def test_recording_into_a_fifo_without_a_reader_never_kills_the_process(tmp_path, then, reports):
    result = run_child(BROKEN_FIFO.format(fifo=str(tmp_path / "fifo"), then=then), terminal=(4, 3))
    assert result.returncode == 0, (result.returncode, result.stderr)
    assert result.reports == reports + ["alive"]


def test_tput_that_never_finishes_gives_the_fallback_size_and_leaves_no_process(tmp_path):
    # No terminal to ask, and a tput that answers but leaves a child holding its output open.
    started = tmp_path / "started"
    (tmp_path / "tput").write_text(f"#!/bin/sh\n/bin/sleep 600 &\necho $! >> {started}\necho 132\n")
    (tmp_path / "tput").chmod(0o755)
    result = run_child(
        """
        import os
        from marlune_py import Pelmora
        info = Pelmora().get_mapping_info()
        report((info["term_w"], info["term_h"]))
        try:
            report(os.waitpid(-1, os.WNOHANG))
        except ChildProcessError:
            report("no child left")
        """,
        terminal=None,
        env={"PATH": str(tmp_path)},
    )
    assert result.returncode == 0, result.stderr
    assert result.reports == [(80, 24), "no child left"]
    for pid in started.read_text().split():
        try:
            with open(f"/proc/{pid}/stat") as stat:
                assert stat.read().rsplit(")", 1)[1].split()[0] == "Z", f"process {pid} still runs"
        except FileNotFoundError:
            pass
