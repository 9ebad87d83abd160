"""The `marlune` command against hostile input: recordings that make huge pictures, frame rates
a format cannot hold, outputs that are links, devices, FIFOs or the recording itself, names
that are not UTF-8, FIFOs to read and plain messages for everyday mistakes.

Each case ends in one line "marlune: error: ..." (exit 1, or 2 for bad arguments) or in a
complete output; never in a traceback, a crash, a lost file or memory out of proportion."""

import json
import os
import resource
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import zlib
from pathlib import Path

import pytest

from cli_support import child_env, marlune

RECORD = struct.Struct("<BIIiiI")
KEY, DIFFERENCE = 0, 1
# The address-space limit of the bombs' runs: today's exports of them climbed to gigabytes.
MEMORY_LIMIT = 1 << 30
# A name that is not UTF-8 (Latin-1 "é"), as a file name on the command line may be.
NOT_UTF8 = os.fsdecode(b"caf\xe9")


def recording(*frames) -> bytes:
    """An LZDX file of `frames`, each (cols, rows) for a grey key frame or (cols, rows, kind,
    content)."""
    data = bytearray(b"LZDX")
    for cols, rows, kind, content in (f if len(f) == 4 else (*f, KEY, None) for f in frames):
        payload = zlib.compress(bytes([90]) * (cols * rows * 3) if content is None else content, 9)
        data += RECORD.pack(kind, cols, (rows + 2) // 2, rows, cols, len(payload)) + payload
    return bytes(data)


def gradient(cols: int, rows: int, shift: int = 0) -> bytes:
    return bytes(
        (x * 7 + y * 3 + c * 50 + shift) % 256
        for y in range(rows)
        for x in range(cols)
        for c in range(3)
    )


# A small sound recording: three frames of 12 x 6 map pixels, each different.
SMALL = recording(*[(12, 6, KEY, gradient(12, 6, shift)) for shift in (0, 40, 80)])


def run(*args, cwd=None, limit_memory=False, preexec_fn=None):
    """The command with a standard output that refuses what is not UTF-8 (as in a UTF-8 locale
    other than C.UTF-8), optionally under MEMORY_LIMIT; standard output and error as bytes."""

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))

    return subprocess.run(
        marlune(*map(str, args)),
        cwd=cwd,
        env=child_env(PYTHONIOENCODING="utf-8:strict"),
        capture_output=True,
        timeout=120,
        stdin=subprocess.DEVNULL,
        preexec_fn=limit if limit_memory else preexec_fn,
    )


def one_error_line(done, code=1) -> str:
    """The single line the command printed on standard error, after checking it failed plainly."""
    assert done.returncode == code, done.stderr
    text = done.stderr.decode()
    assert "Traceback" not in text
    lines = text.splitlines()
    if code == 2:  # the usage first
        assert lines[0].startswith("usage: "), text
    else:
        assert len(lines) == 1, text
    return lines[-1]


def leftovers(folder: Path) -> list[str]:
    """Temporary files an export left behind (hidden files, such as .out.gif.1a2b.part)."""
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


# MP4 cases run only in the plain run: OpenCV tries its other video backends on a file FFmpeg
# cannot read, and what they leak cannot be told apart from the module's by the sanitizer.
def plain_for_mp4(*names):
    return [
        pytest.param(name, marks=pytest.mark.plain) if ".mp4" in name else name for name in names
    ]


# ---- Picture-size bombs: one rule, checked before anything of that size is allocated ------

THOUSANDS_OF_TINY_FRAMES = recording((2, 2), *[(2, 2, DIFFERENCE, bytes(12))] * 3000)

