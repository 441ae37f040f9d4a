"""Planarize a COMPAS mesh: keys, attributes and connectivity stay, only coordinates change."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any, Callable

import numpy as np
from compas.datastructures import Mesh

import quadlevel
from quadlevel import options
from quadlevel._hosts import (
    first_bad_vertex,
    first_short_edge,
    planarize_until,
    short_edge_message,
)

__all__ = ["mesh_planarity", "planarize_mesh"]


def _check_mesh(mesh: object) -> Mesh:
    if not isinstance(mesh, Mesh):
        raise TypeError(f"mesh must be a compas.datastructures.Mesh, got {type(mesh).__name__}")
    return mesh


def _arrays(mesh: Mesh) -> tuple[list[int], list[int], np.ndarray, list[list[int]]]:
    """Vertex keys, face keys, coordinates and faces as 0-based rows of the coordinates."""
    vkeys = list(mesh.vertices())
    row = {key: i for i, key in enumerate(vkeys)}
    xyz = np.array([mesh.vertex_attributes(key, "xyz") for key in vkeys], dtype=np.float64)
    xyz = xyz.reshape(len(vkeys), 3)
    fkeys = list(mesh.faces())
    faces = [[row[key] for key in mesh.face_vertices(fkey)] for fkey in fkeys]
    return vkeys, fkeys, xyz, faces


def _check_coordinates(vkeys, fkeys, xyz: np.ndarray, faces) -> None:
    """Reject what the run would reject, naming vertex and face keys rather than rows."""
    bad = first_bad_vertex(xyz)
    if bad is not None:
        raise ValueError(f"vertex {vkeys[bad]} has a non-finite coordinate {xyz[bad].tolist()}")
    short = first_short_edge(xyz, faces)
    if short is not None:
        face, a, b, length = short
        raise ValueError(short_edge_message(xyz, fkeys[face], vkeys[a], vkeys[b], length))


def _fixed_rows(mesh: Mesh, fixed: object, vkeys: list[int]) -> np.ndarray:
    if fixed is None:
        return np.empty(0, dtype=np.int64)
    if isinstance(fixed, str):
        known = fixed in mesh.default_vertex_attributes or any(
            fixed in attr for attr in mesh.vertex.values()
        )
        if not known:
            raise ValueError(
                f"no vertex of the mesh has the attribute {fixed!r} (fixed names a vertex "
                "attribute whose true values mark the vertices that stay put)"
            )
        flags = mesh.vertices_attribute(fixed, keys=vkeys)
        return np.flatnonzero([bool(flag) for flag in flags])
    if isinstance(fixed, bytes) or not isinstance(fixed, Iterable):
        raise TypeError(
            "fixed must be vertex keys or the name of a vertex attribute, "
            f"got {type(fixed).__name__}"
        )
    row = {key: i for i, key in enumerate(vkeys)}
    rows = []
    for key in fixed:
        if isinstance(key, bool) or key not in row:
            raise ValueError(f"fixed vertex {key!r} is not a vertex key of the mesh")
        rows.append(row[key])
    return np.unique(np.asarray(rows, dtype=np.int64))


def planarize_mesh(
    mesh: Mesh,
    fixed: Iterable[int] | str | None = None,
    *,
    tolerance: float | None = None,
    progress: Callable[[int, int, float], Any] | None = None,
    threads: int | None = None,
    closeness: str = "vertices",
    boundary: str = "free",
    fairness: float = 0.0,
    max_deviation: float | None = None,
    surface: Any = None,
    **settings: Any,
) -> Mesh:
    """Return a copy of a COMPAS mesh whose faces are planar.

    Every vertex, face and edge keeps its key and its attributes, and the mesh its own
    attributes and name; only the vertex coordinates ``x``, ``y``, ``z`` differ. The input
    mesh is not changed. Keys need not be contiguous (a mesh after deletions is fine).

    Parameters
    ----------
    mesh : compas.datastructures.Mesh
        Faces of any size, mixed.
    fixed : iterable of vertex keys, or str, optional
        The vertices that keep their coordinates exactly: their keys, or the name of a
        vertex attribute whose true values mark them (for example ``"is_anchor"``).
    tolerance : float, optional
        Stop after the first round whose largest face planarity (see
        :func:`mesh_planarity`) is at most this. None is :func:`quadlevel.planarize`'s
        default (1e-6, or none with ``max_deviation``); 0 runs the whole schedule.
    progress : callable, optional
        ``progress(round, rounds, largest_planarity)`` after every round (round counted
        from 0); an exception it raises ends the run and reaches the caller.
    threads : int, optional
        Threads for the energy evaluation, as in :func:`quadlevel.planarize`.
    closeness, boundary, fairness, max_deviation : optional
        What holds the vertices, as in :func:`quadlevel.planarize`: ``closeness="surface"``
        lets them slide along the input surface, ``boundary="slide"`` keeps the open
        boundary on its polyline (``"fixed"`` in place), ``fairness`` adds a smoothness
        term, ``max_deviation`` stops once every face's diagonals are at most this far
        apart in the mesh's units (with ``tolerance``, once both hold).
    surface : compas.datastructures.Mesh or any reference of quadlevel.planarize, optional
        A reference surface that holds the vertices instead of the input mesh (given, it
        implies ``closeness="surface"``): a COMPAS mesh, or what
        :func:`quadlevel.planarize` takes as ``surface=`` (a
        :class:`quadlevel.NurbsSurface`, a mesh file's path, ``(vertices, faces)``).
    **settings
        Settings of :func:`quadlevel.planarize`: ``optimization_rounds``,
        ``max_iterations``, ``closeness_weight``, ``min_closeness_weight``, ...

    Returns
    -------
    compas.datastructures.Mesh
        A new mesh of the same class.

    Raises
    ------
    TypeError
        If ``mesh`` is not a COMPAS mesh, ``fixed`` is of the wrong kind, or a setting is
        unknown.
    ValueError
        For a fixed key that is not in the mesh, an unknown attribute name, a non-finite
        coordinate, an edge of near zero length in a face of four or more corners (the
        messages name the keys), or a bad setting value.
    quadlevel.PlanarizationError
        On a numerical failure of the run.
    """
    mesh = _check_mesh(mesh)
    vkeys, fkeys, xyz, faces = _arrays(mesh)
    if not vkeys:
        raise ValueError("the mesh has no vertices")
    _check_coordinates(vkeys, fkeys, xyz, faces)
    rows = _fixed_rows(mesh, fixed, vkeys)
    if isinstance(surface, Mesh):
        _, _, reference_xyz, reference_faces = _arrays(surface)
        surface = (reference_xyz, reference_faces)
    if surface is not None:
        settings["surface"] = surface
    run = planarize_until(
        xyz,
        faces,
        rows,
        tolerance=tolerance,
        progress=progress,
        threads=threads,
        closeness=closeness,
        boundary=boundary,
        fairness=fairness,
        max_deviation=max_deviation,
        spell=options.COMPAS,
        **settings,
    )
    result = mesh.copy()
    for key, position in zip(vkeys, run.positions.tolist()):
        result.vertex_attributes(key, "xyz", position)
    return result


def mesh_planarity(mesh: Mesh) -> dict[int, float]:
    """Planarity of every face of a COMPAS mesh, by face key.

    The measure of :func:`quadlevel.planarity`: for a quad the distance between its
    diagonal lines over their mean length, for larger faces the worst run of four
    consecutive corners, 0 for triangles.
    """
    mesh = _check_mesh(mesh)
    _vkeys, fkeys, xyz, faces = _arrays(mesh)
    if not fkeys:
        return {}
    values = quadlevel.planarity(xyz, faces)
    return dict(zip(fkeys, values.tolist()))
