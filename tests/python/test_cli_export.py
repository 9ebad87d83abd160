"""`marlune export`: a recording the viewer made, resized on the way, exported to every format
and read back; the restoring checked against what `play` draws, and the embedded page in headless
Chromium. (The page's reader is tested in test_web_page.py.)"""

import os
import re
import subprocess

import pytest

from cli_support import child_env, marlune, pictures, run_in_pty, run_marlune
from pictures import display_height
from web_pages import canvas_rgb, press, screenshot, show, wait_for_frame
from recordings import CANVAS, DEFAULT_SCALE, FRAMES, PLAN, VARIANTS, on_canvas_rgb, restored

pytestmark = pytest.mark.plain

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")


def export(*args, expect=0):
    done = run_marlune("export", *map(str, args))
    assert done.returncode == expect, done.stderr
    return done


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
        assert np.array_equal(
            np.asarray(last.convert("RGB")), on_canvas_rgb(frames[-1], DEFAULT_SCALE)
        )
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


@pytest.mark.parametrize(
    "args, code, message",
    [
        (
            ["missing.lzdx", "out.png"],
            1,
            "cannot open the recording 'missing.lzdx': No such file or directory",
        ),
        (
            ["{made}", "out.png", "--frame", str(FRAMES)],
            1,
            f"there is no frame {FRAMES}: the recording has {FRAMES} frames, 0 to {FRAMES - 1}",
        ),
        (["{made}", "out.gif", "--frame", "1"], 2, "--frame applies only to a .png output"),
        (["{made}", "out.avi"], 2, "the output must end in .mp4, .gif, .png, .html"),
        (["{made}", "out.mp4", "--fps", "0"], 2, "'0' is not a frame rate"),
        (["{made}", "out.png", "--scale", "0"], 2, "'0' is not a whole number >= 1"),
    ],
)
def test_export_refuses_what_it_cannot_do(made, tmp_path, args, code, message):
    done = subprocess.run(
        marlune("export", *(a.format(made=made[0]) for a in args)),
        env=child_env(),
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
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
    png = subprocess.run(
        marlune("export", str(made[0]), str(tmp_path / "out.png")),
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert png.returncode == 1
    assert "PNG export needs Pillow (Debian: python3-pil" in png.stderr
    gif = subprocess.run(
        marlune("export", str(made[0]), str(tmp_path / "out.gif")),
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert gif.returncode == 0, gif.stderr
    page = subprocess.run(
        marlune("export", str(made[0]), str(tmp_path / "out.html")),
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert page.returncode == 0, page.stderr
    video = run_in_pty(
        marlune("export", str(made[0]), str(tmp_path / "out.mp4")),
        80,
        24,
        env=env,
        stderr_on_terminal=True,
    )
    assert video.returncode == 0
    assert b"no progress bar: tqdm is not installed (Debian: python3-tqdm)" in video.output


def test_progress_bar_only_on_a_terminal(made, tmp_path):
    path, _ = made
    done = run_in_pty(
        marlune("export", str(path), str(tmp_path / "tty.gif"), "--scale", "1"),
        80,
        24,
        stderr_on_terminal=True,
    )
    assert done.returncode == 0
    assert b"tty.gif:   0%|" in done.output  # tqdm draws the empty bar at once
    assert export(path, tmp_path / "pipe.gif", "--scale", "1").stderr == ""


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
        assert np.array_equal(
            screenshot(browser)[top : top + height, left : left + width],
            on_canvas_rgb(frames[frame], DEFAULT_SCALE),
        ), frame

    # "," steps one frame back and pauses; the space bar plays from there.
    press(browser, ",")
    assert np.array_equal(
        canvas_rgb(wait_for_frame(browser, FRAMES - 2)[1]), on_canvas_rgb(frames[-2], 1)
    )
    press(browser, " ")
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
