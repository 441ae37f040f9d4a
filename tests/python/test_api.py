"""The NumPy entry points: planarize, settings overrides, fixed vertices, input checks."""

from __future__ import annotations

import math
import os
import signal
import threading
import time

import numpy as np
import pytest

import quadlevel
from _grids import reference_run
from quadlevel import planarity, planarize
from quadlevel.surfaces import noisy_surface

QUICK = {"optimization_rounds": 10, "max_iterations": 10}
# The reference engine on its own schedule, without a tolerance to reach.
REFERENCE = {"method": "reference", "tolerance": 0}


@pytest.fixture
def grid():
    return noisy_surface(6, 5, seed=1)


@pytest.mark.filterwarnings("ignore::quadlevel.DegradedMeshWarning")  # short reference runs
@pytest.mark.parametrize("mixed", [False, True])
def test_bit_identical_to_native_list_entry(native, mixed):
    vertices, faces = noisy_surface(6, 5, seed=3, mixed=mixed)
    settings = native.QuadlevelSettings()
    settings.optimization_rounds = 8
    settings.max_iterations = 5
    settings.verbose = False
    expected = np.array(native.quadlevel(list(vertices), faces, [0, 7, 30], settings))
    # The native run scales and unscales fixed vertices; planarize gives them back exactly.
    expected[[0, 7, 30]] = vertices[[0, 7, 30]]
    result = planarize(
        vertices,
        faces,
        [30, 7, 0],
        method="reference",
        tolerance=0,
        optimization_rounds=8,
        max_iterations=5,
    )
    assert result.shape == vertices.shape
    assert result.dtype == np.float64
    assert result.tobytes() == expected.tobytes()


def test_planarizes_and_leaves_arguments_alone(native, grid):
    vertices, faces = grid
    faces_array = np.array(faces)
    fixed = np.array([0, 5])
    settings = native.QuadlevelSettings()
    settings.verbose = False
    copies = vertices.copy(), faces_array.copy(), fixed.copy()
    result = planarize(vertices, faces_array, fixed, settings=settings, **QUICK)
    assert planarity(result, faces).max() < 1e-3 * planarity(vertices, faces).max()
    assert result is not vertices and not np.shares_memory(result, vertices)
    for before, after in zip(copies, (vertices, faces_array, fixed)):
        assert np.array_equal(before, after)
    assert settings.optimization_rounds == 100 and settings.max_iterations == 100


@pytest.mark.filterwarnings("ignore::quadlevel.DegradedMeshWarning")  # short reference runs
@pytest.mark.filterwarnings("ignore::quadlevel.LineSearchWarning")  # short schedules
def test_input_layout_and_dtype_do_not_change_the_result(grid):
    vertices, faces = grid
    reference = planarize(vertices, faces, tolerance=0, optimization_rounds=3, max_iterations=3)
    fortran = np.asfortranarray(vertices)
    strided = np.zeros((len(vertices), 6))[:, ::2]
    strided[:] = vertices
    for layout in (fortran, strided, vertices.tolist()):
        again = planarize(layout, faces, tolerance=0, optimization_rounds=3, max_iterations=3)
        assert again.tobytes() == reference.tobytes()


def test_fixed_as_mask_indices_or_set(grid):
    vertices, faces = grid
    mask = np.zeros(len(vertices), dtype=bool)
    mask[[0, 6, 20, 41]] = True
    by_mask = planarize(vertices, faces, mask, **QUICK)
    by_index = planarize(vertices, faces, [41, 20, 6, 0, 6], **QUICK)  # repeats are fine
    by_set = planarize(vertices, faces, {41, 20, 6, 0}, **QUICK)
    by_frozenset = planarize(vertices, faces, frozenset({0, 6, 20, 41}), **QUICK)
    for other in (by_index, by_set, by_frozenset):
        assert by_mask.tobytes() == other.tobytes()
    assert by_mask[mask].tobytes() == vertices[mask].tobytes()
    moved = np.linalg.norm(by_mask - vertices, axis=1)
    assert moved[~mask].max() > 1e-3


