"""The one run behind every entry point: check the mesh, run an engine, judge the result.

:func:`run` takes options already checked by :func:`quadlevel.options.check_options` and
returns a :class:`quadlevel.Result`. :func:`quadlevel.planarize`, the
:class:`quadlevel.Planarizer`, the command line and the host integrations all call it.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any, Callable, Union

import numpy as np

from ._diagnostics import (
    DegradedMeshWarning,
    DiagnosticHandler,
    ToleranceWarning,
    UnreachableFacesWarning,
    route,
    warn,
)
from ._edge_ratio import held_faces
from ._native import as_threads, native
from ._prepare import as_fixed, bounding_diagonal, csr, degenerate_edge, near_zero_edge_message
from ._progress import ProgressBar, stderr_usable
from ._words import counted
from .options import Options
from .planarity import (
    FacesLike,
    FaceTable,
    as_faces,
    as_vertices,
    boundary_vertices,
    diagonal_distance_of,
    folded_faces,
    parts,
    planarity_of,
    shortest_edge_ratio,
    smallest_edge_cosine,
)
from .report import largest_move, part_diagonals
from .result import Result

__all__ = [
    "Mesh",
    "PlanarizationError",
    "PlanarizationInterrupted",
    "ProgressLike",
    "make_record",
    "prepare_mesh",
    "run",
    "unreachable_faces",
    "warn_unreachable",
]

ProgressCallback = Callable[[int, int, float, float], Any]
ProgressLike = Union[None, bool, ProgressCallback]
WatchCallback = Callable[[int, int, np.ndarray], Any]


class PlanarizationError(RuntimeError):
    """The optimisation stopped on a numerical failure; the work of its finished rounds is kept.

    The message is the native one (for example "[ERROR] Linear solve failed."). It is a
    ``RuntimeError``, so code that catches that keeps working.

    Attributes
    ----------
    positions : numpy.ndarray
        Vertex positions after the last round that finished, shape ``(n, 3)``; a copy
        of the input when no round finished.
    rounds_done : int
        Rounds that finished before the failure.
    rounds : int
        Rounds the schedule had.
    """

    def __init__(self, message: str, positions: np.ndarray, rounds_done: int, rounds: int):
        super().__init__(message)
        self.positions = positions
        self.rounds_done = rounds_done
        self.rounds = rounds


class PlanarizationInterrupted(KeyboardInterrupt):
    """Ctrl-C stopped the run; the work of its finished rounds is kept.

    A ``KeyboardInterrupt``, so ``except KeyboardInterrupt`` keeps working, and an
    uncaught one ends a script as Ctrl-C always does.

    Attributes
    ----------
    positions : numpy.ndarray
        Vertex positions after the last round that finished, shape ``(n, 3)``; a copy
        of the input when no round finished.
    rounds_done : int
        Rounds that finished before the interruption.
    rounds : int
        Rounds the schedule had.
    """

    def __init__(self, positions: np.ndarray, rounds_done: int, rounds: int):
        super().__init__(f"interrupted after {rounds_done} of {counted(rounds, 'round', 'rounds')}")
        self.positions = positions
        self.rounds_done = rounds_done
        self.rounds = rounds


def make_record(opts: Options) -> Any:
    """The native settings record of checked options."""
    record = native().QuadlevelSettings()
    for name, value in opts.settings.items():
        setattr(record, name, value)
    return record


@dataclass
class Mesh:
    """A mesh checked and laid out for the native run: the faces, their compressed rows and
    which of them have four or more corners. Made once per faces (a Planarizer keeps it)."""

    n: int
    table: FaceTable
    offsets: np.ndarray
    indices: np.ndarray
    polygons: np.ndarray

    _parts: np.ndarray | None = None

    def values(self, x: np.ndarray) -> np.ndarray:
        """Planarity of the faces of four or more corners."""
        return planarity_of(x, self.table)[self.polygons]

    @property
    def parts(self) -> np.ndarray:
        """The connected part of each vertex (see :func:`quadlevel.planarity.parts`)."""
        if self._parts is None:
            self._parts = parts(self.table, self.n)
        return self._parts


def prepare_mesh(faces: FacesLike, n: int) -> Mesh:
    table = as_faces(faces, n)
    offsets, indices = csr(table)
    return Mesh(n, table, offsets, indices, table.sizes >= 4)


def unreachable_faces(
    verts: np.ndarray, mesh: Mesh, fixed_idx: np.ndarray, opts: Options
) -> np.ndarray:
    """The faces above the target whose corners cannot move, as the native run finds them
    before it starts (mesh numbering, increasing; see :class:`UnreachableFacesWarning`)."""
    held = (
        len(fixed_idx) or opts.fix_boundary or (opts.method == "fast" and opts.boundary != "free")
    )
    if not opts.has_target or not mesh.table.has_polygons or not held:
        return np.zeros(0, dtype=np.int64)
    if opts.fix_boundary and opts.method != "fast" and len(fixed_idx) < mesh.n:
        # The reference engine's fixed boundary is fixed vertices.
        rim = boundary_vertices(mesh.table.as_lists(), mesh.n)
        fixed_idx = np.union1d(fixed_idx, rim).astype(np.int32)
    found = native().unreachable_faces(
        opts.method,
        verts,
        mesh.offsets,
        mesh.indices,
        fixed_idx,
        options={"tolerance": opts.tolerance, **(opts.design() if opts.method == "fast" else {})},
    )
    return np.asarray(found, dtype=np.int64)


#: How many unreachable faces a warning names.
SHOWN_FACES = 8


def unreachable_text(faces: np.ndarray, opts: Options) -> str:
    shown = ", ".join(str(int(f)) for f in faces[:SHOWN_FACES])
    more = f" and {len(faces) - SHOWN_FACES} more" if len(faces) > SHOWN_FACES else ""
    target = []
    if opts.tolerance > 0.0:
        target.append(f"the tolerance {opts.tolerance:g}")
    if opts.max_deviation > 0.0:
        target.append(f"max_deviation {opts.max_deviation:g}")
    return (
        f"{counted(len(faces), 'face cannot', 'faces cannot')} be made planar: "
        f"{'its' if len(faces) == 1 else 'their'} corners cannot move (fixed vertices, a "
        "fixed boundary, pins, or corners of a sliding boundary that slide only along the "
        f"face's own sides) and {'it is' if len(faces) == 1 else 'they are'} above "
        f"{' and '.join(target)}: face{'s' if len(faces) != 1 else ''} {shown}{more}. The "
        "other faces are planarized without them; free a corner of each to flatten them"
    )


def held_faces_text(faces: np.ndarray, opts: Options) -> str:
    """Why the faces the fast engine's edge guard held were left out of the targets."""
    shown = ", ".join(str(int(f)) for f in faces[:SHOWN_FACES])
    more = f" and {len(faces) - SHOWN_FACES} more" if len(faces) > SHOWN_FACES else ""
    one = len(faces) == 1
    return (
        f"{counted(len(faces), 'face', 'faces')} could become planar only by folding (an edge "
        f"or a corner turning over), which the fast engine's edge guard does not allow: "
        f"face{'' if one else 's'} {shown}{more}, left above the tolerance {opts.tolerance:g}. "
        "The other faces are planarized without them; freeing the held vertices near them "
        "(a free or sliding boundary, fewer pins) lets them flatten"
    )


