"""A file the command writes, which takes the place of what the user named only when complete.

A regular file (or a name that does not exist yet) is written as a new file next to it and
renamed over it at the end, so an existing file stays whole until its replacement is; a
symbolic link is followed and its target replaced, the link itself stays. Devices and FIFOs
(`/dev/null`, a pipe to another program) are written in place. Whatever is kept holds
whole records only: a write that fails or is interrupted half-way is cut back.
"""

from __future__ import annotations

import os
import secrets
import stat


class OutputFile:
    """The file to write for `path`. Raises OSError (naming `path`) when it cannot be created:
    a missing folder, a directory, a file or folder without write permission."""

    def __init__(self, path: str | os.PathLike):
        self.path = os.fspath(path)
        try:
            existing = os.stat(self.path)  # what a link leads to
        except FileNotFoundError:
            existing = None
        except OSError as error:
            raise OSError(error.errno, error.strerror, self.path) from None
        # Devices, FIFOs and sockets (/dev/stdout too): nothing to replace, the bytes go where the
        # name leads.
        self._in_place = existing is not None and not (stat.S_ISREG(existing.st_mode)
                                                       or stat.S_ISDIR(existing.st_mode))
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
            self._target = os.path.realpath(self.path)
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
        while True:
            temporary = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.part")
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
                view = view[os.write(self._fd, view):]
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
