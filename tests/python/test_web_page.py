"""The web player page: its recording reader under Node and in Chromium against the package's
reader and zlib, pages that read their recording from beside them (served over HTTP on the
loopback address, or given from disk), the page without a recording, its keys, and crafted
recordings against its limits."""

import base64
import json
import random
import shutil
import subprocess
import zlib
from pathlib import Path

import pytest

from cli_support import PYTHON_DIR, run_marlune
from recordings import (
    FRAMES,
    RECORD,
    VARIANTS,
    on_canvas_rgb,
    record_bytes,
    record_offset,
    recording_of,
    restored,
)
from web_pages import canvas_rgb, press, served, show, wait_for_frame

pytestmark = pytest.mark.plain

np = pytest.importorskip("numpy")

HERE = Path(__file__).resolve().parent
READER_JS = PYTHON_DIR / "marlune" / "web" / "lzdx_reader.js"
ENGINES = ["node", "chromium"]


def export(*args, expect=0):
    done = run_marlune("export", *map(str, args))
    assert done.returncode == expect, done.stderr
    return done


@pytest.fixture(scope="module")
def player_page(tmp_path_factory):
    """The page without a recording: the reader's functions are the page's globals."""
    page = tmp_path_factory.mktemp("player") / "player.html"
    export(page)
    return page


@pytest.fixture
def engine(request, browser, player_page):
    """Runs JavaScript with the reader loaded: (name, browser or None)."""
    if request.param == "node":
        if shutil.which("node") is None:
            pytest.skip("needs Node.js (Debian: nodejs)")
        return "node", None
    browser.open(player_page.as_uri())
    browser.wait_for("document.body?.dataset.state === 'waiting'")
    return "chromium", browser


# In the page: reads a recording given as base64 as the page does, then restores every frame in
# order and in reverse order (each step back from a checkpoint or key frame).
RESTORE_IN_PAGE = """(async (text) => {
  const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const recording = await new Recording(new BytesSource(bytes)).start().whenDone();
  const cursor = new FrameCursor(recording);
  const order = [...Array(recording.restored).keys()];
  const sizes = [];
  let binary = "";
  for (const index of [...order, ...order.reverse()]) {
    const frame = await cursor.seek(index);
    sizes.push([frame.cols, frame.rows]);
    for (let i = 0; i < frame.pixels.length; i++) binary += String.fromCharCode(frame.pixels[i]);
  }
  const damage = recording.damage;
  return { sizes: sizes.slice(0, recording.restored), pixels: btoa(binary),
           damage: damage && { offset: damage.offset, record: damage.record,
                               problem: damage.problem } };
})"""

# In the page: inflates each base64 payload as the page does.
INFLATE_IN_PAGE = """(async (texts) => {
  const results = [];
  for (const text of texts) {
    const payload = Payload.of(Uint8Array.from(atob(text), (c) => c.charCodeAt(0)));
    try {
      const { content } = await inflatePayload(payload, 1 << 24);
      let binary = "";
      for (let i = 0; i < content.length; i++) binary += String.fromCharCode(content[i]);
      results.push({ content: btoa(binary) });
    } catch (error) {
      if (!error.problem) throw error;
      results.push({ problem: error.problem });
    }
  }
  return results;
})"""