def warn_unreachable(faces: np.ndarray, opts: Options) -> None:
    """Warn once, before a run, about the faces it cannot bring within its target; a
    warning that a filter turns into an error carries them as ``unreachable_faces``."""
    if not len(faces):
        return
    try:
        warn(UnreachableFacesWarning, unreachable_text(faces, opts))
    except Warning as exc:
        exc.unreachable_faces = faces  # type: ignore[attr-defined]
        raise


def _largest(values: np.ndarray) -> float:
    return float(values.max()) if values.size else 0.0


_STATE_NAMES = ("positions", "rounds_done", "rounds")


def _attach_state(exc: BaseException, positions: np.ndarray, rounds_done: int, rounds: int):
    """Give an exception that ended a run the state of the last finished round.

    Attributes that the exception already has are left alone, unless an earlier run
    set them (the same exception object raised again).
    """
    ours = getattr(exc, "_quadlevel_state", ())
    values = dict(zip(_STATE_NAMES, (positions, rounds_done, rounds)))
    names = [name for name in _STATE_NAMES if name in ours or not hasattr(exc, name)]
    try:
        for name in names:
            setattr(exc, name, values[name])
        exc._quadlevel_state = tuple(names)  # type: ignore[attr-defined]
    except (AttributeError, TypeError):  # an exception type that takes no attributes
        return
    if "positions" in names and not ours and hasattr(exc, "add_note"):
        exc.add_note(
            f"quadlevel: the run stopped after {rounds_done} of "
            f"{counted(rounds, 'round', 'rounds')}; this "
            "exception's 'positions' holds the mesh after the last finished round"
        )


