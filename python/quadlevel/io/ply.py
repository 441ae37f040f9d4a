"""PLY: ASCII and binary, any elements and properties; written back element by element.

A ``vertex`` element with ``x``, ``y``, ``z`` of any number type and a ``face`` element
with a list property ``vertex_indices`` or ``vertex_index`` are read; every other
element and property is kept. A copy is re-encoded element by element from the header
the file had; an element that does not change is copied as it was.
"""

from __future__ import annotations

import io
import struct
from array import array
from pathlib import Path
from typing import BinaryIO

import numpy as np

from .._words import counted
from ..planarity import FaceTable
from ._common import (
    Change,
    Source,
    Text,
    coords,
    error,
    is_float,
    is_int,
    parse_count,
    parse_floats,
    parse_indices,
    shown,
    table_from_flat,
    text_lines,
    to_float,
    to_int,
    tokens_with_lines,
    unit_normals,
    vector_areas,
)

__all__ = ["PlySource"]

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


def _ply_header(path: Path, data: bytes) -> tuple[str, list[_PlyElement], int, list[str], str]:
    """Parse the header; returns format, elements, body offset, the header's lines and
    their line ending ("\n", "\r\n", or "\r" for lines ended by a lone CR)."""
    if data.startswith(b"ply\n"):
        newline = "\n"
    elif data.startswith(b"ply\r\n"):
        newline = "\r\n"
    elif data.startswith(b"ply\r"):
        newline = "\r"
    else:
        raise error(path, "not a PLY file (the first line is not 'ply')", 1)
    cut = b"\r" if newline == "\r" else b"\n"
    elements: list[_PlyElement] = []
    header: list[str] = []
    fmt: str | None = None
    offset = 0
    number = 0
    while True:
        end = data.find(cut, offset)
        if end < 0:
            raise error(path, "file ends inside the header (no 'end_header')")
        raw = data[offset:end]
        offset = end + 1
        number += 1
        try:
            line = raw.decode("ascii").rstrip("\r")
        except UnicodeDecodeError:
            raise error(path, "the header holds bytes that are not text", number) from None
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
                raise error(path, f"unknown PLY format line '{shown(line)}'", number)
            fmt = tokens[1]
        elif key == "element":
            if len(tokens) != 3:
                raise error(path, "an element line needs a name and a count", number)
            elements.append(
                _PlyElement(tokens[1], parse_count(path, tokens[2], number, "element count"))
            )
        elif key == "property":
            if not elements:
                raise error(path, "a property before the first element", number)
            if len(tokens) == 5 and tokens[1] == "list":
                ctype, itype = _PLY_TYPES.get(tokens[2]), _PLY_TYPES.get(tokens[3])
                if ctype is None or itype is None:
                    raise error(path, f"unknown property type in '{shown(line)}'", number)
                if ctype[0] == "f":
                    raise error(path, "a list count must be an integer type", number)
                elements[-1].properties.append(_PlyProperty(tokens[4], itype, ctype, number - 1))
            elif len(tokens) == 3 and tokens[1] in _PLY_TYPES:
                elements[-1].properties.append(
                    _PlyProperty(tokens[2], _PLY_TYPES[tokens[1]], None, number - 1)
                )
            else:
                raise error(path, f"bad property line '{shown(line)}'", number)
        else:
            raise error(path, f"unknown header line '{shown(line)}'", number)
    if fmt is None:
        raise error(path, "the header has no 'format' line")
    return fmt, elements, offset, header, newline


def _ply_targets(
    path: Path, elements: list[_PlyElement]
) -> tuple[_PlyElement, _PlyElement | None, int | None]:
    vertex = next((e for e in elements if e.name == "vertex"), None)
    if vertex is None:
        raise error(path, "no 'vertex' element in the header")
    names = [p.name for p in vertex.properties]
    for axis in "xyz":
        if axis not in names:
            raise error(path, f"the vertex element has no '{axis}' property")
        if vertex.properties[names.index(axis)].count_type is not None:
            raise error(path, f"the vertex property '{axis}' is a list")
    face = next((e for e in elements if e.name == "face"), None)
    face_prop = None
    if face is not None:
        for j, prop in enumerate(face.properties):
            if prop.name in ("vertex_indices", "vertex_index") and prop.count_type is not None:
                face_prop = j
                break
        else:
            raise error(path, "the face element has no list property 'vertex_indices'")
        if face.properties[face_prop].type[0] == "f":
            raise error(path, "face indices must have an integer type")
    return vertex, face, face_prop


