"""Writing new positions into a copy of the mesh file they came from.

Text files (OBJ, OFF) are patched in place: only the numbers that change are replaced,
so every other byte of the file (other statements, comments, blank lines, line
endings, spacing) stays as it was. PLY files are re-encoded element by element from
the header they had; an element that does not change is copied as it was.
"""

from __future__ import annotations

import re
import struct
from pathlib import Path
from typing import Callable

import numpy as np

from .meshfile import (
    _STRUCT_CODES,
    MeshFile,
    _error,
    _ObjSource,
    _OffSource,
    _ply_uniform_lists,
    _PlyElement,
    _PlyProperty,
    _PlySource,
    _Text,
)
from .planarity import FaceTable

_TOKEN = re.compile(r"\S+")

# (line, start, end, text) of one token of a text file, line 0-based.
Token = tuple[int, int, int, str]
Edit = Callable[[int, int, int, str], None]

_OBJ_KINDS = {
    "vt": "texture coordinates (vt)",
    "vn": "normals (vn)",
    "vp": "parameter-space vertices (vp)",
    "g": "groups (g)",
    "o": "objects (o)",
    "s": "smoothing groups (s)",
    "mtllib": "material libraries (mtllib)",
    "usemtl": "materials (usemtl)",
    "l": "lines (l)",
    "p": "points (p)",
    "#": "comments",
}


def has_normals(mesh: MeshFile) -> bool:
    source = mesh._source
    if isinstance(source, _ObjSource):
        return bool(source.vn_spans)
    if isinstance(source, _PlySource):
        names = {p.name for p in source.vertex.properties}
        return {"nx", "ny", "nz"} <= names
    return False


def carried(mesh: MeshFile) -> list[str]:
    source = mesh._source
    out: list[str] = []
    if isinstance(source, _ObjSource):
        for key, count in source.keys.items():
            if count:
                out.append(_OBJ_KINDS.get(key, f"'{key}' statements"))
        if source.v_extras:
            out.append("values after x y z on v lines")
    elif isinstance(source, _OffSource):
        if source.comments:
            out.append("comments")
        if source.face_extras:
            out.append("face colours")
    else:
        vertex_extra = [p.name for p in source.vertex.properties if p.name not in ("x", "y", "z")]
        if vertex_extra:
            out.append(f"vertex properties {', '.join(vertex_extra)}")
        face_extra = [p.name for j, p in enumerate(source.face.properties) if j != source.face_prop]
        if face_extra:
            out.append(f"face properties {', '.join(face_extra)}")
        others = [
            e.name for e in source.elements if e is not source.vertex and e is not source.face
        ]
        if others:
            out.append(f"elements {', '.join(others)}")
        if any(line.split()[:1] in (["comment"], ["obj_info"]) for line in source.header):
            out.append("comments")
    return out


def vertex_line(mesh: MeshFile, index: int) -> int | None:
    source = mesh._source
    if isinstance(source, _ObjSource):
        return source.v_spans[index][0] + 1
    if isinstance(source, _OffSource):
        return source.where[source.vertex_start + 3 * index]
    vertex = source.vertex
    if source.fmt != "ascii" or any(p.count_type for p in vertex.properties):
        return None
    return source.where[vertex.start + index * len(vertex.properties)]


def payload_with_source(
    path: Path,
    fmt: str,
    src: MeshFile,
    verts: np.ndarray,
    table: FaceTable,
    normals: str,
    ply_format: str | None,
) -> tuple[bytes | None, list[str]]:
    """The bytes of ``src`` with new positions (None: write plainly), and notes for the user."""
    notes: list[str] = []
    n0 = len(src.vertices)
    if len(verts) != n0:
        raise ValueError(
            f"{path}: the source {src.path} has {n0} vertices, got {len(verts)}; a source "
            "carries its data over only to the same vertices"
        )
    if fmt != src.format:
        what = carried(src)
        if what:
            notes.append(
                f"holds positions and faces only: the {', '.join(what)} of {src.path} "
                f"cannot be carried from {src.format[1:].upper()} into {fmt[1:].upper()}"
            )
        return None, notes
    faces = table.as_lists()
    old_faces = src._read_faces
    if len(faces) != len(old_faces):
        raise ValueError(
            f"{path}: the source {src.path} has {len(old_faces)} faces, got {len(faces)}; a "
            "source carries its data over only to as many faces"
        )
    changed = [f for f, (new, old) in enumerate(zip(faces, old_faces)) if new != old]
    new_bits = np.ascontiguousarray(verts).view(np.uint64)
    moved = new_bits != src._read_vertices.view(np.uint64)
    face_moved = _faces_touching(moved.any(axis=1), table)
    face_moved[changed] = True
    source = src._source
    if isinstance(source, _ObjSource):
        payload = _obj_payload(src, source, verts, table, faces, changed, moved, face_moved,
                               normals, notes)  # fmt: skip
    elif isinstance(source, _OffSource):
        payload = _off_payload(src, source, verts, faces, changed, moved)
    else:
        payload = _ply_payload(src, source, verts, table, faces, changed, moved, face_moved,
                               normals, ply_format, notes)  # fmt: skip
    return payload, notes