def run(
    vertices: object,
    faces: FacesLike | Mesh,
    fixed: object,
    opts: Options,
    *,
    progress: ProgressLike = None,
    diagnostics: DiagnosticHandler | None = None,
    watch: WatchCallback | None = None,
    finish: Callable[[Result, np.ndarray], Any] | None = None,
    started: float | None = None,
    give_warnings: bool = True,
    warned: bool = False,
) -> Result:
    """Check the input, run the chosen engine and judge the result.

    ``faces`` may be a :class:`Mesh` made for this vertex count. ``watch(round, rounds,
    positions)`` is called after every round, before ``progress``; what it raises ends the
    run as an exception of ``progress`` does. ``finish(result, input)`` is called before the
    warnings are given (a report is made there), so that a warning raised as an error
    carries what it made. ``give_warnings=False`` leaves the warnings in the result only.
    The faces the run cannot bring within its target are warned about before it starts,
    unless the caller has ``warned`` about them already.
    """
    start_time = time.perf_counter() if started is None else started
    # One copy of the input, taken now: every later step (the run, the fixed vertices'
    # coordinates, the warnings, the report) reads it, so a caller that changes the array
    # during the run (from another thread, or a progress callback) cannot tear the result.
    verts = as_vertices(vertices)
    verts = as_vertices(np.array(verts, dtype=np.float64, copy=True), finite=True)
    n = len(verts)
    if n == 0:
        raise ValueError("the mesh has no vertices")
    mesh = faces if isinstance(faces, Mesh) else prepare_mesh(faces, n)
    if mesh.n != n:
        raise ValueError(
            f"the faces were prepared for {counted(mesh.n, 'vertex', 'vertices')}, got "
            f"{counted(n, 'vertex', 'vertices')}"
        )
    table = mesh.table
    fixed_idx = as_fixed(fixed, n)
    engine = opts.method
    if opts.fix_boundary and engine != "fast":
        # The reference engine takes no design options: its fixed boundary is fixed vertices.
        rim = boundary_vertices(table.as_lists(), n)
        fixed_idx = np.union1d(fixed_idx, rim).astype(np.int32)
    target = opts.tolerance
    record = make_record(opts)
    thread_count = as_threads(opts.threads)
    if progress is not None and not isinstance(progress, bool) and not callable(progress):
        raise TypeError(f"progress must be True, False, None or a callable, got {progress!r}")
    if diagnostics is not None and not callable(diagnostics):
        raise TypeError(f"diagnostics must be a callable or None, got {diagnostics!r}")
    if progress is True and not stderr_usable():
        progress = None  # no stream to draw on: the run goes on without its bar

    edge = degenerate_edge(verts, table, (mesh.offsets, mesh.indices))
    if edge is not None:
        raise ValueError(near_zero_edge_message(*edge, bounding_diagonal(verts)))
    unreachable = unreachable_faces(verts, mesh, fixed_idx, opts)
    if give_warnings and not warned:
        warn_unreachable(unreachable, opts)

    def judged(positions: np.ndarray, before: np.ndarray | None, **how: Any) -> Result:
        result = _judge(
            positions,
            verts,
            mesh,
            opts,
            before,
            thread_count,
            start_time,
            unreachable=unreachable,
            warned=give_warnings,
            **how,
        )
        if finish is not None:
            finish(result, verts)
        if give_warnings:
            _give_warnings(result)
        return result

    if not table.has_polygons or len(fixed_idx) == n or record.optimization_rounds == 0:
        return judged(verts.copy(), None, unchanged=True)

    # Both engines stop at the tolerance by themselves. The fast engine also returns an input
    # within it by itself, after its preparation has checked the mesh (coordinates whose
    # edges overflow are an error there); the reference run would take a round first.
    stop_at = target if engine == "reference" else 0.0
    measured = stop_at > 0.0 or progress is True
    before_values = mesh.values(verts) if measured else None
    start_worst = _largest(before_values) if before_values is not None else 0.0
    if stop_at > 0.0 and start_worst <= stop_at:
        return judged(verts.copy(), before_values, unchanged=True)
    callback: ProgressCallback | None = None
    bar: ProgressBar | None = None
    if progress is True:
        bar = ProgressBar(engine, record.optimization_rounds, start_worst, target)
    elif callable(progress):
        callback = progress

    # The state after each finished round, so that a failure or an interruption later on
    # does not throw away the work done so far.
    kept: np.ndarray | None = None
    rounds_done = 0
    iterations_done = 0
    # Set when Python code called from the run (the progress callback, the diagnostics
    # handler, a warnings filter) raised: its exception passes through unchanged.
    from_python = False

    def after_round(
        round_: int, rounds: int, energy: float, weight: float, iterations: int, x: np.ndarray
    ):
        nonlocal kept, rounds_done, iterations_done, from_python
        kept, rounds_done = x, round_ + 1
        iterations_done += int(iterations)
        try:
            if watch is not None:
                watch(round_, rounds, x)
            if bar is not None:
                bar.update(round_, _largest(mesh.values(x)))
            if callback is not None:
                callback(round_, rounds, energy, weight)
        except BaseException:
            from_python = True
            raise

    verbose = record.verbose

    def on_diagnostic(line: Any) -> None:
        nonlocal from_python
        try:
            if diagnostics is None:
                route(line, verbose=verbose)
            else:
                diagnostics(line)
        except BaseException:
            from_python = True
            raise

    def last_round() -> np.ndarray:
        positions = np.array(verts if kept is None else kept, dtype=np.float64, copy=True)
        positions[fixed_idx] = verts[fixed_idx]
        return positions

    rounds_planned = record.optimization_rounds

    def stopped(positions: np.ndarray, status: str, why: str) -> Result:
        """The result of a run that an exception ended after ``rounds_done`` rounds."""
        with np.errstate(all="ignore"):  # a mesh whose coordinates overflow still gets one
            ended = _judge(
                positions,
                verts,
                mesh,
                opts,
                before_values,
                thread_count,
                start_time,
                rounds=rounds_done,
                iterations=iterations_done,
                unreachable=unreachable,
                warned=give_warnings,
            )
        ended.status, ended.success, ended.message = status, False, why
        ended._found = []
        return ended

    try:
        result, info = native().run(
            engine,
            verts,
            mesh.offsets,
            mesh.indices,
            fixed_idx,
            record,
            on_round=after_round,
            on_diagnostic=on_diagnostic,
            threads=thread_count,
            options={"tolerance": target, **(opts.design() if engine == "fast" else {})},
        )
        iterations, rounds, kept_best = info.iterations, info.rounds, bool(info.kept_best)
        held = bool(info.held_by_guard)
        guard_held = np.asarray(info.held_faces, dtype=np.int64)
        # The native run measured its input and result once: those are the values judged.
        measures = {
            "after_values": np.asarray(info.final_values),
            "distance": float(info.final_deviation),
        }
        before_values = np.asarray(info.initial_values)
    except KeyboardInterrupt as exc:
        if isinstance(exc, PlanarizationInterrupted):
            raise
        ended = PlanarizationInterrupted(last_round(), rounds_done, rounds_planned)
        ended.result = stopped(ended.positions, "interrupted", str(ended))  # type: ignore[attr-defined]
        raise ended from (exc if from_python else None)
    except BaseException as exc:
        if from_python:
            _attach_state(exc, last_round(), rounds_done, rounds_planned)
            if "positions" in getattr(exc, "_quadlevel_state", ()):
                try:
                    exc.result = stopped(  # type: ignore[attr-defined]
                        exc.positions,  # type: ignore[attr-defined]
                        "interrupted",
                        f"a callback raised {type(exc).__name__}",
                    )
                except (AttributeError, TypeError):
                    pass
            raise
        if isinstance(exc, RuntimeError):
            failed = PlanarizationError(str(exc), last_round(), rounds_done, rounds_planned)
            failed.result = stopped(failed.positions, "not reached", str(exc))  # type: ignore[attr-defined]
            raise failed from exc
        raise
    finally:
        if bar is not None:
            bar.close()
    positions = np.asarray(result, dtype=np.float64)
    # The run scales the mesh and back, which may change the last bit of a coordinate; a
    # fixed vertex keeps its input coordinates exactly.
    positions[fixed_idx] = verts[fixed_idx]
    return judged(
        positions,
        before_values,
        rounds=int(rounds),
        iterations=int(iterations),
        kept=kept_best,
        held=held,
        guard_held=guard_held,
        **measures,
    )


