"""Face planarity and mesh-topology helpers."""

from __future__ import annotations

import math

import numpy as np
import pytest

from quadlevel import boundary_vertices, planarity
from quadlevel.meshfile import read_mesh
from quadlevel.surfaces import noisy_surface


def line_distance(p0, p1, p2, p3) -> float:
    """Reference: distance of the lines p0-p2 and p1-p3 by least squares on the parameters."""
    a, b = p2 - p0, p3 - p1
    st, *_ = np.linalg.lstsq(np.stack([a, -b], axis=1), p1 - p0, rcond=None)
    return float(np.linalg.norm(p0 + st[0] * a - (p1 + st[1] * b)))


def reference(vertices: np.ndarray, face: list[int]) -> float:
    if len(face) == 3:
        return 0.0
    values = []
    for i in range(len(face)):
        p = [vertices[face[(i + j) % len(face)]] for j in range(4)]
        mean = 0.5 * (np.linalg.norm(p[2] - p[0]) + np.linalg.norm(p[3] - p[1]))
        values.append(line_distance(*p) / mean)
    return max(values)


def lifted_square(h: float) -> np.ndarray:
    return np.array([[0, 0, 0], [1, 0, 0], [1, 1, h], [0, 1, 0]], dtype=float)


@pytest.mark.parametrize("h", [1.0, 0.5, 1e-3, 3.0])
def test_lifted_square_corner_exact(h):
    # Diagonals a = (1, 1, h) from v0 and b = (-1, 1, 0) from v1; a x b = (-h, -h, 2),
    # so the line distance is |(v1 - v0) . (a x b)| / |a x b| = h / sqrt(2 h^2 + 4),
    # and the mean diagonal length is (sqrt(2 + h^2) + sqrt(2)) / 2.
    expected = (h / math.sqrt(2 * h * h + 4)) / ((math.sqrt(2 + h * h) + math.sqrt(2)) / 2)
    assert planarity(lifted_square(h), [[0, 1, 2, 3]])[0] == pytest.approx(expected, rel=1e-12)


def test_invariant_under_motion_scale_and_rotation():
    rng = np.random.default_rng(3)
    quad = lifted_square(0.4)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    moved = 37.5 * quad @ q.T + np.array([1e3, -2e3, 5.0])
    base = planarity(quad, [[0, 1, 2, 3]])[0]
    assert planarity(moved, [[0, 1, 2, 3]])[0] == pytest.approx(base, rel=1e-9)
    # Starting the quad at another corner or reversing it measures the same lines.
    assert planarity(quad, [[2, 3, 0, 1], [3, 2, 1, 0]]) == pytest.approx([base, base], rel=1e-12)


@pytest.mark.parametrize("scale", [1e-300, 1e-150, 1e-20, 1e20, 1e78, 1e150, 1e300])
def test_same_at_every_scale(scale):
    # Products of coordinates underflow to 0 near 1e-150 and overflow near 1e150; the
    # measure is computed so that they never do.
    vertices, faces = noisy_surface(6, 5, seed=2, mixed=True)
    base = planarity(vertices, faces)
    assert base.max() > 0.01
    np.testing.assert_allclose(planarity(scale * vertices, faces), base, rtol=1e-9, atol=0)
    # Scaling by a power of two is exact, and so is the measure.
    assert planarity(2.0**-500 * vertices, faces).tobytes() == base.tobytes()


@pytest.mark.parametrize("scale", [1.0, 3.7e-3, 1e100, 1e150])
def test_the_fast_engine_measures_as_the_package_does(scale):
    # The fast engine stops at the tolerance by its own measure of the same planarity.
    from _grids import native_run, quiet_settings

    vertices, faces = noisy_surface(6, 5, seed=2, mixed=True)
    settings = quiet_settings(optimization_rounds=1, max_iterations=1)
    _, info = native_run("fast", scale * vertices, faces, None, settings)
    expected = planarity(scale * vertices, faces).max()
    assert info.initial_planarity == pytest.approx(expected, rel=1e-12)


