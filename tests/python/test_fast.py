"""The fast engine through the package: tolerance, determinism, the guard against wrecked
meshes, and the warnings and report of both engines."""

from __future__ import annotations

import warnings
from unittest import mock

import numpy as np
import pytest

import quadlevel
from _grids import native_run
from quadlevel import planarity, planarize, planarize_with_report
from quadlevel.planarity import as_faces, folded_faces, smallest_edge_cosine
from quadlevel.surfaces import noisy_surface


def dome(n: int = 12, height: float = 0.6, seed: int = 0):
    """A noisy quad grid on a dome: the reference run with a short schedule wrecks it."""
    i, j = np.meshgrid(np.linspace(-1, 1, n + 1), np.linspace(-1, 1, n + 1), indexing="ij")
    vertices = np.stack([i, j, height * (1 - 0.5 * (i**2 + j**2))], -1).reshape(-1, 3)
    vertices += np.random.default_rng(seed).normal(scale=0.01, size=vertices.shape)
    faces = [
        [a * (n + 1) + b, (a + 1) * (n + 1) + b, (a + 1) * (n + 1) + b + 1, a * (n + 1) + b + 1]
        for a in range(n)
        for b in range(n)
    ]
    return vertices, faces


def shortest_edge_ratio(before, after, faces):
    edges = {tuple(sorted((f[k], f[(k + 1) % len(f)]))) for f in faces for k in range(len(f))}
    e = np.array(sorted(edges))
    length = lambda x: np.linalg.norm(x[e[:, 0]] - x[e[:, 1]], axis=1)  # noqa: E731
    return float((length(after) / length(before)).min())


@pytest.fixture(scope="module")
def mixed():
    return noisy_surface(14, 12, seed=5, mixed=True)


def test_stops_as_soon_as_every_face_is_within_the_tolerance(native, mixed):
    vertices, faces = mixed
    settings = quadlevel.make_settings()
    runs = {}
    for tolerance in (1e-3, 1e-6):
        positions, info = native_run(
            "fast", vertices, faces, None, settings, options={"tolerance": tolerance}
        )
        assert info["tolerance_reached"]
        assert planarity(positions, faces).max() <= tolerance
        runs[tolerance] = info
    # A looser tolerance ends sooner, well before the schedule's 100 rounds.
    assert runs[1e-3]["iterations"] < runs[1e-6]["iterations"]
    assert runs[1e-6]["rounds"] < 100


# The reference run's schedule knows no tolerance: the package returns such an input itself.
# The fast engine's native run returns it after its preparation has checked the mesh.
@pytest.mark.parametrize("method, native_calls", [("fast", 1), ("reference", 0)])
def test_an_input_within_the_tolerance_comes_back_as_it_is(mixed, method, native_calls):
    vertices, faces = mixed
    worst = planarity(vertices, faces).max()
    real, calls = quadlevel._cpp_qlvl.run, []

    def counted(*args, **kwargs):
        calls.append(args)
        return real(*args, **kwargs)

    with mock.patch.object(quadlevel._cpp_qlvl, "run", counted), warnings.catch_warnings():
        warnings.simplefilter("error")
        out, report = planarize_with_report(vertices, faces, method=method, tolerance=1.01 * worst)
        assert len(calls) == native_calls
        assert np.array_equal(out, vertices) and out is not vertices
        assert (report.rounds, report.iterations) == (0, 0) and report.tolerance_reached
        # An input above the tolerance is run.
        planarize(vertices, faces, method=method, tolerance=0.99 * worst)
        assert len(calls) == native_calls + 1


def test_tolerance_zero_runs_the_whole_schedule(native, mixed):
    vertices, faces = mixed
    settings = quadlevel.make_settings(optimization_rounds=6)
    _, info = native_run("fast", vertices, faces, None, settings, options={"tolerance": 0.0})
    assert info["rounds"] == 6
    assert info["tolerance_reached"] and "no planarity target" in info["message"]


def test_same_positions_for_every_thread_count_and_every_repeat(mixed):
    vertices, faces = mixed
    results = [
        planarize(vertices, faces, [0, 3], method="fast", threads=threads).tobytes()
        for threads in (1, 3, 8, 8)
    ]
    assert len(set(results)) == 1


