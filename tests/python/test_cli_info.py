"""`marlune info` on recordings the viewer made, on damaged copies of them and on a bomb."""

import json
import resource
import struct
import subprocess
import zlib

import pytest

from cli_support import child_env, marlune, run_marlune, run_viewer_script
from pictures import display_height

RECORD = struct.Struct("<BIIiiI")

# Terminal sizes (columns, rows) and how many frames are drawn at each: the resize in between
# must start a second key frame.
PLAN = [(40, 12, 3), (30, 8, 2)]


def run_info(path, *options):
    done = run_marlune("info", "--json", *options, str(path), timeout=60)
    return done.returncode, json.loads(done.stdout) if done.stdout else None, done.stderr


def record_offsets(data: bytes) -> list[int]:
    offsets, offset = [], 4
    while offset < len(data):
        offsets.append(offset)
        offset += RECORD.size + RECORD.unpack_from(data, offset)[5]
    return offsets


@pytest.fixture(scope="module")
def recording(tmp_path_factory) -> bytes:
    """A recording the viewer made through a pseudo-terminal, resized once on the way."""
    path = tmp_path_factory.mktemp("info") / "made.lzdx"
    code = f"""
viewer = Pelmora()
viewer.start_recording({str(path)!r})
shade = 0
for cols, rows, count in {PLAN!r}:
    set_window_size(cols, rows)
    for _ in range(count):
        shade += 40
        # 16 x 8 pixels: a gradient that changes every frame
        viewer.render(bytes((shade + i) % 256 for i in range(16 * 8 * 3)), 16, 8)
viewer.stop_recording()
"""
    done = run_viewer_script(code)
    assert done.returncode == 0, done.stderr
    return path.read_bytes()


def test_info_reports_what_the_viewer_recorded(recording, tmp_path):
    path = tmp_path / "made.lzdx"
    path.write_bytes(recording)
    code, report, stderr = run_info(path)
    assert code == 0, stderr
    frames = sum(count for _, _, count in PLAN)
    assert (report["frames"], report["key_frames"], report["difference_frames"]) == (
        frames,
        len(PLAN),
        frames - len(PLAN),
    )
    assert report["frame_sizes"] == [
        {"cols": cols, "rows": display_height(rows), "frames": count} for cols, rows, count in PLAN
    ]
    assert report["terminal_sizes"] == [
        {"cols": cols, "rows": rows, "frames": count} for cols, rows, count in PLAN
    ]
    raw = sum(cols * display_height(rows) * 3 * count for cols, rows, count in PLAN)
    assert report["raw_bytes"] == raw
    assert report["stored_bytes"] == len(recording) - 4
    assert report["compression_ratio"] == pytest.approx(raw / (len(recording) - 4))
    assert report["playing_seconds"] == pytest.approx(frames * 0.033)
    assert report["damage"] is None

    text = run_marlune("info", str(path), timeout=60).stdout
    assert f"frames:         {frames} (2 key, 3 difference)" in text
    assert "frame sizes:    40x22 (3 frames), 30x14 (2 frames)" in text


def _set_field(data: bytes, offset: int, field: int, value: int) -> bytes:
    """Rewrites one fixed field (0 = kind ... 5 = payload_len) of the record at `offset`."""
    fields = list(RECORD.unpack_from(data, offset))
    fields[field] = value
    return data[:offset] + RECORD.pack(*fields) + data[offset + RECORD.size :]


def _payload_end(data: bytes, offset: int) -> int:
    return offset + RECORD.size + RECORD.unpack_from(data, offset)[5]


KIND, FRAME_ROWS, FRAME_COLS = 0, 3, 4

# (case, damage(data, record offsets), expected (problem, record index) or None for sound)
DAMAGE = [
    ("bad magic", lambda d, o: b"LZDY" + d[4:], ("bad magic", -1)),
    ("shorter than the magic", lambda d, o: d[:3], ("bad magic", -1)),
    ("cut inside a header", lambda d, o: d[: o[2] + 10], ("truncated header", 2)),
    ("cut inside a payload", lambda d, o: d[: o[2] - 5], ("truncated payload", 1)),
    ("cut at a record boundary", lambda d, o: d[: o[3]], None),
    (
        "checksum byte flipped",
        lambda d, o: d[: o[1] - 1] + bytes([d[o[1] - 1] ^ 0xFF]) + d[o[1] :],
        ("corrupt zlib", 0),
    ),
    (
        "first frame marked difference",
        lambda d, o: _set_field(d, o[0], KIND, 1),
        ("difference frame first", 0),
    ),
    (
        "frame taller than its payload",
        lambda d, o: _set_field(d, o[0], FRAME_ROWS, 23),
        ("payload too short", 0),
    ),
    (
        "difference frame resized",
        lambda d, o: _set_field(d, o[1], FRAME_ROWS, 20),
        ("difference frame of another size", 1),
    ),
    ("negative width", lambda d, o: _set_field(d, o[3], FRAME_COLS, -30), ("bad frame size", 3)),
]


@pytest.mark.parametrize(
    "damage, expected", [case[1:] for case in DAMAGE], ids=[case[0] for case in DAMAGE]
)
def test_info_names_the_first_bad_record(recording, tmp_path, damage, expected):
    offsets = record_offsets(recording)
    path = tmp_path / "damaged.lzdx"
    path.write_bytes(damage(recording, offsets))
    code, report, stderr = run_info(path)
    if expected is None:
        assert code == 0 and report["damage"] is None, stderr
        return
    problem, index = expected
    assert code == 1
    assert report["damage"] == {
        "offset": 0 if index < 0 else offsets[index],
        "record": index,
        "problem": problem,
        "detail": report["damage"]["detail"],
    }
    assert report["frames"] == max(index, 0)  # the records before the bad one still count
    assert problem in stderr and "damaged" in stderr


def test_info_inflates_a_bomb_within_bounded_memory(tmp_path):
    # A 10 x 10 frame whose payload inflates to 256 MiB: only its first 300 bytes matter.
    deflater = zlib.compressobj(1)
    payload = b"".join(deflater.compress(bytes(1 << 20)) for _ in range(256)) + deflater.flush()
    path = tmp_path / "bomb.lzdx"
    path.write_bytes(b"LZDX" + RECORD.pack(0, 10, 6, 10, 10, len(payload)) + payload)
    limit = 128 << 20

    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    done = subprocess.run(
        marlune("info", "--json", str(path)),
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=120,
        preexec_fn=limit_memory,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert (report["frames"], report["raw_bytes"], report["damage"]) == (1, 300, None)
