"""Pictures of a mesh before and after planarization, faces coloured by planarity.

Needs matplotlib (``pip install 'quadlevel[plot]'``); it is imported only when a
picture is drawn, and always with the non-interactive Agg canvas, so plotting works
without a display and leaves pyplot's state alone.
"""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from ._files import replace_file
from ._prepare import surface_distances
from ._scale import SMALLEST as _SMALLEST
from ._scale import planarity_scale as _scale
from ._words import counted
from .planarity import FacesLike, as_faces, as_vertices, mean_edge_length, planarity_of

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["MATPLOTLIB_MISSING", "planarity_figure", "plot_planarity"]

#: What to tell a user who asked for a picture without matplotlib installed.
MATPLOTLIB_MISSING = "--plot needs matplotlib: pip install 'quadlevel[plot]'"

PathLike = Union[str, "os.PathLike[str]"]

_TRIANGLE = (0.78, 0.78, 0.78, 1.0)
_EDGE = (0.0, 0.0, 0.0, 0.3)
# Faces below the bottom of the scale are outlined in white: they are flatter than the
# scale shows, which is good news, and red stays for what needs looking at.
_BELOW = "white"
# Above this many faces no edges are drawn, and above a fifth of it thinner ones: at that
# density the lines cover the faces and darken the far side of the mesh.
EDGES_UP_TO = 20000
_COLOURS = {"before": "tab:orange", "after": "tab:blue"}
_TOLERANCE = "tab:red"
_STUCK = "magenta"  # faces that cannot move


def _edge_width(faces: int) -> float:
    """The width of the face edges of a view of ``faces`` faces (0: none drawn)."""
    if faces > EDGES_UP_TO:
        return 0.0
    return 0.25 if faces <= EDGES_UP_TO // 5 else 0.1


def moved_panel(
    fig, cell, bar_cell, vertices, faces, values, *, title: str, label: str, frame=None
):
    """A view of the mesh ``vertices`` whose faces are coloured by ``values`` (one per face,
    >= 0, on a linear scale from 0), with its colour bar in ``bar_cell``.

    For quantities of how far a mesh moved, such as the vertex displacement.
    """
    from matplotlib import colormaps
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import Normalize
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    finite = values[np.isfinite(values)]
    top = float(finite.max()) if finite.size and finite.max() > 0 else 1.0
    norm = Normalize(vmin=0.0, vmax=top, clip=True)
    cmap = colormaps["magma_r"]
    ax = fig.add_subplot(cell, projection="3d")
    ax.view_init(elev=35, azim=-60)
    ax.add_collection3d(
        Poly3DCollection(
            [vertices[face] for face in faces],
            facecolors=cmap(norm(np.nan_to_num(values, nan=top))),
            edgecolors=_EDGE,
            linewidths=_edge_width(len(faces)),
        )
    )
    _frame(ax, vertices if frame is None else frame)
    ax.set_title(title)
    bar = fig.colorbar(ScalarMappable(norm=norm, cmap=cmap), cax=fig.add_subplot(bar_cell))
    bar.set_label(label)
    return ax


def _frame(ax, points: np.ndarray) -> None:
    """Equal scale on all three axes, limits around the mesh and no axes box drawn."""
    low, high = points.min(axis=0), points.max(axis=0)
    span = high - low
    span = np.maximum(span, 1e-3 * max(float(span.max()), 1e-12))
    centre = 0.5 * (low + high)
    ax.set_xlim(centre[0] - span[0] / 2, centre[0] + span[0] / 2)
    ax.set_ylim(centre[1] - span[1] / 2, centre[1] + span[1] / 2)
    ax.set_zlim(centre[2] - span[2] / 2, centre[2] + span[2] / 2)
    ax.set_box_aspect(tuple(span))
    ax.set_axis_off()