def test_a_mesh_past_the_nested_dissection_threshold_gives_the_same_bits_on_every_thread_count():
    # 150 x 150 quads: 22801 free vertices, so the set-up orders the unknowns with AMD and
    # METIS on two threads, and the solves take the top of the factor's tree level by level.
    vertices, faces = noisy_surface(150, 150, seed=7)[:2]
    settings = quadlevel.make_settings(optimization_rounds=2, max_iterations=3)
    results = []
    for threads in (1, 3, 8):
        positions, info = native_run(
            "fast", vertices, faces, None, settings, threads=threads, options={"tolerance": 0.0}
        )
        assert info["profile"]["factorisations"] > 0 and info["profile"]["solver_iterations"] > 0
        results.append(np.asarray(positions).tobytes())
    assert len(set(results)) == 1


def test_fixed_vertices_keep_their_coordinates(mixed):
    vertices, faces = mixed
    fixed = [0, 1, 2, 50, 100]
    result = planarize(vertices, faces, fixed, method="fast")
    assert result[fixed].tobytes() == vertices[fixed].tobytes()
    assert not np.array_equal(np.delete(result, fixed, 0), np.delete(vertices, fixed, 0))


# Settings a user may pass that end a reference run in a crumpled or less planar mesh, or in
# "Linear solve failed." (the 32 x 32 grid collapses an edge in round 34 of the default run).
WRECKERS = [
    ("dome", {"optimization_rounds": 1}),
    ("dome", {"optimization_rounds": 2}),
    ("dome", {"optimization_rounds": 3}),
    ("dome", {"optimization_rounds": 4}),
    ("dome", {"optimization_rounds": 4, "max_iterations": 1}),
    ("dome", {"closeness_weight": 0.0}),
    ("dome", {"closeness_weight": 1e4, "optimization_rounds": 5}),
    ("dome", {"min_closeness_weight": 1e-2}),
    ("grid", {}),
    ("grid", {"optimization_rounds": 3}),
    # An identity so heavy that nothing moves: the state scaled and scaled back measured a
    # rounding less planar than its input.
    ("small", {"w_identity": 1e300, "optimization_rounds": 5}),
]


@pytest.fixture(scope="module")
def wreck_meshes():
    return {"dome": dome(), "grid": noisy_surface(32, 32, seed=1), "small": noisy_surface(8, 8)}


@pytest.mark.parametrize(("mesh", "overrides"), WRECKERS)
def test_never_a_wrecked_mesh(wreck_meshes, mesh, overrides):
    vertices, faces = wreck_meshes[mesh]
    with warnings.catch_warnings():
        warnings.simplefilter("error", quadlevel.DegradedMeshWarning)
        warnings.simplefilter("ignore", quadlevel.ToleranceWarning)
        result, report = planarize_with_report(vertices, faces, method="fast", **overrides)
    assert np.isfinite(result).all()
    assert report.after.max <= report.before.max
    assert shortest_edge_ratio(vertices, result, faces) >= 0.2
    assert report.shortest_edge_ratio >= 0.2


def test_a_singular_newton_system_is_shifted_not_fatal(native):
    # A vertex of no face has no curvature at all without closeness: an exactly zero pivot.
    vertices, faces = dome(6)
    vertices = np.vstack([vertices, [[5.0, 5.0, 5.0]]])
    settings = quadlevel.make_settings(closeness_weight=0.0, w_identity=0.0, optimization_rounds=3)
    positions, info = native_run("fast", vertices, faces, None, settings)
    assert info["shifted_factorisations"] > 0
    assert np.isfinite(positions).all()
    assert planarity(positions, faces).max() < planarity(vertices, faces).max()


def test_an_overflowing_energy_is_an_error_that_names_no_missing_vertex(native):
    # A triangle's far corner overflows the closeness energy while every gradient entry
    # stays finite: the message must not point at a vertex the mesh does not have.
    vertices = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 1], [1e300] * 3], float)
    with pytest.raises(RuntimeError) as raised:
        native_run("fast", vertices, [[0, 1, 2, 3], [0, 1, 4]], [], quadlevel.make_settings())
    assert str(raised.value) == (
        "[ERROR] Not finite: the energy is inf; the coordinates may be too far apart, "
        "scale the mesh down."
    )


def test_reference_engine_warns_when_it_wrecks_the_mesh(wreck_meshes):
    vertices, faces = wreck_meshes["dome"]
    with pytest.warns(quadlevel.QuadlevelWarning) as caught:
        _, report = planarize_with_report(
            vertices, faces, method="reference", optimization_rounds=3
        )
    categories = {type(w.message) for w in caught}
    assert {quadlevel.ToleranceWarning, quadlevel.DegradedMeshWarning} <= categories
    assert any("shrank" in str(w.message) for w in caught)
    assert report.shortest_edge_ratio < 0.2
    assert "collapsing" in str(report)
    assert not report.tolerance_reached