def _faces_touching(vertex_mask: np.ndarray, table: FaceTable) -> np.ndarray:
    out = np.zeros(table.count, dtype=bool)
    for _, where, corners in table.groups:
        out[where] = vertex_mask[corners].any(axis=1)
    return out


def _vector_areas(verts: np.ndarray, table: FaceTable) -> np.ndarray:
    """Each face's vector area: its normal scaled by its area (for a non-planar face too)."""
    out = np.zeros((table.count, 3))
    with np.errstate(all="ignore"):
        for _, where, corners in table.groups:
            p = verts[corners]
            d = p[:, 1:] - p[:, :1]  # corners relative to the first, for precision
            out[where] = 0.5 * np.cross(d[:, :-1], d[:, 1:]).sum(axis=1)
    return out


def _unit_normals(sums: np.ndarray, old: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Rows of ``sums`` that can be normalised, normalised and turned to the side of ``old``."""
    length = np.linalg.norm(sums, axis=1)
    ok = np.isfinite(length) & (length > 0)
    new = sums[ok] / length[ok, None]
    flip = np.einsum("ij,ij->i", new, old[ok]) < 0
    new[flip] *= -1.0
    return np.flatnonzero(ok), new


# ---------------------------------------------------------------------------------------
# Text files: tokens located by line and column, replaced in place.


def _read_lines(text: _Text) -> list[str]:
    """The lines as the readers saw them (a CR at the end of the file removed)."""
    return [line[:-1] if line.endswith("\r") else line for line in text.lines]


def _statement_tokens(lines: list[str], first: int, last: int) -> list[Token]:
    """Tokens of an OBJ statement over its lines; a backslash continues a line."""
    out: list[Token] = []
    for li in range(first, last + 1):
        raw = lines[li]
        if li < last:
            raw = raw[:-1]  # the continuation backslash
        cut = raw.find("#")
        if cut >= 0:
            raw = raw[:cut]
        out.extend((li, m.start(), m.end(), m.group()) for m in _TOKEN.finditer(raw))
        if cut >= 0:
            break  # the comment runs on over the continued lines
    return out


class _Edits:
    """Replacements of spans of lines, applied all at once when the file is joined."""

    def __init__(self, text: _Text) -> None:
        self.text = text
        self.spans: dict[int, list[tuple[int, int, str]]] = {}
        self.deleted: set[int] = set()

    def __call__(self, line: int, start: int, end: int, new: str) -> None:
        self.spans.setdefault(line, []).append((start, end, new))

    def replace_tokens(self, lines: list[str], tokens: list[Token], new: list[str]) -> None:
        """Put the texts ``new`` in place of ``tokens``; extra ones join the last, missing
        ones are removed with the space before them."""
        m, k = len(tokens), len(new)
        for i in range(min(m, k)):
            text = " ".join(new[i:]) if i == m - 1 and k > m else new[i]
            if text != tokens[i][3]:
                li, s, e, _ = tokens[i]
                self(li, s, e, text)
        for li, s, e, _ in tokens[k:]:
            line = lines[li]
            while s > 0 and line[s - 1].isspace():
                s -= 1
            self(li, s, e, "")

    def join(self) -> bytes:
        text = self.text
        out = [text.prefix]
        for li, (line, end) in enumerate(zip(text.lines, text.ends)):
            if li in self.deleted:
                continue
            for s, e, new in sorted(self.spans.get(li, ()), reverse=True):
                line = line[:s] + new + line[e:]
            out.append(line)
            out.append(end)
        return "".join(out).encode("latin-1")


def _coordinate_edits(
    moved: np.ndarray, verts: np.ndarray, locate: Callable[[int, int], Token], edit: Edit
) -> None:
    rows = np.flatnonzero(moved.any(axis=1))
    for i, values, flags in zip(rows.tolist(), verts[rows].tolist(), moved[rows].tolist()):
        for axis in range(3):
            if flags[axis]:
                li, s, e, _ = locate(i, axis)
                edit(li, s, e, repr(values[axis]))


def _obj_payload(
    src: MeshFile,
    data: _ObjSource,
    verts: np.ndarray,
    table: FaceTable,
    faces: list[list[int]],
    changed: list[int],
    moved: np.ndarray,
    face_moved: np.ndarray,
    normals: str,
    notes: list[str],
) -> bytes:
    lines = _read_lines(data.text)
    edits = _Edits(data.text)
    statement: dict[int, list[Token]] = {}

    def locate(i: int, axis: int) -> Token:
        if i not in statement:
            statement[i] = _statement_tokens(lines, *data.v_spans[i])
        return statement[i][1 + axis]

    _coordinate_edits(moved, verts, locate, edits)

    has_vn = bool(data.vn_spans)
    if not changed and not (has_vn and (normals == "drop" or face_moved.any())):
        return edits.join()
    face_tokens = [_statement_tokens(lines, a, b)[1:] for a, b in data.f_spans]
    entries = [[t[3] for t in tokens] for tokens in face_tokens]
    rewrite = set(changed)
    bare = 0
    for f in changed:
        # A corner keeps the texture and normal references its vertex had in this face.
        tails: dict[int, str] = {}
        for v, entry in zip(src._read_faces[f], entries[f]):
            cut = entry.find("/")
            tails.setdefault(v, entry[cut:] if cut >= 0 else "")
        if all(v in tails for v in faces[f]):
            entries[f] = [f"{v + 1}{tails[v]}" for v in faces[f]]
        else:
            bare += any(tails.values())
            entries[f] = [str(v + 1) for v in faces[f]]
    if bare:
        notes.append(
            f"{bare} faces got corners that were not theirs and lost their texture and "
            "normal references"
        )
    if has_vn and normals == "drop":
        for a, b in data.vn_spans:
            edits.deleted.update(range(a, b + 1))
        for f, face_entries in enumerate(entries):
            stripped = [_without_normal(e) for e in face_entries]
            if stripped != face_entries:
                entries[f] = stripped
                rewrite.add(f)
        notes.append(
            f"dropped the {len(data.vn_spans)} vertex normals (vn lines and the normal "
            "references of the faces)"
        )
    elif has_vn and normals == "recompute":
        _recompute_obj_normals(data, lines, verts, table, entries, face_moved, edits)
    for f in sorted(rewrite):
        edits.replace_tokens(lines, face_tokens[f], entries[f])
    return edits.join()


def _without_normal(entry: str) -> str:
    parts = entry.split("/")
    if len(parts) < 3:
        return entry
    return parts[0] if parts[1] == "" else f"{parts[0]}/{parts[1]}"


def _recompute_obj_normals(
    data: _ObjSource,
    lines: list[str],
    verts: np.ndarray,
    table: FaceTable,
    entries: list[list[str]],
    face_moved: np.ndarray,
    edits: _Edits,
) -> None:
    count = len(data.vn_spans)
    pairs: set[tuple[int, int]] = set()  # (face, normal): each face counts once per normal
    for f, face_entries in enumerate(entries):
        base = data.f_vn_base[f]
        for entry in face_entries:
            parts = entry.split("/")
            if len(parts) < 3 or not parts[2]:
                continue
            try:
                k = int(parts[2])
            except ValueError:
                continue
            j = k - 1 if k > 0 else base + k
            if k != 0 and 0 <= j < count:
                pairs.add((f, j))
    if not pairs:
        return
    pair = np.array(sorted(pairs), dtype=np.int64)
    face_of, normal_of = pair[:, 0], pair[:, 1]
    need = np.zeros(count, dtype=bool)
    np.logical_or.at(need, normal_of, face_moved[face_of])
    if not need.any():
        return
    sums = np.zeros((count, 3))
    np.add.at(sums, normal_of, _vector_areas(verts, table)[face_of])
    wanted = np.flatnonzero(need)
    old = np.zeros((len(wanted), 3))
    tokens: list[list[Token] | None] = []
    for row, j in enumerate(wanted.tolist()):
        found = _statement_tokens(lines, *data.vn_spans[j])
        try:
            old[row] = [float(t[3]) for t in found[1:4]]
        except ValueError:
            found = []
        tokens.append(found if len(found) >= 4 else None)
    rows, new = _unit_normals(sums[wanted], old)
    for row, value in zip(rows.tolist(), new.tolist()):
        found = tokens[row]
        if found is None:
            continue
        for axis in range(3):
            li, s, e, _ = found[1 + axis]
            edits(li, s, e, repr(value[axis]))


def _off_payload(
    src: MeshFile,
    data: _OffSource,
    verts: np.ndarray,
    faces: list[list[int]],
    changed: list[int],
    moved: np.ndarray,
) -> bytes:
    lines = _read_lines(data.text)
    edits = _Edits(data.text)
    where = np.asarray(data.where)
    spans: dict[int, list[tuple[int, int]]] = {}

    def token(g: int) -> Token:
        number = int(where[g])
        li = number - 1
        if li not in spans:
            first = int(np.searchsorted(where, number))
            found = [m.span() for m in _TOKEN.finditer(lines[li].split("#", 1)[0])]
            spans[li] = [(first, *span) for span in found]
        first, s, e = spans[li][g - spans[li][0][0]]
        return li, s, e, data.tokens[g]

    _coordinate_edits(moved, verts, lambda i, a: token(data.vertex_start + 3 * i + a), edits)
    for f in changed:
        g0 = data.face_starts[f]
        old = [token(g) for g in range(g0, g0 + 1 + len(src._read_faces[f]))]
        edits.replace_tokens(lines, old, [str(len(faces[f])), *map(str, faces[f])])
    return edits.join()


# ---------------------------------------------------------------------------------------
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
            bad = next(t for t in texts if not _is_number(t))
            raise _error(
                self.path, f"bad value '{bad}' of the property '{self.prop.name}'"
            ) from None
        info = np.iinfo(dtype)
        if values.size and (values.min() < info.min or values.max() > info.max):
            raise _error(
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
        return int(text)
    except ValueError:
        value = float(text)
        if not value.is_integer():
            raise
        return int(value)


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _format(values, type_: str) -> list[str]:
    if type_ == "f4":
        return [str(v) for v in np.asarray(values, dtype=np.float32)]  # shortest float32
    if type_ == "f8":
        return [repr(v) for v in np.asarray(values, dtype=np.float64).tolist()]
    return [str(v) for v in np.asarray(values).tolist()]


def _columns(src: MeshFile, data: _PlySource, element: _PlyElement) -> list[_Column]:
    cols = [_Column(p, src.path) for p in element.properties]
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
                raise _error(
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


def _ascii_verbatim(data: _PlySource, element: _PlyElement, newline: str) -> bytes | None:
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


def _ply_payload(
    src: MeshFile,
    data: _PlySource,
    verts: np.ndarray,
    table: FaceTable,
    faces: list[list[int]],
    changed: list[int],
    moved: np.ndarray,
    face_moved: np.ndarray,
    normals: str,
    ply_format: str | None,
    notes: list[str],
) -> bytes:
    out_fmt = ply_format or data.fmt
    ascii_out = out_fmt == "ascii"
    vertex, face = data.vertex, data.face
    modified: dict[int, list[_Column]] = {}

    cols = _columns(src, data, vertex)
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
            notes.append(f"dropped the vertex normals (nx, ny, nz) of {vertex.count} vertices")
        elif normals == "recompute" and face_moved.any():
            touched |= _recompute_ply_normals(verts, table, face_moved, normal_cols, ascii_out)
    if touched:
        modified[id(vertex)] = cols

    if changed:
        fcols = _columns(src, data, face)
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
            element_cols = _columns(src, data, element)
        if ascii_out:
            parts.append(_ascii_bytes(element_cols, element.count, newline))
        else:
            parts.append(_binary_bytes(element_cols, element.count, endian, src.path))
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
    areas = _vector_areas(verts, table)
    for k, where, corners in table.groups:
        flat = corners.ravel()
        np.logical_or.at(need, flat, np.repeat(face_moved[where], k))
        np.add.at(sums, flat, np.repeat(areas[where], k, axis=0))
    wanted = np.flatnonzero(need)
    if not wanted.size:
        return False
    old = np.stack([np.asarray(c.get_values(), dtype=np.float64)[wanted] for c in cols], axis=1)
    rows, new = _unit_normals(sums[wanted], old)
    if not rows.size:
        return False
    for axis, c in enumerate(cols):
        c.set_rows(wanted[rows], new[:, axis], ascii_out)
    return True


__all__ = ["carried", "has_normals", "payload_with_source", "vertex_line"]