# (case, recording, output, options, exit code, the end of the message or of the summary)
BOMBS = [
    (
        "1x40000 then 40000x1",
        recording((1, 40000), (40000, 1)),
        "out.png",
        [],
        1,
        "a PNG of 40000x40000 pixels would take about 56458 MiB of memory to write, more than the "
        "256 MiB an export may take; the recording's frames make a canvas of 40000x40000 map "
        "pixels, too large for a PNG at any scale",
    ),
    (
        "200000x1 at the default scale, as GIF",
        recording((200000, 1)),
        "out.gif",
        [],
        1,
        "a GIF is at most 65535 pixels wide and high, and this one would be 200000x1; the "
        "recording's frames make a canvas of 200000x1 map pixels, too large for a GIF at any "
        "scale",
    ),
    (
        "200000x1 at the default scale, as MP4",
        recording((200000, 1)),
        "out.mp4",
        [],
        1,
        "an MP4 is at most 16384 pixels wide and high, and this one would be 200000x1; the "
        "recording's frames make a canvas of 200000x1 map pixels, too large for an MP4 at any "
        "scale",
    ),
    (
        "200000x1 at the default scale, as PNG",
        recording((200000, 1)),
        "out.png",
        [],
        0,
        "out.png: frame 0 (200000x1 pixels, scale 1)",
    ),
    # A GIF holds no frame but the one it writes: the frames cost time, not memory.
    (
        "thousands of tiny frames to GIF",
        THOUSANDS_OF_TINY_FRAMES,
        "out.gif",
        [],
        0,
        "out.gif: 3001 frames in 1 image, 100.03 s at 30 fps (800x800 pixels, scale 400)",
    ),
    (
        "--scale 100000",
        SMALL,
        "out.png",
        ["--scale", "100000"],
        1,
        "a PNG of 1200000x600000 pixels would take about 3433228 MiB of memory to write, more than "
        "the 256 MiB an export may take; use --scale 863 or less",
    ),
    (
        "--scale 100000 to MP4",
        SMALL,
        "out.mp4",
        ["--scale", "100000"],
        1,
        "an MP4 is at most 16384 pixels wide and high, and this one would be 1200000x600000; use "
        "--scale 122 or less",
    ),
]


@pytest.mark.parametrize(
    "data, out, options, code, text", [case[1:] for case in BOMBS], ids=[case[0] for case in BOMBS]
)
def test_picture_size_bombs_are_refused_before_allocating(tmp_path, data, out, options, code, text):
    (tmp_path / "bomb.lzdx").write_bytes(data)
    done = run("export", "bomb.lzdx", out, *options, cwd=tmp_path, limit_memory=True)
    if code == 0:
        assert done.returncode == 0, done.stderr
        assert done.stdout.decode().rstrip("\n").endswith(text)
        return
    assert one_error_line(done) == f"marlune: error: '{out}': {text}"
    assert not (tmp_path / out).exists() and not leftovers(tmp_path)


@pytest.mark.plain  # writes an MP4: see plain_for_mp4
def test_the_largest_scale_offered_is_exported(tmp_path):
    (tmp_path / "small.lzdx").write_bytes(SMALL)
    done = run("export", "small.lzdx", "out.mp4", "--scale", "100000", cwd=tmp_path)
    scale = one_error_line(done).split("--scale ")[1].split()[0]
    assert (
        run("export", "small.lzdx", "out.mp4", "--scale", int(scale) + 1, cwd=tmp_path).returncode
        == 1
    )
    assert run("export", "small.lzdx", "out.mp4", "--scale", scale, cwd=tmp_path).returncode == 0


# ---- Frame rates a format cannot hold ------------------------------------------------------

# (output, --fps, recording, exit code, message or None for success)
FRAME_RATES = [
    # A GIF takes any rate: a frame longer than its 655.35 s goes on in empty images.
    ("out.gif", "0.001", SMALL, 0, None),
    (
        "out.mp4",
        "0.001",
        SMALL,
        2,
        "marlune export: error: 'out.mp4': --fps 0.001 is too slow for "
        "an MP4: OpenCV writes frame rates above 0.001",
    ),
    ("out.mp4", "0.0011", SMALL, 0, None),
    ("out.html", "0.001", SMALL, 0, None),
    # Identical frames in a row are one image of a GIF, shown as long as all of them.
    ("out.gif", "1", recording((800, 2), *[(800, 2, DIFFERENCE, bytes(4800))] * 700), 0, None),
]


@pytest.mark.parametrize(
    "out, fps, data, code, message",
    [
        pytest.param(
            *case,
            id=f"{case[0]} at {case[1]}",
            marks=[pytest.mark.plain] if case[0].endswith(".mp4") and case[3] == 0 else [],
        )
        for case in FRAME_RATES
    ],
)
def test_frame_rates_a_format_cannot_hold_are_refused(tmp_path, out, fps, data, code, message):
    (tmp_path / "in.lzdx").write_bytes(data)
    done = run("export", "in.lzdx", out, "--fps", fps, cwd=tmp_path)
    if message is None:
        assert done.returncode == 0, done.stderr
        assert (tmp_path / out).stat().st_size > 0
        return
    assert one_error_line(done, code) == message
    assert not (tmp_path / out).exists() and not leftovers(tmp_path)