def _axis_slots(element: _PlyElement, vertex: _PlyElement) -> dict[int, int]:
    """Map property positions of the vertex element to coordinate axes (else empty)."""
    if element is not vertex:
        return {}
    names = [p.name for p in element.properties]
    return {names.index(axis): a for a, axis in enumerate("xyz")}


class PlySource(Source):
    """A PLY file's header and the place of every element's data, to write it back."""

    __slots__ = (
        "body",
        "data",
        "elements",
        "face",
        "face_prop",
        "first_lines",
        "fmt",
        "header",
        "newline",
        "path",
        "spans",
        "tokens",
        "vertex",
        "where",
    )

    extension = ".ply"
    index_base = 0

    def __init__(self, path, data, fmt, elements, header, newline, vertex, face, face_prop) -> None:
        self.path: Path = path
        self.data = data
        self.fmt = fmt
        self.elements: list[_PlyElement] = elements
        self.header: list[str] = header
        self.newline = newline
        self.vertex: _PlyElement = vertex
        self.face: _PlyElement = face
        self.face_prop: int = face_prop
        # ASCII only: the body's lines, its tokens and the 1-based line of each token.
        self.body: Text | None = None
        self.tokens: list[str] = []
        self.where: list[int] = []
        # ASCII files of one item a line, read without their tokens: each element's
        # first and end byte and its first line (None when the tokens were read).
        self.spans: list[tuple[int, int]] | None = None
        self.first_lines: list[int] = []

    @property
    def ply_format(self) -> str:  # type: ignore[override]
        return self.fmt

    @classmethod
    def read(cls, path: Path, data: bytes):
        fmt, elements, offset, header, newline = _ply_header(path, data)
        vertex, face, face_prop = _ply_targets(path, elements)
        source = cls(path, data, fmt, elements, header, newline, vertex, face, face_prop)
        if fmt == "ascii":
            try:
                read = _read_ply_lines(source, offset)
            except _NotLines:
                read = source._read_tokens(offset)
        else:
            endian = "<" if fmt == "binary_little_endian" else ">"
            read = _read_ply_binary(path, data, offset, endian, elements, vertex, face, face_prop)
        return (*read, source)

    def _read_tokens(self, offset: int):
        """Read the ASCII body token by token (and keep the tokens, for writing)."""
        self.body = Text(self.data[offset:])
        self.tokens, self.where = tokens_with_lines(self.body.read_lines(), len(self.header) + 1)
        return _read_ply_ascii(self.path, self, self.vertex, self.face, self.face_prop)

    @staticmethod
    def plain(verts: np.ndarray, table: FaceTable, ply_format: str | None) -> bytes:
        return _ply_bytes(verts, table, ply_format or "ascii")

    @property
    def has_normals(self) -> bool:
        return {"nx", "ny", "nz"} <= {p.name for p in self.vertex.properties}

    def carried(self) -> list[str]:
        out = []
        vertex, face = self.vertex, self.face
        vertex_extra = [p.name for p in vertex.properties if p.name not in ("x", "y", "z")]
        if vertex_extra:
            out.append(f"vertex properties {', '.join(vertex_extra)}")
        face_extra = [p.name for j, p in enumerate(face.properties) if j != self.face_prop]
        if face_extra:
            out.append(f"face properties {', '.join(face_extra)}")
        others = [e.name for e in self.elements if e is not vertex and e is not face]
        if others:
            out.append(f"elements {', '.join(others)}")
        if any(line.split()[:1] in (["comment"], ["obj_info"]) for line in self.header):
            out.append("comments")
        return out

    @property
    def positions_again(self) -> bool:  # type: ignore[override]
        return self.fmt != "ascii" and all(p.count_type is None for p in self.vertex.properties)

    def positions_as_read(self) -> np.ndarray:
        endian = "<" if self.fmt == "binary_little_endian" else ">"
        vertex = self.vertex
        return _vertex_positions(self.data, vertex.start, endian, vertex)

    def vertex_line(self, index: int) -> int | None:
        if self.spans is not None:
            return self.first_lines[self.elements.index(self.vertex)] + index
        vertex = self.vertex
        if self.fmt != "ascii" or any(p.count_type for p in vertex.properties):
            return None
        return self.where[vertex.start + index * len(vertex.properties)]

    def face_line(self, index: int) -> int | None:
        if self.spans is not None and self.face is not None:
            return self.first_lines[self.elements.index(self.face)] + index
        return None

    def payload(self, change: Change) -> bytes:
        out = io.BytesIO()
        self.write_to(change, out)
        return out.getvalue()

    def write_to(self, change: Change, handle: BinaryIO) -> None:
        if self.spans is not None and _lines_will_do(self, change):
            _write_ply_lines(self, change, handle)
            return
        if self.fmt != "ascii" and _binary_will_do(self, change):
            _write_ply_binary(self, change, handle)
            return
        if self.spans is not None:  # the general writer needs the tokens
            self.spans = None
            offset = _ply_header(self.path, self.data)[2]
            self._read_tokens(offset)
        handle.write(_ply_payload(self, change))


