"""The one result of a run, whichever engine ran it."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

__all__ = ["STATUSES", "Result"]

#: What :attr:`Result.status` can be.
#:
#: * ``"reached"``: every face is within the tolerance (and the diagonal bound, if any),
#:   or nothing was asked (tolerance 0, no bound);
#: * ``"not reached"``: the run ended above a target it was given;
#: * ``"interrupted"``: Ctrl-C, or an exception of a callback, ended it between rounds;
#:   the positions are those of the last finished round;
#: * ``"degraded"``: the result is less planar than the input, an edge collapsed, or a
#:   vertex flew off; the positions are still the run's.
STATUSES = ("reached", "not reached", "interrupted", "degraded")


@dataclass
class Result:
    """How a run went, and its positions.

    Attributes
    ----------
    positions : numpy.ndarray
        New positions, shape ``(n, 3)``. Fixed vertices keep their input coordinates.
    success : bool
        ``status == "reached"``.
    status : str
        One of :data:`STATUSES`.
    message : str
        One line that says why the run ended.
    method : str
        The engine that ran.
    rounds, iterations : int
        Rounds of the closeness-weight schedule and Newton iterations that ran.
    planarity_before, planarity_after : float
        Largest face planarity of the input and of ``positions`` (0 without a face of
        four or more corners), each measured once, by the compiled core where it ran: the
        same measure as :func:`quadlevel.planarity`, equal to it to rounding.
    tolerance : float
        The planarity target (0: none).
    tolerance_reached : bool
        Every face is within ``tolerance`` (True when the tolerance is 0).
    max_deviation : float
        The diagonal bound in model units (0: none).
    diagonal_distance : float
        The largest distance between the diagonal lines of a face of ``positions``, in
        the mesh's units.
    seconds : float
        Wall time of the call.
    threads : int
        Threads the run used.
    design : dict
        The fast engine's design options of the run (closeness, boundary, fairness, and
        the reference ``surface`` when it had one).
    kept_best : bool
        Fast engine: its last state was less planar than the input, so the most planar
        state it saw was returned.
    warnings : list of str
        The texts of the warnings given about the result.
    unreachable_faces : numpy.ndarray
        Faces (indices in the mesh's numbering, increasing) above the target whose corners
        cannot move (see :class:`quadlevel.UnreachableFacesWarning`): the run left them out
        of its stop test, and ``tolerance_reached`` and ``status`` judge the other faces.
        Empty when there are none. With the fast engine they include ``held_faces``.
    held_faces : numpy.ndarray
        Fast engine: faces (increasing) that its edge guard held above the tolerance
        because they could become planar only by folding, while the run went on with the
        others; they are among ``unreachable_faces`` and named by an
        :class:`quadlevel.UnreachableFacesWarning` after the run. Empty when there are none.
    """

    positions: np.ndarray
    success: bool
    status: str
    message: str
    method: str
    rounds: int = 0
    iterations: int = 0
    planarity_before: float = 0.0
    planarity_after: float = 0.0
    tolerance: float = 0.0
    tolerance_reached: bool = True
    max_deviation: float = 0.0
    diagonal_distance: float = 0.0
    seconds: float = 0.0
    threads: int = 1
    kept_best: bool = False
    design: dict = field(default_factory=dict)
    warnings: list[str] = field(default_factory=list)
    unreachable_faces: np.ndarray = field(
        default_factory=lambda: np.zeros(0, dtype=np.int64), compare=False
    )
    held_faces: np.ndarray = field(
        default_factory=lambda: np.zeros(0, dtype=np.int64), compare=False
    )
    #: The :class:`quadlevel.Report` of the run, where one was asked for.
    report: Any = field(default=None, repr=False, compare=False)
    # Per-face planarity of the input and of the result (faces of four or more corners),
    # kept so that a report does not measure them again.
    _before_values: np.ndarray | None = field(default=None, repr=False, compare=False)
    _after_values: np.ndarray | None = field(default=None, repr=False, compare=False)
    # The warnings to give, as (category, text).
    _found: list = field(default_factory=list, repr=False, compare=False)

    def __repr__(self) -> str:
        return (
            f"Result(status={self.status!r}, method={self.method!r}, rounds={self.rounds}, "
            f"iterations={self.iterations}, planarity {self.planarity_before:.3g} -> "
            f"{self.planarity_after:.3g}, {self.seconds:.3g} s)"
        )

    def to_dict(self) -> dict[str, Any]:
        """The result without its positions, as plain values (for JSON, logging)."""
        out = {
            name: getattr(self, name)
            for name in (
                "success",
                "status",
                "message",
                "method",
                "rounds",
                "iterations",
                "planarity_before",
                "planarity_after",
                "tolerance",
                "tolerance_reached",
                "max_deviation",
                "diagonal_distance",
                "seconds",
                "threads",
                "kept_best",
                "warnings",
            )
        }
        out["unreachable_faces"] = [int(f) for f in self.unreachable_faces]
        out["held_faces"] = [int(f) for f in self.held_faces]
        return out