# ---- Where the output goes: one rule for every format --------------------------------------

FORMATS = plain_for_mp4("out.mp4", "out.gif", "out.png", "out.html")


@pytest.mark.parametrize("out", FORMATS)
def test_an_existing_output_is_replaced_only_when_the_new_one_is_complete(tmp_path, out):
    (tmp_path / "in.lzdx").write_bytes(SMALL)
    target = tmp_path / out
    target.write_bytes(b"the old export")
    target.chmod(0o640)

    # A file size limit stops the new one half-way: the old one stays, nothing is left over.
    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (300, 300))

    message = one_error_line(run("export", "in.lzdx", out, cwd=tmp_path, preexec_fn=small_files))
    assert message == (
        f"marlune: error: '{out}': the video OpenCV wrote is incomplete (0 of 3 "
        f"frames read back): see whether '{tempfile.gettempdir()}' has room"
        if out.endswith(".mp4")
        else f"marlune: error: cannot write '{out}': File too large"
    )
    assert target.read_bytes() == b"the old export" and not leftovers(tmp_path)

    done = run("export", "in.lzdx", out, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, b"")  # no backend warnings either
    assert target.read_bytes() != b"the old export"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640 and not leftovers(tmp_path)


@pytest.mark.parametrize("out", FORMATS)
def test_a_full_device_is_written_in_place_and_fails(tmp_path, out):
    (tmp_path / "in.lzdx").write_bytes(SMALL)
    (tmp_path / out).symlink_to("/dev/full")
    done = run("export", "in.lzdx", out, cwd=tmp_path)
    assert one_error_line(done) == f"marlune: error: cannot write '{out}': No space left on device"
    assert os.readlink(tmp_path / out) == "/dev/full" and not leftovers(tmp_path)


# Where each format's file shows what it is.
SIGNATURES = {
    "out.mp4": (4, b"ftyp"),
    "out.gif": (0, b"GIF89a"),
    "out.png": (0, b"\x89PNG"),
    "out.html": (0, b"<!DOCTYPE html>"),
}


@pytest.mark.parametrize("out", FORMATS)
def test_a_fifo_is_written_in_place(tmp_path, out):
    (tmp_path / "in.lzdx").write_bytes(SMALL)
    os.mkfifo(tmp_path / out)
    read = []
    reader = threading.Thread(target=lambda: read.append((tmp_path / out).read_bytes()))
    reader.start()
    done = run("export", "in.lzdx", out, cwd=tmp_path)
    reader.join(60)
    assert done.returncode == 0, done.stderr
    offset, signature = SIGNATURES[out]
    assert read[0][offset : offset + len(signature)] == signature
    assert stat.S_ISFIFO((tmp_path / out).lstat().st_mode)


def test_a_link_to_standard_output_gets_the_file_alone(tmp_path):
    (tmp_path / "in.lzdx").write_bytes(SMALL)
    (tmp_path / "out.gif").symlink_to("/dev/stdout")
    done = run("export", "in.lzdx", "out.gif", cwd=tmp_path)  # standard output: a pipe
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(b"GIF89a") and done.stdout.endswith(b";")  # the trailer
    assert done.stderr.startswith(b"out.gif: 3 frames")


def test_a_link_named_as_output_stays_a_link(tmp_path):
    (tmp_path / "in.lzdx").write_bytes(SMALL)
    (tmp_path / "real.png").write_bytes(b"old")
    (tmp_path / "out.png").symlink_to("real.png")
    assert run("export", "in.lzdx", "out.png", cwd=tmp_path).returncode == 0
    assert os.readlink(tmp_path / "out.png") == "real.png"
    assert (tmp_path / "real.png").read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize("link", ["symlink", "hard link"])
