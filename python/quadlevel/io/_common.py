"""What every mesh format shares: errors, text lines and tokens, in-place edits, normals.

Each format module (``obj``, ``off``, ``ply``) builds on this one and on nothing else of
the package's mesh files, so that the formats do not depend on one another.
"""

from __future__ import annotations

import errno
import io
import os
import re
from collections.abc import Iterable, Iterator, Sequence
from functools import cached_property
from pathlib import Path
from typing import BinaryIO, Callable, ClassVar

import numpy as np

from .._diagnostics import QuadlevelWarning
from .._words import counted
from ..planarity import FaceTable


class MeshFileError(ValueError):
    """A mesh file could not be read or written.

    The message is one line, starting with the file's path.
    """


class MeshFileNotFoundError(MeshFileError, FileNotFoundError):
    """The mesh file to read does not exist.

    Both a :class:`MeshFileError` and a :class:`FileNotFoundError`, so either
    ``except`` catches it; ``errno`` and ``filename`` are set as for any missing file.
    """

    def __init__(self, message: str, filename: str | None = None) -> None:
        super().__init__(message)
        self.errno = errno.ENOENT
        self.strerror = os.strerror(errno.ENOENT)
        self.filename = filename

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class MeshFileWarning(QuadlevelWarning):
    """Data of a mesh file was left out of the file written (normals dropped, say).

    The message is one line, starting with the path of the file written.
    """


def error(path: Path, message: str, line: int | None = None) -> MeshFileError:
    """A :class:`MeshFileError` whose one-line message names the file (and the line)."""
    where = f"{path}: line {line}: " if line is not None else f"{path}: "
    return MeshFileError(where + " ".join(str(message).split()))


def check_face(path: Path, i: int, face: list[int], n: int, line: int | None, base: int) -> None:
    """Face ``i`` needs three corners and indices of existing vertices (numbered from
    ``base`` in the message, as the file counts)."""
    if len(face) < 3:
        raise error(
            path,
            f"face {i + base} has {counted(len(face), 'corner', 'corners')}; a face needs "
            "at least 3",
            line,
        )
    if min(face) < 0 or max(face) >= n:
        bad = next(v for v in face if v < 0 or v >= n)
        raise error(
            path,
            f"face {i + base} refers to vertex {bad + base}, but the file has only "
            f"{counted(n, 'vertex', 'vertices')} ({base} to {n - 1 + base})",
            line,
        )


def shown(token: str) -> str:
    """A token for an error message, cut short and with unprintable bytes escaped."""
    text = token if len(token) <= 20 else token[:20] + "..."
    return repr(text)[1:-1]


# A whole number as mesh files write it: digits with an optional sign. Python's int()
# also takes "1_0" (as 10) and surrounding space, which no mesh file means.
_INTEGER = re.compile(r"[+-]?[0-9]+")


def is_int(token: str) -> bool:
    return _INTEGER.fullmatch(token) is not None


def to_int(token: str) -> int:
    """The integer a token writes; ValueError for anything else ("1_0" included)."""
    if "_" in token:
        raise ValueError(token)
    return int(token)


def is_float(token: str) -> bool:
    if "_" in token:
        return False
    try:
        float(token)
    except ValueError:
        return False
    return True


def to_float(token: str) -> float:
    """The number a token writes; ValueError for anything else ("1_0" included)."""
    if "_" in token:
        raise ValueError(token)
    return float(token)


_LINE_BREAK = re.compile(r"(\r\n|\n|\r)")


class Text:
    """A text file split into lines, with each line's own ending kept.

    ``prefix`` is a UTF-8 byte order mark (or ""), ``lines`` are the lines without
    their endings and ``ends`` their endings ("\\n", "\\r\\n" or "\\r", or "" for the last
    piece), so that
    ``prefix + "".join(l + e for l, e in zip(lines, ends))`` is the file.
    """

    __slots__ = ("ends", "lines", "prefix")

    def __init__(self, data: bytes) -> None:
        # latin-1 maps every byte to one character, so any file decodes and line
        # numbers stay true; anything that is not ASCII then fails as a bad token.
        text = data.decode("latin-1")
        self.prefix = ""
        if text.startswith("\u00ef\u00bb\u00bf"):  # UTF-8 byte order mark
            self.prefix, text = text[:3], text[3:]
        # A line ends at LF, CR LF or a lone CR, whichever a file mixes: a CR inside an LF
        # file is a line break too, never part of a line's text.
        pieces = _LINE_BREAK.split(text)
        self.lines: list[str] = pieces[0::2]
        self.ends: list[str] = [*pieces[1::2], ""]

    def read_lines(self) -> list[str]:
        """The lines as the readers see them, without their endings (a copy)."""
        return list(self.lines)


