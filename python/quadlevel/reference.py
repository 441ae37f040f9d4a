"""Reference surfaces: what ``closeness="surface"`` holds the vertices to instead of the input.

A reference is given to :func:`quadlevel.planarize` (and every front-end) as ``surface=``:

* ``(vertices, faces)``: a mesh, as :func:`quadlevel.planarize` takes one (its faces split
  into triangles as the input surface is);
* a path of a mesh file (anything :func:`quadlevel.read_mesh` reads);
* a :class:`NurbsSurface`, whose distances are to the surface itself (the compiled core
  evaluates it; a sampled mesh only gives the start of each closest-point search).

:func:`as_reference` turns any of them into a :class:`Reference`, which the run and the
report share, and :meth:`Reference.distances` measures points against it.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any

import numpy as np

__all__ = ["NurbsSurface", "Reference", "as_reference"]


def _knots(values: Any, count: int, degree: int, name: str) -> np.ndarray:
    """The full knot vector (count + degree + 1 values) of ``values``: that many as given,
    or the ``count + degree - 1`` of Rhino's convention, whose two end knots (which no
    point of the surface depends on) are added as copies of their neighbours."""
    knots = np.array(values, dtype=np.float64).reshape(-1)
    if len(knots) == count + degree - 1 and len(knots) >= 1:
        knots = np.concatenate([knots[:1], knots, knots[-1:]])
    if len(knots) != count + degree + 1:
        raise ValueError(
            f"{name} has {len(knots)} values; {count} control points of degree {degree} need "
            f"{count + degree + 1} (or {count + degree - 1}, without the end knots)"
        )
    return knots


@dataclass(frozen=True, eq=False)
class NurbsSurface:
    """A NURBS surface: a net of control points with weights, degrees and knot vectors.

    Parameters
    ----------
    degree_u, degree_v : int
        The degrees (1 to 15) along the two directions.
    knots_u, knots_v : array_like
        Nondecreasing knot vectors of ``count + degree + 1`` values each, or of
        ``count + degree - 1`` values as Rhino lists them (its end knots left out).
    control_points : array_like, shape (count_u, count_v, 3)
        The control points, ``control_points[i, j]`` the i-th along u and the j-th along v.
    weights : array_like, shape (count_u, count_v), optional
        Positive weights (all 1 when not given: a non-rational surface).

    The domain is ``[knots_u[degree_u], knots_u[count_u]] x [knots_v[degree_v],
    knots_v[count_v]]`` of the full knot vectors (:attr:`domain`). A net that is not a surface
    (too few points for the degree, knots of the wrong count or decreasing, an empty
    domain, weights that are not positive) raises ValueError.
    """

    degree_u: int
    degree_v: int
    knots_u: np.ndarray
    knots_v: np.ndarray
    control_points: np.ndarray
    weights: np.ndarray = field(default=None)  # type: ignore[assignment]

    def __post_init__(self) -> None:
        points = np.array(self.control_points, dtype=np.float64)
        if points.ndim != 3 or points.shape[2] != 3:
            raise ValueError(
                f"control_points must have shape (count_u, count_v, 3), got {points.shape}"
            )
        count_u, count_v = points.shape[:2]
        if self.weights is None:
            weights = np.ones((count_u, count_v))
        else:
            weights = np.array(self.weights, dtype=np.float64)
        if weights.shape != (count_u, count_v):
            raise ValueError(
                f"weights must have shape {(count_u, count_v)} like the control points, got "
                f"{weights.shape}"
            )
        for name in ("degree_u", "degree_v"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
                raise ValueError(f"{name} must be a whole number, got {value!r}")
            object.__setattr__(self, name, int(value))
        object.__setattr__(self, "knots_u", _knots(self.knots_u, count_u, self.degree_u, "knots_u"))
        object.__setattr__(self, "knots_v", _knots(self.knots_v, count_v, self.degree_v, "knots_v"))
        object.__setattr__(self, "control_points", points)
        object.__setattr__(self, "weights", weights)
        for array in (self.knots_u, self.knots_v, self.control_points, self.weights):
            array.setflags(write=False)
        # The compiled core checks the net as it will read it.
        self.derivatives([], [])

    @property
    def domain(self) -> tuple[tuple[float, float], tuple[float, float]]:
        """``((u0, u1), (v0, v1))``: the parameters that the surface spans."""
        count_u, count_v = self.control_points.shape[:2]
        return (
            (float(self.knots_u[self.degree_u]), float(self.knots_u[count_u])),
            (float(self.knots_v[self.degree_v]), float(self.knots_v[count_v])),
        )

    def as_native(self) -> dict[str, Any]:
        """The net as the compiled core's ``surface`` option takes it."""
        return {
            "degree_u": self.degree_u,
            "degree_v": self.degree_v,
            "knots_u": self.knots_u,
            "knots_v": self.knots_v,
            "control_points": self.control_points,
            "weights": self.weights,
        }

    def derivatives(self, u: Any, v: Any) -> dict[str, np.ndarray]:
        """The surface at the parameters ``(u, v)`` (arrays of one shape, clamped to the
        domain): a dict of arrays of that shape plus 3, ``point``, its partial derivatives
        ``du``, ``dv``, ``duu``, ``duv``, ``dvv``, and the unit ``normal`` du x dv."""
        from ._native import native

        u_array, v_array = np.broadcast_arrays(
            np.asarray(u, dtype=np.float64), np.asarray(v, dtype=np.float64)
        )
        shape = u_array.shape
        values = native().nurbs_evaluate(self.as_native(), u_array.ravel(), v_array.ravel())
        values.pop("domain")
        return {name: np.asarray(a).reshape((*shape, 3)) for name, a in values.items()}

    def evaluate(self, u: Any, v: Any) -> np.ndarray:
        """The points of the surface at the parameters ``(u, v)`` (clamped to the domain):
        an array of their shape plus 3."""
        return self.derivatives(u, v)["point"]

    def closest(self, points: Any, *, threads: int | None = None) -> tuple[np.ndarray, np.ndarray]:
        """The closest points of the surface to ``points`` (m, 3) and their distances."""
        feet, distances, _ = Reference(nurbs=self)._closest(points, threads)
        return feet, distances

    @classmethod
    def from_rhino3dm(cls, obj: Any) -> NurbsSurface:
        """The surface of a rhino3dm object: a ``NurbsSurface``, another surface (through its
        ``ToNurbsSurface()``), a ``BrepFace`` (its underlying surface: the trim is not
        kept) or a ``Brep`` of one face."""
        surface = obj
        if hasattr(surface, "Faces") and hasattr(surface, "Surfaces"):  # a Brep
            if len(surface.Faces) != 1:
                raise ValueError(
                    f"the Brep has {len(surface.Faces)} faces; give one of them (brep.Faces[i])"
                )
            surface = surface.Faces[0]
        if hasattr(surface, "UnderlyingSurface"):  # a BrepFace
            surface = surface.UnderlyingSurface()
        if not hasattr(surface, "KnotsU") and hasattr(surface, "ToNurbsSurface"):
            surface = surface.ToNurbsSurface()
        if surface is None or not hasattr(surface, "KnotsU"):
            raise TypeError(f"cannot make a NURBS surface of {obj!r}")
        points_list = surface.Points
        count_u, count_v = points_list.CountU, points_list.CountV
        points = np.empty((count_u, count_v, 3))
        weights = np.empty((count_u, count_v))
        for i in range(count_u):
            for j in range(count_v):
                # Rhino keeps control points homogeneous: (w x, w y, w z, w).
                h = points_list.GetControlPoint(i, j)
                weights[i, j] = h.W
                points[i, j] = (h.X / h.W, h.Y / h.W, h.Z / h.W)
        return cls(
            surface.Degree(0),
            surface.Degree(1),
            [surface.KnotsU[k] for k in range(len(surface.KnotsU))],
            [surface.KnotsV[k] for k in range(len(surface.KnotsV))],
            points,
            weights,
        )

    def __repr__(self) -> str:
        count_u, count_v = self.control_points.shape[:2]
        return (
            f"NurbsSurface(degrees {self.degree_u} x {self.degree_v}, {count_u} x {count_v} "
            f"control points, domain {self.domain})"
        )