def test_reports_name_the_engine_and_the_tolerance(mixed):
    vertices, faces = mixed
    _, fast = planarize_with_report(vertices, faces, method="fast", tolerance=1e-4)
    assert fast.method == "fast" and fast.tolerance == 1e-4 and fast.tolerance_reached
    assert "fast engine" in str(fast) and "tolerance 0.0001 reached" in str(fast)
    with pytest.warns(quadlevel.ToleranceWarning, match="above the tolerance 1e-12"):
        _, ref = planarize_with_report(
            vertices, faces, method="reference", tolerance=1e-12, optimization_rounds=1
        )
    assert ref.method == "reference" and not ref.tolerance_reached
    assert "NOT reached" in str(ref)


@pytest.mark.parametrize(
    ("keyword", "value", "text"),
    [
        ("method", "quick", "method must be one of 'fast', 'reference'"),
        ("method", 1, "method must be one of"),
        ("tolerance", -1e-3, "tolerance must be a finite number >= 0"),
        ("tolerance", float("nan"), "tolerance must be a finite number >= 0"),
        ("tolerance", float("inf"), "tolerance must be a finite number >= 0"),
        ("tolerance", True, "tolerance must be a finite number >= 0 or None, got True"),
        ("tolerance", "1e-3", "tolerance must be a finite number >= 0 or None, got '1e-3'"),
    ],
)
def test_bad_method_or_tolerance(mixed, keyword, value, text):
    vertices, faces = mixed
    # A value of the wrong kind is a TypeError, as planarize's documentation says.
    error = TypeError if isinstance(value, (bool, str)) and keyword == "tolerance" else ValueError
    with pytest.raises(error, match=text):
        planarize(vertices, faces, **{keyword: value})


