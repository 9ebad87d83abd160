"""Hostile recordings and paths, seen by the Python caller: a clear exception or a normal end,
no crash, memory that follows the file rather than its headers, no descriptor left open, the
terminal left as the failure's kind says, and nothing complete lost from a recording."""

import json
import os
import re
import struct
import textwrap
import zlib

import numpy as np
import pytest

from child import run_child
from cli_support import run_marlune
from deflate_craft import one_symbol_distance_payload
from pictures import HIDE, SHOW, expected_picture, split_pictures

RECORD = struct.Struct("<BIIiiI")  # kind, term_cols, term_rows, frame_rows, frame_cols, payload_len
TERMINAL = (4, 3)  # 4 x 4 pixels: frames of that size are drawn without rescaling
FRAME = np.arange(48, dtype=np.uint8).reshape(4, 4, 3)
PICTURE = expected_picture(FRAME, *TERMINAL)

# Runs before every case in the child: the outcome of one call as (exception name, text).
HELPERS = """
import os, resource
from marlune_py import Pelmora

def descriptors():
    return sorted(os.listdir("/proc/self/fd"))

def outcome(call, *args):
    try:
        return ("returned", repr(call(*args)))
    except BaseException as error:  # the internal fault derives from BaseException
        return (type(error).__name__, str(error))

def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
"""


def record(payload, rows=4, cols=4, kind=0, payload_len=None):
    length = len(payload) if payload_len is None else payload_len
    return RECORD.pack(kind, TERMINAL[0], TERMINAL[1], rows, cols, length) + payload


KEY = record(zlib.compress(FRAME.tobytes(), 6))
SIX_BYTES = zlib.compress(bytes(range(6)), 6)
FAULT = "InternalFault"
CUT = "Truncated recording: the file ends inside a frame record"
SUFFIX = r" \(code: StsError, -2\)$"


def run(*pieces, terminal=TERMINAL):
    """Runs the helpers and the pieces of code (each dedented on its own) on a small terminal."""
    result = run_child(HELPERS + "".join(map(textwrap.dedent, pieces)), terminal=terminal)
    assert result.returncode == 0, result.stderr
    return result


# name, file content (None: the path is given as is), outcome name, message pattern, pictures
# drawn before the end, whether the terminal saw the hide sequence
PLAY_CASES = [
    (
        "payload_len 0xFFFFFFFF",
        b"LZDX" + KEY + record(b"\x78\x9c\x01", payload_len=0xFFFFFFFF),
        FAULT,
        f"^{CUT}$",
        1,
        True,
    ),
    (
        "65535 x 65535 from a 6-byte content",
        b"LZDX" + record(SIX_BYTES, rows=65535, cols=65535),
        FAULT,
        r"^frame payload inflates to 6 bytes, fewer than the 12884508675 "
        r"that 65535 x 65535 pixels need$",
        0,
        True,
    ),
    (
        "negative rows",
        b"LZDX" + record(SIX_BYTES, rows=-1, cols=2),
        "RuntimeError",
        r"\(-215:Assertion failed\)(.|\n)* \(code: StsAssert, -215\)$",
        0,
        True,
    ),
    (
        "damaged checksum",
        b"LZDX" + KEY[:-1] + bytes([KEY[-1] ^ 1]),
        FAULT,
        "^corrupt deflate stream$",
        0,
        True,
    ),
    (
        "difference frame first",
        b"LZDX" + record(zlib.compress(FRAME.tobytes()), kind=1),
        FAULT,
        "^The recording starts with a difference frame$",
        0,
        True,
    ),
    (
        "a directory",
        None,
        FAULT,
        r"^Cannot read the recording: Is a directory \(os error 21\)$",
        0,
        False,
    ),
    (
        "a NUL in the path",
        "clip\0.lzdx",
        "RuntimeError",
        "^file name contained an unexpected NUL byte" + SUFFIX,
        0,
        False,
    ),
    ("not UTF-8", "clip\udcff.lzdx", "UnicodeEncodeError", "surrogates not allowed", 0, False),
    ("a device of zeros", "/dev/zero", "RuntimeError", "^Invalid Format" + SUFFIX, 0, False),
]


@pytest.mark.parametrize(
    "name, content, exception, message, pictures, hidden",
    PLAY_CASES,
    ids=[case[0] for case in PLAY_CASES],
)
def test_play_of_a_hostile_file(tmp_path, name, content, exception, message, pictures, hidden):
    if isinstance(content, bytes):
        path = tmp_path / "clip.lzdx"
        path.write_bytes(content)
        path = str(path)
    else:
        path = str(tmp_path) if content is None else content
    result = run(
        f"""
        viewer = Pelmora()
        before, peak = descriptors(), peak_kib()
        report(outcome(viewer.play, {path!r}, 0.0))
        report((descriptors() == before, peak_kib() - peak))
        viewer.show_cursor()  # the viewer still takes calls; this restores the terminal
        """
    )
    (kind, text), (same_descriptors, growth_kib) = result.reports
    assert kind == exception and re.search(message, text), (kind, text)
    assert same_descriptors
    assert growth_kib < 32 * 1024
    expected = (HIDE if hidden else b"") + PICTURE * pictures + SHOW
    assert result.output == expected
    if kind == FAULT:
        assert b"marlune_py: internal fault at src/" in result.stderr


