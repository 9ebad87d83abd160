#!/usr/bin/python3
"""Speed of Pelmora.render for a 1280x720 frame on a 200x60 terminal, output to /dev/null.

Side by side in one run:
  - cv2.resize INTER_AREA alone on the same frame (the same OpenCV call render makes);
  - render() with bytes and with a 1-D uint8 numpy array (both taken without a copy);
  - a hand-written numpy + cv2 renderer that produces the same bytes (checked);
  - the item-by-item path: render() given a list of ints (conversion only: the size passed does
    not match, so the call stops right after converting) against CPython's bytes(list).

  - with --today BUILD_DIR, the module of another build (main before a change) loaded beside
    this one: render(bytes) alone and with a recording open, on the same frames, so that a change
    is measured against what it replaces in one run.

Goals: render minus the resize costs at most a fifth of the resize; render runs at least 4 times
as fast as the baseline; converting a list costs no more than bytes(list). Against --today:
render takes at most a third of today's CPU per frame, and render with a recording open (a clip
of 32 moving frames, recorded to a file under /tmp) reaches at least twice today's frames/s.

The measurement runs in a child whose controlling terminal is a pseudo-terminal of 200x60 (so
"/dev/tty", which the size query opens, answers 200x60) while its descriptor 1 is /dev/null (so
writing the pictures costs what it costs, with no reader on the other end).

Usage: MARLUNE_BUILD_DIR=build /usr/bin/python3 bench/render_bench.py [--seconds S] [--today DIR]
Times are the best of several rounds: wall time per call, and CPU time (all threads) per call.
"""

import argparse
import fcntl
import json
import os
import struct
import subprocess
import sys
import tempfile
import termios
import time

COLUMNS, ROWS = 200, 60
WIDTH, HEIGHT = 1280, 720
BUILD_DIR = os.environ.get(
    "MARLUNE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build")
)


