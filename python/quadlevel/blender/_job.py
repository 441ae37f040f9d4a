"""A planarization that runs on a worker thread and can be cancelled between rounds.

Kept free of ``bpy``: the Blender operator starts a job, polls it from a timer and cancels
it on Esc; in background mode it runs the same job on the calling thread.
"""

from __future__ import annotations

import threading
from typing import Any, Callable

import numpy as np

from .._hosts import HostRun, planarize_until

__all__ = ["Cancelled", "PlanarizeJob"]


class Cancelled(Exception):
    """The job was cancelled; the mesh is left as it was."""


class PlanarizeJob:
    """One planarization run with progress that another thread can read.

    Parameters
    ----------
    positions : numpy.ndarray
        ``(n, 3)`` vertex positions of the part to planarize.
    faces : list of list of int
        Faces over those positions.
    fixed : numpy.ndarray
        Rows of ``positions`` that must not move.
    tolerance : float or None
        Target largest planarity that ends the run early, as in
        :func:`quadlevel._hosts.planarize_until`.
    threads : int or None
        Threads for the energy evaluation.
    **settings
        Settings of :func:`quadlevel.planarize`.
    """

    def __init__(
        self,
        positions: np.ndarray,
        faces: list[list[int]],
        fixed: np.ndarray,
        *,
        tolerance: float | None = None,
        threads: int | None = None,
        **settings: Any,
    ) -> None:
        self._arguments = (positions, faces, fixed)
        self._options: dict[str, Any] = {"tolerance": tolerance, "threads": threads, **settings}
        self._cancel = threading.Event()
        self._done = threading.Event()
        self._thread: threading.Thread | None = None
        self.round = 0
        self.rounds = int(settings.get("optimization_rounds", 100))
        self.planarity: float | None = None
        self.result: HostRun | None = None
        self.error: BaseException | None = None

    def _progress(self, round_: int, rounds: int, worst: float) -> None:
        self.round, self.rounds, self.planarity = round_ + 1, rounds, worst
        if self._cancel.is_set():
            raise Cancelled

    def run(self, progress: Callable[[int, int, float], Any] | None = None) -> HostRun:
        """Run on the calling thread; ``progress(rounds_done, rounds, planarity)`` per round.

        Raises :class:`Cancelled` after :meth:`cancel`, and whatever the run raises.
        """

        def report(round_: int, rounds: int, worst: float) -> None:
            self._progress(round_, rounds, worst)
            if progress is not None:
                progress(self.round, rounds, worst)

        try:
            self.result = planarize_until(*self._arguments, progress=report, **self._options)
            return self.result
        except BaseException as exc:
            self.error = exc
            raise
        finally:
            self._done.set()

    def _work(self) -> None:
        try:
            self.run()
        except BaseException:  # kept in self.error for the thread that polls
            pass

    def start(self) -> None:
        """Start the run on a worker thread; poll :attr:`done`."""
        self._thread = threading.Thread(target=self._work, name="quadlevel-planarize", daemon=True)
        self._thread.start()

    def cancel(self) -> None:
        """Ask the run to stop after the round in progress."""
        self._cancel.set()

    @property
    def cancelling(self) -> bool:
        """Whether :meth:`cancel` was called."""
        return self._cancel.is_set()

    @property
    def cancelled(self) -> bool:
        """Whether the run ended because it was cancelled."""
        return isinstance(self.error, Cancelled)

    @property
    def done(self) -> bool:
        return self._done.is_set()

    def wait(self, timeout: float | None = None) -> bool:
        """Wait for the run to end; True when it has."""
        return self._done.wait(timeout)