def test_content_far_beyond_the_frame_plays_within_bounded_memory(tmp_path):
    # The frame's 48 bytes followed by 64 MiB of zeros, then an ordinary key frame.
    bomb = zlib.compress(FRAME.tobytes() + bytes(64 << 20), 6)
    path = tmp_path / "bomb.lzdx"
    path.write_bytes(b"LZDX" + record(bomb) + KEY)
    result = run(
        f"""
        viewer = Pelmora()
        before, peak = descriptors(), peak_kib()
        report(outcome(viewer.play, {str(path)!r}, 0.0))
        report((descriptors() == before, peak_kib() - peak))
        """
    )
    assert result.reports[0] == ("returned", "None")
    same_descriptors, growth_kib = result.reports[1]
    assert same_descriptors and growth_kib < 32 * 1024  # the content is 64 MiB
    assert result.output == HIDE + PICTURE * 2 + SHOW


def unwritable_path(tmp_path):
    """A path that cannot be opened for writing, or None when this user can write anywhere."""
    locked = tmp_path / "locked.lzdx"
    locked.write_bytes(b"")
    locked.chmod(0o444)
    for candidate in (locked, "/sys/kernel/notes", "/proc/version"):
        try:
            os.close(os.open(candidate, os.O_WRONLY))
        except OSError:
            return str(candidate)
    return None


def test_start_recording_refuses_bad_paths_and_keeps_the_open_recording(tmp_path):
    unwritable = unwritable_path(tmp_path)
    cases = [
        (str(tmp_path), "OSError", "Is a directory (os error 21)"),
        (
            "clip\udcff.lzdx",
            "UnicodeEncodeError",
            "'utf-8' codec can't encode character '\\udcff' in position 4: "
            "surrogates not allowed",
        ),
        (
            str(tmp_path / "missing" / "clip.lzdx"),
            "OSError",
            "No such file or directory (os error 2)",
        ),
    ]
    if unwritable is not None:
        cases.append((unwritable, "OSError", "Permission denied (os error 13)"))
    take = tmp_path / "take.lzdx"
    result = run(
        f"""
        viewer = Pelmora()
        viewer.start_recording({str(take)!r})
        viewer.render({FRAME.tobytes()!r}, 4, 4)
        before = descriptors()
        for path, _, _ in {cases!r}:
            report(outcome(viewer.start_recording, path))
        report(descriptors() == before)
        viewer.render({FRAME.tobytes()!r}, 4, 4)
        viewer.stop_recording()
        """
    )
    *outcomes, same_descriptors = result.reports
    assert outcomes == [(kind, message) for _, kind, message in cases]
    assert same_descriptors
    # The recording kept running: a key frame, then a difference frame against it.
    data = take.read_bytes()
    first = RECORD.unpack_from(data, 4)
    second = RECORD.unpack_from(data, 4 + RECORD.size + first[5])
    assert (first[0], second[0]) == (0, 1)
    assert len(data) == 4 + 2 * RECORD.size + first[5] + second[5]


NOISE_FRAMES = """
import random
generator = random.Random(5)
def noise(pixels=16):  # incompressible: every record is about as long as its frame
    return generator.randbytes(pixels * 3)
"""


def test_recording_to_a_full_device_faults_once_and_closes(tmp_path):
    result = run(
        NOISE_FRAMES,
        """
        viewer = Pelmora()
        before = descriptors()
        viewer.start_recording("/dev/full")
        outcomes = [outcome(viewer.render, noise(), 4, 4) for _ in range(200)]
        fault = next(i for i, o in enumerate(outcomes) if o[0] != "returned")
        report((fault, outcomes[fault]))
        report(all(o == ("returned", "None") for o in outcomes[fault + 1:]))  # no longer recording
        report((outcome(viewer.stop_recording), descriptors() == before))
        """,
    )
    (fault, (kind, message)), rest_drawn, (stopped, same_descriptors) = result.reports
    assert (kind, message) == (
        FAULT,
        "Failed to write the recording: No space left on device (os error 28)",
    )
    assert fault > 0  # the buffer held the first records
    assert rest_drawn and stopped == ("returned", "None") and same_descriptors
    assert len(split_pictures(result.output)) == 200  # every frame was drawn, the faulting one too