class _NotLines(Exception):
    """The ASCII body is not one item a line; it is read token by token."""


def _item_tokens(props: list[_PlyProperty], tokens: list[str]) -> None:
    """Check that the tokens of a line are one item of the properties (else _NotLines)."""
    pos = 0
    for prop in props:
        if prop.count_type is None:
            pos += 1
            continue
        if pos >= len(tokens) or not is_int(tokens[pos]) or int(tokens[pos]) < 0:
            raise _NotLines
        pos += 1 + int(tokens[pos])
    if pos != len(tokens):
        raise _NotLines


def _read_ply_lines(source: PlySource, offset: int):
    """Read an ASCII body that holds one item a line (the usual layout), without keeping
    its tokens; _NotLines for any other body, and for anything wrong with it (the token
    reader then says what)."""
    data, vertex, face, face_prop = source.data, source.vertex, source.face, source.face_prop
    lines = text_lines(data, offset)
    number = len(source.header)
    spans: list[tuple[int, int]] = []
    first_lines: list[int] = []
    xyz, corners, sizes = array("d"), array("q"), array("q")
    pos = offset
    for element in source.elements:
        props = element.properties
        start = pos
        first_lines.append(number + 1)
        scalar = all(p.count_type is None for p in props)
        if element is vertex:
            axes = [[p.name for p in props].index(a) for a in "xyz"]
        for _ in range(element.count):
            line = next(lines, "")
            number += 1
            pos += len(line)
            if "#" in line:
                raise _NotLines
            tokens = line.split()
            if not tokens:
                raise _NotLines
            if scalar:
                if len(tokens) != len(props):
                    raise _NotLines
            else:
                _item_tokens(props, tokens)
            if element is vertex:
                try:
                    if any("_" in tokens[a] for a in axes):
                        raise ValueError
                    xyz.extend([float(tokens[a]) for a in axes])
                except ValueError:
                    raise _NotLines from None
            elif element is face:
                at = 0
                for j, prop in enumerate(props):
                    if prop.count_type is None:
                        at += 1
                        continue
                    k = int(tokens[at])
                    if j == face_prop:
                        chunk = tokens[at + 1 : at + 1 + k]
                        if any("_" in t for t in chunk) or not all(map(is_int, chunk)):
                            raise _NotLines
                        try:
                            corners.extend(map(int, chunk))
                        except OverflowError:
                            raise _NotLines from None
                        sizes.append(k)
                    at += 1 + k
        spans.append((start, pos))
    if any(line.strip() for line in lines):
        raise _NotLines  # data after the last element
    source.spans, source.first_lines = spans, first_lines
    vertices = np.frombuffer(xyz, dtype=np.float64).reshape(-1, 3)
    faces: list[list[int]] | FaceTable = []
    if face is not None:
        faces = table_from_flat(
            np.frombuffer(corners, dtype=np.int64), np.frombuffer(sizes, dtype=np.int64)
        )
    return vertices, faces, None


