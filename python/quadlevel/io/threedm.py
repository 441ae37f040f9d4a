"""Rhino models (``.3dm``) through ``rhino3dm``: meshes chosen by name, layer or id.

Reading a model takes the meshes chosen (:func:`select`) as one mesh: their vertices one
after another, their triangles and quads as faces. Writing new positions into a copy
decodes the model again, sets the new positions of those meshes (in double precision)
and writes it back, so every other object, layer, attribute and user string of the
model and every attribute of the meshes themselves (name, layer, colour, user
strings, texture coordinates, vertex colours, n-gons) stays as it was.

``rhino3dm`` is an optional dependency (``pip install "quadlevel[rhino]"``); without it
every use of a ``.3dm`` file says so.
"""

from __future__ import annotations

import os
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .._words import counted
from ..planarity import FaceTable
from ._common import Change, MeshFileError, Source, error, table_from_flat

__all__ = ["KINDS", "Found", "ThreeDMSource", "objects", "select", "surfaces"]

#: What :func:`select` and :func:`objects` can look for.
KINDS = ("mesh", "surface", "curve", "any")

INSTALL = 'pip install "quadlevel[rhino]" (or: pip install rhino3dm)'


def rhino3dm(path: Path | None = None) -> Any:
    """The ``rhino3dm`` module; a :class:`MeshFileError` saying how to install it if absent."""
    try:
        import rhino3dm as module
    except ImportError:
        message = f".3dm files need the rhino3dm package: {INSTALL}"
        raise (error(path, message) if path is not None else MeshFileError(message)) from None
    return module


@dataclass(frozen=True)
class Found:
    """One object of a model.

    Attributes
    ----------
    index : int
        Its place in ``model.Objects``.
    id : str
        Its id (a UUID, lower case).
    name : str
        Its name ("" when it has none).
    layer : str
        The full path of its layer (``parent::child``).
    kind : str
        ``"mesh"``, ``"surface"`` (a NURBS or other surface, an extrusion), ``"brep"``,
        ``"curve"`` or the geometry's own type name in lower case.
    faces : int or None
        Faces of a mesh or a brep; None for other objects.
    object : rhino3dm.File3dmObject
        The object itself (``.Geometry``, ``.Attributes``).
    """

    index: int
    id: str
    name: str
    layer: str
    kind: str
    faces: int | None
    object: Any

    def describe(self) -> str:
        """``'roof' on layer 'panels' (id ..., 120 faces)``."""
        name = f"'{self.name}'" if self.name else "(no name)"
        what = f", {counted(self.faces, 'face', 'faces')}" if self.faces is not None else ""
        return f"{self.kind} {name} on layer '{self.layer}' (id {self.id}{what})"


def _kind(r: Any, geometry: Any) -> str:
    if isinstance(geometry, r.Mesh):
        return "mesh"
    if isinstance(geometry, r.Brep):
        return "brep"
    if isinstance(geometry, r.Surface):
        return "surface"
    if isinstance(geometry, r.Curve):
        return "curve"
    return type(geometry).__name__.lower()


def _matches(kind: str, wanted: str) -> bool:
    if wanted == "any":
        return True
    if wanted == "surface":
        return kind in ("surface", "brep")
    return kind == wanted


def objects(model: Any, kind: str = "any") -> list[Found]:
    """Every object of ``model`` (a ``rhino3dm.File3dm``) of a kind, in the model's order."""
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(map(repr, KINDS))}, got {kind!r}")
    r = rhino3dm()
    layers = {}
    for layer in model.Layers:
        layers[layer.Index] = layer.FullPath or layer.Name
    out = []
    for index in range(len(model.Objects)):
        obj = model.Objects[index]
        geometry, attributes = obj.Geometry, obj.Attributes
        found_kind = _kind(r, geometry)
        if not _matches(found_kind, kind):
            continue
        faces = None
        if found_kind == "mesh":
            faces = geometry.Faces.Count
        elif found_kind == "brep":
            faces = len(geometry.Faces)
        out.append(
            Found(
                index=index,
                id=str(attributes.Id).lower(),
                name=attributes.Name or "",
                layer=layers.get(attributes.LayerIndex, ""),
                kind=found_kind,
                faces=faces,
                object=obj,
            )
        )
    return out


