"""Checks of the benchmark's own measuring code.

Run with ``python -m pytest bench/test_bench.py`` from an environment that has
NumPy and pytest (``bench/.venv`` after ``pip install pytest``, or the project's
development environment). These tests need none of the peers.
"""

from __future__ import annotations

import math
import warnings
from unittest import mock

import numpy as np
import pytest
from analysis import (
    choose_shapeop_weight,
    displacement_ratio,
    displacement_rule,
    fast_run_means,
    level_series,
    sooner_than_peer,
    targets,
    within_factor_of,
)
from bench_common import (
    SHARED_MESHES,
    Workload,
    first_crossings,
    load_workload,
    planarity,
    read_mesh,
    shortest_edge_ratio,
)
from report import _iterations_text, _schedule_section, _seconds_per_iteration, ratio_cell
from worker import NATIVE_ENTRY, NativeHook, RoundRecorder, Trajectory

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


@pytest.mark.parametrize(("name", "largest", "mean"), SHARED_PLANARITY)
def test_planarity_matches_published_values_of_shared_meshes(name, largest, mean):
    path = SHARED_MESHES / name
    if not path.is_file():
        pytest.skip(f"shared mesh folder {SHARED_MESHES} is absent")
    vertices, faces = read_mesh(path)
    p = planarity(vertices, faces)
    assert p.max() == pytest.approx(largest, rel=1e-5)
    assert p.mean() == pytest.approx(mean, rel=1e-5)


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


# --------------------------------------------------------------------------- the two engines


def test_first_crossings_records_the_fast_runs_end_as_reaching_the_last_level():
    # The fast engine stops at 1e-6: its last round is the crossing of 1e-6, at its time;
    # the returned result, measured after the call, comes later and must not replace it.
    points = [
        {"time_s": 0.0, "max_planarity": 0.06, "max_displacement": 0.0},
        {"time_s": 0.2, "max_planarity": 4e-3, "max_displacement": 0.4},
        {"time_s": 0.3, "max_planarity": 5e-5, "max_displacement": 0.45},
        {"time_s": 0.38, "max_planarity": 2e-7, "max_displacement": 0.48},
        {"time_s": 0.40, "max_planarity": 2e-7, "max_displacement": 0.48, "final": True},
    ]
    out = first_crossings(points, thresholds=(1e-2, 1e-3, 1e-4, 1e-6))
    assert [out[k]["time_s"] for k in ("0.01", "0.001", "0.0001", "1e-06")] == [
        0.2,
        0.3,
        0.3,
        0.38,
    ]
    assert all(e["reached"] for e in out.values())


def _fake_native(rounds):
    """A native entry that reports `rounds` rounds as the real one does."""

    def native(method, vertices, offsets, indices, fixed, settings, *, on_round=None, **kwargs):
        for r, positions in enumerate(rounds):
            on_round(r, len(rounds), 1.0 / (r + 1), 10.0**-r, 2, positions)
        return rounds[-1], {"iterations": 2 * len(rounds), "seen": dict(kwargs)}

    return native


@pytest.mark.parametrize("with_callback", [False, True])
def test_native_hook_sees_every_round_and_passes_it_on(with_callback):
    rounds = [np.full((4, 3), 0.5), np.full((4, 3), 0.25)]
    recorder = RoundRecorder(_Measure(4))
    hook = NativeHook(_fake_native(rounds), recorder, hessian="exact")
    seen = []
    callback = (lambda *a: seen.append(a)) if with_callback else None
    positions, info = hook(
        "fast", None, None, None, None, None, on_round=callback, options={"tolerance": 1e-3}
    )
    # The recorder got the iteration counts and positions whether or not the caller asked.
    assert [r["max_planarity"] for r in recorder.rounds] == [0.5, 0.25]
    assert recorder.iterations == 4
    # The caller got every round with its six arguments.
    if with_callback:
        assert [len(a) for a in seen] == [6, 6]
        assert seen[1][-1] is rounds[1] and seen[0][4] == 2
    # The option reached the native call beside the caller's, and what it returned is kept.
    assert info["seen"]["options"] == {"tolerance": 1e-3, "hessian": "exact"}
    assert hook.returned[1] is info and positions is rounds[1]
    assert hook.calls == 1


@pytest.mark.parametrize(
    ("method", "overrides"),
    [("fast", {}), ("reference", {"optimization_rounds": 3, "max_iterations": 5})],
)
def test_native_hook_in_planarize_changes_nothing_and_sees_the_engines_rounds(method, overrides):
    quadlevel = pytest.importorskip("quadlevel")
    from quadlevel import _cpp_qlvl
    from quadlevel.surfaces import noisy_surface

    vertices, faces = noisy_surface(6, 5, seed=3)
    entry = NATIVE_ENTRY
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a short reference run misses the tolerance
        plain = quadlevel.planarize(vertices, faces, method=method, threads=1, **overrides)
        recorder = RoundRecorder(_Measure(len(vertices)))
        hook = NativeHook(getattr(_cpp_qlvl, entry), recorder)
        with mock.patch.object(_cpp_qlvl, entry, hook):
            watched = quadlevel.planarize(vertices, faces, method=method, threads=1, **overrides)
    assert hook.calls == 1
    np.testing.assert_array_equal(watched, plain)
    assert recorder.rounds, "no round reached the recorder"
    assert recorder.rounds[-1]["round"] == len(recorder.rounds) - 1
    assert recorder.iterations == hook.returned[1]["iterations"]
    if method == "reference":
        assert len(recorder.rounds) == 3


