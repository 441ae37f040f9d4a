"""Reading and writing polygon meshes as OBJ, OFF and PLY files.

The format follows the file name's extension (``.obj``, ``.off``, ``.ply``, in any
letter case). Faces keep their order and the order of their corners, and faces of
different sizes (triangles, quads, pentagons, ...) may be mixed freely, which is why
this module has its own small readers and writers instead of a general mesh library:
those regroup mixed polygons by size. :func:`read_mesh` returns positions and faces;
:meth:`MeshFile.read` also keeps the rest of the file (normals, texture coordinates,
colours, groups, materials, comments, other elements and properties), so that
:meth:`MeshFile.write` or ``write_mesh(..., source=...)`` writes new positions into a
copy of it and nothing else is lost.

Supported input:

* OBJ: ``v x y z`` lines (further numbers ignored) and ``f`` lines whose entries are
  ``a``, ``a/b``, ``a/b/c`` or ``a//c``, with 1-based or negative (relative) indices;
  comments, line continuations with a trailing backslash, LF or CRLF line ends.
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

Every problem with a file (missing, empty, truncated, malformed, without vertices or
without faces, a face index past the vertex list) raises :class:`MeshFileError` with a
one-line message naming the file and, for text formats, the line. Vertices and faces in
these messages are numbered as the file numbers them: from 1 in OBJ, from 0 in OFF and
PLY. Coordinates that are NaN or infinite are read as they are;
:func:`quadlevel.planarize` rejects them.

Output is written with every float in its shortest round-trip form (``repr``), so text
files reproduce the coordinates exactly; PLY is written as ASCII (or as its source
was) unless a binary layout is asked for. A file is first written under a temporary
name in the same folder and then renamed over the target, so a failed write never
leaves a partial file and an existing file is replaced only by a complete one.
"""

from __future__ import annotations

import os
import struct
import warnings
from pathlib import Path
from typing import Union

import numpy as np

from ._diagnostics import QuadlevelWarning
from ._files import replace_file
from .planarity import FacesLike, as_faces, as_vertices

__all__ = [
    "MESH_FORMATS",
    "MeshFile",
    "MeshFileError",
    "MeshFileWarning",
    "read_mesh",
    "write_mesh",
]

PathLike = Union[str, "os.PathLike[str]"]

#: File extensions understood by :func:`read_mesh` and :func:`write_mesh`.
MESH_FORMATS = (".obj", ".off", ".ply")


class MeshFileError(ValueError):
    """A mesh file could not be read or written.

    The message is one line, starting with the file's path.
    """


class MeshFileWarning(QuadlevelWarning):
    """Data of a mesh file was left out of the file written (normals dropped, say).

    The message is one line, starting with the path of the file written.
    """


def _error(path: Path, message: str, line: int | None = None) -> MeshFileError:
    where = f"{path}: line {line}: " if line is not None else f"{path}: "
    return MeshFileError(where + " ".join(str(message).split()))


def _format_of(path: Path) -> str:
    suffix = path.suffix.lower()
    if suffix not in MESH_FORMATS:
        shown = f"'{path.suffix}'" if path.suffix else "no extension"
        raise _error(path, f"unknown mesh format ({shown}); use one of .obj, .off, .ply")
    return suffix


def _shown(token: str) -> str:
    """A token for an error message, cut short and with unprintable bytes escaped."""
    text = token if len(token) <= 20 else token[:20] + "..."
    return repr(text)[1:-1]


