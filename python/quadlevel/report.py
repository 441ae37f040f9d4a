"""A summary of one planarization run: planarity before and after, and how far vertices moved."""

from __future__ import annotations

import math
from dataclasses import asdict, dataclass, field, fields, is_dataclass
from typing import Any

import numpy as np

from ._edge_ratio import GUARD_ONSET, EdgeRatios, edge_ratios
from ._prepare import surface_distances
from ._words import counted
from .planarity import (
    FacesLike,
    FaceTable,
    as_faces,
    as_vertices,
    diagonal_distance_of,
    lengths,
    mean_edge_length,
    parts,
    planarity_of,
    shortest_edge_ratio,
)

__all__ = [
    "PlanarityStats",
    "Report",
    "SurfaceDeviation",
    "largest_move",
    "part_diagonals",
    "side_by_side",
]


def part_diagonals(points: np.ndarray, labels: np.ndarray) -> np.ndarray:
    """The bounding-box diagonal of each vertex's part of ``points`` (``labels`` from
    :func:`quadlevel.planarity.parts`), one per vertex."""
    with np.errstate(all="ignore"):
        if len(points) == 0 or int(labels.max()) == 0:
            return np.full(len(points), np.linalg.norm(points.max(axis=0) - points.min(axis=0)))
        order = np.argsort(labels, kind="stable")
        starts = np.flatnonzero(np.r_[True, np.diff(labels[order]) != 0])
        ordered = points[order]
        low = np.minimum.reduceat(ordered, starts, axis=0)
        high = np.maximum.reduceat(ordered, starts, axis=0)
        return np.linalg.norm(high - low, axis=1)[labels]


def largest_move(
    before: np.ndarray, after: np.ndarray, diagonals: np.ndarray | None = None
) -> tuple[int, float]:
    """The vertex whose move is largest against the size of its part of the mesh.

    Returns ``(vertex, ratio)``: the ratio of its move to ``diagonals`` (one per vertex, the
    bounding-box diagonal of its connected part of the input, from :func:`part_diagonals`;
    the whole input's without them); ``(-1, 0.0)`` for a mesh without vertices. The ratio
    is infinite when a vertex of a part with a zero diagonal (all its vertices in one place)
    moved. A ratio above 1 means that a vertex left its part's neighbourhood altogether,
    however large the rest of the mesh.
    """
    if len(before) == 0:
        return -1, 0.0
    with np.errstate(all="ignore"):
        moves = np.linalg.norm(after - before, axis=1)
        if diagonals is None:
            diagonals = np.full(
                len(before), np.linalg.norm(before.max(axis=0) - before.min(axis=0))
            )
        sized = diagonals > 0.0
        ratio = np.where(sized, moves / np.where(sized, diagonals, 1.0), 0.0)
        ratio[~sized & (moves > 0.0)] = math.inf
    vertex = int(np.argmax(ratio))
    return vertex, float(ratio[vertex])


@dataclass(frozen=True)
class SurfaceDeviation:
    """How far a result's vertices are from the input surface, or from the run's reference.

    The input surface is the input mesh itself: its triangles, and each face of four or
    more corners split into triangles around its centroid. A run given a reference surface
    (``surface=``) is measured against that instead: a reference mesh triangulated the same
    way, or a NURBS surface itself. Each vertex of the result is measured to the closest
    point of that surface.

    Attributes
    ----------
    max, mean : float
        Largest and mean distance, in model units.
    max_over_edge, mean_over_edge : float
        The same over the input's mean edge length.
    """

    max: float
    mean: float
    max_over_edge: float
    mean_over_edge: float

    @classmethod
    def of(
        cls,
        before: np.ndarray,
        after: np.ndarray,
        table: FaceTable,
        mean_edge: float,
        threads: int | None = None,
        reference: Any = None,
    ) -> SurfaceDeviation:
        """Measure ``after`` against the surface of ``before`` and ``table``'s faces, or
        against ``reference`` (a :class:`quadlevel.reference.Reference`) when given."""
        if reference is not None:
            distances = reference.distances(after, threads=threads)
        else:
            distances = surface_distances(before, table, after, threads=threads)
        if not distances.size:
            return cls(0.0, 0.0, 0.0, 0.0)
        largest, mean = float(distances.max()), float(distances.mean())
        scale = 1.0 / mean_edge if mean_edge > 0.0 else 0.0
        return cls(largest, mean, largest * scale, mean * scale)


