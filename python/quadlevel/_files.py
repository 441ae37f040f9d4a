"""Writing a file so that it is either complete or not there: no partial output.

A write goes to a hidden temporary file beside the target, which is renamed over the
target when complete. Only regular files are written: a target that is (or links to) a
folder, a FIFO, a device or a socket is refused before anything is written, and left as
it was.
"""

from __future__ import annotations

import errno
import os
import secrets
import signal
import stat
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import BinaryIO, Callable

__all__ = ["UnsafeTargetError", "check_target", "replace_file"]

_NODE_KINDS = (
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


class UnsafeTargetError(OSError):
    """The target of a write is not a regular file (a FIFO, device, socket or folder).

    ``strerror`` says what it is; nothing was written and the target is untouched.
    """


def _kind(mode: int) -> str:
    return next((name for test, name in _NODE_KINDS if test(mode)), "not a regular file")


def check_target(path: str | os.PathLike[str]) -> Path:
    """Check that a file can be written at ``path``, and return where it will land.

    A symbolic link is followed: the file it points to is what gets replaced. Nothing
    is created.

    Raises
    ------
    IsADirectoryError
        If ``path`` is (or links to) a folder.
    UnsafeTargetError
        If ``path`` is (or links to) a FIFO, device or socket.
    FileNotFoundError, NotADirectoryError, PermissionError, OSError
        If the folder that would hold the file does not exist or cannot be written.
    """
    given = Path(path)
    target = Path(os.path.realpath(given)) if given.is_symlink() else given
    what = f"it links to {target}, which is" if target != given else "it is"
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, f"{what} a folder", str(given))
    if mode is not None and not stat.S_ISREG(mode):
        raise UnsafeTargetError(
            errno.EEXIST,
            f"{what} {_kind(mode)}, not a regular file; it was left untouched",
            str(given),
        )
    folder = target.parent
    try:
        folder_mode = os.stat(folder).st_mode
    except FileNotFoundError:
        raise FileNotFoundError(
            errno.ENOENT, f"the folder {folder} does not exist", str(given)
        ) from None
    if not stat.S_ISDIR(folder_mode):
        raise NotADirectoryError(errno.ENOTDIR, f"{folder} is not a folder", str(given))
    if not os.access(folder, os.W_OK | os.X_OK):
        raise PermissionError(errno.EACCES, f"the folder {folder} cannot be written", str(given))
    return target


def _temporary_stem(target: Path) -> str:
    """The target's name as the temporary name holds it: shortened where the name with the
    temporary's 14 extra characters would be longer than the folder's file system takes,
    so that every name the file system takes can be written."""
    try:
        longest = os.pathconf(target.parent, "PC_NAME_MAX")
    except (OSError, ValueError):
        longest = 255
    room = longest - len(".") - len(".12345678.tmp")
    stem = target.name
    # Cut whole characters: a name may hold characters of several bytes.
    while stem and len(os.fsencode(stem)) > room:
        stem = stem[:-1]
    return stem or "quadlevel"


def _temporary(target: Path, mode: int | None) -> tuple[int, str]:
    """Create a new hidden file beside ``target``; return its descriptor and name.

    A new file gets ``0o666`` less the process umask (applied by the system, so the
    umask is never changed); ``mode`` (an existing target's) is set explicitly.
    """
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    stem = _temporary_stem(target)
    for _ in range(100):
        name = str(target.parent / f".{stem}.{secrets.token_hex(4)}.tmp")
        try:
            fd = os.open(name, flags, 0o666 if mode is None else 0o600)
        except FileExistsError:
            continue
        try:
            if mode is not None:
                os.fchmod(fd, mode)
        except BaseException:
            os.close(fd)
            os.unlink(name)
            raise
        return fd, name
    raise FileExistsError(errno.EEXIST, "no free temporary file name", str(target.parent))


#: Signals whose default action ends the process and which a terminal or a job manager
#: sends to stop a program: SIGTERM (kill, systemd, a batch queue) and SIGHUP (the
#: terminal or SSH session closed).
_ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


@contextmanager
def _removed_on_signal(name: str) -> Iterator[None]:
    """While the body runs, SIGTERM or SIGHUP first removes the file ``name``, then ends
    the process as the signal does (Ctrl-C raises KeyboardInterrupt, which the caller's
    cleanup handles already).

    Only where the process would otherwise just die: in the main thread, and for each
    signal only while no handler of the application's own is installed for it.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    try:
        previous = {sig: signal.getsignal(sig) for sig in _ENDING_SIGNALS}
    except (ValueError, OSError):  # pragma: no cover - no signals here
        yield
        return
    ours = [sig for sig, handler in previous.items() if handler == signal.SIG_DFL]

    def terminate(signum, frame) -> None:
        try:
            os.unlink(name)
        except OSError:
            pass
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    for sig in ours:
        signal.signal(sig, terminate)
    try:
        yield
    finally:
        for sig in ours:
            signal.signal(sig, previous[sig])


def replace_file(path: str | os.PathLike[str], write: Callable[[BinaryIO], None]) -> None:
    """Write a file through ``write(handle)`` into a temporary file beside it, then rename.

    An existing file keeps its permissions (a new one gets the umask's), a symbolic link
    is followed, and if anything fails, or the process is interrupted (Ctrl-C, SIGTERM, SIGHUP),
    the temporary file is removed and the target is left as it was. The target is
    checked first, as :func:`check_target` does. Errors (``OSError`` included) propagate
    unchanged.
    """
    target = check_target(path)
    try:
        mode = target.stat().st_mode & 0o7777
    except FileNotFoundError:
        mode = None
    fd, tmp = _temporary(target, mode)
    try:
        with _removed_on_signal(tmp):
            with os.fdopen(fd, "wb") as handle:
                write(handle)
                handle.flush()
                os.fsync(handle.fileno())
            # The target may have changed while the file was written.
            check_target(target)
            os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
