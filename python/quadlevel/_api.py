"""The planarization entry points that take and return NumPy arrays."""

from __future__ import annotations

import time
from collections.abc import Iterator, Mapping, Sequence, Set
from typing import TYPE_CHECKING, Any, cast

import numpy as np

from . import options as _options
from ._diagnostics import DiagnosticHandler
from ._native import as_threads, default_threads, native
from ._prepare import near_zero_edge_message
from ._run import (
    PlanarizationError,
    PlanarizationInterrupted,
    ProgressLike,
    make_record,
)
from ._run import run as _run
from .options import DEFAULT_METHOD, DEFAULT_TOLERANCE, NATIVE_SETTINGS, check_options, option
from .planarity import FacesLike
from .report import Report
from .result import Result

if TYPE_CHECKING:
    from ._cpp_qlvl import QuadlevelSettings

__all__ = [
    "BOUNDARY_MODES",
    "CLOSENESS_MODES",
    "DEFAULT_METHOD",
    "DEFAULT_TOLERANCE",
    "METHODS",
    "SETTING_DEFAULTS",
    "PlanarizationError",
    "PlanarizationInterrupted",
    "default_threads",
    "make_settings",
    "near_zero_edge_message",
    "planarize",
    "planarize_with_report",
    "run_options",
    "run_with_report",
]


class _SettingDefaults(Mapping):
    """The native record's defaults, read from it on first use, with ``verbose`` off."""

    def __init__(self) -> None:
        self._values: dict[str, Any] | None = None

    def _read(self) -> dict[str, Any]:
        if self._values is None:
            record = native().QuadlevelSettings()
            values = {name: getattr(record, name) for name in NATIVE_SETTINGS}
            values["verbose"] = False
            self._values = values
        return self._values

    def __getitem__(self, name: str) -> Any:
        return self._read()[name]

    def __iter__(self) -> Iterator[str]:
        return iter(NATIVE_SETTINGS)

    def __len__(self) -> int:
        return len(NATIVE_SETTINGS)

    def __contains__(self, name: object) -> bool:
        return name in NATIVE_SETTINGS

    def __repr__(self) -> str:
        return repr(dict(self))


#: The run settings with the defaults that :func:`planarize` uses: those of the native
#: ``QuadlevelSettings`` record (read from it), except ``verbose``, which is off here.
SETTING_DEFAULTS: Mapping[str, Any] = _SettingDefaults()
#: The engines (see :data:`quadlevel.options.ENGINES`).
METHODS = _options.ENGINES
#: What holds the vertices near the design (fast engine): ``"vertices"`` their input points
#: (the reference energy's closeness term), ``"surface"`` the input surface (or the
#: ``surface=`` given), along which they may slide.
CLOSENESS_MODES = option("closeness").choices
#: The open boundary (fast engine): ``"free"`` held like every other vertex, ``"slide"``
#: kept on the input's boundary polyline (its corners in place), ``"fixed"`` in place.
BOUNDARY_MODES = option("boundary").choices


def _record_values(settings: Any) -> dict[str, Any] | None:
    """The values of a settings record given as ``settings=``, or None for none."""
    if settings is None:
        return None
    if not isinstance(settings, native().QuadlevelSettings):
        raise TypeError(
            f"settings must be a quadlevel.QuadlevelSettings, got {type(settings).__name__}"
        )
    return {name: getattr(settings, name) for name in NATIVE_SETTINGS}


def run_options(
    settings: Any = None, spell: _options.Spelling = _options.PYTHON, **values: Any
) -> _options.Options:
    """Check a call's options (keywords and a settings record to start from) by the table;
    the thread count by the compiled core's rule."""
    checked = check_options(values, spell=spell, base_settings=_record_values(settings))
    if checked.threads is not None:
        as_threads(checked.threads)
    return checked


def make_settings(settings: Any = None, **overrides: Any) -> QuadlevelSettings:
    """Build a checked native settings record.

    Parameters
    ----------
    settings : QuadlevelSettings, optional
        Values to start from; it is copied, never changed. Without it the values of
        :data:`SETTING_DEFAULTS` are used (``verbose`` off).
    **overrides
        New values for any of ``optimization_rounds``, ``max_iterations``,
        ``closeness_weight``, ``min_closeness_weight``, ``verbose``,
        ``projection_eps``, ``w_identity``, ``convergence_eps``.

    Returns
    -------
    QuadlevelSettings
        A new record.

    Raises
    ------
    TypeError
        If an override has an unknown name (the message lists every option), or
        ``settings`` is not a settings record.
    ValueError
        If a value has the wrong type (for example a bool or a float for a count) or is
        out of range (negative, NaN or infinite); the message names the setting.
    """
    unknown = [name for name in overrides if name not in NATIVE_SETTINGS]
    if unknown:
        raise TypeError(_options.unknown_option_message(unknown))
    return make_record(run_options(settings, **overrides))