def select(
    model: Any,
    name: str | None = None,
    layer: str | None = None,
    id: str | None = None,
    kind: str = "mesh",
    *,
    path: Path | str | None = None,
) -> list[Found]:
    """The objects of ``model`` of a kind that a name, a layer and an id choose.

    Each criterion given must hold: ``name`` is the object's name, ``layer`` its layer's
    name or full path (``parent::child``), ``id`` its id (in any letter case). Without
    any, the one object of the kind is chosen; a model with several raises a
    :class:`MeshFileError` listing them (kind, name, layer, id, faces), as does a choice
    that matches nothing. ``path`` names the file in messages.

    ``kind`` is ``"mesh"``, ``"surface"`` (NURBS and other surfaces, extrusions and
    breps: :func:`surfaces` gives their NURBS surfaces), ``"curve"`` or ``"any"``.
    """
    candidates = objects(model, kind)
    where = f"{path}: " if path is not None else ""
    what = {"mesh": ("mesh", "meshes"), "surface": ("surface", "surfaces")}.get(
        kind, ("object", "objects")
    )
    listed = "; ".join(c.describe() for c in candidates)
    if not candidates:
        raise MeshFileError(f"{where}the model holds no {what[0]}")
    if name is None and layer is None and id is None:
        if len(candidates) == 1:
            return candidates
        raise MeshFileError(
            f"{where}the model holds {counted(len(candidates), *what)}; choose by name, layer "
            f"or id (--object NAME, --layer NAME, --id ID; name=, layer=, id= in Python): "
            f"{listed}"
        )
    chosen = [
        c
        for c in candidates
        if (name is None or c.name == name)
        and (layer is None or layer in (c.layer, c.layer.rsplit("::", 1)[-1]))
        and (id is None or c.id == str(id).strip("{}").lower())
    ]
    if not chosen:
        asked = ", ".join(
            f"{k} '{v}'" for k, v in (("name", name), ("layer", layer), ("id", id)) if v is not None
        )
        raise MeshFileError(f"{where}no {what[0]} with {asked}; the model holds: {listed}")
    return chosen


def surfaces(found: Found) -> list[Any]:
    """The NURBS surfaces of a surface or brep object (one per brep face)."""
    geometry = found.object.Geometry
    if found.kind == "brep":
        return [face.ToNurbsSurface() for face in geometry.Faces]
    if found.kind == "surface":
        return [geometry.ToNurbsSurface()]
    raise ValueError(f"{found.describe()} is not a surface")


def writes_doubles(r: Any) -> bool:
    """True when this rhino3dm sets double-precision mesh vertices (8.35 does; 8.6.1, the
    last release for Python 3.9, holds them in single precision only)."""
    return hasattr(r.MeshVertexList, "SetPoint3dAt")


def refuse_floats(r: Any, path: Path | None) -> None:
    if not writes_doubles(r):
        message = (
            f"this rhino3dm ({getattr(r, '__version__', '?')}) cannot write double-precision "
            "mesh vertices, and single precision would undo the planarity; install a later "
            "one (pip install -U rhino3dm, on Python 3.10 or later)"
        )
        raise error(path, message) if path is not None else MeshFileError(message)


