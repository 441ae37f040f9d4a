"""The planarization entry points that take and return NumPy arrays."""

from __future__ import annotations

import math
import sys
import time
from collections.abc import Iterator, Mapping, Sequence, Set
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Union, cast

import numpy as np

from ._diagnostics import (
    DegradedMeshWarning,
    DiagnosticHandler,
    QuadlevelWarning,
    ToleranceWarning,
    route,
    warn,
)
from ._words import counted
from .planarity import (
    FacesLike,
    FaceTable,
    as_faces,
    as_vertices,
    diagonal_distance_of,
    planarity_of,
    shortest_edge_ratio,
)
from .report import Report, largest_move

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
    "make_settings",
    "planarize",
    "planarize_with_report",
]

ProgressCallback = Callable[[int, int, float, float], Any]
ProgressLike = Union[None, bool, ProgressCallback]

# The fields of the native settings record, in its order.
_SETTING_NAMES = (
    "optimization_rounds",
    "max_iterations",
    "closeness_weight",
    "min_closeness_weight",
    "verbose",
    "projection_eps",
    "w_identity",
    "convergence_eps",
)


class _SettingDefaults(Mapping):
    """The native record's defaults, read from it on first use, with ``verbose`` off."""

    def __init__(self) -> None:
        self._values: dict[str, Any] | None = None

    def _read(self) -> dict[str, Any]:
        if self._values is None:
            record = _native().QuadlevelSettings()
            values = {name: getattr(record, name) for name in _SETTING_NAMES}
            values["verbose"] = False
            self._values = values
        return self._values

    def __getitem__(self, name: str) -> Any:
        return self._read()[name]

    def __iter__(self) -> Iterator[str]:
        return iter(_SETTING_NAMES)

    def __len__(self) -> int:
        return len(_SETTING_NAMES)

    def __contains__(self, name: object) -> bool:
        return name in _SETTING_NAMES

    def __repr__(self) -> str:
        return repr(dict(self))


#: The run settings with the defaults that :func:`planarize` uses: those of the native
#: ``QuadlevelSettings`` record (read from it), except ``verbose``, which is off here.
SETTING_DEFAULTS: Mapping[str, Any] = _SettingDefaults()
#: The engines: ``"fast"`` minimises the energy with Gauss-Newton steps, a sparse
#: Cholesky factorisation and a schedule that stops at the tolerance; ``"reference"`` is
#: the specified native run, bit for bit.
METHODS = ("fast", "reference")
DEFAULT_METHOD = "fast"
#: Target largest face planarity (:func:`quadlevel.planarity`) of a run.
DEFAULT_TOLERANCE = 1e-6
#: What holds the vertices near the design (fast engine): ``"vertices"`` their input points
#: (the reference energy's closeness term), ``"surface"`` the input surface, along which
#: they may slide.
CLOSENESS_MODES = ("vertices", "surface")
#: The open boundary (fast engine): ``"free"`` held like every other vertex, ``"slide"``
#: kept on the input's boundary polyline (its corners in place), ``"fixed"`` in place.
BOUNDARY_MODES = ("free", "slide", "fixed")
_INT_FIELDS = ("optimization_rounds", "max_iterations")
_BOOL_FIELDS = ("verbose",)
_INT32_MAX = 2**31 - 1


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


def _native():
    try:
        from . import _cpp_qlvl
    except ImportError as exc:
        raise ImportError(
            "quadlevel's native module _cpp_qlvl is not available; install the package "
            f"with pip so that it gets built ({exc})"
        ) from exc
    return _cpp_qlvl


