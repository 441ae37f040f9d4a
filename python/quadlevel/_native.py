"""The compiled core, loaded on first use, and the thread rule it applies."""

from __future__ import annotations

from typing import Any

__all__ = ["as_threads", "default_threads", "native"]


def native() -> Any:
    """The compiled module ``_cpp_qlvl``; ImportError that says how to get it."""
    try:
        from . import _cpp_qlvl
    except ImportError as exc:
        raise ImportError(
            "quadlevel's native module _cpp_qlvl is not available; install the package "
            f"with pip so that it gets built ({exc})"
        ) from exc
    return _cpp_qlvl


def default_threads() -> int:
    """Threads used when none are asked for: the cores this process may use (its CPU
    affinity, as the native run counts them for ``threads=0``), at most 8."""
    return max(1, min(8, native().usable_cores()))


def as_threads(threads: object) -> int:
    """The thread count of a run, by the native run's own rule: None means
    :func:`default_threads`, 0 the cores this process may use, counts above 4 x those run
    as that many, anything but a whole number from 0 to 2**31 - 1 is a ValueError."""
    if threads is None:
        return default_threads()
    return int(native().resolve_threads(threads))