def tokens_with_lines(lines: list[str], first_line: int = 1) -> tuple[list[str], list[int]]:
    """The tokens of the lines outside ``#`` comments, and the 1-based line of each."""
    tokens: list[str] = []
    where: list[int] = []
    for number, line in enumerate(lines, start=first_line):
        parts = line.split("#", 1)[0].split()
        if parts:
            tokens.extend(parts)
            where.extend([number] * len(parts))
    return tokens, where


def parse_count(path: Path, token: str, line: int | None, what: str) -> int:
    try:
        value = to_int(token)
    except ValueError:
        raise error(path, f"bad {what} '{shown(token)}'", line) from None
    if value < 0:
        raise error(path, f"negative {what} {value}", line)
    return value


def parse_indices(path: Path, chunk: list[str], lines: list[int] | int) -> list[int]:
    """The face indices of ``chunk``; a bad one is named with its line."""
    try:
        if any("_" in t for t in chunk):
            raise ValueError
        return [int(t) for t in chunk]
    except ValueError:
        at = next(i for i, t in enumerate(chunk) if not is_int(t))
        line = lines if isinstance(lines, int) else lines[at]
        raise error(path, f"bad face index '{shown(chunk[at])}'", line) from None


def parse_floats(path: Path, tokens: list[str], where: list[int], start: int, count: int):
    """``count`` coordinates from ``tokens[start:]`` as float64; a bad one is named."""
    chunk = tokens[start : start + count]
    try:
        if any("_" in t for t in chunk):
            raise ValueError
        return np.array(chunk, dtype=np.float64)
    except ValueError:
        for offset, token in enumerate(chunk):
            if not is_float(token):
                raise error(
                    path, f"bad vertex coordinate '{shown(token)}'", where[start + offset]
                ) from None
        raise  # pragma: no cover - numpy refused a chunk that float() accepts


# ---------------------------------------------------------------------------------------
# Text files: tokens located by line and column, replaced in place.

TOKEN = re.compile(r"\S+")

# (line, start, end, text) of one token of a text file, line 0-based.
Token = tuple[int, int, int, str]
Edit = Callable[[int, int, int, str], None]


class Edits:
    """Replacements of spans of lines, applied all at once when the file is joined."""

    def __init__(self, text: Text) -> None:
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


def coordinate_edits(
    moved: np.ndarray, verts: np.ndarray, locate: Callable[[int, int], Token], edit: Edit
) -> None:
    """Replace the text of every coordinate that changed by its shortest round-trip form."""
    rows = np.flatnonzero(moved.any(axis=1))
    for i, values, flags in zip(rows.tolist(), verts[rows].tolist(), moved[rows].tolist()):
        for axis in range(3):
            if flags[axis]:
                li, s, e, _ = locate(i, axis)
                edit(li, s, e, repr(values[axis]))


def coords(verts: np.ndarray) -> list[str]:
    """Each vertex as ``x y z`` in shortest round-trip form."""
    return [" ".join(map(repr, row)) for row in verts.tolist()]


# ---------------------------------------------------------------------------------------
# Text files read a line at a time and written as edits of their bytes.

BOM = "\u00ef\u00bb\u00bf"  # a UTF-8 byte order mark, decoded as latin-1
LINE_BREAK = re.compile(r"\r\n|\n|\r")
# Output is handed to the file in pieces of about this many bytes.
_CHUNK = 1 << 20


def text_lines(data: bytes, offset: int = 0) -> Iterator[str]:
    """The lines of a file from byte ``offset``, each with its line end (LF, CR LF or a
    lone CR, whichever a file mixes), decoded as latin-1: every byte is one character,
    so any file decodes and a character offset is a byte offset; anything not ASCII
    fails as a bad token."""
    raw = io.BytesIO(data)
    raw.seek(offset)
    return io.TextIOWrapper(raw, encoding="latin-1", newline="")


def line_at(data: bytes, offset: int) -> int:
    """The 1-based line of byte ``offset``: LF, CR LF and a lone CR each end one."""
    crlf = data.count(b"\r\n", 0, offset)
    return 1 + data.count(b"\n", 0, offset) + data.count(b"\r", 0, offset) - crlf