def _check_setting(name: str, value: Any) -> Any:
    """Return ``value`` converted to the setting's type, or raise ValueError."""
    if name in _BOOL_FIELDS:
        if isinstance(value, (bool, np.bool_)):
            return bool(value)
        raise ValueError(f"setting {name} must be True or False, got {value!r}")
    if isinstance(value, (bool, np.bool_)):
        raise ValueError(f"setting {name} must be a number, got {value!r}")
    if name in _INT_FIELDS:
        if not isinstance(value, (int, np.integer)):
            raise ValueError(f"setting {name} must be an integer, got {value!r}")
        value = int(value)
        if not 0 <= value <= _INT32_MAX:
            raise ValueError(f"setting {name} must lie in 0 .. {_INT32_MAX}, got {value}")
        return value
    if not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"setting {name} must be a number, got {value!r}")
    value = float(value)
    if not math.isfinite(value) or value < 0.0:
        raise ValueError(f"setting {name} must be a finite number >= 0, got {value!r}")
    return value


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
        If an override has an unknown name, or ``settings`` is not a settings record.
    ValueError
        If a value has the wrong type (for example a bool or a float for a count) or is
        out of range (negative, NaN or infinite); the message names the setting.
    """
    unknown = sorted(set(overrides) - set(SETTING_DEFAULTS))
    if unknown:
        raise TypeError(
            f"unknown setting{'s' if len(unknown) > 1 else ''} {', '.join(unknown)}; "
            f"valid settings are {', '.join(SETTING_DEFAULTS)}"
        )
    native = _native()
    if settings is None and not overrides:
        # The defaults themselves: the native record's, with verbose off.
        record = native.QuadlevelSettings()
        record.verbose = False
        return record
    if settings is None:
        values = dict(SETTING_DEFAULTS)
    elif isinstance(settings, native.QuadlevelSettings):
        values = {name: getattr(settings, name) for name in SETTING_DEFAULTS}
    else:
        raise TypeError(
            f"settings must be a quadlevel.QuadlevelSettings, got {type(settings).__name__}"
        )
    values.update(overrides)
    record = native.QuadlevelSettings()
    for name, value in values.items():
        setattr(record, name, _check_setting(name, value))
    return record


def _as_fixed(fixed: object, n: int) -> np.ndarray:
    """Fixed vertices as sorted distinct int32 indices; accepts indices or a mask."""
    if fixed is None:
        return np.empty(0, dtype=np.int32)
    if isinstance(fixed, (str, bytes)):
        raise TypeError("fixed must be vertex indices or a boolean mask, not a string")
    if isinstance(fixed, Set):  # a set of indices: their order does not matter
        fixed = list(fixed)
    try:
        arr = np.asarray(fixed)
    except ValueError:
        raise TypeError("fixed must be a flat sequence of vertex indices") from None
    if arr.ndim == 0:
        raise TypeError(
            "fixed must be a sequence or set of vertex indices or a boolean mask, "
            f"got {type(fixed).__name__}"
        )
    if arr.ndim != 1:
        raise ValueError(f"fixed must be one-dimensional, got shape {arr.shape}")
    if arr.dtype.kind == "b":
        if arr.shape[0] != n:
            raise ValueError(
                f"a fixed mask must have one entry per vertex ({n}), got {arr.shape[0]}"
            )
        return np.flatnonzero(arr).astype(np.int32)
    if arr.size == 0:
        return np.empty(0, dtype=np.int32)
    if arr.dtype.kind not in "iu":
        raise TypeError(f"fixed must hold integer vertex indices, got dtype {arr.dtype}")
    bad = (arr < 0) | (arr >= n)
    if bad.any():
        raise ValueError(
            f"fixed vertex {int(arr[bad][0])} is out of range for a mesh of "
            f"{counted(n, 'vertex', 'vertices')}"
        )
    return np.unique(arr).astype(np.int32)


def _csr(table: FaceTable) -> tuple[np.ndarray, np.ndarray]:
    """The faces as compressed rows, in their order: offsets (count + 1) and indices."""
    if table.uniform is not None:
        m, k = table.uniform.shape
        return np.arange(0, m * k + 1, k, dtype=np.int64), table.uniform.astype(np.int32).ravel()
    offsets = np.zeros(table.count + 1, dtype=np.int64)
    np.cumsum(table.sizes, out=offsets[1:])
    indices = np.empty(int(offsets[-1]), dtype=np.int32)
    for k, where, corners in table.groups:
        indices[offsets[where][:, None] + np.arange(k)] = corners
    return offsets, indices


def _degenerate_edge(
    verts: np.ndarray, table: FaceTable, csr: tuple[np.ndarray, np.ndarray] | None = None
) -> tuple[int, int, int, float] | None:
    """The first edge that the run takes as of zero length: (face, vertex, next, length).

    The run's own rule (an edge of at most ``NEAR_ZERO_EDGE_LENGTH`` of a face with four
    or more corners), asked of the native module; ``csr`` is ``_csr(table)`` when the caller
    has it.
    """
    if not table.has_polygons:
        return None
    edge = _native().near_zero_edge(verts, *(_csr(table) if csr is None else csr))
    return None if edge is None else (int(edge[0]), int(edge[1]), int(edge[2]), float(edge[3]))


def near_zero_edge_message(
    face: object,
    a: object,
    b: object,
    length: float,
    size: float,
    merge: str = "merge those vertices and try again",
) -> str:
    """The error for an edge that the run takes as of zero length.

    ``face``, ``a`` and ``b`` name the face and the edge's vertices as the caller numbers
    them; ``size`` is the diagonal of the mesh's bounding box; ``merge`` says how to merge
    vertices where the caller is (a host's menu, for example). The rule is absolute: the run
    scales the mesh by its shortest edge and takes an edge of at most 1e-16 model units as
    of zero length, whatever the size of the mesh, so a mesh that is itself that small is
    refused too and must be scaled up first.
    """
    limit = _native().NEAR_ZERO_EDGE_LENGTH
    text = f"face {face} has an edge of near zero length between vertices {a} and {b}"
    why = (
        f"it is {length:.3g} long, and the run takes every edge of at most {limit:g} model "
        "units as of zero length, whatever the size of the mesh"
    )
    if length > 0.0 and size > 0.0 and length >= 1e-6 * size:
        return (
            f"{text}; the whole mesh is only {size:.3g} across: scale it up (to smaller "
            f"units), planarize it and scale the result back ({why})"
        )
    return f"{text}; {merge} ({why})"


def _bounding_diagonal(verts: np.ndarray) -> float:
    if len(verts) == 0:
        return 0.0
    with np.errstate(all="ignore"):
        return float(np.linalg.norm(verts.max(axis=0) - verts.min(axis=0)))


def _log_fraction(start: float, now: float, target: float) -> float:
    """How far ``now`` has come from ``start`` towards ``target`` on a log scale, 0 to 1."""
    if not start > target:
        return 1.0
    if not now < start:
        return 0.0
    if now <= target:
        return 1.0
    return math.log(start / now) / math.log(start / target)


class _ProgressBar:
    """A tqdm bar on stderr that shows the largest face planarity after every round.

    With a tolerance the bar runs on a log scale from the input's largest planarity to
    the tolerance, the way a run has to go. The fast engine's bar estimates the time left
    from its pace on that scale so far; its last rounds, at a low closeness weight, cover
    the scale fastest, so the estimate errs on the long side. The reference engine's
    rounds grow longer as its closeness weight falls (the late ones take many times the
    Newton iterations of the early ones), so its bar shows the round and the time so far
    and no estimate. Without a tolerance the bar counts rounds, again without an
    estimate.
    """

    _STEPS = 1000

    def __init__(self, engine: str, rounds: int, start: float, target: float) -> None:
        from tqdm import tqdm

        self.rounds = rounds
        self.start = start
        self.target = target
        self.engine = engine
        desc = "planarizing" if engine == DEFAULT_METHOD else f"planarizing ({engine} engine)"
        if target > 0.0:
            timing = "{elapsed}<{remaining}" if engine == "fast" else "{elapsed}"
            self._format = "{desc} {percentage:3.0f}%|{bar}| TEXT [" + timing + "]"
            total = self._STEPS
        else:
            self._format = "{desc} round {n}/{total}, TEXT [{elapsed}]"
            total = rounds
        self.bar = tqdm(
            total=total,
            desc=desc,
            bar_format=self._format.replace("TEXT", self._text(None, start)),
            file=sys.stderr,
            smoothing=0,
            dynamic_ncols=True,
        )

    def _text(self, round_: int | None, worst: float) -> str:
        if self.target <= 0.0:
            return f"largest planarity {worst:.2e}"
        text = f"largest planarity {worst:.2e} (target {self.target:g})"
        if round_ is not None:
            text += f", round {round_}" + ("" if self.engine == "fast" else f"/{self.rounds}")
        return text

    def _show(self, round_: int | None, worst: float) -> None:
        self.bar.bar_format = self._format.replace("TEXT", self._text(round_, worst))

    def update(self, round_: int, worst: float) -> None:
        """After round ``round_`` (counted from 0), whose largest planarity is ``worst``."""
        self._show(round_ + 1, worst)
        if self.target > 0.0:
            done = int(self._STEPS * _log_fraction(self.start, worst, self.target))
            # Never backwards: a round that got a little less planar leaves the bar as it was.
            self.bar.update(max(0, done - self.bar.n))
            self.bar.refresh()
        else:
            self.bar.update(round_ + 1 - self.bar.n)

    def close(self) -> None:
        self.bar.close()


def default_threads() -> int:
    """Threads used when none are asked for: the cores this process may use (its CPU
    affinity, as the native run counts them for ``threads=0``), at most 8."""
    return max(1, min(8, _native().usable_cores()))


def _as_threads(threads: object) -> int:
    """The thread count of a run, by the native run's own rule: 0 means the cores this
    process may use, counts above 4 x those run as that many, anything but a whole number
    from 0 to 2**31 - 1 is a ValueError."""
    if threads is None:
        return default_threads()
    return int(_native().resolve_threads(threads))


def planarize(
    vertices: object,
    faces: FacesLike,
    fixed: Sequence[int] | Set[int] | np.ndarray | None = None,
    *,
    method: str | None = None,
    tolerance: float | None = None,
    closeness: str = "vertices",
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
        large move. A run of either engine that ends above it warns with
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
    design = _as_design(closeness, boundary, fairness, max_deviation)
    return _run(
        vertices,
        faces,
        fixed,
        method,
        tolerance,
        settings,
        progress,
        threads,
        diagnostics,
        overrides,
        design=design,
    ).positions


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


@dataclass(frozen=True)
class _Design:
    """What holds the vertices of a fast run besides the reference energy's terms."""

    closeness: str = "vertices"
    boundary: str = "free"
    fairness: float = 0.0
    # In model units; 0: none.
    max_deviation: float = 0.0

    @property
    def is_default(self) -> bool:
        return self == _Design()

    def options(self) -> dict[str, Any]:
        """The native run's options for these settings (none for the defaults)."""
        if self.is_default:
            return {}
        return {
            "closeness": self.closeness,
            "boundary": self.boundary,
            "fairness": self.fairness,
            "max_deviation": self.max_deviation,
        }


@dataclass
class _Outcome:
    """What one run gave: the positions and how the run went."""

    positions: np.ndarray
    method: str
    iterations: int
    rounds: int
    tolerance: float
    # The run's own copy of the input positions, taken once when it started.
    before: np.ndarray
    # Fast engine only: it kept the most planar state because its last one was worse.
    kept_best: bool = False
    report: Report | None = None
    design: _Design = field(default_factory=_Design)
    # The largest planarity of `before`'s faces of four or more corners, when measured
    # already; and whether the positions are `before`'s own (nothing ran).
    worst_before: float | None = None
    unchanged: bool = False


def _as_method(method: object) -> str:
    if method is None:
        return DEFAULT_METHOD
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, got {method!r}")
    return str(method)


def check_tolerance(
    tolerance: object, name: str = "tolerance", *, optional: bool = False
) -> float | None:
    """The one rule for a tolerance, in every front-end: a finite number >= 0.

    Returns it as a float; None stays None where ``optional``. Raises TypeError for
    anything but a real number (a bool included) and ValueError for a negative, NaN or
    infinite one, naming the parameter as ``name``.
    """
    if tolerance is None and optional:
        return None
    if isinstance(tolerance, (bool, np.bool_)) or not isinstance(
        tolerance, (int, float, np.integer, np.floating)
    ):
        kind = "a number or None" if optional else "a number"
        raise TypeError(f"{name} must be {kind}, got {tolerance!r}")
    value = float(tolerance)
    if not math.isfinite(value) or value < 0.0:
        raise ValueError(f"{name} must be a finite number >= 0, got {tolerance!r}")
    return value


def _as_design(
    closeness: object, boundary: object, fairness: object, max_deviation: object
) -> _Design:
    """Check the design settings; raise ValueError naming the one that is wrong."""
    if closeness not in CLOSENESS_MODES or not isinstance(closeness, str):
        raise ValueError(
            f"closeness must be one of {', '.join(map(repr, CLOSENESS_MODES))}, got {closeness!r}"
        )
    if boundary not in BOUNDARY_MODES or not isinstance(boundary, str):
        raise ValueError(
            f"boundary must be one of {', '.join(map(repr, BOUNDARY_MODES))}, got {boundary!r}"
        )
    weight = cast(float, check_tolerance(fairness, "fairness"))
    bound = check_tolerance(max_deviation, "max_deviation", optional=True)
    if bound is not None and not bound > 0.0:
        raise ValueError(
            "max_deviation must be a length > 0 in the mesh's units, or None, "
            f"got {max_deviation!r}"
        )
    return _Design(str(closeness), str(boundary), weight, bound or 0.0)


def _design_needs_fast(design: _Design, engine: str) -> None:
    if engine == "fast" or design.is_default:
        return
    defaults = _Design()
    for name in ("closeness", "boundary", "fairness", "max_deviation"):
        value = getattr(design, name)
        if value != getattr(defaults, name):
            raise ValueError(
                f"{name}={value!r} needs the fast engine (method='fast'); the reference engine "
                "minimises the reference energy only"
            )


def _resolve_tolerance(tolerance: object, design: _Design) -> object:
    """None: the default tolerance, or none when max_deviation gives the target instead."""
    if tolerance is None:
        return 0.0 if design.max_deviation > 0.0 else DEFAULT_TOLERANCE
    return tolerance


def _run(
    vertices: object,
    faces: FacesLike,
    fixed: object,
    method: object,
    tolerance: object,
    settings: Any,
    progress: ProgressLike,
    threads: int | None,
    diagnostics: DiagnosticHandler | None,
    overrides: dict[str, Any],
    watch: Callable[[int, int, np.ndarray], Any] | None = None,
    make_report: Callable[[_Outcome], Report] | None = None,
    design: _Design | None = None,
) -> _Outcome:
    """Check the input, run the chosen engine and warn about what the result lacks.

    ``watch(round, rounds, positions)`` is called after every round, before ``progress``;
    what it raises ends the run as an exception of ``progress`` does. ``make_report``
    makes the outcome's report before the warnings are given, so that a warning raised as
    an error carries it.
    """
    # One copy of the input, taken now: every later step (the run, the fixed vertices'
    # coordinates, the warnings, the report) reads it, so a caller that changes the array
    # during the run (from another thread, or a progress callback) cannot tear the result.
    verts = as_vertices(vertices)
    verts = as_vertices(np.array(verts, dtype=np.float64, copy=True), finite=True)
    n = len(verts)
    if n == 0:
        raise ValueError("the mesh has no vertices")
    table = as_faces(faces, n)
    fixed_idx = _as_fixed(fixed, n)
    engine = _as_method(method)
    design = _Design() if design is None else design
    _design_needs_fast(design, engine)
    target = check_tolerance(_resolve_tolerance(tolerance, design))
    record = make_settings(settings, **overrides)
    thread_count = _as_threads(threads)
    if progress is not None and not isinstance(progress, bool) and not callable(progress):
        raise TypeError(f"progress must be True, False, None or a callable, got {progress!r}")
    if diagnostics is not None and not callable(diagnostics):
        raise TypeError(f"diagnostics must be a callable or None, got {diagnostics!r}")

    # The faces as the native run takes them, made once for its check and the run.
    face_offsets, face_indices = _csr(table)
    edge = _degenerate_edge(verts, table, (face_offsets, face_indices))
    if edge is not None:
        raise ValueError(near_zero_edge_message(*edge, _bounding_diagonal(verts)))
    if not table.has_polygons or len(fixed_idx) == n or record.optimization_rounds == 0:
        outcome = _Outcome(verts.copy(), engine, 0, 0, target, verts, design=design)
        _finish(outcome, table, make_report)
        return outcome

    polygons = table.sizes >= 4

    def largest(x: np.ndarray) -> float:
        values = planarity_of(x, table)[polygons]
        return float(values.max()) if values.size else 0.0

    # Both engines stop at the tolerance by themselves. The fast engine also returns an input
    # within it by itself, after its preparation has checked the mesh (coordinates whose
    # edges overflow are an error there); the reference run would take a round first.
    stop_at = target if engine == "reference" else 0.0
    measured = stop_at > 0.0 or progress is True
    start_worst = largest(verts) if measured else 0.0
    if stop_at > 0.0 and start_worst <= stop_at:
        outcome = _Outcome(
            verts.copy(), engine, 0, 0, target, verts, design=design, worst_before=start_worst
        )
        outcome.unchanged = True
        _finish(outcome, table, make_report)
        return outcome
    callback: ProgressCallback | None = None
    bar: _ProgressBar | None = None
    if progress is True:
        bar = _ProgressBar(engine, record.optimization_rounds, start_worst, target)
    elif callable(progress):
        callback = progress

    # The state after each finished round, so that a failure or an interruption later on
    # does not throw away the work done so far.
    kept: np.ndarray | None = None
    rounds_done = 0
    # Set when Python code called from the run (the progress callback, the diagnostics
    # handler, a warnings filter) raised: its exception passes through unchanged.
    from_python = False

    def after_round(
        round_: int, rounds: int, energy: float, weight: float, iterations: int, x: np.ndarray
    ):
        nonlocal kept, rounds_done, from_python
        kept, rounds_done = x, round_ + 1
        try:
            if watch is not None:
                watch(round_, rounds, x)
            if bar is not None:
                bar.update(round_, largest(x))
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
    native = _native()
    try:
        result, info = native.run(
            engine,
            verts,
            face_offsets,
            face_indices,
            fixed_idx,
            record,
            on_round=after_round,
            on_diagnostic=on_diagnostic,
            threads=thread_count,
            options={"tolerance": target, **design.options()},
        )
        iterations, rounds, kept_best = info.iterations, info.rounds, bool(info.kept_best)
    except KeyboardInterrupt as exc:
        if isinstance(exc, PlanarizationInterrupted):
            raise
        raise PlanarizationInterrupted(last_round(), rounds_done, rounds_planned) from (
            exc if from_python else None
        )
    except BaseException as exc:
        if from_python:
            _attach_state(exc, last_round(), rounds_done, rounds_planned)
            raise
        if isinstance(exc, RuntimeError):
            raise PlanarizationError(str(exc), last_round(), rounds_done, rounds_planned) from exc
        raise
    finally:
        if bar is not None:
            bar.close()
    positions = np.asarray(result, dtype=np.float64)
    # The run scales the mesh and back, which may change the last bit of a coordinate; a
    # fixed vertex keeps its input coordinates exactly.
    positions[fixed_idx] = verts[fixed_idx]
    outcome = _Outcome(
        positions,
        engine,
        int(iterations),
        int(rounds),
        target,
        verts,
        kept_best,
        design=design,
        worst_before=start_worst if measured else None,
    )
    _finish(outcome, table, make_report)
    return outcome


def _finish(
    outcome: _Outcome, table: FaceTable, make_report: Callable[[_Outcome], Report] | None
) -> None:
    """Make the report, then warn about the result.

    A warning that a filter turns into an error carries the result (``positions``) and the
    report (``report``), so that the work of the run is not lost with it.
    """
    if make_report is not None:
        outcome.report = make_report(outcome)
    try:
        _warn_about(outcome, outcome.before, table)
    except QuadlevelWarning as exc:
        exc.positions = outcome.positions  # type: ignore[attr-defined]
        if outcome.report is not None:
            exc.report = outcome.report  # type: ignore[attr-defined]
        if hasattr(exc, "add_note"):
            exc.add_note(
                "quadlevel: the run finished; this warning's 'positions' holds its result"
                + (" and 'report' its report" if outcome.report is not None else "")
            )
        raise


def _warn_about(outcome: _Outcome, before: np.ndarray, table: FaceTable) -> None:
    """Warn when a result misses the tolerance or made the mesh worse."""
    polygons = table.sizes >= 4
    worst_before = outcome.worst_before
    if worst_before is None:
        was = planarity_of(before, table)[polygons]
        worst_before = float(was.max()) if was.size else 0.0
    if outcome.unchanged:
        # The input itself: as planar as before, no edge shorter, no vertex moved.
        worst = worst_before
    else:
        now = planarity_of(outcome.positions, table)[polygons]
        worst = float(now.max()) if now.size else 0.0
    if outcome.tolerance > 0.0 and not worst <= outcome.tolerance:
        warn(
            ToleranceWarning,
            f"the largest face planarity is {worst:.3g}, above the tolerance "
            f"{outcome.tolerance:g} ({outcome.method} engine, "
            f"{counted(outcome.rounds, 'round', 'rounds')}, "
            f"{counted(outcome.iterations, 'Newton iteration', 'Newton iterations')})",
        )
    bound = outcome.design.max_deviation
    if bound > 0.0:
        distance = float(diagonal_distance_of(outcome.positions, table).max(initial=0.0))
        if not distance <= bound:
            warn(
                ToleranceWarning,
                f"the largest distance between a face's diagonals is {distance:.3g}, above "
                f"max_deviation {bound:g} ({outcome.method} engine, {outcome.rounds} rounds, "
                f"{outcome.iterations} Newton iterations)",
            )
    if not worst <= worst_before:
        warn(
            DegradedMeshWarning,
            f"the result is less planar than the input: largest face planarity "
            f"{worst_before:.3g} before, {worst:.3g} after ({outcome.method} engine)",
        )
    if outcome.unchanged:
        return
    floor = _edge_floor()
    shortest = shortest_edge_ratio(before, outcome.positions, table)
    if shortest < floor:
        warn(
            DegradedMeshWarning,
            f"an edge shrank to {shortest:.3g} of its input length, below {floor:g} "
            f"({outcome.method} engine); a positive min_closeness_weight, more rounds or "
            "the fast engine avoid collapsing edges",
        )
    vertex, ratio = largest_move(before, outcome.positions)
    if ratio > 1.0:
        warn(
            DegradedMeshWarning,
            f"vertex {vertex} moved {ratio:.3g} times the diagonal of the input's bounding "
            f"box ({outcome.method} engine): out of all proportion to the mesh; more fixed "
            "vertices around it, a positive min_closeness_weight or the fast engine keep it "
            "in place",
        )


def _edge_floor() -> float:
    """The fraction of its input length below which an edge counts as collapsing: the
    fast engine's edge floor, which it never lets an edge cross."""
    return float(_native().fast_defaults()["edge_floor"])


def planarize_with_report(
    vertices: object,
    faces: FacesLike,
    fixed: Sequence[int] | Set[int] | np.ndarray | None = None,
    *,
    method: str | None = None,
    tolerance: float | None = None,
    closeness: str = "vertices",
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
    design = _as_design(closeness, boundary, fairness, max_deviation)

    def make_report(outcome: _Outcome) -> Report:
        return Report.from_meshes(
            outcome.before,
            outcome.positions,
            faces,
            rounds=outcome.rounds,
            iterations=outcome.iterations,
            seconds=time.perf_counter() - start,
            method=outcome.method,
            tolerance=outcome.tolerance,
            max_deviation=outcome.design.max_deviation or None,
            closeness=outcome.design.closeness,
            boundary=outcome.design.boundary,
            fairness=outcome.design.fairness,
            threads=threads,
        )

    outcome = _run(
        vertices,
        faces,
        fixed,
        method,
        tolerance,
        settings,
        progress,
        threads,
        diagnostics,
        overrides,
        make_report=make_report,
        design=design,
    )
    return outcome.positions, cast(Report, outcome.report)
