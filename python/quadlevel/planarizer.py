"""A planarizer that keeps its work between calls on the same faces.

A designer's loop (move a handle, planarize, look, repeat) calls the engine again and
again with the same faces and options. :class:`Planarizer` checks the options and lays
the faces out once, and each call starts from the positions it is given. Where those are
already within the tolerance except around an edit, the fast engine works only there: the
faces above the tolerance and a few rings of faces around them are planarized with every
other vertex held in place, so an edit costs about what its neighbourhood costs, whatever
the size of the mesh. When the neighbourhood grows to a large part of the mesh, the whole
mesh is planarized as :func:`quadlevel.planarize` does.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Sequence, Set
from dataclasses import replace
from typing import Any

import numpy as np

from ._api import run_options
from ._diagnostics import DiagnosticHandler
from ._native import as_threads
from ._prepare import as_fixed, bounding_diagonal, degenerate_edge, near_zero_edge_message
from ._run import (
    Mesh,
    PlanarizationError,
    ProgressLike,
    _give_warnings,
    _judge,
    prepare_mesh,
    run,
    unreachable_faces,
    warn_unreachable,
)
from .options import Options
from .planarity import (
    FacesLike,
    FaceTable,
    as_faces,
    as_vertices,
    boundary_vertices,
    diagonal_distance_of,
    folded_faces,
    planarity_of,
    shortest_edge_ratio,
    smallest_edge_cosine,
)
from .report import largest_move, part_diagonals
from .result import Result

__all__ = ["Planarizer"]

# The rings of faces around the faces above the tolerance that a local run frees first: an
# edit's move spreads far into a mesh whose faces all sit near the tolerance, and a region
# held too close moves the vertices next to the handle further than a whole-mesh run does.
_FIRST_RINGS = 15
# The largest share of the mesh's vertices a local run may free before the whole mesh runs.
_LOCAL_SHARE = 0.25
# A local run's first closeness weight, as a fraction of the settings' first weight: an input
# within the tolerance but for an edit needs no climb from the top of the schedule.
_START = 0.1


def _gather(starts: np.ndarray, counts: np.ndarray, data: np.ndarray) -> np.ndarray:
    """``data[starts[i] : starts[i] + counts[i]]`` for every i, concatenated."""
    total = int(counts.sum())
    if total == 0:
        return data[:0]
    ends = np.cumsum(counts)
    index = np.arange(total) - np.repeat(ends - counts, counts) + np.repeat(starts, counts)
    return data[index]


class _Incidence:
    """Which faces meet at each vertex, and each face's corners, as compressed rows."""

    def __init__(self, mesh: Mesh) -> None:
        self.offsets = mesh.offsets
        self.indices = mesh.indices.astype(np.int64)
        sizes = np.diff(self.offsets)
        face_of_corner = np.repeat(np.arange(len(sizes), dtype=np.int64), sizes)
        order = np.argsort(self.indices, kind="stable")
        self.vertex_faces = face_of_corner[order]
        self.vertex_start = np.searchsorted(self.indices[order], np.arange(mesh.n + 1))

    def faces_at(self, vertices: np.ndarray) -> np.ndarray:
        starts = self.vertex_start[vertices]
        counts = self.vertex_start[vertices + 1] - starts
        return np.unique(_gather(starts, counts, self.vertex_faces))

    def corners_of(self, faces: np.ndarray) -> np.ndarray:
        starts = self.offsets[faces]
        return _gather(starts, self.offsets[faces + 1] - starts, self.indices)