@pytest.mark.filterwarnings("ignore::quadlevel.DegradedMeshWarning")  # short reference runs
def test_fixed_vertices_keep_their_input_coordinates_to_the_bit(native):
    # Coordinates whose product with the run's scale and quotient by it is not exact.
    vertices, faces = noisy_surface(8, 7, seed=4)
    vertices = vertices * 0.7 + 0.1
    fixed = np.arange(0, len(vertices), 2)
    record = quadlevel.make_settings(optimization_rounds=3, max_iterations=3)
    # The native quadlevel function scales and unscales them, which the fixture shows.
    native_result = np.array(
        native.quadlevel(list(vertices), [list(map(int, f)) for f in faces], list(fixed), record)
    )
    assert native_result[fixed].tobytes() != vertices[fixed].tobytes()
    result = planarize(
        vertices,
        faces,
        fixed,
        method="reference",
        tolerance=0,
        optimization_rounds=3,
        max_iterations=3,
    )
    assert result[fixed].tobytes() == vertices[fixed].tobytes()
    free = np.setdiff1d(np.arange(len(vertices)), fixed)
    assert result[free].tobytes() == native_result[free].tobytes()


def test_long_fixed_list_holds_exactly_those_vertices():
    # Hundreds of fixed indices: their converted copy is a heap block of its own.
    vertices, faces = noisy_surface(30, 30, seed=2)
    fixed = np.arange(0, len(vertices), 3)
    result = planarize(vertices, faces, fixed, tolerance=0, optimization_rounds=1, max_iterations=1)
    assert result[fixed].tobytes() == vertices[fixed].tobytes()
    free = np.setdiff1d(np.arange(len(vertices)), fixed)
    assert (np.linalg.norm(result[free] - vertices[free], axis=1) > 0).all()


@pytest.mark.parametrize(
    ("fixed", "error", "text"),
    [
        (np.ones(5, dtype=bool), ValueError, "one entry per vertex"),
        ([0, 42], ValueError, "fixed vertex 42 is out of range"),
        ([-1], ValueError, "fixed vertex -1"),
        ([0.0, 1.0], TypeError, "integer"),
        ([[0, 1]], ValueError, "one-dimensional"),
        ({0, 42}, ValueError, "fixed vertex 42 is out of range"),
        ({0.5}, TypeError, "integer"),
        (3, TypeError, "sequence or set of vertex indices or a boolean mask, got int"),
        (iter([0, 1]), TypeError, "got list_iterator"),
    ],
)
def test_bad_fixed(grid, fixed, error, text):
    with pytest.raises(error, match=text):
        planarize(*grid, fixed, **QUICK)


def test_overrides_reach_the_run(grid):
    calls = []
    planarize(
        *grid,
        method="reference",
        tolerance=0,
        optimization_rounds=5,
        max_iterations=2,
        closeness_weight=10.0,
        min_closeness_weight=1.0,
        progress=lambda *args: calls.append(args),
    )
    assert [c[0] for c in calls] == [0, 1, 2, 3, 4]
    assert {c[1] for c in calls} == {5}
    # Weights fall geometrically from closeness_weight to min_closeness_weight.
    expected = [10.0 * 0.1 ** (r / 4) for r in range(5)]
    assert [c[3] for c in calls] == pytest.approx(expected, rel=1e-12)
    assert all(math.isfinite(c[2]) for c in calls)


@pytest.mark.filterwarnings("ignore::quadlevel.DegradedMeshWarning")  # short reference runs
@pytest.mark.filterwarnings("ignore::quadlevel.LineSearchWarning")  # short schedules
def test_settings_record_is_a_starting_point(native, grid):
    settings = native.QuadlevelSettings()
    settings.optimization_rounds = 3
    settings.verbose = False
    calls = []
    planarize(
        *grid, settings=settings, tolerance=0, max_iterations=1, progress=lambda *a: calls.append(a)
    )
    assert len(calls) == 3
    assert settings.max_iterations == 100
    with pytest.raises(TypeError, match="QuadlevelSettings"):
        planarize(*grid, settings={"optimization_rounds": 3})


def test_the_package_defaults_are_the_native_ones_with_verbose_off():
    native = quadlevel._cpp_qlvl
    record = native.QuadlevelSettings()
    defaults = dict(quadlevel.SETTING_DEFAULTS)
    assert defaults.pop("verbose") is False and record.verbose is True
    assert defaults == {name: getattr(record, name) for name in defaults}
    made = quadlevel.make_settings()
    assert all(getattr(made, name) == value for name, value in defaults.items())
    # The package's default target (a default argument, so a copy) is the fast engine's.
    assert quadlevel.DEFAULT_TOLERANCE == native.fast_defaults()["tolerance"]