def test_a_recording_cut_short_by_a_size_limit_keeps_every_complete_record(tmp_path):
    # The same frames are recorded twice: with the file size limited, and without. The limited file
    # must be the longest run of whole records of the other that fits under the limit. On 40 x 21
    # cells a record is about 4.8 KB, so records end inside and across the 8192-byte buffer.
    limited, whole = tmp_path / "limited.lzdx", tmp_path / "whole.lzdx"
    limit = 20000
    result = run(
        NOISE_FRAMES,
        f"""
        import signal
        frames = [noise(40 * 40) for _ in range(12)]
        viewer = Pelmora()
        viewer.start_recording({str(whole)!r})
        for frame in frames:
            viewer.render(frame, 40, 40)
        viewer.stop_recording()

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes past the limit fail with EFBIG
        _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, hard))
        viewer.start_recording({str(limited)!r})
        report([o for o in (outcome(viewer.render, frame, 40, 40) for frame in frames)
                if o[0] != "returned"])
        viewer.stop_recording()
        resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
        os.write(1, b"-- played --")
        report(outcome(viewer.play, {str(limited)!r}, 0.0))
        """,
        terminal=(40, 21),
    )
    faults, played = result.reports
    assert faults == [(FAULT, "Failed to write the recording: File too large (os error 27)")]
    data, reference = limited.read_bytes(), whole.read_bytes()
    ends, at = [], 4
    while at < len(reference):
        at += RECORD.size + RECORD.unpack_from(reference, at)[5]
        ends.append(at)
    complete = max(end for end in ends if end <= limit)
    assert data == reference[:complete]
    assert played == ("returned", "None")
    playback = result.output.split(b"-- played --")[1]
    assert playback.startswith(HIDE) and playback.endswith(SHOW)
    assert len(split_pictures(playback[len(HIDE) :])) == ends.index(complete) + 1


COSTLIER = (
    "its transform costs more than that of any frame of a 500x200 terminal "
    "(code: StsBadSize, -201)"
)


@pytest.mark.parametrize(
    "rows, cols, ends",
    [
        (
            1,
            150001,
            (
                "RuntimeError",
                "Cannot sharpen a 150001x1 frame: a side with a prime factor above 4096 takes "
                "too long to transform (code: StsBadSize, -201)",
            ),
        ),
        (
            1,
            150000,
            ("returned", "None"),
        ),  # the same length with small factors: sharpened as always
        (
            4093,
            4093,
            ("RuntimeError", f"Cannot sharpen a 4093x4093 frame: {COSTLIER}"),
        ),  # took minutes
        (1024, 4093, ("RuntimeError", f"Cannot sharpen a 4093x1024 frame: {COSTLIER}")),
        (398, 499, ("returned", "None")),  # the costliest map of a 500 x 200 terminal
    ],
    ids=[
        "a large prime",
        "small factors",
        "4093 square",
        "4093 wide",
        "the costliest terminal map",
    ],
)
def test_sharpened_play_of_a_frame_too_costly_to_transform_ends_at_once(tmp_path, rows, cols, ends):
    # A few hundred bytes (48 KB for the square) hold the zeros of the frame; its size decides, not
    # its content.
    path = tmp_path / "long.lzdx"
    path.write_bytes(b"LZDX" + KEY + record(zlib.compress(bytes(rows * cols * 3), 9), rows, cols))
    result = run(f"report(outcome(Pelmora().play, {str(path)!r}, 0.5))\n")
    assert result.reports == [ends]
    pictures = split_pictures(result.output[len(HIDE) :])
    assert len(pictures) == (1 if ends[0] == "RuntimeError" else 2)


@pytest.mark.parametrize(
    "codeword, info_damage, played",
    [
        (0, None, ("returned", "None")),
        (1, {"record": 1, "problem": "corrupt zlib"}, (FAULT, "corrupt deflate stream")),
    ],
    ids=["the symbol's codeword", "the unused codeword"],
)
def test_play_and_info_agree_on_a_payload_only_libdeflate_would_read(
    tmp_path, codeword, info_damage, played
):
    # The second frame's distance code has one symbol; its unused codeword is damage to zlib
    # ("invalid distance code"), which info reads with, and must be to the player too.
    path = tmp_path / "crafted.lzdx"
    path.write_bytes(b"LZDX" + KEY + record(one_symbol_distance_payload(48, codeword)))
    info = run_marlune("info", "--json", str(path), timeout=60)
    damage = json.loads(info.stdout)["damage"]
    if info_damage is None:
        assert info.returncode == 0 and damage is None, info.stderr
    else:
        assert info.returncode == 1
        assert {key: damage[key] for key in info_damage} == info_damage
        assert "invalid distance code" in damage["detail"]
    result = run(f"report(outcome(Pelmora().play, {str(path)!r}, 0.0))\n")
    assert result.reports == [played]
    assert len(split_pictures(result.output[len(HIDE) :])) == (2 if info_damage is None else 1)
