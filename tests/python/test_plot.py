"""The picture of a run: framing, colour scale, marks and the histogram."""

from __future__ import annotations

import numpy as np
import pytest
from matplotlib import colormaps
from mpl_toolkits.mplot3d import proj3d

from quadlevel import planarity
from quadlevel.plot import planarity_figure, plot_planarity
from quadlevel.surfaces import noisy_surface


def dome(rings: int = 8, segments: int = 16, height: float = 2.5, seed: int = 0):
    """A noisy dome of quads, taller than wide, with a cap of triangles."""
    rng = np.random.default_rng(seed)
    theta = np.repeat(np.linspace(0, 0.45 * np.pi, rings), segments)
    phi = np.tile(np.linspace(0, 2 * np.pi, segments, endpoint=False), rings)
    points = np.stack(
        [np.cos(theta) * np.cos(phi), np.cos(theta) * np.sin(phi), height * np.sin(theta)], axis=1
    )
    points = np.vstack([points, [0, 0, height]]) * 10
    points += rng.uniform(-0.2, 0.2, points.shape)
    faces = []
    for i in range(rings - 1):
        for j in range(segments):
            a, b = i * segments + j, i * segments + (j + 1) % segments
            faces.append([a, b, b + segments, a + segments])
    top = len(points) - 1
    last = (rings - 1) * segments
    faces += [[last + j, last + (j + 1) % segments, top] for j in range(segments)]
    return points, faces


def flattened(vertices: np.ndarray, scale: float) -> np.ndarray:
    """Positions pulled most of the way towards the plane z = 0 (planarity falls by ~scale)."""
    out = vertices.copy()
    out[:, 2] *= scale
    return out


def panels(fig):
    """The two views coloured by planarity: before and after."""
    return [
        ax for ax in fig.axes if ax.name == "3d" and ax.get_title().startswith(("before", "after"))
    ]


def moved_view(fig):
    (ax,) = [ax for ax in fig.axes if ax.name == "3d" and ax.get_title().startswith("moved")]
    return ax


def outlined(panel) -> int:
    """How many faces of a view are outlined (in white, as faces below the scale are)."""
    return int(np.all(panel.collections[0].get_edgecolor()[:, :3] == 1.0, axis=1).sum())


def colour_bar(fig):
    return next(ax for ax in fig.axes if "planarity (" in ax.get_ylabel())


@pytest.mark.parametrize(
    "mesh",
    [dome(), noisy_surface(12, 10, seed=1), noisy_surface(12, 4, seed=2, mixed=True)],
    ids=["dome", "grid", "mixed"],
)
def test_every_vertex_is_inside_its_panel_and_the_mesh_fills_it(mesh):
    vertices, faces = mesh
    after = vertices + np.random.default_rng(1).normal(scale=0.01, size=vertices.shape)
    fig = planarity_figure(vertices, after, faces)
    fig.canvas.draw()
    for ax, points in zip(panels(fig), (vertices, after)):
        x, y, _ = proj3d.proj_transform(*points.T, ax.get_proj())
        shown = ax.transData.transform(np.column_stack([x, y]))
        box = ax.bbox
        inside = (
            (shown[:, 0] >= box.x0)
            & (shown[:, 0] <= box.x1)
            & (shown[:, 1] >= box.y0)
            & (shown[:, 1] <= box.y1)
        )
        assert inside.all(), f"{(~inside).sum()} vertices outside the panel"
        # Not a speck in the middle either: it reaches close to two sides of the panel.
        reach = max(
            (shown[:, 0].max() - shown[:, 0].min()) / box.width,
            (shown[:, 1].max() - shown[:, 1].min()) / box.height,
        )
        assert reach > 0.8


def test_one_log_scale_covers_both_panels_and_shows_the_spread_after():
    vertices, faces = noisy_surface(8, 6, seed=3)
    # Flattened by a different factor per vertex: planarity after spreads over decades.
    after = vertices.copy()
    after[:, 2] *= np.logspace(-9, -6, len(vertices))
    before_values, after_values = planarity(vertices, faces), planarity(after, faces)
    fig = planarity_figure(vertices, after, faces)
    low, high = colour_bar(fig).get_ylim()
    assert low <= after_values.min() and high >= before_values.max()
    assert high / low <= 1e3 * before_values.max() / after_values.min()  # whole decades only
    fig.canvas.draw()
    for ax in panels(fig):
        (collection,) = ax.collections
        colours = np.unique(collection.get_facecolor().round(6), axis=0)
        assert len(colours) > len(faces) // 3  # not one flat colour
        assert not any(tuple(e[:3]) == (1.0, 0.0, 0.0) for e in collection.get_edgecolor())