def test_planar_faces_are_zero():
    rng = np.random.default_rng(5)
    # A convex pentagon and a quad in a tilted plane, and an arbitrary triangle.
    angles = np.sort(rng.uniform(0, 2 * np.pi, 5))
    flat = np.stack([np.cos(angles), np.sin(angles), np.zeros(5)], axis=1)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    verts = np.vstack(
        [flat @ q.T, [[0, 0, 0], [2, 0, 0], [2, 1, 0], [0, 1, 0]], rng.normal(size=(3, 3))]
    )
    values = planarity(verts, [[0, 1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11]])
    assert values[:2] == pytest.approx([0, 0], abs=1e-14)
    assert values[2] == 0.0


def test_parallel_diagonals_use_distance_of_parallel_lines():
    # Both diagonals run along x, one on the x axis and one through (0, 1, 1).
    verts = np.array([[0, 0, 0], [0, 1, 1], [1, 0, 0], [2, 1, 1]], dtype=float)
    mean = (1.0 + 2.0) / 2
    assert planarity(verts, [[0, 1, 2, 3]])[0] == pytest.approx(math.sqrt(2) / mean, rel=1e-12)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("face", [[0, 1, 2, 3], [0, 1, 2, 4, 3]], ids=["quad", "pentagon"])
def test_a_face_with_a_non_finite_corner_is_nan_and_the_others_are_measured(bad, face):
    vertices = np.vstack([lifted_square(0.3), [[0.5, 1.5, 0.0], [2, 0, 0], [2, 1, 0.2]]])
    vertices[2, 2] = bad
    values = planarity(vertices, [face, [1, 5, 6, 2], [5, 6, 4, 0]])
    assert math.isnan(values[0]) and math.isnan(values[1])
    assert values[2] == pytest.approx(reference(vertices, [5, 6, 4, 0]), rel=1e-9)


@pytest.mark.parametrize(
    ("faces", "n", "expected"),
    [
        ([[0, 1, 2, 3]], 4, [0, 0, 0, 0]),
        # Two quads that share no vertex, listed so that the second part's smallest vertex
        # comes first, and a vertex of no face.
        ([[4, 5, 6, 7], [0, 1, 2, 3]], 9, [0, 0, 0, 0, 1, 1, 1, 1, 2]),
        # A chain joined only through its last face: every vertex ends in one part.
        ([[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11], [3, 4, 8, 12]], 13, [0] * 13),
    ],
)
def test_parts_label_each_connected_piece(faces, n, expected):
    from quadlevel.planarity import as_faces, parts

    assert parts(as_faces(faces, n), n).tolist() == expected


def test_collapsed_face_is_zero_not_nan():
    verts = np.zeros((4, 3))
    assert planarity(verts, [[0, 1, 2, 3]])[0] == 0.0


def test_mixed_faces_in_order_match_reference():
    rng = np.random.default_rng(11)
    verts = rng.normal(size=(12, 3))
    faces = [[0, 1, 2, 3, 4], [5, 6, 7], [8, 9, 10, 11], [0, 2, 4, 6, 8, 10], [1, 3, 5, 7]]
    values = planarity(verts, faces)
    assert values.shape == (5,)
    assert values == pytest.approx([reference(verts, f) for f in faces], rel=1e-9)


def test_uniform_array_faces_equal_list_faces():
    rng = np.random.default_rng(2)
    verts = rng.normal(size=(6, 3))
    faces = np.array([[0, 1, 2, 3], [2, 3, 4, 5]], dtype=np.uint16)
    assert np.array_equal(planarity(verts, faces), planarity(verts, faces.tolist()))


@pytest.mark.parametrize(
    "faces",
    [
        [[0, 1, 2, 3], [1, 2, 3, 4]],
        [(0, 1, 2), (3, 4, 5)],
        [[0, 1, 2], (2, 3, 4)],
        [[-1, 2, 3]],
        [[2**63 - 1, 0, 1]],
        # Not plain ints within int64, or not all one size: left to numpy.
        [[True, 1, 2]],
        [[0.0, 1, 2]],
        [[np.int32(0), 1, 2]],
        [[2**63, 0, 1]],
        [[0, 1, 2], [3, 4]],
        [[0, 1, 2], np.array([3, 4, 5])],
        [[]],
    ],
)
def test_native_face_reader_matches_numpy_or_declines(faces):
    from quadlevel._native import native

    read = native().uniform_faces(faces)
    if read is None:
        assert (
            not all(
                type(f) in (list, tuple)
                and f
                and all(type(v) is int and -(2**63) <= v < 2**63 for v in f)
                for f in faces
            )
            or len({len(f) for f in faces}) != 1
        )
    else:
        expected = np.asarray(faces)
        assert read.dtype == np.int64 and expected.dtype == np.int64
        assert np.array_equal(read, expected)


