"""Keeping the design: vertices held to the input surface, the boundary free, sliding or fixed,
the fairness term, a bound on the diagonal distance in model units, and how the report, the
command line and the hosts show and pass them."""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest

import quadlevel
from quadlevel import boundary_vertices, planarize, planarize_with_report
from quadlevel.planarity import as_faces, diagonal_distance_of
from quadlevel.report import surface_distances
from quadlevel.surfaces import noisy_surface, ruled_hypar


@pytest.fixture(scope="module")
def bowl():
    # A bumpy bowl on a 12 x 12 grid: its faces become planar with the boundary free, fixed or
    # sliding and none folded (a ruled hyperbolic paraboloid's do only by folding).
    n = 12
    i, j = np.meshgrid(np.arange(n + 1.0), np.arange(n + 1.0))
    z = 0.03 * ((i - 6) ** 2 + 0.5 * (j - 6) ** 2) + 0.3 * np.sin(1.1 * i + 0.6 * j)
    vertices = np.column_stack([i.ravel(), j.ravel(), z.ravel()])
    faces = [
        [(n + 1) * b + a, (n + 1) * b + a + 1, (n + 1) * (b + 1) + a + 1, (n + 1) * (b + 1) + a]
        for b in range(n)
        for a in range(n)
    ]
    return vertices, faces


@pytest.fixture(scope="module")
def hypar():
    # A ruled hyperbolic paraboloid: the run squeezes its edges towards the guard's onset.
    return ruled_hypar(12)


def largest_off_surface(before, faces, after) -> float:
    return float(surface_distances(before, as_faces(faces, len(before)), after).max())


@pytest.mark.parametrize(
    ("arguments", "error", "words"),
    [
        ({"closeness": "surf"}, ValueError, "closeness"),
        ({"closeness": 1}, ValueError, "closeness"),
        ({"boundary": "sliding"}, ValueError, "boundary"),
        ({"fairness": -1.0}, ValueError, "fairness"),
        ({"fairness": math.nan}, ValueError, "fairness"),
        ({"fairness": True}, TypeError, "fairness"),
        ({"max_deviation": 0.0}, ValueError, "max_deviation"),
        ({"max_deviation": -2.0}, ValueError, "max_deviation"),
        ({"max_deviation": math.inf}, ValueError, "max_deviation"),
        ({"max_deviation": "1mm"}, TypeError, "max_deviation"),
        ({"closeness": "surface", "method": "reference"}, ValueError, "fast"),
        ({"boundary": "slide", "method": "reference"}, ValueError, "fast"),
        ({"fairness": 0.5, "method": "reference"}, ValueError, "fast"),
        ({"max_deviation": 0.1, "method": "reference"}, ValueError, "fast"),
    ],
)
def test_bad_design_settings_are_refused_with_their_name(bowl, arguments, error, words):
    vertices, faces = bowl
    with pytest.raises(error, match=words):
        planarize(vertices, faces, **arguments)


def test_fixed_boundary_is_the_same_run_as_fixing_the_boundary_vertices(bowl):
    vertices, faces = bowl
    for closeness in ("vertices", "surface"):
        by_name = planarize(vertices, faces, boundary="fixed", closeness=closeness, tolerance=1e-3)
        by_list = planarize(
            vertices, faces, boundary_vertices(faces), closeness=closeness, tolerance=1e-3
        )
        assert np.array_equal(by_name, by_list)
        rim = boundary_vertices(faces)
        assert np.array_equal(by_name[rim], vertices[rim])