@pytest.mark.parametrize("out", FORMATS)
def test_the_recording_itself_is_refused_as_output(tmp_path, link, out):
    (tmp_path / "in.lzdx").write_bytes(SMALL)
    if link == "symlink":
        (tmp_path / out).symlink_to("in.lzdx")
    else:
        os.link(tmp_path / "in.lzdx", tmp_path / out)
    done = run("export", "in.lzdx", out, cwd=tmp_path)
    assert one_error_line(done, 2) == (
        f"marlune export: error: '{out}' is the recording "
        "'in.lzdx' itself: choose another name for the export"
    )
    assert (tmp_path / "in.lzdx").read_bytes() == SMALL


@pytest.mark.parametrize("planted", ["symbolic link", "FIFO"])
def test_a_directory_export_never_writes_through_what_is_planted_at_a_frame_name(tmp_path, planted):
    (tmp_path / "in.lzdx").write_bytes(SMALL)
    (tmp_path / "frames").mkdir()
    (tmp_path / "precious").write_bytes(b"outside the folder")
    trap = tmp_path / "frames" / "frame-000001.png"
    if planted == "FIFO":
        os.mkfifo(trap)
    else:
        trap.symlink_to(tmp_path / "precious")
    done = run("export", "in.lzdx", "frames", cwd=tmp_path)  # a FIFO written would never end
    reason = (
        "it is a symbolic link, which is never replaced; remove it first"
        if planted != "FIFO"
        else "it is not a regular file; remove it first"
    )
    assert (
        one_error_line(done) == f"marlune: error: cannot write 'frames/frame-000001.png': {reason}"
    )
    assert (tmp_path / "precious").read_bytes() == b"outside the folder"
    assert sorted(os.listdir(tmp_path / "frames")) == ["frame-000000.png", "frame-000001.png"]


# ---- Names of any bytes and any length -----------------------------------------------------


def test_a_name_of_the_longest_length_is_written(tmp_path):
    (tmp_path / "in.lzdx").write_bytes(SMALL)
    out = "é" * 125 + ".gif"  # 254 bytes: the temporary name beside it must still fit
    done = run("export", "in.lzdx", out, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / out).read_bytes().startswith(b"GIF89a") and not leftovers(tmp_path)


@pytest.mark.parametrize("out", FORMATS + ["frames"])
def test_any_bytes_in_names(tmp_path, out):
    recording_name = NOT_UTF8 + ".lzdx"
    (tmp_path / recording_name).write_bytes(SMALL)
    out = out.replace("out", NOT_UTF8) if out != "frames" else NOT_UTF8
    if out == NOT_UTF8:
        (tmp_path / out).mkdir()
    done = run("export", recording_name, out, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().startswith("caf\\xe9")  # shown, never a UnicodeEncodeError
    written = tmp_path / out
    assert any(written.iterdir()) if written.is_dir() else written.stat().st_size > 0
    if out.endswith(".html"):
        assert "<title>caf\\xe9.lzdx</title>" in written.read_text(encoding="utf-8")


def test_info_shows_any_bytes_in_names(tmp_path):
    (tmp_path / (NOT_UTF8 + ".lzdx")).write_bytes(SMALL)
    info = run("info", NOT_UTF8 + ".lzdx", cwd=tmp_path)
    assert info.returncode == 0, info.stderr
    assert info.stdout.startswith(b"file:           caf\\xe9.lzdx (")
    report = json.loads(run("info", "--json", NOT_UTF8 + ".lzdx", cwd=tmp_path).stdout)
    assert os.fsencode(report["file"]) == b"caf\xe9.lzdx" and report["frames"] == 3


# ---- FIFOs and other streams ---------------------------------------------------------------


def feed_fifo(path: Path, data: bytes) -> threading.Thread:
    """Writes `data` into the FIFO at `path` once a reader opens it (a reader that leaves early
    is no error)."""

    def write():
        try:
            with open(path, "wb") as fifo:
                fifo.write(data)
        except BrokenPipeError:
            pass

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return writer


CUT_AND_DAMAGED = {
    "sound": SMALL,
    "cut inside a payload": SMALL[: len(SMALL) - 30],
    "cut inside a header": SMALL[: 4 + 10],
    "checksum wrong": SMALL[:-1] + bytes([SMALL[-1] ^ 1]),
    # The file's size names the cut first; a stream must read on past the zlib error to agree.
    "corrupt, then cut": SMALL[:-60] + bytes([SMALL[-60] ^ 0xFF]) + SMALL[-59:-30],
}


@pytest.mark.parametrize("data", CUT_AND_DAMAGED.values(), ids=CUT_AND_DAMAGED.keys())
def test_info_reads_a_fifo_to_its_end_as_it_reads_the_file(tmp_path, data):
    (tmp_path / "file.lzdx").write_bytes(data)
    os.mkfifo(tmp_path / "fifo.lzdx")
    writer = feed_fifo(tmp_path / "fifo.lzdx", data)
    from_fifo = run("info", "--json", "fifo.lzdx", cwd=tmp_path)
    writer.join(60)
    from_file = run("info", "--json", "file.lzdx", cwd=tmp_path)
    assert from_fifo.returncode == from_file.returncode
    fifo_report, file_report = json.loads(from_fifo.stdout), json.loads(from_file.stdout)
    if file_report["damage"] is None:  # read to the end: as many bytes as the file has
        assert fifo_report["file_bytes"] == len(data)
    for report in (fifo_report, file_report):
        del report["file"], report["file_bytes"]
    assert fifo_report == file_report


@pytest.mark.parametrize("command", ["export", "play"])
def test_a_fifo_that_would_be_read_twice_is_refused(tmp_path, command):
    os.mkfifo(tmp_path / "fifo.lzdx")
    args = ["export", "fifo.lzdx", "out.gif"] if command == "export" else ["play", "fifo.lzdx"]
    done = run(*args, cwd=tmp_path)  # no writer: it must not wait for one
    assert one_error_line(done) == (
        f"marlune: error: 'fifo.lzdx' is a FIFO or pipe, which can be read only once, and "
        f"{command} reads a recording twice: save it to a file first"
    )
    assert os.listdir(tmp_path) == ["fifo.lzdx"]


# ---- Plain messages ------------------------------------------------------------------------


def video_file(folder: Path) -> Path:
    cv2 = pytest.importorskip("cv2")
    np = pytest.importorskip("numpy")
    path = folder / "clip.avi"
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 5.0, (32, 24))
    writer.write(np.zeros((24, 32, 3), np.uint8))
    writer.release()
    return path