@pytest.mark.parametrize(
    ("faces", "error", "text"),
    [
        ([[0, 1, 4]], ValueError, "refers to vertex 4"),
        ([[0, -1, 2]], ValueError, "refers to vertex -1"),
        # An unsigned index beyond int64 is reported as it is, not wrapped to a negative one.
        (
            np.array([[0, 1, 2, 2**63]], dtype=np.uint64),
            ValueError,
            "face 0 refers to vertex 9223372036854775808,",
        ),
        (
            [[0, 1, 2], np.array([0, 2**64 - 1, 1], dtype=np.uint64)],
            ValueError,
            "face 1 refers to vertex 18446744073709551615,",
        ),
        ([[0, 1]], ValueError, "face 0 has 2 corners"),
        ([[0, 1, 2], [3]], ValueError, "face 1 has 1 corner;"),
        ([[0, 1, 2], []], ValueError, "face 1 has 0 corners"),
        ([[0.0, 1.0, 2.0]], TypeError, "integer"),
        ([[0, 1, 2], "abc"], TypeError, "face 1"),
        (np.zeros((2, 4)), TypeError, "integer"),
        (np.zeros(4, dtype=int), ValueError, "shape"),
        (5, TypeError, "faces"),
    ],
)
def test_bad_faces(faces, error, text):
    with pytest.raises(error, match=text):
        planarity(np.zeros((4, 3)), faces)


@pytest.mark.parametrize(
    ("vertices", "error"),
    [
        (np.zeros((4, 2)), ValueError),
        (np.zeros(12), ValueError),
        ([["a", "b", "c"]] * 4, TypeError),
    ],
)
def test_bad_vertices(vertices, error):
    with pytest.raises(error, match="vertices"):
        planarity(vertices, [[0, 1, 2]])


@pytest.mark.parametrize(
    ("name", "largest", "mean", "p95"),
    [
        ("hypar.obj", 0.0525897, 0.0455464, 0.0523351),
        ("tubemesh.obj", 0.094558, 0.0158081, 0.058068),
        ("inspired_mesh_quads_Conjugate.off", 0.0137299, 0.00279901, 0.0076442),
    ],
)
def test_real_meshes_match_published_figures(meshes, name, largest, mean, p95):
    verts, faces = read_mesh(meshes / name)
    values = planarity(verts, faces)
    assert values.max() == pytest.approx(largest, rel=1e-5)
    assert values.mean() == pytest.approx(mean, rel=1e-5)
    assert np.percentile(values, 95) == pytest.approx(p95, rel=1e-4)


def test_boundary_vertices_of_grid_and_closed_box():
    # A 2 x 2 grid of quads plus a triangle hanging off one side: only the centre is inside.
    grid = [[0, 1, 4, 3], [1, 2, 5, 4], [3, 4, 7, 6], [4, 5, 8, 7], [2, 9, 5]]
    assert boundary_vertices(grid).tolist() == [0, 1, 2, 3, 5, 6, 7, 8, 9]
    cube = [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]]
    assert boundary_vertices(np.array(cube), 8).size == 0


