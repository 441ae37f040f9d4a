"""Wavefront OBJ: ``v`` and ``f`` lines read; everything else kept line by line.

Statements are kept as ``(first, last)`` 0-based physical line numbers (a statement
continued with a trailing backslash spans several lines). Writing new positions into
a copy replaces only the coordinates that changed (and the face lines of faces that
changed), so every other byte stays.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from .._words import counted
from ..planarity import FaceTable
from ._common import (
    TOKEN,
    Change,
    Edits,
    Source,
    Text,
    Token,
    coordinate_edits,
    coords,
    error,
    is_float,
    shown,
    to_float,
    unit_normals,
    vector_areas,
)

__all__ = ["ObjSource"]

# OBJ statements that carry nothing this reader needs.
_IGNORED = frozenset(
    "vt vn vp g o s usemtl mtllib l p cstype deg bmat step curv curv2 surf parm trim "
    "hole scrv sp end con mg bevel c_interp d_interp lod maplib usemap shadow_obj "
    "trace_obj call csh".split()
)

_KINDS = {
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


def _vertex_reference(path: Path, entry: str, line: int) -> int:
    """The vertex index of a face entry ``a``, ``a/b``, ``a/b/c`` or ``a//c``.

    Every part must be a whole number (the texture and normal parts may be empty).
    """
    head, slash, rest = entry.partition("/")
    try:
        if "_" in entry:  # int() reads "1_0" as 10
            raise ValueError
        index = int(head)
        if slash:
            parts = rest.split("/")
            if len(parts) > 2:
                raise ValueError
            for part in parts:
                if part:
                    int(part)
    except ValueError:
        raise error(path, f"bad face entry '{shown(entry)}'", line) from None
    return index


class ObjSource(Source):
    """What an OBJ file holds besides positions and faces, to write it back around them."""

    __slots__ = ("f_spans", "f_vn_base", "keys", "text", "v_extras", "v_spans", "vn_spans")

    extension = ".obj"
    index_base = 1

    def __init__(self, text: Text) -> None:
        self.text = text
        self.v_spans: list[tuple[int, int]] = []
        self.vn_spans: list[tuple[int, int]] = []
        self.f_spans: list[tuple[int, int]] = []
        # Normals defined before each face, to resolve its relative normal references.
        self.f_vn_base: list[int] = []
        self.keys: dict[str, int] = {}
        self.v_extras = 0

    @classmethod
    def read(cls, path: Path, data: bytes):
        coords_: list[tuple[float, float, float]] = []
        faces: list[list[int]] = []
        face_lines: list[int] = []
        text = Text(data)
        source = cls(text)
        keys = source.keys
        pending = ""
        start = 0
        for number, raw in enumerate(text.read_lines(), start=1):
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
                    raise error(path, "a vertex needs three coordinates", start)
                try:
                    coords_.append((to_float(tokens[1]), to_float(tokens[2]), to_float(tokens[3])))
                except ValueError:
                    bad = next(t for t in tokens[1:4] if not is_float(t))
                    raise error(path, f"bad vertex coordinate '{shown(bad)}'", start) from None
                # Values after the coordinates (a weight, a colour) are numbers, kept as
                # written; anything else is not part of a vertex.
                extra = next((t for t in tokens[4:] if not is_float(t)), None)
                if extra is not None:
                    raise error(
                        path, f"unexpected '{shown(extra)}' after a vertex's coordinates", start
                    )
                source.v_spans.append(span)
                if len(tokens) > 4:
                    source.v_extras += 1
            elif key == "f":
                face = []
                nv = len(coords_)
                for entry in tokens[1:]:
                    index = _vertex_reference(path, entry, start)
                    if index > 0:
                        face.append(index - 1)
                    elif index < 0:
                        if nv + index < 0:
                            raise error(
                                path,
                                f"relative face index {index} reaches before the first vertex",
                                start,
                            )
                        face.append(nv + index)
                    else:
                        raise error(path, "face index 0 (OBJ indices start at 1)", start)
                if len(face) < 3:
                    raise error(path, f"a face needs at least 3 corners, got {len(face)}", start)
                faces.append(face)
                face_lines.append(start)
                source.f_spans.append(span)
                source.f_vn_base.append(len(source.vn_spans))
            elif key == "vn":
                source.vn_spans.append(span)
            elif key not in _IGNORED:
                raise error(path, f"unknown OBJ statement '{shown(key)}'", start)
            if key not in ("v", "f"):
                keys[key] = keys.get(key, 0) + 1
        if pending:
            raise error(path, "file ends inside a continued line", start)
        vertices = np.array(coords_, dtype=np.float64).reshape(-1, 3)
        return vertices, faces, face_lines, source

    @staticmethod
    def plain(verts: np.ndarray, table: FaceTable, ply_format: str | None = None) -> bytes:
        faces = table.as_lists()
        lines = [
            f"# quadlevel: {counted(len(verts), 'vertex', 'vertices')}, "
            f"{counted(len(faces), 'face', 'faces')}"
        ]
        lines += ["v " + c for c in coords(verts)]
        lines += ["f " + " ".join(str(i + 1) for i in face) for face in faces]
        return ("\n".join(lines) + "\n").encode("ascii")

    @property
    def has_normals(self) -> bool:
        return bool(self.vn_spans)

    def carried(self) -> list[str]:
        out = [_KINDS.get(key, f"'{key}' statements") for key, n in self.keys.items() if n]
        if self.v_extras:
            out.append("values after x y z on v lines")
        return out

    def vertex_line(self, index: int) -> int | None:
        return self.v_spans[index][0] + 1

    def payload(self, change: Change) -> bytes:
        lines = self.text.read_lines()
        edits = Edits(self.text)
        statement: dict[int, list[Token]] = {}

        def locate(i: int, axis: int) -> Token:
            if i not in statement:
                statement[i] = _statement_tokens(lines, *self.v_spans[i])
            return statement[i][1 + axis]

        coordinate_edits(change.moved, change.vertices, locate, edits)

        normals, faces = change.normals, change.faces
        has_vn = bool(self.vn_spans)
        if not change.changed and not (has_vn and (normals == "drop" or change.face_moved.any())):
            return edits.join()
        face_tokens = [_statement_tokens(lines, a, b)[1:] for a, b in self.f_spans]
        entries = [[t[3] for t in tokens] for tokens in face_tokens]
        rewrite = set(change.changed)
        bare = 0
        for f in change.changed:
            # A corner keeps the texture and normal references its vertex had in this face.
            tails: dict[int, str] = {}
            for v, entry in zip(change.old_faces[f], entries[f]):
                cut = entry.find("/")
                tails.setdefault(v, entry[cut:] if cut >= 0 else "")
            if all(v in tails for v in faces[f]):
                entries[f] = [f"{v + 1}{tails[v]}" for v in faces[f]]
            else:
                bare += any(tails.values())
                entries[f] = [str(v + 1) for v in faces[f]]
        if bare:
            change.notes.append(
                f"{counted(bare, 'face', 'faces')} got corners that were not theirs and lost their "
                "texture and "
                "normal references"
            )
        if has_vn and normals == "drop":
            for a, b in self.vn_spans:
                edits.deleted.update(range(a, b + 1))
            for f, face_entries in enumerate(entries):
                stripped = [_without_normal(e) for e in face_entries]
                if stripped != face_entries:
                    entries[f] = stripped
                    rewrite.add(f)
            change.notes.append(
                f"dropped the {len(self.vn_spans)} vertex normals (vn lines and the normal "
                "references of the faces)"
            )
        elif has_vn and normals == "recompute":
            self._recompute_normals(lines, change, entries, edits)
        for f in sorted(rewrite):
            edits.replace_tokens(lines, face_tokens[f], entries[f])
        return edits.join()

    def _recompute_normals(
        self, lines: list[str], change: Change, entries: list[list[str]], edits: Edits
    ) -> None:
        count = len(self.vn_spans)
        pairs: set[tuple[int, int]] = set()  # (face, normal): each face counts once per normal
        for f, face_entries in enumerate(entries):
            base = self.f_vn_base[f]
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
        np.logical_or.at(need, normal_of, change.face_moved[face_of])
        if not need.any():
            return
        sums = np.zeros((count, 3))
        np.add.at(sums, normal_of, vector_areas(change.vertices, change.table)[face_of])
        wanted = np.flatnonzero(need)
        old = np.zeros((len(wanted), 3))
        tokens: list[list[Token] | None] = []
        for row, j in enumerate(wanted.tolist()):
            found = _statement_tokens(lines, *self.vn_spans[j])
            try:
                old[row] = [float(t[3]) for t in found[1:4]]
            except ValueError:
                found = []
            tokens.append(found if len(found) >= 4 else None)
        rows, new = unit_normals(sums[wanted], old)
        for row, value in zip(rows.tolist(), new.tolist()):
            found = tokens[row]
            if found is None:
                continue
            for axis in range(3):
                li, s, e, _ = found[1 + axis]
                edits(li, s, e, repr(value[axis]))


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
        out.extend((li, m.start(), m.end(), m.group()) for m in TOKEN.finditer(raw))
        if cut >= 0:
            break  # the comment runs on over the continued lines
    return out


def _without_normal(entry: str) -> str:
    parts = entry.split("/")
    if len(parts) < 3:
        return entry
    return parts[0] if parts[1] == "" else f"{parts[0]}/{parts[1]}"
