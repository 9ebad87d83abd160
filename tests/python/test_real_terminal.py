"""A picture in a real terminal emulator: xterm on a virtual X display, read back from a
screenshot. Every cell, the last column included, must show its own two colours exactly."""

import os
import shutil
import subprocess
import time

import numpy as np
import pytest

from cli_support import PYTHON, child_env

pytestmark = pytest.mark.plain  # xterm does not run with a sanitizer runtime preloaded

# A fixed bitmap font: every cell is 6 x 13 pixels, the glyph drawn without smoothing.
FONT = "-misc-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso10646-1"
CELL = (6, 13)
COLUMNS, ROWS = 23, 7

# Draws one frame of the terminal's exact pixel size, so no scaling touches its colours, tells
# the test the window and the size it saw, and waits to be photographed. Cell (x, y) has upper
# pixel (R, G, B) = (10x + 3, 30y + 7, 60) and lower (10x + 3, 30y + 7, 180): all distinct.
DRAW = """
import os, sys, time
import numpy as np
from marlune_py import Pelmora
viewer = Pelmora()
info = viewer.get_mapping_info()
columns, height = info["term_w"], info["display_h"]
y, x = np.mgrid[0:height, 0:columns]
frame = np.empty((height, columns, 3), np.uint8)
frame[..., 0] = np.where(y % 2 == 0, 60, 180)
frame[..., 1] = 30 * (y // 2) + 7
frame[..., 2] = 10 * x + 3
sys.stdout.flush()
viewer.hide_cursor()
viewer.render(frame.reshape(-1), columns, height)
with open(sys.argv[1] + ".part", "w") as ready:
    ready.write(f"{os.environ['WINDOWID']} {columns} {info['term_h']}")
os.rename(sys.argv[1] + ".part", sys.argv[1])
time.sleep(60)
"""


def expected_cell(x, y):
    """(upper, lower) RGB of cell (x, y) as DRAW paints it."""
    return (10 * x + 3, 30 * y + 7, 60), (10 * x + 3, 30 * y + 7, 180)


@pytest.fixture(scope="module")
def display():
    """A virtual X display of 24-bit colour; its name, e.g. ":3"."""
    for tool in ("Xvfb", "xterm", "xwd"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is not installed (scripts/install-test-deps.sh installs it)")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
        pass_fds=[write_end],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        number = announced.readline().strip()  # written once the server accepts clients
    try:
        assert number.isdigit(), "Xvfb did not start"
        yield f":{number}"
    finally:
        server.terminate()
        server.wait(10)


def read_xwd(data: bytes) -> np.ndarray:
    """An XWD screenshot of a 24- or 32-bit TrueColor window as height x width x RGB."""
    header = [int(field) for field in np.frombuffer(data[:100], ">u4")]
    header_size, version, pixmap_format = header[0], header[1], header[2]
    width, height, byte_order = header[4], header[5], header[7]
    bits_per_pixel, bytes_per_line, ncolors = header[11], header[12], header[19]
    masks = header[14:17]  # red, green, blue
    assert (version, pixmap_format, bits_per_pixel) == (7, 2, 32), header[:13]
    start = header_size + 12 * ncolors  # the window name, then the colour map
    rows = np.frombuffer(
        data, "<u4" if byte_order == 0 else ">u4", count=height * bytes_per_line // 4, offset=start
    ).reshape(height, bytes_per_line // 4)[:, :width]
    channels = []
    for mask in masks:
        shift = (mask & -mask).bit_length() - 1
        channels.append(((rows & mask) >> shift).astype(np.uint8))
    return np.dstack(channels)


def test_every_cell_shows_its_two_colours_in_xterm(display, tmp_path):
    ready = tmp_path / "ready"
    script = tmp_path / "draw.py"
    script.write_text(DRAW)
    env = child_env(DISPLAY=display)
    env.pop("WINDOWID", None)
    terminal = subprocess.Popen(
        [
            "xterm",
            "-fn",
            FONT,
            "-geometry",
            f"{COLUMNS}x{ROWS}+0+0",
            "-b",
            "0",
            "+sb",
            "-u8",
            "-e",
            PYTHON,
            str(script),
            str(ready),
        ],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + 30
        while not ready.exists():
            assert terminal.poll() is None, terminal.stderr.read().decode(errors="replace")
            assert time.monotonic() < deadline, "the picture was not drawn"
            time.sleep(0.05)
        window, columns, rows = ready.read_text().split()
        assert (int(columns), int(rows)) == (COLUMNS, ROWS)
        time.sleep(0.3)  # xterm paints what it has read on its next pass
        shot = subprocess.run(
            ["xwd", "-silent", "-nobdrs", "-id", window],
            env=env,
            capture_output=True,
            check=True,
            timeout=30,
        ).stdout
    finally:
        terminal.kill()
        terminal.wait(10)

    screen = read_xwd(shot)
    # The window is exactly the cell grid (no border, no scroll bar): its size gives the cell's.
    height, width = screen.shape[:2]
    assert (width % COLUMNS, height % ROWS) == (0, 0), (width, height)
    cell_width, cell_height = width // COLUMNS, height // ROWS
    assert (cell_width, cell_height) == CELL
    # The glyph's split is the font's; a third of the cell at its top and bottom is clear of it.
    third = cell_height // 3
    wrong = []
    for y in range(ROWS - 1):  # the last row stays free
        for x in range(COLUMNS):
            cell = screen[
                y * cell_height : (y + 1) * cell_height, x * cell_width : (x + 1) * cell_width
            ]
            upper, lower = expected_cell(x, y)
            if not ((cell[:third] == upper).all() and (cell[-third:] == lower).all()):
                wrong.append(((x, y), tuple(cell[0, 0]), tuple(cell[-1, 0])))
    assert wrong == [], f"{len(wrong)} cells wrong, e.g. {wrong[:4]}"