@dataclass(frozen=True)
class PlanarityStats:
    """Planarity of the faces of four or more corners of one mesh.

    Attributes
    ----------
    max, mean, p95 : float
        Largest value, mean value and 95th percentile (linear interpolation) of the
        per-face planarity of :func:`quadlevel.planarity`. All 0 when the mesh has no
        face of four or more corners.
    """

    max: float
    mean: float
    p95: float

    @classmethod
    def of(cls, values: np.ndarray) -> PlanarityStats:
        """Summarise per-face planarity values (triangles' entries already removed)."""
        values = np.asarray(values, dtype=np.float64)
        if values.size == 0:
            return cls(0.0, 0.0, 0.0)
        return cls(
            max=float(values.max()),
            mean=float(values.mean()),
            p95=float(np.percentile(values, 95)),
        )


@dataclass(frozen=True)
class Report:
    """What one planarization run did to a mesh.

    Attributes
    ----------
    vertices : int
        Number of vertices.
    faces : int
        Number of faces.
    polygons : int
        Number of faces with four or more corners; the planarity figures cover these.
    rounds : int
        Number of optimisation rounds run (0 when nothing needed planarizing).
    iterations : int
        Number of Newton iterations over all rounds.
    seconds : float
        Wall-clock time of the run.
    before, after : PlanarityStats
        Planarity of the input and of the result.
    mean_edge_length : float
        Mean length of the distinct edges of the input mesh.
    max_displacement : float
        Largest distance a vertex moved, divided by ``mean_edge_length``.
    method : str
        The engine that ran (``"fast"`` or ``"reference"``).
    tolerance : float
        The target largest planarity of the run (0: none).
    shortest_edge_ratio : float
        The shortest face edge of the result over its length in the input (1 when no
        edge got shorter); below 0.2 an edge is collapsing.
    move_over_diagonal : float
        The largest distance a vertex moved over the bounding-box diagonal of its
        connected part of the input; above 1 a vertex flew away, out of all proportion to
        the mesh around it.
    surface_deviation : SurfaceDeviation or None
        How far the result's vertices are from the input surface (None when not measured).
    diagonal_distance : float
        The largest distance between the diagonal lines of a face of the result, in model
        units (what ``max_deviation`` bounds).
    max_deviation : float
        The run's bound on ``diagonal_distance`` (0: none).
    closeness, boundary : str
        What held the vertices (``"vertices"`` or ``"surface"``) and the boundary
        (``"free"``, ``"slide"`` or ``"fixed"``).
    fairness : float
        The weight of the run's smoothness term (0: none).
    unreachable_faces : tuple of int
        Faces above the target whose corners cannot move (see
        :class:`quadlevel.UnreachableFacesWarning`), in the mesh's numbering; the targets
        are judged without them.
    reachable_max : float
        The largest planarity of the result's other faces (``after.max`` when there are no
        unreachable faces).
    reachable_distance : float
        The largest diagonal distance of the result's other faces, what ``max_deviation``
        is judged on (``diagonal_distance`` when there are no unreachable faces).
    edge_ratio : tuple of float or None
        The run's bound on every edge's length over its input length (None: none).
    edge_ratios : EdgeRatios
        The distribution of the result's edge lengths over the input's: shortest and
        longest ratio, how many edges are below 0.5x and above 2x, and how many sit at the
        edge guard's onset (0.35x).
    reference : str
        The reference surface that ``surface_deviation`` was measured against, as the run
        was given it (empty: the input surface).
    """

    vertices: int
    faces: int
    polygons: int
    rounds: int
    iterations: int
    seconds: float
    before: PlanarityStats
    after: PlanarityStats
    mean_edge_length: float
    max_displacement: float
    method: str
    tolerance: float = 0.0
    shortest_edge_ratio: float = 1.0
    move_over_diagonal: float = 0.0
    surface_deviation: SurfaceDeviation | None = None
    diagonal_distance: float = 0.0
    max_deviation: float = 0.0
    closeness: str = "vertices"
    boundary: str = "free"
    fairness: float = 0.0
    unreachable_faces: tuple[int, ...] = ()
    reachable_max: float | None = None
    reachable_distance: float | None = None
    # The meshes the report measured, for its view: (before, after, face table, faces
    # that cannot move, folded faces).
    _meshes: Any = field(default=None, repr=False, compare=False)
    edge_ratio: tuple[float, float] | None = None
    edge_ratios: EdgeRatios = field(default_factory=EdgeRatios)
    reference: str = ""

    @property
    def tolerance_reached(self) -> bool:
        """Whether every face but the unreachable ones is within the tolerance (True when
        none was set)."""
        worst = self.after.max if self.reachable_max is None else self.reachable_max
        return self.tolerance <= 0.0 or worst <= self.tolerance

    @property
    def max_deviation_reached(self) -> bool:
        """Whether every face's diagonal distance is within ``max_deviation`` (True when none
        was set)."""
        distance = (
            self.diagonal_distance if self.reachable_distance is None else self.reachable_distance
        )
        return self.max_deviation <= 0.0 or distance <= self.max_deviation

    @classmethod
    def from_meshes(
        cls,
        before: object,
        after: object,
        faces: FacesLike,
        *,
        rounds: int,
        iterations: int,
        seconds: float,
        method: str,
        tolerance: float = 0.0,
        max_deviation: float | None = None,
        closeness: str = "vertices",
        boundary: str = "free",
        fairness: float = 0.0,
        threads: int | None = None,
        unreachable_faces: Any = (),
        surface: Any = None,
    ) -> Report:
        """Measure a run from its input and output positions.

        Parameters
        ----------
        before, after : array_like, shape (n, 3)
            Positions before and after the run.
        faces : sequence of sequences of int, or (m, k) integer array
            The mesh's faces.
        rounds : int
            Number of optimisation rounds of the run.
        iterations : int
            Number of Newton iterations of the run.
        seconds : float
            Time the run took.
        method : str
            The engine that ran (``"fast"`` or ``"reference"``).
        tolerance : float, optional
            The target largest planarity of the run (0: none).
        max_deviation : float, optional
            The run's bound on the diagonal distance in model units (None: none).
        closeness, boundary, fairness : optional
            The run's design settings, as :func:`quadlevel.planarize` takes them.
        threads : int, optional
            Threads for the distances to the input surface.
        unreachable_faces : sequence of int, optional
            Faces the run could not move (``Result.unreachable_faces``), listed apart.
        surface : optional
            The run's reference surface (anything ``surface=`` takes): the surface
            deviation is measured against it instead of the input.

        Returns
        -------
        Report
        """
        from .reference import as_reference

        reference = None if surface is None else as_reference(surface)
        v0 = as_vertices(before)
        v1 = as_vertices(after)
        if v0.shape != v1.shape:
            raise ValueError(f"before and after differ in shape: {v0.shape} and {v1.shape}")
        table = as_faces(faces, len(v0))
        polygons = table.sizes >= 4
        report = cls._measure(
            v0,
            v1,
            table,
            planarity_of(v0, table)[polygons],
            planarity_of(v1, table)[polygons],
            float(diagonal_distance_of(v1, table).max(initial=0.0)),
            rounds=rounds,
            iterations=iterations,
            seconds=seconds,
            method=method,
            tolerance=tolerance,
            max_deviation=max_deviation,
            closeness=closeness,
            boundary=boundary,
            fairness=fairness,
            threads=threads,
            unreachable_faces=unreachable_faces,
            reference=reference,
        )
        object.__setattr__(report, "_meshes", (v0, v1, table, (), ()))
        return report

    @classmethod
    def from_result(
        cls,
        result: Any,
        before: object,
        faces: FacesLike,
        *,
        closeness: str = "vertices",
        boundary: str = "free",
        fairness: float = 0.0,
        threads: int | None = None,
    ) -> Report:
        """The report of a :class:`quadlevel.Result`, from what the run measured already.

        ``before`` is the run's input; the design settings default to those the result's
        run had where it kept them.
        """
        v0 = as_vertices(before)
        v1 = as_vertices(result.positions)
        table = as_faces(faces, len(v0))
        polygons = table.sizes >= 4
        before_values = result._before_values
        after_values = result._after_values
        if before_values is None:
            before_values = planarity_of(v0, table)[polygons]
        if after_values is None:
            after_values = planarity_of(v1, table)[polygons]
        design = getattr(result, "design", None) or {}
        report = cls._measure(
            v0,
            v1,
            table,
            before_values,
            after_values,
            result.diagonal_distance,
            rounds=result.rounds,
            iterations=result.iterations,
            seconds=result.seconds,
            method=result.method,
            tolerance=result.tolerance,
            max_deviation=result.max_deviation or None,
            closeness=design.get("closeness", closeness),
            boundary=design.get("boundary", boundary),
            fairness=design.get("fairness", fairness),
            threads=threads,
            unreachable_faces=getattr(result, "unreachable_faces", ()),
            edge_ratio=design.get("edge_ratio"),
            reference=design.get("surface"),
        )
        marked = (_faces_of(result, "unreachable_faces"), _faces_of(result, "folded_faces"))
        object.__setattr__(report, "_meshes", (v0, v1, table, *marked))
        return report

    @classmethod
    def _measure(
        cls,
        v0: np.ndarray,
        v1: np.ndarray,
        table: FaceTable,
        before_values: np.ndarray,
        after_values: np.ndarray,
        diagonal_distance: float,
        *,
        rounds: int,
        iterations: int,
        seconds: float,
        method: str,
        tolerance: float,
        max_deviation: float | None,
        closeness: str,
        boundary: str,
        fairness: float,
        threads: int | None,
        unreachable_faces: Any = (),
        edge_ratio: tuple[float, float] | None = None,
        reference: Any = None,
    ) -> Report:
        polygons = table.sizes >= 4
        unreachable = tuple(int(f) for f in np.asarray(unreachable_faces, dtype=np.int64))
        reachable_max = reachable_distance = None
        if unreachable:
            kept = np.ones(table.count, dtype=bool)
            kept[list(unreachable)] = False
            reachable = np.asarray(after_values)[kept[polygons]]
            reachable_max = float(reachable.max()) if reachable.size else 0.0
            reachable_distance = float(diagonal_distance_of(v1, table)[kept].max(initial=0.0))
        mean_edge = mean_edge_length(v0, table)
        moved = float(lengths(v1 - v0).max()) if len(v0) else 0.0

        if mean_edge > 0.0:
            relative = moved / mean_edge
        else:
            relative = 0.0 if moved == 0.0 else float("inf")
        return cls(
            vertices=len(v0),
            faces=table.count,
            polygons=int(polygons.sum()),
            rounds=int(rounds),
            iterations=int(iterations),
            seconds=float(seconds),
            before=PlanarityStats.of(before_values),
            after=PlanarityStats.of(after_values),
            mean_edge_length=mean_edge,
            max_displacement=relative,
            method=str(method),
            tolerance=float(tolerance),
            shortest_edge_ratio=shortest_edge_ratio(v0, v1, table),
            move_over_diagonal=largest_move(v0, v1, part_diagonals(v0, parts(table, len(v0))))[1],
            # A mesh without faces has no surface to measure against.
            surface_deviation=(
                SurfaceDeviation.of(v0, v1, table, mean_edge, threads, reference)
                if table.count
                else None
            ),
            diagonal_distance=float(diagonal_distance),
            max_deviation=float(max_deviation or 0.0),
            closeness=str(closeness),
            boundary=str(boundary),
            fairness=float(fairness),
            unreachable_faces=unreachable,
            reachable_max=reachable_max,
            reachable_distance=reachable_distance,
            edge_ratio=None if edge_ratio is None else tuple(edge_ratio),
            edge_ratios=edge_ratios(v0, v1, table),
            reference="" if reference is None else str(reference),
        )

    def to_dict(self) -> dict[str, Any]:
        """Return the report as nested plain dictionaries (for JSON, logging)."""
        out = {}
        for item in fields(self):
            if not item.name.startswith("_"):  # not the meshes kept for the view
                value = getattr(self, item.name)
                out[item.name] = asdict(value) if is_dataclass(value) else value
        return out

    def view(self, *, colour: str = "planarity", title: str | None = None, up: str = "z"):
        """The interactive 3-D view of the run (a :class:`quadlevel.view.View`): shown in
        a notebook where it is the cell's value, written by its ``save(path)``.

        It draws the input and the result, colours faces by ``colour`` (``"planarity"``,
        ``"move"``, ``"surface"`` or ``"edges"``; the page switches between them), marks
        the tolerance and picks out faces that cannot move and folded faces where the run
        found any; ``up`` is the axis up in the first view (``"z"`` or ``"y"``). Raises
        ValueError for a report made without its meshes.
        """
        from .view import View, view_html

        if self._meshes is None:
            raise ValueError("this report was made without its meshes: it has no view")
        before, after, table, unreachable, folded = self._meshes
        return View(
            view_html(
                before,
                after,
                table,
                title=title,
                tolerance=self.tolerance,
                unreachable=_faces_of(self, "unreachable_faces", unreachable),
                folded=_faces_of(self, "folded_faces", folded),
                colour=colour,
                up=up,
            )
        )

    def show(self, *, colour: str = "planarity", title: str | None = None, up: str = "z"):
        """Display the view of :meth:`view` in a Jupyter notebook (IPython's ``display``);
        outside IPython, return it."""
        shown = self.view(colour=colour, title=title, up=up)
        try:
            from IPython import get_ipython
            from IPython.display import display
        except ImportError:
            return shown
        if get_ipython() is None:  # IPython installed, but this is not its shell
            return shown
        display(shown)
        return None

    def to_html(
        self, path, *, colour: str = "planarity", title: str | None = None, up: str = "z"
    ) -> None:
        """Write the view of :meth:`view` to ``path``: one HTML file that needs no network."""
        self.view(colour=colour, title=title, up=up).save(path)

    def _length(self, value: float) -> str:
        """A length in model units and over the input's mean edge length."""
        edge = self.mean_edge_length
        if edge > 0.0:
            over = f"{value / edge:.3e}"
        else:
            over = "0" if value == 0.0 else "inf"
        return f"{value:.3e} model units = {over} x mean edge length"

    def _edge_ratio_lines(self) -> list[str]:
        """The edge-length lines of the report: the distribution, and a warning when many edges
        sit at the edge guard's onset (the run leaned on the guard there)."""
        r = self.edge_ratios
        lines = [
            f"edge lengths over input: {r.shortest:.3g}x to {r.longest:.3g}x; "
            f"{r.below_half} below 0.5x, {r.above_double} above 2x (of {r.edges})"
        ]
        if r.many_at_onset:
            lines.append(
                f"warning: {r.at_onset} edges sit at the edge guard's onset ({GUARD_ONSET:g}x of "
                "their input length): the run pushed them as short as the guard lets it; "
                "edge_ratio=(low, high) keeps panel sizes within chosen factors"
            )
        return lines

    def __str__(self) -> str:
        rows = [
            ("largest", self.before.max, self.after.max),
            ("mean", self.before.mean, self.after.mean),
            ("95th percentile", self.before.p95, self.after.p95),
        ]
        targets = []
        if self.tolerance > 0.0:
            verdict = "reached" if self.tolerance_reached else "NOT reached"
            targets.append(f"tolerance {self.tolerance:g} {verdict}")
        if self.max_deviation > 0.0:
            verdict = "reached" if self.max_deviation_reached else "NOT reached"
            targets.append(f"max_deviation {self.max_deviation:g} {verdict}")
        target = ", ".join(targets) or "no target (the whole schedule)"
        lines = [
            f"Quadlevel run: {counted(self.vertices, 'vertex', 'vertices')}, "
            f"{counted(self.faces, 'face', 'faces')} "
            f"({self.polygons} with four or more corners)",
            f"{self.method} engine: {counted(self.rounds, 'round', 'rounds')}, "
            f"{counted(self.iterations, 'Newton iteration', 'Newton iterations')}, "
            f"{self.seconds:.2f} s, {target}",
            "",
            f"{'planarity':<18}{'before':>12}{'after':>12}",
        ]
        lines += [f"  {name:<16}{b:>12.3e}{a:>12.3e}" for name, b, a in rows]
        edge = self.mean_edge_length
        lines += [
            "",
            f"mean edge length of the input: {edge:.4g} model units",
            "largest vertex move: "
            + (
                self._length(self.max_displacement * edge)
                if edge > 0.0
                else f"{self.max_displacement:.3e} x mean edge length"
            )
            + f", {self.move_over_diagonal:.3g} x the bounding-box diagonal of its part of the "
            "input" + (" (flew away: above 1)" if self.move_over_diagonal > 1.0 else ""),
            f"shortest edge: {self.shortest_edge_ratio:.3g} x its input length"
            + (" (collapsing: below 0.2)" if self.shortest_edge_ratio < 0.2 else ""),
            *self._edge_ratio_lines(),
        ]
        deviation = self.surface_deviation
        if deviation is not None:
            lines.append(
                f"distance to the {'reference' if self.reference else 'input'} surface: "
                f"largest {self._length(deviation.max)}; mean {self._length(deviation.mean)}"
            )
        bound = ""
        if self.max_deviation > 0.0:
            verdict = "reached" if self.max_deviation_reached else "NOT reached"
            bound = f"; max_deviation {self.max_deviation:g} model units {verdict}"
        lines.append(f"largest diagonal distance: {self._length(self.diagonal_distance)}{bound}")
        design = []
        if self.closeness != "vertices":
            design.append(f"closeness {self.closeness}")
        if self.reference:
            design.append(f"reference surface {self.reference}")
        if self.boundary != "free":
            design.append(f"boundary {self.boundary}")
        if self.fairness > 0.0:
            design.append(f"fairness {self.fairness:g}")
        if self.edge_ratio is not None:
            design.append(f"edge_ratio ({self.edge_ratio[0]:g}, {self.edge_ratio[1]:g})")
        if design:
            lines.append("held by: " + ", ".join(design))
        if self.unreachable_faces:
            shown = ", ".join(str(f) for f in self.unreachable_faces[:8])
            more = len(self.unreachable_faces) - 8
            lines.append(
                f"faces that cannot move, left out of the targets: "
                f"{len(self.unreachable_faces)} ({shown}"
                + (f" and {more} more" if more > 0 else "")
                + f"); the largest planarity of the other faces is {self.reachable_max:.3e}"
            )
        lines += [
            "planarity: distance of the diagonal lines / mean diagonal length",
        ]
        return "\n".join(lines)