def test_shortest_edge_ratio_counts_every_face_edge_once_and_skips_zero_length_ones():
    before = np.array([[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0], [3, 1, 0], [3, 1, 0]], float)
    after = before.copy()
    after[4] = [2.5, 1, 0]  # the triangle's edge 1-4 shrinks from sqrt(2) to sqrt(1.25)
    # Face 2 repeats vertex 4 as vertex 5 at the same place: that edge has length 0 before.
    faces = [[0, 1, 2, 3], [1, 4, 2], [1, 4, 5]]
    assert shortest_edge_ratio(before, after, faces) == pytest.approx(math.sqrt(1.25 / 2))
    after[2] = [2, 0.2, 0]  # the quad's edge 1-2 shrinks to a tenth
    assert shortest_edge_ratio(before, after, faces) == pytest.approx(0.1)


def _sys(time_s=None, d=None, reached=True, level="0.001", status="ok", spent=None, **extra):
    """A system's result with one level's crossing (or the best state when not reached)."""
    entry = {"reached": reached, "time_s": time_s, "max_displacement": d}
    res = {"status": status, "thresholds": {level: entry}, **extra}
    if spent is not None:
        res["wall_s"] = spent
    return res


@pytest.mark.parametrize(
    ("fast", "peer", "status"),
    [
        (_sys(1.0, 0.4), _sys(2.0, 0.5), "met"),
        (_sys(1.0, 0.6), _sys(2.0, 0.5), "missed"),  # sooner, but moved vertices further
        (_sys(3.0, 0.4), _sys(2.0, 0.5), "missed"),  # later
        (_sys(2.0, 0.4), _sys(2.0, 0.5), "missed"),  # a tie is not sooner
        (_sys(5.0, 0.4), _sys(9.0, 0.1, reached=False, spent=60.0), "met"),  # peer ran out
        (_sys(70.0, 0.4), _sys(9.0, 0.1, reached=False, spent=60.0), "undecided"),
        (_sys(9.0, 0.1, reached=False, spent=60.0), _sys(2.0, 0.5), "missed"),
        (_sys(1.0, 0.4), {"status": "unsupported"}, "n/a"),
        (_sys(1.0, 0.4), {"status": "error"}, "n/a"),
        # A peer killed without one finished iteration had its budget and did not get there.
        (_sys(1.0, 0.4), {"status": "timeout", "killed_after_s": 210.0}, "met"),
    ],
)
def test_sooner_than_peer_needs_an_earlier_crossing_at_no_larger_displacement(fast, peer, status):
    assert sooner_than_peer(fast, peer, 1e-3).status == status


@pytest.mark.parametrize(
    ("fast_time", "peer", "status"),
    [
        (2.9, _sys(1.0, 0.5, level="0.01"), "met"),
        (3.1, _sys(1.0, 0.5, level="0.01"), "missed"),
        (5.0, _sys(9.0, 0.1, reached=False, level="0.01", spent=20.0), "met"),
        (90.0, _sys(9.0, 0.1, reached=False, level="0.01", spent=20.0), "undecided"),
    ],
)
def test_within_three_times_shapeop_to_1e2(fast_time, peer, status):
    fast = _sys(fast_time, 0.4, level="0.01")
    assert within_factor_of(fast, peer, 1e-2, 3.0).status == status


@pytest.mark.parametrize(
    ("fast_d", "ref_d", "rule", "ratio_text"),
    [
        (0.55, 0.5, "met", "1.1"),
        (0.56, 0.5, "missed", "1.12"),
        (0.0, 0.0, "met", "both 0"),  # the input was below the level: nobody moved
        (0.1, 0.0, "missed", "∞"),
    ],
)
def test_displacement_against_the_reference_at_the_same_level(fast_d, ref_d, rule, ratio_text):
    fast, ref = _sys(1.0, fast_d), _sys(30.0, ref_d)
    assert displacement_rule(fast, ref, 1e-3, 1.1).status == rule
    assert displacement_ratio(fast, ref, 1e-3) == ratio_text


def test_displacement_rules_do_not_apply_where_a_run_did_not_reach_the_level():
    ref_missed = _sys(99.0, 0.2, reached=False, spent=600.0)
    assert displacement_rule(_sys(1.0, 0.5), ref_missed, 1e-3, 1.1).status == "n/a"
    assert displacement_ratio(_sys(1.0, 0.5), ref_missed, 1e-3) == "—"


def _sweep_run(weight, time_to_1e4=None, best=1e-3, status="ok"):
    entry = {"reached": time_to_1e4 is not None, "time_s": time_to_1e4 or 60.0}
    entry["max_planarity"] = 5e-5 if time_to_1e4 is not None else best
    return {"closeness": weight, "status": status, "thresholds": {"0.0001": entry}}


@pytest.mark.parametrize(
    ("sweep", "chosen"),
    [
        # Reached 1e-4: the soonest wins, however close the others came.
        ([_sweep_run(1e-3, 9.0), _sweep_run(1e-4, 4.0), _sweep_run(1e-5, 7.0)], 1e-4),
        # None reached it: the one that came closest.
        (
            [_sweep_run(1e-3, best=3e-3), _sweep_run(1e-5, best=2e-4), _sweep_run(1e-4, best=8e-4)],
            1e-5,
        ),
        # A failed run does not count, even if its numbers look best.
        ([_sweep_run(1e-2, 0.5, status="timeout"), _sweep_run(1e-5, best=2e-4)], 1e-5),
    ],
)
def test_shapeop_sweep_picks_the_weight_that_reaches_1e4_soonest_or_comes_closest(sweep, chosen):
    assert choose_shapeop_weight(sweep, 1e-4)["closeness"] == chosen


def test_shapeop_sweep_without_a_finished_run_chooses_nothing():
    assert choose_shapeop_weight([_sweep_run(1e-3, 1.0, status="error")]) is None
    assert choose_shapeop_weight([]) is None


