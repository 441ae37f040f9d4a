"""A mesh as the native run takes it: fixed vertices, compressed face rows, the edge check."""

from __future__ import annotations

from collections.abc import Set

import numpy as np

from ._native import native
from ._words import counted
from .planarity import FaceTable

__all__ = ["as_fixed", "bounding_diagonal", "csr", "degenerate_edge", "near_zero_edge_message"]


def as_fixed(fixed: object, n: int) -> np.ndarray:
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


def csr(table: FaceTable) -> tuple[np.ndarray, np.ndarray]:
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


def degenerate_edge(
    verts: np.ndarray, table: FaceTable, rows: tuple[np.ndarray, np.ndarray] | None = None
) -> tuple[int, int, int, float] | None:
    """The first edge that the run takes as of zero length: (face, vertex, next, length).

    The run's own rule (an edge of at most ``NEAR_ZERO_EDGE_LENGTH`` of a face with four
    or more corners), asked of the native module; ``rows`` is ``csr(table)`` when the caller
    has it.
    """
    if not table.has_polygons:
        return None
    edge = native().near_zero_edge(verts, *(csr(table) if rows is None else rows))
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
    limit = native().NEAR_ZERO_EDGE_LENGTH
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


def bounding_diagonal(verts: np.ndarray) -> float:
    if len(verts) == 0:
        return 0.0
    with np.errstate(all="ignore"):
        return float(np.linalg.norm(verts.max(axis=0) - verts.min(axis=0)))


def surface_distances(
    vertices: np.ndarray, table: FaceTable, points: np.ndarray, *, threads: int | None = None
) -> np.ndarray:
    """Distance of every point to the surface of the mesh (see :class:`SurfaceDeviation`)."""
    from ._native import as_threads

    return np.asarray(
        native().surface_distances(
            np.ascontiguousarray(vertices, dtype=np.float64),
            *csr(table),
            np.ascontiguousarray(points, dtype=np.float64),
            threads=as_threads(threads),
        )
    )