_NORMAL_MODES = ("keep", "recompute", "drop")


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

    def __init__(self, path: Path, fmt: str, vertices, faces, face_lines, source) -> None:
        self.path = path
        self.format = fmt
        self.vertices = vertices
        self.faces = faces
        self.index_base = 1 if fmt == ".obj" else 0
        self.ply_format = source.fmt if fmt == ".ply" else None
        # What was read, to tell what changed even if the attributes above are changed.
        self._read_vertices = vertices.copy()
        self._read_vertices.flags.writeable = False
        self._read_faces = [list(face) for face in faces]
        self._face_lines = face_lines
        self._source = source

    @classmethod
    def read(cls, path: PathLike) -> MeshFile:
        """Read an OBJ, OFF or PLY file, keeping what :meth:`write` needs to keep it whole.

        Raises
        ------
        MeshFileError
            As :func:`read_mesh`.
        """
        p = Path(os.fspath(path))
        fmt = _format_of(p)
        try:
            data = p.read_bytes()
        except FileNotFoundError:
            raise _error(p, "no such file") from None
        except IsADirectoryError:
            raise _error(p, "is a folder, not a mesh file") from None
        except OSError as exc:
            raise _error(p, f"cannot read: {exc.strerror or exc}") from None
        if not data.strip():
            raise _error(p, "file is empty")
        reader = {".obj": _read_obj, ".off": _read_off, ".ply": _read_ply}[fmt]
        vertices, faces, lines, source = reader(p, data)
        if len(vertices) == 0:
            raise _error(p, "the file holds no vertices")
        base = 1 if fmt == ".obj" else 0
        _check_face_range(p, faces, len(vertices), lines, base)
        if not faces:
            raise _error(p, f"the file holds {len(vertices)} vertices but no faces")
        return cls(p, fmt, vertices, faces, lines, source)

    def __repr__(self) -> str:
        return (
            f"MeshFile({str(self.path)!r}: {len(self.vertices)} vertices, {len(self.faces)} faces)"
        )

    @property
    def has_normals(self) -> bool:
        """True when the file holds vertex normals (OBJ ``vn`` lines, PLY ``nx ny nz``)."""
        from ._carry import has_normals

        return has_normals(self)

    def carried(self) -> list[str]:
        """Describe what the file holds besides positions and faces, one phrase per kind.

        Empty for a file of nothing but vertex positions and faces.
        """
        from ._carry import carried

        return carried(self)

    def vertex_number(self, index: int) -> int:
        """The number of 0-based vertex ``index`` as the file counts (OBJ from 1)."""
        return int(index) + self.index_base

    def face_number(self, index: int) -> int:
        """The number of 0-based face ``index`` as the file counts (OBJ from 1)."""
        return int(index) + self.index_base

    def vertex_line(self, index: int) -> int | None:
        """The 1-based line where vertex ``index`` (0-based) starts; None in binary PLY."""
        from ._carry import vertex_line

        return vertex_line(self, int(index))

    def face_line(self, index: int) -> int | None:
        """The 1-based line where face ``index`` (0-based) starts; None in binary PLY."""
        return self._face_lines[int(index)] if self._face_lines else None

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
        _write_mesh(
            path, vertices, self.faces if faces is None else faces, ply_format, self, normals, 3
        )


def read_mesh(path: PathLike) -> tuple[np.ndarray, list[list[int]]]:
    """Read a polygon mesh from an OBJ, OFF or PLY file.

    Only positions and faces are returned; :meth:`MeshFile.read` reads the same file
    and also keeps everything else in it, to write it back with new positions.

    Parameters
    ----------
    path : str or os.PathLike
        The file; its extension selects the format.

    Returns
    -------
    vertices : numpy.ndarray
        Vertex positions, shape ``(n, 3)``, float64.
    faces : list of list of int
        0-based vertex indices of each face in file order, corners in file order.

    Raises
    ------
    MeshFileError
        If the file is missing, unreadable, empty, truncated or malformed, has no
        vertices or no faces, or a face refers to a vertex that does not exist.
    """
    mesh = MeshFile.read(path)
    return mesh.vertices, mesh.faces


def _check_face_range(
    path: Path, faces: list[list[int]], n: int, lines: list[int] | None, base: int
) -> None:
    """Faces need three corners and indices of existing vertices; numbers as the file counts."""
    for i, face in enumerate(faces):
        line = lines[i] if lines else None
        if len(face) < 3:
            raise _error(
                path, f"face {i + base} has {len(face)} corners; a face needs at least 3", line
            )
        if min(face) < 0 or max(face) >= n:
            bad = next(v for v in face if v < 0 or v >= n)
            raise _error(
                path,
                f"face {i + base} refers to vertex {bad + base}, but the file has only {n} "
                f"vertices ({base} to {n - 1 + base})",
                line,
            )


