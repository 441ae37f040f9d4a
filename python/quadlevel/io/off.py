"""OFF (the plain ``OFF`` variant): read a line at a time, written back in place.

A face may be spread over several lines; the counts may stand on the ``OFF`` line;
``#`` comments anywhere. Values after a face's last index on the same line (face
colours) are skipped, and kept in a copy. The file's bytes are kept as read, with the
byte where each vertex and each face starts in arrays; a copy with new positions is
written while walking them, so that only the numbers that changed are new.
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
    TOKEN,
    Change,
    Edits,
    Source,
    StreamedSource,
    Text,
    Token,
    coordinate_edits,
    coords,
    error,
    is_int,
    parse_count,
    parse_floats,
    parse_indices,
    replaced,
    shown,
    spliced,
    table_from_flat,
    text_lines,
    tokens_with_lines,
    with_last,
    write_edits,
)

__all__ = ["OffSource"]


class _TokenSource(Source):
    """An OFF file's tokens, to write it back with new coordinates in place.

    Every token of the file is held, with its line: it serves the files that
    :class:`OffSource` cannot read, to say exactly what is wrong with them.
    """

    __slots__ = (
        "comments",
        "face_extras",
        "face_starts",
        "text",
        "tokens",
        "vertex_start",
        "where",
    )

    extension = ".off"
    index_base = 0

    def __init__(self, text: Text, tokens: list[str], where: list[int]) -> None:
        self.text = text
        self.tokens = tokens
        self.where = where  # 1-based line of each token
        self.vertex_start = 0
        self.face_starts: list[int] = []  # token of each face's corner count
        self.face_extras = 0
        self.comments = any("#" in line for line in text.lines)

    @classmethod
    def read(cls, path: Path, data: bytes):
        text = Text(data)
        tokens, where = tokens_with_lines(text.read_lines())
        source = cls(text, tokens, where)
        if not tokens:
            raise error(path, "file holds only comments")
        head = tokens[0]
        if head != "OFF":
            if head.endswith("OFF"):
                raise error(path, f"the OFF variant '{shown(head)}' is not supported", where[0])
            raise error(path, f"not an OFF file (starts with '{shown(head)}')", where[0])
        if len(tokens) < 3:
            raise error(path, "file ends before the vertex and face counts")
        nv = parse_count(path, tokens[1], where[1], "vertex count")
        nf = parse_count(path, tokens[2], where[2], "face count")
        pos = 3
        # The edge count is optional; it belongs to the header only on the counts' line.
        if len(tokens) > 3 and where[3] == where[2]:
            parse_count(path, tokens[3], where[3], "edge count")
            pos = 4
        expected = (
            f"expected {counted(nv, 'vertex', 'vertices')} and {counted(nf, 'face', 'faces')}"
        )
        if len(tokens) < pos + 3 * nv:
            raise error(
                path,
                f"file ends early: {expected}, found "
                f"{counted((len(tokens) - pos) // 3, 'vertex', 'vertices')}",
            )
        vertices = parse_floats(path, tokens, where, pos, 3 * nv).reshape(nv, 3)
        source.vertex_start = pos
        pos += 3 * nv
        faces: list[list[int]] = []
        face_lines: list[int] = []
        total = len(tokens)
        for i in range(nf):
            if pos >= total:
                found = counted(i, "face", "faces")
                raise error(path, f"file ends early: {expected}, found {found}")
            k = parse_count(path, tokens[pos], where[pos], "face size")
            if pos + k >= total:
                raise error(path, f"file ends early inside face {i}: {expected}")
            face = parse_indices(path, tokens[pos + 1 : pos + 1 + k], where[pos + 1 : pos + 1 + k])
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
            raise error(
                path, f"unexpected data after the last face ('{shown(tokens[pos])}')", where[pos]
            )
        return vertices, faces, face_lines, source

    @staticmethod
    def plain(verts: np.ndarray, table: FaceTable, ply_format: str | None = None) -> bytes:
        faces = table.as_lists()
        lines = ["OFF", f"{len(verts)} {len(faces)} 0"]
        lines += coords(verts)
        lines += [f"{len(face)} " + " ".join(map(str, face)) for face in faces]
        return ("\n".join(lines) + "\n").encode("ascii")

    def carried(self) -> list[str]:
        out = []
        if self.comments:
            out.append("comments")
        if self.face_extras:
            out.append("face colours")
        return out

    def vertex_line(self, index: int) -> int | None:
        return self.where[self.vertex_start + 3 * index]

    def payload(self, change: Change) -> bytes:
        lines = self.text.read_lines()
        edits = Edits(self.text)
        where = np.asarray(self.where)
        spans: dict[int, list[tuple[int, int, int]]] = {}

        def token(g: int) -> Token:
            number = int(where[g])
            li = number - 1
            if li not in spans:
                first = int(np.searchsorted(where, number))
                found = [m.span() for m in TOKEN.finditer(lines[li].split("#", 1)[0])]
                spans[li] = [(first, *span) for span in found]
            first, s, e = spans[li][g - spans[li][0][0]]
            return li, s, e, self.tokens[g]

        coordinate_edits(
            change.moved, change.vertices, lambda i, a: token(self.vertex_start + 3 * i + a), edits
        )
        for f in change.changed:
            g0 = self.face_starts[f]
            old = [token(g) for g in range(g0, g0 + 1 + len(change.old_faces[f]))]
            new = change.faces[f]
            edits.replace_tokens(lines, old, [str(len(new)), *map(str, new)])
        return edits.join()


class _Malformed(Exception):
    """The file is not a well-formed OFF file; the token reader says how."""


class OffSource(StreamedSource):
    """An OFF file's bytes and where each vertex and face starts in them."""

    __slots__ = ("comments", "data", "f_at", "face_extras", "v_at")

    extension = ".off"
    index_base = 0

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.v_at = np.empty(0, dtype=np.int64)  # first byte of each vertex's x
        self.f_at = np.empty(0, dtype=np.int64)  # first byte of each face's corner count
        self.face_extras = 0
        self.comments = False

    @classmethod
    def read(cls, path: Path, data: bytes):
        try:
            return cls._read(data)
        except (_Malformed, OverflowError):  # OverflowError: an index past 64 bits
            return _TokenSource.read(path, data)

    @classmethod
    def _read(cls, data: bytes):
        source = cls(data)
        header: list[tuple[str, int]] = []  # tokens with their line, up to the counts
        nv = nf = -1
        xyz, v_at, f_at = array("d"), array("q"), array("q")
        corners, sizes = array("q"), array("q")
        item: list[str] = []  # the tokens of the vertex or face being read
        face_size = 0
        skip_line = 0  # tokens after a face's last index on its line are skipped
        offset = number = 0
        for physical in with_last(text_lines(data)):
            number += 1
            here = offset
            offset += len(physical)
            raw = physical.rstrip("\r\n")
            if number == 1 and raw.startswith(BOM):
                raw, here = raw[3:], here + 3
            content, hash_, _ = raw.partition("#")
            if hash_:
                source.comments = True
            tokens = content.split()
            if not tokens or number == skip_line:
                continue
            if nf < 0:
                tokens = cls._header(header, tokens, number)
                if len(header) >= 3:
                    nv, nf = _count(header[1][0]), _count(header[2][0])
                    if tokens and header[2][1] == number:
                        _count(tokens.pop(0))  # the optional edge count
                if not tokens:
                    continue
                found = list(TOKEN.finditer(content))
                found = found[len(found) - len(tokens) :]
            else:
                found = None
            if len(v_at) < nv or (item and len(v_at) == nv and not sizes):
                # Vertices: a line of exactly one vertex, or a token at a time.
                if not item and len(tokens) == 3 and nv - len(v_at) >= 1:
                    xyz.extend(_floats(tokens))
                    v_at.append(here + len(content) - len(content.lstrip()))
                    continue
                if found is None:
                    found = list(TOKEN.finditer(content))
                while tokens and len(v_at) < nv:
                    if not item:
                        start = here + found[len(found) - len(tokens)].start()
                    item.append(tokens.pop(0))
                    if len(item) == 3:
                        xyz.extend(_floats(item))
                        v_at.append(start)
                        item = []
                if not tokens:
                    continue
                found = found[len(found) - len(tokens) :]
            if len(sizes) >= nf:
                raise _Malformed  # data after the last face
            if not item and found is None:
                k = _count(tokens[0])
                if len(tokens) > k:
                    # A line of exactly one face, perhaps with its colour after it.
                    corners.extend(_indices(tokens[1 : 1 + k]))
                    sizes.append(k)
                    f_at.append(here + len(content) - len(content.lstrip()))
                    if len(tokens) > k + 1:
                        source.face_extras += 1
                    continue
            if found is None:
                found = list(TOKEN.finditer(content))
            while tokens:
                if len(sizes) >= nf:
                    raise _Malformed
                if not item:
                    face_size = _count(tokens[0])
                    face_start = here + found[len(found) - len(tokens)].start()
                item.append(tokens.pop(0))
                if len(item) == face_size + 1:
                    corners.extend(_indices(item[1:]))
                    sizes.append(face_size)
                    f_at.append(face_start)
                    item = []
                    if tokens:
                        source.face_extras += 1
                    # The rest of the line follows the face's last index.
                    break
        if nf < 0 or item or len(v_at) < nv or len(sizes) < nf:
            raise _Malformed
        source.v_at = np.frombuffer(v_at, dtype=np.int64)
        source.f_at = np.frombuffer(f_at, dtype=np.int64)
        vertices = np.frombuffer(xyz, dtype=np.float64).reshape(-1, 3)
        table = table_from_flat(
            np.frombuffer(corners, dtype=np.int64), np.frombuffer(sizes, dtype=np.int64)
        )
        return vertices, table, None, source

    @staticmethod
    def _header(header: list[tuple[str, int]], tokens: list[str], number: int) -> list[str]:
        """Take the ``OFF`` keyword and the two counts into ``header``; the tokens left."""
        while tokens and len(header) < 3:
            header.append((tokens.pop(0), number))
            if len(header) == 1 and header[0][0] != "OFF":
                raise _Malformed
        return tokens

    plain = staticmethod(_TokenSource.plain)

    def carried(self) -> list[str]:
        out = []
        if self.comments:
            out.append("comments")
        if self.face_extras:
            out.append("face colours")
        return out

    def write_to(self, change: Change, handle: BinaryIO) -> None:
        streams = [self._vertex_edits(change), self._face_edits(change)]
        write_edits(self.data, heapq.merge(*streams, key=lambda edit: edit[0]), handle)

    def _tokens(self, start: int, count: int) -> tuple[str, list[tuple[int, int, str]]]:
        """The text from byte ``start`` to the end of the ``count``-th token from there
        (outside comments), and those tokens as (start, end, text) within it."""
        data = self.data
        tokens: list[tuple[int, int, str]] = []
        pos = start
        while len(tokens) < count:
            found = _BYTE_BREAK.search(data, pos)
            stop = len(data) if found is None else found.start()
            line = data[pos:stop].decode("latin-1").partition("#")[0]
            base = pos - start
            for m in TOKEN.finditer(line):
                tokens.append((base + m.start(), base + m.end(), m.group()))
                if len(tokens) == count:
                    break
            if found is None:
                break
            pos = found.end()
        text = data[start : start + tokens[-1][1]].decode("latin-1")
        return text, tokens

    def _vertex_edits(self, change: Change) -> Iterator[tuple[int, int, bytes]]:
        for start, flags, xyz in self._moved_vertices(change):
            text, tokens = self._tokens(start, 3)
            new = [
                (s, e, repr(value)) for (s, e, _), flag, value in zip(tokens, flags, xyz) if flag
            ]
            yield start, start + len(text), spliced(text, new).encode("latin-1")

    def _face_edits(self, change: Change) -> Iterator[tuple[int, int, bytes]]:
        for f in change.changed:
            start = int(self.f_at[f])
            old, new = change.old_face(f), change.face(f)
            text, tokens = self._tokens(start, 1 + len(old))
            entries = [str(len(new)), *map(str, new)]
            yield start, start + len(text), replaced(text, tokens, entries).encode("latin-1")


_BYTE_BREAK = re.compile(rb"\r\n|\n|\r")


def _count(token: str) -> int:
    if not is_int(token) or int(token) < 0:
        raise _Malformed
    return int(token)


def _floats(tokens: list[str]) -> tuple[float, ...]:
    try:
        if any("_" in t for t in tokens):
            raise ValueError
        return tuple(float(t) for t in tokens)
    except ValueError:
        raise _Malformed from None


def _indices(tokens: list[str]) -> list[int]:
    try:
        if any("_" in t for t in tokens):
            raise ValueError
        return [int(t) for t in tokens]
    except ValueError:
        raise _Malformed from None