def write_edits(data: bytes, edits: Iterable[tuple[int, int, bytes]], handle: BinaryIO) -> None:
    """Write ``data`` to ``handle`` with each (start, end) byte span of ``edits``, in
    increasing order, replaced by its bytes, a piece at a time."""
    view = memoryview(data)
    pos = size = 0
    pieces: list = []
    for start, end, new in edits:
        pieces.append(view[pos:start])
        pieces.append(new)
        size += start - pos + len(new)
        pos = end
        if size >= _CHUNK:
            handle.write(b"".join(pieces))
            pieces.clear()
            size = 0
    pieces.append(view[pos:])
    handle.write(b"".join(pieces))


def with_last(lines: Iterator[str]) -> Iterator[str]:
    """The lines, and an empty one after a line end that closes the file."""
    last = ""
    for last in lines:
        yield last
    if last.endswith(("\n", "\r")):
        yield ""


def spliced(text: str, spans: list[tuple[int, int, str]]) -> str:
    """``text`` with each (start, end) span, in increasing order, replaced by its text."""
    out, pos = [], 0
    for s, e, new in spans:
        out.append(text[pos:s])
        out.append(new)
        pos = e
    out.append(text[pos:])
    return "".join(out)


def replaced(text: str, tokens: list[tuple[int, int, str]], new: list[str]) -> str:
    """Put the texts ``new`` in place of ``tokens``; extra ones join the last, missing
    ones are removed with the space before them on their line."""
    m, k = len(tokens), len(new)
    spans = []
    for i in range(min(m, k)):
        value = " ".join(new[i:]) if i == m - 1 and k > m else new[i]
        if value != tokens[i][2]:
            spans.append((tokens[i][0], tokens[i][1], value))
    for s, e, _ in tokens[k:]:
        while s > 0 and text[s - 1].isspace() and text[s - 1] not in "\r\n":
            s -= 1
        spans.append((s, e, ""))
    return spliced(text, spans)


# ---------------------------------------------------------------------------------------
# Normals.


def vector_areas(verts: np.ndarray, table: FaceTable) -> np.ndarray:
    """Each face's vector area: its normal scaled by its area (for a non-planar face too)."""
    out = np.zeros((table.count, 3))
    with np.errstate(all="ignore"):
        for _, where, corners in table.groups:
            p = verts[corners]
            d = p[:, 1:] - p[:, :1]  # corners relative to the first, for precision
            out[where] = 0.5 * np.cross(d[:, :-1], d[:, 1:]).sum(axis=1)
    return out