def one_short_edge(ratio: float, seed: int = 3):
    """A noisy 8 x 8 grid of quads whose middle quad has one edge `ratio` times as long as
    it was, all others as they were."""
    vertices, faces = noisy_surface(8, 8, seed=seed)
    vertices = vertices.copy()
    a, b = faces[len(faces) // 2][:2]
    vertices[b] = vertices[a] + ratio * (vertices[b] - vertices[a])
    return vertices, faces


def two_grids(scale: float = 1.0, distance: float = 0.0):
    """Two noisy 6 x 6 grids of quads, the second `scale` times the size of the first and
    `distance` away from it."""
    v1, f1 = noisy_surface(6, 6, seed=1)
    v2, f2 = noisy_surface(6, 6, seed=2)
    v2 = v2 * scale + np.array([distance + 2.0 * scale * np.ptp(v2[:, 0]), 0.0, 0.0])
    faces = [list(face) for face in f1] + [[i + len(v1) for i in face] for face in f2]
    return np.vstack([v1, v2]), faces


# Meshes whose shortest edge is far shorter than most others: the scaled mesh's closeness
# term measured every displacement in units of that one edge, so the run ended at the
# weight's floor long before the tolerance (0.055 and 0.077, the input's planarity, for
# the two short edges; 4e-5 for the large component).
EXTREME_PROPORTIONS = [
    ("one edge 1e-8 of its length", lambda: one_short_edge(1e-8)),
    ("one edge 1e-10 of its length", lambda: one_short_edge(1e-10)),
    ("a component 1e6 times the size of the other", lambda: two_grids(scale=1e6)),
    ("two components 1e6 apart", lambda: two_grids(distance=1e6)),
]


@pytest.mark.parametrize(
    ("name", "make"), EXTREME_PROPORTIONS, ids=[n for n, _ in EXTREME_PROPORTIONS]
)
def test_meshes_of_extreme_proportions_converge_like_the_others(name, make):
    vertices, faces = make()
    with warnings.catch_warnings():
        warnings.simplefilter("error", quadlevel.QuadlevelWarning)
        result, report = planarize_with_report(vertices, faces, method="fast")
    assert planarity(result, faces).max() <= 1e-6
    assert report.shortest_edge_ratio >= 0.2
    # Every vertex stays near its place, in units of the edges around it.
    edges = {tuple(sorted((f[k], f[(k + 1) % len(f)]))) for f in faces for k in range(len(f))}
    e = np.array(sorted(edges))
    length = np.linalg.norm(vertices[e[:, 0]] - vertices[e[:, 1]], axis=1)
    local = np.zeros(len(vertices))
    np.maximum.at(local, e[:, 0], length)
    np.maximum.at(local, e[:, 1], length)
    moved = np.linalg.norm(result - vertices, axis=1)
    assert (moved <= local).all()


def tiny_edges_in_a_row(ratio: float, seed: int):
    """The grid of one_short_edge with two consecutive edges of its middle quad `ratio`
    times as long as they were (three corners nearly in one place)."""
    vertices, faces = noisy_surface(8, 8, seed=seed)
    vertices = vertices.copy()
    a, b, c = faces[len(faces) // 2][:3]
    vertices[b] = vertices[a] + ratio * (vertices[b] - vertices[a])
    vertices[c] = vertices[b] + ratio * (vertices[c] - vertices[b])
    return vertices, faces


# Edges far shorter than those around them, down to just above the zero rule (1e-16): the
# run's coordinates are in units of the shortest edge, where such an edge's direction is
# rounding noise; the run stalled at the input's planarity.
@pytest.mark.parametrize("make", [one_short_edge, tiny_edges_in_a_row])
@pytest.mark.parametrize("ratio", [1e-12, 1e-13, 1e-14, 1e-15])
@pytest.mark.parametrize("seed", range(5))
def test_edges_down_to_the_zero_rule_do_not_hold_the_run_back(make, ratio, seed):
    vertices, faces = make(ratio, seed)
    with warnings.catch_warnings():
        warnings.simplefilter("error", quadlevel.QuadlevelWarning)
        result = planarize(vertices, faces, method="fast")
    assert planarity(result, faces).max() <= 1e-6
    # The tiny edges keep their vectors (their ends move together), up to the rounding of
    # the coordinates.
    a, b, c = faces[len(faces) // 2][:3]
    pairs = [(a, b)] + ([(b, c)] if make is tiny_edges_in_a_row else [])
    rounding = 4.0 * np.finfo(float).eps * np.abs(result).max()
    for u, v in pairs:
        before = vertices[v] - vertices[u]
        after = result[v] - result[u]
        assert np.abs(after - before).max() <= rounding
    assert largest_move(vertices, result, faces) < 0.5


def with_unused_vertices(count: int, seed: int = 0):
    """A noisy 5 x 5 grid of quads with `count` vertices no face uses, spread among its own
    (every third index an unused one while they last)."""
    vertices, faces = noisy_surface(5, 5, seed=seed)
    rng = np.random.default_rng(seed)
    n = len(vertices) + count
    unused = np.zeros(n, dtype=bool)
    unused[np.sort(rng.choice(n, size=count, replace=False))] = True
    index = np.flatnonzero(~unused)
    out = rng.normal(size=(n, 3)) * 10.0
    out[index] = vertices
    return out, [[int(index[v]) for v in face] for face in faces], index, unused


@pytest.mark.parametrize("count", [1, 30, 1000])
@pytest.mark.parametrize(
    "options",
    [{}, {"tolerance": 1e-3}, {"closeness": "surface"}, {"boundary": "slide"}, {"fairness": 0.1}],
    ids=["default", "projection", "surface", "slide", "fairness"],
)
def test_vertices_no_face_uses_come_back_unchanged_and_change_nothing(count, options):
    vertices, faces, used, unused = with_unused_vertices(count)
    result = planarize(vertices, faces, method="fast", **options)
    assert (result[unused] == vertices[unused]).all()
    # The closeness term averages over every vertex, those at rest included: the run is the
    # one on the used vertices alone with the closeness weight scaled by their share.
    share = len(used) / len(vertices)
    compact = [[int(np.searchsorted(used, v)) for v in face] for face in faces]
    alone = planarize(
        vertices[used], compact, method="fast", closeness_weight=10.0 * share, **options
    )
    assert (result[used] == alone).all()


def test_progress_sees_every_vertex_with_unused_ones():
    vertices, faces, _, unused = with_unused_vertices(40)
    seen = []
    planarizer_rounds = []

    def after_round(round_, rounds, energy, weight, iterations, positions):
        seen.append(np.array(positions))
        planarizer_rounds.append(weight)

    settings = quadlevel.make_settings()
    native_run("fast", vertices, faces, None, settings, on_round=after_round)
    assert seen and all(p.shape == vertices.shape for p in seen)
    assert all(np.allclose(p[unused], vertices[unused], rtol=0, atol=1e-12) for p in seen)
    # The first round's weight is the closeness weight as set.
    assert planarizer_rounds[0] == settings.closeness_weight


def largest_move(before, after, faces):
    """The largest vertex move over the mean face edge of the input."""
    edges = {tuple(sorted((f[k], f[(k + 1) % len(f)]))) for f in faces for k in range(len(f))}
    e = np.array(sorted(edges))
    mean_edge = np.linalg.norm(before[e[:, 0]] - before[e[:, 1]], axis=1).mean()
    return float(np.linalg.norm(after - before, axis=1).max() / mean_edge)


LEVELS = (1e-2, 1e-3, 1e-4)


class _Crossed(Exception):
    """Ends a reference run from its progress callback, as the package does."""


def reference_moves(vertices, faces, levels, folds=None):
    """The reference run's largest move at the end of its first round below each level (the
    native run knows no tolerance: it is ended below the smallest); in ``folds``, when given,
    whether its state there folds a face."""
    moves = {}
    table = as_faces(faces, len(vertices))

    def after_round(round_, rounds, energy, weight, iterations, positions):
        p = planarity(np.asarray(positions), faces).max()
        for level in levels:
            if level not in moves and p < level:
                moves[level] = largest_move(vertices, np.asarray(positions), faces)
                if folds is not None:
                    folds[level] = bool(
                        folded_faces(vertices, np.asarray(positions), table).size
                        or smallest_edge_cosine(vertices, np.asarray(positions), table) <= 0.0
                    )
        if len(moves) == len(levels):
            raise _Crossed

    settings = quadlevel.make_settings()
    with pytest.raises(_Crossed):
        native_run("reference", vertices, faces, None, settings, on_round=after_round)
    assert set(moves) == set(levels)
    return moves


@pytest.fixture(scope="module")
def hypar_path(meshes):
    """hypar.obj (a hyperbolic paraboloid whose quads snap through on their way to planar)
    and the reference run's largest move at the end of its first round below each level."""
    vertices, faces = quadlevel.read_mesh(meshes / "hypar.obj")
    vertices = np.asarray(vertices, dtype=np.float64)
    return vertices, faces, reference_moves(vertices, faces, LEVELS)


@pytest.mark.parametrize("tolerance", LEVELS)
def test_a_call_aimed_at_a_loose_tolerance_moves_no_farther_than_the_reference_run(
    hypar_path, tolerance
):
    # The aimed weight falls fast; a state within the tolerance reached halfway through the
    # quads' snap-through lies twice as far from the input as the converged one, which is as
    # planar. The call ends on a settled state, near the path of minimisers.
    vertices, faces, moves = hypar_path
    out = planarize(vertices, faces, tolerance=tolerance)
    assert planarity(out, faces).max() <= tolerance
    assert largest_move(vertices, out, faces) <= 1.1 * moves[tolerance]
    assert shortest_edge_ratio(vertices, out, faces) >= 0.2


@pytest.mark.parametrize("tolerance", [1e-3, 1e-4])
def test_an_aimed_run_whose_weight_holds_nothing_back_takes_few_rounds(meshes, tolerance):
    # The horse's last faces become planar only at weights a millionth of the first, where
    # the guard holds edges and a round of one step gains nothing: such rounds iterate on,
    # and the run ends at the first state within the tolerance.
    vertices, faces = quadlevel.read_mesh(meshes / "horse_quad.obj")
    vertices = np.asarray(vertices, dtype=np.float64)
    settings = quadlevel.make_settings()
    runs = [
        native_run("fast", vertices, faces, None, settings, options=options)
        for options in (
            {"tolerance": tolerance},
            {"tolerance": tolerance, "schedule": {"negligible_weight": 0.0}},
        )
    ]
    (out, info), (slow_out, slow_info) = ((np.asarray(x), i) for x, i in runs)
    assert slow_info.final_weight < 1e-6 * settings.closeness_weight
    assert 2 * info.rounds <= slow_info.rounds
    assert planarity(out, faces).max() <= tolerance
    assert largest_move(vertices, out, faces) <= largest_move(vertices, slow_out, faces)
    assert folded_faces(vertices, out, as_faces(faces, len(vertices))).size == 0


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: noisy_surface(16, 16, seed=3), id="noisy"),
        pytest.param(
            lambda: quadlevel.surfaces.grid_on_nurbs(
                quadlevel.surfaces.nurbs_saddle(), 12, 12, noise=0.0
            ),
            id="smooth NURBS grid",
        ),
        pytest.param(lambda: quadlevel.surfaces.dome(16, noise=0.02, seed=1), id="dome"),
        pytest.param(lambda: quadlevel.surfaces.ruled_hypar(7, rise=0.35), id="ruled hypar"),
    ],
)
def test_an_aimed_call_is_pulled_back_towards_the_input_as_far_as_its_tolerance_allows(make):
    # The last round of an aimed run overshoots the tolerance: the state returned lies on
    # the straight line from the input to where the rounds ended, as near the input as the
    # tolerance allows (to a thousandth of the move, or within a thousandth of the target).
    vertices, faces = make()
    vertices = np.asarray(vertices, dtype=np.float64)
    settings = quadlevel.make_settings()
    tolerance = 1e-3
    pulled, _ = native_run(
        "fast", vertices, faces, None, settings, options={"tolerance": tolerance}
    )
    ended, _ = native_run(
        "fast",
        vertices,
        faces,
        None,
        settings,
        options={"tolerance": tolerance, "schedule": {"pull_back": False}},
    )
    pulled, ended = np.asarray(pulled), np.asarray(ended)
    move = ended - vertices
    s = float(np.sum((pulled - vertices) * move) / np.sum(move * move))
    np.testing.assert_allclose(pulled, vertices + s * move, rtol=0, atol=1e-12 * np.abs(move).max())
    assert 0.0 < s < 1.0
    assert planarity(pulled, faces).max() <= tolerance < planarity(vertices, faces).max()
    closer = vertices + (s - 1e-3) * move
    assert planarity(pulled, faces).max() >= 0.999 * tolerance or (
        planarity(closer, faces).max() > tolerance
    )
    table = as_faces(faces, len(vertices))
    assert folded_faces(vertices, pulled, table).size == 0


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda _: noisy_surface(16, 16, seed=3), id="noisy"),
        pytest.param(lambda _: noisy_surface(12, 14, seed=4, mixed=True), id="mixed"),
        pytest.param(lambda folder: quadlevel.read_mesh(folder / "hypar.obj"), id="hypar.obj"),
        pytest.param(lambda _: quadlevel.surfaces.ruled_hypar(8), id="ruled hypar"),
    ],
)
def test_a_looser_tolerance_takes_fewer_rounds_and_moves_no_farther(meshes, make):
    vertices, faces = make(meshes)
    vertices = np.asarray(vertices, dtype=np.float64)
    runs = [planarize_with_report(vertices, faces, tolerance=t) for t in (*LEVELS, 1e-6)]
    moves = [largest_move(vertices, r[0], faces) for r in runs]
    rounds = [r[1].rounds for r in runs]
    for k in range(len(runs) - 1):
        assert rounds[k] <= rounds[k + 1]
        assert moves[k] <= 1.1 * moves[k + 1]
    assert rounds[0] < rounds[-1]