def test_surface_closeness_keeps_the_mesh_nearer_its_surface(bowl):
    vertices, faces = bowl
    reports = {}
    for closeness in ("vertices", "surface"):
        positions, report = planarize_with_report(
            vertices, faces, closeness=closeness, tolerance=1e-3
        )
        assert report.tolerance_reached
        assert report.closeness == closeness
        measured = largest_off_surface(vertices, faces, positions)
        assert report.surface_deviation.max == pytest.approx(measured, rel=1e-12)
        assert report.surface_deviation.max_over_edge == pytest.approx(
            measured / report.mean_edge_length, rel=1e-12
        )
        reports[closeness] = report
    assert (
        reports["surface"].surface_deviation.max < 0.5 * reports["vertices"].surface_deviation.max
    )
    assert "distance to the input surface" in str(reports["surface"])
    assert "held by: closeness surface" in str(reports["surface"])
    assert "held by" not in str(reports["vertices"])


def test_sliding_boundary_stays_on_the_input_boundary_with_its_corners(bowl):
    vertices, faces = bowl
    positions = planarize(vertices, faces, boundary="slide", closeness="surface", tolerance=1e-3)
    rim = boundary_vertices(faces)
    # The input's boundary polyline is its four sides, each in a plane x or y constant: a
    # sliding vertex stays on the side it started on.
    low, high = vertices[:, :2].min(axis=0), vertices[:, :2].max(axis=0)
    for v in rim:
        on = np.isclose(vertices[v, :2], low) | np.isclose(vertices[v, :2], high)
        side = np.flatnonzero(on)[0]
        assert positions[v, side] == pytest.approx(vertices[v, side], abs=1e-3)
    corners = [0, 12, 13 * 12, 13 * 13 - 1]
    assert np.array_equal(positions[corners], vertices[corners])
    assert np.abs(positions[rim] - vertices[rim]).max() > 1e-2  # it did slide


def test_max_deviation_holds_in_model_units_with_and_without_a_tolerance():
    vertices, faces = ruled_hypar(10, rise=0.1)
    vertices = vertices * 1000.0  # millimetres
    table = as_faces(faces, len(vertices))
    for tolerance, bound in ((None, 5.0), (None, 0.5), (1e-4, 5.0)):
        positions, report = planarize_with_report(
            vertices, faces, max_deviation=bound, tolerance=tolerance
        )
        largest = float(diagonal_distance_of(positions, table).max())
        assert largest <= bound
        # The report holds the run's own measure of the same distance: equal to rounding.
        assert report.max_deviation_reached
        assert report.diagonal_distance == pytest.approx(largest, rel=1e-12)
        assert f"max_deviation {bound:g} reached" in str(report)
        if tolerance is None:
            # No planarity target: the run stops once the bound holds, not far below it.
            assert report.tolerance == 0.0
            assert largest > 1e-3 * bound
        else:
            assert report.after.max <= tolerance


def test_an_unreachable_max_deviation_warns():
    vertices, faces = ruled_hypar(6, rise=0.2)
    with pytest.warns(quadlevel.ToleranceWarning, match="max_deviation"):
        _, report = planarize_with_report(
            vertices, faces, max_deviation=1e-12, optimization_rounds=3
        )
    assert not report.max_deviation_reached
    assert "NOT reached" in str(report)


def test_fairness_smooths_the_lines_of_a_noisy_grid():
    vertices, faces = noisy_surface(16, 16, noise=0.15, seed=4)
    n = 17

    def largest_second_difference(x):
        grid = x.reshape(n, n, 3)
        along = grid[:, 2:] - 2 * grid[:, 1:-1] + grid[:, :-2]
        across = grid[2:] - 2 * grid[1:-1] + grid[:-2]
        return max(np.linalg.norm(along, axis=2).max(), np.linalg.norm(across, axis=2).max())

    plain = planarize(vertices, faces, tolerance=1e-3)
    fair = planarize(vertices, faces, tolerance=1e-3, fairness=1.0)
    assert quadlevel.planarity(fair, faces).max() <= 1e-3
    assert largest_second_difference(fair) < 0.8 * largest_second_difference(plain)