class _Text:
    """A text file split into lines, with each line's own ending kept.

    ``prefix`` is a UTF-8 byte order mark (or ""), ``lines`` are the lines without
    their endings and ``ends`` their endings ("\\n", "\\r\\n" or "" for the last
    piece), so that ``prefix + "".join(l + e for l, e in zip(lines, ends))`` is the file.
    """

    __slots__ = ("ends", "lines", "prefix")

    def __init__(self, data: bytes) -> None:
        # latin-1 maps every byte to one character, so any file decodes and line
        # numbers stay true; anything that is not ASCII then fails as a bad token.
        text = data.decode("latin-1")
        self.prefix = ""
        if text.startswith("\u00ef\u00bb\u00bf"):  # UTF-8 byte order mark
            self.prefix, text = text[:3], text[3:]
        pieces = text.split("\n")
        self.lines: list[str] = []
        self.ends: list[str] = []
        for i, piece in enumerate(pieces):
            last = i == len(pieces) - 1
            if piece.endswith("\r") and not last:
                self.lines.append(piece[:-1])
                self.ends.append("\r\n")
            else:
                self.lines.append(piece)
                self.ends.append("" if last else "\n")


def _text_lines(data: bytes | _Text) -> list[str]:
    text = data if isinstance(data, _Text) else _Text(data)
    # A CR before the end of the file counts as a line end too.
    return [line[:-1] if line.endswith("\r") else line for line in text.lines]


# OBJ statements that carry nothing this reader needs.
_OBJ_IGNORED = frozenset(
    "vt vn vp g o s usemtl mtllib l p cstype deg bmat step curv curv2 surf parm trim "
    "hole scrv sp end con mg bevel c_interp d_interp lod maplib usemap shadow_obj "
    "trace_obj call csh".split()
)


class _ObjSource:
    """What an OBJ file holds besides positions and faces, to write it back around them.

    Statements are kept as ``(first, last)`` 0-based physical line numbers (a
    statement continued with a trailing backslash spans several lines).
    """

    __slots__ = ("f_spans", "f_vn_base", "keys", "text", "v_extras", "v_spans", "vn_spans")

    def __init__(self, text: _Text) -> None:
        self.text = text
        self.v_spans: list[tuple[int, int]] = []
        self.vn_spans: list[tuple[int, int]] = []
        self.f_spans: list[tuple[int, int]] = []
        # Normals defined before each face, to resolve its relative normal references.
        self.f_vn_base: list[int] = []
        self.keys: dict[str, int] = {}
        self.v_extras = 0


def _read_obj(path: Path, data: bytes) -> tuple[np.ndarray, list[list[int]], list[int], _ObjSource]:
    coords: list[tuple[float, float, float]] = []
    faces: list[list[int]] = []
    face_lines: list[int] = []
    text = _Text(data)
    source = _ObjSource(text)
    keys = source.keys
    lines = _text_lines(text)
    pending = ""
    start = 0
    for number, raw in enumerate(lines, start=1):
        if pending:
            raw = pending + " " + raw
        else:
            start = number
        if raw.endswith("\\"):
            pending = raw[:-1]
            continue
        pending = ""
        line, hash_, _ = raw.partition("#")
        if hash_:
            keys["#"] = keys.get("#", 0) + 1
        tokens = line.split()
        if not tokens:
            continue
        key = tokens[0]
        span = (start - 1, number - 1)
        if key == "v":
            if len(tokens) < 4:
                raise _error(path, "a vertex needs three coordinates", start)
            try:
                coords.append((float(tokens[1]), float(tokens[2]), float(tokens[3])))
            except ValueError:
                bad = next(t for t in tokens[1:4] if not _is_float(t))
                raise _error(path, f"bad vertex coordinate '{_shown(bad)}'", start) from None
            source.v_spans.append(span)
            if len(tokens) > 4:
                source.v_extras += 1
        elif key == "f":
            face = []
            nv = len(coords)
            for entry in tokens[1:]:
                head = entry.split("/", 1)[0]
                try:
                    index = int(head)
                except ValueError:
                    raise _error(path, f"bad face entry '{_shown(entry)}'", start) from None
                if index > 0:
                    face.append(index - 1)
                elif index < 0:
                    if nv + index < 0:
                        raise _error(
                            path,
                            f"relative face index {index} reaches before the first vertex",
                            start,
                        )
                    face.append(nv + index)
                else:
                    raise _error(path, "face index 0 (OBJ indices start at 1)", start)
            if len(face) < 3:
                raise _error(path, f"a face needs at least 3 corners, got {len(face)}", start)
            faces.append(face)
            face_lines.append(start)
            source.f_spans.append(span)
            source.f_vn_base.append(len(source.vn_spans))
        elif key == "vn":
            source.vn_spans.append(span)
        elif key not in _OBJ_IGNORED:
            raise _error(path, f"unknown OBJ statement '{_shown(key)}'", start)
        if key not in ("v", "f"):
            keys[key] = keys.get(key, 0) + 1
    if pending:
        raise _error(path, "file ends inside a continued line", start)
    vertices = np.array(coords, dtype=np.float64).reshape(-1, 3)
    return vertices, faces, face_lines, source