def _lines_will_do(source: PlySource, change: Change) -> bool:
    """True when the copy is the body's lines with new coordinates: an ASCII copy of the
    same faces, float coordinates, and normals kept (or none)."""
    names = {p.name: p for p in source.vertex.properties}
    return (
        (change.ply_format or source.fmt) == "ascii"
        and not change.changed
        and all(names[a].type[0] == "f" for a in "xyz")
        and (change.normals == "keep" or not source.has_normals)
    )


def _binary_will_do(source: PlySource, change: Change) -> bool:
    """True when the copy is the file's bytes with new coordinates: a copy in the same
    binary layout of the same faces, float coordinates in a vertex element of scalar
    properties, and normals kept (or none)."""
    props = source.vertex.properties
    names = {p.name: p for p in props}
    return (
        (change.ply_format or source.fmt) == source.fmt
        and not change.changed
        and all(p.count_type is None for p in props)
        and len(names) == len(props)
        and all(names[a].type[0] == "f" for a in "xyz")
        and (change.normals == "keep" or not source.has_normals)
    )


def _write_ply_binary(source: PlySource, change: Change, handle: BinaryIO) -> None:
    """Write a binary copy: the vertex element with its new coordinates (in their own
    type), every other byte as it was."""
    data, newline = source.data, source.newline
    header = []
    for line in source.header:
        tokens = line.split()
        if tokens[:1] == ["format"]:
            line = f"format {source.fmt} {tokens[2] if len(tokens) > 2 else '1.0'}"
        header.append(line)
    handle.write((newline.join(header) + newline).encode("latin-1"))
    view = memoryview(data)
    vertex, moved = source.vertex, change.moved
    endian = "<" if source.fmt == "binary_little_endian" else ">"
    for element in source.elements:
        if element is not vertex or not moved.any():
            handle.write(view[element.start : element.end])
            continue
        props = element.properties
        dtype = np.dtype([(p.name, endian + p.type) for p in props])
        table = np.frombuffer(data, dtype=dtype, count=element.count, offset=element.start)
        table = table.copy()
        for axis, name in enumerate("xyz"):
            rows = np.flatnonzero(moved[:, axis])
            table[name][rows] = change.vertices[rows, axis]
        handle.write(table.view(np.uint8))


