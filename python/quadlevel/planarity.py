"""Planarity of polygon faces, and the checks that turn user input into clean mesh arrays.

The planarity of a four-cornered window ``(p0, p1, p2, p3)`` is the distance between
its two diagonal lines (through ``p0, p2`` and through ``p1, p3``, both infinite)
divided by the mean length of the two diagonals. It is 0 for a planar window and
does not change when the window is moved or uniformly scaled, at any size: the corner
differences are scaled by a power of two near the face's largest coordinate difference
(which changes no bit of the value) so that their products neither overflow nor
underflow. A face of more than
four corners is measured by its worst run of four consecutive corners (cyclically,
so a face of ``l`` corners has ``l`` runs); a triangle is always planar.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Union

import numpy as np

from ._words import counted

__all__ = ["boundary_vertices", "planarity"]

FacesLike = Union[np.ndarray, Sequence[Sequence[int]], Iterable[Sequence[int]]]

# Below this sine of the angle between the diagonals they count as parallel, and the
# distance between the two parallel lines is used instead of the skew-line formula.
_PARALLEL_SINE = 1e-10


@dataclass(frozen=True)
class FaceTable:
    """Validated faces, grouped by their number of corners.

    Attributes
    ----------
    count : int
        Number of faces.
    sizes : numpy.ndarray
        Number of corners of each face, shape ``(count,)``.
    groups : tuple of (int, numpy.ndarray, numpy.ndarray)
        One entry per face size ``k`` in increasing order: ``k``, the positions of the
        faces of that size in the face list, and their corner indices as an
        ``(len(positions), k)`` int64 array.
    uniform : numpy.ndarray or None
        All faces as one ``(count, k)`` array when every face has ``k`` corners.
    """

    count: int
    sizes: np.ndarray
    groups: tuple[tuple[int, np.ndarray, np.ndarray], ...]
    uniform: np.ndarray | None

    def as_lists(self) -> list[list[int]]:
        """Return the faces as a list of lists of Python ints, in their original order."""
        out: list[list[int]] = [[] for _ in range(self.count)]
        for _, where, corners in self.groups:
            for pos, face in zip(where.tolist(), corners.tolist()):
                out[pos] = face
        return out

    def edges(self) -> np.ndarray:
        """Return every face edge as an ``(E, 2)`` array of (corner, next corner) pairs."""
        parts = [
            np.stack([corners, np.roll(corners, -1, axis=1)], axis=2).reshape(-1, 2)
            for _, _, corners in self.groups
        ]
        if not parts:
            return np.empty((0, 2), dtype=np.int64)
        return np.concatenate(parts)

    @property
    def has_polygons(self) -> bool:
        """True when at least one face has four or more corners."""
        return any(k >= 4 for k, _, _ in self.groups)


def as_vertices(vertices: object, *, finite: bool = False) -> np.ndarray:
    """Check vertex positions and return them as an ``(n, 3)`` float64 array.

    Parameters
    ----------
    vertices : array_like
        Positions, shape ``(n, 3)``, of any real number type.
    finite : bool, optional
        Also reject NaN and infinite coordinates.

    Returns
    -------
    numpy.ndarray
        The positions as float64; this is the input itself when it already is a float64
        array, so callers must not write into it.

    Raises
    ------
    TypeError
        If the positions are not real numbers.
    ValueError
        If the shape is not ``(n, 3)`` or, with ``finite``, a coordinate is not finite.
    """
    if isinstance(vertices, (str, bytes)):
        raise TypeError("vertices must be an (n, 3) array of numbers, not a string")
    try:
        arr = np.asarray(vertices)
    except ValueError as exc:  # ragged nested lists
        raise ValueError(f"vertices must be an (n, 3) array of numbers: {exc}") from None
    if arr.dtype.kind == "O":
        try:
            arr = arr.astype(np.float64)
        except (TypeError, ValueError):
            raise TypeError("vertices must be an (n, 3) array of numbers") from None
    if arr.dtype.kind not in "iuf":
        raise TypeError(f"vertices must hold real numbers, got an array of dtype {arr.dtype}")
    if arr.ndim != 2 or arr.shape[1] != 3:
        raise ValueError(f"vertices must have shape (n, 3), got shape {arr.shape}")
    arr = arr.astype(np.float64, copy=False)
    if finite:
        bad = ~np.isfinite(arr).all(axis=1)
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            count = int(bad.sum())
            raise ValueError(
                f"vertex {i} has a non-finite coordinate {arr[i].tolist()} "
                f"({count} such {'vertex' if count == 1 else 'vertices'})"
            )
    return arr


def _out_of_range(face: object, vertex: int, n: int) -> ValueError:
    return ValueError(
        f"face {face} refers to vertex {vertex}, "
        f"but the mesh has {counted(n, 'vertex', 'vertices')} (indices 0 to {n - 1})"
    )


def _check_index_array(arr: np.ndarray, what: str, n: int, face: int | None = None) -> np.ndarray:
    """Integer indices as int64; an unsigned index beyond int64 is out of range as it is
    (not as the negative number its conversion would make of it)."""
    if arr.dtype.kind == "b" or arr.dtype.kind not in "iu":
        raise TypeError(f"{what} must hold integer vertex indices, got dtype {arr.dtype}")
    if arr.dtype.kind == "u" and arr.size and int(arr.max()) > np.iinfo(np.int64).max:
        where = tuple(np.argwhere(arr > np.iinfo(np.int64).max)[0])
        raise _out_of_range(face if face is not None else int(where[0]), int(arr[where]), n)
    return arr.astype(np.int64, copy=False)


def _same_length(faces: list) -> bool:
    try:
        return len(set(map(len, faces))) == 1
    except TypeError:
        return False


def _uniform_faces(faces: list) -> np.ndarray | None:
    """Equal-sized faces of plain ints as one int64 array, as ``np.asarray`` makes it, or
    None where the native reader does not take them (or is not built)."""
    try:
        from ._native import native

        return native().uniform_faces(faces)
    except ImportError:
        return None


def as_faces(faces: FacesLike, n: int) -> FaceTable:
    """Check faces against ``n`` vertices and group them by size.

    Parameters
    ----------
    faces : sequence of sequences of int, or (m, k) integer array
        Vertex indices of each face in boundary order.
    n : int
        Number of vertices; every index must lie in ``0 .. n-1``.

    Returns
    -------
    FaceTable

    Raises
    ------
    TypeError
        If the faces are not sequences of integers.
    ValueError
        If a face has fewer than three corners or an index is out of range.
    """
    if isinstance(faces, (str, bytes)):
        raise TypeError("faces must be a list of lists of vertex indices, not a string")
    uniform: np.ndarray | None = None
    if isinstance(faces, np.ndarray) and faces.dtype.kind != "O":
        if faces.ndim != 2:
            raise ValueError(f"a face array must have shape (m, k), got shape {faces.shape}")
        uniform = _check_index_array(faces, "faces", n)
        face_list: list[np.ndarray] = []
    else:
        try:
            face_seq = list(faces)
        except TypeError:
            raise TypeError(
                f"faces must be a list of lists of vertex indices, got {type(faces).__name__}"
            ) from None
        face_list = []
        if face_seq and _same_length(face_seq):
            # Equal-sized faces become one array at once (a fast path for big grids); lists
            # of plain ints are read natively, a few times faster than numpy reads them.
            arr = _uniform_faces(face_seq)
            try:
                if arr is None:
                    arr = np.asarray(face_seq)
            except ValueError:  # nested deeper or unevenly; the loop below says where
                arr = None
            if arr is not None and arr.ndim == 2 and arr.dtype.kind in "iu":
                return as_faces(arr, n)
        for i, face in enumerate(face_seq):
            if isinstance(face, (str, bytes)):
                raise TypeError(f"face {i} must be a sequence of vertex indices, not a string")
            try:
                arr = np.asarray(face)
            except ValueError:
                raise TypeError(f"face {i} must be a flat sequence of vertex indices") from None
            if arr.ndim != 1:
                raise TypeError(f"face {i} must be a flat sequence of vertex indices")
            if arr.size == 0:
                raise ValueError(f"face {i} has 0 corners; a face needs at least 3")
            face_list.append(_check_index_array(arr, f"face {i}", n, i))

    if uniform is not None:
        m, k = uniform.shape
        sizes = np.full(m, k, dtype=np.int64)
    else:
        m = len(face_list)
        sizes = np.fromiter((f.size for f in face_list), dtype=np.int64, count=m)
    if m and sizes.min() < 3:
        i = int(np.argmin(sizes))
        raise ValueError(
            f"face {i} has {counted(int(sizes[i]), 'corner', 'corners')}; a face needs at least 3"
        )

    groups = []
    if uniform is not None:
        if m:
            groups.append((int(uniform.shape[1]), np.arange(m), uniform))
    else:
        for k in np.unique(sizes).tolist():
            where = np.flatnonzero(sizes == k)
            corners = np.array([face_list[j] for j in where.tolist()], dtype=np.int64)
            groups.append((int(k), where, corners.reshape(len(where), k)))
        if len(groups) == 1:
            uniform = groups[0][2]

    for _, where, corners in groups:
        bad = (corners < 0) | (corners >= n)
        if bad.any():
            row, col = np.argwhere(bad)[0]
            raise _out_of_range(int(where[row]), int(corners[row, col]), n)
    return FaceTable(count=m, sizes=sizes, groups=tuple(groups), uniform=uniform)


# Windows whose longer diagonal lies in this range are measured as they stand: their
# products (up to the third power of a difference) stay normal numbers.
_MODERATE = (2.0**-250, 2.0**250)


def _window_planarity(
    p0: np.ndarray,
    p1: np.ndarray,
    p2: np.ndarray,
    p3: np.ndarray,
    exponent: np.ndarray | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    """Diagonal-line distance over mean diagonal length for arrays of windows, and the
    length of each window's longer diagonal.

    With ``exponent`` the corner differences are scaled by ``2**-exponent`` (per window)
    before the products: the value does not change (scaling by a power of two is exact),
    but the products neither overflow nor underflow for meshes of any size.
    """
    a = p2 - p0
    b = p3 - p1
    w = p1 - p0
    if exponent is not None:
        e = -exponent[:, None]
        a, b, w = np.ldexp(a, e), np.ldexp(b, e), np.ldexp(w, e)
    la = np.linalg.norm(a, axis=-1)
    lb = np.linalg.norm(b, axis=-1)
    c = np.cross(a, b)
    lc = np.linalg.norm(c, axis=-1)
    mean = 0.5 * (la + lb)
    dist = np.zeros_like(mean)

    skew = lc > _PARALLEL_SINE * la * lb
    dist[skew] = np.abs(np.einsum("ij,ij->i", w[skew], c[skew])) / lc[skew]

    # Parallel (or point-like) diagonals: distance of p1 from the line through p0
    # along the longer diagonal. Two zero-length diagonals leave distance 0.
    par = ~skew
    direction = np.where((la >= lb)[:, None], a, b)[par]
    length = np.maximum(la, lb)[par]
    nonzero = length > 0
    par_dist = np.zeros(direction.shape[0])
    par_dist[nonzero] = (
        np.linalg.norm(np.cross(w[par][nonzero], direction[nonzero]), axis=-1) / length[nonzero]
    )
    dist[par] = par_dist

    out = np.zeros_like(mean)
    pos = mean > 0
    out[pos] = dist[pos] / mean[pos]
    return out, np.maximum(la, lb)


def _size_exponents(pts: np.ndarray) -> np.ndarray:
    """The binary exponent of each face's largest coordinate difference (0 if none).

    ``pts`` holds the corners of faces, shape ``(count, k, 3)``; a face whose corners
    coincide, or that has a non-finite coordinate, gets 0 (no scaling).
    """
    size = (pts.max(axis=1) - pts.min(axis=1)).max(axis=1)
    usable = np.isfinite(size) & (size > 0)
    _, exponent = np.frexp(np.where(usable, size, 1.0))
    return np.where(usable, exponent, 0).astype(np.int32)


def planarity_of(vertices: np.ndarray, table: FaceTable) -> np.ndarray:
    """Planarity of already validated faces; see :func:`planarity`."""
    # Non-finite or overflowing coordinates give NaN for their faces, without warnings.
    with np.errstate(all="ignore"):
        return _planarity_of(vertices, table)


def _planarity_of(vertices: np.ndarray, table: FaceTable) -> np.ndarray:
    out = np.zeros(table.count, dtype=np.float64)
    for k, where, corners in table.groups:
        if k == 3:
            continue
        pts = vertices[corners]  # (count, k, 3)
        worst, moderate = _worst_window(pts, k, None)
        # A face with a NaN or infinite corner has no planarity: NaN, whatever its windows'
        # arithmetic made of it.
        unknown = ~np.isfinite(pts).all(axis=(1, 2))
        # Faces with a window too small or too large to measure as it stands, again with
        # their corner differences scaled by the face's size.
        rest = ~moderate
        if rest.any():
            scaled = pts[rest]
            worst[rest] = _worst_window(scaled, k, _size_exponents(scaled))[0]
        worst[unknown] = np.nan
        out[where] = worst
    return out


def _worst_window(
    pts: np.ndarray, k: int, exponent: np.ndarray | None
) -> tuple[np.ndarray, np.ndarray]:
    """The largest window planarity of each face of ``k`` corners, and whether every
    window of the face was of a moderate size."""
    # For a quad the four windows are rotations with the same two diagonal lines.
    windows = 1 if k == 4 else k
    worst = np.zeros(len(pts))
    moderate = np.ones(len(pts), dtype=bool)
    for i in range(windows):
        idx = [(i + j) % k for j in range(4)]
        value, longest = _window_planarity(
            pts[:, idx[0]], pts[:, idx[1]], pts[:, idx[2]], pts[:, idx[3]], exponent
        )
        worst = np.maximum(worst, value)
        moderate &= (longest >= _MODERATE[0]) & (longest <= _MODERATE[1])
    return worst, moderate


def diagonal_distance_of(vertices: np.ndarray, table: FaceTable) -> np.ndarray:
    """The largest distance between the diagonal lines of each face's windows, in model units.

    The planarity of :func:`planarity` before its division by the mean diagonal length:
    how fabricators state a panel's flatness. A quad has one value, a larger face the
    largest over its runs of four corners, a triangle 0.
    """
    out = np.zeros(table.count, dtype=np.float64)
    with np.errstate(all="ignore"):
        for k, where, corners in table.groups:
            if k == 3:
                continue
            pts = vertices[corners]
            exponent = _size_exponents(pts)
            worst = np.zeros(len(where))
            for i in range(1 if k == 4 else k):
                p0, p1, p2, p3 = (pts[:, (i + j) % k] for j in range(4))
                mean = 0.5 * (lengths(p2 - p0) + lengths(p3 - p1))
                value = _window_planarity(p0, p1, p2, p3, exponent)[0] * mean
                worst = np.maximum(worst, value)
            worst[~np.isfinite(pts).all(axis=(1, 2))] = np.nan
            out[where] = worst
    return out


def planarity(vertices: object, faces: FacesLike) -> np.ndarray:
    """Measure how far each face is from planar.

    For a four-cornered face ``(v0, v1, v2, v3)`` the value is the distance between its
    diagonal lines (``v0``-``v2`` and ``v1``-``v3``, taken as infinite lines) divided by
    the mean length of the two diagonals; for parallel diagonals it is the distance
    between the two parallel lines. A face of ``l > 4`` corners gets the largest value
    over its ``l`` runs of four consecutive corners (taken cyclically). Triangles get 0.

    Parameters
    ----------
    vertices : array_like, shape (n, 3)
        Vertex positions.
    faces : sequence of sequences of int, or (m, k) integer array
        Vertex indices of each face in boundary order.

    Returns
    -------
    numpy.ndarray
        One non-negative float64 per face, in face order. The value does not depend on
        the mesh's position or scale; 0 means planar. A face with a NaN or infinite corner
        coordinate gets NaN (its other faces are measured as usual).

    Raises
    ------
    TypeError, ValueError
        If the vertices or faces are malformed or a face index is out of range.

    Examples
    --------
    >>> planarity([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], [[0, 1, 2, 3]])
    array([0.])
    """
    verts = as_vertices(vertices)
    return planarity_of(verts, as_faces(faces, len(verts)))


def boundary_vertices(faces: FacesLike, n: int | None = None) -> np.ndarray:
    """Return the vertices on an open boundary of the mesh.

    A boundary edge is an edge used by exactly one face; its two ends are boundary
    vertices.

    Parameters
    ----------
    faces : sequence of sequences of int, or (m, k) integer array
        Vertex indices of each face in boundary order.
    n : int, optional
        Number of vertices, to check the indices against. Defaults to one more than
        the largest index.

    Returns
    -------
    numpy.ndarray
        Sorted, distinct int64 vertex indices (empty for a closed mesh).
    """
    table = as_faces(faces, np.iinfo(np.int64).max if n is None else n)
    edges = np.sort(table.edges(), axis=1)
    if not len(edges):
        return np.empty(0, dtype=np.int64)
    unique, counts = np.unique(edges, axis=0, return_counts=True)
    return np.unique(unique[counts == 1])


def parts(table: FaceTable, n: int) -> np.ndarray:
    """The connected part of the mesh that each vertex belongs to, as labels 0 .. k-1
    numbered in order of each part's first vertex; a vertex of no face is a part alone."""
    parent = np.arange(n, dtype=np.int64)
    edges = table.edges()
    a, b = edges[:, 0], edges[:, 1]
    while True:
        # Hook the larger root of every edge whose ends differ onto the smaller, then
        # shorten every path to its root.
        ra, rb = parent[a], parent[b]
        differ = ra != rb
        if not differ.any():
            break
        np.minimum.at(parent, np.maximum(ra, rb)[differ], np.minimum(ra, rb)[differ])
        while True:
            grand = parent[parent]
            if np.array_equal(grand, parent):
                break
            parent = grand
    _, labels = np.unique(parent, return_inverse=True)
    return labels.astype(np.int64)