def _is_float(token: str) -> bool:
    try:
        float(token)
    except ValueError:
        return False
    return True


def _tokens_with_lines(lines: list[str], first_line: int = 1) -> tuple[list[str], list[int]]:
    tokens: list[str] = []
    where: list[int] = []
    for number, line in enumerate(lines, start=first_line):
        parts = line.split("#", 1)[0].split()
        if parts:
            tokens.extend(parts)
            where.extend([number] * len(parts))
    return tokens, where


def _parse_count(path: Path, token: str, line: int, what: str) -> int:
    try:
        value = int(token)
    except ValueError:
        raise _error(path, f"bad {what} '{_shown(token)}'", line) from None
    if value < 0:
        raise _error(path, f"negative {what} {value}", line)
    return value


def _parse_floats(path: Path, tokens: list[str], where: list[int], start: int, count: int):
    chunk = tokens[start : start + count]
    try:
        return np.array(chunk, dtype=np.float64)
    except ValueError:
        for offset, token in enumerate(chunk):
            if not _is_float(token):
                raise _error(
                    path, f"bad vertex coordinate '{_shown(token)}'", where[start + offset]
                ) from None
        raise  # pragma: no cover - numpy refused a chunk that float() accepts


class _OffSource:
    """An OFF file's tokens, to write it back with new coordinates in place."""

    __slots__ = (
        "comments",
        "face_extras",
        "face_starts",
        "text",
        "tokens",
        "vertex_start",
        "where",
    )

    def __init__(self, text: _Text, tokens: list[str], where: list[int]) -> None:
        self.text = text
        self.tokens = tokens
        self.where = where  # 1-based line of each token
        self.vertex_start = 0
        self.face_starts: list[int] = []  # token of each face's corner count
        self.face_extras = 0
        self.comments = any("#" in line for line in text.lines)


def _read_off(path: Path, data: bytes) -> tuple[np.ndarray, list[list[int]], list[int], _OffSource]:
    text = _Text(data)
    tokens, where = _tokens_with_lines(_text_lines(text))
    source = _OffSource(text, tokens, where)
    if not tokens:
        raise _error(path, "file holds only comments")
    head = tokens[0]
    if head != "OFF":
        if head.endswith("OFF"):
            raise _error(path, f"the OFF variant '{_shown(head)}' is not supported", where[0])
        raise _error(path, f"not an OFF file (starts with '{_shown(head)}')", where[0])
    if len(tokens) < 3:
        raise _error(path, "file ends before the vertex and face counts")
    nv = _parse_count(path, tokens[1], where[1], "vertex count")
    nf = _parse_count(path, tokens[2], where[2], "face count")
    pos = 3
    # The edge count is optional; it belongs to the header only on the counts' line.
    if len(tokens) > 3 and where[3] == where[2]:
        _parse_count(path, tokens[3], where[3], "edge count")
        pos = 4
    expected = f"expected {nv} vertices and {nf} faces"
    if len(tokens) < pos + 3 * nv:
        raise _error(
            path, f"file ends early: {expected}, found {(len(tokens) - pos) // 3} vertices"
        )
    vertices = _parse_floats(path, tokens, where, pos, 3 * nv).reshape(nv, 3)
    source.vertex_start = pos
    pos += 3 * nv
    faces: list[list[int]] = []
    face_lines: list[int] = []
    total = len(tokens)
    for i in range(nf):
        if pos >= total:
            raise _error(path, f"file ends early: {expected}, found {i} faces")
        k = _parse_count(path, tokens[pos], where[pos], "face size")
        if pos + k >= total:
            raise _error(path, f"file ends early inside face {i}: {expected}")
        try:
            face = [int(t) for t in tokens[pos + 1 : pos + 1 + k]]
        except ValueError:
            bad = next(t for t in tokens[pos + 1 : pos + 1 + k] if not _is_int(t))
            line = where[pos + 1 + tokens[pos + 1 : pos + 1 + k].index(bad)]
            raise _error(path, f"bad face index '{_shown(bad)}'", line) from None
        face_lines.append(where[pos])
        source.face_starts.append(pos)
        last_line = where[pos + k]
        pos += 1 + k
        # Skip per-face extras (colours) that follow the last index on its line.
        if pos < total and where[pos] == last_line:
            source.face_extras += 1
        while pos < total and where[pos] == last_line:
            pos += 1
        faces.append(face)
    if pos < total:
        raise _error(
            path, f"unexpected data after the last face ('{_shown(tokens[pos])}')", where[pos]
        )
    return vertices, faces, face_lines, source


