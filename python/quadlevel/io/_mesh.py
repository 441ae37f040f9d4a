"""The mesh file as read, and the functions that read and write one; formats dispatch."""

from __future__ import annotations

import os
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import Union

import numpy as np

from .._files import UnsafeTargetError, replace_file
from .._words import counted
from ..planarity import FacesLike, FaceTable, as_faces, as_vertices
from ._common import (
    Change,
    MeshFileNotFoundError,
    MeshFileWarning,
    Source,
    check_face,
    error,
    face_corners,
)
from .obj import ObjSource
from .off import OffSource
from .ply import PlySource
from .threedm import ThreeDMSource, refuse_floats, rhino3dm

PathLike = Union[str, "os.PathLike[str]"]

#: The source class of each format, by file extension.
_FORMATS: dict[str, type[Source]] = {
    cls.extension: cls for cls in (ObjSource, OffSource, PlySource, ThreeDMSource)
}

#: File extensions understood by :func:`read_mesh` and :func:`write_mesh`.
MESH_FORMATS = tuple(_FORMATS)

PLY_FORMATS = ("ascii", "binary_little_endian", "binary_big_endian")
NORMAL_MODES = ("keep", "recompute", "drop")


def format_of(path: Path) -> type[Source]:
    """The format a file name asks for, by its extension in any letter case."""
    cls = _FORMATS.get(path.suffix.lower())
    if cls is None:
        shown = f"'{path.suffix}'" if path.suffix else "no extension"
        raise error(path, f"unknown mesh format ({shown}); use one of {', '.join(MESH_FORMATS)}")
    return cls


