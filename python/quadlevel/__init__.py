"""Quadlevel: make the faces of polygon meshes planar while keeping vertices close.

The main entry points take and return NumPy arrays:

* :func:`planarize` -- new vertex positions with planar faces;
* :func:`planarize_with_report` -- the same, plus a :class:`Report` of the run;
* :func:`planarity` -- how far each face is from planar;
* :func:`read_mesh` / :func:`write_mesh` -- OBJ, OFF and PLY files; :class:`MeshFile`
  and ``write_mesh(..., source=...)`` keep everything else a file carries;
* :mod:`quadlevel.surfaces` -- synthetic test meshes;
* :class:`NurbsSurface` -- a reference surface for ``surface=`` (see
  :mod:`quadlevel.reference`).

The native run's console lines go to the logger ``quadlevel`` (progress at INFO, the
line-search warning at WARNING and also as a :class:`LineSearchWarning`, a subclass of
:class:`QuadlevelWarning`); :func:`format_diagnostic` formats the records that a
``diagnostics`` callable receives.

The native record ``QuadlevelSettings`` and the native function ``quadlevel`` of the
compiled module are available here too.
"""

from __future__ import annotations

import os as _os
from typing import Any as _Any

from . import options, reference, surfaces
from ._api import (
    BOUNDARY_MODES,
    CLOSENESS_MODES,
    DEFAULT_METHOD,
    DEFAULT_TOLERANCE,
    METHODS,
    SETTING_DEFAULTS,
    PlanarizationError,
    PlanarizationInterrupted,
    make_settings,
    planarize,
    planarize_with_report,
)
from ._diagnostics import (
    DegradedMeshWarning,
    LineSearchWarning,
    QuadlevelWarning,
    ToleranceWarning,
    UnreachableFacesWarning,
    format_diagnostic,
)
from .io import (
    MESH_FORMATS,
    MeshFile,
    MeshFileError,
    MeshFileNotFoundError,
    MeshFileWarning,
    read_mesh,
    write_mesh,
)
from .planarity import boundary_vertices, planarity
from .planarizer import Planarizer
from .reference import NurbsSurface
from .report import PlanarityStats, Report, SurfaceDeviation
from .result import Result


def _load_native() -> None:
    """Load the compiled module without starting OpenBLAS's thread pool.

    OpenBLAS starts one thread per core when it loads, and those threads spin for about a
    tenth of a second after starting, which slows a run made right after the import. So
    the module is loaded with ``OPENBLAS_NUM_THREADS=1`` (read only when the library
    loads; the caller's value is restored at once), and when that load was the library's
    first, the thread count the process would otherwise have is set when the first fast
    run ends, so that NumPy or SciPy sharing this OpenBLAS keeps its threads. A missing
    module is reported on first use.
    """
    saved = _os.environ.get("OPENBLAS_NUM_THREADS")
    _os.environ["OPENBLAS_NUM_THREADS"] = "1"
    try:
        from . import _cpp_qlvl
    except ImportError:
        return
    finally:
        if saved is None:
            del _os.environ["OPENBLAS_NUM_THREADS"]
        else:
            _os.environ["OPENBLAS_NUM_THREADS"] = saved
    _cpp_qlvl._defer_blas_threads(_blas_threads_wanted(saved))


def _blas_threads_wanted(openblas_num_threads: str | None) -> int:
    """The thread count OpenBLAS picks on load from the caller's environment."""
    for value in (
        openblas_num_threads,
        _os.environ.get("GOTO_NUM_THREADS"),
        _os.environ.get("OMP_NUM_THREADS"),
    ):
        try:
            threads = int(value) if value is not None else 0
        except ValueError:
            threads = 0
        if threads > 0:
            return threads
    try:
        return len(_os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return _os.cpu_count() or 1


_load_native()

try:
    from importlib.metadata import PackageNotFoundError, version

    __version__ = version("quadlevel")
except PackageNotFoundError:  # running from a source tree that is not installed
    __version__ = "0+unknown"

# What the module needed while it loaded is not part of it: dir(quadlevel) shows the package.
del annotations, PackageNotFoundError, version

__all__ = [
    "BOUNDARY_MODES",
    "CLOSENESS_MODES",
    "DEFAULT_METHOD",
    "DEFAULT_TOLERANCE",
    "MESH_FORMATS",
    "METHODS",
    "SETTING_DEFAULTS",
    "DegradedMeshWarning",
    "LineSearchWarning",
    "MeshFile",
    "MeshFileError",
    "MeshFileNotFoundError",
    "MeshFileWarning",
    "NurbsSurface",
    "PlanarityStats",
    "PlanarizationError",
    "PlanarizationInterrupted",
    "Planarizer",
    "QuadlevelSettings",
    "QuadlevelWarning",
    "Report",
    "Result",
    "SurfaceDeviation",
    "ToleranceWarning",
    "UnreachableFacesWarning",
    "__version__",
    "boundary_vertices",
    "format_diagnostic",
    "make_settings",
    "options",
    "planarity",
    "planarize",
    "planarize_with_report",
    "quadlevel",
    "read_mesh",
    "reference",
    "surfaces",
    "write_mesh",
]


def __getattr__(name: str) -> _Any:
    # The native names are looked up on first use, so that the pure-Python parts
    # (mesh files, planarity) work even where the compiled module is missing.
    if name in ("QuadlevelSettings", "quadlevel"):
        from ._native import native

        return getattr(native(), name)
    if name == "plot":
        # matplotlib is loaded when the pictures are first asked for, not by every import.
        import importlib

        return importlib.import_module(".plot", __name__)
    raise AttributeError(f"module 'quadlevel' has no attribute {name!r}")