def _is_int(token: str) -> bool:
    try:
        int(token)
    except ValueError:
        return False
    return True


_PLY_TYPES = {
    "char": "i1",
    "int8": "i1",
    "uchar": "u1",
    "uint8": "u1",
    "short": "i2",
    "int16": "i2",
    "ushort": "u2",
    "uint16": "u2",
    "int": "i4",
    "int32": "i4",
    "uint": "u4",
    "uint32": "u4",
    "float": "f4",
    "float32": "f4",
    "double": "f8",
    "float64": "f8",
}
_STRUCT_CODES = {
    "i1": "b",
    "u1": "B",
    "i2": "h",
    "u2": "H",
    "i4": "i",
    "u4": "I",
    "f4": "f",
    "f8": "d",
}


class _PlyProperty:
    __slots__ = ("count_type", "line", "name", "type")

    def __init__(
        self, name: str, type_: str, count_type: str | None = None, line: int = -1
    ) -> None:
        self.name = name
        self.type = type_
        self.count_type = count_type
        self.line = line  # 0-based line of the header that declares it


class _PlyElement:
    """An element of the header; ``start`` and ``end`` locate its data once read.

    In an ASCII file they are token positions in the body, in a binary one byte offsets.
    """

    __slots__ = ("count", "end", "name", "properties", "start")

    def __init__(self, name: str, count: int) -> None:
        self.name = name
        self.count = count
        self.properties: list[_PlyProperty] = []
        self.start = 0
        self.end = 0


def _ply_header(path: Path, data: bytes) -> tuple[str, list[_PlyElement], int, list[str]]:
    """Parse the header; returns format, elements, body offset and the header's lines."""
    if not (data.startswith(b"ply\n") or data.startswith(b"ply\r\n")):
        raise _error(path, "not a PLY file (the first line is not 'ply')", 1)
    elements: list[_PlyElement] = []
    header: list[str] = []
    fmt: str | None = None
    offset = 0
    number = 0
    while True:
        end = data.find(b"\n", offset)
        if end < 0:
            raise _error(path, "file ends inside the header (no 'end_header')")
        raw = data[offset:end]
        offset = end + 1
        number += 1
        try:
            line = raw.decode("ascii").rstrip("\r")
        except UnicodeDecodeError:
            raise _error(path, "the header holds bytes that are not text", number) from None
        header.append(line)
        tokens = line.split()
        if number == 1 or not tokens:
            continue
        key = tokens[0]
        if key == "end_header":
            break
        if key in ("comment", "obj_info"):
            continue
        if key == "format":
            if len(tokens) != 3 or tokens[1] not in (
                "ascii",
                "binary_little_endian",
                "binary_big_endian",
            ):
                raise _error(path, f"unknown PLY format line '{_shown(line)}'", number)
            fmt = tokens[1]
        elif key == "element":
            if len(tokens) != 3:
                raise _error(path, "an element line needs a name and a count", number)
            elements.append(
                _PlyElement(tokens[1], _parse_count(path, tokens[2], number, "element count"))
            )
        elif key == "property":
            if not elements:
                raise _error(path, "a property before the first element", number)
            if len(tokens) == 5 and tokens[1] == "list":
                ctype, itype = _PLY_TYPES.get(tokens[2]), _PLY_TYPES.get(tokens[3])
                if ctype is None or itype is None:
                    raise _error(path, f"unknown property type in '{_shown(line)}'", number)
                if ctype[0] == "f":
                    raise _error(path, "a list count must be an integer type", number)
                elements[-1].properties.append(_PlyProperty(tokens[4], itype, ctype, number - 1))
            elif len(tokens) == 3 and tokens[1] in _PLY_TYPES:
                elements[-1].properties.append(
                    _PlyProperty(tokens[2], _PLY_TYPES[tokens[1]], None, number - 1)
                )
            else:
                raise _error(path, f"bad property line '{_shown(line)}'", number)
        else:
            raise _error(path, f"unknown header line '{_shown(line)}'", number)
    if fmt is None:
        raise _error(path, "the header has no 'format' line")
    return fmt, elements, offset, header


