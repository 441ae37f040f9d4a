"""The Planarizer: a designer's loop of edits on the same faces."""

from __future__ import annotations

import threading

import numpy as np
import pytest

import quadlevel
from quadlevel import Planarizer, planarity, planarize
from quadlevel.surfaces import noisy_surface, torus

TOLERANCE = 1e-3


@pytest.fixture(scope="module")
def planar_torus():
    """A 160 x 40 torus planarized to the tolerance: the start of an edit loop, large enough
    for an edit's neighbourhood to be a small part of it."""
    vertices, faces = torus(160, 40, noise=0.02, seed=6)
    faces = np.asarray(faces)
    return planarize(vertices, faces, tolerance=TOLERANCE), faces


def _lifted(positions, faces, vertex, amount=0.5):
    """``positions`` with ``vertex`` moved ``amount`` mean edges along its normal."""
    edges = np.concatenate([faces[:, [i, (i + 1) % 4]] for i in range(4)])
    mean_edge = np.linalg.norm(positions[edges[:, 0]] - positions[edges[:, 1]], axis=1).mean()
    around = faces[(faces == vertex).any(axis=1)]
    normal = sum(
        np.cross(positions[f[2]] - positions[f[0]], positions[f[3]] - positions[f[1]])
        for f in around
    )
    out = positions.copy()
    out[vertex] += amount * mean_edge * normal / np.linalg.norm(normal)
    return out


def _rings(faces, vertex, count):
    """The vertices within ``count`` rings of faces of ``vertex``."""
    near = {vertex}
    for _ in range(count):
        near |= set(faces[np.isin(faces, list(near)).any(axis=1)].ravel().tolist())
    return near


def test_an_edit_loop_stays_within_the_tolerance_and_moves_only_near_each_handle(planar_torus):
    positions, faces = planar_torus
    planarizer = Planarizer(faces, tolerance=TOLERANCE)
    rng = np.random.default_rng(3)
    for _ in range(4):
        handle = int(rng.integers(len(positions)))
        edited = _lifted(positions, faces, handle)
        result = planarizer.planarize(edited, fixed=[handle])
        assert planarity(result, faces).max() <= TOLERANCE
        # The handle keeps exactly the coordinates it was given.
        assert np.array_equal(result[handle], edited[handle])
        assert planarizer.result.status == "reached" and planarizer.result.success
        assert planarizer.result.planarity_after == pytest.approx(planarity(result, faces).max())
        # A local run: the far side of the torus keeps its bits.
        moved = np.flatnonzero((result != edited).any(axis=1))
        assert 0 < moved.size < len(positions) // 2
        assert set(moved.tolist()) <= _rings(faces, handle, 40)
        positions = result


def test_an_edit_moves_the_others_about_as_little_as_a_whole_mesh_call(planar_torus):
    positions, faces = planar_torus
    planarizer = Planarizer(faces, tolerance=TOLERANCE)
    ratios = []
    for handle in (17, 1301, 4555):
        edited = _lifted(positions, faces, handle)
        whole = planarize(edited, faces, fixed=[handle], tolerance=TOLERANCE)
        local = planarizer.planarize(edited, fixed=[handle])
        others = np.arange(len(positions)) != handle
        ratios.append(
            np.linalg.norm(local - edited, axis=1)[others].max()
            / np.linalg.norm(whole - edited, axis=1)[others].max()
        )
    assert max(ratios) <= 1.25


def test_a_noisy_input_runs_the_whole_mesh_with_the_bits_of_planarize():
    vertices, faces = noisy_surface(12, 10, seed=2)
    planarizer = Planarizer(faces, tolerance=TOLERANCE, fixed=[0, 5])
    first = planarizer.planarize(vertices)
    assert np.array_equal(first, planarize(vertices, faces, [0, 5], tolerance=TOLERANCE))
    # The constructor's fixed vertices apply to a call that names none ...
    assert np.array_equal(first[[0, 5]], vertices[[0, 5]])
    # ... and a call's own replace them.
    again = planarizer.planarize(vertices, fixed=[7])
    assert np.array_equal(again, planarize(vertices, faces, [7], tolerance=TOLERANCE))


def test_the_reference_engine_runs_its_whole_schedule_every_call():
    vertices, faces = noisy_surface(6, 5, seed=1)
    options = {"method": "reference", "tolerance": 1e-3, "optimization_rounds": 12}
    planarizer = Planarizer(faces, **options)
    first = planarizer.planarize(vertices)
    assert np.array_equal(first, planarize(vertices, faces, **options))
    edited = first.copy()
    edited[8] += (0.0, 0.0, 0.2)
    assert np.array_equal(
        planarizer.planarize(edited, fixed=[8]), planarize(edited, faces, [8], **options)
    )
    assert planarizer.result.method == "reference"


def test_an_input_within_the_tolerance_comes_back_unchanged(planar_torus):
    positions, faces = planar_torus
    planarizer = Planarizer(faces, tolerance=TOLERANCE)
    result = planarizer.planarize(positions)
    assert np.array_equal(result, positions) and result is not positions
    assert (planarizer.result.status, planarizer.result.rounds) == ("reached", 0)