def mesh_arrays(mesh: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A rhino3dm mesh's vertices ``(n, 3)`` float64 (double precision where the mesh and
    rhino3dm have it), each face's corners one after another, and each face's corner count."""
    vertices = mesh.Vertices
    n = len(vertices)
    xyz = np.empty((n, 3))
    at = getattr(vertices, "Point3dAt", vertices.__getitem__)
    for i in range(n):
        p = at(i)
        xyz[i] = (p.X, p.Y, p.Z)
    count = mesh.Faces.Count
    quads = np.empty((count, 4), dtype=np.int64)
    for f in range(count):
        quads[f] = mesh.Faces[f]
    # A triangle repeats its third corner.
    sizes = np.where(quads[:, 2] == quads[:, 3], 3, 4)
    keep = np.ones_like(quads, dtype=bool)
    keep[:, 3] = sizes == 4
    return xyz, quads[keep], sizes


class ThreeDMSource(Source):
    """A Rhino model and the meshes of it that were read."""

    __slots__ = ("data", "normals", "parts", "path", "summary")

    extension = ".3dm"
    index_base = 0

    def __init__(self, path: Path, data: bytes) -> None:
        self.path = path
        self.data = data
        # (object index, first vertex, vertex count) of each mesh read.
        self.parts: list[tuple[int, int, int]] = []
        self.normals = False
        self.summary: list[str] = []

    @classmethod
    def read(
        cls,
        path: Path,
        data: bytes,
        name: str | None = None,
        layer: str | None = None,
        id: str | None = None,
    ):
        r = rhino3dm(path)
        model = r.File3dm.FromByteArray(data)
        if model is None:
            raise error(path, "not a Rhino model (rhino3dm cannot read it)")
        source = cls(path, data)
        points, corners, sizes = [], [], []
        first = 0
        for found in select(model, name, layer, id, "mesh", path=path):
            mesh = found.object.Geometry
            xyz, flat, counts = mesh_arrays(mesh)
            points.append(xyz)
            corners.append(flat + first)
            sizes.append(counts)
            source.parts.append((found.index, first, len(xyz)))
            source.normals |= len(mesh.Normals) > 0
            first += len(xyz)
        others = len(model.Objects) - len(source.parts)
        source.summary = [f"{counted(others, 'other object', 'other objects')} of the model"]
        source.summary.append("layers, object names, attributes and user strings")
        vertices = np.concatenate(points)
        table = table_from_flat(np.concatenate(corners), np.concatenate(sizes))
        return vertices, table, None, source

    @staticmethod
    def plain(verts: np.ndarray, table: FaceTable, ply_format: str | None = None) -> bytes:
        r = rhino3dm()
        refuse_floats(r, None)
        mesh = r.Mesh()
        mesh.Vertices.UseDoublePrecisionVertices = True
        for i, (x, y, z) in enumerate(verts.tolist()):
            mesh.Vertices.Add(x, y, z)  # in single precision: set again in double
            mesh.Vertices.SetPoint3dAt(i, r.Point3d(x, y, z))
        for f, face in enumerate(table.as_lists()):
            if len(face) > 4:
                raise ValueError(
                    f"a Rhino mesh holds triangles and quads; face {f} has {len(face)} corners"
                )
            mesh.Faces.AddFace(*face)
        model = r.File3dm()
        model.Objects.AddMesh(mesh)
        return _model_bytes(model)

    @property
    def has_normals(self) -> bool:
        return self.normals

    def carried(self) -> list[str]:
        return list(self.summary)

    def payload(self, change: Change) -> bytes:
        if change.changed:
            raise ValueError(
                f"{self.path}: a copy of a Rhino model keeps its meshes' faces; "
                f"{counted(len(change.changed), 'face differs', 'faces differ')}"
            )
        r = rhino3dm(self.path)
        refuse_floats(r, self.path)
        model = r.File3dm.FromByteArray(self.data)
        moved = change.moved.any(axis=1)
        dropped = 0
        for index, first, count in self.parts:
            mesh = model.Objects[index].Geometry
            vertices = mesh.Vertices
            # Single-precision vertices would undo the planarity: keep doubles.
            vertices.UseDoublePrecisionVertices = True
            rows = np.flatnonzero(moved[first : first + count])
            values = change.vertices[first + rows].tolist()
            for i, (x, y, z) in zip(rows.tolist(), values):
                vertices.SetPoint3dAt(i, r.Point3d(x, y, z))
            if len(mesh.Normals):
                if change.normals == "drop":
                    dropped += len(mesh.Normals)
                    mesh.Normals.Clear()
                elif change.normals == "recompute" and len(rows):
                    mesh.Normals.ComputeNormals()
        if dropped:
            change.notes.append(f"dropped the {dropped} vertex normals of the meshes")
        return _model_bytes(model)


def _model_bytes(model: Any) -> bytes:
    """The bytes of a model as Rhino 8 writes it (rhino3dm writes to a file name only)."""
    with tempfile.TemporaryDirectory(prefix="quadlevel-3dm-") as folder:
        target = os.path.join(folder, "model.3dm")
        if not model.Write(target, 8):
            raise OSError("rhino3dm could not write the model")
        return Path(target).read_bytes()