def _ply_targets(
    path: Path, elements: list[_PlyElement]
) -> tuple[_PlyElement, _PlyElement | None, int | None]:
    vertex = next((e for e in elements if e.name == "vertex"), None)
    if vertex is None:
        raise _error(path, "no 'vertex' element in the header")
    names = [p.name for p in vertex.properties]
    for axis in "xyz":
        if axis not in names:
            raise _error(path, f"the vertex element has no '{axis}' property")
        if vertex.properties[names.index(axis)].count_type is not None:
            raise _error(path, f"the vertex property '{axis}' is a list")
    face = next((e for e in elements if e.name == "face"), None)
    face_prop = None
    if face is not None:
        for j, prop in enumerate(face.properties):
            if prop.name in ("vertex_indices", "vertex_index") and prop.count_type is not None:
                face_prop = j
                break
        else:
            raise _error(path, "the face element has no list property 'vertex_indices'")
        if face.properties[face_prop].type[0] == "f":
            raise _error(path, "face indices must have an integer type")
    return vertex, face, face_prop


def _axis_slots(element: _PlyElement, vertex: _PlyElement) -> dict[int, int]:
    """Map property positions of the vertex element to coordinate axes (else empty)."""
    if element is not vertex:
        return {}
    names = [p.name for p in element.properties]
    return {names.index(axis): a for a, axis in enumerate("xyz")}


class _PlySource:
    """A PLY file's header and the place of every element's data, to write it back."""

    __slots__ = (
        "body",
        "data",
        "elements",
        "face",
        "face_prop",
        "fmt",
        "header",
        "newline",
        "tokens",
        "vertex",
        "where",
    )

    def __init__(self, data, fmt, elements, header, vertex, face, face_prop) -> None:
        self.data = data
        self.fmt = fmt
        self.elements: list[_PlyElement] = elements
        self.header: list[str] = header
        self.newline = "\r\n" if data.startswith(b"ply\r\n") else "\n"
        self.vertex: _PlyElement = vertex
        self.face: _PlyElement = face
        self.face_prop: int = face_prop
        # ASCII only: the body's lines, its tokens and the 1-based line of each token.
        self.body: _Text | None = None
        self.tokens: list[str] = []
        self.where: list[int] = []


def _read_ply(
    path: Path, data: bytes
) -> tuple[np.ndarray, list[list[int]], list[int] | None, _PlySource]:
    fmt, elements, offset, header = _ply_header(path, data)
    vertex, face, face_prop = _ply_targets(path, elements)
    source = _PlySource(data, fmt, elements, header, vertex, face, face_prop)
    if fmt == "ascii":
        body = data[offset:]
        source.body = _Text(body)
        source.tokens, source.where = _tokens_with_lines(_text_lines(source.body), len(header) + 1)
        read = _read_ply_ascii(path, source, vertex, face, face_prop)
    else:
        endian = "<" if fmt == "binary_little_endian" else ">"
        read = _read_ply_binary(path, data, offset, endian, elements, vertex, face, face_prop)
    return (*read, source)


