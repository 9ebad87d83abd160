"""File names in the command's messages.

A name on the command line may hold any bytes: Python keeps those that are not UTF-8 as lone
surrogates, which a UTF-8 stream refuses to print, and control characters in a name would act
on the terminal that shows it. `shown` gives the form to print.
"""

from __future__ import annotations

import os


def shown(path: str | bytes | os.PathLike) -> str:
    """The name, safe to print anywhere: bytes that are not UTF-8 appear as \\xNN and control
    characters as Python escapes them (\\n, \\x1b)."""
    text = os.fsencode(path).decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def quoted(path: str | bytes | os.PathLike) -> str:
    """The shown name in single quotes, as messages name files."""
    return f"'{shown(path)}'"


def cannot_open(path: str | bytes | os.PathLike, error: OSError) -> str:
    """The message for a recording that cannot be opened."""
    return f"cannot open the recording {quoted(path)}: {error.strerror or error}"


def read_only_once(path: str | bytes | os.PathLike, kind: str, command: str) -> str:
    """The message for a recording of `kind` ("a FIFO or pipe") that `command` would read twice."""
    return (
        f"{quoted(path)} is {kind}, which can be read only once, and {command} reads a "
        "recording twice: save it to a file first"
    )