# The Cholesky factor in single precision, forced on small meshes (large ones get it by the
# automatic rule): meshes whose systems range from well to badly conditioned as the weight
# falls (a 1e-6 run takes it to 1e-9 and below).
SINGLE_MESHES = {
    "mixed faces": lambda: noisy_surface(14, 12, seed=5, mixed=True),
    "noisy 30 x 30 quads": lambda: noisy_surface(30, 30, seed=2),
    "dome": dome,
}


@pytest.mark.parametrize("tolerance", [1e-3, 1e-6])
@pytest.mark.parametrize("mesh", list(SINGLE_MESHES))
def test_a_single_precision_factor_reaches_the_tolerance_as_the_double_one_does(
    native, mesh, tolerance
):
    vertices, faces = SINGLE_MESHES[mesh]()
    settings = quadlevel.make_settings()
    runs = {}
    for precision in ("double", "single", "single", "auto"):
        for threads in (1, 3):
            positions, info = native_run(
                "fast",
                vertices,
                faces,
                None,
                settings,
                threads=threads,
                options={"tolerance": tolerance, "precision": precision},
            )
            runs.setdefault(precision, []).append((np.asarray(positions), info))
    # Every factorisation of the forced runs in single precision, none of the others'.
    for precision, expected in (("double", False), ("single", True), ("auto", False)):
        for _, info in runs[precision]:
            profile = info["profile"]
            assert profile["factorisations"] > 0
            assert profile["single_factorisations"] == (
                profile["factorisations"] if expected else 0
            )
    # The same bits on every thread count and repeat; small meshes' automatic precision is
    # double, to the bit.
    for precision in runs:
        assert len({p.tobytes() for p, _ in runs[precision]}) == 1, precision
    assert runs["auto"][0][0].tobytes() == runs["double"][0][0].tobytes()
    double, _ = runs["double"][0]
    single, info = runs["single"][0]
    assert info["tolerance_reached"]
    assert planarity(single, faces).max() <= tolerance
    assert largest_move(vertices, single, faces) <= 1.1 * largest_move(vertices, double, faces)
    assert shortest_edge_ratio(vertices, single, faces) >= 0.2


