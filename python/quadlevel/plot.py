"""Pictures of a mesh before and after planarization, faces coloured by planarity.

Needs matplotlib (``pip install 'quadlevel[plot]'``); it is imported only when a
picture is drawn, and always with the non-interactive Agg canvas, so plotting works
without a display and leaves pyplot's state alone.
"""

from __future__ import annotations

import os
from typing import Union

import numpy as np

from ._files import replace_file
from .planarity import FacesLike, as_faces, as_vertices, planarity_of

__all__ = ["MATPLOTLIB_MISSING", "plot_planarity"]

#: What to tell a user who asked for a picture without matplotlib installed.
MATPLOTLIB_MISSING = "--plot needs matplotlib: pip install 'quadlevel[plot]'"

PathLike = Union[str, "os.PathLike[str]"]


def _box(ax, points: np.ndarray) -> None:
    low, high = points.min(axis=0), points.max(axis=0)
    centre = 0.5 * (low + high)
    half = 0.5 * max(float((high - low).max()), 1e-12)
    ax.set_xlim(centre[0] - half, centre[0] + half)
    ax.set_ylim(centre[1] - half, centre[1] + half)
    ax.set_zlim(centre[2] - half, centre[2] + half)
    try:
        ax.set_box_aspect((1, 1, 1), zoom=1.3)
    except TypeError:  # matplotlib before 3.6 cannot zoom
        ax.set_box_aspect((1, 1, 1))


def plot_planarity(
    path: PathLike,
    before: object,
    after: object,
    faces: FacesLike,
    *,
    title: str | None = None,
    dpi: int = 150,
) -> None:
    """Draw the mesh before and after side by side and save the picture as PNG.

    Both views use one logarithmic colour scale for the face planarity, shown by a
    shared colour bar; faces whose planarity lies below the bottom of the scale (a
    millionth of the largest value) get its lowest colour, and triangles are grey.

    Parameters
    ----------
    path : str or os.PathLike
        The PNG file to write. It is written under a temporary name first and then
        renamed, so no partial file is left behind.
    before, after : array_like, shape (n, 3)
        Positions before and after planarization.
    faces : sequence of sequences of int, or (m, k) integer array
        The mesh's faces.
    title : str, optional
        A heading over both views.
    dpi : int, optional
        Resolution of the saved picture.

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    OSError
        If the file cannot be written.
    """
    from matplotlib import colormaps
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import LogNorm
    from matplotlib.figure import Figure
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    v0 = as_vertices(before)
    v1 = as_vertices(after)
    table = as_faces(faces, len(v0))
    face_list = table.as_lists()
    values = [planarity_of(v, table) for v in (v0, v1)]
    polygons = table.sizes >= 4

    top = max((float(val[polygons].max()) for val in values if polygons.any()), default=0.0)
    top = top if top > 0.0 else 1.0
    norm = LogNorm(vmin=top * 1e-6, vmax=top, clip=True)
    cmap = colormaps["viridis"]

    fig = Figure(figsize=(12, 5.4))
    FigureCanvasAgg(fig)
    fig.subplots_adjust(left=0.0, right=0.9, bottom=0.0, top=0.92, wspace=0.0)
    if title:
        fig.suptitle(title)
    both = np.vstack([v0, v1])
    axes = []
    for col, (name, verts, val) in enumerate(zip(("before", "after"), (v0, v1), values)):
        ax = fig.add_subplot(1, 2, col + 1, projection="3d")
        polys = [verts[face] for face in face_list]
        colours = cmap(norm(np.maximum(val, top * 1e-6)))
        colours[~polygons] = (0.75, 0.75, 0.75, 1.0)
        ax.add_collection3d(
            Poly3DCollection(polys, facecolors=colours, edgecolors=(0, 0, 0, 0.25), linewidths=0.2)
        )
        _box(ax, both)
        shown = val[polygons]
        worst = float(shown.max()) if shown.size else 0.0
        ax.set_title(f"{name}: largest planarity {worst:.2e}")
        ax.set_axis_off()
        ax.view_init(elev=35, azim=-60)
        axes.append(ax)
    bar = fig.colorbar(ScalarMappable(norm=norm, cmap=cmap), ax=axes, shrink=0.7, pad=0.02)
    bar.set_label("planarity (diagonal-line distance / mean diagonal length)")

    replace_file(path, lambda handle: fig.savefig(handle, dpi=dpi, format="png"))