def test_unknown_setting_lists_the_valid_ones(grid):
    with pytest.raises(TypeError, match="rounds") as info:
        planarize(*grid, rounds=3)
    for name in quadlevel.SETTING_DEFAULTS:
        assert name in str(info.value)


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("optimization_rounds", True),
        ("optimization_rounds", 2.0),
        ("optimization_rounds", -1),
        ("optimization_rounds", 2**31),
        ("max_iterations", "10"),
        ("max_iterations", None),
        ("closeness_weight", float("nan")),
        ("closeness_weight", -1.0),
        ("closeness_weight", False),
        ("min_closeness_weight", float("inf")),
        ("projection_eps", "1e-16"),
        ("w_identity", -1e-16),
        ("convergence_eps", complex(1, 0)),
        ("verbose", 1),
    ],
)
def test_bad_setting_values_name_the_setting(grid, name, value):
    with pytest.raises(ValueError, match=name):
        planarize(*grid, **{name: value})


@pytest.mark.filterwarnings("ignore::quadlevel.DegradedMeshWarning")  # short reference runs
@pytest.mark.filterwarnings("ignore::quadlevel.LineSearchWarning")  # short schedules
def test_numpy_scalars_are_accepted_as_settings(grid):
    a = planarize(
        *grid, tolerance=0, optimization_rounds=np.int64(3), max_iterations=3, closeness_weight=5
    )
    b = planarize(
        *grid, tolerance=0, optimization_rounds=3, max_iterations=3, closeness_weight=np.float32(5)
    )
    assert a.tobytes() == b.tobytes()


def test_console_is_quiet_unless_verbose(grid, capfd):
    planarize(*grid, **QUICK, **REFERENCE)
    assert capfd.readouterr().out == ""
    planarize(*grid, verbose=True, **QUICK, **REFERENCE)
    out = capfd.readouterr().out
    # The native lines, uncoloured, through Python's sys.stdout (logging shows nothing).
    assert "Objective function setup done. Starting optimization...\n" in out
    assert "Final energy" in out
    assert "\x1b" not in out


def test_progress_true_draws_a_bar_on_stderr(grid, capfd):
    planarize(*grid, progress=True, **QUICK, **REFERENCE)
    captured = capfd.readouterr()
    assert "planarizing" in captured.err
    assert "10/10" in captured.err
    assert captured.out == ""


def test_exception_from_progress_callback_ends_the_run(grid):
    class Stop(Exception):
        pass

    seen = []

    def progress(round_, rounds, energy, weight):
        seen.append(round_)
        if round_ == 1:
            raise Stop

    with pytest.raises(Stop) as raised:
        planarize(*grid, [3], progress=progress, **QUICK, **REFERENCE)
    assert seen == [0, 1]
    # The exception itself, carrying the positions after the round it was raised in.
    assert type(raised.value) is Stop
    assert (raised.value.rounds_done, raised.value.rounds) == (2, 10)
    record = quadlevel.make_settings(**QUICK)
    kept = []
    with pytest.raises(Stop):
        reference_run(
            grid[0],
            grid[1],
            [3],
            record,
            on_round=lambda *a: (kept.append(a[-1]), progress(*a[:4])),
        )
    expected = kept[-1].copy()
    expected[3] = grid[0][3]
    assert raised.value.positions.tobytes() == expected.tobytes()


def test_numerical_failure_keeps_the_last_finished_round(grid):
    # A vertex of no face has only the closeness term; at weight 0 (the last round) and
    # without the eigenvalue floor or the identity shift its row of the Newton system is zero.
    vertices, faces = grid
    vertices = np.vstack([vertices, [[50.0, 50.0, 50.0]]])
    failing = {
        "optimization_rounds": 3,
        "max_iterations": 5,
        "w_identity": 0.0,
        "projection_eps": 0.0,
    }
    seen = []
    with pytest.raises(quadlevel.PlanarizationError, match="Linear solve failed") as error:
        planarize(vertices, faces, progress=lambda *a: seen.append(a[0]), **failing, **REFERENCE)
    assert isinstance(error.value, RuntimeError)
    assert (error.value.rounds_done, error.value.rounds, seen) == (2, 3, [0, 1])
    # The kept positions are the native run's own after its second round.
    native_rounds = []
    with pytest.raises(RuntimeError):
        reference_run(
            vertices,
            faces,
            None,
            quadlevel.make_settings(**failing),
            on_round=lambda *a: native_rounds.append(a[-1]),
            threads=1,
        )
    assert len(native_rounds) == 2
    assert error.value.positions.tobytes() == native_rounds[-1].tobytes()
    assert not np.array_equal(error.value.positions, vertices)