def test_faces_below_the_scale_are_outlined_and_named():
    vertices, faces = noisy_surface(6, 4, seed=4)
    after = vertices.copy()
    after[:, 2] = 0.0  # every face exactly planar
    after[0, 2] = 0.3  # but the corner face
    fig = planarity_figure(vertices, after, faces)
    low, _ = colour_bar(fig).get_ylim()
    # The exact faces do not take the scale down to 1e-16: it starts at the data's smallest.
    assert low == pytest.approx(planarity(vertices, faces).min())
    fig.canvas.draw()
    front_before, front_after, back_before, back_after = panels(fig)
    for panel, count in ((front_before, 0), (back_before, 0), (front_after, len(faces) - 1)):
        assert outlined(panel) == count
    assert outlined(back_after) == len(faces) - 1
    texts = [t.get_text() for legend in fig.legends for t in legend.get_texts()]
    assert any(f"planarity below {low:.2g}, the bottom of the scale" in t for t in texts)
    assert not any("triangle" in t for t in texts)  # there are none here


def test_triangles_are_grey_and_the_legend_says_why():
    vertices, faces = noisy_surface(10, 7, seed=5, mixed=True)
    triangles = sum(len(face) == 3 for face in faces)
    assert triangles
    fig = planarity_figure(vertices, flattened(vertices, 1e-3), faces)
    fig.canvas.draw()
    for ax in panels(fig):
        colours = ax.collections[0].get_facecolor()
        grey = np.all(np.abs(colours[:, :3] - colours[:, :1]) < 1e-9, axis=1)
        assert grey.sum() == triangles
    texts = [t.get_text() for legend in fig.legends for t in legend.get_texts()]
    assert "triangle: always planar, not measured" in texts


def test_histogram_counts_the_faces_before_and_after():
    vertices, faces = noisy_surface(9, 5, seed=6, mixed=True)
    polygons = sum(len(face) >= 4 for face in faces)
    fig = planarity_figure(vertices, flattened(vertices, 1e-4), faces)
    (hist,) = [ax for ax in fig.axes if ax.get_ylabel() == "faces"]
    assert hist.get_xscale() == "log"
    labels = [t.get_text() for t in hist.get_legend().get_texts()]
    assert labels == [f"before ({polygons} faces)", f"after ({polygons} faces)"]
    for patch in hist.patches:  # a step outline per run: its heights add up to the faces
        heights = patch.get_xy()[1:-1:2, 1]
        assert heights.sum() == polygons


def test_the_scale_is_clipped_to_the_data_and_marks_the_tolerance():
    vertices, faces = noisy_surface(12, 10, seed=8)
    after = vertices.copy()
    after[:, 2] *= np.logspace(-7, -5, len(vertices))
    after[:2, 2] = after[:2, 2] * 1e-6  # a corner face far flatter than every other
    values = np.concatenate([planarity(vertices, faces), planarity(after, faces)])
    assert values.min() < 1e-10
    fig = planarity_figure(vertices, after, faces, tolerance=1e-6)
    low, high = colour_bar(fig).get_ylim()
    # A decade under the bulk (not the decade under the flattest face) to the top.
    bulk = np.quantile(values[values > 0], 0.01)
    assert low == pytest.approx(bulk / 10) and high == pytest.approx(values.max())
    bar = colour_bar(fig)
    assert [line.get_ydata()[0] for line in bar.lines] == [1e-6]
    assert "tolerance" in [t.get_text() for t in bar.texts]
    (hist,) = [ax for ax in fig.axes if ax.get_ylabel() == "faces"]
    marks = [line for line in hist.lines if line.get_label() == "tolerance 1e-06"]
    assert len(marks) == 1 and list(marks[0].get_xdata()) == [1e-6, 1e-6]
    # Without a tolerance nothing is marked.
    fig = planarity_figure(vertices, after, faces)
    assert not colour_bar(fig).lines


def test_the_moved_view_colours_faces_by_how_far_their_corners_went():
    vertices, faces = noisy_surface(6, 5, seed=9, mixed=True)
    after = vertices.copy()
    after[7] += [0.0, 0.0, 0.5]  # one vertex moves; nothing else does
    fig = planarity_figure(vertices, after, faces)
    ax = moved_view(fig)
    edges = {tuple(sorted((f[i], f[(i + 1) % len(f)]))) for f in faces for i in range(len(f))}
    mean_edge = np.mean([np.linalg.norm(vertices[a] - vertices[b]) for a, b in edges])
    assert ax.get_title() == f"moved: largest vertex {0.5 / mean_edge:.2g} x mean edge length"
    # Drawing sorts the faces by depth, so count colours rather than follow faces.
    colours = ax.collections[0].get_facecolor()
    unmoved = np.all(np.isclose(colours, colormaps["magma_r"](0.0)), axis=1)
    assert (~unmoved).sum() == sum(7 in f for f in faces)
    assert np.isclose(colours, colormaps["magma_r"](1.0)).all(axis=1).any()


