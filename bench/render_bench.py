#!/usr/bin/python3
"""Speed of Pelmora.render for a 1280x720 frame on a 200x60 terminal, output to /dev/null.

Side by side in one run:
  - cv2.resize INTER_AREA alone on the same frame (the same OpenCV call render makes);
  - render() with bytes and with a 1-D uint8 numpy array (both taken without a copy);
  - a hand-written numpy + cv2 renderer that produces the same bytes (checked);
  - the item-by-item path: render() given a list of ints (conversion only: the size passed does
    not match, so the call stops right after converting) against CPython's bytes(list).

Goals: render minus the resize costs at most a fifth of the resize; render beats the baseline;
converting a list costs no more than bytes(list).

The measurement runs in a child whose controlling terminal is a pseudo-terminal of 200x60 (so
"/dev/tty", which the size query opens, answers 200x60) while its descriptor 1 is /dev/null (so
writing the pictures costs what it costs, with no reader on the other end).

Usage: MARLUNE_BUILD_DIR=build /usr/bin/python3 bench/render_bench.py [--seconds S]
"""

import argparse
import fcntl
import json
import os
import struct
import subprocess
import sys
import termios
import time

COLUMNS, ROWS = 200, 60
WIDTH, HEIGHT = 1280, 720
BUILD_DIR = os.environ.get("MARLUNE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))


def run_parent(seconds):
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    results_read, results_write = os.pipe()
    with open(os.devnull, "wb") as devnull:
        child = subprocess.Popen(
            [sys.executable, __file__, "--child", str(results_write), "--seconds", str(seconds)],
            stdin=slave,
            stdout=devnull,
            pass_fds=(results_write,),
            start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
        )
    os.close(slave)
    os.close(results_write)
    with os.fdopen(results_read, "rb") as results:
        data = results.read()
    child.wait()
    os.close(master)
    if child.returncode != 0 or not data:
        sys.exit(f"benchmark child failed with status {child.returncode}")
    report(json.loads(data))


def report(r):
    ms = lambda seconds: f"{seconds * 1e3:7.3f} ms"  # noqa: E731
    fps = lambda seconds: f"{1 / seconds:7.1f} frames/s"  # noqa: E731
    print(f"render of a {WIDTH}x{HEIGHT} frame on a {COLUMNS}x{ROWS} terminal, pictures to /dev/null")
    print(f"  picture: {r['picture_bytes']} bytes; module and baseline bytes equal: {r['equal']}")
    print(f"  cv2.resize INTER_AREA alone     {ms(r['resize'])}")
    for name in ("render(bytes)", "render(numpy)", "baseline numpy+cv2"):
        print(f"  {name:<31} {ms(r[name])}  {fps(r[name])}")
    overhead = r["render(bytes)"] - r["resize"]
    print(f"  render minus resize             {ms(overhead)}  = {overhead / r['resize']:.3f} of the resize")
    print(f"  render speed-up over baseline   {r['baseline numpy+cv2'] / r['render(bytes)']:7.2f} x")
    print(f"item path, a list of {WIDTH * HEIGHT * 3} ints")
    print(f"  bytes(list)                     {ms(r['bytes(list)'])}")
    print(f"  render(list) conversion         {ms(r['render(list)'])}  "
          f"= {r['render(list)'] / r['bytes(list)']:.3f} of bytes(list)")
    goals = {
        "render minus resize <= resize / 5": overhead <= r["resize"] / 5,
        "render faster than the baseline": r["render(bytes)"] < r["baseline numpy+cv2"],
        "list conversion no slower than bytes(list)": r["render(list)"] <= r["bytes(list)"],
        "same bytes as the baseline": r["equal"],
    }
    for goal, met in goals.items():
        print(f"  [{'met' if met else 'MISSED'}] {goal}")


# ---------------------------------------------------------------------------------------------
# The child: everything below runs with fd 1 on /dev/null and the pty as controlling terminal.


def baseline_renderer():
    """A hand-written numpy + cv2 renderer of the same picture format: every cell is a fixed
    39-byte record (digit fields padded to 4 bytes) plus a mask of the bytes that count; one
    boolean selection then packs the picture. The buffers are kept between frames."""
    import cv2
    import numpy as np

    def digits_then(separator):
        table = np.zeros((256, 4), np.uint8)
        used = np.zeros((256, 4), bool)
        for value in range(256):
            text = str(value).encode() + separator
            table[value, : len(text)] = np.frombuffer(text, np.uint8)
            used[value, : len(text)] = True
        return table, used

    with_semicolon, with_m = digits_then(b";"), digits_then(b"m")
    layout = [(b"\x1b[38;2;", None), (None, with_semicolon), (None, with_semicolon), (None, with_semicolon),
              (b"48;2;", None), (None, with_semicolon), (None, with_semicolon), (None, with_m),
              ("\u2580".encode(), None)]
    line_end = np.frombuffer(b"\r\n", np.uint8)  # rows fill the terminal: no erase to the end
    cell_size = sum(4 if text is None else len(text) for text, _ in layout)
    buffers = {}
    tty = os.open("/dev/tty", os.O_RDONLY)

    def buffers_for(cell_rows, columns):
        if (cell_rows, columns) not in buffers:
            row_size = columns * cell_size + line_end.size
            record = np.zeros((cell_rows, row_size), np.uint8)
            used = np.zeros((cell_rows, row_size), bool)
            cells = record[:, : columns * cell_size].reshape(cell_rows, columns, cell_size)
            cells_used = used[:, : columns * cell_size].reshape(cell_rows, columns, cell_size)
            offset = 0
            for text, _ in layout:
                if text is not None:
                    cells[:, :, offset : offset + len(text)] = np.frombuffer(text, np.uint8)
                    cells_used[:, :, offset : offset + len(text)] = True
                offset += 4 if text is None else len(text)
            record[:, columns * cell_size :] = line_end
            used[:, columns * cell_size :] = True
            buffers[cell_rows, columns] = (record, used, cells, cells_used)
        return buffers[cell_rows, columns]

    def render(frame):
        columns, rows = os.get_terminal_size(tty)
        height = max(2 * rows - 2, 2)
        pixels = cv2.resize(frame, (columns, height), interpolation=cv2.INTER_AREA)
        record, used, cells, cells_used = buffers_for(height // 2, columns)
        upper, lower = pixels[0::2], pixels[1::2]
        values = [upper[..., 2], upper[..., 1], upper[..., 0], lower[..., 2], lower[..., 1], lower[..., 0]]
        offset, value_index = 0, 0
        for text, table in layout:
            if text is None:
                digits, digits_used = table
                cells[:, :, offset : offset + 4] = digits[values[value_index]]
                cells_used[:, :, offset : offset + 4] = digits_used[values[value_index]]
                value_index += 1
                offset += 4
            else:
                offset += len(text)
        picture = b"\x1b[H" + record[used].tobytes() + b"\x1b[0m"
        os.write(1, picture)
        return picture

    return render


def best_times(functions, seconds, rounds=7):
    """The best mean time per call of each function. The batches of all functions take turns,
    round after round, so that a change in the machine's load meets every one of them alike."""
    batch_sizes = {}
    for name, function in functions.items():
        function()
        start = time.perf_counter()
        function()
        once = max(time.perf_counter() - start, 1e-6)
        batch_sizes[name] = max(1, int(seconds / len(functions) / rounds / once))
    best = dict.fromkeys(functions, float("inf"))
    for _ in range(rounds):
        for name, function in functions.items():
            start = time.perf_counter()
            for _ in range(batch_sizes[name]):
                function()
            best[name] = min(best[name], (time.perf_counter() - start) / batch_sizes[name])
    return best


def captured_fd1(function):
    """What `function` writes to descriptor 1, which is put back to where it was afterwards."""
    import tempfile

    saved = os.dup(1)
    with tempfile.TemporaryFile() as capture:
        os.dup2(capture.fileno(), 1)
        try:
            function()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        capture.seek(0)
        return capture.read()


def run_child(results_fd, seconds):
    sys.path.insert(0, BUILD_DIR)
    import cv2
    import numpy as np

    import marlune_py

    rng = np.random.default_rng(1)
    frame = rng.integers(0, 256, (HEIGHT, WIDTH, 3), np.uint8)
    data = frame.tobytes()
    flat = frame.reshape(-1)
    items = list(data)
    viewer = marlune_py.Pelmora()
    baseline = baseline_renderer()

    module_picture = captured_fd1(lambda: viewer.render(data, WIDTH, HEIGHT))
    baseline_picture = captured_fd1(lambda: baseline(frame))

    def convert_list():
        try:
            viewer.render(items, 1, 1)  # converts every item, then refuses the size
        except RuntimeError:
            pass

    results = {"picture_bytes": len(module_picture), "equal": module_picture == baseline_picture}
    results.update(best_times({
        "resize": lambda: cv2.resize(frame, (COLUMNS, 2 * ROWS - 2), interpolation=cv2.INTER_AREA),
        "render(bytes)": lambda: viewer.render(data, WIDTH, HEIGHT),
        "render(numpy)": lambda: viewer.render(flat, WIDTH, HEIGHT),
        "baseline numpy+cv2": lambda: baseline(frame),
        "bytes(list)": lambda: bytes(items),
        "render(list)": convert_list,
    }, seconds))
    os.write(results_fd, json.dumps(results).encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=12.0, help="measuring time in total")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child is not None:
        run_child(arguments.child, arguments.seconds)
    else:
        run_parent(arguments.seconds)


if __name__ == "__main__":
    main()