class MeshFile:
    """A mesh file as read: its positions and faces, and everything else it carries.

    :meth:`MeshFile.read` reads a file; :meth:`write` (or :func:`write_mesh` with
    ``source=``) writes new positions back into a copy of it, so that texture
    coordinates, normals, groups, materials, colours, comments and any other data
    of the file are kept. Indices are 0-based here as everywhere in the package;
    :meth:`vertex_number` and :meth:`face_number` give them as the file counts
    (OBJ from 1, OFF and PLY from 0), with :meth:`vertex_line` and :meth:`face_line`
    the line where they stand.

    Attributes
    ----------
    path : pathlib.Path
        The file that was read.
    format : str
        ``".obj"``, ``".off"`` or ``".ply"``.
    ply_format : str or None
        ``"ascii"``, ``"binary_little_endian"`` or ``"binary_big_endian"`` for a PLY file.
    vertices : numpy.ndarray
        Vertex positions, shape ``(n, 3)``, float64 (a copy: changing it changes nothing
        that :meth:`write` keeps).
    faces : list of list of int
        0-based vertex indices of each face in file order, corners in file order.
    index_base : int
        1 for OBJ, 0 for OFF and PLY: how the file numbers its vertices.
    """

    def __init__(self, path: Path, vertices, faces, face_lines, source: Source) -> None:
        self.path = path
        self.format = source.extension
        self.vertices = vertices
        self.index_base = source.index_base
        self.ply_format = source.ply_format
        # What was read, to tell what changed even if the attributes above are changed.
        # A binary file makes them again from its bytes when asked; else a copy is kept.
        self._read_vertices: np.ndarray | None = None
        if not source.positions_again:
            self._read_vertices = vertices.copy()
            self._read_vertices.flags.writeable = False
        if isinstance(faces, FaceTable):
            # The lists of ``faces`` are made only when asked for: for a big mesh they
            # take several times the memory of the table.
            self._table = faces
            self._faces: list[list[int]] | None = None
        else:
            self._table = as_faces(faces, len(vertices))
            self._faces = faces
        self._face_lines = face_lines
        self._source = source

    def _as_read(self) -> np.ndarray:
        """The positions as read."""
        if self._read_vertices is None:
            return self._source.positions_as_read()
        return self._read_vertices

    @property
    def faces(self) -> list[list[int]]:
        """0-based vertex indices of each face in file order, corners in file order."""
        if self._faces is None:
            self._faces = self._table.as_lists()
        return self._faces

    @faces.setter
    def faces(self, value: list[list[int]]) -> None:
        self._faces = value

    @classmethod
    def read(
        cls,
        path: PathLike,
        *,
        name: str | None = None,
        layer: str | None = None,
        id: str | None = None,
    ) -> MeshFile:
        """Read an OBJ, OFF, PLY or 3DM file, keeping what :meth:`write` needs to keep it whole.

        ``name``, ``layer`` and ``id`` choose the meshes of a Rhino model (.3dm), as
        :func:`quadlevel.io.threedm.select` does; the meshes chosen are read as one.

        Raises
        ------
        MeshFileNotFoundError
            If the file does not exist (a :class:`MeshFileError` and a
            :class:`FileNotFoundError`).
        MeshFileError
            As :func:`read_mesh`.
        """
        p = Path(os.fspath(path))
        cls_format = _readable(p)
        try:
            data = p.read_bytes()
        except FileNotFoundError:
            raise MeshFileNotFoundError(f"{p}: no such file", str(p)) from None
        except IsADirectoryError:
            raise error(p, "is a folder, not a mesh file") from None
        except OSError as exc:
            raise error(p, f"cannot read: {exc.strerror or exc}") from None
        if not data.strip():
            raise error(p, "file is empty")
        chosen = {k: v for k, v in (("name", name), ("layer", layer), ("id", id)) if v is not None}
        if chosen and cls_format is not ThreeDMSource:
            raise ValueError(f"{p}: name, layer and id choose meshes of a Rhino model (.3dm) only")
        vertices, faces, lines, source = cls_format.read(p, data, **chosen)
        del data
        if len(vertices) == 0:
            raise error(p, "the file holds no vertices")
        if isinstance(faces, FaceTable):
            _check_table_range(p, faces, len(vertices), source)
            count = faces.count
        else:
            _check_face_range(p, faces, len(vertices), lines, source.index_base)
            count = len(faces)
        if not count:
            held = counted(len(vertices), "vertex", "vertices")
            raise error(p, f"the file holds {held} but no faces")
        return cls(p, vertices, faces, lines, source)

    def __repr__(self) -> str:
        return (
            f"MeshFile({str(self.path)!r}: {counted(len(self.vertices), 'vertex', 'vertices')}, "
            f"{counted(len(self.faces), 'face', 'faces')})"
        )

    @property
    def has_normals(self) -> bool:
        """True when the file holds vertex normals (OBJ ``vn`` lines, PLY ``nx ny nz``)."""
        return self._source.has_normals

    def carried(self) -> list[str]:
        """Describe what the file holds besides positions and faces, one phrase per kind.

        Empty for a file of nothing but vertex positions and faces.
        """
        return self._source.carried()

    def vertex_number(self, index: int) -> int:
        """The number of 0-based vertex ``index`` as the file counts (OBJ from 1)."""
        return int(index) + self.index_base

    def face_number(self, index: int) -> int:
        """The number of 0-based face ``index`` as the file counts (OBJ from 1)."""
        return int(index) + self.index_base

    def vertex_line(self, index: int) -> int | None:
        """The 1-based line where vertex ``index`` (0-based) starts; None in binary PLY."""
        return self._source.vertex_line(int(index))

    def face_line(self, index: int) -> int | None:
        """The 1-based line where face ``index`` (0-based) starts; None in binary PLY."""
        lines = self._face_lines
        if lines is None:
            return self._source.face_line(int(index))
        return int(lines[int(index)]) if len(lines) else None

    def write(
        self,
        path: PathLike,
        vertices: object,
        faces: FacesLike | None = None,
        *,
        normals: str = "recompute",
        ply_format: str | None = None,
    ) -> None:
        """Write new positions into a copy of this file; see :func:`write_mesh`.

        ``faces`` defaults to the file's own faces.
        """
        if faces is None:
            faces = self._table if self._faces is None else self._faces
        _write_mesh(path, vertices, faces, ply_format, self, normals, 3)


