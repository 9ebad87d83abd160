"""`marlune.show`: players in a notebook executed by a Jupyter kernel (nbclient, ipykernel), the
notebook converted to HTML (nbconvert) and opened in headless Chromium, and what `show` says
where it cannot show a recording."""

import base64
import subprocess
import warnings
import zlib

import pytest

from cli_support import PYTHON, child_env
from recordings import on_canvas_rgb, record_bytes, recording_of

np = pytest.importorskip("numpy")

# Executes the notebook argv[1] in a kernel of this interpreter, its folder as the working
# directory, and writes the result to argv[2]; a cell's error is kept in its output.
EXECUTE = """
import sys, nbclient, nbformat, pathlib
notebook = nbformat.read(sys.argv[1], as_version=4)
folder = str(pathlib.Path(sys.argv[1]).parent)
nbclient.NotebookClient(notebook, timeout=300, kernel_name="python3", allow_errors=True,
                        resources={"metadata": {"path": folder}}).execute()
nbformat.write(notebook, sys.argv[2])
"""
# Reads what a player shows: the frame on its canvas and the canvas's pixels.
CANVAS = """(() => {
  const canvas = document.getElementById("screen");
  const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  let binary = "";
  for (let i = 0; i < data.length; i++) binary += String.fromCharCode(data[i]);
  return { frame: Number(canvas.dataset.frame), cols: canvas.width, rows: canvas.height,
           rgba: btoa(binary),
           policy: document.querySelector("meta[http-equiv=Content-Security-Policy]").content };
})()"""


def run_notebook(cells, folder):
    """The notebook of `cells` (code), executed by Jupyter."""
    nbformat = pytest.importorskip("nbformat")
    pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    source = folder / "shown.ipynb"
    nbformat.write(
        nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells]), source
    )
    done = subprocess.run(
        [PYTHON, "-c", EXECUTE, str(source), str(folder / "run.ipynb")],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    return nbformat.read(folder / "run.ipynb", as_version=4)


def players(browser):
    """What each player on the page shows, by the frame it was asked to open at."""
    shown = {}
    for frame in browser.frames():
        browser.wait_for(
            "document.body?.dataset.pass === 'done' && "
            "document.getElementById('screen').dataset.frame",
            frame=frame,
        )
        start = browser.evaluate(
            "JSON.parse(document.getElementById('options').textContent).start", frame
        )
        shown[start] = frame, browser.evaluate(CANVAS, frame)
    return shown


def canvas_rgb(shown):
    rgba = np.frombuffer(base64.b64decode(shown["rgba"]), np.uint8).reshape(
        shown["rows"], shown["cols"], 4
    )
    return rgba[..., :3]


@pytest.mark.plain
def test_players_in_a_notebook_and_its_html_export(made, tmp_path, browser):
    path, frames = made
    other = [np.full((6, 8, 3), (value, 255 - value, 40), np.uint8) for value in (0, 60, 120, 180)]
    (tmp_path / "other.lzdx").write_bytes(recording_of(other))
    (tmp_path / "large.lzdx").write_bytes(b"LZDX" + bytes(2**20))
    notebook = run_notebook(
        [
            "import marlune",
            f"marlune.show({str(path)!r}, frame=25)",
            "marlune.show('other.lzdx', frame=2)",
            "marlune.show('large.lzdx')",
        ],
        tmp_path,
    )

    outputs = [cell.outputs for cell in notebook.cells]
    assert [output.output_type for cell in outputs for output in cell] == [
        "execute_result",
        "execute_result",
        "error",
    ]  # nothing on the output streams
    for cell, text in [
        (outputs[1], "<marlune player of made.lzdx: 40 frames>"),
        (outputs[2], "<marlune player of other.lzdx: 4 frames>"),
    ]:
        assert cell[0].data["text/plain"] == text
        assert cell[0].data["text/html"].startswith('<iframe srcdoc="&lt;!DOCTYPE html&gt;')
        assert 'sandbox="allow-scripts"' in cell[0].data["text/html"]
    assert outputs[3][0].ename == "TooLargeToShow"
    assert "more than the 1,048,576 (1 MiB) marlune.show embeds" in outputs[3][0].evalue
    assert "marlune export large.lzdx page.html" in outputs[3][0].evalue

    done = subprocess.run(
        [PYTHON, "-m", "nbconvert", "--to", "html", str(tmp_path / "run.ipynb")],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    browser.open((tmp_path / "run.html").as_uri())
    browser.wait_for("document.readyState === 'complete'")
    browser.wait_for("document.querySelectorAll('iframe').length === 2")
    shown = players(browser)
    assert sorted(shown) == [2, 25]
    (made_frame, made_shown), (other_frame, other_shown) = shown[25], shown[2]
    assert np.array_equal(canvas_rgb(made_shown), on_canvas_rgb(frames[25], 1))
    assert np.array_equal(canvas_rgb(other_shown), other[2][..., ::-1])
    for player in made_shown, other_shown:  # each in a document of its own, with the page's rules
        assert player["policy"].startswith("default-src 'none';")
        assert "connect-src" not in player["policy"]

    # A key pressed in one player moves that player alone.
    browser.evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: '.'}))", made_frame)
    browser.wait_for("document.getElementById('screen').dataset.frame === '26'", frame=made_frame)
    assert browser.evaluate(CANVAS, other_frame)["frame"] == 2