class Planarizer:
    """Planarize meshes with the same faces again and again, keeping the work that allows.

    Parameters
    ----------
    faces : sequence of sequences of int, or (m, k) integer array
        The faces, as for :func:`quadlevel.planarize`.
    fixed : sequence or set of int, or boolean array, optional
        Vertices that must not move in every call that gives no ``fixed`` of its own.
    method, tolerance, closeness, boundary, fairness, max_deviation, threads, settings
        As for :func:`quadlevel.planarize`, checked now.
    **overrides
        Settings by name, as for :func:`quadlevel.planarize`.

    Attributes
    ----------
    result : quadlevel.Result or None
        How the last call went (None before the first).
    options : quadlevel.options.Options
        The checked options.

    Notes
    -----
    Each call starts from the positions it is given. With the fast engine and the
    default design (closeness to the vertices, a free or fixed boundary, no fairness),
    an input whose faces are within the tolerance except for some is planarized locally:
    the faces above the tolerance and 15 rings of faces around them, with every other
    vertex held in place; the rings double when that does not reach the tolerance, and
    once they would free a quarter of the mesh's vertices the whole mesh runs as
    :func:`quadlevel.planarize` runs it. The local result is therefore not the bits of a
    whole-mesh call; it is within the same tolerance, and vertices away from the edit
    do not move at all. With ``method="reference"`` every call runs the specified
    schedule from its first weight on the whole mesh, with the bits of
    :func:`quadlevel.planarize`.

    One Planarizer may be shared between threads: its calls are serialised (a call waits
    for the one before it). Use one Planarizer per thread to run at the same time.

    Examples
    --------
    >>> import quadlevel
    >>> from quadlevel.surfaces import noisy_surface
    >>> vertices, faces = noisy_surface(20, 20)
    >>> planarizer = quadlevel.Planarizer(faces, tolerance=1e-3)
    >>> planar = planarizer.planarize(vertices)
    >>> planar[5] += (0.0, 0.0, 0.05)  # the designer drags vertex 5
    >>> planar = planarizer.planarize(planar, fixed=[5])
    >>> planarizer.result.success
    True
    """

    def __init__(
        self,
        faces: FacesLike,
        *,
        fixed: Sequence[int] | Set[int] | np.ndarray | None = None,
        method: str | None = None,
        tolerance: float | None = None,
        closeness: str = "vertices",
        boundary: str = "free",
        fairness: float = 0.0,
        max_deviation: float | None = None,
        threads: int | None = None,
        settings: Any = None,
        diagnostics: DiagnosticHandler | None = None,
        **overrides: Any,
    ) -> None:
        self.options: Options = run_options(
            settings,
            method=method,
            tolerance=tolerance,
            closeness=closeness,
            boundary=boundary,
            fairness=fairness,
            max_deviation=max_deviation,
            threads=threads,
            **overrides,
        )
        as_threads(self.options.threads)  # a bad count is refused now, not at the first call
        if diagnostics is not None and not callable(diagnostics):
            raise TypeError(f"diagnostics must be a callable or None, got {diagnostics!r}")
        self._faces = faces
        self._fixed = fixed
        self._diagnostics = diagnostics
        self._mesh: Mesh | None = None
        self._incidence: _Incidence | None = None
        self._boundary: np.ndarray | None = None
        # The last result, with the planarity and diagonal distance of each of its faces.
        self._last: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None
        self._lock = threading.Lock()
        self.result: Result | None = None
        # The faces are laid out now when their indices say the vertex count; a mesh with
        # unused trailing vertices is laid out again at the first call.
        self._prepare(self._vertex_count_of(faces))

    @staticmethod
    def _vertex_count_of(faces: FacesLike) -> int | None:
        try:
            if isinstance(faces, np.ndarray) and faces.dtype.kind in "iu":
                return int(faces.max()) + 1 if faces.size else None
            return max(max(face) for face in faces) + 1
        except (TypeError, ValueError):
            return None  # refused with its reason at the first call

    def _prepare(self, n: int | None) -> Mesh | None:
        if n is None or n <= 0:
            return None
        if self._mesh is None or self._mesh.n != n:
            self._mesh = prepare_mesh(self._faces, n)
            self._incidence = None
            self._boundary = None
            self._last = None
        return self._mesh

    @property
    def local(self) -> bool:
        """Whether calls may planarize only around the faces above the tolerance."""
        o = self.options
        return (
            o.method == "fast"
            and o.tolerance > 0.0
            and o.closeness == "vertices"
            and o.boundary in ("free", "fixed")
            and o.fairness == 0.0
        )

    def planarize(
        self,
        vertices: object,
        *,
        fixed: Sequence[int] | Set[int] | np.ndarray | None = None,
        progress: ProgressLike = None,
    ) -> np.ndarray:
        """Planarize ``vertices`` (shape ``(n, 3)``), starting where they are.

        ``fixed`` replaces the constructor's fixed vertices for this call; fixed vertices
        come back with exactly their given coordinates. ``progress`` is as for
        :func:`quadlevel.planarize`. Returns the new positions; :attr:`result` says how
        the call went. Raises as :func:`quadlevel.planarize` does.
        """
        with self._lock:
            started = time.perf_counter()
            verts = as_vertices(vertices)
            verts = as_vertices(np.array(verts, dtype=np.float64, copy=True), finite=True)
            n = len(verts)
            if n == 0:
                raise ValueError("the mesh has no vertices")
            mesh = self._prepare(n)
            if mesh is None:
                raise ValueError("the mesh has no vertices")
            chosen = self._fixed if fixed is None else fixed
            try:
                result = self._run(verts, mesh, chosen, progress, started)
            except BaseException as exc:
                # A run that an exception ended keeps its state in the exception's result.
                self.result = getattr(exc, "result", None)
                raise
            self.result = result
            return result.positions

    def _run(
        self,
        verts: np.ndarray,
        mesh: Mesh,
        chosen: object,
        progress: ProgressLike,
        started: float,
    ) -> Result:
        """A local run where one fits, else the whole mesh."""
        n = mesh.n
        # The whole mesh's edges are checked here, so that an edge of near zero length is
        # named in the mesh's numbering, not a region's.
        edge = degenerate_edge(verts, mesh.table, (mesh.offsets, mesh.indices))
        if edge is not None:
            raise ValueError(near_zero_edge_message(*edge, bounding_diagonal(verts)))
        result = None
        if self.local:
            fixed_idx = as_fixed(chosen, n)
            unreachable = unreachable_faces(verts, mesh, fixed_idx, self.options)
            warn_unreachable(unreachable, self.options)
            result = self._local(verts, mesh, fixed_idx, unreachable, progress, started)
        if result is None:
            result = run(
                verts,
                mesh,
                chosen,
                self.options,
                progress=progress,
                diagnostics=self._diagnostics,
                started=started,
                warned=self.local,
            )
            if self.local:
                self._remember(result.positions, *self._measures(result.positions, mesh))
        return result

    def _remember(self, positions: np.ndarray, values: np.ndarray, distances: np.ndarray) -> None:
        # A copy: the caller owns the returned positions and may edit them in place before
        # the next call, which must then see the edit.
        self._last = (positions.copy(), values, distances)

    def _face_table(self, mesh: Mesh, faces: np.ndarray | None) -> FaceTable:
        """The given faces of the mesh (all of them by default) as a face table."""
        if faces is None:
            return mesh.table
        corners = self._incidence_of(mesh).corners_of(faces)
        sizes = mesh.offsets[faces + 1] - mesh.offsets[faces]
        if sizes.size and np.all(sizes == sizes[0]):
            return as_faces(corners.reshape(len(faces), int(sizes[0])), mesh.n)
        return as_faces(np.split(corners, np.cumsum(sizes)[:-1]), mesh.n)

    def _measures(
        self, verts: np.ndarray, mesh: Mesh, faces: np.ndarray | None = None
    ) -> tuple[np.ndarray, np.ndarray]:
        """Planarity and diagonal distance of the given faces (all by default), triangles 0."""
        table = self._face_table(mesh, faces)
        return planarity_of(verts, table), diagonal_distance_of(verts, table)

    def _incidence_of(self, mesh: Mesh) -> _Incidence:
        if self._incidence is None:
            self._incidence = _Incidence(mesh)
        return self._incidence

    def _measured_input(self, verts: np.ndarray, mesh: Mesh) -> tuple[np.ndarray, np.ndarray]:
        """Planarity and diagonal distance of every face of the input; where it is the last
        result with a few vertices moved, only the faces around those are measured again."""
        last = self._last
        if last is not None and last[0].shape == verts.shape:
            positions, values, distances = last
            moved = np.flatnonzero((positions != verts).any(axis=1))
            if moved.size <= _LOCAL_SHARE * mesh.n:
                if moved.size == 0:
                    return values, distances
                faces = self._incidence_of(mesh).faces_at(moved)
                values, distances = values.copy(), distances.copy()
                values[faces], distances[faces] = self._measures(verts, mesh, faces)
                return values, distances
        return self._measures(verts, mesh)

    def _local(
        self,
        verts: np.ndarray,
        mesh: Mesh,
        fixed_idx: np.ndarray,
        unreachable: np.ndarray,
        progress: ProgressLike,
        started: float,
    ) -> Result | None:
        """The run around the faces above the tolerance but the ``unreachable`` ones, or
        None where the whole mesh should run instead."""
        opts = self.options
        values, distances = self._measured_input(verts, mesh)
        outside = values > opts.tolerance
        if opts.max_deviation > 0.0:
            outside |= distances > opts.max_deviation
        outside[unreachable] = False
        above = np.flatnonzero(outside & mesh.polygons)
        n = mesh.n
        threads = as_threads(opts.threads)
        if above.size == 0:
            result = _judge(
                verts.copy(),
                verts,
                mesh,
                opts,
                values[mesh.polygons],
                threads,
                started,
                unchanged=True,
                distance=float(distances.max(initial=0.0)),
                unreachable=unreachable,
            )
            self._remember(result.positions, values, distances)
            _give_warnings(result)
            return result
        incidence = self._incidence_of(mesh)
        held = np.zeros(n, dtype=bool)
        held[fixed_idx] = True
        if opts.boundary == "fixed":
            if self._boundary is None:
                self._boundary = boundary_vertices(mesh.table.as_lists(), n)
            held[self._boundary] = True
        sub_opts = replace(opts, boundary="free", fix_boundary=False)
        # The region grows ring by ring from the corners of the faces above the target; a
        # ring is the corners of the faces at the last ring's vertices not reached before.
        reached = np.zeros(n, dtype=bool)
        frontier = np.unique(incidence.corners_of(above))
        reached[frontier] = True
        rings = _FIRST_RINGS
        grown = 0
        while True:
            while grown < rings and frontier.size:
                corners = incidence.corners_of(incidence.faces_at(frontier))
                frontier = np.unique(corners[~reached[corners]])
                reached[frontier] = True
                grown += 1
            free = np.flatnonzero(reached & ~held)
            if free.size == 0 or free.size > _LOCAL_SHARE * n:
                return None
            outcome = self._run_region(verts, mesh, free, sub_opts, progress)
            if outcome is not None:
                positions, rounds, iterations, used = outcome
                break
            if not frontier.size:
                return None  # the whole component is free and still does not get there
            rings *= 2
        # Only the faces around the freed vertices changed: they alone are measured again.
        changed = incidence.faces_at(free)
        after, after_distances = values.copy(), distances.copy()
        after[changed], after_distances[changed] = self._measures(positions, mesh, changed)
        top, ratio = largest_move(
            verts[used], positions[used], part_diagonals(verts, mesh.parts)[used]
        )
        result = _judge(
            positions,
            verts,
            mesh,
            opts,
            values[mesh.polygons],
            threads,
            started,
            rounds=rounds,
            iterations=iterations,
            after_values=after[mesh.polygons],
            distance=float(after_distances.max(initial=0.0)),
            # The other edges kept their lengths.
            shortest=shortest_edge_ratio(verts, positions, self._face_table(mesh, changed)),
            move=(int(used[top]), ratio),
            unreachable=unreachable,
            folds=self._folds(verts, positions, mesh, changed),
        )
        self._remember(positions, after, after_distances)
        _give_warnings(result)
        return result

    def _folds(
        self, before: np.ndarray, after: np.ndarray, mesh: Mesh, faces: np.ndarray
    ) -> tuple[float, np.ndarray]:
        """The smallest cosine between an edge's input and result directions among the edges
        of ``faces`` and those of them that fold (the others did not move)."""
        table = self._face_table(mesh, faces)
        return (
            smallest_edge_cosine(before, after, table),
            faces[folded_faces(before, after, table)],
        )

    def _run_region(
        self,
        verts: np.ndarray,
        mesh: Mesh,
        free: np.ndarray,
        opts: Options,
        progress: ProgressLike,
    ) -> tuple[np.ndarray, int, int, np.ndarray] | None:
        """Planarize the faces around the ``free`` vertices with every other vertex of
        theirs held; the positions, rounds, Newton iterations and the vertices of those
        faces, or None when that did not reach the target."""
        incidence = self._incidence_of(mesh)
        faces = incidence.faces_at(free)
        corners = incidence.corners_of(faces)
        used = np.unique(corners)
        local = np.searchsorted(used, corners)
        sizes = mesh.offsets[faces + 1] - mesh.offsets[faces]
        if np.all(sizes == sizes[0]):
            sub_faces: Any = local.reshape(len(faces), int(sizes[0]))
        else:
            sub_faces = np.split(local, np.cumsum(sizes)[:-1])
        is_free = np.zeros(len(used), dtype=bool)
        is_free[np.searchsorted(used, free)] = True
        # The closeness term is a mean over the vertices: the region's weights are scaled by
        # its share of them, so that each vertex is held as in a run of the whole mesh and the
        # region follows the same path of minimisers.
        share = len(used) / mesh.n
        opts = opts.with_settings(
            closeness_weight=opts.settings["closeness_weight"] * share * _START,
            min_closeness_weight=opts.settings["min_closeness_weight"] * share,
        )
        # The region's own result is judged on the whole mesh by the caller.
        try:
            sub = run(
                verts[used],
                sub_faces,
                np.flatnonzero(~is_free),
                opts,
                progress=progress,
                diagnostics=self._diagnostics,
                give_warnings=False,
            )
        except PlanarizationError:
            return None  # a numerical failure of the region: the whole mesh runs instead
        except BaseException as exc:
            # What the caller's exception carries is the whole mesh, not the region.
            kept = getattr(exc, "positions", None)
            if isinstance(kept, np.ndarray) and kept.shape == (len(used), 3):
                whole = verts.copy()
                whole[used[is_free]] = kept[is_free]
                try:
                    exc.positions = whole  # type: ignore[attr-defined]
                    exc.result = None  # type: ignore[attr-defined]
                except (AttributeError, TypeError):
                    pass
            raise
        bound = opts.max_deviation <= 0.0 or sub.diagonal_distance <= opts.max_deviation
        if not (sub.tolerance_reached and bound):
            return None
        positions = verts.copy()
        positions[used[is_free]] = sub.positions[is_free]
        return positions, sub.rounds, sub.iterations, used
