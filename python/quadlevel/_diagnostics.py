"""Where the native run's console lines go in Python.

The native run reports progress lines, a warning when its line search finds no step, and
the line of every failed check. The package receives each as a ``Diagnostic`` record
(``kind``, ``message``, ``function``, ``line``, ``file``) and routes it:

* to the logger ``quadlevel``: info lines at INFO, warnings at WARNING, error lines at
  DEBUG (their text is the message of the exception that follows, so it is not repeated
  at ERROR);
* a warning also to :func:`warnings.warn`, with a subclass of :class:`QuadlevelWarning`;
* with ``verbose``, the info lines also to ``sys.stdout`` when logging is not set up to
  show them, so that ``verbose=True`` shows something in a plain script or a notebook.

Nothing is coloured and no source path is shown unless a caller formats the records
itself (:func:`format_diagnostic`).
"""

from __future__ import annotations

import logging
import os
import sys
import warnings
from typing import Any, Callable, Protocol

__all__ = [
    "LOGGER_NAME",
    "DegradedMeshWarning",
    "LineSearchWarning",
    "QuadlevelWarning",
    "ToleranceWarning",
    "UnreachableFacesWarning",
    "format_diagnostic",
    "route",
    "warning_category",
]

LOGGER_NAME = "quadlevel"
logger = logging.getLogger(LOGGER_NAME)
# A library leaves the display of its records to the application; without this, Python's
# last-resort handler would print the warnings a second time beside warnings.warn.
logger.addHandler(logging.NullHandler())


class QuadlevelWarning(UserWarning):
    """Base category of every warning of the quadlevel package.

    Filter on it to silence or escalate all of them at once, for example
    ``warnings.simplefilter("ignore", quadlevel.QuadlevelWarning)``. Escalated to an
    error, a warning keeps the work: one about the result (:class:`ToleranceWarning`,
    :class:`DegradedMeshWarning`) carries it as ``positions`` (and the ``report`` of
    :func:`quadlevel.planarize_with_report`), one raised during the run (a
    :class:`LineSearchWarning`) the state of the last finished round as ``positions``,
    ``rounds_done`` and ``rounds``.
    """


class LineSearchWarning(QuadlevelWarning):
    """The line search of a Newton iteration found no step that lowers the energy.

    The round then stops early at the current positions; the run goes on with the next
    round. It happens near convergence, where rounding noise hides any decrease, and on
    badly conditioned meshes. The message carries the gradient's largest entry.
    """


class ToleranceWarning(QuadlevelWarning):
    """A run ended with a face less planar than the tolerance asked for.

    The result is still returned: the most planar state the run reached within its
    schedule. More rounds (``optimization_rounds``), a lower ``min_closeness_weight`` or
    fewer fixed vertices may get there; a mesh whose faces cannot all be planar with its
    fixed vertices never does.
    """


class DegradedMeshWarning(QuadlevelWarning):
    """A run made the mesh worse: less planar than its input, with an edge shorter than
    a fifth of its input length, or with a vertex that moved farther than the diagonal of
    the input's bounding box (out of all proportion to the mesh).

    The reference engine's specified schedule can do this with few rounds, a closeness
    weight that ends at 0 or a free vertex held by little but fixed ones; the fast engine
    guards against the first two.
    """


class UnreachableFacesWarning(ToleranceWarning):
    """Some faces cannot be made planar: none of their corners can move.

    Given once, before the run, for the faces above the target whose corners are all held
    in place: fixed vertices, a fixed boundary, pins, the corners of a sliding boundary, or
    a quad's corners that slide along the boundary only on the quad's own sides (moving a
    corner along a side of its own face keeps the face as bent as it is). The message says
    how many and names the first few in the mesh's numbering. The run planarizes the other
    faces to the target and judges the result without these; ``Result.unreachable_faces``
    and the report list them all. Freeing one corner of each lets the run flatten them.
    Escalated to an error, it carries the faces as ``unreachable_faces``.
    """


