"""Writing an output file so that nothing is lost on the way.

Every file an export writes goes through `replaced` (or `Folder.replaced`, for the frames of a
directory export):

- onto an absent name or a regular file, the bytes go into a new file beside it, with a name of
  its own that is created exclusively, and that file is renamed into place once it is complete,
  with the mode (and, where permitted, the owner) of the file it replaces; a new one gets the
  usual 0666 less the umask. A
  failure on the way (a full disk, a damaged recording, Ctrl-C) removes the new file and leaves
  the old one as it was;
- a device or a FIFO that the user named (through links or not: /dev/stdout too) is written in
  place: it cannot be replaced, and what it holds is not a file to lose;
- `replaced` follows the links of the name the user gave and replaces the file they lead to, so
  the links stay; `Folder.replaced`, which writes names the user did not give (the frames of a
  directory export), never follows a symbolic link nor replaces one, and writes no device or
  FIFO found at such a name;
- a directory or a socket is refused.

Write errors become `OutputFailed`, which names the file and says what went wrong, so that they
are never mistaken for errors in reading the recording.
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

_CREATE_NEW = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


class OutputFailed(RuntimeError):
    """An output that cannot be written; the message names it and says why."""


def _failure(shown_as: str | os.PathLike, error: OSError | str) -> OutputFailed:
    reason = error if isinstance(error, str) else (error.strerror or str(error))
    return OutputFailed(f"cannot write {quoted(shown_as)}: {reason}")


class _Sink(io.RawIOBase):
    """Writes to a descriptor and reports a failed write as OutputFailed. It has no fileno, so
    that libraries write through it rather than to the descriptor behind its back."""

    def __init__(self, fd: int, shown_as: str | os.PathLike):
        super().__init__()
        self.fd, self._shown_as = fd, shown_as

    def writable(self) -> bool:
        return True

    def write(self, data) -> int:
        try:
            return os.write(self.fd, data)
        except OSError as error:
            raise _failure(self._shown_as, error) from None


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class Folder:
    """An open directory whose entries are replaced by name, never through a link; the names
    are resolved against the directory opened, whatever happens to its path meanwhile.
    Messages name `shown_as`, written into the folder `folder_shown` (default: `path`)."""

    def __init__(self, path: str | os.PathLike, shown_as: str | os.PathLike | None = None,
                 folder_shown: str | os.PathLike | None = None):
        shown_as = path if shown_as is None else shown_as
        folder = quoted(path if folder_shown is None else folder_shown)
        self._folder = folder
        try:
            self._fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except FileNotFoundError:
            raise _failure(shown_as, f"there is no folder {folder}; create it first") from None
        except NotADirectoryError:
            raise _failure(shown_as, f"{folder} is not a folder") from None
        except OSError as error:
            raise _failure(shown_as, error) from None

    def __enter__(self) -> Folder:
        return self

    def __exit__(self, *exc_info) -> None:
        os.close(self._fd)

    @contextlib.contextmanager
    def replaced(self, name: str, shown_as: str | os.PathLike) -> Iterator[BinaryIO]:
        """A stream whose bytes become the regular file `name` when the block ends without an
        exception (see the module's documentation); `shown_as` names it in messages. Anything
        else at `name` is refused."""
        try:
            status = os.stat(name, dir_fd=self._fd, follow_symlinks=False)
        except FileNotFoundError:
            status = None
        except OSError as error:
            raise _failure(shown_as, error) from None
        mode = 0 if status is None else status.st_mode
        if status is None or stat.S_ISREG(mode):
            with self._beside(name, shown_as, status) as stream:
                yield stream
        elif stat.S_ISLNK(mode):
            raise _failure(shown_as, "it is a symbolic link, which is never replaced; remove it "
                                     "first")
        elif stat.S_ISDIR(mode):
            raise _failure(shown_as, "it is a directory")
        else:
            raise _failure(shown_as, "it is not a regular file; remove it first")

    @contextlib.contextmanager
    def _beside(self, name: str, shown_as: str | os.PathLike,
                replacing: os.stat_result | None) -> Iterator[BinaryIO]:
        temporary = f".marlune-{secrets.token_hex(8)}.part"
        try:
            fd = os.open(temporary, _CREATE_NEW, 0o600, dir_fd=self._fd)
        except OSError as error:
            if error.errno not in (errno.EACCES, errno.EPERM, errno.EROFS):
                raise _failure(shown_as, error) from None
            raise _failure(shown_as, f"{error.strerror}: the file is written beside its name "
                                     f"first, and the folder {self._folder} takes no new "
                                     "files") from None
        done = False
        try:
            try:
                with _written(fd, shown_as) as stream:
                    yield stream
                _commit(lambda: _take_over(fd, replacing), shown_as)
            finally:
                os.close(fd)
            _commit(lambda: os.rename(temporary, name, src_dir_fd=self._fd,
                                      dst_dir_fd=self._fd), shown_as)
            done = True
        finally:
            if not done:
                with contextlib.suppress(OSError):
                    os.unlink(temporary, dir_fd=self._fd)


def _take_over(fd: int, replacing: os.stat_result | None) -> None:
    """Gives the new file at `fd` the owner and mode of the file it replaces, and puts its bytes
    on the disk before it takes that file's place."""
    if replacing is None:
        os.fchmod(fd, 0o666 & ~_umask())
    else:
        with contextlib.suppress(PermissionError):  # only root may give a file away
            os.fchown(fd, replacing.st_uid, replacing.st_gid)
        os.fchmod(fd, stat.S_IMODE(replacing.st_mode))
    os.fsync(fd)


@contextlib.contextmanager
def _written(fd: int, shown_as: str | os.PathLike) -> Iterator[BinaryIO]:
    """A buffered stream on `fd`, flushed when the block ends without an exception."""
    stream = io.BufferedWriter(_Sink(fd, shown_as))
    try:
        yield stream
        stream.flush()
    finally:
        with contextlib.suppress(OutputFailed):  # what is left of a failed output
            stream.close()


def _commit(step, shown_as: str | os.PathLike) -> None:
    try:
        step()
    except OSError as error:
        raise _failure(shown_as, error) from None


@contextlib.contextmanager
def replaced(path: str | os.PathLike) -> Iterator[BinaryIO]:
    """A stream whose bytes become the file `path` when the block ends without an exception:
    written beside it and renamed into place, or in place for a device or FIFO (see the module's
    documentation). Links in `path` are followed, so a link named stays a link. Raises
    OutputFailed, naming `path`, when it cannot be written."""
    if _is_device_or_fifo(path):
        with _in_place(path) as stream:
            yield stream
        return
    real = os.path.realpath(path)
    folder_shown = os.path.dirname(os.fspath(path)) or os.curdir
    with Folder(os.path.dirname(real), shown_as=path, folder_shown=folder_shown) as folder:
        with folder.replaced(os.path.basename(real), shown_as=path) as stream:
            yield stream


def _is_device_or_fifo(path: str | os.PathLike) -> bool:
    try:
        mode = os.stat(path).st_mode
    except OSError:  # nothing there, or nothing reachable: the folder's turn to say
        return False
    return stat.S_ISCHR(mode) or stat.S_ISBLK(mode) or stat.S_ISFIFO(mode)


@contextlib.contextmanager
def _in_place(path: str | os.PathLike) -> Iterator[BinaryIO]:
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
    except OSError as error:
        raise _failure(path, error) from None
    try:
        with _written(fd, path) as stream:
            yield stream
    finally:
        os.close(fd)


def same_file(path: str | os.PathLike, status: os.stat_result) -> bool:
    """True when `path` (through any links) is the file of `status`: the same device and inode,
    so a hard link counts too."""
    try:
        return os.path.samestat(os.stat(path), status)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
            return False
        raise
