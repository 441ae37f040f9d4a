"""Which part of a Blender mesh a run sees: the chosen faces, their vertices, the pinned ones.

Plain Python (no ``bpy``, no NumPy), so that it runs in any Blender and in tests outside it.
"""

from collections.abc import Sequence
from dataclasses import dataclass

__all__ = ["Part", "choose_part"]


@dataclass(frozen=True)
class Part:
    """The faces to planarize and their vertices, numbered for the run.

    Attributes
    ----------
    vertices : list of int
        Mesh indices of the vertices the run sees, increasing; row ``i`` of the run's
        positions belongs to mesh vertex ``vertices[i]``.
    faces : list of list of int
        The chosen faces, their corners numbered by rows of ``vertices``.
    fixed : list of int
        Rows of ``vertices`` that must not move, increasing.
    face_indices : list of int
        Mesh indices of the chosen faces.
    """

    vertices: list
    faces: list
    fixed: list
    face_indices: list


def choose_part(
    faces: Sequence[Sequence[int]],
    selected: Sequence[bool],
    pinned: Sequence[bool],
    *,
    pin_border: bool = False,
) -> Part:
    """Pick the faces to planarize and the vertices that stay put.

    Parameters
    ----------
    faces : sequence of sequences of int
        Every face of the mesh as vertex indices.
    selected : sequence of bool
        One flag per face. The selected faces are planarized; when none is selected, all
        faces are. Vertices of no chosen face are not part of the run, so they stay put.
    pinned : sequence of bool
        One flag per mesh vertex: vertices that must not move (a vertex group).
    pin_border : bool, optional
        Also pin the vertices that a chosen face shares with a face that is not chosen, so
        that the faces around the selection keep their shape.

    Returns
    -------
    Part
    """
    if len(selected) != len(faces):
        raise ValueError(
            f"one selection flag per face is needed ({len(faces)}), got {len(selected)}"
        )
    chosen = [i for i, flag in enumerate(selected) if flag] or list(range(len(faces)))
    chosen_set = set(chosen)
    used = sorted({v for i in chosen for v in faces[i]})
    row = {v: i for i, v in enumerate(used)}
    fixed = {row[v] for v in used if pinned[v]}
    if pin_border:
        for i, face in enumerate(faces):
            if i not in chosen_set:
                fixed.update(row[v] for v in face if v in row)
    return Part(
        vertices=used,
        faces=[[row[v] for v in faces[i]] for i in chosen],
        fixed=sorted(fixed),
        face_indices=chosen,
    )