def test_surface_distances_of_points_above_a_plane():
    vertices = np.array([[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0], [4, 0, 0], [4, 2, 0]], float)
    table = as_faces([[0, 1, 2, 3], [1, 4, 5, 2]], 6)
    points = np.array([[1, 1, 0.5], [3.5, 1.5, -2], [5, 1, 0], [0, 0, 0]], float)
    distances = surface_distances(vertices, table, points)
    assert distances == pytest.approx([0.5, 2.0, 1.0, 0.0], abs=1e-15)


def test_the_command_line_passes_the_design_settings(tmp_path, bowl, capsys):
    from quadlevel.cli import main

    vertices, faces = bowl
    source = tmp_path / "bowl.obj"
    quadlevel.write_mesh(source, vertices, faces)
    out = tmp_path / "out.obj"
    status = main(
        [str(source), "-o", str(out), "--closeness", "surface", "--boundary", "slide",
         "--fairness", "0.2", "--max-deviation", "0.05", "--report", "--quiet"]
    )  # fmt: skip
    assert status == 0
    text = capsys.readouterr().out
    assert "held by: closeness surface, boundary slide, fairness 0.2" in text
    assert "max_deviation 0.05 reached" in text
    positions, _ = quadlevel.read_mesh(out)
    table = as_faces(faces, len(vertices))
    assert diagonal_distance_of(positions, table).max() <= 0.05
    with pytest.raises(SystemExit) as usage:
        main([str(source), "-o", str(out), "--boundary", "sliding"])
    assert usage.value.code == 2
    with pytest.raises(SystemExit) as usage:
        main([str(source), "-o", str(out), "--max-deviation", "0"])
    assert usage.value.code == 2


def test_host_runs_take_the_design_settings(bowl):
    from quadlevel._hosts import planarize_until

    vertices, faces = bowl
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run = planarize_until(
            vertices, faces, tolerance=1e-3, boundary="fixed", closeness="surface"
        )
    rim = boundary_vertices(faces)
    assert run.reached
    assert np.array_equal(run.positions[rim], vertices[rim])


def test_compas_planarize_mesh_takes_the_design_settings(bowl):
    compas = pytest.importorskip("compas.datastructures")
    from compas_quadlevel import planarize_mesh

    vertices, faces = bowl
    mesh = compas.Mesh.from_vertices_and_faces(vertices.tolist(), faces)
    result = planarize_mesh(mesh, tolerance=1e-3, closeness="surface", boundary="fixed")
    for key in boundary_vertices(faces).tolist():
        assert result.vertex_coordinates(key) == mesh.vertex_coordinates(key)
    with pytest.raises(ValueError, match="closeness"):
        planarize_mesh(mesh, closeness="nearby")


def test_a_report_of_a_mesh_without_faces_measures_no_surface():
    vertices = np.array([[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]])
    report = quadlevel.Report.from_meshes(
        vertices, vertices, [], rounds=0, iterations=0, seconds=0.0, method="fast"
    )
    assert report.surface_deviation is None
    assert "distance to the input surface" not in str(report)


# --------------------------------------------------------------------------------------
# edge_ratio: every edge within chosen factors of its input length
# --------------------------------------------------------------------------------------


def edge_length_ratios(before, faces, after) -> np.ndarray:
    """Each distinct face edge's length after over its length before."""
    edges = sorted(
        {tuple(sorted((f[k], f[(k + 1) % len(f)]))) for f in faces for k in range(len(f))}
    )
    e = np.array(edges)
    return np.linalg.norm(after[e[:, 0]] - after[e[:, 1]], axis=1) / np.linalg.norm(
        before[e[:, 0]] - before[e[:, 1]], axis=1
    )


@pytest.mark.parametrize(
    "value",
    [(1.2, 1.5), (0.8, 0.9), (0.0, 1.25), (-0.5, 2.0), (math.nan, 1.25), (0.8, math.inf),
     (0.8,), (0.8, 1.0, 1.25), "0.8 1.25", 0.8, (True, 1.25), ("0.8", "1.25"), (0.8, 2**1100)],
)  # fmt: skip
def test_a_bad_edge_ratio_is_refused_naming_it(bowl, value):
    vertices, faces = bowl
    with pytest.raises(ValueError, match=r"edge_ratio must be a pair \(low, high\)"):
        planarize(vertices, faces, edge_ratio=value)