def test_failure_before_any_round_keeps_the_input(grid):
    vertices, faces = grid
    vertices = np.vstack([vertices, [[50.0, 50.0, 50.0]]])
    with pytest.raises(quadlevel.PlanarizationError) as error:
        planarize(
            vertices,
            faces,
            closeness_weight=0.0,
            w_identity=0.0,
            projection_eps=0.0,
            **QUICK,
            **REFERENCE,
        )
    assert error.value.rounds_done == 0
    assert error.value.positions.tobytes() == vertices.tobytes()
    assert error.value.positions is not vertices


def zero_edge(vertices):
    v = vertices.copy()
    v[1] = v[0]
    return v


@pytest.mark.parametrize(
    ("change", "error", "text"),
    [
        (
            lambda v, f: (np.where(np.arange(len(v))[:, None] == 3, np.nan, v), f),
            ValueError,
            r"vertex 3 has a non-finite coordinate \[nan, nan, nan\] \(1 such vertex\)",
        ),
        (
            lambda v, f: (np.where(np.arange(len(v))[:, None] % 20 == 1, np.inf, v), f),
            ValueError,
            r"vertex 1 .* \(3 such vertices\)",
        ),
        (lambda v, f: (v[:, :2], f), ValueError, "shape"),
        (lambda v, f: (v.astype(str), f), TypeError, "real numbers"),
        (lambda v, f: (v[:0], []), ValueError, "no vertices"),
        (lambda v, f: (v, [*f, [0, 1, len(v)]]), ValueError, "refers to vertex 42"),
        (lambda v, f: (v, [*f, [0, 1]]), ValueError, "at least 3"),
        (lambda v, f: (zero_edge(v), f), ValueError, "near zero length between vertices 0 and 1"),
    ],
)
def test_bad_input_is_refused_before_the_run(grid, capfd, change, error, text):
    vertices, faces = change(*grid)
    with pytest.raises(error, match=text):
        planarize(vertices, faces, **QUICK)
    assert capfd.readouterr().out == ""  # the native run never started


def test_bad_progress_argument(grid):
    with pytest.raises(TypeError, match="progress"):
        planarize(*grid, progress="yes", **QUICK)


def test_nothing_to_planarize_returns_a_copy(grid):
    vertices, _ = grid
    triangles = [[0, 1, 7], [0, 7, 6]]
    result = planarize(vertices, triangles)
    assert np.array_equal(result, vertices) and not np.shares_memory(result, vertices)
    # Nothing can move, so the tolerance stays out of reach: the copy comes with a warning.
    for nothing_moves in ({"fixed": np.arange(len(vertices))}, {"optimization_rounds": 0}):
        with pytest.warns(quadlevel.ToleranceWarning):
            assert np.array_equal(planarize(*grid, **nothing_moves), vertices)


def test_ctrl_c_interrupts_a_long_run_and_keeps_the_last_round():
    vertices, faces = noisy_surface(12, 12, seed=2)
    fixed = [0, 5]
    rounds = []
    # The run releases the interpreter lock, so a Python thread of this process can press
    # Ctrl-C while it computes, as a terminal would.
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    # Python leaves SIGINT ignored when it started that way (a background job of a shell
    # without job control); install the usual handler for this test.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt) as raised:
            # Thousands of rounds of at least one Newton iteration each: minutes of work.
            planarize(
                vertices,
                faces,
                fixed,
                optimization_rounds=2000,
                **REFERENCE,
                progress=lambda *a: rounds.append(a),
            )
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert time.monotonic() - start < 10.0
    error = raised.value
    assert isinstance(error, quadlevel.PlanarizationInterrupted)
    assert error.rounds == 2000
    assert error.rounds_done == len(rounds) > 0
    assert error.positions.shape == vertices.shape
    assert error.positions[fixed].tobytes() == vertices[fixed].tobytes()
    assert not np.array_equal(error.positions, vertices)
    # They are the positions after that round: run again up to it.
    kept = []

    class Enough(Exception):
        pass

    def until_that_round(round_, *rest):
        kept.append(rest[-1])
        if round_ + 1 == error.rounds_done:
            raise Enough

    with pytest.raises(Enough):
        reference_run(
            vertices,
            faces,
            fixed,
            quadlevel.make_settings(optimization_rounds=2000),
            on_round=until_that_round,
            threads=quadlevel._api.default_threads(),
        )
    expected = kept[-1]
    expected[fixed] = vertices[fixed]
    assert error.positions.tobytes() == expected.tobytes()


def test_the_package_shows_its_own_names_only():
    shown = {name for name in dir(quadlevel) if not name.startswith("_")}
    assert not shown & {"Any", "annotations", "os", "PackageNotFoundError", "version"}
    assert {"planarize", "Planarizer", "Result", "options"} <= shown