def read_mesh(
    path: PathLike,
    *,
    name: str | None = None,
    layer: str | None = None,
    id: str | None = None,
) -> tuple[np.ndarray, list[list[int]]]:
    """Read a polygon mesh from an OBJ, OFF, PLY or 3DM file.

    Only positions and faces are returned; :meth:`MeshFile.read` reads the same file
    and also keeps everything else in it, to write it back with new positions.

    Parameters
    ----------
    path : str or os.PathLike
        The file; its extension selects the format.
    name, layer, id : str, optional
        Which meshes of a Rhino model (.3dm) to read, by object name, layer (name or
        full path) or object id; without them the model's one mesh. A model with several
        meshes and no choice, or a choice that matches none, raises a
        :class:`MeshFileError` listing its meshes. The meshes chosen are read as one
        mesh, one after another.

    Returns
    -------
    vertices : numpy.ndarray
        Vertex positions, shape ``(n, 3)``, float64.
    faces : list of list of int
        0-based vertex indices of each face in file order, corners in file order.

    Raises
    ------
    MeshFileNotFoundError
        If the file does not exist; it is both a :class:`MeshFileError` and a
        :class:`FileNotFoundError`.
    MeshFileError
        If the file is a folder, unreadable, empty, truncated or malformed, has no
        vertices or no faces, or a face refers to a vertex that does not exist.
    """
    mesh = MeshFile.read(path, name=name, layer=layer, id=id)
    return mesh.vertices, mesh.faces


def _readable(path: Path) -> type[Source]:
    """The format of a file to read; a missing file or a folder is named as such first."""
    try:
        is_dir = path.is_dir()
        exists = is_dir or path.exists()
    except OSError:
        is_dir, exists = False, True  # reading it says what is wrong
    if is_dir:
        raise error(path, "is a folder, not a mesh file")
    if not exists:
        raise MeshFileNotFoundError(f"{path}: no such file", str(path))
    return format_of(path)


def _check_face_range(
    path: Path, faces: list[list[int]], n: int, lines: Sequence[int] | None, base: int
) -> None:
    """Faces need three corners and indices of existing vertices; numbers as the file counts."""
    for i, face in enumerate(faces):
        check_face(path, i, face, n, lines[i] if lines else None, base)


def _check_table_range(path: Path, table: FaceTable, n: int, source: Source) -> None:
    """As :func:`_check_face_range`, for faces already in a table."""
    short = np.flatnonzero(table.sizes < 3)
    first = int(short[0]) if len(short) else table.count
    for _, where, corners in table.groups:
        bad = ((corners < 0) | (corners >= n)).any(axis=1)
        if bad.any():
            first = min(first, int(where[np.argmax(bad)]))
    if first < table.count:
        line = source.face_line(first)
        check_face(path, first, face_corners(table, first), n, line, source.index_base)


