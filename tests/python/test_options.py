"""The options table: one check of every value, the default rules, and what it exports."""

from __future__ import annotations

import json
import warnings

import numpy as np
import pytest

import quadlevel
from quadlevel import options
from quadlevel.surfaces import noisy_surface


@pytest.mark.parametrize(
    ("values", "error", "match"),
    [
        ({"tolerance": -1e-3}, ValueError, "tolerance must be a finite number >= 0"),
        ({"tolerance": float("nan")}, ValueError, "tolerance must be a finite number >= 0"),
        ({"tolerance": "1e-3"}, TypeError, "tolerance must be a finite number"),
        ({"tolerance": True}, TypeError, "tolerance must be"),
        ({"tolerance": 2**1100}, ValueError, "tolerance must be .* an integer of 1101 bits"),
        ({"fairness": 2**1100}, ValueError, "fairness must be"),
        ({"max_deviation": 0.0}, ValueError, r"max_deviation must be a finite number > 0"),
        ({"max_deviation": -1}, ValueError, r"max_deviation must be a finite number > 0"),
        ({"closeness": "surfaces"}, ValueError, "closeness must be one of 'vertices', 'surface'"),
        ({"boundary": 1}, ValueError, "boundary must be one of"),
        ({"optimization_rounds": 2.0}, ValueError, "optimization_rounds must be a whole number"),
        ({"max_iterations": 2**31}, ValueError, "from 0 to 2147483647"),
        ({"verbose": 1}, ValueError, "verbose must be True or False"),
        ({"closeness_weight": float("inf")}, ValueError, "closeness_weight must be a finite"),
        (
            {"closeness_weight": 1e308},
            ValueError,
            r"closeness_weight must be at most 1e\+100, got 1e\+308: .*overflows the energy",
        ),
        (
            {"min_closeness_weight": 1.1e100},
            ValueError,
            r"min_closeness_weight must be at most 1e\+100, got 1.1e\+100: .*overflows",
        ),
    ],
)
def test_a_bad_value_is_refused_naming_its_option(values, error, match):
    with pytest.raises(error, match=match):
        options.check_options(values)


@pytest.mark.parametrize("method", ["fast", "reference"])
@pytest.mark.parametrize("scale", [1e-6, 1.0, 1e6])
def test_the_largest_closeness_weight_allowed_runs_without_overflow(method, scale):
    vertices, faces = noisy_surface(4, 4, seed=1)
    vertices = vertices * scale
    with warnings.catch_warnings():
        # The reference run's line search finds nothing to gain, and says so.
        warnings.simplefilter("ignore", quadlevel.QuadlevelWarning)
        result = quadlevel.planarize(
            vertices,
            faces,
            method=method,
            closeness_weight=1e100,
            min_closeness_weight=1e100,
            tolerance=0,
            optimization_rounds=3,
        )
    # Held that hard in every round, no vertex moves further than rounding.
    assert np.allclose(result, vertices, rtol=1e-12, atol=0)


def test_numpy_numbers_are_taken_as_numbers():
    checked = options.check_options(
        {"tolerance": np.float32(1e-3), "optimization_rounds": np.int64(7), "verbose": np.True_}
    )
    assert checked.tolerance == pytest.approx(1e-3)
    assert checked.settings["optimization_rounds"] == 7 and checked.settings["verbose"] is True


def test_a_misspelt_option_lists_every_option_with_the_close_one_first():
    with pytest.raises(TypeError) as caught:
        options.check_options({"tolerence": 1e-3})
    message = str(caught.value)
    assert "did you mean 'tolerance'" in message
    for name in ("tolerance", "closeness", "boundary", "max_deviation", "optimization_rounds"):
        assert name in message
    # Options a Python caller cannot give are not offered to it.
    assert "fix_boundary" not in message


@pytest.mark.parametrize(
    ("values", "tolerance", "deviation"),
    [
        ({}, 1e-6, 0.0),
        ({"tolerance": None}, 1e-6, 0.0),
        ({"max_deviation": 0.01}, 0.0, 0.01),
        ({"tolerance": 1e-3, "max_deviation": 0.01}, 1e-3, 0.01),
        ({"tolerance": 0}, 0.0, 0.0),
    ],
)
def test_tolerance_none_means_one_thing(values, tolerance, deviation):
    checked = options.check_options(values)
    assert (checked.tolerance, checked.max_deviation) == (tolerance, deviation)


@pytest.mark.parametrize(
    ("spell", "expected"),
    [
        (options.PYTHON, "boundary='slide' needs the fast engine (method='fast')"),
        (options.CLI, "--boundary slide needs the fast engine (--method fast)"),
        (options.BLENDER, "'Boundary' Slide needs the fast engine ('Method' Fast)"),
    ],
)
def test_a_conflict_is_worded_once_and_spelt_as_the_front_end_spells_it(spell, expected):
    with pytest.raises(ValueError, match=r"^" + __import__("re").escape(expected)):
        options.check_options({"method": "reference", "boundary": "slide"}, spell=spell)


def test_a_fixed_boundary_cannot_slide():
    with pytest.raises(ValueError, match="--fix-boundary conflicts with --boundary slide"):
        options.check_options({"fix_boundary": True, "boundary": "slide"}, spell=options.CLI)
    assert options.check_options({"fix_boundary": True}).boundary == "fixed"


def test_the_table_defaults_are_the_native_records(native):
    record = native.QuadlevelSettings()
    for name in options.NATIVE_SETTINGS:
        default = options.option(name).default
        if name == "verbose":  # off in the package, on in the bare record
            assert default is False
        else:
            assert getattr(record, name) == default, name


def test_the_json_export_holds_every_option_as_the_table_does():
    table = json.loads(options.as_json())
    assert [row["name"] for row in table["options"]] == [o.name for o in options.OPTIONS]
    boundary = next(row for row in table["options"] if row["name"] == "boundary")
    assert boundary["choices"] == ["free", "slide", "fixed"] and boundary["engines"] == ["fast"]


def test_planarize_and_make_settings_read_the_table():
    vertices, faces = noisy_surface(4, 4)
    with pytest.raises(TypeError, match="did you mean 'max_iterations'"):
        quadlevel.planarize(vertices, faces, max_iteration=3)
    with pytest.raises(ValueError, match="fairness must be a finite number >= 0"):
        quadlevel.planarize(vertices, faces, fairness=-1)
    with pytest.raises(TypeError, match="unknown option 'rounds'"):
        quadlevel.make_settings(rounds=3)
    # Thread counts by the compiled core's own rule, which knows the machine's cores.
    with pytest.raises(ValueError, match="threads must be a whole number"):
        quadlevel.planarize(vertices, faces, threads=-2)


@pytest.mark.filterwarnings("ignore::quadlevel.QuadlevelWarning")  # short schedules warn
@pytest.mark.parametrize("method", ["fast", "reference"])
def test_fix_boundary_holds_the_open_boundary_for_either_engine(method):
    vertices, faces = noisy_surface(6, 5, seed=2)
    quick = {"optimization_rounds": 4, "max_iterations": 10}
    rim = quadlevel.boundary_vertices(faces)
    held = quadlevel.planarize(vertices, faces, method=method, fix_boundary=True, **quick)
    fixed = quadlevel.planarize(vertices, faces, rim, method=method, **quick)
    assert held.tobytes() == fixed.tobytes()
    assert not np.array_equal(held, vertices)