def test_plot_series_keeps_the_noisy_grids_in_face_order_and_marks_levels_not_reached():
    def workload(name, faces, res, kind="generated", mixed=False):
        params = {"mixed": True} if mixed else {}
        return {"name": name, "kind": kind, "faces": faces, "params": params, "systems": res}

    workloads = [
        workload(
            "noisy-10k",
            10_000,
            {"fast": _sys(2.0, 0.1), "peer": _sys(None, reached=False, spent=90.0)},
        ),
        workload("noisy-1k", 1024, {"fast": _sys(0.3, 0.1), "peer": _sys(0.0, 0.0)}),
        workload("noisy-mixed-10k", 10_000, {"fast": _sys(5.0, 0.1)}, mixed=True),
        workload("horse", 2398, {"fast": _sys(1.0, 0.1)}, kind="file"),
    ]
    series = level_series(workloads, ["fast", "peer", "absent"], 1e-3)
    assert series["fast"] == [(1024, 0.3, True), (10_000, 2.0, True)]
    # A time of 0 (input already below) has no place on a log axis; not reached: time spent.
    assert series["peer"] == [(10_000, 90.0, False)]
    assert "absent" not in series


def test_mean_iteration_of_a_fast_run_leaves_the_setup_out():
    profile = {"setup": 5.0, "assembly": 1.0, "factorisation": 6.0, "solve": 2.0}
    profile |= {"line_search": 0.5, "measure": 0.5, "factorisations": 4, "energy_evaluations": 15}
    res = {"status": "ok", "wall_s": 20.0, "info": {"iterations": 10, "profile": profile}}
    means = fast_run_means(res)
    assert means["per_iteration"] == pytest.approx(1.0)
    assert means["wall_per_iteration"] == pytest.approx(2.0)
    assert means["energy_evaluations_per_iteration"] == pytest.approx(1.5)


@pytest.mark.parametrize(
    ("peak_mib", "wall_s", "memory", "call"),
    [
        (700.0, 50.0, "met", "met"),
        # 780 MiB is 818 MB: over the 800 MB that the issue allows.
        (780.0, 50.0, "missed", "missed"),
        (700.0, 61.0, "met", "missed"),
    ],
)
def test_targets_of_the_100k_call_count_megabytes_and_seconds(peak_mib, wall_s, memory, call):
    fast = {
        "status": "ok",
        "run": "complete",
        "wall_s": wall_s,
        "peak_rss_mib": peak_mib,
        "info": {"tolerance_reached": True, "iterations": 30, "profile": {}},
    }
    results = {
        "workloads": [{"name": "noisy-100k", "faces": 99856, "systems": {"quadlevel-fast": fast}}]
    }
    rows = {r.target: r.status for r in targets(results)}
    memory_row = next(k for k in rows if k.startswith("100k quads: peak resident memory"))
    call_row = next(k for k in rows if k.startswith("100k quads: the default call"))
    assert (rows[memory_row], rows[call_row]) == (memory, call)


def test_schedule_section_sums_variants_and_names_workloads_above_the_rule():
    def run(seconds, iterations, ratios):
        return {
            "wall_s": seconds,
            "iterations": iterations,
            "factorisations": iterations,
            "displacement_over_reference": ratios,
            "thresholds": {"1e-06": {"reached": True}},
        }

    experiments = {
        "variants": [
            {"name": "default", "change": "as it ships"},
            {"name": "bold", "change": "bolder"},
        ],
        "workloads": ["a", "b"],
        "runs": {
            "default": {"a": run(1.0, 10, {"0.01": 1.02}), "b": run(2.0, 20, {})},
            "bold": {"a": run(0.5, 5, {"0.01": 1.3, "0.001": 1.05}), "b": run(0.25, 3, {})},
        },
    }
    text = "\n".join(_schedule_section(experiments))
    assert "| default | as it ships | 3 s | 30 | 30 | 1.02 | none |" in text
    assert "| bold | bolder | 0.75 s | 8 | 8 | 1.3 | a |" in text
    assert "| a | 1 s, 10 it, d 1.02 | 0.5 s, 5 it, d 1.3 |" in text
    assert "In this run the default is the fastest variant within the rule." in text
    # A variant within the rule that beats the default is named, with the margin.
    experiments["variants"].append({"name": "calm", "change": "calmer"})
    experiments["runs"]["calm"] = {"a": run(0.5, 8, {"0.01": 1.1}), "b": run(1.0, 12, {})}
    text = "\n".join(_schedule_section(experiments))
    ranking = "the fastest variant within the rule is 'calm': 1.5 s against the default's 3 s"
    assert ranking + " (2.00x)" in text


def test_scaling_takes_shapeops_soonest_weight_per_level_and_none_where_none_got_there():
    from scaling import best_per_level

    def c(t, d):
        return {"time_s": t, "max_displacement": d, "max_planarity": 0.0}

    runs = [
        {"closeness": 1e-2, "crossings": {"0.01": c(0.2, 0.6), "0.001": None}},
        {"closeness": 1e-6, "crossings": {"0.01": c(0.5, 0.7), "0.001": c(3.0, 1.5)}},
        {"closeness": 1e-8, "crossings": {"0.01": c(0.4, 0.9), "0.001": c(2.0, 1.9)}},
    ]
    best = best_per_level(runs)
    assert best["0.01"] == {**c(0.2, 0.6), "closeness": 1e-2}
    assert best["0.001"] == {**c(2.0, 1.9), "closeness": 1e-8}
    assert best["0.0001"] is None and best["1e-06"] is None


def test_lifted_workload_moves_only_the_chosen_vertices_and_only_upwards_or_downwards():
    plain = Workload("plain", "generated", {"nu": 20, "nv": 20, "seed": 7})
    lifted = Workload("lifted", "generated", {**plain.params, "lifted": 0.02, "lift": 0.6})
    (v0, f0), (v1, f1) = load_workload(plain), load_workload(lifted)
    assert f0 == f1
    moved = np.flatnonzero(np.any(v0 != v1, axis=1))
    assert len(moved) == round(0.02 * len(v0))
    assert np.array_equal(v0[:, :2], v1[:, :2])
    assert np.allclose(np.abs(v1[moved, 2] - v0[moved, 2]), 0.6)
    assert np.array_equal(load_workload(lifted)[0], v1)