def test_edge_ratio_needs_the_fast_engine(bowl):
    vertices, faces = bowl
    with pytest.raises(ValueError, match=r"edge_ratio=\(0.8, 1.25\) needs the fast engine"):
        planarize(vertices, faces, method="reference", edge_ratio=(0.8, 1.25))


def _edge_ratio_meshes():
    return {
        "ruled hypar": ruled_hypar(10),
        "noisy grid": noisy_surface(12, 12, seed=4),
        "dome": quadlevel.surfaces.dome(10, noise=0.05, seed=2),
    }


@pytest.mark.parametrize("bound", [(0.8, 1.25), (0.9, 1.1), (0.5, 1.0), (1.0, 2.0)])
@pytest.mark.parametrize(
    "options", [{}, {"closeness": "surface"}, {"fairness": 0.1}], ids=["plain", "surface", "fair"]
)
@pytest.mark.parametrize("name", ["ruled hypar", "noisy grid", "dome"])
def test_edge_ratio_keeps_every_edge_within_its_factors(name, options, bound):
    vertices, faces = _edge_ratio_meshes()[name]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = planarize(vertices, faces, edge_ratio=bound, **options)
    ratio = edge_length_ratios(vertices, faces, result)
    # (A factor of 1 holds to the rounding of an edge that has not moved.)
    assert ratio.min() >= bound[0] * (1 - 1e-12) and ratio.max() <= bound[1] * (1 + 1e-12)
    tolerance = [w for w in caught if issubclass(w.category, quadlevel.ToleranceWarning)]
    if quadlevel.planarity(result, faces).max() > 1e-6:
        # Short of the tolerance: the warning names the faces the bound holds back.
        # Short of the tolerance: the warning names the faces the bound holds back, or says
        # that the rest become planar only by folding (a ruled hyperbolic paraboloid).
        said = str(tolerance[0].message) if tolerance else ""
        assert "edge_ratio=" in said or "only by folding" in said, said
    else:
        assert not tolerance


def test_edge_ratio_keeps_the_shared_meshes_within_its_factors(meshes):
    for path in sorted(meshes.glob("*")):
        if path.suffix not in (".obj", ".off", ".ply"):
            continue
        vertices, faces = quadlevel.read_mesh(path)
        faces = [list(f) for f in faces]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = planarize(vertices, faces, edge_ratio=(0.8, 1.25))
        ratio = edge_length_ratios(vertices, faces, result)
        assert 0.8 <= ratio.min() and ratio.max() <= 1.25, path.name
        if quadlevel.planarity(result, faces).max() > 1e-6:
            # A mesh that the bound keeps from becoming planar without folding (the ruled
            # hyperbolic paraboloids): the warning names the faces it holds back.
            said = [str(w.message) for w in caught if w.category is quadlevel.ToleranceWarning]
            assert said and "edge_ratio=(0.8, 1.25) holds a corner of" in said[0], path.name


def test_a_bound_too_tight_to_planarize_names_the_faces_it_holds_back(hypar):
    vertices, faces = hypar
    with pytest.warns(quadlevel.ToleranceWarning) as caught:
        result = planarize(vertices, faces, edge_ratio=(0.99, 1.01))
    message = str(caught[0].message)
    assert "edge_ratio=(0.99, 1.01) holds a corner of" in message
    listed = message.split("(faces ")[1].split(")")[0].replace("...", "").split(",")
    named = [int(f) for f in listed if f.strip()]
    assert named
    values = quadlevel.planarity(result, faces)
    ratio = edge_length_ratios(vertices, faces, result)
    edges = sorted({tuple(sorted((f[k], f[(k + 1) % 4]))) for f in faces for k in range(4)})
    # The corners with an edge where the bound holds it: at or past its onset, 0.25 of the
    # way from either factor towards 1 (to a thousandth of that way).
    low, high = 0.99 + 0.251 * 0.01, 1.01 - 0.251 * 0.01
    held = {v for (a, b), q in zip(edges, ratio) if q <= low or q >= high for v in (a, b)}
    for f in named:
        assert values[f] > 1e-6 and held & set(faces[f])