# Why a fast run that its edge guard held stopped above the tolerance.
_HELD_BY_GUARD = (
    ": the faces left become planar only by folding (an edge or a corner turning over) or by "
    "collapsing an edge, which the fast engine's edge guard does not allow; the run stopped"
)


def _cause(bound: str, held: bool) -> str:
    """What held a run above its tolerance: the edge_ratio bound's faces where it holds any,
    else the edge guard where the guard stopped the run."""
    if bound:
        return bound + ("; the run stopped" if held else "")
    return _HELD_BY_GUARD if held else ""


def _judge(
    positions: np.ndarray,
    before: np.ndarray,
    mesh: Mesh,
    opts: Options,
    before_values: np.ndarray | None,
    threads: int,
    started: float,
    *,
    rounds: int = 0,
    iterations: int = 0,
    kept: bool = False,
    unchanged: bool = False,
    after_values: np.ndarray | None = None,
    distance: float | None = None,
    shortest: float | None = None,
    move: tuple[int, float] | None = None,
    unreachable: np.ndarray | None = None,
    warned: bool = True,
    folds: tuple[float, np.ndarray] | None = None,
    held: bool = False,
    guard_held: np.ndarray | None = None,
) -> Result:
    """Measure a run's result once and say how it went (its warnings are given later).

    A caller that knows some measures already (a local run knows which faces it changed)
    passes them: the planarity of the result's faces of four or more corners, its largest
    diagonal distance, its shortest edge over its input length and its largest move.
    ``unreachable`` faces (mesh numbering) are left out of the targets' test; their warning
    is among the result's, and given with them unless it was ``warned`` already.
    Its folds: the smallest cosine between an edge's input and result directions, and the
    faces that fold. ``held``: the fast engine's edge guard stopped the run (the faces left
    become planar only by folding), which the tolerance warning names as the cause.
    ``guard_held``: the faces the guard held above the tolerance while the run went on with
    the others; they are left out of the targets' test as the unreachable ones are.
    """
    table = mesh.table
    if before_values is None:
        before_values = mesh.values(before)
    if after_values is None:
        after_values = before_values if unchanged else mesh.values(positions)
    worst_before, worst = _largest(before_values), _largest(after_values)
    if distance is None:
        distance = float(diagonal_distance_of(positions, table).max(initial=0.0))
    if unreachable is None:
        unreachable = np.zeros(0, dtype=np.int64)
    stuck = unreachable
    if guard_held is not None and len(guard_held):
        unreachable = np.union1d(unreachable, guard_held).astype(np.int64)
    else:
        guard_held = np.zeros(0, dtype=np.int64)
    judged_worst, judged_distance = worst, distance
    if len(unreachable):
        # after_values has one entry per face of four or more corners, in face order.
        kept = np.ones(table.count, dtype=bool)
        kept[unreachable] = False
        judged_worst = _largest(np.asarray(after_values)[kept[mesh.polygons]])
        if opts.max_deviation > 0.0:
            judged_distance = float(diagonal_distance_of(positions, table)[kept].max(initial=0.0))
    tolerance_reached = opts.tolerance <= 0.0 or judged_worst <= opts.tolerance
    bound_reached = opts.max_deviation <= 0.0 or judged_distance <= opts.max_deviation
    engine = opts.method
    found: list[tuple[type, str]] = []
    others = " of the other faces" if len(unreachable) else ""
    how = (
        f"{engine} engine, {counted(rounds, 'round', 'rounds')}, "
        f"{counted(iterations, 'Newton iteration', 'Newton iterations')}"
    )
    if not tolerance_reached:
        found.append(
            (
                ToleranceWarning,
                f"the largest face planarity{others} is {judged_worst:.3g}, above the "
                f"tolerance {opts.tolerance:g} ({how})"
                + _cause(_held_text(before, positions, mesh, after_values, opts), held),
            )
        )
    if not bound_reached:
        found.append(
            (
                ToleranceWarning,
                f"the largest distance between a face's diagonals{others} is "
                f"{judged_distance:.3g}, above max_deviation {opts.max_deviation:g} ({how})",
            )
        )
    degraded = False
    if not worst <= worst_before:
        degraded = True
        found.append(
            (
                DegradedMeshWarning,
                f"the result is less planar than the input: largest face planarity "
                f"{worst_before:.3g} before, {worst:.3g} after ({engine} engine)",
            )
        )
    if not unchanged:
        floor = edge_floor()
        if shortest is None or folds is None or move is None:
            measured = result_checks(before, positions, mesh)
            shortest = measured["shortest"] if shortest is None else shortest
            folds = measured["folds"] if folds is None else folds
            move = measured["move"] if move is None else move
        if shortest is None:
            shortest = shortest_edge_ratio(before, positions, table)
        if shortest < floor:
            degraded = True
            found.append(
                (
                    DegradedMeshWarning,
                    f"an edge shrank to {shortest:.3g} of its input length, below {floor:g} "
                    f"({engine} engine); a positive min_closeness_weight, more rounds or "
                    "the fast engine avoid collapsing edges",
                )
            )
        if folds is None:
            folds = (
                smallest_edge_cosine(before, positions, table),
                folded_faces(before, positions, table),
            )
        cosine, folded = folds
        if cosine <= 0.0 or len(folded):
            degraded = True
            turned = (
                f"a face edge turned by {np.degrees(np.arccos(max(cosine, -1.0))):.0f} degrees "
                "from its input direction"
            )
            faces_fold = (
                f"{counted(len(folded), 'face folds', 'faces fold')} (inside out or "
                f"self-intersecting, face {int(folded[0])} first)"
            )
            what = [turned] if cosine <= 0.0 else []
            what += [faces_fold] if len(folded) else []
            found.append(
                (
                    DegradedMeshWarning,
                    f"the result folds: {' and '.join(what)} ({engine} engine)",
                )
            )
        if move is None:
            move = largest_move(before, positions, part_diagonals(before, mesh.parts))
        vertex, ratio = move
        if ratio > 1.0:
            degraded = True
            found.append(
                (
                    DegradedMeshWarning,
                    f"vertex {vertex} moved {ratio:.3g} times the bounding-box diagonal of its "
                    f"part of the input ({engine} engine): out of all proportion to the mesh "
                    "around it; more fixed vertices around it, a positive "
                    "min_closeness_weight or the fast engine keep it in place",
                )
            )
    if degraded:
        status = "degraded"
    elif tolerance_reached and bound_reached:
        status = "reached"
    else:
        status = "not reached"
    if status == "reached":
        if not opts.has_target:
            message = f"the whole schedule ran ({how})"
        elif unchanged and rounds == 0:
            message = "the input is within the target already; nothing ran"
        else:
            targets = [f"tolerance {opts.tolerance:g}"] if opts.tolerance > 0.0 else []
            if opts.max_deviation > 0.0:
                targets.append(f"max_deviation {opts.max_deviation:g} model units")
            message = f"every face is within the target ({', '.join(targets)}) ({how})"
        if len(unreachable):
            message = message.replace("every face is", "every face but the unreachable ones is")
            if len(stuck):
                message += (
                    f"; {counted(len(stuck), 'face', 'faces')} that cannot move left out "
                    "(unreachable_faces)"
                )
            if len(guard_held):
                message += (
                    f"; {counted(len(guard_held), 'face', 'faces')} that become planar only "
                    "by folding left out (held_faces)"
                )
    else:
        message = found[0][1]
    result = Result(
        positions=positions,
        success=status == "reached",
        status=status,
        message=message,
        method=engine,
        rounds=rounds,
        iterations=iterations,
        planarity_before=worst_before,
        planarity_after=worst,
        tolerance=opts.tolerance,
        tolerance_reached=tolerance_reached,
        max_deviation=opts.max_deviation,
        diagonal_distance=distance,
        seconds=time.perf_counter() - started,
        threads=threads,
        kept_best=kept,
        design={
            "closeness": opts.closeness,
            "boundary": opts.boundary,
            "fairness": opts.fairness,
            **({"edge_ratio": opts.edge_ratio} if opts.edge_ratio is not None else {}),
            **({"surface": opts.surface} if opts.surface is not None else {}),
        },
        warnings=[text for _, text in found],
        unreachable_faces=unreachable,
        held_faces=guard_held,
        _before_values=before_values,
        _after_values=after_values,
        _found=found,
    )
    if len(guard_held):
        text = held_faces_text(guard_held, opts)
        result.warnings.insert(0, text)
        result._found.insert(0, (UnreachableFacesWarning, text))
    if len(stuck):
        text = unreachable_text(stuck, opts)
        result.warnings.insert(0, text)
        if not warned:
            result._found.insert(0, (UnreachableFacesWarning, text))
    return result