@pytest.mark.parametrize(
    ("allocate", "fits"),
    [(2 * 1024**3, False), (1024**2, True)],
)
def test_worker_under_an_address_space_cap_reports_whether_it_fits(
    tmp_path, monkeypatch, allocate, fits
):
    # A stand-in worker that allocates and touches `allocate` bytes, in a child capped at
    # 1 GB more than Python itself needs.
    import workers

    (tmp_path / "worker.py").write_text(
        "import json, sys\n"
        f"block = bytearray({allocate})\n"
        "print('@@ ' + json.dumps({'result': {'run': 'complete'}}))\n",
        encoding="utf-8",
    )
    monkeypatch.setattr(workers, "BENCH_DIR", tmp_path)
    workload = Workload("w", "generated", {"nu": 2, "nv": 2, "seed": 1}, 1.0)
    res = workers.run_worker("quadlevel-fast", workload, {}, 60.0, address_space=1024**3)
    if fits:
        assert res["status"] == "ok" and res["run"] == "complete"
        assert "out_of_memory" not in res
    else:
        assert res["status"] == "error" and "MemoryError" in res["message"] + res["stderr_tail"]
        assert res["out_of_memory"] == 1024**3


def test_scaling_lists_the_big_runs_with_their_memory_and_what_did_not_fit():
    from scaling import markdown

    data = {
        "runs": [],
        "workloads": {
            "noisy-1k": {"faces": 1024, "levels": {"0.01": {"status": "ok", "wall_s": 0.1}}},
            "noisy-1m": {
                "faces": 1_000_000,
                "levels": {
                    "0.001": {
                        "status": "ok",
                        "run": "complete",
                        "wall_s": 100.0,
                        "peak_rss_mib": 6144.0,
                        "load": "3.0 -> 4.0",
                    }
                },
                "shapeop": {
                    "runs": [
                        {
                            "closeness": 1e-3,
                            "status": "error",
                            "wall_s": 5.0,
                            "out_of_memory": 14e9,
                            "crossings": {},
                        }
                    ],
                    "best": {},
                },
            },
        },
    }
    rows = [line for line in markdown(data) if line.startswith("| noisy-1")]
    big = [row for row in rows if "Quadlevel fast, tolerance" in row or "ShapeOp, closeness" in row]
    assert len(big) == 2 and all(row.startswith("| noisy-1m |") for row in big)
    assert "| 100 s | 6.00 GiB (6.44 GB) | 3.0 -> 4.0 |" in big[0]
    assert "does not fit in 14 GB" in big[1]


def test_surface_workloads_make_the_named_generators_mesh_and_refuse_other_names():
    from bench_common import Workload, load_workload
    from scaling import WORKLOADS, face_count, is_big

    from quadlevel.surfaces import torus

    w = Workload("t", "surface", {"surface": "torus", "args": [12, 5], "kwargs": {"seed": 2}})
    vertices, faces = load_workload(w)
    expected = torus(12, 5, seed=2)
    assert np.array_equal(vertices, expected[0]) and faces == expected[1]
    with pytest.raises(ValueError, match="no generator 'lift_vertices'"):
        load_workload(Workload("x", "surface", {"surface": "lift_vertices"}))
    # A mixed grid has fewer faces than its quads (pairs merged into hexagons).
    mixed = WORKLOADS["mixed-10k"]
    assert face_count(mixed) == len(load_workload(mixed)[1]) < 100 * 100
    assert not is_big(mixed) and is_big(WORKLOADS["noisy-1m"])


# --------------------------------------------------------------------------- the report


def _scaling_data():
    return {
        "runs": [
            {
                "started": "2027-01-03 16:00 UTC",
                "command": "bench/scaling.py",
                "note": "n",
                "load_start": "1.0, 1.0, 1.0",
                "load_end": "2.0, 1.0, 1.0",
                "commit": "abc1234",
            }
        ],
        "workloads": {
            "noisy-1k": {
                "faces": 1024,
                "levels": {"0.01": {"crossing": {"time_s": 0.1, "max_displacement": 0.4}}},
                "shapeop": {
                    "best": {"0.01": {"time_s": 0.2, "max_displacement": 0.5, "closeness": 1e-2}}
                },
            }
        },
    }


def _baseline_data(ratio=1.0, identical=True):
    cell = {
        "workload": "dome-1k",
        "faces": 1024,
        "tolerance": 1e-3,
        "median_new_s": ratio,
        "median_baseline_s": 1.0,
        "ratio": ratio,
        "identical": identical,
        "largest_difference": 0.0 if identical else 2e-16,
    }
    return {
        "date": "2027-01-03 16:00 UTC",
        "commit": "abc1234",
        "baseline_commit": "2cd79df",
        "machine": {"usable_cpus": 15, "cpu_model": "AMD EPYC"},
        "load_start": [1, 1, 1],
        "load_end": [1, 1, 1],
        "repeats": 3,
        "threads": 8,
        "time_target": 1.05,
        "cells": [cell],
    }


def _write(path, data):
    import json

    path.write_text(json.dumps(data), encoding="utf-8")


def test_report_without_stored_results_says_what_is_not_measured_in_every_section(tmp_path):
    # A fresh checkout, or a run of one script alone: every section still gets its heading,
    # with a line naming the command that measures it; a file that cannot be read says so.
    import run_bench

    (tmp_path / "scaling.json").write_text("{not json", encoding="utf-8")
    assert run_bench.main(["--report-only", "--out-dir", str(tmp_path)]) == 0
    text = (tmp_path / "RESULTS.md").read_text(encoding="utf-8")
    for name, command in (
        ("results.json", "bash bench/run.sh"),
        ("design_results.json", "bench/design_compare.py"),
        ("baseline.json", "bench/baseline.py"),
        ("edit_loop.json", "bench/edit_loop.py"),
        ("stop_tests.json", "bench/stop_tests.py"),
    ):
        assert f"Not measured: `bench/{name}` is absent (`{command}`" in text
    assert "Not measured: `bench/scaling.json` cannot be read (JSONDecodeError" in text
    assert "## Tried and dropped" in text and "## Targets" in text