@pytest.mark.parametrize("value", ["half", "Single", 32, None])
def test_an_unknown_precision_is_refused(native, mixed, value):
    vertices, faces = mixed
    with pytest.raises(ValueError, match="precision must be one of 'auto', 'double', 'single'"):
        native_run(
            "fast", vertices, faces, None, quadlevel.make_settings(), options={"precision": value}
        )


def fast_call(vertices, faces, tolerance, **schedule):
    """The native fast run aimed at `tolerance`: positions, info and the rounds it reported."""
    rounds = []
    out, info = native_run(
        "fast",
        vertices,
        faces,
        None,
        quadlevel.make_settings(),
        on_round=lambda *args: rounds.append(args[:5]),
        options={"tolerance": tolerance, "schedule": schedule},
    )
    return np.asarray(out), info, rounds


# Meshes whose rounds mostly end after one good step: (mesh, whether some round must).
MODEL_ENDING_MESHES = [
    pytest.param(lambda: quadlevel.surfaces.torus(100, 30, noise=0.02, seed=6), True, id="torus"),
    pytest.param(
        lambda: quadlevel.surfaces.dome(16, rise=0.4, noise=0.01, seed=5), True, id="dome"
    ),
    pytest.param(lambda: noisy_surface(14, 12, seed=5, mixed=True), False, id="mixed"),
]