def result_checks(before: np.ndarray, positions: np.ndarray, mesh: Mesh) -> dict[str, Any]:
    """A result's shortest edge over its input length, its folds (the smallest cosine between
    an edge's input and result directions, the faces that fold) and its largest move against
    its part of the input, measured natively in one pass by the rules of
    :func:`~quadlevel.planarity.shortest_edge_ratio`,
    :func:`~quadlevel.planarity.smallest_edge_cosine`,
    :func:`~quadlevel.planarity.folded_faces` and :func:`~quadlevel.report.largest_move`."""
    shortest, cosine, folded, vertex, ratio = native().result_checks(
        before, positions, mesh.offsets, mesh.indices
    )
    return {
        "shortest": float(shortest),
        "folds": (float(cosine), np.asarray(folded, dtype=np.int64)),
        "move": (int(vertex), float(ratio)),
    }


def _held_text(
    before: np.ndarray, positions: np.ndarray, mesh: Mesh, after_values: np.ndarray, opts: Options
) -> str:
    """With an edge_ratio bound: which of the faces above the tolerance it holds back."""
    if opts.edge_ratio is None:
        return ""
    values = np.zeros(mesh.table.count)
    values[mesh.polygons] = after_values
    held = held_faces(before, positions, mesh.table, values, opts.tolerance, opts.edge_ratio)
    if not len(held):
        return ""
    low, high = opts.edge_ratio
    first = ", ".join(str(f) for f in held[:8].tolist()) + (", ..." if len(held) > 8 else "")
    return (
        f"; edge_ratio=({low:g}, {high:g}) holds a corner of "
        f"{counted(len(held), 'face', 'faces')} above it (faces {first}): a wider range lets "
        "them become planar"
    )


def _give_warnings(result: Result) -> None:
    """Warn about the result. A warning that a filter turns into an error carries the
    result (``positions``, ``result``) and, when one was made, the ``report``."""
    for category, text in result._found:
        try:
            warn(category, text)
        except Warning as exc:
            exc.positions = result.positions  # type: ignore[attr-defined]
            exc.result = result  # type: ignore[attr-defined]
            report = result.report
            if report is not None:
                exc.report = report  # type: ignore[attr-defined]
            if hasattr(exc, "add_note"):
                exc.add_note(
                    "quadlevel: the run finished; this warning's 'positions' holds its result"
                    + (" and 'report' its report" if report is not None else "")
                )
            raise


def edge_floor() -> float:
    """The fraction of its input length below which an edge counts as collapsing: the
    fast engine's edge floor, which it never lets an edge cross."""
    return float(native().fast_defaults()["edge_floor"])
