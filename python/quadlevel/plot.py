"""Pictures of a mesh before and after planarization, faces coloured by planarity.

Needs matplotlib (``pip install 'quadlevel[plot]'``); it is imported only when a
picture is drawn, and always with the non-interactive Agg canvas, so plotting works
without a display and leaves pyplot's state alone.
"""

from __future__ import annotations

import math
import os
from typing import TYPE_CHECKING, Union

import numpy as np

from ._files import replace_file
from .planarity import FacesLike, as_faces, as_vertices, planarity_of

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["MATPLOTLIB_MISSING", "planarity_figure", "plot_planarity"]

#: What to tell a user who asked for a picture without matplotlib installed.
MATPLOTLIB_MISSING = "--plot needs matplotlib: pip install 'quadlevel[plot]'"

PathLike = Union[str, "os.PathLike[str]"]

# Planarity is relative (a length over a length), so values below this are rounding
# noise of double precision: the colour scale never reaches further down.
_SMALLEST = 1e-16
_TRIANGLE = (0.78, 0.78, 0.78, 1.0)
_EDGE = (0.0, 0.0, 0.0, 0.3)
_BELOW = "tab:red"
_COLOURS = {"before": "tab:orange", "after": "tab:blue"}


def _scale(values: list[np.ndarray]) -> tuple[float, float]:
    """Whole decades that hold every finite positive value of the panels, down to 1e-16.

    An exactly planar face (0) takes the bottom down to 1e-16 at once: it is as planar
    as a face can be, not merely flatter than the flattest other one.
    """
    shown = np.concatenate([v[np.isfinite(v)] for v in values])
    positive = shown[shown > 0]
    if not positive.size:
        return _SMALLEST, 10 * _SMALLEST
    top = 10.0 ** math.ceil(math.log10(float(positive.max())))
    low = _SMALLEST if (shown == 0).any() else max(float(positive.min()), _SMALLEST)
    floor = 10.0 ** math.floor(math.log10(low))
    return floor, max(top, 10 * floor)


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


def _fit(fig, ax, points: np.ndarray, fill: float = 0.94) -> None:
    """Zoom the view so that every vertex lies inside the panel and the mesh fills it."""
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
            return
        zoom *= fill / reach
        try:
            ax.set_box_aspect(ax.get_box_aspect(), zoom=zoom)
        except TypeError:  # matplotlib before 3.6 cannot zoom
            return