def test_report_writes_every_section_once_over_an_old_file_and_from_the_data_alone(tmp_path):
    from report import write_report

    old = "# old\n\n<!-- scaling: written by bench/scaling.py -->\n## Scaling\n\n"
    old += "### Measured by hand (2026-12-25)\n\nstale\n<!-- /scaling -->\n"
    (tmp_path / "RESULTS.md").write_text(old, encoding="utf-8")
    _write(tmp_path / "scaling.json", _scaling_data())
    _write(tmp_path / "baseline.json", _baseline_data())
    for _ in range(2):
        write_report(tmp_path)
    first = (tmp_path / "RESULTS.md").read_text(encoding="utf-8")
    (tmp_path / "RESULTS.md").unlink()  # the file is made from the stored data alone
    write_report(tmp_path)
    text = (tmp_path / "RESULTS.md").read_text(encoding="utf-8")
    assert text == first and "stale" not in text and "Measured by hand" not in text
    headings = [line for line in text.splitlines() if line.startswith("## ")]
    assert len(headings) == len(set(headings))
    row = next(line for line in text.splitlines() if line.startswith("| noisy-1k | 1024 | 0.01 |"))
    assert "0.50x" in row and "0.80x" in row and row.endswith("| met |")
    # The stamps of the stored results at the top: command, date, commit, machine, load.
    stamp = next(line for line in text.splitlines() if line.startswith("| `baseline.json`"))
    assert "2027-01-03 16:00 UTC" in stamp and "`abc1234`" in stamp and "15 cores" in stamp
    stamp = next(line for line in text.splitlines() if line.startswith("| `scaling.json`"))
    assert "2027-01-03 16:00 UTC" in stamp and "`abc1234`" in stamp


@pytest.mark.parametrize(
    ("ratio", "identical", "verdict", "bits"),
    [
        (1.04, True, "met", "| yes |"),
        (1.06, True, "missed", "| yes |"),
        (0.9, False, "met", "| no (largest difference 2e-16) |"),
    ],
)
def test_baseline_judges_the_time_ratio_and_reports_the_bits(ratio, identical, verdict, bits):
    from baseline import markdown, targets

    data = _baseline_data(ratio, identical)
    (row,) = targets(data, "")
    assert row[3] == verdict and f"largest {ratio:.3f}x" in row[2]
    table = [line for line in markdown(data) if line.startswith("| dome-1k")]
    assert len(table) == 1 and bits in table[0] and table[0].endswith(f"| {verdict} |")


def test_baseline_compares_every_repeat_of_one_build_with_every_repeat_of_the_other(tmp_path):
    from baseline import compare_cells

    x = np.linspace(0.0, 1.0, 12).reshape(4, 3)
    nudged = x.copy()
    nudged[2, 1] = np.nextafter(nudged[2, 1], 2.0)
    files = {}
    for name, a in (("x", x), ("y", x.copy()), ("z", nudged)):
        files[name] = tmp_path / f"{name}.npy"
        np.save(files[name], a)

    def cell(new, base):
        return {
            "new_s": [1.0, 3.0, 2.0],
            "baseline_s": [2.0, 2.0, 4.0],
            "new_files": [files[n] for n in new],
            "baseline_files": [files[n] for n in base],
        }

    same, last_differs = compare_cells([cell("xy", "yx"), cell("xx", "xz")])
    assert same["identical"] and same["ratio"] == 1.0 and same["largest_difference"] == 0.0
    assert not last_differs["identical"] and last_differs["repeats_identical_new"]
    assert not last_differs["repeats_identical_baseline"]


def test_edit_loop_with_the_one_shot_stand_in_keeps_the_handle_and_reaches_the_tolerance():
    from edit_loop import OneShotPlanarizer, markdown, run_loop, summarize, targets

    from quadlevel.surfaces import torus

    vertices, faces = torus(24, 8, noise=0.02, seed=6)
    loop = run_loop(np.asarray(vertices, dtype=float), faces, 3, OneShotPlanarizer)
    rows = loop["edits"]
    assert len(rows) == 3 and loop["initial"]["all_within"]
    for r in rows:
        for side in ("oneshot", "planarizer"):
            assert r[side]["handle_exact"] and r[side]["all_within"]
            assert 0.0 < r[side]["largest_other_move"] < loop["step"]
        # The stand-in is the same call on the same input: the same positions, the same move.
        assert r["planarizer"]["largest_other_move"] == r["oneshot"]["largest_other_move"]
        assert r["planarizer"]["result"]["status"] == "one-shot stand-in"
    summary = summarize(loop)
    assert summary["counts"]["planarizer"] == {"all_within": 3, "handle_exact": 3}
    assert summary["largest_move_ratio"] == 1.0
    data = {
        "sizes": {
            "torus-1k": {**loop, "planarizer": "oneshot", "faces": len(faces), "summary": summary}
        }
    }
    assert {row[3] for row in targets(data, "")} == {"n/a"}  # a stand-in judges nothing
    assert any(line.startswith("**Stand-in:**") for line in markdown(data))
    data["sizes"]["torus-1k"]["planarizer"] = "package"
    assert [row[3] for row in targets(data, "")][1:] == ["met", "met"]


def test_edit_loop_without_a_planarizer_in_the_package_stops_with_the_reason(monkeypatch):
    import edit_loop

    import quadlevel

    monkeypatch.delattr(quadlevel, "Planarizer", raising=False)
    with pytest.raises(SystemExit, match=r"has no Planarizer.*--planarizer oneshot"):
        edit_loop.planarizer_class("package")
    assert edit_loop.planarizer_class("oneshot") is edit_loop.OneShotPlanarizer


