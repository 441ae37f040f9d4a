"""Writing a file so that it is either complete or not there: no partial output."""

from __future__ import annotations

import os
import tempfile
from pathlib import Path
from typing import BinaryIO, Callable


def replace_file(path: str | os.PathLike[str], write: Callable[[BinaryIO], None]) -> None:
    """Write a file through ``write(handle)`` into a temporary file beside it, then rename.

    An existing file keeps its permissions (a new one gets the umask's), a symbolic link
    is followed, and if anything fails the temporary file is removed and the target is
    left as it was. Errors (``OSError`` included) propagate unchanged.
    """
    given = Path(path)
    target = Path(os.path.realpath(given)) if given.is_symlink() else given
    fd, tmp = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent)
    try:
        with os.fdopen(fd, "wb") as handle:
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
        try:
            mode = target.stat().st_mode & 0o7777
        except FileNotFoundError:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(tmp, mode)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
