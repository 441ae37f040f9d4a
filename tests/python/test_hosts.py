"""The run shared by the host integrations: a target planarity ends it early."""

from __future__ import annotations

import numpy as np
import pytest

import quadlevel
from quadlevel._hosts import planarize_until
from quadlevel.surfaces import noisy_surface

QUICK = {"optimization_rounds": 10, "max_iterations": 20}


@pytest.fixture
def mixed():
    return noisy_surface(5, 5, mixed=True, noise=0.1)


def test_without_a_target_it_is_the_package_run(mixed):
    vertices, faces = mixed
    run = planarize_until(vertices, faces, [0, 7], threads=1, tolerance=0, **QUICK)
    expected = quadlevel.planarize(vertices, faces, [0, 7], threads=1, tolerance=0, **QUICK)
    free = np.setdiff1d(np.arange(len(vertices)), [0, 7])
    np.testing.assert_array_equal(run.positions[free], expected[free])
    np.testing.assert_allclose(run.positions, expected, rtol=0, atol=1e-12)
    assert (run.rounds_done, run.rounds, run.reached) == (10, 10, True)
    assert run.planarity == pytest.approx(
        quadlevel.planarity(run.positions, faces).max(), rel=1e-12
    )


def test_a_target_stops_at_the_first_round_that_meets_it(mixed):
    vertices, faces = mixed
    seen = []
    run = planarize_until(
        vertices, faces, tolerance=1e-3, progress=lambda *a: seen.append(a), **QUICK
    )
    assert run.reached and run.rounds_done == len(seen) < run.rounds
    assert all(worst > 1e-3 for _, _, worst in seen[:-1])
    assert seen[-1][2] == pytest.approx(run.planarity, rel=1e-12)
    assert run.planarity <= 1e-3
    assert quadlevel.planarity(run.positions, faces).max() == pytest.approx(
        run.planarity, rel=1e-12
    )


@pytest.mark.filterwarnings("ignore::quadlevel.ToleranceWarning")
def test_an_unreachable_target_returns_the_last_round(mixed):
    vertices, faces = mixed
    run = planarize_until(vertices, faces, tolerance=1e-12, optimization_rounds=2, max_iterations=1)
    assert (run.rounds_done, run.reached) == (2, False) and run.planarity > 0


def test_fixed_vertices_keep_their_input_bits(mixed):
    vertices, faces = mixed
    vertices = vertices * 0.1 + 1e3  # coordinates whose scale round trip is not exact
    fixed = np.arange(0, len(vertices), 3)
    for tolerance in (None, 1e-3):
        run = planarize_until(vertices, faces, fixed, tolerance=tolerance, **QUICK)
        assert np.array_equal(run.positions[fixed], vertices[fixed])


class Stop(RuntimeError):
    pass


def test_an_exception_of_the_callback_reaches_the_caller_unchanged(mixed):
    """A RuntimeError of the caller's own is not taken for a failure of the run."""
    vertices, faces = mixed

    def progress(round_, rounds, worst):
        if round_ == 1:
            raise Stop("cancelled")

    with pytest.raises(Stop, match="cancelled") as info:
        planarize_until(vertices, faces, progress=progress, **QUICK)
    assert not isinstance(info.value, quadlevel.PlanarizationError)


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        ({"tolerance": -1}, ValueError, "tolerance must be a finite number >= 0"),
        ({"tolerance": float("nan")}, ValueError, "tolerance must be a finite number >= 0"),
        ({"tolerance": float("inf")}, ValueError, "tolerance must be a finite number >= 0"),
        ({"tolerance": True}, TypeError, "tolerance must be a finite number >= 0 or None"),
        ({"progress": 3}, TypeError, "progress must be a callable"),
        ({"fixed": [99]}, ValueError, "fixed vertex 99 is out of range"),
        ({"threads": -1}, ValueError, "threads"),
        ({"optimization_rounds": 1.5}, ValueError, "optimization_rounds"),
    ],
)
def test_bad_input_is_named(mixed, kwargs, error, match):
    vertices, faces = mixed
    with pytest.raises(error, match=match):
        planarize_until(vertices, faces, **kwargs)


def test_a_collapsed_edge_is_named_before_the_run(mixed):
    vertices, faces = mixed
    vertices = vertices.copy()
    quad = next(i for i, f in enumerate(faces) if len(f) == 4)
    a, b = faces[quad][:2]
    vertices[b] = vertices[a]
    with pytest.raises(
        ValueError, match=f"near zero length between vertices ({a} and {b}|{b} and {a});"
    ):
        planarize_until(vertices, faces)


@pytest.mark.parametrize(
    ("tolerance", "error"),
    [
        (0, None),
        (1e-3, None),
        (np.float32(1e-3), None),
        (2, None),
        (-1e-3, ValueError),
        (np.nan, ValueError),
        (np.inf, ValueError),
        (-np.inf, ValueError),
        (True, TypeError),
        ("1e-3", TypeError),
    ],
)
def test_every_front_end_takes_the_same_tolerances(mixed, tolerance, error):
    """The API, the host run (COMPAS, Blender) and the command line share one rule."""
    from quadlevel.cli import _checked, _given, build_parser

    vertices, faces = mixed

    def outcome(call):
        try:
            call()
        except (TypeError, ValueError) as exc:
            return type(exc)
        return None

    assert (
        outcome(lambda: quadlevel.planarize(vertices, faces, tolerance=tolerance, **QUICK)) is error
    )
    assert outcome(lambda: planarize_until(vertices, faces, tolerance=tolerance, **QUICK)) is error
    if not isinstance(tolerance, (bool, str)):
        parser = build_parser()
        parser.error = lambda message: (_ for _ in ()).throw(ValueError(message))
        args = parser.parse_args(["in.obj", "-o", "out.obj", f"--tolerance={tolerance}"])
        assert outcome(lambda: _checked(parser, _given(args))) is error
