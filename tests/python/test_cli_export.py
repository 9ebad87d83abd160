"""`marlune export`: a recording the viewer made, resized on the way, exported to every format
and read back; the restoring checked against what `play` draws, the web page's decoder under
Node and the page itself in headless Chromium."""

import base64
import io
import json
import random
import os
import re
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import pytest

from headless_browser import CHROMIUM, Browser
from cli_support import PYTHON_DIR, child_env, marlune, pictures, run_in_pty, run_viewer_script
from pictures import display_height

pytestmark = pytest.mark.plain

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

RECORD = struct.Struct("<BIIiiI")
# Terminal sizes (columns, rows) and the frames drawn at each: a key frame starts each run. 41
# columns make the canvas odd in width; more than 32 frames reach a second checkpoint of the page.
PLAN = [(41, 12, 20), (30, 9, 8), (41, 12, 12)]
FRAMES = sum(count for _, _, count in PLAN)
CANVAS = (41, display_height(12))
DEFAULT_SCALE = round(800 / CANVAS[0])
HERE = Path(__file__).resolve().parent
PLAYER_JS = PYTHON_DIR / "marlune" / "web" / "player.js"


def frame_pixels(t, cols, rows):
    """Frame t at a map size, B, G, R: even frames use few colours (a GIF keeps them exactly),
    odd ones a smooth gradient of more than 256."""
    y, x = np.mgrid[0:rows, 0:cols]
    frame = np.zeros((rows, cols, 3), np.uint8)
    if t % 2 == 0:
        frame[..., 0] = (x // 4) * 23 + t
        frame[..., 1] = (y // 2) * 21
        frame[..., 2] = 40 + t * 5
    else:
        frame[..., 0] = x * 6 + t
        frame[..., 1] = y * 11
        frame[..., 2] = (x + y) * 3 + t
    return frame


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """The recording (drawn at the terminal's own size, so stored as generated) and its frames."""
    path = tmp_path_factory.mktemp("export") / "made.lzdx"
    code = f"""
import sys
sys.path.insert(0, {str(HERE)!r})
from test_cli_export import frame_pixels
viewer = Pelmora()
viewer.start_recording({str(path)!r})
t = 0
for cols, rows, count in {PLAN!r}:
    set_window_size(cols, rows)
    for _ in range(count):
        height = max(2 * rows - 2, 2)
        viewer.render(frame_pixels(t, cols, height).tobytes(), cols, height)
        t += 1
viewer.stop_recording()
"""
    done = run_viewer_script(code)
    assert done.returncode == 0, done.stderr
    sizes = [(cols, display_height(rows)) for cols, rows, count in PLAN for _ in range(count)]
    frames = [frame_pixels(t, cols, rows) for t, (cols, rows) in enumerate(sizes)]
    return path, frames


def export(*args, expect=0):
    done = subprocess.run(marlune("export", *map(str, args)), env=child_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == expect, done.stderr
    return done


def restored(path):
    from marlune.lzdx import RecordingInfo, restored_frames

    info = RecordingInfo()
    with open(path, "rb") as stream:
        frames = [np.frombuffer(f.pixels, np.uint8).reshape(f.size[1], f.size[0], 3)
                  for f in restored_frames(stream, os.path.getsize(path), info)]
    return frames, info.damage


def on_canvas_rgb(frame, scale):
    """The frame as an export shows it: centred on the canvas, R, G, B, magnified."""
    canvas = np.zeros((CANVAS[1], CANVAS[0], 3), np.uint8)
    rows, cols = frame.shape[:2]
    top, left = (CANVAS[1] - rows) // 2, (CANVAS[0] - cols) // 2
    canvas[top:top + rows, left:left + cols] = frame[..., ::-1]
    return canvas.repeat(scale, axis=0).repeat(scale, axis=1)


def test_restoring_matches_the_recording_and_what_play_draws(made):
    path, frames = made
    ours, damage = restored(path)
    assert damage is None
    assert len(ours) == FRAMES
    for mine, drawn in zip(ours, frames):
        assert np.array_equal(mine, drawn)

    # play draws a frame of the terminal's size without rescaling: upper and lower pixel of each
    # cell, as R, G, B. Each terminal size is played once and its frames compared.
    for cols, rows in {(cols, rows) for cols, rows, _ in PLAN}:
        done = run_in_pty(marlune("play", str(path)), cols, rows)
        assert done.returncode == 0, done.stderr
        shown = pictures(done.output)
        assert len(shown) == FRAMES
        for frame, picture in zip(ours, shown):
            if frame.shape[:2] != (display_height(rows), cols):
                continue
            cells = np.array(picture, np.uint8)  # cell rows x cols x (upper rgb, lower rgb)
            drawn = np.stack([cells[..., :3], cells[..., 3:]], axis=1).reshape(-1, cols, 3)
            assert np.array_equal(drawn[..., ::-1], frame)


def test_png_of_one_frame_and_of_every_frame_are_exact(made, tmp_path):
    path, frames = made
    export(path, tmp_path / "last.png")
    export(path, tmp_path / "key.png", "--frame", "20", "--scale", "3")
    with Image.open(tmp_path / "last.png") as last, Image.open(tmp_path / "key.png") as key:
        assert np.array_equal(np.asarray(last.convert("RGB")),
                              on_canvas_rgb(frames[-1], DEFAULT_SCALE))
        assert np.array_equal(np.asarray(key.convert("RGB")), on_canvas_rgb(frames[20], 3))

    folder = tmp_path / "frames"
    folder.mkdir()
    export(path, folder, "--scale", "2")
    names = sorted(os.listdir(folder))
    assert names == [f"frame-{index:06d}.png" for index in range(FRAMES)]
    for name, frame in zip(names, frames):
        with Image.open(folder / name) as picture:
            assert np.array_equal(np.asarray(picture.convert("RGB")), on_canvas_rgb(frame, 2))


def test_mp4_holds_every_frame_at_an_even_size(made, tmp_path):
    cv2 = pytest.importorskip("cv2")
    path, frames = made
    out = tmp_path / "made.mp4"
    done = export(path, out, "--scale", "3", "--fps", "25")
    assert re.search(r"(H\.264|MPEG-4), 124x66 at 25 fps", done.stdout), done.stdout
    video = cv2.VideoCapture(str(out))
    assert (video.get(cv2.CAP_PROP_FRAME_WIDTH), video.get(cv2.CAP_PROP_FRAME_HEIGHT)) == (124, 66)
    assert video.get(cv2.CAP_PROP_FPS) == pytest.approx(25)
    decoded = []
    while True:
        ok, picture = video.read()
        if not ok:
            break
        decoded.append(picture)
    assert len(decoded) == FRAMES
    expected = on_canvas_rgb(frames[0], 3)[..., ::-1].astype(int)
    assert np.abs(decoded[0][:66, :123].astype(int) - expected).mean() < 8


def record_offset(data, record):
    offset = 4
    for _ in range(record):
        offset += RECORD.size + RECORD.unpack_from(data, offset)[5]
    return offset


def with_payload(data, record, change):
    """`data` with the payload of record `record` replaced by change(payload)."""
    offset = record_offset(data, record)
    fields = list(RECORD.unpack_from(data, offset))
    payload = data[offset + RECORD.size:offset + RECORD.size + fields[5]]
    new = change(payload)
    fields[5] = len(new)
    return data[:offset] + RECORD.pack(*fields) + new + data[offset + RECORD.size + len(payload):]


def marked_as_difference(data, record):
    offset = record_offset(data, record)
    return data[:offset] + b"\x01" + data[offset + 1:]


NOISE = random.Random(5).randbytes(900)  # incompressible, so a cut stream still holds the frame
# Recordings that a strict zlib reader refuses but the player reads, and damaged ones, with the
# problem expected: the page must restore exactly the frames the export restores and stop where
# it stops.
VARIANTS = {
    "as made": (lambda data: data, None),
    "bytes after a stream's end": (
        lambda data: with_payload(data, 3, lambda p: p + b"after the end"), None),
    "checksum cut off": (lambda data: with_payload(data, 21, lambda p: p[:-4]), None),
    "stream cut after the frame": (lambda data: with_payload(
        data, 5, lambda p: zlib.compress(zlib.decompress(p) + NOISE)[:-40]), None),
    "stream cut inside the frame": (lambda data: with_payload(data, 6, lambda p: p[:-40]),
                                    "payload too short"),
    "cut inside a payload": (lambda data: data[:record_offset(data, 25) + 40], "truncated payload"),
    "cut inside a header": (lambda data: data[:record_offset(data, 25) + 7], "truncated header"),
    "checksum wrong": (lambda data: with_payload(data, 30, lambda p: p[:-1] + bytes([p[-1] ^ 1])),
                       "corrupt zlib"),
    "difference of another size": (lambda data: marked_as_difference(data, 20),
                                   "difference frame of another size"),
    "difference first": (lambda data: marked_as_difference(data, 0), "difference frame first"),
}


@pytest.mark.skipif(shutil.which("node") is None, reason="needs Node.js (Debian: nodejs)")
@pytest.mark.parametrize("variant", VARIANTS)
def test_page_decoder_under_node_restores_what_the_export_restores(made, tmp_path, variant):
    path, _ = made
    change, problem = VARIANTS[variant]
    recording = tmp_path / "variant.lzdx"
    recording.write_bytes(change(path.read_bytes()))
    ours, damage = restored(recording)
    assert (damage and damage.problem) == problem
    out = tmp_path / "node.raw"
    done = subprocess.run(["node", str(HERE / "page_decoder.js"), str(PLAYER_JS),
                           str(recording), str(out)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["damage"] == (damage and {"offset": damage.offset, "record": damage.record,
                                            "problem": damage.problem})
    assert report["sizes"] == [[f.shape[1], f.shape[0]] for f in ours]
    forward = b"".join(f.tobytes() for f in ours)
    assert out.read_bytes() == forward + b"".join(f.tobytes() for f in reversed(ours))


def test_damaged_recording_exports_the_whole_frames_then_fails(made, tmp_path):
    path, frames = made
    recording = tmp_path / "cut.lzdx"
    recording.write_bytes(VARIANTS["cut inside a payload"][0](path.read_bytes()))
    _, damage = restored(recording)
    folder = tmp_path / "frames"
    folder.mkdir()
    done = export(recording, folder, "--scale", "1", expect=1)
    assert done.stderr == f"marlune: error: {recording}: damaged recording: {damage.describe()}\n"
    assert len(os.listdir(folder)) == 25
    with Image.open(folder / "frame-000024.png") as picture:
        assert np.array_equal(np.asarray(picture.convert("RGB")), on_canvas_rgb(frames[24], 1))


@pytest.mark.parametrize("args, code, message", [
    (["missing.lzdx", "out.png"], 1,
     "cannot open the recording 'missing.lzdx': No such file or directory"),
    (["{made}", "out.png", "--frame", str(FRAMES)], 1,
     f"there is no frame {FRAMES}: the recording has {FRAMES} frames, 0 to {FRAMES - 1}"),
    (["{made}", "out.gif", "--frame", "1"], 2, "--frame applies only to a .png output"),
    (["{made}", "out.avi"], 2, "the output must end in .mp4, .gif, .png, .html"),
    (["{made}", "out.mp4", "--fps", "0"], 2, "'0' is not a frame rate"),
    (["{made}", "out.png", "--scale", "0"], 2, "'0' is not a whole number >= 1"),
])
def test_export_refuses_what_it_cannot_do(made, tmp_path, args, code, message):
    done = subprocess.run(marlune("export", *(a.format(made=made[0]) for a in args)),
                          env=child_env(), cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout) == (code, "")
    assert message in done.stderr
    assert not (tmp_path / args[1]).exists()


def test_without_pillow_and_tqdm_png_names_them_and_the_gif_and_page_need_neither(made, tmp_path):
    blocked = tmp_path / "blocked"
    for package in ("PIL", "tqdm"):
        (blocked / package).mkdir(parents=True)
        (blocked / package / "__init__.py").write_text("raise ImportError('not installed')\n")
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(blocked), env["PYTHONPATH"]])
    png = subprocess.run(marlune("export", str(made[0]), str(tmp_path / "out.png")), env=env,
                         capture_output=True, text=True, timeout=60)
    assert png.returncode == 1
    assert "PNG export needs Pillow (Debian: python3-pil" in png.stderr
    gif = subprocess.run(marlune("export", str(made[0]), str(tmp_path / "out.gif")), env=env,
                         capture_output=True, text=True, timeout=60)
    assert gif.returncode == 0, gif.stderr
    page = subprocess.run(marlune("export", str(made[0]), str(tmp_path / "out.html")), env=env,
                          capture_output=True, text=True, timeout=60)
    assert page.returncode == 0, page.stderr
    video = run_in_pty(marlune("export", str(made[0]), str(tmp_path / "out.mp4")), 80, 24,
                       env=env, stderr_on_terminal=True)
    assert video.returncode == 0
    assert b"no progress bar: tqdm is not installed (Debian: python3-tqdm)" in video.output


def test_progress_bar_only_on_a_terminal(made, tmp_path):
    path, _ = made
    done = run_in_pty(marlune("export", str(path), str(tmp_path / "tty.gif"), "--scale", "1"),
                      80, 24, stderr_on_terminal=True)
    assert done.returncode == 0
    assert b"tty.gif:   0%|" in done.output  # tqdm draws the empty bar at once
    assert export(path, tmp_path / "pipe.gif", "--scale", "1").stderr == ""


def player_inflate(streams):
    done = subprocess.run(["node", str(HERE / "page_decoder.js"), str(PLAYER_JS), "--inflate"],
                          input=json.dumps([base64.b64encode(s).decode() for s in streams]),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return [base64.b64decode(r["content"]) if "content" in r else r["problem"]
            for r in json.loads(done.stdout)]


def zlib_as_the_player(stream):
    """What the player's decoder makes of `stream`: the content up to the stream's end or the
    payload's, or the problem."""
    inflater = zlib.decompressobj()
    try:
        return inflater.decompress(stream)
    except zlib.error:
        return "corrupt zlib"


@pytest.mark.skipif(shutil.which("node") is None, reason="needs Node.js (Debian: nodejs)")
def test_page_fallback_decoder_agrees_with_zlib(made):
    """The page's own decoder, used where the browser's refuses a payload the player accepts,
    against zlib on stored, fixed and dynamic blocks (the recorder's own payloads among them),
    cut at many places, followed by bytes, and damaged."""
    rng = random.Random(13)
    contents = [b"", b"a", bytes(70000), rng.randbytes(3000),
                b"".join(rng.choice([b"abc", b"half-block ", bytes([rng.randrange(256)])])
                         for _ in range(20000))]
    data = made[0].read_bytes()
    recorded = []
    for record in range(FRAMES):
        offset = record_offset(data, record)
        recorded.append(data[offset + RECORD.size:record_offset(data, record + 1)])
    streams = []
    for whole in [zlib.compress(c, level) for c in contents for level in (0, 1, 6, 9)] + recorded:
        streams.append(whole)
        streams.append(whole + b"\x00 after the end")
        streams += [whole[:cut] for cut in sorted({0, 1, 2, 3, len(whole) // 3,
                                                    len(whole) - 5, len(whole) - 1})]
        for flip in (0, 1, len(whole) // 2, len(whole) - 1):
            damaged = bytearray(whole)
            damaged[flip] ^= 0x10
            streams.append(bytes(damaged))
    fixed = zlib.compressobj(9, zlib.DEFLATED, 15, 9, zlib.Z_FIXED)
    streams.append(fixed.compress(contents[4]) + fixed.flush())
    assert player_inflate(streams) == [zlib_as_the_player(s) for s in streams]


WINDOW = (1000, 700)


@pytest.fixture(scope="module")
def browser():
    if CHROMIUM is None:
        pytest.skip("needs Chromium (Debian: chromium)")
    browser = Browser(*WINDOW)
    yield browser
    browser.close()


def show(browser, url, frame):
    """Opens `url` at #frame=`frame` and returns the page's status line and what its canvas
    shows: pixels, frame number and place on the page."""
    browser.open(f"{url}#frame={frame}&probe")
    probe = "JSON.parse(document.getElementById('probe').textContent || '{}')"
    browser.wait_for(f"document.body?.dataset.state === 'ready' && {probe}.frame === {frame}")
    return browser.evaluate("document.getElementById('status').textContent"), \
        json.loads(browser.evaluate("document.getElementById('probe').textContent"))


def canvas_rgb(shown):
    rgba = np.frombuffer(base64.b64decode(shown["rgba"]), np.uint8).reshape(
        shown["rows"], shown["cols"], 4)
    assert np.all(rgba[..., 3] == 255)
    return rgba[..., :3]


def screenshot(browser):
    with Image.open(io.BytesIO(browser.screenshot_png())) as picture:
        return np.asarray(picture.convert("RGB"))


def test_page_in_chromium_shows_frame_k_exactly(made, tmp_path, browser):
    path, frames = made
    page = tmp_path / "made.html"
    export(path, page)
    assert page.stat().st_size < path.stat().st_size * 4 / 3 + 64 * 1024

    for frame in (0, 25, FRAMES - 1):
        status, shown = show(browser, page.as_uri(), frame)
        assert status == ""
        assert (shown["cols"], shown["rows"]) == CANVAS
        assert np.array_equal(canvas_rgb(shown), on_canvas_rgb(frames[frame], 1)), frame
        left, top, width, height = (round(v) for v in shown["rect"])
        assert (width, height) == (CANVAS[0] * DEFAULT_SCALE, CANVAS[1] * DEFAULT_SCALE)
        assert np.array_equal(screenshot(browser)[top:top + height, left:left + width],
                              on_canvas_rgb(frames[frame], DEFAULT_SCALE)), frame

    # The arrow key steps one frame and pauses; the space bar plays from there.
    browser.evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowLeft'}))")
    browser.wait_for(f"document.getElementById('screen').dataset.frame === '{FRAMES - 2}'")
    assert np.array_equal(canvas_rgb(json.loads(browser.evaluate(
        "document.getElementById('probe').textContent"))), on_canvas_rgb(frames[-2], 1))
    browser.evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: ' '}))")
    assert browser.evaluate("document.getElementById('play').textContent") == "Pause"
    browser.wait_for(f"document.getElementById('screen').dataset.frame !== '{FRAMES - 2}'")


def test_page_in_chromium_plays_a_damaged_recording_up_to_the_damage(made, tmp_path, browser):
    """Payloads Chromium's decoder refuses but the player reads, then a cut record."""
    path, frames = made
    data = path.read_bytes()
    for variant in ("bytes after a stream's end", "checksum cut off", "cut inside a payload"):
        data = VARIANTS[variant][0](data)
    recording = tmp_path / "damaged.lzdx"
    recording.write_bytes(data)
    page = tmp_path / "damaged.html"
    done = export(recording, page, "--scale", "2", expect=1)
    _, damage = restored(recording)
    assert f"damaged recording: {damage.describe()}" in done.stderr

    status, shown = show(browser, page.as_uri(), 24)
    assert f"record 25 at byte offset {damage.offset}: truncated payload" in status
    assert "Only the 25 frames before it play" in status
    assert np.array_equal(canvas_rgb(shown), on_canvas_rgb(frames[24], 1))