@pytest.mark.parametrize("flat", [False, True])
def test_reference_run_that_the_package_ends_or_never_starts_is_measured(tmp_path, flat):
    # The package stops the reference run from its round callback at the tolerance (the
    # native call then returns nothing), and makes no native call for an input already
    # within it: both are complete runs, not errors of the harness.
    import workers as run_bench
    from bench_common import write_obj

    from quadlevel.surfaces import noisy_surface

    vertices, faces = noisy_surface(4, 4, seed=1)
    if flat:
        vertices = np.asarray(vertices, dtype=float).copy()
        vertices[:, 2] = 0.0
    write_obj(tmp_path / "mesh.obj", vertices, faces)
    workload = Workload("w", "file", {"path": str(tmp_path / "mesh.obj")}, 10.0)
    res = run_bench.run_worker("quadlevel-reference", workload, {"budget_s": 10.0}, 60.0)
    assert res["status"] == "ok", res.get("message")
    assert res["run"] == "complete" and res["final"]["max_planarity"] < 1e-6
    assert (res["iterations"] == 0) == flat


def _stop_row(**change):
    stuck = {"mesh": "m", "boundary": "fixed", "unreachable": [2, 5], "status": "reached",
             "others_largest": 5e-7, "rounds": 40, "seconds": 1.0, "default_rounds": 30,
             "default_seconds": 0.5}  # fmt: skip
    deviation = {"mesh": "h", "faces": 9, "bound": 4e-6, "loosest_tolerance": 1e-3,
                 "tolerance_rounds": 14, "tolerance_seconds": 1.0, "tolerance_distance": 2e-6,
                 "deviation_rounds": 14, "deviation_seconds": 1.05,
                 "deviation_distance": 1e-6, "deviation_status": "reached"}  # fmt: skip
    for key, value in change.items():
        (stuck if key in stuck else deviation)[key] = value
    return {"repeats": 3, "stuck": [stuck], "deviation": [deviation]}


@pytest.mark.parametrize(
    "change, verdicts",
    [
        ({}, ["met", "met"]),
        ({"rounds": 46}, ["missed", "met"]),  # above 1.5x the default call's rounds
        ({"others_largest": 2e-6}, ["missed", "met"]),
        ({"status": "not reached"}, ["missed", "met"]),
        ({"deviation_rounds": 15}, ["met", "missed"]),
        ({"deviation_seconds": 1.2}, ["met", "missed"]),  # above 1.1x the tolerance run's
    ],
)
def test_stop_tests_targets_judge_rounds_planarity_and_time(change, verdicts):
    from stop_tests import markdown, targets

    data = _stop_row(**change)
    assert [row[3] for row in targets(data, "")] == verdicts
    text = "\n".join(markdown(data))
    assert "| m | fixed | 2, 5 |" in text and "| h | 9 |" in text


def _fold_row(mesh, build, option, cos=0.9, folds=0, over=1.0):
    return {
        "mesh": mesh,
        "build": build,
        "option": option,
        "reached": True,
        "held_by_guard": False,
        "rounds": 20,
        "smallest_cos": cos,
        "folded_faces": folds,
        "sensitivity": over * 1e-12,
        "over_free": over,
        "seconds": 0.1,
    }


@pytest.mark.parametrize(
    ("fold", "over", "ratio", "verdicts"),
    [
        (0, 5.0, 1.05, ["met", "met", "met"]),
        (2, 5.0, 1.05, ["missed", "met", "met"]),
        (0, 30.0, 1.2, ["met", "missed", "missed"]),
    ],
)
def test_folds_judges_folds_the_sliding_sensitivity_where_the_other_build_folds_and_time(
    fold, over, ratio, verdicts
):
    from folds import markdown, targets

    rows = [
        _fold_row("a", "this", "default"),
        _fold_row("a", "this", "slide", folds=fold, over=over),
        _fold_row("a", "other", "slide", cos=-0.9, folds=3, over=1e9),
        # The other build's sliding boundary does not fold here: not judged for sensitivity.
        _fold_row("b", "this", "slide", over=1e6),
        _fold_row("b", "other", "slide", over=1e6),
    ]
    timing = {
        "mesh": "grid",
        "tolerance": 1e-6,
        "ratio": ratio,
        "repeats": 3,
        "seconds": {"this": [ratio, ratio, 9.0], "other": [1.0, 1.0, 0.1]},
        "iterations": {"this": 47, "other": 47},
    }
    data = {"rows": rows, "timing": timing}
    assert [row[3] for row in targets(data, "")] == verdicts
    assert f"within on {int(over <= 10.0)} of 1 meshes" in targets(data, "")[1][2]
    assert f"this build {ratio:.3f} s (47 Newton" in markdown(data)[-1]
    sensitivity = [line for line in markdown(data) if line.startswith("| a | ")]
    assert any(f"| {over:.3g} | 1e+09 |" in line for line in sensitivity)
    assert not any(line.startswith("| b | 1e+06") for line in markdown(data))
    assert [row[3] for row in targets(None, "Not measured")] == ["n/a"] * 3


def _crossing(t, d):
    return {"time_s": t, "max_displacement": d, "max_planarity": 0.0}


def _scaling_entry(faces, ql, shapeop):
    """A scaling workload: Quadlevel's crossings and ShapeOp's best by level ((time, move)
    or None)."""
    return {
        "faces": faces,
        "levels": {k: {"crossing": v and _crossing(*v)} for k, v in ql.items()},
        "shapeop": {"runs": [], "best": {k: v and _crossing(*v) for k, v in shapeop.items()}},
    }


def _verdicts(rows):
    return {
        target.split(":")[0] + (" move" if "move" in target else ""): v for _, target, _, v in rows
    }


