"""Checks of the benchmark's own measuring code.

Run with ``python -m pytest bench/test_bench.py`` from an environment that has
NumPy and pytest (``bench/.venv`` after ``pip install pytest``, or the project's
development environment). These tests need none of the peers.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
from bench_common import SHARED_MESHES, first_crossings, planarity_numpy, read_mesh
from report import _iterations_text, _seconds_per_iteration, ratio_cell
from worker import RoundRecorder, Trajectory

# Largest and mean quad planarity of the shared meshes, as their README lists them
# (computed there by an independent script, to six significant digits).
SHARED_PLANARITY = [
    ("horse_quad.obj", 0.289655, 0.0297567),
    ("hypar.obj", 0.0525897, 0.0455464),
    ("inspired_mesh_quads_Conjugate.off", 0.0137299, 0.00279901),
    ("inspired_mesh_quads_Smooth.off", 0.0125895, 0.00397609),
    ("quadmesh_planar.obj", 0.00149808, 0.000540425),
    ("tubemesh.obj", 0.094558, 0.0158081),
]


class _Measure:
    """Stand-in for MeshMeasure: the largest planarity is the first coordinate."""

    def __init__(self, n: int) -> None:
        self.rest = np.zeros((n, 3))

    def __call__(self, positions: np.ndarray) -> dict[str, float]:
        x = float(np.asarray(positions)[0, 0])
        return {"max_planarity": x, "mean_planarity": x, "max_displacement": 0.0}


def twisted_quad(h: float) -> np.ndarray:
    return np.array([[0, 0, 0], [1, 0, 0], [1, 1, h], [0, 1, 0]], dtype=float)


@pytest.mark.parametrize(("name", "largest", "mean"), SHARED_PLANARITY)
def test_planarity_matches_published_values_of_shared_meshes(name, largest, mean):
    path = SHARED_MESHES / name
    if not path.is_file():
        pytest.skip(f"shared mesh folder {SHARED_MESHES} is absent")
    vertices, faces = read_mesh(path)
    p = planarity_numpy(vertices, faces)
    assert p.max() == pytest.approx(largest, rel=1e-5)
    assert p.mean() == pytest.approx(mean, rel=1e-5)


@pytest.mark.parametrize("h", [0.0, 0.1, 1.0, 5.0])
def test_planarity_of_a_twisted_quad_is_the_closed_form(h):
    # Diagonals (0,0,0)-(1,1,h) and (1,0,0)-(0,1,0): distance h / sqrt(2 h^2 + 4).
    expected = (h / math.sqrt(2 * h * h + 4)) / (0.5 * (math.sqrt(2 + h * h) + math.sqrt(2)))
    got = planarity_numpy(twisted_quad(h), [[0, 1, 2, 3]])
    assert got[0] == pytest.approx(expected, abs=1e-15)


def test_planarity_is_invariant_to_scale_and_translation():
    v = twisted_quad(0.3)
    faces = [[0, 1, 2, 3]]
    moved = 1e3 * v + np.array([5.0, -2.0, 7.0])
    assert planarity_numpy(moved, faces)[0] == pytest.approx(planarity_numpy(v, faces)[0])


def test_planarity_of_mixed_faces_takes_the_worst_run_and_ignores_triangles():
    # A pentagon whose fifth corner lifts out of the plane of the first four.
    v = np.array([[0, 0, 0], [2, 0, 0], [3, 1, 0], [1, 2, 0.5], [-1, 1, 0], [5, 5, 5]], float)
    pentagon = [0, 1, 2, 3, 4]
    runs = [[pentagon[(s + k) % 5] for k in range(4)] for s in range(5)]
    worst = max(planarity_numpy(v, [r])[0] for r in runs)
    got = planarity_numpy(v, [pentagon, [0, 1, 5], [0, 1, 2, 4]])
    assert got[0] == pytest.approx(worst)
    assert worst > 0
    assert got[1] == 0.0
    assert got[2] == 0.0


def test_planarity_agrees_with_the_package_on_a_mixed_mesh():
    quadlevel = pytest.importorskip("quadlevel")
    from quadlevel.surfaces import noisy_surface

    vertices, faces = noisy_surface(12, 9, seed=5, mixed=True)
    assert {len(f) for f in faces} == {3, 4, 5}
    np.testing.assert_allclose(
        planarity_numpy(vertices, faces), quadlevel.planarity(vertices, faces), rtol=1e-12, atol=0
    )


def test_first_crossings_takes_the_first_point_below_each_level():
    points = [
        {"time_s": 0.0, "max_planarity": 0.05, "max_displacement": 0.0},
        {"time_s": 1.0, "max_planarity": 0.005, "max_displacement": 0.1},
        {"time_s": 2.0, "max_planarity": 0.02, "max_displacement": 0.2},  # not monotone
        {"time_s": 3.0, "max_planarity": 0.0009, "max_displacement": 0.3},
    ]
    out = first_crossings(points, thresholds=(1e-2, 1e-3, 1e-4))
    assert out["0.01"] == {
        "reached": True,
        "time_s": 1.0,
        "max_planarity": 0.005,
        "max_displacement": 0.1,
    }
    assert out["0.001"]["time_s"] == 3.0
    assert out["0.0001"]["reached"] is False
    assert out["0.0001"]["max_planarity"] == 0.0009  # the best state, for the report


def test_round_recorder_adds_up_the_rounds_iterations_and_measures_positions():
    rec = RoundRecorder(_Measure(4))
    rec.start()
    rec(0, 100, 0.5, 10.0, 41, np.full((4, 3), 0.25))
    rec(1, 100, 0.25, 6.7, 9, np.full((4, 3), 0.5))
    first, second = rec.rounds
    assert (first["round"], first["round_iterations"], first["iterations"]) == (0, 41, 41)
    assert (second["round"], second["round_iterations"], second["iterations"]) == (1, 9, 50)
    assert (first["max_planarity"], second["max_planarity"]) == (0.25, 0.5)
    assert 0 <= first["time_s"] <= second["time_s"]
    assert rec.iterations == 50


@pytest.mark.parametrize(
    ("history", "time_s", "iterations", "reason"),
    [
        ([(0, 0.5), (10, 5e-5)], 1.0, 10, "reached all thresholds"),
        ([(0, 0.5), (10, 0.1)], 9.9, 10, "time budget"),
        ([(0, 0.5), (32, 0.1), (64, 0.0995)], 1.0, 64, "stalled"),
        ([(0, 0.5), (32, 0.1), (64, 0.05)], 1.0, 64, ""),
        ([(0, 0.5), (20, 0.1), (40, 0.0999)], 1.0, 40, ""),  # too early to call it stalled
    ],
)
def test_trajectory_stops_at_target_budget_or_stall(history, time_s, iterations, reason):
    traj = Trajectory(_Measure(1), budget_s=9.0, thresholds=(1e-2, 1e-4))
    for k, value in history:
        traj.points.append({"iterations": k, "max_planarity": value, "time_s": 0.0})
    assert traj.should_stop(time_s, iterations) is bool(reason)
    assert traj.stop_reason.startswith(reason)


def _res(time_s, reached=True, spent=None):
    entry = {"reached": reached, "time_s": time_s}
    points = [{"time_s": spent if spent is not None else time_s}]
    return {"status": "ok", "thresholds": {"0.01": entry}, "points": points}


@pytest.mark.parametrize(
    ("ql", "peer", "expected"),
    [
        (_res(1.0), _res(4.0), "0.25"),
        (_res(1.0), _res(4.0, reached=False, spent=50.0), "< 0.02"),
        (_res(10.0, reached=False, spent=30.0), _res(3.0), "> 10"),
        (_res(0.0), _res(0.0), "input below"),
        (_res(1.0), {"status": "unsupported"}, "unsupported"),
        (_res(1.0), {"status": "timeout"}, "—"),
    ],
)
def test_ratio_cell_states_bounds_when_a_side_did_not_reach(ql, peer, expected):
    assert ratio_cell(ql, peer, 1e-2) == expected


@pytest.mark.parametrize(
    ("run", "expected_iterations", "expected_seconds"),
    [
        ({"run": "complete", "iterations": 200, "wall_s": 50.0}, "200", 0.25),
        # Stopped: what the finished rounds did; the unfinished round is not counted.
        ({"run": "capped", "iterations": None, "wall_s": 99.0}, "40 in the 2 finished rounds", 2.0),
        (
            {"run": "failed: [ERROR] Linear solve failed.", "iterations": None, "wall_s": 99.0},
            "40 in the 2 finished rounds",
            2.0,
        ),
    ],
)
def test_default_run_iterations_and_time_per_iteration(run, expected_iterations, expected_seconds):
    points = [
        {"time_s": 0.0, "iterations": 0},
        {"time_s": 30.0, "round": 0, "iterations": 25},
        {"time_s": 80.0, "round": 1, "iterations": 40},
    ]
    q = {"status": "ok", "points": points, "rounds_done": 2, **run}
    q["iterations_in_finished_rounds"] = 40
    assert _iterations_text(q) == expected_iterations
    assert _seconds_per_iteration(q) == pytest.approx(expected_seconds)