@pytest.mark.parametrize("tolerance", [1e-3, 1e-4])
@pytest.mark.parametrize(("make", "fewer"), MODEL_ENDING_MESHES)
def test_an_aimed_round_ends_after_a_step_its_model_foretold_moving_no_farther(
    make, fewer, tolerance
):
    # A full step whose energy fell as its quadratic model said reached about the round's
    # minimiser: the round ends there instead of taking one more (small) Newton step.
    vertices, faces = make()
    vertices = np.asarray(vertices, dtype=np.float64)
    out, info, _ = fast_call(vertices, faces, tolerance)
    checked, checked_info, _ = fast_call(vertices, faces, tolerance, model_converged=0.0)
    assert info.tolerance_reached and checked_info.tolerance_reached
    assert planarity(out, faces).max() <= tolerance
    if fewer:
        assert info.iterations < checked_info.iterations
    else:
        assert info.iterations <= checked_info.iterations
    assert largest_move(vertices, out, faces) <= 1.1 * largest_move(vertices, checked, faces)
    assert shortest_edge_ratio(vertices, out, faces) >= 0.2


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: quadlevel.surfaces.dome(16, rise=0.4, noise=0.01, seed=5), id="dome"),
        pytest.param(lambda: quadlevel.surfaces.torus(100, 30, noise=0.02, seed=6), id="torus"),
        pytest.param(
            lambda: noisy_surface(80, 80, seed=4, mixed=True, hexagons=0.5), id="hexagons"
        ),
    ],
)
def test_a_loose_call_near_its_tolerance_ends_in_projection_steps_moving_no_farther(make):
    vertices, faces = make()
    vertices = np.asarray(vertices, dtype=np.float64)
    assert planarity(vertices, faces).max() > 1e-2
    out, info, rounds = fast_call(vertices, faces, 1e-2)
    newton, newton_info, _ = fast_call(vertices, faces, 1e-2, project_from=2.0)
    assert info.profile["projection_steps"] > 0 and info.profile["factorisations"] == 0
    assert newton_info.profile["projection_steps"] == 0
    assert planarity(out, faces).max() <= 1e-2 and info.tolerance_reached
    assert largest_move(vertices, out, faces) <= 1.1 * largest_move(vertices, newton, faces)
    assert shortest_edge_ratio(vertices, out, faces) >= 0.2
    # One round, reported once, with the steps as its iterations.
    assert info.rounds == 1 and len(rounds) == 1
    assert rounds[0][0] == 0 and rounds[0][4] == info.iterations == info.profile["projection_steps"]