def write_mesh(
    path: PathLike,
    vertices: object,
    faces: FacesLike,
    *,
    ply_format: str | None = None,
    source: MeshFile | PathLike | None = None,
    normals: str = "recompute",
) -> None:
    """Write a polygon mesh as an OBJ, OFF or PLY file.

    Without ``source`` the file holds the positions and faces only. With ``source``
    (the mesh file the positions came from, as a path or a :class:`MeshFile`) and an
    output of the same format, the output is a copy of the source in which only the
    positions (and, if ``faces`` differ from the source's, those faces) are new:

    * OBJ: only the coordinates of ``v`` lines that changed are rewritten (any further
      values on the line, such as vertex colours, stay); every other line (``vt``,
      ``vn``, ``g``, ``o``, ``s``, ``usemtl``, ``mtllib``, comments, blank lines) and
      every line ending is kept byte for byte, face lines too unless their face changed.
    * OFF: only the changed coordinate numbers are replaced; comments, layout and face
      colours stay.
    * PLY: every element (edges, materials, ...), property, type, comment and
      ``obj_info`` line stays, in order. Unchanged data is copied as it was (in an ASCII
      file value by value, as written). Coordinates keep their declared type (float
      coordinates of a binary file are rounded to float32); integer coordinates become
      ``double``, since rounding them to whole numbers would undo the run.

    Normals (OBJ ``vn``, PLY ``nx ny nz``) are handled by ``normals``:

    * ``"recompute"`` (default): every normal that belongs to a face with a vertex that
      moved is recomputed as the sum of the vector areas of the faces that use it,
      normalised, and kept on the side the old normal pointed to. An OBJ ``vn`` counts
      as used by a face when one of the face's corners refers to it, so per-vertex
      (smooth), per-face (flat) and per-corner (creased) normals each stay what they
      were; a PLY normal belongs to its vertex's faces. Normals of faces that did not
      move are kept as they were.
    * ``"keep"``: every normal stays as it was.
    * ``"drop"``: the normals are removed (OBJ ``vn`` lines and the ``/vn`` parts of
      face entries, PLY ``nx ny nz`` properties), with a :class:`MeshFileWarning`.

    The file is written under a temporary name in the target's folder and renamed
    over the target when complete, so a failure leaves no partial file and an
    existing file at ``path`` is either kept untouched or replaced whole (this also
    makes it safe to overwrite the mesh that was read). A symbolic link at ``path``
    is followed: the regular file it points to is replaced. Only regular files are
    written: a ``path`` that is, or links to, a folder, FIFO, device or socket is refused
    before anything is written, and left as it was. A SIGTERM or SIGHUP during the write removes
    the temporary file, as Ctrl-C does.

    Parameters
    ----------
    path : str or os.PathLike
        Target file; its extension selects the format.
    vertices : array_like, shape (n, 3)
        Vertex positions.
    faces : sequence of sequences of int, or (m, k) integer array
        0-based vertex indices of each face in boundary order. With a ``source`` there
        must be as many as the source has; a face whose corners changed gets a new
        face line (OBJ: a corner keeps its texture and normal references when its
        vertex was a corner of the old face, else the face loses them all, with a
        :class:`MeshFileWarning`).
    ply_format : {"ascii", "binary_little_endian", "binary_big_endian"}, optional
        Layout of a PLY file (ignored for the other formats): by default that of a PLY
        source, else ASCII.
    source : MeshFile or str or os.PathLike, optional
        The file to carry everything else over from; it must have as many vertices as
        ``vertices``. A source of another format than the output carries nothing: the
        output then holds positions and faces, with a :class:`MeshFileWarning` when the
        source held more.
    normals : {"recompute", "keep", "drop"}, optional
        What to do with the source's normals (above).

    Raises
    ------
    MeshFileError
        If the format is unknown, the source cannot be read or the file cannot be
        written (its folder is missing or read-only, or ``path`` is not a regular file).
    TypeError, ValueError
        If the vertices or faces are malformed or do not fit the source, or
        ``ply_format`` or ``normals`` is unknown.
    """
    _write_mesh(path, vertices, faces, ply_format, source, normals, 3)