def _fit(fig, ax, points: np.ndarray, fill: float = 0.94) -> float:
    """Zoom the view so that every vertex lies inside the panel and the mesh fills it;
    return the zoom."""
    from mpl_toolkits.mplot3d import proj3d

    zoom = 1.0
    for _ in range(3):
        fig.canvas.draw()
        x, y, _ = proj3d.proj_transform(points[:, 0], points[:, 1], points[:, 2], ax.get_proj())
        shown = ax.transData.transform(np.column_stack([x, y]))
        box = ax.bbox
        reach = max(
            float(np.abs(shown[:, 0] - (box.x0 + box.x1) / 2).max()) / (box.width / 2),
            float(np.abs(shown[:, 1] - (box.y0 + box.y1) / 2).max()) / (box.height / 2),
        )
        if not math.isfinite(reach) or reach <= 0 or abs(reach - fill) < 0.01:
            return zoom
        zoom *= fill / reach
        try:
            ax.set_box_aspect(ax.get_box_aspect(), zoom=zoom)
        except TypeError:  # matplotlib before 3.6 cannot zoom
            return 1.0
    return zoom


def planarity_figure(
    before: object,
    after: object,
    faces: FacesLike,
    *,
    title: str | None = None,
    tolerance: float | None = None,
    surface: Any = False,
    unreachable: object = (),
) -> Figure:
    """Draw the mesh before and after side by side, from the front and from the back, a
    histogram of the planarity and a view of how far the vertices moved.

    Both views colour each face of four or more corners by its planarity on one
    logarithmic scale (shown by the colour bar) over both views' values, from the
    smallest to the largest, except that it reaches at most a decade below their 1st
    percentile: a few nearly exact faces do not stretch it over decades no other face
    uses. A face below the bottom of the scale (an exactly planar one, say) is drawn in
    the bottom colour with a white outline, unless every face of its view is. Triangles
    are always planar and not measured: they are grey. Before and after are framed alike,
    on the two meshes together, with equal scale along all three axes, so every vertex is
    inside its panel and one that did not move is in the same place in both. Above
    :data:`EDGES_UP_TO` faces no face edges are drawn (thinner ones above a fifth of it).
    Under the views, a histogram counts the faces of four or more corners per range of planarity
    (logarithmic bins over the same scale) before and after, and a view of the result
    colours every face by how far its corners moved from the input, on average, in
    mean edge lengths of the input; with ``surface``, by how far its corners are from
    the input surface instead (a run that lets vertices slide along the surface moves them
    further, and what counts is that they stay on it). A tolerance is marked on the colour
    bar and in the histogram; the scale reaches at least a decade past it either way.

    Parameters
    ----------
    before, after : array_like, shape (n, 3)
        Positions before and after planarization.
    faces : sequence of sequences of int, or (m, k) integer array
        The mesh's faces.
    title : str, optional
        A heading over the picture.
    tolerance : float, optional
        The target largest planarity of the run, marked on the scale (0 or None: none).
    surface : bool or reference surface, optional
        Show the distance to the input surface (see :class:`quadlevel.SurfaceDeviation`)
        instead of the displacement; given a reference surface (anything ``surface=`` of
        :func:`quadlevel.planarize` takes), the distance to that.
    unreachable : sequence of int, optional
        Faces that cannot move (``Result.unreachable_faces``): outlined in both views.

    Returns
    -------
    matplotlib.figure.Figure
        A figure on the Agg canvas (not registered with pyplot).

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    """
    from matplotlib import colormaps
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import LogNorm
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    v0 = as_vertices(before)
    v1 = as_vertices(after)
    table = as_faces(faces, len(v0))
    face_list = table.as_lists()
    polygons = table.sizes >= 4
    values = [planarity_of(v, table) for v in (v0, v1)]
    measured = [val[polygons] for val in values]
    tolerance = float(tolerance) if tolerance and tolerance > 0 else None
    floor, top = _scale(measured, tolerance)
    norm = LogNorm(vmin=floor, vmax=top, clip=True)
    cmap = colormaps["viridis"]

    fig = Figure(figsize=(12, 16))
    FigureCanvasAgg(fig)
    # Rows: the two views from the front and from the back beside the colour bar, a strip
    # for the legend, then the histogram beside the view of how far the mesh moved and its
    # colour bar.
    grid = fig.add_gridspec(
        4, 3, width_ratios=(1, 1, 0.04), height_ratios=(3, 3, 0.2, 2.2), left=0.06,
        right=0.9, bottom=0.05, top=0.93 if title else 0.96, wspace=0.12, hspace=0.14,
    )  # fmt: skip
    if title:
        fig.suptitle(title)
    # Before and after are framed alike, on the two together: a vertex that did not move is
    # in the same place in both views.
    both = np.vstack([v0, v1])
    stuck = np.zeros(table.count, dtype=bool)
    stuck[np.asarray(unreachable, dtype=np.int64)] = True
    width = _edge_width(table.count)
    below_any = False
    views = []
    for row, (side, azim) in enumerate((("", -60), (", from the back", 120))):
        pair = []
        for col, (name, verts, val) in enumerate(zip(("before", "after"), (v0, v1), values)):
            ax = fig.add_subplot(grid[row, col], projection="3d")
            ax.view_init(elev=35, azim=azim)
            colours = cmap(norm(np.clip(val, floor, top)))
            colours[~polygons] = _TRIANGLE
            below = polygons & ~(val >= floor)  # NaN counts as below: it has no colour
            if below[polygons].all():
                below[:] = False  # every face is: outlines would single none out
            below_any |= bool(below.any())
            ax.add_collection3d(
                Poly3DCollection(
                    [verts[face] for face in face_list],
                    facecolors=colours,
                    edgecolors=[
                        _STUCK if s else _BELOW if b else _EDGE
                        for b, s in zip(below.tolist(), stuck.tolist())
                    ],
                    linewidths=np.where(
                        stuck, max(width, 0.25) * 8, np.where(below, max(width, 0.25) * 4, width)
                    ),
                )
            )
            _frame(ax, both)
            shown = val[polygons]
            if side:  # the figures are in the title above
                ax.set_title(f"{name}{side}")
            elif shown.size:
                ax.set_title(
                    f"{name}: planarity largest {np.nanmax(shown):.2e}, "
                    f"mean {np.nanmean(shown):.2e}"
                )
            else:
                ax.set_title(f"{name}: no face of four or more corners")
            pair.append(ax)
        views.append(pair)

    bar = fig.colorbar(ScalarMappable(norm=norm, cmap=cmap), cax=fig.add_subplot(grid[0:2, 2]))
    bar.set_label("planarity (diagonal-line distance / mean diagonal length)")
    if tolerance is not None:
        bar.ax.axhline(tolerance, color=_TOLERANCE, linewidth=2)
        bar.ax.annotate(
            "tolerance", (0, tolerance), xycoords=("axes fraction", "data"), xytext=(-4, 0),
            textcoords="offset points", ha="right", va="center", color=_TOLERANCE,
            fontsize="small",
        )  # fmt: skip

    legend = []
    if below_any:
        legend.append(
            Patch(facecolor=cmap(0.0), edgecolor="0.4", linewidth=1.2,
                  label=f"planarity below {floor:.2g}, the bottom of the scale"
                  + (" (planar to rounding)" if floor <= _SMALLEST else ""))
        )  # fmt: skip
    if stuck.any():
        legend.append(
            Patch(facecolor="none", edgecolor=_STUCK, linewidth=2.0,
                  label=f"cannot move ({counted(int(stuck.sum()), 'face', 'faces')}): "
                  "left out of the tolerance")
        )  # fmt: skip
    if (~polygons).any():
        legend.append(
            Patch(facecolor=_TRIANGLE, edgecolor=_EDGE,
                  label="triangle: always planar, not measured")
        )  # fmt: skip
    if legend:
        strip = grid[2, :2].get_position(fig)
        middle = (0.5 * (strip.x0 + strip.x1), 0.5 * (strip.y0 + strip.y1))
        fig.legend(handles=legend, loc="center", ncol=len(legend), frameon=False,
                   bbox_to_anchor=middle)  # fmt: skip

    hist = fig.add_subplot(grid[3, 0])
    decades = max(1, math.ceil(math.log10(top / floor)))
    bins = np.logspace(math.log10(floor), math.log10(top), min(10 * decades, 80) + 1)
    notes = []
    for name, val in zip(("before", "after"), measured):
        finite = val[np.isfinite(val)]
        low = int((finite < floor).sum())
        if low:
            notes.append(f"{low} {name}")
        if finite.size:
            label = f"{name} ({counted(finite.size, 'face', 'faces')})"
            # Dashed after solid, so that both show where they coincide.
            hist.hist(np.clip(finite, floor, top), bins=bins, histtype="step",
                      linewidth=2.2 if name == "before" else 1.4,
                      linestyle="-" if name == "before" else "--",
                      color=_COLOURS[name], label=label)  # fmt: skip
    hist.set_xscale("log")
    hist.set_xlim(floor, top)
    hist.set_xlabel("planarity" + (
        f" (faces below {floor:.2g} counted in the first bin: {', '.join(notes)})"
        if notes else ""
    ))  # fmt: skip
    hist.set_ylabel("faces")
    if tolerance is not None:
        hist.axvline(tolerance, color=_TOLERANCE, linewidth=1.2, linestyle=":",
                     label=f"tolerance {tolerance:g}")  # fmt: skip
    if measured[0].size:
        hist.legend(loc="best", frameon=False)

    moved, edge = _displacement(v0, v1, table)
    flag = surface is None or isinstance(surface, (bool, np.bool_))
    if not flag or surface:
        from .reference import as_reference

        if flag:
            off, which = surface_distances(v0, table, v1), "input"
        else:
            off, which = as_reference(surface).distances(v1), "reference"
        per_face = np.array([off[face].mean() for face in face_list]) / edge
        moved_panel(
            fig, grid[3, 1], grid[3, 2], v1, face_list, per_face,
            title=f"off the {which} surface: largest vertex {off.max() / edge:.2g} x mean edge",
            label=f"mean distance of the corners\nto the {which} surface / mean edge length",
        )  # fmt: skip
    else:
        per_face = np.array([moved[face].mean() for face in face_list]) / edge
        moved_panel(
            fig, grid[3, 1], grid[3, 2], v1, face_list, per_face,
            title=f"moved: largest vertex {moved.max() / edge:.2g} x mean edge length",
            label="mean move of the corners / mean edge length",
        )  # fmt: skip

    for first, second in views:
        zoom = _fit(fig, first, both)
        if zoom != 1.0:
            second.set_box_aspect(second.get_box_aspect(), zoom=zoom)
    return fig