def _faces_of(run: Any, name: str, otherwise: Any = ()) -> Any:
    """The face list ``name`` of a result or report where its run found one."""
    found = getattr(run, name, None)
    return otherwise if found is None or len(found) == 0 else found


def _run_labels(reports: list[Report]) -> list[str]:
    """One heading per run: the settings in which the runs differ, so that no two columns
    of runs that differ read the same. The engine and the target are named whenever they
    differ, a design setting where a run has it away from its default."""

    def target(r: Report) -> str:
        parts = [f"tolerance {r.tolerance:g}"] if r.tolerance > 0.0 else []
        if r.max_deviation > 0.0:
            parts.append(f"max_deviation {r.max_deviation:g}")
        return ", ".join(parts) or "no target"

    settings = [
        (
            (f"{r.method} engine", True),
            (target(r), True),
            (f"closeness {r.closeness}", r.closeness != "vertices"),
            (f"boundary {r.boundary}", r.boundary != "free"),
            (f"fairness {r.fairness:g}", r.fairness > 0.0),
        )
        for r in reports
    ]
    differing = [i for i in range(len(settings[0])) if len({run[i] for run in settings}) > 1]
    if not differing:
        if len(reports) == 1:
            return [settings[0][0][0]]
        return [f"run {i + 1}" for i in range(len(reports))]
    labels = []
    for run in settings:
        named = [run[i][0] for i in differing if run[i][1]]
        labels.append(", ".join(named) or "default design")
    return labels