def planarity_figure(
    before: object,
    after: object,
    faces: FacesLike,
    *,
    title: str | None = None,
) -> Figure:
    """Draw the mesh before and after side by side, with a histogram of the planarity.

    Both views colour each face of four or more corners by its planarity on one
    logarithmic scale of whole decades that covers the values of both (shown by the
    colour bar, down to 1e-16 at the lowest). A face below the bottom of the scale (an
    exactly planar one, say) is drawn in the bottom colour with a red outline. Triangles
    are always planar and not measured: they are grey. Each view is framed on its own
    mesh with equal scale along all three axes, so every vertex is inside its panel.
    Under the views, a histogram counts the faces of four or more corners per range of
    planarity (logarithmic bins over the same scale) before and after.

    Parameters
    ----------
    before, after : array_like, shape (n, 3)
        Positions before and after planarization.
    faces : sequence of sequences of int, or (m, k) integer array
        The mesh's faces.
    title : str, optional
        A heading over the picture.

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
    floor, top = _scale(measured)
    norm = LogNorm(vmin=floor, vmax=top, clip=True)
    cmap = colormaps["viridis"]

    fig = Figure(figsize=(12, 8.4))
    FigureCanvasAgg(fig)
    # Rows: the two views and the colour bar, a strip for the legend, the histogram.
    grid = fig.add_gridspec(
        3, 3, width_ratios=(1, 1, 0.04), height_ratios=(3, 0.2, 1.25), left=0.06, right=0.9,
        bottom=0.08, top=0.9 if title else 0.95, wspace=0.05, hspace=0.1,
    )  # fmt: skip
    if title:
        fig.suptitle(title)
    below_any = False
    axes = []
    for col, (name, verts, val) in enumerate(zip(("before", "after"), (v0, v1), values)):
        ax = fig.add_subplot(grid[0, col], projection="3d")
        ax.view_init(elev=35, azim=-60)
        colours = cmap(norm(np.clip(val, floor, top)))
        colours[~polygons] = _TRIANGLE
        below = polygons & ~(val >= floor)  # NaN counts as below: it has no colour
        below_any |= bool(below.any())
        ax.add_collection3d(
            Poly3DCollection(
                [verts[face] for face in face_list],
                facecolors=colours,
                edgecolors=[_BELOW if b else _EDGE for b in below.tolist()],
                linewidths=np.where(below, 1.2, 0.25),
            )
        )
        _frame(ax, verts)
        shown = val[polygons]
        if shown.size:
            ax.set_title(
                f"{name}: planarity largest {np.nanmax(shown):.2e}, mean {np.nanmean(shown):.2e}"
            )
        else:
            ax.set_title(f"{name}: no face of four or more corners")
        axes.append((ax, verts))

    bar = fig.colorbar(ScalarMappable(norm=norm, cmap=cmap), cax=fig.add_subplot(grid[0, 2]))
    bar.set_label("planarity (diagonal-line distance / mean diagonal length)")

    legend = []
    if below_any:
        legend.append(
            Patch(facecolor=cmap(0.0), edgecolor=_BELOW, linewidth=1.2,
                  label=f"planarity below {floor:.0e}, the bottom of the scale"
                  + (" (planar to rounding)" if floor <= _SMALLEST else ""))
        )  # fmt: skip
    if (~polygons).any():
        legend.append(
            Patch(facecolor=_TRIANGLE, edgecolor=_EDGE,
                  label="triangle: always planar, not measured")
        )  # fmt: skip
    if legend:
        strip = grid[1, :2].get_position(fig)
        middle = (0.5 * (strip.x0 + strip.x1), 0.5 * (strip.y0 + strip.y1))
        fig.legend(handles=legend, loc="center", ncol=len(legend), frameon=False,
                   bbox_to_anchor=middle)  # fmt: skip

    hist = fig.add_subplot(grid[2, :2])
    decades = max(1, round(math.log10(top / floor)))
    bins = np.logspace(math.log10(floor), math.log10(top), min(10 * decades, 80) + 1)
    notes = []
    for name, val in zip(("before", "after"), measured):
        finite = val[np.isfinite(val)]
        low = int((finite < floor).sum())
        if low:
            notes.append(f"{low} {name}")
        if finite.size:
            # Dashed after solid, so that both show where they coincide.
            hist.hist(np.clip(finite, floor, top), bins=bins, histtype="step",
                      linewidth=2.2 if name == "before" else 1.4,
                      linestyle="-" if name == "before" else "--",
                      color=_COLOURS[name], label=f"{name} ({finite.size} faces)")  # fmt: skip
    hist.set_xscale("log")
    hist.set_xlim(floor, top)
    hist.set_xlabel("planarity" + (
        f" (faces below {floor:.0e} counted in the first bin: {', '.join(notes)})"
        if notes else ""
    ))  # fmt: skip
    hist.set_ylabel("faces")
    if measured[0].size:
        hist.legend(loc="best", frameon=False)

    for ax, verts in axes:
        _fit(fig, ax, verts)
    return fig


def plot_planarity(
    path: PathLike,
    before: object,
    after: object,
    faces: FacesLike,
    *,
    title: str | None = None,
    dpi: int = 150,
) -> None:
    """Save the picture of :func:`planarity_figure` as a PNG file.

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
        A heading over the picture.
    dpi : int, optional
        Resolution of the saved picture.

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    OSError
        If the file cannot be written.
    """
    fig = planarity_figure(before, after, faces, title=title)
    replace_file(path, lambda handle: fig.savefig(handle, dpi=dpi, format="png"))