def test_vertices_moved_elsewhere_since_the_last_call_are_measured_again(planar_torus):
    # The planarizer remembers the planarity of its last result; an input that differs from
    # it at more vertices than the handle must not be judged by that memory.
    positions, faces = planar_torus
    planarizer = Planarizer(faces, tolerance=TOLERANCE)
    first = planarizer.planarize(_lifted(positions, faces, 40), fixed=[40])
    edited = _lifted(_lifted(first, faces, 100), faces, 3400)
    result = planarizer.planarize(edited, fixed=[100])
    assert planarity(result, faces).max() <= TOLERANCE
    assert np.array_equal(result[100], edited[100])


@pytest.mark.parametrize(
    "options",
    [{"boundary": "fixed"}, {"max_deviation": 1e-3, "tolerance": None}],
    ids=["fixed boundary", "max deviation"],
)
def test_local_runs_keep_the_boundary_and_deviation_targets(options):
    vertices, faces = noisy_surface(80, 70, seed=4, noise=0.02)
    faces = np.asarray(faces)
    planarizer = Planarizer(faces, **options)
    planar = planarizer.planarize(vertices)
    edited = _lifted(planar, faces, 2800)
    result = planarizer.planarize(edited, fixed=[2800])
    assert planarizer.result.success, planarizer.result.message
    if "boundary" in options:
        border = quadlevel.boundary_vertices(faces)
        assert np.array_equal(result[border], edited[border])
    else:
        assert planarizer.result.diagonal_distance <= 1e-3


def test_calls_from_two_threads_are_serialised_and_each_gives_its_own_result(planar_torus):
    positions, faces = planar_torus
    planarizer = Planarizer(faces, tolerance=TOLERANCE)
    inputs = [_lifted(positions, faces, h) for h in (11, 3222)]
    alone = [
        Planarizer(faces, tolerance=TOLERANCE).planarize(x, fixed=[h])
        for x, h in zip(inputs, (11, 3222))
    ]
    got: dict[int, np.ndarray] = {}

    def work(k: int) -> None:
        got[k] = planarizer.planarize(inputs[k], fixed=[(11, 3222)[k]])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Each call starts from its own input, so the order of the calls does not matter here.
    for k in range(2):
        assert planarity(got[k], faces).max() <= TOLERANCE
        assert np.allclose(got[k], alone[k], atol=1e-9)


@pytest.mark.parametrize(
    ("make", "error", "match"),
    [
        (lambda f: Planarizer(f, tolerence=1e-3), TypeError, "did you mean 'tolerance'"),
        (lambda f: Planarizer(f, method="reference", fairness=0.5), ValueError, "needs the fast"),
        (lambda f: Planarizer(f, threads=-1), ValueError, "threads"),
        (lambda f: Planarizer([[0, 1]]), ValueError, "needs at least 3"),
        (lambda f: Planarizer(f).planarize(np.zeros((3, 3))), ValueError, "vert"),
    ],
    ids=[
        "misspelt option",
        "design option for the reference engine",
        "threads",
        "bad face",
        "too few vertices",
    ],
)
def test_bad_options_and_inputs_are_refused_with_their_reason(make, error, match):
    _, faces = noisy_surface(4, 4)
    with pytest.raises(error, match=match):
        make(faces)


def test_an_interrupted_call_keeps_its_rounds_in_the_result():
    vertices, faces = noisy_surface(8, 8, seed=5)
    planarizer = Planarizer(faces, tolerance=1e-9)

    def stop(round_, rounds, energy, weight):
        if round_ == 2:
            raise KeyboardInterrupt

    with pytest.raises(quadlevel.PlanarizationInterrupted) as caught:
        planarizer.planarize(vertices, progress=stop)
    assert planarizer.result.status == "interrupted" and not planarizer.result.success
    assert planarizer.result.rounds == 3
    assert np.array_equal(planarizer.result.positions, caught.value.positions)


def test_a_near_zero_edge_is_named_in_the_meshs_own_numbering(planar_torus):
    positions, faces = planar_torus
    edited = _lifted(positions, faces, 3000)
    a, b = faces[2500][:2]
    edited[b] = edited[a]  # the edge collapses, far from the edit
    with pytest.raises(
        ValueError,
        match=rf"has an edge of near zero length between vertices ({a} and {b}|{b} and {a})",
    ):
        Planarizer(faces, tolerance=TOLERANCE).planarize(edited, fixed=[3000])


def test_a_callback_that_ends_a_local_run_carries_the_whole_mesh(planar_torus):
    positions, faces = planar_torus
    edited = _lifted(positions, faces, 3000)

    def stop(round_, rounds, energy, weight):
        raise RuntimeError("enough")

    planarizer = Planarizer(faces, tolerance=TOLERANCE)
    with pytest.raises(RuntimeError, match="enough") as caught:
        planarizer.planarize(edited, fixed=[3000], progress=stop)
    assert caught.value.positions.shape == positions.shape
    assert np.array_equal(caught.value.positions[3000], edited[3000])


def test_an_edit_made_in_place_on_the_returned_positions_is_seen(planar_torus):
    # The returned array is the caller's: dragging a handle in it and passing it back must
    # planarize around the handle, however the planarizer remembers its last result.
    positions, faces = planar_torus
    planarizer = Planarizer(faces, tolerance=TOLERANCE)
    planar = planarizer.planarize(_lifted(positions, faces, 700), fixed=[700])
    lifted = _lifted(planar, faces, 2900)
    planar[2900] = lifted[2900]
    result = planarizer.planarize(planar, fixed=[2900])
    assert planarizer.result.rounds > 0
    assert planarity(result, faces).max() <= TOLERANCE