def unit_normals(sums: np.ndarray, old: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Rows of ``sums`` that can be normalised, normalised and turned to the side of ``old``."""
    length = np.linalg.norm(sums, axis=1)
    ok = np.isfinite(length) & (length > 0)
    new = sums[ok] / length[ok, None]
    flip = np.einsum("ij,ij->i", new, old[ok]) < 0
    new[flip] *= -1.0
    return np.flatnonzero(ok), new


# ---------------------------------------------------------------------------------------
# The interface of a format.


class Change:
    """New positions (and faces) for a file that was read, and what differs from it.

    Attributes
    ----------
    vertices : numpy.ndarray
        The new positions, ``(n, 3)`` float64.
    table : FaceTable
        The new faces, validated.
    old_table : FaceTable
        The faces as read.
    changed : list of int
        Faces whose corners differ from the file's.
    moved : numpy.ndarray
        ``(n, 3)`` bool: the coordinates whose bits changed.
    face_moved : numpy.ndarray
        Per face: a corner moved or the face changed.
    normals : str
        ``"recompute"``, ``"keep"`` or ``"drop"``.
    ply_format : str or None
        The PLY layout asked for.
    notes : list of str
        Filled by the writer: what the user should know (each becomes a warning).
    """

    def __init__(
        self,
        vertices: np.ndarray,
        table: FaceTable,
        old_table: FaceTable,
        changed: list[int],
        moved: np.ndarray,
        face_moved: np.ndarray,
        normals: str,
        ply_format: str | None,
        notes: list[str],
    ) -> None:
        self.vertices = vertices
        self.table = table
        self.old_table = old_table
        self.changed = changed
        self.moved = moved
        self.face_moved = face_moved
        self.normals = normals
        self.ply_format = ply_format
        self.notes = notes

    @cached_property
    def faces(self) -> list[list[int]]:
        """The new faces as lists (made when first asked for)."""
        return self.table.as_lists()

    @cached_property
    def old_faces(self) -> list[list[int]]:
        """The faces as read, as lists (made when first asked for)."""
        return self.old_table.as_lists()

    def face(self, index: int) -> list[int]:
        """The corners of new face ``index``."""
        return face_corners(self.table, index)

    def old_face(self, index: int) -> list[int]:
        """The corners of face ``index`` as read."""
        return face_corners(self.old_table, index)


def face_corners(table: FaceTable, index: int) -> list[int]:
    """The corners of face ``index`` of a table."""
    k = int(table.sizes[index])
    for size, where, corners in table.groups:
        if size == k:
            return corners[int(np.searchsorted(where, index))].tolist()
    raise IndexError(index)  # pragma: no cover - every size has its group


def table_from_flat(corners: np.ndarray, sizes: np.ndarray) -> FaceTable:
    """A face table from every face's corners one after another and each face's size.

    The indices are not checked against a vertex count; sizes must be at least 1. The
    table may share the memory of the arrays given.
    """
    count = len(sizes)
    if count and bool((sizes == sizes[0]).all()):
        k = int(sizes[0])
        uniform = corners.reshape(count, k)
        groups: tuple = ((k, np.arange(count), uniform),)
        return FaceTable(count=count, sizes=sizes, groups=groups, uniform=uniform)
    starts = np.zeros(count, dtype=np.int64)
    np.cumsum(sizes[:-1], out=starts[1:])
    parts = []
    for k in np.unique(sizes).tolist():
        where = np.flatnonzero(sizes == k)
        parts.append((int(k), where, corners[starts[where, None] + np.arange(k)]))
    return FaceTable(
        count=count,
        sizes=sizes,
        groups=tuple(parts),
        uniform=parts[0][2] if len(parts) == 1 else None,
    )


class Source:
    """One mesh file as read, with what it takes to write it back around new positions.

    Each format subclasses it once. :meth:`read` parses a file into positions, faces and
    the source; the other methods answer for that file.
    """

    __slots__ = ()

    #: The file extension of the format, lower case with the dot.
    extension: ClassVar[str] = ""
    #: How the format numbers vertices and faces (OBJ from 1, the others from 0).
    index_base: ClassVar[int] = 0
    #: The PLY layout of the file (None for the text formats).
    ply_format: str | None = None

    @classmethod
    def read(
        cls, path: Path, data: bytes
    ) -> tuple[np.ndarray, list[list[int]] | FaceTable, Sequence[int] | None, Source]:
        """Parse the bytes of a file: positions, faces, each face's line, and the source."""
        raise NotImplementedError

    @staticmethod
    def plain(verts: np.ndarray, table: FaceTable, ply_format: str | None) -> bytes:
        """The bytes of a file of the format holding nothing but positions and faces."""
        raise NotImplementedError

    @property
    def has_normals(self) -> bool:
        """True when the file holds vertex normals."""
        return False

    def carried(self) -> list[str]:
        """What the file holds besides positions and faces, one phrase per kind."""
        return []

    def vertex_line(self, index: int) -> int | None:
        """The 1-based line where vertex ``index`` (0-based) starts, or None."""
        return None

    def face_line(self, index: int) -> int | None:
        """The 1-based line where face ``index`` (0-based) starts, or None; asked only when
        :meth:`read` gave no lines."""
        return None

    #: True when :meth:`positions_as_read` makes the positions again from the file.
    positions_again: bool = False

    def positions_as_read(self) -> np.ndarray:
        """The positions as :meth:`read` gave them, made again from the file."""
        raise NotImplementedError

    def payload(self, change: Change) -> bytes:
        """The bytes of this file with the change made."""
        raise NotImplementedError

    def write_to(self, change: Change, handle: BinaryIO) -> None:
        """Write this file with the change made to ``handle``."""
        handle.write(self.payload(change))


class StreamedSource(Source):
    """A text format kept as its bytes, with the byte offset of every vertex and face
    statement (``data``, ``v_at``, ``f_at`` of the subclass): its lines are found from the
    offsets, and its copy is written while walking the bytes (:meth:`write_to`)."""

    __slots__ = ()

    def vertex_line(self, index: int) -> int | None:
        return line_at(self.data, int(self.v_at[index]))

    def face_line(self, index: int) -> int | None:
        return line_at(self.data, int(self.f_at[index]))

    def payload(self, change: Change) -> bytes:
        out = io.BytesIO()
        self.write_to(change, out)
        return out.getvalue()

    def _moved_vertices(self, change: Change) -> Iterator[tuple[int, list[bool], list[float]]]:
        """Every vertex with a coordinate that changed, in file order: its statement's byte
        offset, which coordinates changed, and its coordinates."""
        rows = np.flatnonzero(change.moved.any(axis=1))
        # A block at a time, so that the Python lists made here stay small.
        for block in range(0, len(rows), 4096):
            part = rows[block : block + 4096]
            at, moved = self.v_at[part].tolist(), change.moved[part].tolist()
            yield from zip(at, moved, change.vertices[part].tolist())
