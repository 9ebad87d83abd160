"""A file the command writes, which takes the place of what the user named only when complete.

Every file the command writes (recordings, every export format, each frame of a directory
export) goes through `OutputFile`:

- a regular file (or a name that does not exist yet) is written as a new file next to it and
  renamed over it at the end, with the old file's mode, so an existing file stays whole until
  its replacement is: a failure or an interruption half-way leaves it as it was;
- a symbolic link the user named is followed and its target replaced, the link itself stays;
  devices and FIFOs (`/dev/null`, a pipe to another program, a link to /dev/stdout) are written
  in place;
- names the user did not give (the frames of a directory export, `follow_links=False`) are
  never followed: a symbolic link, a device or a FIFO found there is refused, never written.

Whatever is kept holds whole records only: a write that fails or is interrupted half-way is cut
back. `written` gives an OutputFile as a stream, for writers that take a file object, and says
why in plain words when it cannot be written (`OutputFailed`).
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import secrets
import stat
from collections.abc import Iterator
from typing import BinaryIO

from .names import quoted


class OutputFile:
    """The file to write for `path`. Raises OSError (naming `path`) when it cannot be created:
    a missing folder, a directory, a file or folder without write permission, and, without
    `follow_links`, a symbolic link, a device or a FIFO at `path`."""

    def __init__(self, path: str | os.PathLike, follow_links: bool = True):
        self.path = os.fspath(path)
        try:
            # What a link leads to; without follow_links the link itself.
            existing = os.stat(self.path, follow_symlinks=follow_links)
        except FileNotFoundError:
            existing = None
        except OSError as error:
            raise OSError(error.errno, error.strerror, self.path) from None
        if not follow_links and existing is not None:
            _refuse_what_was_not_named(existing, self.path)
        # Devices, FIFOs and sockets (/dev/stdout too): nothing to replace, the bytes go where the
        # name leads.
        self._in_place = existing is not None and not (
            stat.S_ISREG(existing.st_mode) or stat.S_ISDIR(existing.st_mode)
        )
        self._temporary: str | None = None
        if self._in_place:
            self._fd = self._open(self.path, os.O_WRONLY)
        else:
            if existing is not None:
                if stat.S_ISDIR(existing.st_mode):
                    raise IsADirectoryError(21, os.strerror(21), self.path)
                if not os.access(self.path, os.W_OK):  # replacing would get round that
                    raise PermissionError(13, os.strerror(13), self.path)
            # A link is followed: its target is what gets replaced.
            self._target = os.path.realpath(self.path) if follow_links else self.path
            self._temporary, self._fd = self._create_beside(self._target)
            if existing is not None:  # the replacement is no more readable than the file was
                os.fchmod(self._fd, stat.S_IMODE(existing.st_mode))
        self._complete = 0  # bytes of whole records written
        self.closed = False

    def _open(self, path: str, flags: int) -> int:
        try:
            return os.open(path, flags | os.O_CLOEXEC, 0o666)
        except OSError as error:
            raise OSError(error.errno, error.strerror, self.path) from None

    def _create_beside(self, target: str) -> tuple[str, int]:
        folder, name = os.path.split(target)
        # At most 100 bytes of the name, so that the temporary name stays within NAME_MAX.
        stem = os.fsdecode(os.fsencode(name)[:100])
        while True:
            temporary = os.path.join(folder, f".{stem}.{secrets.token_hex(4)}.part")
            try:
                return temporary, self._open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
            except FileExistsError:
                continue

    def write(self, data: bytes) -> None:
        """Writes `data`, one or more whole records. On a failure, or an exception such as
        KeyboardInterrupt in the middle, what was written of it is cut off again (where the file
        can be cut) before the exception goes on."""
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(self._fd, view) :]
        except BaseException:
            self._cut_back()
            raise
        self._complete += len(data)

    def _cut_back(self) -> None:
        if not self._in_place:
            try:
                os.ftruncate(self._fd, self._complete)
            except OSError:
                pass

    def keep(self) -> None:
        """Closes the file and puts it in the place of the named one. Raises OSError when the
        data cannot be made durable or the rename fails; the named file then stays as it was."""
        if self.closed:
            return
        self.closed = True
        try:
            if not self._in_place:
                os.fsync(self._fd)
        except BaseException:
            self._close_and_remove()
            raise
        os.close(self._fd)
        if self._temporary is not None:
            try:
                os.replace(self._temporary, self._target)
            except BaseException:
                self._remove_temporary()
                raise

    def discard(self) -> None:
        """Closes the file and leaves the named one as it was (a device or FIFO keeps what it
        was sent)."""
        if not self.closed:
            self.closed = True
            self._close_and_remove()

    def _close_and_remove(self) -> None:
        try:
            os.close(self._fd)
        except OSError:
            pass
        self._remove_temporary()

    def _remove_temporary(self) -> None:
        if self._temporary is not None:
            try:
                os.unlink(self._temporary)
            except OSError:
                pass


def _refuse_what_was_not_named(existing: os.stat_result, path: str) -> None:
    """Raises OSError for anything but a regular file or a directory at a name the user did not
    give: it is not written, nor written through."""
    if stat.S_ISLNK(existing.st_mode):
        raise OSError(
            errno.ELOOP, "it is a symbolic link, which is never replaced; remove it first", path
        )
    if not (stat.S_ISREG(existing.st_mode) or stat.S_ISDIR(existing.st_mode)):
        raise OSError(errno.EEXIST, "it is not a regular file; remove it first", path)


class OutputFailed(RuntimeError):
    """An output that cannot be written; the message names it and says why in plain words."""


def _plain(error: OSError, shown_as: str | os.PathLike) -> OutputFailed:
    """The OSError of an output as one plain line naming `shown_as`."""
    folder_path = os.path.dirname(os.fspath(shown_as)) or os.curdir
    folder = quoted(folder_path)
    reason = {
        errno.ENOENT: f"there is no folder {folder}; create it first",
        errno.ENOTDIR: f"{folder} is not a folder",
        errno.EISDIR: "it is a directory",
    }.get(error.errno, error.strerror or str(error))
    if error.errno == errno.EACCES and not os.access(folder_path, os.W_OK):
        reason += (
            f": the file is written beside its name first, and the folder {folder} takes "
            "no new files"
        )
    return OutputFailed(f"cannot write {quoted(shown_as)}: {reason}")


class _Sink(io.RawIOBase):
    """Writes into an OutputFile and reports a failed write as OutputFailed. It has no fileno,
    so that libraries write through it rather than to the descriptor behind its back."""

    def __init__(self, output: OutputFile, shown_as: str | os.PathLike):
        super().__init__()
        self._output, self._shown_as = output, shown_as

    def writable(self) -> bool:
        return True

    def write(self, data) -> int:
        try:
            self._output.write(data)
        except OSError as error:
            raise _plain(error, self._shown_as) from None
        return len(data)


@contextlib.contextmanager
def written(path: str | os.PathLike, follow_links: bool = True) -> Iterator[BinaryIO]:
    """A buffered stream into OutputFile(path), which takes the place of `path` when the block
    ends without an exception and is discarded otherwise. Raises OutputFailed, naming `path` in
    plain words, when it cannot be created, written or put in place; errors of the block's own
    (reading a recording) pass unchanged."""
    try:
        output = OutputFile(path, follow_links)
    except OSError as error:
        raise _plain(error, path) from None
    stream = io.BufferedWriter(_Sink(output, path))
    try:
        yield stream
        stream.close()  # writes out what is buffered
        try:
            output.keep()
        except OSError as error:  # the bytes could not be made durable or put in place
            raise _plain(error, path) from None
    finally:
        if not output.closed:
            with contextlib.suppress(OutputFailed):  # what is left of a failed output
                stream.close()
            output.discard()


def same_file(path: str | os.PathLike, status: os.stat_result) -> bool:
    """True when `path` (through any links) is the file of `status`: the same device and inode,
    so a hard link counts too."""
    try:
        return os.path.samestat(os.stat(path), status)
    except OSError:  # nothing there, or nothing reachable
        return False


def is_standard_output(path: str | os.PathLike) -> bool:
    """True when `path` leads to what standard output is (/dev/stdout, or the file it goes to)."""
    try:
        return same_file(path, os.fstat(1))
    except OSError:  # standard output is closed
        return False