@pytest.mark.parametrize(
    ("ql", "shapeop", "expected"),
    [
        # Within every factor: 0.5x at 1e-2, 0.2x at 1e-3, 0.05x at 1e-4; moves below ShapeOp's.
        (
            {"0.01": (0.5, 0.1), "0.001": (0.2, 0.2), "0.0001": (0.05, 0.3)},
            {"0.01": (1.0, 0.2), "0.001": (1.0, 0.3), "0.0001": (1.0, 0.4)},
            {"1e-2": "met", "1e-3": "met", "1e-4": "met", "1e-2 move": "met", "1e-3 move": "met"},
        ),
        # Just over at 1e-3, a larger move at 1e-2; ShapeOp not at 1e-4: nothing to judge there.
        (
            {"0.01": (0.4, 0.3), "0.001": (0.21, 0.2), "0.0001": (0.3, 0.3)},
            {"0.01": (1.0, 0.2), "0.001": (1.0, 0.3), "0.0001": None},
            {"1e-2": "met", "1e-3": "missed", "1e-4": "n/a", "1e-2 move": "missed"},
        ),
        # ShapeOp never at 1e-2: Quadlevel getting there meets it; not getting there misses.
        ({"0.01": (0.4, 0.3)}, {"0.01": None}, {"1e-2": "met", "1e-2 move": "n/a"}),
        ({"0.01": None}, {"0.01": (1.0, 0.2)}, {"1e-2": "missed", "1e-2 move": "n/a"}),
    ],
)
def test_scaling_targets_judge_time_and_move_against_shapeops_best_on_every_workload(
    ql, shapeop, expected
):
    from scaling import targets

    data = {
        "runs": [],
        "workloads": {
            "w-10k": _scaling_entry(10_000, ql, shapeop),
            # Below 1k faces, and a million: neither is judged against ShapeOp.
            "w-500": _scaling_entry(500, {"0.01": None}, {"0.01": (1.0, 0.1)}),
            "noisy-1m": _scaling_entry(1_000_000, {"0.01": None}, {"0.01": (1.0, 0.1)}),
        },
    }
    rows = targets(data, "")
    verdicts = _verdicts(rows)
    assert {k: verdicts[k] for k in expected} == expected
    judged = [r for r in rows if "ShapeOp" in r[1]]
    assert all("w-500" not in r[2] and "noisy-1m" not in r[2] for r in judged)


@pytest.mark.parametrize(
    ("res", "verdict"),
    [
        ({"run": "complete", "wall_s": 1.9, "threads": 8, "final_max_planarity": 9e-4}, "met"),
        ({"run": "complete", "wall_s": 2.1, "threads": 8, "final_max_planarity": 9e-4}, "missed"),
        # Fast enough but on another thread count, or stopped before the tolerance.
        ({"run": "complete", "wall_s": 1.0, "threads": 15, "final_max_planarity": 9e-4}, "missed"),
        ({"run": "capped", "wall_s": 1.0, "threads": 8, "final_max_planarity": 2e-3}, "missed"),
    ],
)
def test_scaling_targets_time_the_whole_100k_call_on_8_threads(res, verdict):
    from scaling import targets

    data = {"runs": [], "workloads": {"noisy-100k": {"faces": 99_856, "levels": {"0.001": res}}}}
    row = next(r for r in targets(data, "") if r[1].startswith("noisy-100k to 1e-3"))
    assert row[3] == verdict and f"{res['wall_s']:.3g} s" in row[2]


@pytest.mark.parametrize(("peak_mib", "memory"), [(2800.0, "met"), (2900.0, "missed")])
def test_scaling_targets_count_the_million_quads_memory_in_bytes(peak_mib, memory):
    # 3 GB is 3e9 bytes: 2861 MiB.
    from scaling import targets

    res = {"run": "complete", "wall_s": 50.0, "threads": 8, "final_max_planarity": 1e-7}
    res["peak_rss_mib"] = peak_mib
    data = {"runs": [], "workloads": {"noisy-1m": {"faces": 10**6, "levels": {"1e-06": res}}}}
    rows = {r[1]: r[3] for r in targets(data, "") if r[1].startswith("noisy-1m")}
    assert rows == {
        "noisy-1m to 1e-6 in at most 60 s on 8 threads": "met",
        "noisy-1m to 1e-6: peak memory at most 3 GB": memory,
    }


@pytest.mark.parametrize(
    ("cores", "one", "eight", "digests", "speedup", "bits"),
    [
        (15, [10.0, 9.0], [2.2, 2.4], ["a", "a"], "met", "met"),
        (15, [9.0], [2.4], ["a", "b"], "missed", "missed"),
        (4, [9.0], [2.0], ["a", "a"], "n/a", "met"),
    ],
)
def test_scaling_targets_take_the_best_of_each_thread_count_and_compare_the_bits(
    cores, one, eight, digests, speedup, bits
):
    from scaling import targets

    def run(walls1, walls8, sha):
        return {"wall_s": {"1": walls1, "8": walls8}, "positions_sha256": {"1": sha[:1], "8": sha}}

    data = {
        "runs": [{"machine": {"usable_cpus": cores}}],
        "workloads": {
            # Stored before the thread part took a tolerance: the default call's, to 1e-6.
            "noisy-100k": {"faces": 99_856, "threads": run(one, eight, digests)},
            "noisy-10k": {
                "faces": 10_000,
                "threads_at": {"0.001": run([1.0], [0.4], ["c", "c"])},
            },
        },
    }
    rows = {r[1]: (r[2], r[3]) for r in targets(data, "")}
    assert rows["noisy-100k to 1e-6: 8 threads at least 4x one thread"][1] == speedup
    assert rows["noisy-100k to 1e-6: 8 threads at least 4x one thread"][0].startswith(
        f"{min(one) / min(eight):.2f}x"
    )
    assert rows["the same bits on 1, 2, 4 and 8 threads"][1] == bits