def test_projection_steps_at_2e2_on_a_small_noisy_grid_move_no_farther_than_newton():
    # The steps reach 2e-2 on this 30 x 30 grid in a handful of steps whose vertices, pulled
    # back along the straight line alone, moved 1.3-1.4 times as far as the Newton run's.
    vertices, faces = noisy_surface(30, 30, seed=11)
    out, info, _ = fast_call(vertices, faces, 2e-2)
    newton, _, _ = fast_call(vertices, faces, 2e-2, project_from=2.0)
    assert info.profile["projection_steps"] > 0 and info.profile["factorisations"] == 0
    assert planarity(out, faces).max() <= 2e-2
    assert largest_move(vertices, out, faces) <= 1.1 * largest_move(vertices, newton, faces)


@pytest.fixture(scope="module")
def inspired_paths(meshes):
    """The shared meshes that start just above 1e-2 (a loose call ends in projection steps)
    and the reference run's largest move at the end of its first round below 1e-2."""
    paths = {}
    for name in ("inspired_mesh_quads_Conjugate.off", "inspired_mesh_quads_Smooth.off"):
        vertices, faces = quadlevel.read_mesh(meshes / name)
        vertices = np.asarray(vertices, dtype=np.float64)
        paths[name] = vertices, faces, reference_moves(vertices, faces, (1e-2,))
    return paths


@pytest.mark.parametrize(
    "name", ["inspired_mesh_quads_Conjugate.off", "inspired_mesh_quads_Smooth.off"]
)
def test_a_call_aimed_at_1e2_on_a_shared_mesh_moves_no_farther_than_the_reference_run(
    inspired_paths, name
):
    # Both start at 1.3e-2: the projection steps flatten every face far below the tolerance,
    # and the straight line back to the input alone left them at 1.17x and 1.23x the
    # reference run's move.
    vertices, faces, moves = inspired_paths[name]
    assert planarity(vertices, faces).max() > 1e-2
    out, info, _ = fast_call(vertices, faces, 1e-2)
    assert info.profile["projection_steps"] > 0 and info.profile["factorisations"] == 0
    assert planarity(out, faces).max() <= 1e-2 and info.tolerance_reached
    assert largest_move(vertices, out, faces) <= 1.1 * moves[1e-2]
    assert shortest_edge_ratio(vertices, out, faces) >= 0.2


# Hyperbolic paraboloids gridded along their rulings, every quad twisted alike: as the
# weight falls the symmetric shape stops being a minimum and the quads snap through by
# bending one way or the other. Newton steps keep the symmetry, so the fast engine had
# followed the symmetric shape on as a saddle and snapped at a far lower weight, 1.3-3x as
# far as the reference run (which leaves it at the weight where it turns unstable). Where
# the reference run gets below a level only by folding faces, the fast engine, which folds
# none, may move up to 1.2x as far.
RULED_HYPARS = [
    pytest.param(n, rise, id=f"{n}x{n} rise {rise}")
    for n, rise in [(4, 0.25), (5, 0.15), (6, 0.15), (6, 0.25), (7, 0.25), (7, 0.35)]
]


@pytest.mark.slow
@pytest.mark.parametrize(("n", "rise"), RULED_HYPARS)
def test_a_symmetric_mesh_snaps_through_where_the_reference_run_does(n, rise):
    vertices, faces = quadlevel.surfaces.ruled_hypar(n, rise=rise)
    table = as_faces(faces, len(vertices))
    levels = (*LEVELS, 1e-6)
    folds = {}
    moves = reference_moves(vertices, faces, levels, folds)
    for level in levels:
        out = planarize(vertices, faces, tolerance=level)
        assert planarity(out, faces).max() <= level
        assert folded_faces(vertices, out, table).size == 0
        assert smallest_edge_cosine(vertices, out, table) > 0.0
        assert (
            largest_move(vertices, out, faces) <= (1.2 if folds[level] else 1.1) * moves[level]
        ), level


def test_leaving_a_saddle_gives_the_same_bits_on_every_thread_count():
    # The search for the direction (its start vector, products, solves and dot products)
    # and the step along it are fixed sums, whatever the threads.
    vertices, faces = quadlevel.surfaces.ruled_hypar(10)
    settings = quadlevel.make_settings()
    runs = [
        native_run("fast", vertices, faces, None, settings, threads=t, options={"tolerance": 1e-3})
        for t in (1, 3, 8, 8)
    ]
    assert all(info.profile["saddle_steps"] > 0 for _, info in runs)
    first = np.asarray(runs[0][0])
    for positions, _ in runs[1:]:
        assert np.array_equal(np.asarray(positions), first)
