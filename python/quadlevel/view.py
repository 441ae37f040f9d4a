"""An interactive 3-D view of a run in one self-contained HTML file.

The page draws the mesh before and after with WebGL (its script is part of this package
and written into the page: nothing is fetched from the network when the page is written
or opened). It turns with the mouse, zooms with the wheel, shows before, after or both
side by side under one camera, and colours the faces by planarity, by how far their
corners moved, by their corners' distance to the input surface or by how much their
edges changed length; the colour bar marks the tolerance. Faces that could not move and
folded faces are picked out, and hovering a face shows its values.

Needs nothing beyond numpy.
"""

from __future__ import annotations

import base64
import html
import json
import math
import os
import re
from importlib import resources
from typing import Union

import numpy as np

from ._files import replace_file
from .planarity import FacesLike, FaceTable, as_faces, as_vertices, mean_edge_length, planarity_of

__all__ = ["View", "view_html", "write_view"]

PathLike = Union[str, "os.PathLike[str]"]

#: Above this many faces the edges are not drawn until asked for: at that density their
#: lines cover the faces and darken the whole mesh.
EDGES_UP_TO = 20000

# What the colouring menu offers, in its order.
COLOURINGS = ("planarity", "move", "surface", "edges")


def _b64(array: np.ndarray, dtype: str) -> str:
    return base64.b64encode(np.ascontiguousarray(array, dtype=dtype).tobytes()).decode("ascii")


def _per_face_mean(table: FaceTable, per_vertex: np.ndarray) -> np.ndarray:
    out = np.full(table.count, np.nan)
    for _, where, corners in table.groups:
        out[where] = per_vertex[corners].mean(axis=1)
    return out


def _edge_ratios(table: FaceTable, v0: np.ndarray, v1: np.ndarray):
    """Per face, the shortest and the longest of its edges' length after over before
    (NaN for a face without an edge of nonzero length before)."""
    short = np.full(table.count, np.nan)
    long = np.full(table.count, np.nan)
    for _, where, corners in table.groups:
        nxt = np.roll(corners, -1, axis=1)
        before = np.linalg.norm(v0[nxt] - v0[corners], axis=2)
        after = np.linalg.norm(v1[nxt] - v1[corners], axis=2)
        with np.errstate(all="ignore"):
            ratio = np.where(before > 0, after / np.where(before > 0, before, 1.0), np.nan)
            measured = np.isfinite(ratio).any(axis=1)
            lo = np.where(measured, np.nanmin(np.where(measured[:, None], ratio, 1.0), axis=1), 1)
            hi = np.where(measured, np.nanmax(np.where(measured[:, None], ratio, 1.0), axis=1), 1)
        short[where] = np.where(measured, lo, np.nan)
        long[where] = np.where(measured, hi, np.nan)
    return short, long


def _corners(table: FaceTable) -> np.ndarray:
    """Every face's corners in turn, in the faces' order."""
    starts = np.concatenate([[0], np.cumsum(table.sizes)[:-1]]).astype(np.int64)
    out = np.empty(int(table.sizes.sum()), dtype=np.int64)
    for k, where, corners in table.groups:
        out[(starts[where][:, None] + np.arange(k)).ravel()] = corners.ravel()
    return out


def _indices(faces, count: int, what: str) -> np.ndarray:
    picked = np.unique(np.asarray(list(faces) if faces is not None else [], dtype=np.int64))
    if picked.size and (picked.min() < 0 or picked.max() >= count):
        raise ValueError(f"{what} faces must be face indices below {count}")
    return picked