@dataclass(frozen=True, eq=False)
class Reference:
    """A checked reference surface: a mesh (``vertices``, ``offsets``, ``indices``: its faces
    in compressed rows) or a NURBS surface (``nurbs``). ``source`` says where it came from,
    for messages and reports."""

    vertices: np.ndarray | None = None
    offsets: np.ndarray | None = None
    indices: np.ndarray | None = None
    nurbs: NurbsSurface | None = None
    source: str = ""

    def __str__(self) -> str:
        return self.source

    def __repr__(self) -> str:
        return f"<reference surface: {self.source}>"

    def as_native(self) -> dict[str, Any]:
        """The reference as the compiled core's ``surface`` option takes it."""
        if self.nurbs is not None:
            return self.nurbs.as_native()
        return {
            "vertices": self.vertices,
            "face_offsets": self.offsets,
            "face_indices": self.indices,
        }

    def _closest(
        self, points: Any, threads: int | None
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        from ._native import as_threads, native

        queries = np.ascontiguousarray(np.asarray(points, dtype=np.float64).reshape(-1, 3))
        feet, distances, normals = native().reference_closest(
            self.as_native(), queries, threads=as_threads(threads)
        )
        return np.asarray(feet), np.asarray(distances), np.asarray(normals)

    def distances(self, points: Any, *, threads: int | None = None) -> np.ndarray:
        """The distance of every point (an (m, 3) array) to the surface."""
        return self._closest(points, threads)[1]


def as_reference(surface: Any) -> Reference:
    """A :class:`Reference` of what ``surface=`` was given (see the module): a Reference, a
    NurbsSurface, a rhino3dm surface, a path of a mesh file, or ``(vertices, faces)``.
    ValueError or TypeError for anything else, naming what was given."""
    if isinstance(surface, Reference):
        return surface
    if isinstance(surface, NurbsSurface):
        return Reference(nurbs=surface, source=repr(surface))
    if hasattr(surface, "KnotsU") or hasattr(surface, "ToNurbsSurface"):
        return Reference(nurbs=NurbsSurface.from_rhino3dm(surface), source="a rhino3dm surface")
    if isinstance(surface, (str, os.PathLike)):
        found = _from_model(os.fspath(surface))
        if found is not None:
            return found
        from .io import read_mesh

        vertices, faces = read_mesh(surface)
        return _mesh_reference(vertices, faces, os.fspath(surface))
    if isinstance(surface, (tuple, list)) and len(surface) == 2:
        return _mesh_reference(surface[0], surface[1], "a mesh")
    raise TypeError(
        "surface must be (vertices, faces), a mesh file's path or a quadlevel.NurbsSurface, "
        f"got {type(surface).__name__}"
    )


def _from_model(text: str) -> Reference | None:
    """The surface or mesh object of a Rhino model named as ``model.3dm`` or
    ``model.3dm:NAME`` (NAME an object's name or id); None when ``text`` names no .3dm."""
    lowered = text.lower()
    cut = lowered.rfind(".3dm:")
    if cut >= 0:
        path, name = text[: cut + 4], text[cut + 5 :]
    elif lowered.endswith(".3dm"):
        path, name = text, ""
    else:
        return None
    from pathlib import Path

    from .io import threedm
    from .io._common import MeshFileError

    r = threedm.rhino3dm(Path(path))
    try:
        model = r.File3dm.FromByteArray(Path(path).read_bytes())
    except OSError as exc:
        raise MeshFileError(f"{path}: cannot read the model ({exc.strerror or exc})") from None
    if model is None:
        raise MeshFileError(f"{path}: not a Rhino model (rhino3dm cannot read it)")
    by_id = len(name) == 36 and name.count("-") == 4
    choice = {"id": name} if by_id else {"name": name or None}
    # A surface of that name first, else a mesh of it: either can be the design surface.
    try:
        chosen = threedm.select(model, kind="surface", path=path, **choice)
    except MeshFileError as surface_error:
        try:
            chosen = threedm.select(model, kind="mesh", path=path, **choice)
        except MeshFileError:
            if not name:
                raise surface_error from None
            held = threedm.objects(model, "surface") + threedm.objects(model, "mesh")
            raise MeshFileError(
                f"{path}: no surface or mesh named {name!r}; the model holds: "
                + "; ".join(c.describe() for c in held)
            ) from None
    if len(chosen) != 1:
        raise MeshFileError(
            f"{path}: {len(chosen)} objects are named {name!r}; name the reference by its id: "
            + "; ".join(c.describe() for c in chosen)
        )
    (found,) = chosen
    if found.kind == "mesh":
        xyz, flat, counts = threedm.mesh_arrays(found.object.Geometry)
        faces = np.split(flat, np.cumsum(counts)[:-1])
        return _mesh_reference(xyz, faces, f"{path}:{found.name or found.id}")
    nurbs = threedm.surfaces(found)
    if len(nurbs) != 1:
        raise MeshFileError(
            f"{path}: {found.describe()} has {len(nurbs)} faces; a reference is one surface "
            "(a surface object, or a brep of one face)"
        )
    return Reference(
        nurbs=NurbsSurface.from_rhino3dm(nurbs[0]), source=f"{path}:{found.name or found.id}"
    )


def _mesh_reference(vertices: Any, faces: Any, source: str) -> Reference:
    from ._prepare import csr
    from .planarity import as_faces, as_vertices

    verts = as_vertices(np.array(vertices, dtype=np.float64), finite=True)
    if len(verts) == 0:
        raise ValueError(f"the reference surface ({source}) has no vertices")
    table = as_faces(faces, len(verts))
    if table.count == 0:
        raise ValueError(f"the reference surface ({source}) has no faces")
    offsets, indices = csr(table)
    return Reference(
        vertices=np.ascontiguousarray(verts), offsets=offsets, indices=indices, source=source
    )