def _write_ply_lines(source: PlySource, change: Change, handle: BinaryIO) -> None:
    """Write an ASCII copy a line at a time: the vertex lines with their new coordinates
    (each written again with its values one space apart), every other line as it was."""
    data, newline = source.data, source.newline
    header = []
    for line in source.header:
        tokens = line.split()
        if tokens[:1] == ["format"]:
            line = f"format ascii {tokens[2] if len(tokens) > 2 else '1.0'}"
        header.append(line)
    handle.write((newline.join(header) + newline).encode("latin-1"))
    moved = change.moved
    axes = [[p.name for p in source.vertex.properties].index(a) for a in "xyz"]
    for element, (start, end) in zip(source.elements, source.spans):
        if element is not source.vertex or not moved.any():
            handle.write(data[start:end])
            if end > start and data[end - 1 : end] not in (b"\n", b"\r"):
                handle.write(newline.encode("latin-1"))
            continue
        lines = text_lines(data, start)
        pieces: list[str] = []
        for block in range(0, element.count, 4096):
            rows = slice(block, min(block + 4096, element.count))
            for flags, values in zip(moved[rows].tolist(), change.vertices[rows].tolist()):
                tokens = next(lines).split()
                for axis in range(3):
                    if flags[axis]:
                        tokens[axes[axis]] = repr(values[axis])
                pieces.append(" ".join(tokens))
            handle.write((newline.join(pieces) + newline).encode("latin-1"))
            pieces.clear()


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
                raise error(path, f"file ends early inside element '{element.name}'")
            if element is vertex:
                table = parse_floats(path, tokens, where, pos, size).reshape(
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
                    raise error(
                        path, f"file ends early inside element '{element.name}' item {item}"
                    )
                if prop.count_type is None:
                    if j in axes:
                        try:
                            coords[-1][axes[j]] = to_float(tokens[pos])
                        except ValueError:
                            raise error(
                                path, f"bad vertex coordinate '{shown(tokens[pos])}'", where[pos]
                            ) from None
                    pos += 1
                    continue
                k = parse_count(path, tokens[pos], where[pos], "list length")
                if pos + k >= total:
                    raise error(
                        path, f"file ends early inside element '{element.name}' item {item}"
                    )
                if element is face and j == face_prop:
                    chunk = tokens[pos + 1 : pos + 1 + k]
                    faces.append(parse_indices(path, chunk, where[pos]))
                    face_lines.append(where[pos])
                pos += 1 + k
        element.end = pos
        if axes:
            vertices = np.array(coords, dtype=np.float64).reshape(-1, 3)
    if pos < total:
        raise error(
            path, f"unexpected data after the last element ('{shown(tokens[pos])}')", where[pos]
        )
    return vertices, faces, face_lines


def _read_ply_binary(path, data, offset, endian, elements, vertex, face, face_prop):
    vertices = np.empty((0, 3))
    faces: list[list[int]] | FaceTable = []
    size = len(data)
    for element in elements:
        element.start = offset
        props = element.properties
        if all(p.count_type is None for p in props):
            dtype = np.dtype([(f"p{j}", endian + p.type) for j, p in enumerate(props)])
            nbytes = dtype.itemsize * element.count
            if offset + nbytes > size:
                raise error(path, f"file ends early inside element '{element.name}'")
            if element is vertex:
                vertices = _vertex_positions(data, offset, endian, element)
            offset += nbytes
            element.end = offset
            continue
        uniform = _ply_uniform_lists(data, offset, endian, element)
        if uniform is not None:
            rows, nbytes = uniform
            if element is face:
                # A table, not lists: for a big mesh the lists take many times the file.
                corners = rows.astype(np.int64)
                sizes = np.full(element.count, corners.shape[1], dtype=np.int64)
                faces = table_from_flat(corners.reshape(-1), sizes)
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
                        raise error(path, f"negative list length in element '{element.name}'")
                    offset += struct.calcsize(count_code)
                    values = struct.unpack_from(f"{endian}{k}{code[1]}", data, offset)
                    offset += k * struct.calcsize(code)
                    if element is face and j == face_prop:
                        faces.append(list(values))
        except struct.error:
            raise error(path, f"file ends early inside element '{element.name}'") from None
        if offset > size:
            raise error(path, f"file ends early inside element '{element.name}'")
        element.end = offset
        if axes:
            vertices = np.array(coords, dtype=np.float64).reshape(-1, 3)
    if offset != size:
        raise error(
            path,
            f"{counted(size - offset, 'byte', 'bytes')} of unexpected data after the last element",
        )
    return vertices, faces, None


def _vertex_positions(data: bytes, offset: int, endian: str, vertex: _PlyElement) -> np.ndarray:
    """x, y, z of a binary vertex element of scalar properties, as float64."""
    props = vertex.properties
    dtype = np.dtype([(f"p{j}", endian + p.type) for j, p in enumerate(props)])
    table = np.frombuffer(data, dtype=dtype, count=vertex.count, offset=offset)
    names = [p.name for p in props]
    return np.stack([table[f"p{names.index(a)}"].astype(np.float64) for a in "xyz"], axis=1)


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


# PLY: elements decoded into columns, changed, and encoded again.


class _Column:
    """The values of one property over all items of an element.

    A scalar property holds a NumPy array, a list property a list of arrays (one per
    item). ``texts`` holds the values as an ASCII file writes them: as read from an
    ASCII source, as set when changed, or None to format them from the values.
    """

    __slots__ = ("path", "prop", "retyped", "texts", "type", "values")

    def __init__(self, prop: _PlyProperty, path: Path) -> None:
        self.prop = prop
        self.type = prop.type
        self.path = path
        self.values: np.ndarray | list[np.ndarray] | None = None
        self.texts: list | None = None
        self.retyped = False

    def get_values(self):
        if self.values is None:
            if self.prop.count_type is None:
                self.values = self._parse(self.texts)
            else:
                self.values = [self._parse(item) for item in self.texts]
        return self.values

    def get_texts(self) -> list:
        if self.texts is None:
            if self.prop.count_type is None:
                self.texts = _format(self.values, self.type)
            else:
                self.texts = [_format(item, self.type) for item in self.values]
        return self.texts

    def _parse(self, texts: list[str]) -> np.ndarray:
        dtype = np.dtype(self.type)
        try:
            if dtype.kind == "f":
                return np.array(texts, dtype=np.float64).astype(dtype)
            values = np.array([_integer(t) for t in texts], dtype=np.int64)
        except ValueError:
            bad = next(t for t in texts if not is_float(t))
            raise error(
                self.path, f"bad value '{bad}' of the property '{self.prop.name}'"
            ) from None
        info = np.iinfo(dtype)
        if values.size and (values.min() < info.min or values.max() > info.max):
            raise error(
                self.path, f"a value of the property '{self.prop.name}' does not fit its type"
            )
        return values.astype(dtype)

    def set_rows(self, rows: np.ndarray, new: np.ndarray, ascii_out: bool) -> None:
        """Give the entries ``rows`` the float values ``new`` (an integer type becomes double)."""
        values = self.get_values()
        if np.dtype(self.type).kind != "f":
            self.type, self.retyped = "f8", True
        texts = list(self.get_texts()) if ascii_out else None
        values = np.array(values, dtype=self.type)
        values[rows] = new
        self.values = values
        if texts is not None:
            for r, v in zip(rows.tolist(), new.tolist()):
                texts[r] = repr(v)
        self.texts = texts


def _integer(text: str) -> int:
    try:
        return to_int(text)
    except ValueError:
        value = to_float(text)
        if not value.is_integer():
            raise
        return int(value)


def _format(values, type_: str) -> list[str]:
    if type_ == "f4":
        return [str(v) for v in np.asarray(values, dtype=np.float32)]  # shortest float32
    if type_ == "f8":
        return [repr(v) for v in np.asarray(values, dtype=np.float64).tolist()]
    return [str(v) for v in np.asarray(values).tolist()]


def _columns(data: PlySource, element: _PlyElement) -> list[_Column]:
    cols = [_Column(p, data.path) for p in element.properties]
    if data.fmt == "ascii":
        tokens = data.tokens[element.start : element.end]
        if all(c.prop.count_type is None for c in cols):
            for j, c in enumerate(cols):
                c.texts = tokens[j :: len(cols)]
            return cols
        for c in cols:
            c.texts = []
        pos = 0
        for _ in range(element.count):
            for c in cols:
                if c.prop.count_type is None:
                    c.texts.append(tokens[pos])
                    pos += 1
                else:
                    k = int(tokens[pos])
                    c.texts.append(tokens[pos + 1 : pos + 1 + k])
                    pos += 1 + k
        return cols
    endian = "<" if data.fmt == "binary_little_endian" else ">"
    blob, offset, count = data.data, element.start, element.count
    if all(c.prop.count_type is None for c in cols):
        dtype = np.dtype([(f"p{j}", endian + c.type) for j, c in enumerate(cols)])
        table = np.frombuffer(blob, dtype=dtype, count=count, offset=offset)
        for j, c in enumerate(cols):
            c.values = table[f"p{j}"].astype(c.type)
        return cols
    uniform = _ply_uniform_lists(blob, offset, endian, element)
    if uniform is not None:
        cols[0].values = list(uniform[0].astype(cols[0].type))
        return cols
    for c in cols:
        c.values = []
    for _ in range(count):
        for c in cols:
            code = endian + _STRUCT_CODES[c.type]
            if c.prop.count_type is None:
                c.values.append(struct.unpack_from(code, blob, offset)[0])
                offset += struct.calcsize(code)
                continue
            count_code = endian + _STRUCT_CODES[c.prop.count_type]
            (k,) = struct.unpack_from(count_code, blob, offset)
            offset += struct.calcsize(count_code)
            item = np.frombuffer(blob, dtype=code[0] + c.type, count=k, offset=offset)
            c.values.append(item.astype(c.type))
            offset += k * item.itemsize
    for c in cols:
        if c.prop.count_type is None:
            c.values = np.array(c.values, dtype=c.type)
    return cols


def _ascii_bytes(cols: list[_Column], count: int, newline: str) -> bytes:
    parts = []
    for c in cols:
        texts = c.get_texts()
        if c.prop.count_type is not None:
            texts = [" ".join([str(len(item)), *item]) for item in texts]
        parts.append(texts)
    lines = [" ".join(row) for row in zip(*parts)] if parts else [""] * count
    return "".join(line + newline for line in lines).encode("latin-1")


def _binary_bytes(cols: list[_Column], count: int, endian: str, path: Path) -> bytes:
    if all(c.prop.count_type is None for c in cols):
        table = np.empty(count, dtype=[(f"p{j}", endian + c.type) for j, c in enumerate(cols)])
        for j, c in enumerate(cols):
            table[f"p{j}"] = c.get_values()
        return table.tobytes()
    values = [c.get_values() for c in cols]
    for c, column in zip(cols, values):
        if c.prop.count_type is not None:
            longest = max((len(item) for item in column), default=0)
            if longest > np.iinfo(np.dtype(c.prop.count_type)).max:
                raise error(
                    path, f"a list of {longest} entries does not fit the count type of "
                    f"the property '{c.prop.name}'"
                )  # fmt: skip
    if len(cols) == 1 and count and len({len(item) for item in values[0]}) == 1:
        c, k = cols[0], len(values[0][0])
        row = np.dtype([("n", endian + c.prop.count_type), ("v", endian + c.type, (k,))])
        table = np.empty(count, dtype=row)
        table["n"] = k
        table["v"] = np.asarray(values[0])
        return table.tobytes()
    parts = []
    for i in range(count):
        for c, column in zip(cols, values):
            code = endian + _STRUCT_CODES[c.type]
            if c.prop.count_type is None:
                parts.append(struct.pack(code, column[i]))
            else:
                item = column[i]
                parts.append(struct.pack(endian + _STRUCT_CODES[c.prop.count_type], len(item)))
                parts.append(np.asarray(item, dtype=endian + c.type).tobytes())
    return b"".join(parts)


def _ascii_verbatim(data: PlySource, element: _PlyElement, newline: str) -> bytes | None:
    """The lines of an ASCII element as they stand, if no other element shares them."""
    a, b = element.start, element.end
    if a == b:
        return b""
    where, skip = data.where, len(data.header) + 1
    first, last = where[a], where[b - 1]
    if (a > 0 and where[a - 1] == first) or (b < len(where) and where[b] == last):
        return None
    body = data.body
    out = []
    for li in range(first - skip, last - skip + 1):
        line, end = body.lines[li], body.ends[li]
        out.append(line + end if end else line.rstrip("\r") + newline)
    return "".join(out).encode("latin-1")


def _ply_payload(data: PlySource, change: Change) -> bytes:
    verts, table, faces, changed = change.vertices, change.table, change.faces, change.changed
    moved, face_moved, normals = change.moved, change.face_moved, change.normals
    notes = change.notes
    out_fmt = change.ply_format or data.fmt
    ascii_out = out_fmt == "ascii"
    vertex, face = data.vertex, data.face
    modified: dict[int, list[_Column]] = {}

    cols = _columns(data, vertex)
    by_name = {c.prop.name: c for c in cols}
    touched = False
    for axis, name in enumerate("xyz"):
        rows = np.flatnonzero(moved[:, axis])
        if rows.size:
            by_name[name].set_rows(rows, verts[rows, axis], ascii_out)
            touched = True
    normal_cols = [by_name.get(name) for name in ("nx", "ny", "nz")]
    if all(c is not None for c in normal_cols):
        if normals == "drop":
            cols = [c for c in cols if c.prop.name not in ("nx", "ny", "nz")]
            touched = True
            notes.append(
                "dropped the vertex normals (nx, ny, nz) of "
                f"{counted(vertex.count, 'vertex', 'vertices')}"
            )
        elif normals == "recompute" and face_moved.any():
            touched |= _recompute_ply_normals(verts, table, face_moved, normal_cols, ascii_out)
    if touched:
        modified[id(vertex)] = cols

    if changed:
        fcols = _columns(data, face)
        column = fcols[data.face_prop]
        values = list(column.get_values())
        texts = list(column.texts) if column.texts is not None else None
        for f in changed:
            values[f] = np.array(faces[f], dtype=column.type)
            if texts is not None:
                texts[f] = [str(v) for v in faces[f]]
        column.values, column.texts = values, texts
        modified[id(face)] = fcols

    kept_columns = {id(c.prop) for c in cols}
    header = []
    for i, line in enumerate(data.header):
        tokens = line.split()
        if tokens[:1] == ["format"]:
            version = tokens[2] if len(tokens) > 2 else "1.0"
            line = f"format {out_fmt} {version}"
        else:
            prop = next((p for p in vertex.properties if p.line == i), None)
            if prop is not None and id(prop) not in kept_columns:
                continue
            retyped = next((c for c in cols if c.prop is prop and c.retyped), None)
            if retyped is not None:
                line = f"property double {prop.name}"
        header.append(line)
    newline = data.newline
    parts = [(newline.join(header) + newline).encode("latin-1")]
    endian = "<" if out_fmt == "binary_little_endian" else ">"
    for element in data.elements:
        element_cols = modified.get(id(element))
        if element_cols is None and out_fmt == data.fmt:
            if ascii_out:
                kept = _ascii_verbatim(data, element, newline)
                if kept is not None:
                    parts.append(kept)
                    continue
            else:
                parts.append(data.data[element.start : element.end])
                continue
        if element_cols is None:
            element_cols = _columns(data, element)
        if ascii_out:
            parts.append(_ascii_bytes(element_cols, element.count, newline))
        else:
            parts.append(_binary_bytes(element_cols, element.count, endian, data.path))
    return b"".join(parts)


def _recompute_ply_normals(
    verts: np.ndarray,
    table: FaceTable,
    face_moved: np.ndarray,
    cols: list[_Column],
    ascii_out: bool,
) -> bool:
    n = len(verts)
    need = np.zeros(n, dtype=bool)
    sums = np.zeros((n, 3))
    areas = vector_areas(verts, table)
    for k, where, corners in table.groups:
        flat = corners.ravel()
        np.logical_or.at(need, flat, np.repeat(face_moved[where], k))
        np.add.at(sums, flat, np.repeat(areas[where], k, axis=0))
    wanted = np.flatnonzero(need)
    if not wanted.size:
        return False
    old = np.stack([np.asarray(c.get_values(), dtype=np.float64)[wanted] for c in cols], axis=1)
    rows, new = unit_normals(sums[wanted], old)
    if not rows.size:
        return False
    for axis, c in enumerate(cols):
        c.set_rows(wanted[rows], new[:, axis], ascii_out)
    return True


def _ply_bytes(verts: np.ndarray, table: FaceTable, ply_format: str) -> bytes:
    faces = table.as_lists()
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
        lines = [header, *coords(verts)]
        lines += [f"{len(face)} " + " ".join(map(str, face)) for face in faces]
        return ("\n".join(lines) + "\n").encode("ascii")
    endian = "<" if ply_format == "binary_little_endian" else ">"
    parts = [(header + "\n").encode("ascii"), verts.astype(endian + "f8").tobytes()]
    count_code = endian + ("B" if count_type == "uchar" else "i")
    for face in faces:
        parts.append(struct.pack(count_code, len(face)))
        parts.append(np.asarray(face, dtype=endian + "i4").tobytes())
    return b"".join(parts)
