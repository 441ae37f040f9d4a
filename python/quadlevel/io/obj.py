"""Wavefront OBJ: ``v`` and ``f`` lines read; everything else kept byte for byte.

The file's bytes are kept as read, with the byte range of every ``v``, ``vn`` and ``f``
statement in compact arrays (a statement continued with a trailing backslash spans
several lines). Writing new positions into a copy walks the bytes once and writes
them out as it goes, rewriting only the coordinates that changed (and the statements
of faces or normals that changed), so every other byte stays and the memory needed
is a few numbers per statement, not a copy of the text.
"""

from __future__ import annotations

import heapq
import re
from array import array
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO

import numpy as np

from .._words import counted
from ..planarity import FaceTable
from ._common import (
    BOM,
    LINE_BREAK,
    TOKEN,
    Change,
    StreamedSource,
    check_face,
    coords,
    error,
    is_float,
    replaced,
    shown,
    spliced,
    table_from_flat,
    text_lines,
    to_float,
    unit_normals,
    vector_areas,
    with_last,
    write_edits,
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

# Stands for an index too large to hold: past every vertex, so that it is reported.
_PAST = 2**62
_BYTE_BREAK = re.compile(rb"\r\n|\n|\r")


def _entry(path: Path, entry: str, line: int) -> tuple[int, int | None]:
    """The vertex index and the normal index (None without one) of a face entry ``a``,
    ``a/b``, ``a/b/c`` or ``a//c``; every part must be a whole number (the texture and
    normal parts may be empty)."""
    head, slash, rest = entry.partition("/")
    normal = None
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
            if len(parts) == 2 and parts[1]:
                normal = int(parts[1])
    except ValueError:
        raise error(path, f"bad face entry '{shown(entry)}'", line) from None
    return index, normal


class ObjSource(StreamedSource):
    """What an OBJ file holds besides positions and faces, to write it back around them.

    ``data`` is the file; ``v_at``, ``vn_at`` and ``f_at`` hold the first byte of each
    ``v``, ``vn`` and ``f`` statement, ``f_vn_base`` the number of normals defined before
    each face (to resolve relative normal references) and ``corner_normal`` the normal
    each face corner refers to, as written (None when no corner refers to one).
    """

    __slots__ = (
        "corner_normal",
        "data",
        "f_at",
        "f_vn_base",
        "keys",
        "v_at",
        "v_extras",
        "vn_at",
    )

    extension = ".obj"
    index_base = 1

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.v_at = np.empty(0, dtype=np.int64)
        self.vn_at = np.empty(0, dtype=np.int64)
        self.f_at = np.empty(0, dtype=np.int64)
        self.f_vn_base = np.empty(0, dtype=np.int64)
        self.corner_normal: np.ndarray | None = None
        self.keys: dict[str, int] = {}
        self.v_extras = 0

    @classmethod
    def read(cls, path: Path, data: bytes):
        source = cls(data)
        keys = source.keys
        xyz = array("d")
        corners = array("q")
        sizes = array("q")
        v_at, vn_at, f_at = array("q"), array("q"), array("q")
        f_vn_base: array | None = None  # made at the first normal
        normal_refs: array | None = None  # per corner, 0 where a corner has none
        nv = nvn = 0
        huge: tuple[int, list[int], int] | None = None  # the first face with such an index
        # latin-1 maps every byte to one character, so any file decodes, a character
        # offset is a byte offset, and anything that is not ASCII fails as a bad token.
        # A line ends at LF, CR LF or a lone CR, whichever a file mixes.
        lines = text_lines(data)
        offset = 0  # of the line being read
        number = 0
        pending = ""
        start = start_at = 0
        for physical in with_last(lines):
            number += 1
            raw = physical
            nl = 2 if raw.endswith("\r\n") else 1 if raw.endswith(("\n", "\r")) else 0
            if nl:
                raw = raw[:-nl]
            here = offset
            offset += len(physical)
            if number == 1 and raw.startswith(BOM):
                raw, here = raw[3:], here + 3
            if pending:
                raw = pending + " " + raw
            else:
                start, start_at = number, here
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
            if key == "v":
                if len(tokens) < 4:
                    raise error(path, "a vertex needs three coordinates", start)
                try:
                    xyz.extend((to_float(tokens[1]), to_float(tokens[2]), to_float(tokens[3])))
                except ValueError:
                    bad = next(t for t in tokens[1:4] if not is_float(t))
                    raise error(path, f"bad vertex coordinate '{shown(bad)}'", start) from None
                # Values after the coordinates (a weight, a colour) are numbers, kept as
                # written; anything else is not part of a vertex.
                if len(tokens) > 4:
                    extra = next((t for t in tokens[4:] if not is_float(t)), None)
                    if extra is not None:
                        raise error(
                            path,
                            f"unexpected '{shown(extra)}' after a vertex's coordinates",
                            start,
                        )
                    source.v_extras += 1
                v_at.append(start_at)
                nv += 1
            elif key == "f":
                k = len(tokens) - 1
                if "/" not in line and "_" not in line:
                    try:
                        face = [int(t) for t in tokens[1:]]
                    except ValueError:
                        face = [_entry(path, t, start)[0] for t in tokens[1:]]
                    refs = None
                else:
                    parsed = [_entry(path, t, start) for t in tokens[1:]]
                    face = [p[0] for p in parsed]
                    refs = [p[1] or 0 for p in parsed]
                for c, index in enumerate(face):
                    if index > 0:
                        face[c] = index - 1
                    elif index < 0:
                        if nv + index < 0:
                            raise error(
                                path,
                                f"relative face index {index} reaches before the first vertex",
                                start,
                            )
                        face[c] = nv + index
                    else:
                        raise error(path, "face index 0 (OBJ indices start at 1)", start)
                if k < 3:
                    raise error(path, f"a face needs at least 3 corners, got {k}", start)
                if refs is not None and any(refs):
                    if normal_refs is None:
                        normal_refs = array("q", bytes(8 * len(corners)))
                    normal_refs.extend(refs)
                elif normal_refs is not None:
                    normal_refs.extend([0] * k)
                held = len(corners)
                try:
                    corners.extend(face)
                except OverflowError:  # an index past any 64-bit number
                    huge = huge or (len(sizes), face, start)
                    del corners[held:]  # what extend took before it stopped
                    corners.extend([_PAST] * k)
                sizes.append(k)
                f_at.append(start_at)
                if f_vn_base is not None:
                    f_vn_base.append(nvn)
            elif key == "vn":
                vn_at.append(start_at)
                nvn += 1
                if f_vn_base is None:
                    f_vn_base = array("q", bytes(8 * len(sizes)))
            elif key not in _IGNORED:
                raise error(path, f"unknown OBJ statement '{shown(key)}'", start)
            if key not in ("v", "f"):
                keys[key] = keys.get(key, 0) + 1
        if pending:
            raise error(path, "file ends inside a continued line", start)
        source.v_at = np.frombuffer(v_at, dtype=np.int64)
        source.vn_at = np.frombuffer(vn_at, dtype=np.int64)
        source.f_at = np.frombuffer(f_at, dtype=np.int64)
        if f_vn_base is not None:
            source.f_vn_base = np.frombuffer(f_vn_base, dtype=np.int64)
        else:
            source.f_vn_base = np.zeros(len(sizes), dtype=np.int64)
        if normal_refs is not None:
            source.corner_normal = np.frombuffer(normal_refs, dtype=np.int64)
        vertices = np.frombuffer(xyz, dtype=np.float64).reshape(-1, 3)
        del xyz
        table = table_from_flat(
            np.frombuffer(corners, dtype=np.int64), np.frombuffer(sizes, dtype=np.int64)
        )
        if huge is not None:
            f, face, line = huge
            earlier = any(
                ((rows < 0) | (rows >= nv))[where < f].any() for _, where, rows in table.groups
            )
            if not earlier:  # else the check of every face names that one
                check_face(path, f, face, nv, line, 1)
        return vertices, table, None, source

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
        return len(self.vn_at) > 0

    def carried(self) -> list[str]:
        out = [_KINDS.get(key, f"'{key}' statements") for key, n in self.keys.items() if n]
        if self.v_extras:
            out.append("values after x y z on v lines")
        return out

    def write_to(self, change: Change, handle: BinaryIO) -> None:
        streams = [self._vertex_edits(change)]
        has_vn = len(self.vn_at) > 0
        normals = change.normals
        if change.changed or (has_vn and (normals == "drop" or change.face_moved.any())):
            entries = self._changed_entries(change)
            if has_vn and normals == "drop":
                change.notes.append(
                    f"dropped the {len(self.vn_at)} vertex normals (vn lines and the normal "
                    "references of the faces)"
                )
                streams.append(self._dropped_normals())
                streams.append(self._face_edits(entries, strip=True))
            else:
                if has_vn and normals == "recompute":
                    streams.append(self._normal_edits(change, entries))
                streams.append(self._face_edits(entries, strip=False))
        write_edits(self.data, heapq.merge(*streams, key=lambda edit: edit[0]), handle)

    def _vertex_edits(self, change: Change) -> Iterator[tuple[int, int, bytes]]:
        """The ``v`` statements with the coordinates that changed, in file order."""
        for start, flags, xyz in self._moved_vertices(change):
            end = self._end(start)
            text, tokens = self._statement(start, end)
            new = [
                (s, e, repr(value))
                for (s, e, _), flag, value in zip(tokens[1:4], flags, xyz)
                if flag
            ]
            yield start, end, spliced(text, new).encode("latin-1")

    def _end(self, start: int) -> int:
        """The end of the statement from byte ``start``: the end of its last line (the
        first that does not end in a backslash), without the line end."""
        data = self.data
        while True:
            found = _BYTE_BREAK.search(data, start)
            if found is None:
                return len(data)
            end = found.start()
            if end == 0 or data[end - 1] != 0x5C:  # a backslash continues the line
                return end
            start = found.end()

    def _span(self, start: int) -> tuple[int, int]:
        return start, self._end(start)

    def _statement(self, start: int, end: int) -> tuple[str, list[tuple[int, int, str]]]:
        """The text of a statement and its tokens as (start, end, text) within it; a
        backslash continues a line, a comment runs on over the continued lines."""
        text = self.data[start:end].decode("latin-1")
        tokens: list[tuple[int, int, str]] = []
        first = 0
        breaks = [*LINE_BREAK.finditer(text), None]
        for found in breaks:
            last = found is None
            stop = len(text) if last else found.start()
            raw = text[first:stop] if last else text[first : stop - 1]  # the backslash
            cut = raw.find("#")
            if cut >= 0:
                raw = raw[:cut]
            tokens.extend(
                (first + m.start(), first + m.end(), m.group()) for m in TOKEN.finditer(raw)
            )
            if cut >= 0 or last:
                break
            first = found.end()
        return text, tokens

    def _changed_entries(self, change: Change) -> dict[int, list[str]]:
        """The new entries of the faces whose corners changed."""
        out: dict[int, list[str]] = {}
        bare = 0
        for f in change.changed:
            old, new = change.old_face(f), change.face(f)
            _, tokens = self._statement(*self._span(int(self.f_at[f])))
            # A corner keeps the texture and normal references its vertex had in this face.
            tails: dict[int, str] = {}
            for v, (_, _, entry) in zip(old, tokens[1:]):
                cut = entry.find("/")
                tails.setdefault(v, entry[cut:] if cut >= 0 else "")
            if all(v in tails for v in new):
                out[f] = [f"{v + 1}{tails[v]}" for v in new]
            else:
                bare += any(tails.values())
                out[f] = [str(v + 1) for v in new]
        if bare:
            change.notes.append(
                f"{counted(bare, 'face', 'faces')} got corners that were not theirs and lost their "
                "texture and "
                "normal references"
            )
        return out

    def _face_edits(
        self, entries: dict[int, list[str]], strip: bool
    ) -> Iterator[tuple[int, int, bytes]]:
        """The ``f`` statements of faces that changed (and, with ``strip``, of every face
        that loses its normal references), in file order."""
        faces: Iterator[int] = iter(range(len(self.f_at))) if strip else iter(sorted(entries))
        for f in faces:
            start, end = self._span(int(self.f_at[f]))
            if f not in entries and self.data.count(b"/", start, end) < 2:
                continue
            text, tokens = self._statement(start, end)
            new = entries.get(f, [t[2] for t in tokens[1:]])
            if strip:
                new = [_without_normal(e) for e in new]
            if f in entries or new != [t[2] for t in tokens[1:]]:
                yield start, end, replaced(text, tokens[1:], new).encode("latin-1")

    def _dropped_normals(self) -> Iterator[tuple[int, int, bytes]]:
        """Every ``vn`` statement removed with its line end."""
        data = self.data
        for start in self.vn_at.tolist():
            end = self._end(start)
            end += 2 if data.startswith(b"\r\n", end) else 1 if end < len(data) else 0
            yield start, end, b""

    def _normal_edits(
        self, change: Change, entries: dict[int, list[str]]
    ) -> Iterator[tuple[int, int, bytes]]:
        """The normals used by a face that moved, recomputed, in file order."""
        count = len(self.vn_at)
        face_of, normal_of = self._normal_pairs(change, entries, count)
        if not len(face_of):
            return
        need = np.zeros(count, dtype=bool)
        np.logical_or.at(need, normal_of, change.face_moved[face_of])
        if not need.any():
            return
        sums = np.zeros((count, 3))
        np.add.at(sums, normal_of, vector_areas(change.vertices, change.table)[face_of])
        wanted = np.flatnonzero(need)
        old = np.zeros((len(wanted), 3))
        usable = np.zeros(len(wanted), dtype=bool)
        for row, start in enumerate(self.vn_at[wanted].tolist()):
            _, tokens = self._statement(*self._span(start))
            if len(tokens) < 4:
                continue
            try:
                old[row] = [float(t[2]) for t in tokens[1:4]]
            except ValueError:
                old[row] = 0.0
                continue
            usable[row] = True
        rows, new = unit_normals(sums[wanted], old)
        keep = usable[rows]
        for j, value in zip(wanted[rows[keep]].tolist(), new[keep].tolist()):
            start, end = self._span(int(self.vn_at[j]))
            text, tokens = self._statement(start, end)
            spans = [(s, e, repr(x)) for (s, e, _), x in zip(tokens[1:4], value)]
            yield start, end, spliced(text, spans).encode("latin-1")

    def _normal_pairs(
        self, change: Change, entries: dict[int, list[str]], count: int
    ) -> tuple[np.ndarray, np.ndarray]:
        """(face, normal) pairs, each once: the normals each face's corners refer to."""
        parts: list[np.ndarray] = []
        if self.corner_normal is not None:
            sizes = change.old_table.sizes
            face = np.repeat(np.arange(len(sizes)), sizes)
            k = self.corner_normal
            j = np.where(k > 0, k - 1, self.f_vn_base[face] + k)
            ok = (k != 0) & (j >= 0) & (j < count)
            if entries:
                ok &= ~np.isin(face, np.fromiter(entries, dtype=np.int64))
            parts.append(face[ok] * count + j[ok])
            del face, j, ok
        extra = []
        for f, face_entries in entries.items():
            base = int(self.f_vn_base[f])
            for entry in face_entries:
                pieces = entry.split("/")
                if len(pieces) < 3 or not pieces[2]:
                    continue
                try:
                    k = int(pieces[2])
                except ValueError:
                    continue
                j = k - 1 if k > 0 else base + k
                if k != 0 and 0 <= j < count:
                    extra.append(f * count + j)
        parts.append(np.array(extra, dtype=np.int64))
        pairs = np.unique(np.concatenate(parts))
        return pairs // count, pairs % count


def _without_normal(entry: str) -> str:
    parts = entry.split("/")
    if len(parts) < 3:
        return entry
    return parts[0] if parts[1] == "" else f"{parts[0]}/{parts[1]}"