def planarize(
    vertices: object,
    faces: FacesLike,
    fixed: Sequence[int] | Set[int] | np.ndarray | None = None,
    *,
    method: str | None = None,
    tolerance: float | None = None,
    closeness: str = "vertices",
    surface: Any = None,
    boundary: str = "free",
    fairness: float = 0.0,
    max_deviation: float | None = None,
    settings: QuadlevelSettings | None = None,
    progress: ProgressLike = None,
    threads: int | None = None,
    diagnostics: DiagnosticHandler | None = None,
    **overrides: Any,
) -> np.ndarray:
    """Make the faces of a polygon mesh planar while keeping vertices close.

    Every face of four or more corners is drawn towards a plane by a Newton
    optimisation whose closeness weight (which holds vertices near their input
    positions) is lowered over a number of rounds. Triangles are always planar; their
    vertices are free to move with their neighbours.

    Two engines minimise the same energy. ``"fast"`` takes Gauss-Newton steps with a
    sparse Cholesky factorisation, lowers the closeness weight as fast as the mesh
    allows and stops as soon as every face is within ``tolerance``; it never lets an
    edge shrink below a fifth of its input length and never returns a mesh less planar
    than its input. ``"reference"`` runs the native ``quadlevel`` function's schedule
    exactly, round for round, and is ended between two rounds as soon as every face is
    within ``tolerance``.

    The run releases Python's interpreter lock while it computes, so other threads (a
    host's interface, a notebook, a server) keep running; calls from several threads at
    once are safe and each gives exactly the result it gives alone.

    Parameters
    ----------
    vertices : array_like, shape (n, 3)
        Vertex positions, any real number type; never modified.
    faces : sequence of sequences of int, or (m, k) integer array
        0-based vertex indices of each face in boundary order. Faces of different
        sizes may be mixed.
    fixed : sequence or set of int, or boolean array of length n, optional
        Vertices that must not move, as indices (repeats are ignored) or as a mask.
        Fixed vertices come back with exactly their input coordinates.
    method : {"fast", "reference"}, optional
        The engine (default :data:`quadlevel.DEFAULT_METHOD`, ``"fast"``).
    tolerance : float, optional
        Target largest face planarity (:func:`quadlevel.planarity`), default 1e-6 (none
        when ``max_deviation`` is given and ``tolerance`` is not). Both engines stop
        after the first round that leaves every face within it (an input already within
        it comes back unchanged); 0 runs the whole schedule. For a tolerance of 1e-4 or
        looser the fast engine lowers its weight faster and ends that round only once
        its steps have become small, so that the result is not a state halfway through a
        large move, then moves it back along the straight line towards the input as far
        as the tolerance allows. A run of either engine that ends above it warns with
        :class:`quadlevel.ToleranceWarning`.
    closeness : {"vertices", "surface"}, optional
        Fast engine: what holds the vertices near the design. ``"vertices"`` (default)
        holds each vertex near its input point, the reference energy's term.
        ``"surface"`` holds it near the input surface (the input mesh, its faces split
        into triangles around their centroids) through the squared distance to the
        tangent plane at its closest point there, found afresh before every Newton step,
        plus a twentieth of the pull towards its input point so that it does not drift:
        vertices slide along the surface, and the result stays far nearer the design
        surface (about a third of the distance on smooth meshes whose lines are not
        conjugate), at a larger vertex move.
    surface : optional
        Fast engine: a reference surface that holds the vertices instead of the input
        mesh (given, it implies ``closeness="surface"``): ``(vertices, faces)``, a mesh
        file's path, or a :class:`quadlevel.NurbsSurface`, whose distances are to the
        surface itself. Each vertex is held to the tangent plane at its closest point of
        the reference (beyond the edge of a NURBS surface, to the edge) plus a hundredth of
        the pull towards its input point's closest point there, so that it slides along
        the design surface; :attr:`quadlevel.Report.surface_deviation` is then measured
        against the reference.
    boundary : {"free", "slide", "fixed"}, optional
        Fast engine: the open boundary (edges of one face). ``"free"`` (default): held
        like every other vertex. ``"slide"``: held to the input's boundary polyline by a
        stiff term that does not fall with the closeness weight, so boundary vertices
        move along it; corners (a turn of more than 30 degrees, or not two boundary
        edges) stay in place. ``"fixed"``: the same as ``fixed=boundary_vertices(faces)``.
    fairness : float, optional
        Fast engine: weight of a smoothness energy relative to the closeness term (default
        0: none). The energy sums the squares of second differences along the mesh's
        polylines at regular vertices (four quads around them, and along the boundary)
        and of umbrella vectors (a vertex minus the mean of its neighbours) elsewhere,
        scaled like the closeness term and falling with its weight. 1 is strong: the
        smoothing weighs as much as keeping the vertices in place; 0.1-0.5 smooths
        gently.
    max_deviation : float, optional
        Fast engine: the largest distance between the diagonal lines of any face, in the
        mesh's units, as fabricators state a panel's flatness (a face of more than four
        corners: the largest over its runs of four corners). The run stops once every
        face is within it and within ``tolerance`` when that is given too; a result above
        it warns with :class:`quadlevel.ToleranceWarning`.
    edge_ratio : (float, float), optional
        Fast engine (given as a keyword): ``(low, high)`` with ``0 < low <= 1 <= high``,
        such as ``(0.8, 1.25)``; every face edge stays within those factors of its input
        length (panel sizes). A result above the tolerance says in its
        :class:`quadlevel.ToleranceWarning` which faces the bound holds back.
    settings : QuadlevelSettings, optional
        Run settings to start from (copied, never changed). Without it the defaults of
        :data:`quadlevel.SETTING_DEFAULTS` apply, where ``verbose`` is off.
    progress : bool or callable, optional
        ``True`` shows a progress bar on stderr: the largest face planarity against
        ``tolerance``, with the fraction of the way there on a log scale (and, for the
        fast engine, an estimate of the time left). A callable is called
        after every round as ``progress(round, rounds, energy, weight)`` with the
        round's number counted from 0. An exception it raises ends the run.
    threads : int, optional
        Threads that evaluate the energy's elements: by default every core this
        process may use (its CPU affinity), at most 8; 0 means every such core; 1 the
        calling thread only. Counts above 4 x those cores run as that many; a value
        that is not a whole number from 0 to 2**31 - 1 is a ValueError. The result is
        the same to the last bit for every thread count.
    diagnostics : callable, optional
        Receives every console line of the native run as a record (``kind`` is
        ``"error"``, ``"warning"`` or ``"info"``; ``message``; the native ``function``,
        ``line`` and ``file``) instead of the usual handling: by default info lines go
        to the ``quadlevel`` logger at INFO, the line-search warning to it at WARNING and
        to :func:`warnings.warn` as :class:`quadlevel.LineSearchWarning`, and error lines
        at DEBUG (the exception carries their text). :func:`quadlevel.format_diagnostic`
        turns a record into text, with colour and source location if asked. An exception
        it raises ends the run.
    **overrides
        Settings by name: ``optimization_rounds`` (int, default 100),
        ``max_iterations`` (int, Newton iterations per round, default 100),
        ``closeness_weight`` (float, weight of the first round, default 10.0),
        ``min_closeness_weight`` (float, weight of the last round; 0 means the last
        round has weight 0, default 0.0), ``verbose`` (bool, the native run's progress
        lines, default False: they go to the ``quadlevel`` logger at INFO, and to
        ``sys.stdout`` when logging is not set up to show them), ``projection_eps``,
        ``w_identity`` and ``convergence_eps`` (floats, default 1e-16 each).

    Returns
    -------
    numpy.ndarray
        New positions, shape ``(n, 3)``, float64. A mesh with no face of four or more
        corners, or with every vertex fixed, comes back as an unchanged copy.

    Raises
    ------
    TypeError
        For an unknown setting name, or arguments of the wrong kind.
    ValueError
        For malformed input: a shape other than ``(n, 3)``, no vertices, non-finite
        coordinates, a face of fewer than three corners, an index out of range, a mask
        of the wrong length, a bad setting value, or an edge of (nearly) zero length in
        a face of four or more corners (merge those vertices first).
    PlanarizationError
        A ``RuntimeError``: the optimisation failed numerically (the message is the
        native one). Its ``positions`` hold the state after the last finished round.
        A run whose closeness weight gets very small can collapse an edge and fail
        this way; a small positive ``min_closeness_weight`` avoids that.
    PlanarizationInterrupted
        A ``KeyboardInterrupt``: Ctrl-C between Newton iterations of a run on the main
        thread (runs on other threads do not see Ctrl-C). Its ``positions``,
        ``rounds_done`` and ``rounds`` keep the last finished round.
    Exception
        Whatever ``progress`` or ``diagnostics`` raised (also a warning that a warnings
        filter turns into an error), unchanged; it gets the attributes ``positions``,
        ``rounds_done`` and ``rounds`` of the last finished round, unless it already
        has attributes of those names.
    QuadlevelWarning
        A warning about the result (:class:`quadlevel.ToleranceWarning`,
        :class:`quadlevel.DegradedMeshWarning`) that a warnings filter turns into an
        error carries the result as its ``positions`` (and, from
        :func:`planarize_with_report`, the run's ``report``).

    Examples
    --------
    >>> import quadlevel
    >>> from quadlevel.surfaces import noisy_surface
    >>> vertices, faces = noisy_surface(10, 8)
    >>> result = quadlevel.planarize(vertices, faces, optimization_rounds=20)
    >>> bool(quadlevel.planarity(result, faces).max() < quadlevel.planarity(vertices, faces).max())
    True
    """
    start = time.perf_counter()
    opts = run_options(
        settings,
        method=method,
        tolerance=tolerance,
        closeness=closeness,
        surface=surface,
        boundary=boundary,
        fairness=fairness,
        max_deviation=max_deviation,
        threads=threads,
        **overrides,
    )
    return _run(
        vertices, faces, fixed, opts, progress=progress, diagnostics=diagnostics, started=start
    ).positions


