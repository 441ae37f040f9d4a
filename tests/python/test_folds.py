"""Folded faces: no run of the fast engine returns an edge turned against its input direction
or a face turned inside out, with any design option; the judge warns of a result that folds,
whichever engine made it."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import quadlevel
from quadlevel import planarize_with_report
from quadlevel.planarity import as_faces, folded_faces, smallest_edge_cosine
from quadlevel.surfaces import dome, noisy_surface, ruled_hypar

MESHES = {
    "dome-seed-1": lambda: dome(20, noise=0.05, seed=1),
    "dome-seed-3": lambda: dome(20, noise=0.05, seed=3),
    "noisy-grid": lambda: noisy_surface(12, 12, seed=1),
    "noisy-grid-30": lambda: noisy_surface(30, 30),
}
OPTIONS = {
    "default": {},
    "slide": {"boundary": "slide"},
    "surface": {"closeness": "surface"},
    "slide-surface": {"boundary": "slide", "closeness": "surface"},
    "fairness": {"fairness": 1.0},
    "fixed": {"boundary": "fixed"},
}


@pytest.fixture(scope="module")
def meshes():
    return {name: make() for name, make in MESHES.items()}


@pytest.mark.parametrize("option", list(OPTIONS))
@pytest.mark.parametrize("mesh", list(MESHES))
def test_no_fast_run_folds_a_face(meshes, mesh, option):
    vertices, faces = meshes[mesh]
    table = as_faces(faces, len(vertices))
    with warnings.catch_warnings():
        warnings.simplefilter("error", quadlevel.DegradedMeshWarning)
        warnings.simplefilter("ignore", quadlevel.ToleranceWarning)
        result = quadlevel.planarize(vertices, faces, **OPTIONS[option])
    assert smallest_edge_cosine(vertices, result, table) > 0.0
    assert folded_faces(vertices, result, table).size == 0


def test_a_sliding_boundary_vertex_does_not_jump_past_its_neighbour(meshes):
    # The run that used to step vertex 7 past vertex 6: edge 6-7 came out at 0.35 of its
    # length pointing the other way, and face [6, 7, 28, 27] a planar bow-tie.
    vertices, faces = meshes["dome-seed-1"]
    result, report = planarize_with_report(vertices, faces, boundary="slide")
    before, after = vertices[7] - vertices[6], result[7] - result[6]
    cosine = before @ after / np.linalg.norm(before) / np.linalg.norm(after)
    assert cosine > 0.5
    assert report.tolerance_reached


def folds_of(vertices, faces, moved):
    """The mesh with the given vertices moved, and what the fold measures say of it."""
    table = as_faces(faces, len(vertices))
    after = vertices.copy()
    for v, p in moved.items():
        after[v] = p
    return smallest_edge_cosine(vertices, after, table), folded_faces(vertices, after, table)


def test_the_fold_measures_see_a_reversed_edge_a_bow_tie_and_an_inverted_triangle():
    square = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0.5, 0]], float)
    faces = [[0, 1, 2, 3], [1, 4, 2]]
    assert folds_of(square, faces, {})[0] == pytest.approx(1.0)
    assert folds_of(square, faces, {})[1].size == 0
    # Vertices 1 and 2 swapped through each other: edge 1-2 reversed, the quad a bow-tie.
    cosine, folded = folds_of(square, faces, {1: [1, 1, 0], 2: [1, 0, 0]})
    assert cosine == pytest.approx(-1.0)
    assert folded.tolist() == [0, 1]
    # Vertex 4 mirrored across edge 1-2: only the triangle turns inside out.
    assert folds_of(square, faces, {4: [0.4, 0.5, 0]})[1].tolist() == [1]
    # Vertex 2 pushed in past the diagonal 1-3: no edge turns by 90 degrees, but the corner
    # at 2 turns over (the triangle beside it keeps its own).
    cosine, folded = folds_of(square, faces, {2: [0.4, 0.3, 0]})
    assert cosine > 0.0
    assert folded.tolist() == [0]
    # A corner bent to nearly straight, and the whole mesh turned and scaled: no fold.
    bent = folds_of(square, faces, {2: [1.4, 1.0, 0.3]})
    assert bent[1].size == 0
    turned = folds_of(square * 1e200, faces, {v: square[v] * 1e200 + 1e199 for v in range(5)})
    assert turned[0] == pytest.approx(1.0)
    assert turned[1].size == 0


def test_the_reference_run_warns_when_its_result_folds():
    vertices, faces = noisy_surface(12, 12, seed=1)
    planarizer = quadlevel.Planarizer(faces, method="reference")
    with pytest.warns(quadlevel.DegradedMeshWarning, match="the result folds: 2 faces fold"):
        result = planarizer.planarize(vertices)
    assert planarizer.result.status == "degraded"
    assert folded_faces(vertices, result, as_faces(faces, len(vertices))).size == 2


def moved_by_a_perturbation(vertices, faces, **options):
    """How far the result moves, in mean edges, when the input moves by 1e-12 mean edges in
    random directions."""
    table = as_faces(faces, len(vertices))
    edges = table.edges()
    edge = float(np.linalg.norm(vertices[edges[:, 0]] - vertices[edges[:, 1]], axis=1).mean())
    direction = np.random.default_rng(7).normal(size=vertices.shape)
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quadlevel.ToleranceWarning)
        one = quadlevel.planarize(vertices, faces, **options)
        other = quadlevel.planarize(vertices + 1e-12 * edge * direction, faces, **options)
    return float(np.linalg.norm(one - other, axis=1).max()) / edge


def test_a_sliding_boundary_is_no_more_sensitive_than_a_free_one(meshes):
    # A sliding vertex is held along its arc of the boundary as a free vertex is held: its
    # place along the boundary is as well defined, and rounding moves it as little.
    vertices, faces = meshes["dome-seed-1"]
    free = moved_by_a_perturbation(vertices, faces)
    assert free > 0.0
    assert moved_by_a_perturbation(vertices, faces, boundary="slide") <= 10.0 * free


def lifted_corner_grid():
    """A flat 3 x 3 quad grid with its corner vertex lifted: with the boundary held, the
    corner face becomes planar only as the corner opposite the lifted one turns straight
    (the inner vertex on the face's diagonal), the edge of folding."""
    vertices = np.array([[x, y, 0.0] for y in range(4) for x in range(4)], dtype=float)
    vertices[0, 2] = 0.3
    faces = [
        [4 * y + x, 4 * y + x + 1, 4 * y + x + 5, 4 * y + x + 4] for y in range(3) for x in range(3)
    ]
    return vertices, faces


# (mesh, the most rounds the run may take: it stops before the schedule's end, or None).
# The guard's stall is counted over rounds whose weight is low enough for the closeness not to
# hold the faces back: twelve such rounds after the weight gets there.
ONLY_BY_FOLDING = {
    "ruled-hypar-fixed": (lambda: ruled_hypar(10), 50),
    "lifted-corner-fixed": (lifted_corner_grid, None),
}


@pytest.mark.parametrize("case", list(ONLY_BY_FOLDING))
def test_a_run_that_could_only_fold_stops_and_says_so(case):
    # The guard does not let these faces fold, so they cannot reach the tolerance: the run
    # names the cause instead of ending with a bare tolerance warning, and a run that would
    # only grind at the guard stops early.
    make, most_rounds = ONLY_BY_FOLDING[case]
    vertices, faces = make()
    planarizer = quadlevel.Planarizer(faces, boundary="fixed")
    with pytest.warns(quadlevel.ToleranceWarning, match="only by folding") as caught:
        result = planarizer.planarize(vertices)
    assert planarizer.result.status == "not reached"
    assert "edge guard" in planarizer.result.message
    if most_rounds is not None:
        assert planarizer.result.rounds < most_rounds
    # One warning says the run stopped; the faces held before it stopped may be named too.
    assert sum("the run stopped" in str(w.message) for w in caught) == 1
    held = planarizer.result.held_faces.tolist()
    assert len(caught) == 1 + bool(held)
    assert set(held) <= set(planarizer.result.unreachable_faces.tolist())
    assert folded_faces(vertices, result, as_faces(faces, len(vertices))).size == 0


# Results of every kind for the native judge of a call: slightly moved, moved far enough to
# fold faces and turn edges, a mixed polygon mesh, and two parts at a huge scale of which one
# collapses an edge and the other folds.
def _two_parts():
    v = np.array(
        [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [5, 5, 5], [6, 5, 5], [6, 6, 5], [5, 6, 5.0]]
    )
    after = v.copy()
    after[1] = [0.999, 0.0, 0.0]
    after[2] = [0.999, 0.0005, 0.0]
    after[6] = [5.2, 5.2, 5.0]
    return 1e200 * v, [[0, 1, 2, 3], [4, 5, 6, 7]], 1e200 * after


def _moved(make, scale, seed):
    v, f = make()
    rng = np.random.default_rng(seed)
    return v, f, v + scale * rng.normal(size=v.shape) * 0.1


JUDGED = {
    "dome-slight": lambda: _moved(lambda: dome(16, noise=0.02, seed=2), 0.05, 1),
    "dome-folded": lambda: _moved(lambda: dome(16, noise=0.02, seed=2), 2.0, 2),
    "mixed-folded": lambda: _moved(lambda: noisy_surface(14, 14, mixed=True, hexagons=0.5), 1.5, 3),
    "two-parts-huge": _two_parts,
}


@pytest.mark.parametrize("case", list(JUDGED))
def test_native_judge_measures_as_the_python_functions(case):
    """A call judges its result natively in one pass; its measures are those of the public
    functions, to the last bits of a length."""
    from quadlevel._run import prepare_mesh, result_checks
    from quadlevel.planarity import shortest_edge_ratio
    from quadlevel.report import largest_move, part_diagonals

    before, faces, after = JUDGED[case]()
    mesh = prepare_mesh(faces, len(before))
    got = result_checks(before, after, mesh)
    table = mesh.table
    assert got["shortest"] == pytest.approx(shortest_edge_ratio(before, after, table), rel=1e-12)
    cosine, folded = got["folds"]
    assert cosine == pytest.approx(smallest_edge_cosine(before, after, table), rel=1e-12, abs=1e-14)
    np.testing.assert_array_equal(folded, folded_faces(before, after, table))
    vertex, ratio = largest_move(before, after, part_diagonals(before, mesh.parts))
    assert got["move"][0] == vertex
    assert got["move"][1] == pytest.approx(ratio, rel=1e-12, nan_ok=True)