def side_by_side(reports: list[Report], labels: list[str] | None = None) -> str:
    """A table of several runs on one mesh (for example both engines), one column each.

    Parameters
    ----------
    reports : list of Report
        Runs of the same mesh.
    labels : list of str, optional
        The heading of each column. By default the settings in which the runs differ: the
        engine and the target (``"fast engine"`` and ``"reference engine"``,
        ``"tolerance 1e-06"`` and ``"max_deviation 0.01"``) and the design settings away
        from their defaults (``"default design"`` and ``"closeness surface"``);
        ``"run 1"``, ``"run 2"``, ... for runs of the same settings; the engine for one run.

    Returns
    -------
    str
        Rows for the heading, rounds, Newton iterations, seconds, the tolerance, planarity
        before and after, the largest vertex move, the shortest edge, the largest distance
        to the input surface and the largest diagonal distance.

    Raises
    ------
    ValueError
        When ``labels`` are not one per report.
    """
    if labels is not None:
        labels = [str(label) for label in labels]
        if len(labels) != len(reports):
            raise ValueError(f"one label per report is needed ({len(reports)}), got {len(labels)}")
    if not reports:
        return ""
    if labels is None:
        labels = _run_labels(reports)

    def reached(report: Report) -> str:
        if report.tolerance <= 0.0:
            return "none"
        return f"{report.tolerance:g} " + ("yes" if report.tolerance_reached else "NO")

    rows = [
        ("", labels),
        ("rounds", [str(r.rounds) for r in reports]),
        ("Newton iterations", [str(r.iterations) for r in reports]),
        ("seconds", [f"{r.seconds:.3g}" for r in reports]),
        ("tolerance reached", [reached(r) for r in reports]),
        ("largest planarity", [f"{r.after.max:.3e}" for r in reports]),
        ("mean planarity", [f"{r.after.mean:.3e}" for r in reports]),
        ("largest move / edge", [f"{r.max_displacement:.3e}" for r in reports]),
        ("shortest edge / input", [f"{r.shortest_edge_ratio:.3g}" for r in reports]),
        (
            "surface distance / edge",
            [
                "-" if r.surface_deviation is None else f"{r.surface_deviation.max_over_edge:.3e}"
                for r in reports
            ],
        ),
        ("diagonal dist. (units)", [f"{r.diagonal_distance:.3e}" for r in reports]),
    ]
    # Every column as wide as its widest cell, with two spaces before it.
    width = 2 + max(len(cell) for _, cells in rows for cell in cells)
    lines = [f"{name:<24}" + "".join(f"{cell:>{width}}" for cell in cells) for name, cells in rows]
    first = reports[0]
    lines.append(
        f"(input: largest planarity {first.before.max:.3e}, mean {first.before.mean:.3e}; "
        f"{counted(first.vertices, 'vertex', 'vertices')}, "
        f"{counted(first.faces, 'face', 'faces')})"
    )
    return "\n".join(lines)
