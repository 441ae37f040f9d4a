"""Quadlevel's implementation of COMPAS's ``quadmesh_planarize`` and the choice of its rank."""

from __future__ import annotations

import os
import warnings
from collections.abc import Sequence
from typing import Any, Callable

import numpy as np

from quadlevel import options
from quadlevel._hosts import planarize_until

__all__ = ["plugin_priority", "quadmesh_planarize", "set_plugin_priority"]

_PRIORITIES = ("first", "last")
# COMPAS's signature calls the target planarity maxdev: the table's tolerance.
_SPELLING = options.COMPAS.renaming(tolerance="maxdev")
_ENVIRONMENT = "COMPAS_QUADLEVEL_PRIORITY"


def _initial_priority() -> str:
    value = os.environ.get(_ENVIRONMENT, "first").strip().lower()
    if value in _PRIORITIES:
        return value
    # COMPAS imports this module while it looks for plugins; an exception here would stop
    # that search for every package, so a bad value only warns.
    warnings.warn(
        f"{_ENVIRONMENT}={value!r} is neither 'first' nor 'last'; Quadlevel comes first",
        RuntimeWarning,
        stacklevel=2,
    )
    return "first"


_priority = _initial_priority()


def plugin_priority() -> str:
    """Return where Quadlevel stands among the plugins of ``quadmesh_planarize``.

    Returns
    -------
    str
        ``"first"`` (the default: Quadlevel is chosen whenever it is installed) or
        ``"last"`` (any other installed implementation, such as ``compas_libigl``'s, is
        chosen before it; Quadlevel is used only when there is none).
    """
    return _priority


def set_plugin_priority(priority: str) -> str:
    """Choose whether ``compas.geometry.quadmesh_planarize`` tries Quadlevel first or last.

    COMPAS calls the first plugin it can use, in the order: plugins registered with
    ``tryfirst``, plain plugins, plugins registered with ``trylast``. Quadlevel registers
    itself in both the first and the last group, and this setting switches which of the
    two may be selected. The start value comes from the environment variable
    ``COMPAS_QUADLEVEL_PRIORITY`` (``first`` or ``last``), else ``first``.

    Parameters
    ----------
    priority : {"first", "last"}

    Returns
    -------
    str
        The previous priority, so that a caller can put it back.

    Raises
    ------
    ValueError
        For any other value.
    """
    global _priority
    if priority not in _PRIORITIES:
        raise ValueError(f"priority must be 'first' or 'last', got {priority!r}")
    previous, _priority = _priority, priority
    return previous


def _is_first() -> bool:
    return _priority == "first"


def _is_last() -> bool:
    return _priority == "last"


def _as_vertices_and_faces(M: object) -> tuple[Any, Any]:
    if hasattr(M, "to_vertices_and_faces"):
        raise TypeError(
            "quadmesh_planarize takes M = (vertices, faces); pass "
            "mesh.to_vertices_and_faces(), or use compas_quadlevel.planarize_mesh(mesh) "
            "to get a planarized mesh"
        )
    if isinstance(M, (str, bytes)) or not isinstance(M, (Sequence, np.ndarray)) or len(M) != 2:
        raise TypeError(f"quadmesh_planarize takes M = (vertices, faces), got {type(M).__name__}")
    return M[0], M[1]


def _rounds(kmax: object, settings: dict[str, Any]) -> int:
    if isinstance(kmax, (bool, np.bool_)) or not isinstance(kmax, (int, np.integer)):
        raise TypeError(f"kmax must be a whole number of rounds, got {kmax!r}")
    if kmax < 0:
        raise ValueError(f"kmax must be >= 0, got {kmax}")
    rounds = settings.get("optimization_rounds", options.option("optimization_rounds").default)
    if isinstance(rounds, (int, np.integer)) and not isinstance(rounds, bool):
        return min(int(kmax), int(rounds))
    return rounds  # a bad value: let the settings check name it


def quadmesh_planarize(
    M: object,
    kmax: int = 500,
    maxdev: float | None = 0.005,
    *,
    fixed: Sequence[int] | np.ndarray | None = None,
    progress: Callable[[int, int, float], Any] | None = None,
    threads: int | None = None,
    **settings: Any,
) -> list[list[float]]:
    """Planarize the faces of a polygon mesh given as vertices and faces.

    This is Quadlevel's plugin of :func:`compas.geometry.quadmesh_planarize`, callable
    directly as well. Faces may be quads, triangles or polygons of any size, mixed.

    Parameters
    ----------
    M : (vertices, faces)
        ``vertices`` a sequence of ``[x, y, z]``, ``faces`` a sequence of vertex index
        lists (0-based, boundary order). Neither is changed.
    kmax : int, optional
        The largest number of optimisation rounds. Quadlevel's schedule lowers the
        closeness weight over ``min(kmax, optimization_rounds)`` rounds
        (``optimization_rounds`` is 100 unless given), so the default 500 gives the
        package's own schedule and a smaller ``kmax`` a shorter, faster one whose vertices
        may move further. 0 returns the input.
    maxdev : float or None, optional
        The largest planarity to reach, in the measure of :func:`quadlevel.planarity`
        (the distance between the diagonals of a quad over their mean length, the worst
        run of four corners for larger faces). The run stops after the first round that
        meets it; when no round does, the result of the last round is returned. 0 runs
        every round; None is :func:`quadlevel.planarize`'s default tolerance (1e-6).
    fixed : sequence of int or boolean mask, optional
        Vertices that must not move (this and the arguments below are Quadlevel's
        additions to the COMPAS signature).
    progress : callable, optional
        ``progress(round, rounds, largest_planarity)`` after every round (round counted
        from 0); an exception it raises ends the run and reaches the caller.
    threads : int, optional
        Threads for the energy evaluation, as in :func:`quadlevel.planarize`.
    **settings
        Other settings of :func:`quadlevel.planarize` (``max_iterations``,
        ``closeness_weight``, ``min_closeness_weight``, ...).

    Returns
    -------
    list of [float, float, float]
        The new vertex coordinates, in the order of ``vertices``.

    Raises
    ------
    TypeError, ValueError
        For a malformed ``M``, ``kmax`` or ``maxdev``, and for everything that
        :func:`quadlevel.planarize` rejects; the message names the problem.
    quadlevel.PlanarizationError
        On a numerical failure of the run.
    """
    vertices, faces = _as_vertices_and_faces(M)
    rounds = _rounds(kmax, settings)
    settings = {**settings, "optimization_rounds": rounds}
    run = planarize_until(
        vertices,
        faces,
        fixed,
        tolerance=maxdev,
        progress=progress,
        threads=threads,
        spell=_SPELLING,
        **settings,
    )
    return run.positions.tolist()