def test_scaling_thread_cases_name_a_workload_and_a_tolerance():
    import argparse

    from scaling import parse_thread_case

    assert parse_thread_case("noisy-10k:1e-3") == ("noisy-10k", 1e-3)
    assert parse_thread_case("noisy-100k") == ("noisy-100k", 1e-6)
    for bad in ("no-such-mesh:1e-3", "noisy-10k:tight"):
        with pytest.raises(argparse.ArgumentTypeError):
            parse_thread_case(bad)


def test_thread_part_gives_every_thread_count_the_bits_of_the_call_in_process():
    import hashlib

    from scaling import measure_threads, same_bits

    import quadlevel

    w = Workload("small", "generated", {"nu": 12, "nv": 12, "seed": 3}, 30.0)
    th = measure_threads(w, 1, 1e-3)
    v, f = load_workload(w)
    digest = hashlib.sha256(
        np.ascontiguousarray(quadlevel.planarize(v, f, tolerance=1e-3), dtype=np.float64).tobytes()
    ).hexdigest()
    assert all(len(th["wall_s"][t]) == 1 for t in ("1", "2", "4", "8"))
    assert same_bits(th) is True
    assert th["positions_sha256"]["1"] == [digest]


def test_smooth_designs_reference_states_are_the_reference_calls_to_each_level():
    # One reference run to the smallest level stands for the calls to each level.
    from smooth_designs import reference_states

    import quadlevel

    v, f = quadlevel.surfaces.ruled_hypar(4, rise=0.25)
    levels = (1e-2, 1e-3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        states = reference_states(v, f, levels)
        for level in levels:
            alone = quadlevel.planarize(v, f, tolerance=level, method="reference")
            assert np.array_equal(states[f"{level:g}"]["x"], alone), level
    assert states["0.01"]["rounds"] <= states["0.001"]["rounds"]


@pytest.mark.parametrize(
    ("rows", "verdict"),
    [
        ({"a": 1.05, "b": 1.1}, "met"),
        ({"a": 1.05, "b": 1.11}, "missed"),
        ({"a": None, "b": "below"}, "n/a"),
    ],
)
def test_smooth_designs_targets_judge_the_move_over_the_reference_runs(rows, verdict):
    from smooth_designs import targets

    def level(ratio):
        if ratio == "below":
            return {"input_below": True}
        row = {"fast": {"max_planarity": 5e-4, "move": 0.5}, "reference": None}
        if ratio is not None:
            row["move_ratio"] = ratio
        return row

    data = {"results": {n: {"levels": {"0.001": level(r)}} for n, r in rows.items()}}
    row, order = targets(data, "")
    assert row[3] == verdict
    assert ("input below" in row[2]) == ("below" in rows.values())
    # One level measured: nothing to order.
    assert order[3] == "n/a"


def test_plain_call_of_the_million_part_returns_the_packages_result_and_its_memory():
    import hashlib

    from scaling import plain_call

    import quadlevel

    w = Workload("small", "generated", {"nu": 12, "nv": 12, "seed": 3}, 30.0)
    res = plain_call(w, 1e-3, threads=2)
    v, f = load_workload(w)
    x = quadlevel.planarize(v, f, tolerance=1e-3, threads=2)
    digest = hashlib.sha256(np.ascontiguousarray(x, dtype=np.float64).tobytes()).hexdigest()
    assert res["status"] == "ok" and res["positions_sha256"] == digest
    assert res["final_max_planarity"] == pytest.approx(planarity(x, f).max())
    assert res["crossing"]["time_s"] == res["wall_s"] and res["threads"] == 2
    assert 0 < res["rss_before_mib"] <= res["peak_rss_mib"] <= res["peak_rss_child_mib"]


def _smooth_entry(fast_moves, reference_moves):
    keys = ["0.01", "0.001", "0.0001", "1e-06"]
    levels = {}
    for k, m, r in zip(keys, fast_moves, reference_moves):
        fast = {"max_planarity": float(k) / 2, "rounds": 5, "seconds": 0.1, "folded_faces": 0}
        row = {"fast": {**fast, "move": m}, "reference": None}
        if r is not None:
            row["reference"] = {"move": r, "rounds": 9, "seconds": 1.0, "folded_faces": 0}
            row["move_ratio"] = m / r
        levels[k] = row
    return {"what": "d", "faces": 49, "planarity_before": 0.07, "edge": 1.0, "levels": levels}


@pytest.mark.parametrize(
    ("fast_moves", "reference_moves", "verdicts"),
    [
        ([0.40, 0.44, 0.45, 0.46], [0.38, 0.41, 0.43, 0.44], ["met"] * 4 + ["met"]),
        (
            [0.40, 0.50, 0.45, 0.46],
            [0.38, 0.41, 0.43, 0.44],
            ["met", "missed", "met", "met", "missed"],
        ),
        ([0.40, 0.44, 0.45, 0.46], [0.38, 0.41, 0.43, None], ["met"] * 3 + ["n/a", "met"]),
    ],
)
def test_smooth_designs_judge_the_reference_ratio_and_the_order_of_the_levels(
    fast_moves, reference_moves, verdicts
):
    # 0.50 at 1e-3 is 1.22x the reference run's and 1.11x the call aimed at 1e-4; a level
    # the reference run did not get below is shown, not judged.
    from smooth_designs import markdown, targets

    data = {"results": {"d": _smooth_entry(fast_moves, reference_moves)}}
    assert [row[3] for row in targets(data, "")] == verdicts
    text = "\n".join(markdown(data))
    assert f"| d | 0.001 | {fast_moves[1]:.3g} | {reference_moves[1]:.3g} |" in text
    assert "`d`: d; 49 faces, largest planarity 0.07" in text
    assert ("not below" in text) == (None in reference_moves)
    assert [row[2:] for row in targets(None, "absent")] == [("absent", "n/a")] * 2