def test_png_is_written_atomically(tmp_path):
    vertices, faces = noisy_surface(4, 3, seed=7)
    plot_planarity(tmp_path / "p.png", vertices, flattened(vertices, 1e-2), faces, title="t")
    assert (tmp_path / "p.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert [p.name for p in tmp_path.iterdir()] == ["p.png"]


def test_the_surface_view_shows_leaving_the_surface_not_sliding_on_it():
    n = 5
    g = np.arange(n + 1, dtype=float)
    x, y = (a.ravel() for a in np.meshgrid(g, g))
    vertices = np.stack([x, y, np.zeros_like(x)], axis=1)
    faces = [
        [i + j * (n + 1), i + 1 + j * (n + 1), i + 1 + (j + 1) * (n + 1), i + (j + 1) * (n + 1)]
        for j in range(n)
        for i in range(n)
    ]
    after = vertices.copy()
    after[8, :2] += 0.3  # slides within the plane
    after[20, 2] += 0.5  # leaves it
    fig = planarity_figure(vertices, after, faces, surface=True)
    (ax,) = [a for a in fig.axes if a.name == "3d" and a.get_title().startswith("off the input")]
    assert ax.get_title() == "off the input surface: largest vertex 0.5 x mean edge"
    colours = ax.collections[0].get_facecolor()
    on_surface = np.all(np.isclose(colours, colormaps["magma_r"](0.0)), axis=1)
    assert (~on_surface).sum() == sum(20 in f for f in faces)
    assert not [a for a in fig.axes if a.get_title().startswith("moved")]


def test_an_already_planar_mesh_has_no_outlines_and_its_tolerance_inside_the_scale():
    n = 4
    g = np.arange(n + 1, dtype=float)
    x, y = (a.ravel() for a in np.meshgrid(g, g))
    vertices = np.stack([x, y, 0.1 * x], axis=1)  # a tilted plane: planar to rounding
    faces = [
        [i + j * (n + 1), i + 1 + j * (n + 1), i + 1 + (j + 1) * (n + 1), i + (j + 1) * (n + 1)]
        for j in range(n)
        for i in range(n)
    ]
    assert planarity(vertices, faces).max() < 1e-15
    fig = planarity_figure(vertices, vertices, faces, tolerance=1e-6)
    fig.canvas.draw()
    assert [outlined(panel) for panel in panels(fig)] == [0, 0, 0, 0]
    edges = np.concatenate([p.collections[0].get_edgecolor() for p in panels(fig)])
    assert not np.any((edges[:, 0] > 0.6) & (edges[:, 1] < 0.3))  # nothing red either
    (hist,) = [ax for ax in fig.axes if ax.get_ylabel() == "faces"]
    low, high = hist.get_xlim()
    assert low < 2e-7 and high > 5e-6  # the tolerance a decade inside, not on the edge
    assert not fig.legends  # no "below the scale" entry for faces nobody needs to look at


def test_before_and_after_are_framed_alike_from_the_front_and_the_back():
    vertices, faces = dome()
    after = vertices.copy()
    after[: len(after) // 2] *= 0.5  # half the dome shrinks: the two meshes differ in size
    fig = planarity_figure(vertices, after, faces)
    fig.canvas.draw()
    front_before, front_after, back_before, back_after = panels(fig)
    assert back_before.get_title().startswith("before, from the back")
    for first, second in ((front_before, front_after), (back_before, back_after)):
        for limits in ("get_xlim", "get_ylim", "get_zlim"):
            assert getattr(first, limits)() == getattr(second, limits)()
        # A vertex that did not move is at the same place in both panels.
        still = len(vertices) - 1
        spots = []
        for ax, points in ((first, vertices), (second, after)):
            x, y, _ = proj3d.proj_transform(*points[still], ax.get_proj())
            shown = ax.transData.transform([(x, y)])[0]
            spots.append(shown - (ax.bbox.x0, ax.bbox.y0))
        assert np.allclose(spots[0], spots[1], atol=0.5)
    assert (back_before.azim - front_before.azim) % 360 == pytest.approx(180)


@pytest.mark.parametrize("surface", [False, True], ids=["moved", "surface"])
def test_the_colour_bar_labels_fit_their_bars(surface):
    vertices, faces = noisy_surface(8, 6, seed=10)
    fig = planarity_figure(vertices, flattened(vertices, 1e-3), faces, surface=surface)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    bars = [ax for ax in fig.axes if ax.get_ylabel()]
    bars = [ax for ax in bars if ax.get_ylabel() != "faces"]
    assert len(bars) == 2
    for bar in bars:
        label = bar.yaxis.label.get_window_extent(renderer)
        assert label.height <= bar.get_window_extent(renderer).height, bar.get_ylabel()


def test_dense_meshes_are_drawn_without_edge_lines(monkeypatch):
    import quadlevel.plot

    vertices, faces = noisy_surface(8, 6, seed=11)
    fig = planarity_figure(vertices, flattened(vertices, 1e-3), faces)
    widths = [float(np.max(p.collections[0].get_linewidth())) for p in panels(fig)]
    assert min(widths) > 0
    monkeypatch.setattr(quadlevel.plot, "EDGES_UP_TO", len(faces) - 1)
    fig = planarity_figure(vertices, flattened(vertices, 1e-3), faces)
    for ax in [*panels(fig), moved_view(fig)]:
        assert np.all(np.asarray(ax.collections[0].get_linewidth()) == 0)