def planarize_with_report(
    vertices: object,
    faces: FacesLike,
    fixed: Sequence[int] | Set[int] | np.ndarray | None = None,
    *,
    method: str | None = None,
    tolerance: float | None = None,
    closeness: str = "vertices",
    surface: Any = None,
    boundary: str = "free",
    fairness: float = 0.0,
    max_deviation: float | None = None,
    settings: QuadlevelSettings | None = None,
    progress: ProgressLike = None,
    threads: int | None = None,
    diagnostics: DiagnosticHandler | None = None,
    **overrides: Any,
) -> tuple[np.ndarray, Report]:
    """Planarize a mesh and measure the result.

    Takes the same arguments as :func:`planarize` and runs it once.

    Returns
    -------
    positions : numpy.ndarray
        The new positions, as :func:`planarize` returns them.
    report : Report
        The engine, planarity before and after, whether the tolerance was reached, the
        largest vertex move, the shortest edge against its input length, the rounds and
        the time the run took. ``str(report)`` is a readable table.

    Examples
    --------
    >>> import quadlevel
    >>> from quadlevel.surfaces import noisy_surface
    >>> vertices, faces = noisy_surface(10, 8)
    >>> result, report = quadlevel.planarize_with_report(vertices, faces, optimization_rounds=20)
    >>> print(report)  # doctest: +SKIP
    """
    start = time.perf_counter()
    opts = run_options(
        settings,
        method=method,
        tolerance=tolerance,
        closeness=closeness,
        surface=surface,
        boundary=boundary,
        fairness=fairness,
        max_deviation=max_deviation,
        threads=threads,
        **overrides,
    )
    result = run_with_report(
        vertices, faces, fixed, opts, progress=progress, diagnostics=diagnostics, started=start
    )
    return result.positions, cast(Report, result.report)


def run_with_report(
    vertices: object,
    faces: FacesLike,
    fixed: object,
    opts: _options.Options,
    *,
    progress: ProgressLike = None,
    diagnostics: DiagnosticHandler | None = None,
    started: float | None = None,
) -> Result:
    """The one run with checked options, its :class:`Report` attached as ``result.report``
    (for the command line, which checks its options before it reads a file)."""
    start = time.perf_counter() if started is None else started
    return _run(
        vertices,
        faces,
        fixed,
        opts,
        progress=progress,
        diagnostics=diagnostics,
        finish=lambda result, before: _attach_report(result, before, faces, opts, start),
        started=start,
    )


def _attach_report(
    result: Result, before: np.ndarray, faces: FacesLike, opts: _options.Options, start: float
) -> None:
    result.seconds = time.perf_counter() - start
    result.report = Report.from_result(result, before, faces, threads=opts.threads)