def _read_ply_ascii(path, source, vertex, face, face_prop):
    tokens, where = source.tokens, source.where
    total = len(tokens)
    pos = 0
    vertices = np.empty((0, 3))
    faces: list[list[int]] = []
    face_lines: list[int] = []
    for element in source.elements:
        element.start = pos
        props = element.properties
        if all(p.count_type is None for p in props):
            size = element.count * len(props)
            if pos + size > total:
                raise _error(path, f"file ends early inside element '{element.name}'")
            if element is vertex:
                table = _parse_floats(path, tokens, where, pos, size).reshape(
                    element.count, len(props)
                )
                names = [p.name for p in props]
                vertices = table[:, [names.index(a) for a in "xyz"]].copy()
            pos += size
            element.end = pos
            continue
        axes = _axis_slots(element, vertex)
        coords: list[list[float]] = []
        for item in range(element.count):
            if axes:
                coords.append([0.0, 0.0, 0.0])
            for j, prop in enumerate(props):
                if pos >= total:
                    raise _error(
                        path, f"file ends early inside element '{element.name}' item {item}"
                    )
                if prop.count_type is None:
                    if j in axes:
                        try:
                            coords[-1][axes[j]] = float(tokens[pos])
                        except ValueError:
                            raise _error(
                                path, f"bad vertex coordinate '{_shown(tokens[pos])}'", where[pos]
                            ) from None
                    pos += 1
                    continue
                k = _parse_count(path, tokens[pos], where[pos], "list length")
                if pos + k >= total:
                    raise _error(
                        path, f"file ends early inside element '{element.name}' item {item}"
                    )
                if element is face and j == face_prop:
                    chunk = tokens[pos + 1 : pos + 1 + k]
                    try:
                        faces.append([int(t) for t in chunk])
                    except ValueError:
                        bad = next(t for t in chunk if not _is_int(t))
                        raise _error(path, f"bad face index '{_shown(bad)}'", where[pos]) from None
                    face_lines.append(where[pos])
                pos += 1 + k
        element.end = pos
        if axes:
            vertices = np.array(coords, dtype=np.float64).reshape(-1, 3)
    if pos < total:
        raise _error(
            path, f"unexpected data after the last element ('{_shown(tokens[pos])}')", where[pos]
        )
    return vertices, faces, face_lines


def _read_ply_binary(path, data, offset, endian, elements, vertex, face, face_prop):
    vertices = np.empty((0, 3))
    faces: list[list[int]] = []
    size = len(data)
    for element in elements:
        element.start = offset
        props = element.properties
        if all(p.count_type is None for p in props):
            dtype = np.dtype([(f"p{j}", endian + p.type) for j, p in enumerate(props)])
            nbytes = dtype.itemsize * element.count
            if offset + nbytes > size:
                raise _error(path, f"file ends early inside element '{element.name}'")
            if element is vertex:
                table = np.frombuffer(data, dtype=dtype, count=element.count, offset=offset)
                names = [p.name for p in props]
                vertices = np.stack(
                    [table[f"p{names.index(a)}"].astype(np.float64) for a in "xyz"], axis=1
                )
            offset += nbytes
            element.end = offset
            continue
        uniform = _ply_uniform_lists(data, offset, endian, element)
        if uniform is not None:
            rows, nbytes = uniform
            if element is face:
                faces = rows.astype(np.int64).tolist()
            offset += nbytes
            element.end = offset
            continue
        codes = [
            (
                endian + _STRUCT_CODES[p.type],
                endian + _STRUCT_CODES[p.count_type] if p.count_type else None,
            )
            for p in props
        ]
        axes = _axis_slots(element, vertex)
        coords: list[list[float]] = []
        try:
            for _ in range(element.count):
                if axes:
                    coords.append([0.0, 0.0, 0.0])
                for j, (code, count_code) in enumerate(codes):
                    if count_code is None:
                        if j in axes:
                            coords[-1][axes[j]] = struct.unpack_from(code, data, offset)[0]
                        offset += struct.calcsize(code)
                        continue
                    (k,) = struct.unpack_from(count_code, data, offset)
                    if k < 0:
                        raise _error(path, f"negative list length in element '{element.name}'")
                    offset += struct.calcsize(count_code)
                    values = struct.unpack_from(f"{endian}{k}{code[1]}", data, offset)
                    offset += k * struct.calcsize(code)
                    if element is face and j == face_prop:
                        faces.append(list(values))
        except struct.error:
            raise _error(path, f"file ends early inside element '{element.name}'") from None
        if offset > size:
            raise _error(path, f"file ends early inside element '{element.name}'")
        element.end = offset
        if axes:
            vertices = np.array(coords, dtype=np.float64).reshape(-1, 3)
    if offset != size:
        raise _error(path, f"{size - offset} bytes of unexpected data after the last element")
    return vertices, faces, None