def _displacement(before: np.ndarray, after: np.ndarray, table) -> tuple[np.ndarray, float]:
    """How far each vertex moved, and the mean edge length of the input (1 if none)."""
    moved = np.linalg.norm(after - before, axis=1)
    edge = mean_edge_length(before, table)
    return moved, edge if edge > 0 and math.isfinite(edge) else 1.0


def plot_planarity(
    path: PathLike,
    before: object,
    after: object,
    faces: FacesLike,
    *,
    title: str | None = None,
    tolerance: float | None = None,
    surface: Any = False,
    dpi: int = 150,
    unreachable: object = (),
) -> None:
    """Save the picture of :func:`planarity_figure` as a PNG file.

    Parameters
    ----------
    path : str or os.PathLike
        The picture to write, in the format its name's ending asks for (PNG without one;
        see :func:`picture_format`). It is written under a temporary name first and then
        renamed, so no partial file is left behind.
    before, after : array_like, shape (n, 3)
        Positions before and after planarization.
    faces : sequence of sequences of int, or (m, k) integer array
        The mesh's faces.
    title : str, optional
        A heading over the picture.
    tolerance : float, optional
        The target largest planarity of the run, marked on the scale.
    surface : bool or reference surface, optional
        Show the distance to the input surface (or to the reference given) instead of the
        displacement.
    dpi : int, optional
        Resolution of the saved picture.
    unreachable : sequence of int, optional
        Faces that cannot move, outlined (see :func:`planarity_figure`).

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    OSError
        If the file cannot be written.
    """
    kind = picture_format(path)
    fig = planarity_figure(
        before,
        after,
        faces,
        title=title,
        tolerance=tolerance,
        surface=surface,
        unreachable=unreachable,
    )
    replace_file(path, lambda handle: fig.savefig(handle, dpi=dpi, format=kind))


def picture_format(path: str | os.PathLike[str]) -> str:
    """The format a picture's name asks for: its ending (``.png``, ``.svg``, ``.pdf``,
    ``.jpg``, ... as matplotlib writes them), PNG for a name without one; ValueError for an
    ending matplotlib does not write."""
    from matplotlib.figure import Figure

    suffix = Path(path).suffix.lower().lstrip(".")
    if not suffix:
        return "png"
    known = Figure().canvas.get_supported_filetypes()
    if suffix not in known:
        raise ValueError(
            f"{path}: matplotlib writes no .{suffix} pictures; name the picture with one of "
            + ", ".join(f".{k}" for k in sorted(known))
        )
    return suffix