def _write_mesh(path, vertices, faces, ply_format, source, normals, stacklevel: int) -> None:
    p = Path(os.fspath(path))
    if p.is_dir():  # a folder has no format: what is wrong is that it is a folder
        raise error(p, "is a folder; the output needs a file name")
    fmt = format_of(p)
    if ply_format is not None and ply_format not in PLY_FORMATS:
        raise ValueError(
            f"ply_format must be 'ascii', 'binary_little_endian' or 'binary_big_endian', "
            f"got {ply_format!r}"
        )
    if normals not in NORMAL_MODES:
        raise ValueError(f"normals must be 'keep', 'recompute' or 'drop', got {normals!r}")
    if fmt is ThreeDMSource:
        # Without it (or with one that writes floats only), say so before anything else.
        refuse_floats(rhino3dm(p), p)
    if source is not None and not isinstance(source, MeshFile):
        source = MeshFile.read(source)
    verts = as_vertices(vertices)
    # A table comes only from MeshFile.write: the source's own faces, already checked.
    table = faces if isinstance(faces, FaceTable) else as_faces(faces, len(verts))
    change, notes = None, []
    if source is not None:
        change, notes = _change_of_source(p, fmt, source, verts, table, normals, ply_format)
    if change is not None:
        write = source._source.write_to

        def write_file(handle):
            write(change, handle)
    else:
        payload = fmt.plain(verts, table, ply_format)

        def write_file(handle):
            handle.write(payload)

    try:
        replace_file(p, write_file)
    except IsADirectoryError:
        raise error(p, "is a folder; the output needs a file name") from None
    except UnsafeTargetError as exc:
        raise error(p, f"cannot write: {exc.strerror}") from None
    except OSError as exc:
        raise error(p, f"cannot write: {exc.strerror or exc}") from None
    for note in notes:
        warnings.warn(f"{p}: {note}", MeshFileWarning, stacklevel=stacklevel + 1)


def _change_of_source(
    path: Path,
    fmt: type[Source],
    src: MeshFile,
    verts: np.ndarray,
    table: FaceTable,
    normals: str,
    ply_format: str | None,
) -> tuple[Change | None, list[str]]:
    """What differs from ``src`` (None: write plainly), and notes for the user."""
    notes: list[str] = []
    n0 = len(src.vertices)
    if len(verts) != n0:
        raise ValueError(
            f"{path}: the source {src.path} has {counted(n0, 'vertex', 'vertices')}, got "
            f"{len(verts)}; a source "
            "carries its data over only to the same vertices"
        )
    if fmt.extension != src.format:
        what = src.carried()
        if what:
            notes.append(
                f"holds positions and faces only: the {', '.join(what)} of {src.path} "
                f"cannot be carried from {src.format[1:].upper()} into "
                f"{fmt.extension[1:].upper()}"
            )
        return None, notes
    old_table = src._table
    if table.count != old_table.count:
        raise ValueError(
            f"{path}: the source {src.path} has {counted(old_table.count, 'face', 'faces')}, "
            f"got {table.count}; a "
            "source carries its data over only to as many faces"
        )
    changed = np.flatnonzero(_faces_differ(table, old_table)).tolist()
    new_bits = np.ascontiguousarray(verts).view(np.uint64)
    moved = new_bits != src._as_read().view(np.uint64)
    face_moved = _faces_touching(moved.any(axis=1), table)
    face_moved[changed] = True
    change = Change(
        vertices=verts,
        table=table,
        old_table=old_table,
        changed=changed,
        moved=moved,
        face_moved=face_moved,
        normals=normals,
        ply_format=ply_format,
        notes=notes,
    )
    return change, notes


def _faces_differ(new: FaceTable, old: FaceTable) -> np.ndarray:
    """Per face: its corners differ between the two tables (of as many faces)."""
    if new is old:
        return np.zeros(new.count, dtype=bool)
    out = new.sizes != old.sizes
    old_groups = {k: (where, corners) for k, where, corners in old.groups}
    for k, where, corners in new.groups:
        if k not in old_groups:
            continue
        old_where, old_corners = old_groups[k]
        same_size = where[old.sizes[where] == k]
        rows_new = np.searchsorted(where, same_size)
        rows_old = np.searchsorted(old_where, same_size)
        out[same_size] = (corners[rows_new] != old_corners[rows_old]).any(axis=1)
    return out


def _faces_touching(vertex_mask: np.ndarray, table: FaceTable) -> np.ndarray:
    out = np.zeros(table.count, dtype=bool)
    for _, where, corners in table.groups:
        out[where] = vertex_mask[corners].any(axis=1)
    return out