def lengths(d: np.ndarray) -> np.ndarray:
    """The lengths of the rows of ``d``, shape ``(m, 3)``, without overflow or underflow
    of their squares (a mesh at 1e200 has finite edge lengths)."""
    return np.hypot(np.hypot(d[:, 0], d[:, 1]), d[:, 2])


def mean_edge_length(vertices: np.ndarray, table: FaceTable) -> float:
    """The mean length of the mesh's distinct face edges (0 for a mesh without edges)."""
    edges = np.unique(np.sort(table.edges(), axis=1), axis=0)
    if not len(edges):
        return 0.0
    return float(lengths(vertices[edges[:, 0]] - vertices[edges[:, 1]]).mean())


def shortest_edge_ratio(before: np.ndarray, after: np.ndarray, table: FaceTable) -> float:
    """The smallest length of a face edge after over its length before, at most 1.

    Edges of length 0 before are not measured; 1 for a mesh without measured edges.
    """
    # Every face edge as its faces list it: an edge of two faces is measured twice, once in
    # each direction, with the same length both times (the length of d is that of -d), so
    # the smallest ratio is that of the distinct edges without sorting a million of them.
    edges = table.edges()
    if not len(edges):
        return 1.0
    length_before = lengths(before[edges[:, 0]] - before[edges[:, 1]])
    length_after = lengths(after[edges[:, 0]] - after[edges[:, 1]])
    measured = length_before > 0
    if not measured.any():
        return 1.0
    return min(1.0, float((length_after[measured] / length_before[measured]).min()))