def restore_all(engine, recording: Path, tmp_path):
    """What the page's reader makes of `recording`: the frame sizes, the damage, and the
    restored frames' bytes in order and then in reverse order."""
    name, browser = engine
    if name == "chromium":
        text = base64.b64encode(recording.read_bytes()).decode()
        report = browser.evaluate(f"{RESTORE_IN_PAGE}({json.dumps(text)})")
        return report["sizes"], report["damage"], base64.b64decode(report["pixels"])
    out = tmp_path / "node.raw"
    done = subprocess.run(
        ["node", str(HERE / "page_decoder.js"), str(READER_JS), str(recording), str(out)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    return report["sizes"], report["damage"], out.read_bytes()


def inflate_all(engine, streams):
    name, browser = engine
    texts = [base64.b64encode(s).decode() for s in streams]
    if name == "chromium":
        results = browser.evaluate(f"{INFLATE_IN_PAGE}({json.dumps(texts)})")
    else:
        done = subprocess.run(
            ["node", str(HERE / "page_decoder.js"), str(READER_JS), "--inflate"],
            input=json.dumps(texts),
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert done.returncode == 0, done.stderr
        results = json.loads(done.stdout)
    return [base64.b64decode(r["content"]) if "content" in r else r["problem"] for r in results]


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
@pytest.mark.parametrize("variant", VARIANTS)
def test_reader_restores_what_the_package_restores(made, tmp_path, engine, variant):
    path, _ = made
    change, problem = VARIANTS[variant]
    recording = tmp_path / "variant.lzdx"
    recording.write_bytes(change(path.read_bytes()))
    ours, damage = restored(recording)
    assert (damage and damage.problem) == problem
    sizes, found, pixels = restore_all(engine, recording, tmp_path)
    assert found == (
        damage and {"offset": damage.offset, "record": damage.record, "problem": damage.problem}
    )
    assert sizes == [[f.shape[1], f.shape[0]] for f in ours]
    forward = b"".join(f.tobytes() for f in ours)
    assert pixels == forward + b"".join(f.tobytes() for f in reversed(ours))


def zlib_as_the_player(stream):
    """What the player's decoder makes of `stream`: the content up to the stream's end or the
    payload's, or the problem."""
    try:
        return zlib.decompressobj().decompress(stream)
    except zlib.error:
        return "corrupt zlib"


@pytest.mark.parametrize("engine", ENGINES, indirect=True)
def test_reader_inflates_as_zlib_does(made, engine):
    """Stored, fixed and dynamic blocks (the recorder's own payloads among them), cut at many
    places, followed by bytes, and damaged: the decoder refuses several of these, and the reader
    must still find what zlib finds."""
    rng = random.Random(13)
    contents = [
        b"",
        b"a",
        bytes(70000),
        rng.randbytes(3000),
        b"".join(
            rng.choice([b"abc", b"half-block ", bytes([rng.randrange(256)])]) for _ in range(20000)
        ),
    ]
    data = made[0].read_bytes()
    recorded = [
        data[record_offset(data, record) + RECORD.size : record_offset(data, record + 1)]
        for record in range(0, FRAMES, 7)
    ]
    streams = []
    for whole in [zlib.compress(c, level) for c in contents for level in (0, 1, 6, 9)] + recorded:
        streams.append(whole)
        streams.append(whole + b"\x00 after the end")
        streams += [
            whole[:cut]
            for cut in sorted({0, 1, 2, 3, len(whole) // 3, len(whole) - 5, len(whole) - 1})
        ]
        for flip in (0, 1, len(whole) // 2, len(whole) - 1):
            damaged = bytearray(whole)
            damaged[flip] ^= 0x10
            streams.append(bytes(damaged))
    fixed = zlib.compressobj(9, zlib.DEFLATED, 15, 9, zlib.Z_FIXED)
    streams.append(fixed.compress(contents[4]) + fixed.flush())
    assert inflate_all(engine, streams) == [zlib_as_the_player(s) for s in streams]


@pytest.mark.parametrize("ranges", [False, True], ids=["whole file", "ranges"])
def test_page_beside_its_recording_served_over_http(made, tmp_path, browser, ranges):
    """Served by a server that answers range requests or not (the page reads ranges, or keeps
    what it fetched)."""
    path, frames = made
    site = tmp_path / "site"
    site.mkdir()
    shutil.copy(path, site / "made.lzdx")
    done = export(site / "made.lzdx", site / "made.html", "--no-embed", "--fps", "2")
    assert "reads" in done.stdout and "from beside it" in done.stdout
    page = (site / "made.html").read_text()
    assert "connect-src 'self'" in page
    assert len(page) < 64 * 1024  # the recording is not in it

    # Without the browser's cache, which answers range requests for a file it holds whole.
    browser.call("Network.enable", session=True)
    browser.call("Network.setCacheDisabled", session=True, cacheDisabled=True)
    with served(site, ranges) as url:
        for frame in (25, 0, FRAMES - 1):
            browser.open("about:blank")
            status, shown = show(browser, url + "made.html", frame)
            assert status == ""
            assert np.array_equal(canvas_rgb(shown), on_canvas_rgb(frames[frame], 1)), frame
        # At 2 frames a second ←/→ seek 10 frames and keep playing or not; ","/"." step one
        # frame and pause.
        for key, expected in [
            ("ArrowLeft", 29),
            ("ArrowLeft", 19),
            (",", 18),
            ("ArrowRight", 28),
            (".", 29),
            ("ArrowRight", FRAMES - 1),
            (".", FRAMES - 1),
        ]:
            press(browser, key)
            status, shown = wait_for_frame(browser, expected)
            assert np.array_equal(canvas_rgb(shown), on_canvas_rgb(frames[expected], 1)), key
        assert browser.evaluate("document.getElementById('play').textContent") == "Play"
        fetches = browser.evaluate(
            "performance.getEntriesByType('resource')"
            ".filter((entry) => entry.name.endsWith('.lzdx')).length"
        )
        assert fetches > 2 if ranges else fetches == 1, fetches  # by range, or the one fetch kept
    browser.call("Network.setCacheDisabled", session=True, cacheDisabled=False)


def test_page_beside_its_recording_opened_from_disk(made, tmp_path, browser):
    """From disk the page cannot fetch its recording: it asks for it, and plays the file given."""
    path, frames = made
    page = tmp_path / "made.html"
    export(path, page, "--no-embed")
    browser.open(f"{page.as_uri()}#frame=33&probe")
    browser.wait_for("document.body?.dataset.state === 'waiting'")
    assert "To play made.lzdx, choose it here or drop it on the page" in browser.evaluate(
        "document.getElementById('opener-text').textContent"
    )
    browser.set_input_files("#file", [str(path)])
    status, shown = wait_for_frame(browser, 33)
    assert status == ""
    assert np.array_equal(canvas_rgb(shown), on_canvas_rgb(frames[33], 1))


def test_page_without_a_recording_plays_any_given_or_dropped(made, player_page, tmp_path, browser):
    path, frames = made
    browser.open(f"{player_page.as_uri()}#frame=3&probe")
    browser.wait_for("document.body?.dataset.state === 'waiting'")
    browser.set_input_files("#file", [str(path)])
    status, shown = wait_for_frame(browser, 3)
    assert np.array_equal(canvas_rgb(shown), on_canvas_rgb(frames[3], 1))

    # Another recording dropped on the page takes the place of the first.
    other = [np.full((6, 8, 3), value, np.uint8) for value in (10, 200, 90, 40)]
    text = base64.b64encode(recording_of(other)).decode()
    browser.evaluate(
        f"""(() => {{
        const bytes = Uint8Array.from(atob({json.dumps(text)}), (c) => c.charCodeAt(0));
        const files = new DataTransfer();
        files.items.add(new File([bytes], "dropped.lzdx"));
        window.dispatchEvent(new DragEvent("drop", {{ dataTransfer: files, cancelable: true }}));
    }})()"""
    )
    status, shown = wait_for_frame(browser, 3)
    assert (shown["cols"], shown["rows"], status) == (8, 6, "")
    assert np.array_equal(canvas_rgb(shown), other[3][..., ::-1])
    assert browser.evaluate("document.getElementById('name').textContent") == "dropped.lzdx"


def test_export_embeds_up_to_its_limit_and_leaves_larger_recordings_beside(
    made, tmp_path, monkeypatch
):
    from marlune import export as exporting, web_page

    path, _ = made
    encoded = base64.b64encode(path.read_bytes()).decode()
    exporting.export(path, tmp_path / "embedded.html")
    assert encoded in (tmp_path / "embedded.html").read_text()
    monkeypatch.setattr(web_page, "EMBED_LIMIT", path.stat().st_size - 1)
    summary, _ = exporting.export(path, tmp_path / "beside.html")
    page = (tmp_path / "beside.html").read_text()
    assert encoded not in page and '"source": "beside"' in page
    assert f"more than the {web_page.EMBED_LIMIT // 2**20} MiB a page embeds" in summary


def open_in_player(browser, player_page, recording: Path):
    browser.open("about:blank")
    browser.open(f"{player_page.as_uri()}#probe")
    browser.wait_for("document.body?.dataset.state === 'waiting'")
    browser.set_input_files("#file", [str(recording)])
    browser.wait_for("document.body.dataset.pass === 'done'", timeout=300)
    return browser.evaluate(
        """(() => {
        const canvas = document.getElementById("screen");
        return [document.getElementById("status").textContent, [canvas.width, canvas.height]];
    })()"""
    )


def test_page_keeps_no_more_of_a_zero_bomb_than_its_frame(tmp_path, player_page, browser):
    """A 4x4 frame whose 32 KiB payload inflates to 32 MiB of zeros: the page keeps the frame's
    48 bytes, stops inflating 1 MiB past them, and plays on. (bench/page_bench.py measures the
    memory of the page given a 256 MiB one.)"""
    bomb = zlib.compress(bytes(32 * 2**20), 9)
    frames = [np.zeros((4, 4, 3), np.uint8), np.arange(48, dtype=np.uint8).reshape(4, 4, 3)]
    recording = tmp_path / "bomb.lzdx"
    recording.write_bytes(b"LZDX" + record_bytes(4, 4, bomb) + recording_of(frames[1:])[4:])
    status, canvas = open_in_player(browser, player_page, recording)
    assert (status, canvas) == ("", [4, 4])
    press(browser, ".")
    assert np.array_equal(canvas_rgb(wait_for_frame(browser, 1)[1]), frames[1][..., ::-1])
    kept, buffer, total = browser.evaluate(
        f"""(async () => {{
        const bytes = Uint8Array.from(atob({json.dumps(base64.b64encode(bomb).decode())}),
                                      (c) => c.charCodeAt(0));
        const {{ content, total }} = await inflatePayload(Payload.of(bytes), 48);
        return [content.length, content.buffer.byteLength, total];
    }})()"""
    )
    assert (kept, buffer) == (48, 48)
    assert 2**20 < total < 6 * 2**20  # a piece of 4 KiB inflates to 4 MiB at most


@pytest.mark.parametrize(
    "sizes, shown, refused",
    [
        # 1x40000 is higher than any canvas a browser makes: nothing is shown.
        (
            [(1, 40000), (40000, 1)],
            0,
            "a 1x40000 frame: the picture would be 1x40000 pixels, and the "
            "page shows at most 32767 in each direction",
        ),
        # Each frame alone is small, but a picture as wide as one and as high as the other is not.
        (
            [(1, 20000), (20000, 1)],
            1,
            "a 20000x1 frame: the picture would be 20000x20000 pixels, and "
            "the page shows at most 8388608",
        ),
    ],
)
def test_page_refuses_a_picture_larger_than_export_makes(
    tmp_path, player_page, browser, sizes, shown, refused
):
    recording = tmp_path / "sizes.lzdx"
    recording.write_bytes(
        b"LZDX"
        + b"".join(
            record_bytes(cols, rows, zlib.compress(bytes(cols * rows * 3))) for cols, rows in sizes
        )
    )
    done = export(recording, tmp_path / "sizes.html", expect=1)
    assert "the page cannot show this recording: its picture is" in done.stderr
    assert not (tmp_path / "sizes.html").exists()

    status, canvas = open_in_player(browser, player_page, recording)
    assert f"This page does not show record {shown}" in status
    assert refused in status
    assert canvas == list(sizes[0] if shown else (1, 1))