def test_the_report_gives_the_edge_length_distribution_and_warns_at_the_guards_onset(hypar):
    vertices, faces = hypar
    result, report = planarize_with_report(vertices, faces, closeness="surface")
    ratio = edge_length_ratios(vertices, faces, result)
    r = report.edge_ratios
    assert (r.shortest, r.longest) == pytest.approx((ratio.min(), ratio.max()), rel=1e-12)
    assert (r.below_half, r.above_double, r.edges) == (
        int((ratio < 0.5).sum()),
        int((ratio > 2.0).sum()),
        len(ratio),
    )
    text = str(report)
    assert f"{r.below_half} below 0.5x, {r.above_double} above 2x" in text
    # This run pushes edges down to where the guard starts: the report says so.
    at_onset = int((ratio <= 0.36).sum())
    assert at_onset >= 10
    assert f"warning: {at_onset} edges sit at the edge guard's onset" in text
    # With a bound, none sits there and the report has no such warning.
    with warnings.catch_warnings():
        # Bounded, this mesh's faces become planar only by folding: the run stops short.
        warnings.simplefilter("ignore", quadlevel.ToleranceWarning)
        _, bounded = planarize_with_report(
            vertices, faces, closeness="surface", edge_ratio=(0.8, 1.25)
        )
    assert "edge guard's onset" not in str(bounded)
    assert "held by: closeness surface, edge_ratio (0.8, 1.25)" in str(bounded)


def test_every_front_end_takes_edge_ratio(tmp_path, bowl, capsys):
    from quadlevel._hosts import planarize_until
    from quadlevel.cli import main

    vertices, faces = bowl
    source = tmp_path / "hypar.obj"
    quadlevel.write_mesh(source, vertices, faces)
    out = tmp_path / "out.obj"
    assert main([str(source), "-o", str(out), "--edge-ratio", "0.8", "1.25", "--quiet"]) == 0
    positions, _ = quadlevel.read_mesh(out)
    ratio = edge_length_ratios(vertices, faces, positions)
    assert ratio.min() >= 0.8 and ratio.max() <= 1.25
    for bad in (
        ["--edge-ratio", "1.2", "1.5"],
        ["--edge-ratio", "0.8", "1.25", "--method", "reference"],
    ):
        with pytest.raises(SystemExit) as usage:
            main([str(source), "-o", str(out), *bad])
        assert usage.value.code == 2
    capsys.readouterr()
    run = planarize_until(vertices, faces, tolerance=1e-3, edge_ratio=(0.9, 1.1))
    ratio = edge_length_ratios(vertices, faces, run.positions)
    assert ratio.min() >= 0.9 and ratio.max() <= 1.1


def test_compas_takes_edge_ratio(bowl):
    compas = pytest.importorskip("compas.datastructures")
    from compas_quadlevel import planarize_mesh

    vertices, faces = bowl
    mesh = compas.Mesh.from_vertices_and_faces(vertices.tolist(), faces)
    result = planarize_mesh(mesh, tolerance=1e-3, edge_ratio=(0.9, 1.1))
    positions = np.array([result.vertex_coordinates(key) for key in range(len(vertices))])
    ratio = edge_length_ratios(vertices, faces, positions)
    assert ratio.min() >= 0.9 and ratio.max() <= 1.1
    with pytest.raises(ValueError, match="edge_ratio must be a pair"):
        planarize_mesh(mesh, edge_ratio=(1.2, 1.3))
