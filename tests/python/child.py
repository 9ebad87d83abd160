"""Runs Python code in a child process, optionally on a pseudo-terminal of a chosen size.

The child's code gets a `report(value)` function that sends any picklable value back to the
test over a pipe of its own, so that the terminal output holds nothing but what the module wrote.
"""

import dataclasses
import fcntl
import os
import pickle
import selectors
import struct
import subprocess
import sys
import termios
import textwrap
import time
import tty

from conftest import BUILD_DIR

PRELUDE = """\
import fcntl as _fcntl, os as _os, pickle as _pickle
import struct as _struct, sys as _sys, termios as _termios
_sys.path.insert(0, {build_dir!r})
def report(value):
    data = _pickle.dumps(value)
    _os.write({fd}, len(data).to_bytes(8, "little") + data)
def resize_terminal(columns, rows):  # the terminal on fd 0
    _fcntl.ioctl(0, _termios.TIOCSWINSZ, _struct.pack("HHHH", rows, columns, 0, 0))
"""


@dataclasses.dataclass
class ChildResult:
    output: bytes  # every byte the child wrote to its terminal (or stdout pipe)
    reports: list  # the values passed to report(), in order
    stderr: bytes
    returncode: int


def set_window_size(fd, columns, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


def _decode_reports(data):
    reports = []
    while data:
        size = int.from_bytes(data[:8], "little")
        reports.append(pickle.loads(data[8 : 8 + size]))
        data = data[8 + size :]
    return reports


def run_child(code, *, terminal=(80, 24), env=None, stdout=None, timeout=20, python=sys.executable):
    """Runs `code` (dedented) in a new session; it may call report(value) and resize_terminal().

    terminal=(columns, rows): fd 0 and 1 are a raw pseudo-terminal of that size, which is also
    the child's controlling terminal (so /dev/tty is the pty). terminal=None: no controlling
    terminal; stdout is a pipe unless `stdout` gives a descriptor or subprocess constant.
    """
    report_read, report_write = os.pipe()
    source = PRELUDE.format(build_dir=BUILD_DIR, fd=report_write) + textwrap.dedent(code)
    master = slave = None
    if terminal is not None:
        master, slave = os.openpty()
        tty.setraw(slave)  # no CR insertion or other output processing
        set_window_size(slave, *terminal)
        std = dict(stdin=slave, stdout=slave if stdout is None else stdout)
        make_controlling = lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0)  # noqa: E731
    else:
        std = dict(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE if stdout is None else stdout)
        make_controlling = None
    process = subprocess.Popen(
        [python, "-c", source],
        stderr=subprocess.PIPE,
        env=env,
        pass_fds=(report_write,),
        start_new_session=True,
        preexec_fn=make_controlling,
        **std,
    )
    os.close(report_write)
    if slave is not None:
        os.close(slave)
    output_fd = (
        master if master is not None else (process.stdout.fileno() if process.stdout else None)
    )

    chunks = {"output": [], "report": [], "stderr": []}
    selector = selectors.DefaultSelector()
    if output_fd is not None:
        selector.register(output_fd, selectors.EVENT_READ, "output")
    selector.register(report_read, selectors.EVENT_READ, "report")
    selector.register(process.stderr.fileno(), selectors.EVENT_READ, "stderr")
    deadline = time.monotonic() + timeout
    try:
        while selector.get_map():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                process.kill()
                raise TimeoutError(f"child still running after {timeout} s")
            for key, _ in selector.select(remaining):
                try:
                    data = os.read(key.fd, 1 << 16)
                except OSError:  # EIO: the pty's last slave descriptor is closed
                    data = b""
                if data:
                    chunks[key.data].append(data)
                else:
                    selector.unregister(key.fd)
        returncode = process.wait(timeout=max(deadline - time.monotonic(), 0.1))
    finally:
        selector.close()
        os.close(report_read)
        if master is not None:
            os.close(master)
        if process.stdout:
            process.stdout.close()
        process.stderr.close()
    return ChildResult(
        output=b"".join(chunks["output"]),
        reports=_decode_reports(b"".join(chunks["report"])),
        stderr=b"".join(chunks["stderr"]),
        returncode=returncode,
    )