def run_parent(seconds, today):
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    results_read, results_write = os.pipe()
    with open(os.devnull, "wb") as devnull:
        child = subprocess.Popen(
            [sys.executable, __file__, "--child", str(results_write), "--seconds", str(seconds)]
            + (["--today", today] if today else []),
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
    wall, cpu = r["wall"], r["cpu"]
    print(
        f"render of a {WIDTH}x{HEIGHT} frame on a {COLUMNS}x{ROWS} terminal, pictures to /dev/null"
    )
    print(f"  picture: {r['picture_bytes']} bytes; module and baseline bytes equal: {r['equal']}")
    print(f"  {'':<31} {'wall':>10}  {'':>15}  {'CPU':>10}")
    for name in wall:
        if name not in ("bytes(list)", "render(list)"):
            print(f"  {name:<31} {ms(wall[name])}  {fps(wall[name])}  {ms(cpu[name])}")
    overhead = wall["render(bytes)"] - wall["resize"]
    speedup = wall["baseline numpy+cv2"] / wall["render(bytes)"]
    print(
        f"  render minus resize             {ms(overhead)}  "
        f"= {overhead / wall['resize']:.3f} of the resize"
    )
    print(f"  render speed-up over baseline   {speedup:7.2f} x")
    print(f"item path, a list of {WIDTH * HEIGHT * 3} ints")
    print(f"  bytes(list)                     {ms(wall['bytes(list)'])}")
    print(
        f"  render(list) conversion         {ms(wall['render(list)'])}  "
        f"= {wall['render(list)'] / wall['bytes(list)']:.3f} of bytes(list)"
    )
    goals = {
        "render at least 4 x the baseline": speedup >= 4,
        "list conversion no slower than bytes(list)": wall["render(list)"] <= wall["bytes(list)"],
        "same bytes as the baseline": r["equal"],
    }
    if "today render(bytes)" in wall:
        cpu_share = cpu["render(bytes)"] / cpu["today render(bytes)"]
        recording_gain = wall["today render, recording"] / wall["render, recording"]
        print(f"against today's build: same picture bytes: {r['equal_today']}")
        print(f"  render CPU per frame            {cpu_share:7.3f} of today's")
        print(f"  render with a recording open    {recording_gain:7.2f} x today's frames/s")
        goals["render CPU per frame <= 1/3 of today's"] = cpu_share <= 1 / 3
        goals["render with a recording >= 2 x today's frames/s"] = recording_gain >= 2
        goals["same bytes as today's build"] = r["equal_today"]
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
    layout = [
        (b"\x1b[38;2;", None),
        (None, with_semicolon),
        (None, with_semicolon),
        (None, with_semicolon),
        (b"48;2;", None),
        (None, with_semicolon),
        (None, with_semicolon),
        (None, with_m),
        ("\u2580".encode(), None),
    ]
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
        values = [
            upper[..., 2],
            upper[..., 1],
            upper[..., 0],
            lower[..., 2],
            lower[..., 1],
            lower[..., 0],
        ]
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
    """The best mean wall and CPU time per call of each function. The batches of all functions
    take turns, round after round, so that a change in the machine's load meets every one of them
    alike."""
    batch_sizes = {}
    for name, function in functions.items():
        function()
        start = time.perf_counter()
        function()
        once = max(time.perf_counter() - start, 1e-6)
        batch_sizes[name] = max(1, int(seconds / len(functions) / rounds / once))
    wall = dict.fromkeys(functions, float("inf"))
    cpu = dict.fromkeys(functions, float("inf"))
    for _ in range(rounds):
        for name, function in functions.items():
            start, start_cpu = time.perf_counter(), time.process_time()
            for _ in range(batch_sizes[name]):
                function()
            wall[name] = min(wall[name], (time.perf_counter() - start) / batch_sizes[name])
            cpu[name] = min(cpu[name], (time.process_time() - start_cpu) / batch_sizes[name])
    return {"wall": wall, "cpu": cpu}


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


def module_of(build_dir):
    """The extension module of another build, loaded beside the one imported: sys.modules holds
    ours again afterwards, so both live in this process at once."""
    import importlib.machinery

    if not any(
        os.path.exists(os.path.join(build_dir, "marlune_py" + suffix))
        for suffix in importlib.machinery.EXTENSION_SUFFIXES
    ):
        sys.exit(f"no marlune_py module in {build_dir}")
    ours = sys.modules.pop("marlune_py", None)
    sys.path.insert(0, build_dir)
    try:
        return importlib.import_module("marlune_py")
    finally:
        sys.path.remove(build_dir)
        if ours is not None:
            sys.modules["marlune_py"] = ours


def motion_clip(frames=32):
    """Frames of a moving scene (drifting gradients and a circle), as a camera would give them."""
    import cv2
    import numpy as np

    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    clip = []
    for t in range(frames):
        drift = 256 * t // frames
        frame = np.dstack(
            [(x // 5 + drift) % 256, (y // 3) % 256, ((x + y) // 8 - drift) % 256]
        ).astype(np.uint8)
        centre = (
            640 + int(400 * np.cos(2 * np.pi * t / frames)),
            360 + int(200 * np.sin(2 * np.pi * t / frames)),
        )
        cv2.circle(frame, centre, 120, (30, 200, 240), -1, cv2.LINE_AA)
        clip.append(frame.tobytes())
    return clip


def recording_renderer(module, clip, path):
    """render() of the clip's frames in turn, with a recording open at `path`."""
    viewer = module.Pelmora()
    viewer.start_recording(path)
    position = [0]

    def render():
        viewer.render(clip[position[0] % len(clip)], WIDTH, HEIGHT)
        position[0] += 1

    return render


def run_child(results_fd, seconds, today):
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
    functions = {
        "resize": lambda: cv2.resize(frame, (COLUMNS, 2 * ROWS - 2), interpolation=cv2.INTER_AREA),
        "render(bytes)": lambda: viewer.render(data, WIDTH, HEIGHT),
        "render(numpy)": lambda: viewer.render(flat, WIDTH, HEIGHT),
        "baseline numpy+cv2": lambda: baseline(frame),
        "bytes(list)": lambda: bytes(items),
        "render(list)": convert_list,
    }
    recordings = tempfile.TemporaryDirectory(prefix="marlune-bench-")
    if today:
        today_module = module_of(today)
        today_viewer = today_module.Pelmora()
        results["equal_today"] = module_picture == captured_fd1(
            lambda: today_viewer.render(data, WIDTH, HEIGHT)
        )
        clip = motion_clip()
        functions.update(
            {
                "today render(bytes)": lambda: today_viewer.render(data, WIDTH, HEIGHT),
                "render, recording": recording_renderer(
                    marlune_py, clip, os.path.join(recordings.name, "ours")
                ),
                "today render, recording": recording_renderer(
                    today_module, clip, os.path.join(recordings.name, "today")
                ),
            }
        )
    results.update(best_times(functions, seconds))
    recordings.cleanup()
    os.write(results_fd, json.dumps(results).encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=12.0, help="measuring time in total")
    parser.add_argument("--today", help="build directory of the module to compare with")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    today = os.path.abspath(arguments.today) if arguments.today else None
    if arguments.child is not None:
        run_child(arguments.child, arguments.seconds, today)
    else:
        run_parent(arguments.seconds, today)


if __name__ == "__main__":
    main()
