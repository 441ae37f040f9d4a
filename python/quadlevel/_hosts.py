"""The run that the host integrations share: planarize until a target planarity is met.

COMPAS's ``quadmesh_planarize(M, kmax, maxdev)`` and the Blender operator both ask for
"stop as soon as every face is planar to within this much", which is what ``tolerance``
means to :func:`quadlevel.planarize` for both engines. :func:`planarize_until` runs that
and reports the largest planarity after every round; no target (None) runs the whole
schedule.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from . import _api, _prepare
from ._run import run
from .options import PYTHON, Spelling
from .planarity import as_faces, as_vertices, diagonal_distance_of, planarity

__all__ = [
    "HostRun",
    "first_bad_vertex",
    "first_short_edge",
    "planarize_until",
    "short_edge_message",
]

#: ``progress(round, rounds, largest_planarity)``, called after every round; an exception it
#: raises ends the run and reaches the caller unchanged.
RoundCallback = Callable[[int, int, float], Any]


@dataclass(frozen=True)
class HostRun:
    """What a run of :func:`planarize_until` gives back.

    Attributes
    ----------
    positions : numpy.ndarray
        New positions, shape ``(n, 3)``, float64. Fixed vertices keep their input
        coordinates exactly.
    rounds_done : int
        Rounds that ran (0 when the input already met the target or nothing could move).
    rounds : int
        Rounds the schedule had.
    planarity : float
        Largest face planarity of ``positions`` (0 for a mesh of triangles only).
    reached : bool
        Whether ``planarity`` is at most the tolerance (always true without a tolerance),
        the faces that cannot move left out.
    unreachable_faces : numpy.ndarray
        Faces above the target whose corners cannot move (``Result.unreachable_faces``):
        indices into ``faces``.
    """

    positions: np.ndarray
    rounds_done: int
    rounds: int
    planarity: float
    reached: bool
    unreachable_faces: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=np.int64))


def first_bad_vertex(vertices: np.ndarray) -> int | None:
    """Row of the first vertex with a NaN or infinite coordinate, or None."""
    bad = ~np.isfinite(vertices).all(axis=1)
    return int(np.flatnonzero(bad)[0]) if bad.any() else None


def first_short_edge(vertices: np.ndarray, faces: object) -> tuple[int, int, int, float] | None:
    """The first edge that the run rejects as of near zero length: (face, corner, next
    corner, length).

    Only faces of four or more corners count, as in :func:`quadlevel.planarize`. Hosts use
    it to name the face and vertices in their own numbering (keys, mesh indices), with
    :func:`short_edge_message`.
    """
    return _prepare.degenerate_edge(vertices, as_faces(faces, len(vertices)))


def short_edge_message(
    vertices: np.ndarray,
    face: object,
    a: object,
    b: object,
    length: float,
    merge: str = "merge those vertices and try again",
) -> str:
    """The error for an edge of near zero length, naming the face and vertices as given;
    ``merge`` says how to merge vertices in the host."""
    return _prepare.near_zero_edge_message(
        face, a, b, length, _prepare.bounding_diagonal(vertices), merge
    )


def _largest(positions: np.ndarray, faces: Any) -> float:
    values = planarity(positions, faces)
    return float(values.max()) if values.size else 0.0


def planarize_until(
    vertices: object,
    faces: object,
    fixed: object = None,
    *,
    tolerance: float | None = None,
    progress: RoundCallback | None = None,
    threads: int | None = None,
    settings: Any = None,
    method: str | None = None,
    closeness: str = "vertices",
    boundary: str = "free",
    fairness: float = 0.0,
    max_deviation: float | None = None,
    spell: Spelling = PYTHON,
    **overrides: Any,
) -> HostRun:
    """Planarize, ending after the first round whose largest face planarity is <= tolerance.

    Parameters
    ----------
    vertices, faces, fixed, threads, settings, method, **overrides
        As for :func:`quadlevel.planarize`, with the same checks and errors.
    tolerance : float, optional
        Target largest planarity. When the input already meets it, the positions come back
        unchanged without a run. None means what it means to :func:`quadlevel.planarize`
        (1e-6, or no planarity target with ``max_deviation``); 0 is no planarity target (the
        whole schedule runs unless ``max_deviation`` stops it). A run that ends above it
        warns with :class:`quadlevel.ToleranceWarning`.
    progress : callable, optional
        ``progress(round, rounds, largest_planarity)`` after every round, the round counted
        from 0.
    closeness, boundary, fairness, max_deviation : optional
        What holds the vertices, as for :func:`quadlevel.planarize` (fast engine). With
        ``max_deviation`` the run also stops only once every face's diagonals are at most
        that far apart, and ``reached`` says whether both targets hold.
    spell : quadlevel.options.Spelling, optional
        How the caller's front-end names the options in the messages of the table's checks
        (COMPAS's ``maxdev``, Blender's property labels).

    Returns
    -------
    HostRun

    Raises
    ------
    TypeError, ValueError
        For bad input, as :func:`quadlevel.planarize`; also for a bad ``tolerance``.
    quadlevel.PlanarizationError
        On a numerical failure of the run; its ``positions`` hold the last finished round.
    """
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be a callable or None, got {progress!r}")
    opts = _api.run_options(
        settings,
        spell,
        method=method,
        tolerance=tolerance,
        closeness=closeness,
        boundary=boundary,
        fairness=fairness,
        max_deviation=max_deviation,
        threads=threads,
        **overrides,
    )
    verts = as_vertices(vertices, finite=True)
    table = as_faces(faces, len(verts))
    # Faces of one size as one array: the planarity after every round then skips the
    # per-face checks.
    measured: Any = table.uniform if table.uniform is not None else table.as_lists()

    def watch(round_: int, rounds_: int, x: np.ndarray) -> None:
        if progress is not None:
            progress(round_, rounds_, _largest(x, measured))

    result = run(verts, measured, fixed, opts, watch=watch if progress is not None else None)
    distance = result.diagonal_distance
    unreachable = result.unreachable_faces
    if len(unreachable) and opts.max_deviation > 0.0:
        kept = np.ones(table.count, dtype=bool)
        kept[unreachable] = False
        distance = float(diagonal_distance_of(result.positions, table)[kept].max(initial=0.0))
    return HostRun(
        result.positions,
        result.rounds,
        int(opts.settings["optimization_rounds"]),
        result.planarity_after,
        result.tolerance_reached and distance <= (opts.max_deviation or np.inf),
        unreachable,
    )