# A face corner whose sine of its angle (signed by the face's input normal) is at least this
# in the input is watched for folding; corners nearly straight in the input may turn over
# without folding the face.
FOLD_CORNER_SINE = 0.1
# An edge shorter than this fraction of the longest edge at either end (or of its face, for a
# corner) is too short for its direction to count: it may turn any way as the faces around
# it become planar without folding anything but itself.
FOLD_SHORT_EDGE = 1e-3
# Faces or edges measured at a time.
_FOLD_BLOCK = 1 << 15


def _unit_rows(d: np.ndarray) -> np.ndarray:
    length = lengths(d)
    with np.errstate(invalid="ignore", divide="ignore"):
        return d / np.where(length > 0, length, 1.0)[:, None]


def smallest_edge_cosine(before: np.ndarray, after: np.ndarray, table: FaceTable) -> float:
    """The smallest cosine between a face edge's direction before and after, at most 1.

    An edge that turns against its input direction (cosine at most 0) folds its faces.
    Edges of length 0 before or after, and those too short for their direction to count
    (``FOLD_SHORT_EDGE``), are not measured; 1 without measured edges.
    """
    edges = table.edges()
    if not len(edges):
        return 1.0
    length = lengths(before[edges[:, 1]] - before[edges[:, 0]])
    longest = np.zeros(len(before))
    np.maximum.at(longest, edges[:, 0], length)
    np.maximum.at(longest, edges[:, 1], length)
    smallest = 1.0
    # In blocks of edges, so that the temporary arrays stay small on a large mesh.
    for start in range(0, len(edges), _FOLD_BLOCK):
        a, b = edges[start : start + _FOLD_BLOCK, 0], edges[start : start + _FOLD_BLOCK, 1]
        d_before, d_after = before[b] - before[a], after[b] - after[a]
        around = np.maximum(longest[a], longest[b])
        was = length[start : start + _FOLD_BLOCK]
        measured = (was > 0) & (was >= FOLD_SHORT_EDGE * around) & (lengths(d_after) > 0)
        with np.errstate(all="ignore"):
            cosine = np.einsum(
                "ij,ij->i", _unit_rows(d_before[measured]), _unit_rows(d_after[measured])
            )
        if not np.isnan(cosine).all():
            smallest = min(smallest, float(np.nanmin(cosine)))
    return smallest


