"""OFF (the plain ``OFF`` variant): read token by token, written back in place.

A face may be spread over several lines; the counts may stand on the ``OFF`` line;
``#`` comments anywhere. Values after a face's last index on the same line (face
colours) are skipped, and kept in a copy.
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
    parse_count,
    parse_floats,
    parse_indices,
    shown,
    tokens_with_lines,
)

__all__ = ["OffSource"]


class OffSource(Source):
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