def view_data(
    before: object,
    after: object,
    faces: FacesLike,
    *,
    title: str | None = None,
    tolerance: float | None = None,
    unreachable=(),
    folded=(),
    colour: str = "planarity",
    up: str = "z",
    threads: int | None = None,
) -> dict:
    """What the page shows, as the plain values (and base64 arrays) its script reads."""
    from ._prepare import surface_distances
    from ._scale import planarity_scale as _scale

    if colour not in COLOURINGS:
        raise ValueError(f"colour must be one of {', '.join(COLOURINGS)}, not {colour!r}")
    if up not in ("y", "z"):
        raise ValueError(f"up must be 'y' or 'z', not {up!r}")
    v0 = as_vertices(before)
    v1 = as_vertices(after)
    if v0.shape != v1.shape:
        raise ValueError(f"before and after differ in shape: {v0.shape} and {v1.shape}")
    table = faces if isinstance(faces, FaceTable) else as_faces(faces, len(v0))
    polygons = table.sizes >= 4
    planar = [np.where(polygons, planarity_of(v, table), np.nan) for v in (v0, v1)]
    tolerance = float(tolerance) if tolerance and tolerance > 0 else None
    measured = [p[polygons] for p in planar]
    low, top = _scale(measured, tolerance)

    edge = mean_edge_length(v0, table)
    edge = edge if edge > 0 and math.isfinite(edge) else 1.0
    move = _per_face_mean(table, np.linalg.norm(v1 - v0, axis=1)) / edge
    if table.count:
        surface = _per_face_mean(table, surface_distances(v0, table, v1, threads=threads)) / edge
    else:
        surface = np.zeros(0)
    short, long = _edge_ratios(table, v0, v1)

    # Both meshes around the centre of the two together, so that the page frames them
    # alike and float32 keeps the digits that matter.
    both = np.vstack([v0, v1]) if len(v0) else np.zeros((1, 3))
    centre = 0.5 * (both.min(axis=0) + both.max(axis=0))
    radius = float(np.linalg.norm(both - centre, axis=1).max()) or 1.0
    return {
        "title": title or "",
        "tolerance": tolerance,
        "planarityRange": [low, top],
        "meanEdge": edge,
        "faces": int(table.count),
        "sizes": _b64(table.sizes, "<u1" if table.sizes.max(initial=0) < 256 else "<u4"),
        "sizesWide": bool(table.sizes.max(initial=0) >= 256),
        "radius": radius,
        "before": _b64(v0 - centre, "<f4"),
        "after": _b64(v1 - centre, "<f4"),
        "corners": _b64(_corners(table), "<u4"),
        "drawEdges": bool(table.count <= EDGES_UP_TO),
        "values": {
            "planarityBefore": _b64(planar[0], "<f4"),
            "planarityAfter": _b64(planar[1], "<f4"),
            "move": _b64(move, "<f4"),
            "surface": _b64(surface, "<f4"),
            "shortest": _b64(short, "<f4"),
            "longest": _b64(long, "<f4"),
        },
        "unreachable": _indices(unreachable, table.count, "unreachable").tolist(),
        "folded": _indices(folded, table.count, "folded").tolist(),
        "colour": colour,
        "up": up,
    }


def view_html(
    before: object,
    after: object,
    faces: FacesLike,
    *,
    title: str | None = None,
    tolerance: float | None = None,
    unreachable=(),
    folded=(),
    colour: str = "planarity",
    up: str = "z",
    threads: int | None = None,
) -> str:
    """The interactive view of a run as one self-contained HTML page.

    Parameters
    ----------
    before, after : array_like, shape (n, 3)
        Positions before and after planarization.
    faces : sequence of sequences of int, or (m, k) integer array
        The mesh's faces.
    title : str, optional
        A heading over the view.
    tolerance : float, optional
        The target largest planarity of the run, marked on the planarity colour bar.
    unreachable, folded : sequences of int, optional
        Faces to pick out: faces whose corners could not move (drawn magenta) and folded
        faces (drawn cyan).
    colour : str, optional
        The colouring shown first: ``"planarity"``, ``"move"`` (mean move of the corners
        over the input's mean edge length), ``"surface"`` (mean distance of the corners
        to the input surface, likewise) or ``"edges"`` (the edge whose length changed
        most, after over before, on a log scale around 1).
    up : str, optional
        The axis that points up in the first view, ``"z"`` (as Rhino and Blender have it)
        or ``"y"`` (as many OBJ files); the page can change it.
    threads : int, optional
        Threads for the distances to the input surface.

    Returns
    -------
    str
        The page; it loads nothing from anywhere else.
    """
    data = view_data(
        before,
        after,
        faces,
        title=title,
        tolerance=tolerance,
        unreachable=unreachable,
        folded=folded,
        colour=colour,
        up=up,
        threads=threads,
    )
    page = resources.files(__package__).joinpath("_view.html").read_text(encoding="utf-8")
    script = resources.files(__package__).joinpath("_view.js").read_text(encoding="utf-8")
    # "</" never occurs in the JSON's base64 and numbers; a title could hold it.
    payload = json.dumps(data).replace("</", "<\\/")
    fill = {
        "@TITLE@": html.escape(title or "quadlevel view"),
        "@DATA@": payload,
        "@SCRIPT@": script,
    }
    return re.sub("@(TITLE|DATA|SCRIPT)@", lambda m: fill[m.group(0)], page)


def write_view(path: PathLike, before: object, after: object, faces: FacesLike, **options) -> None:
    """Write the page of :func:`view_html` to ``path`` (through a temporary file, so no
    partial page is left behind); ``options`` are those of :func:`view_html`."""
    page = view_html(before, after, faces, **options)
    replace_file(path, lambda handle: handle.write(page.encode("utf-8")))


class View:
    """A page of :func:`view_html` that shows itself in a notebook (in an iframe, whose
    ``srcdoc`` holds the whole page, so that it runs apart from the notebook's own page)."""

    def __init__(self, page: str, height: int = 620):
        self.html = page
        self.height = int(height)

    def __repr__(self) -> str:
        return f"<quadlevel view: a page of {len(self.html) / 1e3:.0f} kB; save(path) writes it>"

    def save(self, path: PathLike) -> None:
        """Write the page to ``path``."""
        replace_file(path, lambda handle: handle.write(self.html.encode("utf-8")))

    def _repr_html_(self) -> str:
        return (
            f'<iframe srcdoc="{html.escape(self.html, quote=True)}" width="100%" '
            f'height="{self.height}" style="border:none" '
            'sandbox="allow-scripts"></iframe>'
        )