def _corner_sines(p: np.ndarray, normal: np.ndarray) -> np.ndarray:
    """The sine of every corner's angle of faces ``p`` (``(f, k, 3)``), signed by ``normal``."""
    into = _unit_rows((p - np.roll(p, 1, axis=1)).reshape(-1, 3)).reshape(p.shape)
    out = _unit_rows((np.roll(p, -1, axis=1) - p).reshape(-1, 3)).reshape(p.shape)
    return np.einsum("fkj,fj->fk", np.cross(into, out), normal)


def _turned_over(before: np.ndarray, after: np.ndarray, corners: np.ndarray) -> np.ndarray:
    """Whether each face of ``corners`` (``(f, k)``) has a watched corner turned over."""
    with np.errstate(all="ignore"):
        p0 = before[corners]
        # The Newell normal of each face, of its corners moved to their centroid and scaled
        # to unit size (no overflow at any coordinate scale).
        q = p0 - p0.mean(axis=1, keepdims=True)
        size = np.abs(q).max(axis=(1, 2))
        q = q / np.where(size > 0, size, 1.0)[:, None, None]
        normal = _unit_rows(np.cross(q, np.roll(q, -1, axis=1)).sum(axis=1))
        edge = lengths((np.roll(p0, -1, axis=1) - p0).reshape(-1, 3)).reshape(corners.shape)
        shorter = np.minimum(edge, np.roll(edge, 1, axis=1))
        long_enough = shorter >= FOLD_SHORT_EDGE * edge.max(axis=1, keepdims=True)
        watched = (_corner_sines(p0, normal) >= FOLD_CORNER_SINE) & long_enough
        return (watched & (_corner_sines(after[corners], normal) <= 0)).any(axis=1)


def folded_faces(before: np.ndarray, after: np.ndarray, table: FaceTable) -> np.ndarray:
    """The faces turned inside out or self-intersecting after, as their positions in the face
    list: those with a corner that turned over against the face's input normal.

    A corner's sine is the cross product of its two edges, over their lengths, along the
    face's input normal (the Newell normal); a corner of sine at least ``FOLD_CORNER_SINE``
    before, whose edges are not too short (``FOLD_SHORT_EDGE``), folds when its sine after
    is at most 0 (the face bends through itself there).
    """
    found = []
    for k, where, corners in table.groups:
        if k < 3:
            continue
        # In blocks of faces, so that the temporary arrays stay small on a large mesh.
        for start in range(0, len(where), _FOLD_BLOCK):
            block = slice(start, start + _FOLD_BLOCK)
            found.append(where[block][_turned_over(before, after, corners[block])])
    if not found:
        return np.empty(0, dtype=np.int64)
    return np.sort(np.concatenate(found))
