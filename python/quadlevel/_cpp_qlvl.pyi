"""Quadlevel: A small geometry processing package for mesh planarization written in C++."""

from collections.abc import Callable, Iterator, Sequence
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

class QuadlevelSettings:
    optimization_rounds: int
    max_iterations: int
    closeness_weight: float
    min_closeness_weight: float
    verbose: bool
    projection_eps: float
    w_identity: float
    convergence_eps: float
    def __init__(self) -> None: ...

class Diagnostic:
    """One console line of a run, as run hands it over."""

    @property
    def kind(self) -> Literal["error", "warning", "info"]: ...
    @property
    def message(self) -> str: ...
    @property
    def function(self) -> str: ...
    @property
    def line(self) -> int: ...
    @property
    def file(self) -> str: ...
    def console_line(self) -> str:
        """The line as the native quadlevel function writes it, with colour and location."""

def quadlevel(
    arg0: Sequence[npt.ArrayLike],
    arg1: Sequence[Sequence[int]],
    arg2: Sequence[int],
    arg3: QuadlevelSettings,
    /,
) -> list[npt.NDArray[np.float64]]:
    """Continuous optimization that makes quad faces planar with minimal geometric loss."""

class RunInfo:
    """How a run went: the same fields for both engines, as attributes and as a read-only
    mapping (``info.rounds == info["rounds"]``)."""

    @property
    def method(self) -> Literal["fast", "reference"]: ...
    @property
    def status(self) -> Literal["reached", "not reached", "degenerate"]: ...
    @property
    def message(self) -> str: ...
    @property
    def rounds(self) -> int: ...
    @property
    def iterations(self) -> int: ...
    @property
    def settled_round(self) -> int: ...
    @property
    def shifted_factorisations(self) -> int: ...
    @property
    def initial_planarity(self) -> float: ...
    @property
    def final_planarity(self) -> float: ...
    @property
    def final_deviation(self) -> float: ...
    @property
    def initial_values(self) -> npt.NDArray[np.float64]: ...
    @property
    def final_values(self) -> npt.NDArray[np.float64]: ...
    @property
    def unreachable_faces(self) -> npt.NDArray[np.int32]: ...
    @property
    def final_weight(self) -> float: ...
    @property
    def tolerance(self) -> float: ...
    @property
    def tolerance_reached(self) -> bool: ...
    @property
    def deviation_reached(self) -> bool: ...
    @property
    def kept_best(self) -> bool: ...
    @property
    def held_by_guard(self) -> bool: ...
    @property
    def degenerate(self) -> bool: ...
    @property
    def threads(self) -> int: ...
    @property
    def profile(self) -> dict[str, float | int]: ...
    def keys(self) -> list[str]: ...
    def __getitem__(self, name: str) -> object: ...
    def __contains__(self, name: object) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[str]: ...

NEAR_ZERO_EDGE_LENGTH: float

def run(
    method: Literal["fast", "reference"],
    vertices: npt.NDArray[np.floating] | npt.NDArray[np.integer],
    face_offsets: npt.NDArray[np.integer],
    face_indices: npt.NDArray[np.integer],
    fixed: Sequence[int] | npt.NDArray[np.integer] | None,
    settings: QuadlevelSettings,
    *,
    on_round: Callable[[int, int, float, float, int, npt.NDArray[np.float64]], object]
    | None = None,
    on_diagnostic: Callable[[Diagnostic], object] | None = None,
    threads: int = 1,
    options: dict[str, object] | None = None,
) -> tuple[npt.NDArray[np.float64], RunInfo]:
    """Planarize a mesh given as NumPy arrays with either engine.

    Faces cross as compressed rows (face f has the corners
    ``face_indices[face_offsets[f]:face_offsets[f + 1]]``). The run copies its arguments
    when it starts and releases the interpreter lock; ``on_round(round, rounds, energy,
    weight, iterations, positions)`` is called after every round, ``on_diagnostic`` with
    every console line (without it the lines go to standard output). ``threads``: 0 means
    every core this process may use, counts above 4 x those run as that many. ``options``:
    ``tolerance`` and, for the fast engine, ``hessian``, ``edge_floor``, ``barrier_start``,
    ``schedule``, ``closeness``, ``boundary``, ``fairness``, ``max_deviation``,
    ``edge_ratio`` (None or ``(low, high)``) (defaults: :func:`fast_defaults`). Returns
    ``(positions, info)``.
    """

def usable_cores() -> int:
    """The cores this process may run on (its CPU affinity), at least 1."""

def max_threads() -> int:
    """The most threads a run starts: 4 x usable_cores()."""

def resolve_threads(threads: int) -> int:
    """The threads a run asked for ``threads`` uses (0: usable_cores(); capped at
    max_threads()); ValueError for anything but a whole number from 0 to 2**31 - 1."""

def near_zero_edge(
    vertices: npt.NDArray[np.floating],
    face_offsets: npt.NDArray[np.integer],
    face_indices: npt.NDArray[np.integer],
) -> tuple[int, int, int, float] | None:
    """The first edge of a face with four or more corners that the run takes as of zero
    length, as (face, vertex, next vertex, length), or None."""

def result_checks(
    before: npt.NDArray[np.floating],
    after: npt.NDArray[np.floating],
    face_offsets: npt.NDArray[np.integer],
    face_indices: npt.NDArray[np.integer],
) -> tuple[float, float, npt.NDArray[np.int64], int, float]:
    """(shortest edge ratio, smallest edge cosine, folded faces, vertex of the largest move,
    its ratio to its part's input bounding-box diagonal), measured in one pass."""

def fast_defaults() -> dict[str, object]:
    """The fast engine's options and their defaults."""

def surface_distances(
    vertices: npt.NDArray[np.floating],
    face_offsets: npt.NDArray[np.integer],
    face_indices: npt.NDArray[np.integer],
    points: npt.NDArray[np.floating],
    *,
    threads: int = 1,
) -> npt.NDArray[np.float64]:
    """The distance of every point to the mesh's surface (its faces of four or more corners
    split into triangles around their centroids); infinite without faces."""

def reference_closest(
    reference: dict[str, Any],
    points: npt.NDArray[np.floating],
    *,
    threads: int = 1,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """(feet, distances, normals) of the points to a reference surface: a mesh
    ({"vertices", "face_offsets", "face_indices"}) or a NURBS net ({"degree_u", "degree_v",
    "knots_u", "knots_v", "control_points", "weights"})."""

def nurbs_evaluate(
    net: dict[str, Any], u: npt.NDArray[np.floating], v: npt.NDArray[np.floating]
) -> dict[str, Any]:
    """The NURBS surface of ``net`` at (u[i], v[i]), clamped to its domain: (m, 3) arrays
    point, du, dv, duu, duv, dvv, normal, and the domain ((u0, u1), (v0, v1))."""