# (arguments, exit code, the message's last line), run in a folder holding clip.avi,
# small.lzdx and "my small.lzdx"
MESSAGES = [
    (
        ["info", "missing.lzdx"],
        1,
        "marlune: error: cannot open the recording 'missing.lzdx': No such file or directory",
    ),
    (["info", "."], 1, "marlune: error: cannot open the recording '.': Is a directory"),
    (
        ["info", "clip.avi"],
        1,
        "marlune: error: clip.avi: not an LZDX recording: magic at byte "
        "offset 0: bad magic (starts with b'RIFF', not b'LZDX')",
    ),
    (
        ["export", "small.lzdx", "missing/out.gif"],
        1,
        "marlune: error: cannot write 'missing/out.gif': there is no folder 'missing'; create it "
        "first",
    ),
    (
        ["export", "small.lzdx", "clip.avi/out.gif"],
        1,
        "marlune: error: cannot write 'clip.avi/out.gif': 'clip.avi' is not a folder",
    ),
    (
        ["view", "."],
        1,
        "marlune: error: cannot open video '.': it is a directory, not a video file",
    ),
    (
        ["view", "my small.lzdx"],
        1,
        "marlune: error: cannot open video 'my small.lzdx': it is an "
        "LZDX recording: play it with `marlune play 'my small.lzdx'`",
    ),
    (
        ["info", "small.lzdx", "--frames"],
        2,
        "marlune info: error: unrecognized arguments: --frames",
    ),
    (
        ["export", "small.lzdx", "out.gif", "--loop"],
        2,
        "marlune export: error: unrecognized arguments: --loop",
    ),
]


@pytest.mark.parametrize("args, code, message", MESSAGES, ids=[" ".join(m[0]) for m in MESSAGES])
def test_everyday_mistakes_get_one_plain_line(tmp_path, args, code, message):
    video_file(tmp_path)
    (tmp_path / "small.lzdx").write_bytes(SMALL)
    (tmp_path / "my small.lzdx").write_bytes(SMALL)
    done = run(*args, cwd=tmp_path)
    assert one_error_line(done, code) == message
    assert done.stdout == b""  # no report of zeros for what is no recording
    if code == 2:  # the usage shown is the subcommand's
        assert done.stderr.decode().startswith(f"usage: marlune {args[0]} ")
