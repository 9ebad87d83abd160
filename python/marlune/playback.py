"""Playback that can be stopped: `Pelmora.play` runs in a child process, this one stays free.

`Pelmora.play` holds the interpreter lock until the recording ends, so a process that calls it
cannot react to Ctrl-C or SIGTERM. The child plays and writes its pictures into a pipe; this
process copies them to the terminal and, on a stop signal, kills the child at once, throws away
what is still in the pipe and gives the terminal back.

Run as `python -m marlune.playback FILE SHARPEN`, this module is the child.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys

from .lzdx import (
    inspect_recording,
    inspect_stream,
    open_without_waiting,
    read_once_kind,
    stated_size,
)
from .names import cannot_open, read_only_once
from .terminal import ENTER_PICTURES, RESTORE, stop_signals_raise

_CHUNK = 1 << 20
# The child's last line on standard error, after the module's own report if any.
_CHILD_FAILURE = "marlune playback failed: "


class PlaybackFailed(RuntimeError):
    """The recording could not be played to its end; the message says why in plain words."""


def check_recording(path: str) -> None:
    """Raises PlaybackFailed, naming the file, when it cannot be opened, is not a recording or
    its first record is damaged (what the player would meet before its first picture), or it
    can be read only once (a FIFO): the player reads it again."""
    try:
        with open_without_waiting(path) as stream:
            kind = read_once_kind(stream)
            if kind is not None:
                raise PlaybackFailed(read_only_once(path, kind, "play"))
            info = inspect_stream(stream, stated_size(stream), records=1)
    except OSError as error:
        raise PlaybackFailed(cannot_open(path, error)) from None
    if info.damage is not None:
        raise PlaybackFailed(f"{path}: {info.damage.verdict}: {info.damage.describe()}")


def _child_environment() -> dict[str, str]:
    """This environment, with the folders this process found marlune and marlune_py in first."""
    import marlune_py

    import marlune

    folders = [
        os.path.dirname(os.path.abspath(marlune_py.__file__)),
        os.path.dirname(os.path.dirname(os.path.abspath(marlune.__file__))),
    ]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(folders + [p for p in [env.get("PYTHONPATH")] if p])
    return env


def _write_all(data: bytes | memoryview) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(1, view) :]


def _forward(chunk: bytes, path: str) -> None:
    try:
        _write_all(chunk)
    except OSError as error:
        raise PlaybackFailed(
            f"cannot write to standard output ({error.strerror}); playback of {path} stopped"
        ) from None


def _give_back_terminal() -> None:
    try:
        _write_all(RESTORE)
    except OSError:  # the terminal is gone: nothing to give back
        pass


def play_recording(
    path: str, sharpen: float, *, verbose: bool = False, on_picture_screen: bool = False
) -> None:
    """Plays the recording at `path` in a child process, copying its pictures to standard output.

    With `on_picture_screen` the terminal is on the alternate screen already: the player's
    switch to it, which would clear it between the last picture and the first, is left out.
    A stop signal (Ctrl-C, SIGTERM, SIGHUP, Ctrl-\\) kills the child, restores the terminal and
    raises KeyboardInterrupt or Terminated. A failed playback restores the terminal and raises
    PlaybackFailed with one plain line; `verbose` passes the child's own report on first.
    """
    sys.stdout.flush()
    child = subprocess.Popen(
        [sys.executable, "-m", "marlune.playback", path, repr(float(sharpen))],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=_child_environment(),
    )
    drew = on_picture_screen
    # The child's first bytes are held back while they may still be the switch to leave out: the
    # module's own sequence, copied in terminal.ENTER_PICTURES.
    held = b"" if on_picture_screen else None
    try:
        with stop_signals_raise():
            # A signal interrupts the read, and its exception ends the copying at once.
            while chunk := os.read(child.stdout.fileno(), _CHUNK):
                if held is not None:
                    held += chunk
                    if len(held) < len(ENTER_PICTURES) and ENTER_PICTURES.startswith(held):
                        continue
                    chunk = held.removeprefix(ENTER_PICTURES)
                    held = None
                _forward(chunk, path)
                drew = drew or bool(chunk)
            if held:
                _forward(held, path)
            status = child.wait()
    except BaseException:
        child.kill()
        child.wait()
        if drew:
            _give_back_terminal()
        raise
    finally:
        child.stdout.close()
        report = child.stderr.read().decode(errors="replace")
        child.stderr.close()
    if status == 0:
        return
    if drew:
        _give_back_terminal()
    if verbose:
        sys.stderr.write(report)
    raise PlaybackFailed(_explain_failure(path, status, report))


def damage_stopped(path: str) -> str | None:
    """The plain line for a playback of `path` that stopped at damage, when the file has any."""
    try:
        damage = inspect_recording(path).damage
    except OSError:
        return None
    if damage is None:
        return None
    return f"{path}: playback stopped at a damaged record: {damage.describe()}"


def _explain_failure(path: str, status: int, report: str) -> str:
    damaged = damage_stopped(path)
    if damaged is not None:
        return damaged
    if status < 0:
        return f"{path}: the player was killed by {signal.Signals(-status).name}"
    reason = next(
        (
            line[len(_CHILD_FAILURE) :]
            for line in reversed(report.splitlines())
            if line.startswith(_CHILD_FAILURE)
        ),
        "see --verbose",
    )
    return f"{path}: playback failed: {reason}"


def _child_main(path: str, sharpen: str) -> int:
    # Ctrl-C and Ctrl-\ reach the whole process group: the parent decides and kills this child.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)
    from marlune_py import Pelmora

    try:
        Pelmora().play(path, float(sharpen))
    except BaseException as error:  # the module's internal faults derive from BaseException
        print(f"{_CHILD_FAILURE}{error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(_child_main(*sys.argv[1:]))