@pytest.mark.plain
def test_frames_shown_in_a_notebook_write_nothing_to_its_output(tmp_path):
    import marlune

    if not hasattr(marlune, "record"):
        pytest.skip("needs marlune.record")
    notebook = run_notebook(
        [
            "import numpy as np, marlune",
            "frames = (np.full((30, 40, 3), (i * 20, 100, 200 - i * 20), np.uint8)\n"
            "          for i in range(9))\n"
            "marlune.show(frames, frame=4, size=(20, 8), fps=30)",
        ],
        tmp_path,
    )
    outputs = notebook.cells[1].outputs
    assert [output.output_type for output in outputs] == ["execute_result"]
    assert outputs[0].data["text/plain"] == "<marlune player of frames: 9 frames>"


def test_show_outside_jupyter_says_what_to_use_and_still_makes_the_player(made):
    import marlune

    with pytest.warns(
        UserWarning,
        match=r"marlune.show displays a player in a Jupyter notebook, "
        r"and this is not one: in a terminal play the recording "
        r"with `marlune play .*made.lzdx`",
    ):
        player = marlune.show(made[0], frame=3)
    assert player._repr_html_().startswith('<iframe srcdoc="')
    assert "&quot;start&quot;: 3" in player._repr_html_()


@pytest.mark.parametrize(
    "content, frame, error, message",
    [
        (
            b"LZDX" + bytes(2**20),
            None,
            "TooLargeToShow",
            "is 1,048,580 bytes, more than the 1,048,576 (1 MiB) marlune.show embeds in a notebook "
            "(Jupyter drops larger outputs). To share it, `marlune export",
        ),
        (b"GIF89a", None, "ValueError", "given.lzdx is not an LZDX recording (starts with b'GIF8'"),
        (
            recording_of([np.zeros((2, 2, 3), np.uint8)] * 3),
            3,
            "ValueError",
            "there is no frame 3: the recording has 3 frames, 0 to 2",
        ),
        (
            b"LZDX" + record_bytes(1, 40000, zlib.compress(bytes(120000))),
            None,
            "ValueError",
            "the player cannot show this recording: its picture is 1x40000 map pixels",
        ),
        (
            recording_of([np.zeros((2, 2, 3), np.uint8)] * 3),
            1.5,
            "TypeError",
            "'float' object cannot be interpreted as an integer",
        ),
    ],
    ids=["too large", "not LZDX", "no such frame", "picture too large", "frame not whole"],
)
def test_show_refuses_what_it_cannot_show(tmp_path, content, frame, error, message):
    import marlune

    path = tmp_path / "given.lzdx"
    path.write_bytes(content)
    with warnings.catch_warnings(), pytest.raises(Exception) as raised:
        warnings.simplefilter("ignore")
        marlune.show(path, frame)
    assert type(raised.value).__name__ == error
    assert message in str(raised.value)