def _ply_uniform_lists(data: bytes, offset: int, endian: str, element: _PlyElement):
    """Fast path for an element that is one list property of the same length throughout."""
    if len(element.properties) != 1 or element.count == 0:
        return None
    prop = element.properties[0]
    count_dtype = np.dtype(endian + prop.count_type)
    if offset + count_dtype.itemsize > len(data):
        return None
    k = int(np.frombuffer(data, dtype=count_dtype, count=1, offset=offset)[0])
    item = np.dtype(endian + prop.type).itemsize
    if k < 0 or count_dtype.itemsize + k * item > len(data) - offset:
        return None  # the element-by-element reader reports what is wrong
    row = np.dtype([("n", count_dtype), ("v", endian + prop.type, (k,))])
    if offset + row.itemsize * element.count > len(data):
        return None
    table = np.frombuffer(data, dtype=row, count=element.count, offset=offset)
    if not (table["n"] == k).all():
        return None
    return table["v"].reshape(element.count, k), row.itemsize * element.count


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
    is followed.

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
        written.
    TypeError, ValueError
        If the vertices or faces are malformed or do not fit the source, or
        ``ply_format`` or ``normals`` is unknown.
    """
    _write_mesh(path, vertices, faces, ply_format, source, normals, 3)


def _write_mesh(path, vertices, faces, ply_format, source, normals, stacklevel: int) -> None:
    p = Path(os.fspath(path))
    fmt = _format_of(p)
    if ply_format is not None and ply_format not in _PLY_FORMATS:
        raise ValueError(
            f"ply_format must be 'ascii', 'binary_little_endian' or 'binary_big_endian', "
            f"got {ply_format!r}"
        )
    if normals not in _NORMAL_MODES:
        raise ValueError(f"normals must be 'keep', 'recompute' or 'drop', got {normals!r}")
    if source is not None and not isinstance(source, MeshFile):
        source = MeshFile.read(source)
    verts = as_vertices(vertices)
    table = as_faces(faces, len(verts))
    payload, notes = None, []
    if source is not None:
        from ._carry import payload_with_source

        payload, notes = payload_with_source(p, fmt, source, verts, table, normals, ply_format)
    if payload is None:
        face_list = table.as_lists()
        if fmt == ".obj":
            payload = _obj_bytes(verts, face_list)
        elif fmt == ".off":
            payload = _off_bytes(verts, face_list)
        else:
            payload = _ply_bytes(verts, face_list, table, ply_format or "ascii")
    _replace_file(p, payload)
    for note in notes:
        warnings.warn(f"{p}: {note}", MeshFileWarning, stacklevel=stacklevel + 1)


_PLY_FORMATS = ("ascii", "binary_little_endian", "binary_big_endian")


def _coords(verts: np.ndarray) -> list[str]:
    return [" ".join(map(repr, row)) for row in verts.tolist()]


def _obj_bytes(verts: np.ndarray, faces: list[list[int]]) -> bytes:
    lines = [f"# quadlevel: {len(verts)} vertices, {len(faces)} faces"]
    lines += ["v " + c for c in _coords(verts)]
    lines += ["f " + " ".join(str(i + 1) for i in face) for face in faces]
    return ("\n".join(lines) + "\n").encode("ascii")


def _off_bytes(verts: np.ndarray, faces: list[list[int]]) -> bytes:
    lines = ["OFF", f"{len(verts)} {len(faces)} 0"]
    lines += _coords(verts)
    lines += [f"{len(face)} " + " ".join(map(str, face)) for face in faces]
    return ("\n".join(lines) + "\n").encode("ascii")


def _ply_bytes(verts: np.ndarray, faces: list[list[int]], table, ply_format: str) -> bytes:
    largest = int(table.sizes.max()) if table.count else 3
    count_type = "uchar" if largest <= 255 else "int"
    header = "\n".join(
        [
            "ply",
            f"format {ply_format} 1.0",
            "comment written by quadlevel",
            f"element vertex {len(verts)}",
            "property double x",
            "property double y",
            "property double z",
            f"element face {len(faces)}",
            f"property list {count_type} int vertex_indices",
            "end_header",
        ]
    )
    if ply_format == "ascii":
        lines = [header, *_coords(verts)]
        lines += [f"{len(face)} " + " ".join(map(str, face)) for face in faces]
        return ("\n".join(lines) + "\n").encode("ascii")
    endian = "<" if ply_format == "binary_little_endian" else ">"
    parts = [(header + "\n").encode("ascii"), verts.astype(endian + "f8").tobytes()]
    count_code = endian + ("B" if count_type == "uchar" else "i")
    for face in faces:
        parts.append(struct.pack(count_code, len(face)))
        parts.append(np.asarray(face, dtype=endian + "i4").tobytes())
    return b"".join(parts)


def _replace_file(path: Path, payload: bytes) -> None:
    try:
        replace_file(path, lambda handle: handle.write(payload))
    except OSError as exc:
        raise _error(path, f"cannot write: {exc.strerror or exc}") from None
