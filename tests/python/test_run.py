"""End-to-end runs of the native planarization: schedule, stopping tests, results."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from _grids import (
    native_run,
    noisy_grid,
    quad_grid,
    quad_planarity,
    quiet_settings,
    reference_run,
    window_energy,
)
from quadlevel import _cpp_qlvl

ANSI = re.compile(r"\x1b\[[0-9;]*m")
ROUND_LINE = re.compile(r"Energy \| Closeness Weight after round (\d+): (\S+) \| (\S+)")


def run(vertices, faces, fixed=(), **fields) -> np.ndarray:
    return np.array(
        _cpp_qlvl.quadlevel(list(vertices), faces, list(fixed), quiet_settings(**fields))
    )


def console_lines(capfd) -> list[str]:
    return ANSI.sub("", capfd.readouterr().out).splitlines()


def round_lines(lines: list[str]) -> list[tuple[int, float, str]]:
    return [
        (int(m.group(1)), float(m.group(2)), m.group(3)) for m in map(ROUND_LINE.match, lines) if m
    ]


def test_noisy_grid_comes_out_planar_and_close():
    vertices, faces = noisy_grid(5, 5, seed=7)
    result = run(vertices, faces)
    before, after = quad_planarity(vertices, faces).max(), quad_planarity(result, faces).max()
    assert before > 1e-2
    assert after < before / 100
    assert np.abs(result - vertices).max() < 0.5


@pytest.mark.parametrize(
    ("rounds", "w0", "w_min", "expected"),
    [
        (5, 10.0, 1.0, [10 * 0.1 ** (r / 4) for r in range(5)]),
        (2, 10.0, 0.0, [10.0, 0.0]),
        (1, 10.0, 0.0, [10.0]),
        (1, 3.5, 1.0, [3.5]),
        (3, 0.0, 0.0, [0.0, 0.0, 0.0]),
        (4, 10.0, 0.0, [10 * (1e-17 ** (1 / 3)) ** r for r in range(3)] + [0.0]),
    ],
)
def test_printed_weights_follow_the_schedule(rounds, w0, w_min, expected, capfd):
    vertices, faces = noisy_grid(2, 2)
    run(
        vertices,
        faces,
        verbose=True,
        optimization_rounds=rounds,
        max_iterations=1,
        closeness_weight=w0,
        min_closeness_weight=w_min,
    )
    printed = round_lines(console_lines(capfd))
    assert [r for r, _, _ in printed] == list(range(rounds))
    assert [w for _, _, w in printed] == [f"{w:g}" for w in expected]


def test_energy_is_the_mean_window_energy_at_the_rest_positions(capfd):
    vertices, faces = noisy_grid(3, 2, seed=3)
    faces = [*faces[:-1], [*faces[-1], 2]]  # a pentagon: its closing chord is a window edge
    run(vertices, faces, verbose=True, optimization_rounds=1, max_iterations=0)
    [(_, energy, weight)] = round_lines(console_lines(capfd))
    assert weight == "10"
    assert energy == pytest.approx(window_energy(vertices, faces), rel=1e-5)


def test_no_iterations_gives_back_the_input_and_one_line_per_round(capfd):
    vertices, faces = noisy_grid(3, 3)
    result = run(vertices, faces, verbose=True, optimization_rounds=4, max_iterations=0)
    np.testing.assert_allclose(result, vertices, rtol=1e-15, atol=0)
    lines = console_lines(capfd)
    assert len(round_lines(lines)) == 4
    assert not any("Stopping early" in line for line in lines)


def test_no_rounds_prints_only_the_final_energy_after_setup(capfd):
    vertices, faces = noisy_grid(3, 3)
    result = run(vertices, faces, verbose=True, optimization_rounds=0)
    np.testing.assert_allclose(result, vertices, rtol=1e-15, atol=0)
    lines = console_lines(capfd)
    setup = lines.index("Objective function setup done. Starting optimization...")
    assert len(lines) == setup + 2
    assert lines[-1].startswith("Final energy: ")


def test_planar_mesh_stops_at_the_newton_decrement_and_stays(capfd):
    vertices, faces = quad_grid(3, 2)
    result = run(vertices, faces, verbose=True, optimization_rounds=6)
    np.testing.assert_array_equal(result, vertices)
    lines = console_lines(capfd)
    stops = [line for line in lines if "Stopping early" in line]
    assert stops == ["Newton decrement below convergence eps. Stopping early."] * 6


def test_one_iteration_per_round_when_max_iterations_is_one(capfd):
    vertices, faces = noisy_grid(3, 3)
    result = run(vertices, faces, verbose=True, optimization_rounds=3, max_iterations=1)
    assert np.isfinite(result).all()
    lines = console_lines(capfd)
    assert len(round_lines(lines)) == 3
    assert not any("Stopping early" in line for line in lines)


def test_fixed_vertices_stay_where_they_were():
    vertices, faces = noisy_grid(4, 3, seed=2)
    fixed = [0, 5, 19]
    result = run(vertices, faces, fixed, optimization_rounds=10)
    scale = 1.0 / min(
        np.linalg.norm(vertices[f[i]] - vertices[f[(i + 1) % 4]]) for f in faces for i in range(4)
    )
    np.testing.assert_array_equal(result[fixed], (vertices[fixed] * scale) / scale)
    free = np.setdiff1d(np.arange(len(vertices)), fixed)
    assert np.abs(result[free] - vertices[free]).max() > 0


@pytest.mark.parametrize("fixed_kind", ["all", "all reversed"])
def test_every_vertex_fixed_returns_the_input(fixed_kind, capfd):
    vertices, faces = noisy_grid(2, 2)
    fixed = list(range(len(vertices)))
    if fixed_kind == "all reversed":
        fixed.reverse()
    result = run(vertices, faces, fixed, optimization_rounds=3, verbose=True)
    np.testing.assert_allclose(result, vertices, rtol=1e-15, atol=0)
    assert "Newton decrement below convergence eps" in capfd.readouterr().out


def test_pentagon_with_a_triangle_runs():
    vertices = np.array(
        [[0, 0, 0], [2, 0, 0.3], [3, 1.5, 0], [1, 2.5, 0.2], [-1, 1.5, 0], [1, -2, 0.1]], float
    )
    faces = [[0, 1, 2, 3, 4], [1, 0, 5]]
    result = run(vertices, faces, optimization_rounds=20)
    assert np.isfinite(result).all()
    p = result[[0, 1, 2, 3, 4]]
    normal = np.cross(p[1] - p[0], p[2] - p[0])
    off_plane = np.abs((p - p[0]) @ normal) / np.linalg.norm(normal)
    assert off_plane.max() < 1e-3


def test_identical_calls_are_bit_identical():
    vertices, faces = noisy_grid(4, 4, seed=11)
    first = run(vertices, faces, optimization_rounds=8)
    second = run(vertices, faces, optimization_rounds=8)
    assert first.tobytes() == second.tobytes()


def test_thread_count_does_not_change_a_bit():
    # 17 x 16 quads give 1088 windows, enough for the element passes to run in parallel.
    vertices, faces = noisy_grid(17, 16, seed=5)
    record = quiet_settings(optimization_rounds=3, max_iterations=3)
    sequential = np.array(_cpp_qlvl.quadlevel(list(vertices), faces, [], record))
    for threads in (1, 2, 7):
        parallel = reference_run(vertices, faces, None, record, threads=threads)
        assert parallel.tobytes() == sequential.tobytes()


def test_both_engines_report_rounds_alike_and_return_an_info_of_one_shape():
    vertices, faces = noisy_grid(4, 4, seed=3)
    record = quiet_settings(optimization_rounds=4, max_iterations=6)
    keys = {}
    for method in ("reference", "fast"):
        calls = []
        result, info = native_run(
            method,
            vertices,
            faces,
            None,
            record,
            on_round=lambda *args, calls=calls: calls.append(args),
            options={"tolerance": 0.0},
        )
        # One callback arity: round, rounds, energy, weight, iterations, positions.
        assert [c[:2] for c in calls] == [(r, 4) for r in range(len(calls))] and calls
        counts = [c[4] for c in calls]
        assert all(isinstance(k, int) and 1 <= k <= 6 for k in counts)
        assert sum(counts) == info.iterations == info["iterations"]
        assert info.rounds == len(calls) and info.method == method
        assert info.final_weight == calls[-1][3]
        assert all(c[5].shape == vertices.shape for c in calls)
        if method == "reference":  # the positions after the last round are the result
            assert calls[-1][5].tobytes() == result.tobytes()
        # The planarity of the input and of the result, as the package measures it.
        assert info.initial_planarity == pytest.approx(quad_planarity(vertices, faces).max())
        assert info.final_planarity == pytest.approx(quad_planarity(result, faces).max())
        # Tolerance 0 asks for no target, so there is none to miss.
        assert info.tolerance_reached and info.status == "reached"
        # Attributes and mapping agree.
        assert {name: info[name] for name in info} == dict(info)
        assert all(getattr(info, name) == dict(info)[name] for name in info.keys())
        keys[method] = list(info)
    assert keys["reference"] == keys["fast"]


def test_the_reference_run_stops_natively_after_the_first_round_within_the_tolerance():
    vertices, faces = noisy_grid(6, 6, seed=4)
    fixed = np.array([0, 7])
    record = quiet_settings(optimization_rounds=12)
    calls = []
    whole, _ = native_run(
        "reference",
        vertices,
        faces,
        fixed,
        record,
        on_round=lambda *args: calls.append(args[5]),
        options={"tolerance": 0.0},
    )
    worst = [quad_planarity(x, faces).max() for x in calls]
    # A tolerance just above the planarity of a round that is the first to get there.
    later = next(r for r in range(1, len(worst)) if worst[r] < min(worst[:r]))
    tolerance = (worst[later] * worst[later - 1]) ** 0.5
    stopped, info = native_run(
        "reference", vertices, faces, fixed, record, options={"tolerance": tolerance}
    )
    expected = calls[later].copy()
    expected[fixed] = vertices[fixed]
    assert stopped.tobytes() == expected.tobytes()
    assert (info.rounds, info.status, info["status"]) == (later + 1, "reached", "reached")
    assert info.tolerance_reached and info.final_planarity <= tolerance
    assert f"after {later + 1} rounds" in info.message
    # Fixed vertices come back as given, whatever the scaling did to them.
    assert whole[fixed].tobytes() == vertices[fixed].tobytes()
    # The largest diagonal distance is measured without a target, in the mesh's units.
    assert not np.isnan(info.final_deviation) and info.deviation_reached
    assert {"status", "message", "final_deviation", "deviation_reached"} <= set(info.keys())


def test_a_missed_tolerance_and_a_degenerate_mesh_say_so():
    vertices, faces = noisy_grid(4, 4, seed=3)
    record = quiet_settings(optimization_rounds=1, max_iterations=1)
    for method in ("reference", "fast"):
        _, info = native_run(method, vertices, faces, None, record, options={"tolerance": 1e-12})
        assert (info.status, info.tolerance_reached) == ("not reached", False)
        assert "above the tolerance 1e-12" in info.message
        flat = vertices.copy()
        flat[1] = flat[0]
        out, info = native_run(method, flat, faces, None, record, on_diagnostic=lambda d: None)
        assert (info.status, info.tolerance_reached, info.degenerate) == ("degenerate", False, True)
        assert np.isnan(info.final_deviation) and out.tobytes() == flat.tobytes()


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_threads_zero_means_the_cores_the_process_may_use_in_both_languages():
    # A child pinned to two cores: the native run and the package count those two, not
    # the machine's cores.
    code = textwrap.dedent(
        """
        import os, numpy as np, quadlevel
        from quadlevel import _cpp_qlvl
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        vertices = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0.1], [0, 1, 0]], float)
        settings = quadlevel.make_settings(optimization_rounds=1)
        _, info = _cpp_qlvl.run("reference", vertices, np.array([0, 4]), np.arange(4), None,
                                settings, threads=0)
        print(len(os.sched_getaffinity(0)), _cpp_qlvl.usable_cores(), info.threads,
              quadlevel._api.default_threads(), _cpp_qlvl.max_threads())
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    cores, native, used, default, most = map(int, done.stdout.split())
    assert native == used == default == cores <= 2
    assert most == 4 * cores