# Native warning texts and their categories, matched by the start of the message.
_WARNING_CATEGORIES: list[tuple[str, type[QuadlevelWarning]]] = [
    ("Line search couldn't find improvement", LineSearchWarning),
]


class DiagnosticLike(Protocol):
    kind: str
    message: str
    function: str
    line: int
    file: str


DiagnosticHandler = Callable[[Any], None]

_PREFIX = {"error": "[ERROR] ", "warning": "[WARNING] ", "info": ""}
_COLOUR = {"error": "\033[31m", "warning": "\033[33m", "info": "\033[32m"}
_RESET = "\033[0m"
_LEVEL = {"error": logging.DEBUG, "warning": logging.WARNING, "info": logging.INFO}
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep


def warning_category(message: str) -> type[QuadlevelWarning]:
    """The warning category of a native warning text (:class:`QuadlevelWarning` if unknown)."""
    for start, category in _WARNING_CATEGORIES:
        if message.startswith(start):
            return category
    return QuadlevelWarning


def format_diagnostic(
    record: DiagnosticLike, *, colour: bool = False, location: bool = False
) -> str:
    """One native console line as text, without the line end.

    Parameters
    ----------
    record : Diagnostic
        A record as the native run hands it over (``quadlevel._cpp_qlvl.Diagnostic``).
    colour : bool
        Wrap the text in the ANSI colour of its kind (red, yellow, green).
    location : bool
        Append the native source location of errors and warnings,
        `` (in function NAME:LINE in file PATH)``.

    Returns
    -------
    str
        The kind's prefix (``[ERROR] ``, ``[WARNING] `` or none) and the message; with
        both options, exactly the line that the native ``quadlevel`` function writes.
    """
    text = _PREFIX[record.kind] + record.message
    if colour:
        text = _COLOUR[record.kind] + text + _RESET
    if location and record.kind != "info":
        text += f" (in function {record.function}:{record.line} in file {record.file})"
    return text


def _caller_stacklevel() -> int:
    """The stacklevel of warnings.warn that names the first frame outside this package."""
    level = 1
    frame = sys._getframe(2)  # the caller of the function that calls warnings.warn
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE_DIR):
        frame = frame.f_back
        level += 1
    return level + 1


def _logging_shows(level: int) -> bool:
    """Whether a record of ``level`` on the quadlevel logger reaches a real handler."""
    if not logger.isEnabledFor(level):
        return False
    current: logging.Logger | None = logger
    while current is not None:
        for handler in current.handlers:
            if not isinstance(handler, logging.NullHandler) and level >= handler.level:
                return True
        if not current.propagate:
            return False
        current = current.parent
    return False


def route(record: DiagnosticLike, *, verbose: bool = False) -> None:
    """Send one native record to logging, warnings and (``verbose`` info lines) stdout."""
    kind = record.kind
    logger.log(_LEVEL[kind], "%s", record.message, extra={"diagnostic": record})
    if kind == "warning":
        warnings.warn(
            record.message, warning_category(record.message), stacklevel=_caller_stacklevel()
        )
    elif kind == "info" and verbose and not _logging_shows(logging.INFO):
        stream = sys.stdout
        if stream is not None:
            stream.write(record.message + "\n")
            stream.flush()


def warn(category: type[QuadlevelWarning], message: str) -> None:
    """Warn from the package: to the quadlevel logger and :func:`warnings.warn`, pointing
    at the caller's first line outside the package."""
    logger.warning("%s", message)
    warnings.warn(message, category, stacklevel=_caller_stacklevel())


def native_handler(verbose: bool) -> DiagnosticHandler:
    """A handler for the native ``run``'s ``on_diagnostic`` that routes every line as
    :func:`quadlevel.planarize` does."""

    def handle(record: DiagnosticLike) -> None:
        route(record, verbose=verbose)

    return handle
