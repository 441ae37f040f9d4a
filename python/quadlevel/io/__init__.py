"""Reading and writing polygon meshes as OBJ, OFF and PLY files.

The format follows the file name's extension (``.obj``, ``.off``, ``.ply``, in any
letter case). Faces keep their order and the order of their corners, and faces of
different sizes (triangles, quads, pentagons, ...) may be mixed freely, which is why
this package has its own small readers and writers instead of a general mesh library:
those regroup mixed polygons by size. :func:`read_mesh` returns positions and faces;
:meth:`MeshFile.read` also keeps the rest of the file (normals, texture coordinates,
colours, groups, materials, comments, other elements and properties), so that
:meth:`MeshFile.write` or ``write_mesh(..., source=...)`` writes new positions into a
copy of it and nothing else is lost.

Supported input:

* OBJ: ``v x y z`` lines (further numbers ignored) and ``f`` lines whose entries are
  ``a``, ``a/b``, ``a/b/c`` or ``a//c``, with 1-based or negative (relative) indices;
  comments, line continuations with a trailing backslash, LF, CRLF or CR line ends.
  Indices and coordinates are plain numbers: ``1_0`` or ``1/x`` is an error.
  Other OBJ statements (``vt``, ``vn``, ``g``, ``o``, ``s``, ``usemtl``, ``mtllib``,
  ``l``, curves, ...) carry nothing for the mesh itself (a source keeps them); an
  unknown statement is an error.
* OFF: the plain ``OFF`` variant, read token by token, so a face may be spread over
  several lines; the counts may stand on the ``OFF`` line; ``#`` comments anywhere.
  Values after a face's last index on the same line (face colours) are skipped (and
  kept by a source). The variants with vertex colours or normals (``COFF``, ``NOFF``,
  ...) are not read.
* PLY: ``ascii``, ``binary_little_endian`` and ``binary_big_endian``; a ``vertex``
  element with ``x``, ``y``, ``z`` of any number type (other properties skipped) and
  a ``face`` element with a list property ``vertex_indices`` or ``vertex_index`` of
  any count and integer index type. Other elements are skipped (and kept by a source).

Every problem with a file (missing, a folder, empty, truncated, malformed, without vertices or
without faces, a face index past the vertex list) raises :class:`MeshFileError` with a
one-line message naming the file and, for text formats, the line; a missing file raises
:class:`MeshFileNotFoundError`, which is also a :class:`FileNotFoundError`. Vertices and faces in
these messages are numbered as the file numbers them: from 1 in OBJ, from 0 in OFF and
PLY. Coordinates that are NaN or infinite are read as they are;
:func:`quadlevel.planarize` rejects them.

Output is written with every float in its shortest round-trip form (``repr``), so text
files reproduce the coordinates exactly; PLY is written as ASCII (or as its source
was) unless a binary layout is asked for. A file is first written under a temporary
name in the same folder and then renamed over the target, so a failed write never
leaves a partial file and an existing file is replaced only by a complete one. Only
regular files are written: a target that is (or links to) a folder, FIFO, device or
socket is refused and left as it was.

Rhino models (``.3dm``) are read and written through ``rhino3dm`` (the optional extra
``rhino``): :mod:`quadlevel.io.threedm` chooses their meshes by name, layer or id.

Each format is one module here (:mod:`~quadlevel.io.obj`, :mod:`~quadlevel.io.off`,
:mod:`~quadlevel.io.ply`, :mod:`~quadlevel.io.threedm`) with one source class;
:class:`MeshFile` dispatches to it.
"""

from __future__ import annotations

from ._common import MeshFileError, MeshFileNotFoundError, MeshFileWarning
from ._mesh import MESH_FORMATS, MeshFile, read_mesh, write_mesh

# Shown where they are imported from, not where they are defined.
for _public in (MeshFile, MeshFileError, MeshFileNotFoundError, MeshFileWarning):
    _public.__module__ = __name__
del _public

__all__ = [
    "MESH_FORMATS",
    "MeshFile",
    "MeshFileError",
    "MeshFileNotFoundError",
    "MeshFileWarning",
    "read_mesh",
    "write_mesh",
]