@pytest.mark.parametrize("mixed", [False, True])
def test_noisy_surface_is_a_clean_manifold(mixed):
    vertices, faces = noisy_surface(9, 7, noise=0.2, seed=4, mixed=mixed)
    assert vertices.shape == (10 * 8, 3)
    sizes = sorted({len(f) for f in faces})
    assert sizes == ([3, 4, 5] if mixed else [4])
    # Every directed edge once (consistent orientation), every edge in at most two faces,
    # no corner repeated within a face, every vertex used.
    directed = [(f[i], f[(i + 1) % len(f)]) for f in faces for i in range(len(f))]
    assert len(directed) == len(set(directed))
    assert all(len(set(f)) == len(f) for f in faces)
    assert sorted({v for f in faces for v in f}) == list(range(len(vertices)))
    # The faces cover the grid's area exactly once: 9 x 7 unit cells seen from above.
    xy = vertices[:, :2]
    area = 0.0
    for f in faces:
        p = xy[f]
        area += 0.5 * np.sum(p[:, 0] * np.roll(p[:, 1], -1) - np.roll(p[:, 0], -1) * p[:, 1])
    assert area == pytest.approx(63.0, abs=0.2 * 9 * 7 * 0.2)
    # Noise of at most 0.2 grid spacings keeps every edge well away from zero length.
    lengths = [np.linalg.norm(vertices[a] - vertices[b]) for a, b in directed]
    assert min(lengths) > 0.5
    assert planarity(vertices, faces).max() > 0.01


def test_noisy_surface_is_deterministic_per_seed():
    a, fa = noisy_surface(6, 5, seed=1, mixed=True)
    b, fb = noisy_surface(6, 5, seed=1, mixed=True)
    c, _ = noisy_surface(6, 5, seed=2, mixed=True)
    assert a.tobytes() == b.tobytes() and fa == fb
    assert not np.array_equal(a, c)
    flat, _ = noisy_surface(6, 5, noise=0.0)
    assert np.array_equal(flat[:, :2], np.stack(np.meshgrid(range(7), range(6)), -1).reshape(-1, 2))


@pytest.mark.parametrize(
    "kwargs", [{"nu": 0}, {"nv": -2}, {"nu": 2.5}, {"noise": -0.1}, {"noise": 0.3}, {"nu": True}]
)
def test_noisy_surface_bad_arguments(kwargs):
    args = {"nu": 4, "nv": 3, **kwargs}
    with pytest.raises(ValueError, match=next(iter(kwargs))):
        noisy_surface(args.pop("nu"), args.pop("nv"), **args)


def _shortest_edge_ratio_by_distinct_edges(before, after, faces):
    """The ratio the package's check reports, from each distinct edge once."""
    edges = {tuple(sorted((f[i], f[(i + 1) % len(f)]))) for f in faces for i in range(len(f))}
    ratios = [
        math.dist(after[a], after[b]) / math.dist(before[a], before[b])
        for a, b in edges
        if math.dist(before[a], before[b]) > 0
    ]
    return min([1.0, *ratios])


# Two quads sharing the edge 1-4, a triangle on the far side, and a pentagon off to one side.
_SHARED = np.array(
    [[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 1, 0], [1, 1, 0], [2, 1, 0], [3, 0, 0], [4, 0, 0]],
    dtype=float,
)
_SHARED_FACES = [[0, 1, 4, 3], [1, 2, 5, 4], [2, 6, 5], [6, 7, 5]]


def _moved(vertex, to):
    after = _SHARED.copy()
    after[vertex] = to
    return after


@pytest.mark.parametrize(
    ("before", "after"),
    [
        # An edge of two faces (listed once in each direction) shrinks to a tenth.
        (_SHARED, _moved(4, [1.0, 0.1, 0.0])),
        # A boundary edge of a triangle shrinks; the quads' edges grow.
        (_SHARED, _moved(6, [2.05, 0.0, 0.0])),
        # Every edge grows: the ratio is capped at 1.
        (_SHARED, 2.0 * _SHARED),
        # An edge of length 0 in the input is not measured, whatever it becomes.
        (_moved(7, [3.0, 0.0, 0.0]), _SHARED),
    ],
)
def test_shortest_edge_ratio_is_that_of_the_distinct_edges(before, after):
    from quadlevel.planarity import as_faces, shortest_edge_ratio

    table = as_faces(_SHARED_FACES, len(_SHARED))
    assert shortest_edge_ratio(before, after, table) == pytest.approx(
        _shortest_edge_ratio_by_distinct_edges(before, after, _SHARED_FACES), rel=1e-15
    )
