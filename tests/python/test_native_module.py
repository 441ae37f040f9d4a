"""The extension module as Python sees it: settings, argument conversion, failures."""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from _grids import csr, quad_grid, quiet_settings
from quadlevel import _cpp_qlvl

ANSI = re.compile(r"\x1b\[[0-9;]*m")

SETTINGS_DEFAULTS = [
    ("optimization_rounds", 100, int),
    ("max_iterations", 100, int),
    ("closeness_weight", 10.0, float),
    ("min_closeness_weight", 0.0, float),
    ("verbose", True, bool),
    ("projection_eps", 1e-16, float),
    ("w_identity", 1e-16, float),
    ("convergence_eps", 1e-16, float),
]


def unit_square() -> tuple[list[np.ndarray], list[list[int]]]:
    vertices, faces = quad_grid(1, 1)
    return list(vertices), faces


def test_module_docstrings():
    assert (
        _cpp_qlvl.__doc__
        == "Quadlevel: A small geometry processing package for mesh planarization written in C++."
    )
    assert _cpp_qlvl.quadlevel.__doc__.strip().endswith(
        "Continuous optimization that makes quad faces planar with minimal geometric loss."
    )


@pytest.mark.parametrize(("name", "default", "kind"), SETTINGS_DEFAULTS)
def test_settings_defaults_and_types(name, default, kind):
    value = getattr(_cpp_qlvl.QuadlevelSettings(), name)
    assert type(value) is kind
    assert value == default


def test_settings_are_plain_records():
    settings = _cpp_qlvl.QuadlevelSettings()
    settings.optimization_rounds = 3
    settings.closeness_weight = 2
    assert (settings.optimization_rounds, settings.closeness_weight) == (3, 2.0)
    with pytest.raises(TypeError):
        settings.optimization_rounds = "many"
    assert settings.optimization_rounds == 3
    with pytest.raises(AttributeError):
        settings.unknown_field = 1


def test_arguments_are_positional_only_and_settings_required():
    vertices, faces = unit_square()
    settings = quiet_settings()
    with pytest.raises(TypeError):
        _cpp_qlvl.quadlevel(vertices=vertices, faces=faces, fixed=[], settings=settings)
    with pytest.raises(TypeError):
        _cpp_qlvl.quadlevel(vertices, faces, [], None)
    with pytest.raises(TypeError):
        _cpp_qlvl.quadlevel(vertices, [[0, 1, 2.5, 3]], [], settings)
    with pytest.raises(TypeError):
        _cpp_qlvl.quadlevel([np.zeros(2)] * 4, faces, [], settings)


def test_positions_convert_from_column_vectors_and_come_back_flat():
    vertices, faces = unit_square()
    columns = [v.reshape(3, 1) for v in vertices]
    result = _cpp_qlvl.quadlevel(columns, faces, [], quiet_settings(max_iterations=0))
    assert len(result) == 4
    assert all(r.shape == (3,) and r.dtype == np.float64 for r in result)
    np.testing.assert_array_equal(np.array(result), np.array(vertices))


def test_short_face_fails_with_one_red_line(capfd):
    vertices, _ = unit_square()
    with pytest.raises(RuntimeError) as error:
        _cpp_qlvl.quadlevel(vertices, [[0, 1]], [], quiet_settings())
    assert str(error.value) == "[ERROR] Assertion failed: 2 >= 3"
    out = capfd.readouterr().out
    assert out.count("\n") == 1
    assert out.startswith("\x1b[31m[ERROR] Assertion failed: 2 >= 3\x1b[0m (in function ")
    assert re.search(r":\d+ in file /\S+prepare\.cpp\)$", out.strip())


def test_coincident_corners_return_input_unchanged_even_when_quiet(capfd):
    vertices = [
        np.array([0.1, 0.2, 0.3]),
        np.array([0.1, 0.2, 0.3]),
        np.array([1.0, 1, 0]),
        np.array([0.0, 1, 0]),
    ]
    result = _cpp_qlvl.quadlevel(vertices, [[0, 1, 2, 3]], [], quiet_settings())
    np.testing.assert_array_equal(np.array(result), np.array(vertices))
    out = capfd.readouterr().out
    assert out == (
        "\x1b[32mQuadlevel detected an edge with near zero length! Merge vertices and try again."
        "\x1b[0m\n"
    )


def test_degenerate_edge_in_early_face_wins_over_later_bad_face(capfd):
    vertices = [np.zeros(3), np.zeros(3), np.array([1.0, 1, 0]), np.array([0.0, 1, 0])]
    result = _cpp_qlvl.quadlevel(vertices, [[0, 1, 2, 3], [0, 1], [0, 9, 2]], [], quiet_settings())
    assert len(result) == 4
    assert "near zero length" in capfd.readouterr().out


@pytest.mark.parametrize(
    ("faces", "fixed", "error", "pieces"),
    [
        ([[0, 1, 2, 7]], [], RuntimeError, ["7", "4"]),
        ([[0, 1, 2, -1]], [], RuntimeError, ["-1", "4"]),
        ([[0, 1, 2, 3], [3, 2, 2**31 - 1]], [], RuntimeError, [str(2**31 - 1), "4"]),
        ([[0, 1, 2, 3]], [4], RuntimeError, ["4 ", "4 vertices"]),
        ([[0, 1, 2, 3]], [-2147483648], RuntimeError, ["-2147483648", "4"]),
        ([[0, 1, 2, 3]], [0, 0], RuntimeError, ["Assertion failed: 9 == 6"]),
        ([[0, 1, 2, 3]], [0, 1, 2, 3, 0], ValueError, []),
    ],
)
def test_bad_indices_raise_and_name_the_culprit(faces, fixed, error, pieces, capfd):
    vertices, _ = unit_square()
    with pytest.raises(error) as raised:
        _cpp_qlvl.quadlevel(vertices, faces, fixed, quiet_settings())
    for piece in pieces:
        assert piece in str(raised.value)
    capfd.readouterr()
    # The module is still usable afterwards.
    assert len(_cpp_qlvl.quadlevel(vertices, [[0, 1, 2, 3]], [], quiet_settings())) == 4


def test_bad_index_does_not_take_the_interpreter_down():
    script = textwrap.dedent(
        """
        import numpy as np
        from quadlevel import _cpp_qlvl
        s = _cpp_qlvl.QuadlevelSettings()
        try:
            _cpp_qlvl.quadlevel([np.zeros(3)] * 4, [[0, 1, 2, 7]], [], s)
        except RuntimeError as e:
            print("caught", e)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0
    assert "caught [ERROR]" in done.stdout


@pytest.mark.parametrize(
    ("vertices", "faces", "message"),
    [
        ([], [], "[ERROR] Assertion failed: !variable_handles.empty()"),
        (
            [
                np.array([np.nan, 0, 0]),
                np.array([1.0, 0, 0]),
                np.array([1.0, 1, 0]),
                np.array([0.0, 1, 0]),
            ],
            [[0, 1, 2, 3]],
            "[ERROR] Assertion failed: Not finite ",
        ),
    ],
)
def test_empty_and_non_finite_meshes_fail_in_the_objective(vertices, faces, message, capfd):
    with pytest.raises(RuntimeError) as raised:
        _cpp_qlvl.quadlevel(vertices, faces, [], quiet_settings())
    assert str(raised.value).startswith(message)
    assert "\x1b[31m" in capfd.readouterr().out


@pytest.mark.parametrize("size", [1e200, 1e300])
def test_overflowing_edge_lengths_fail_instead_of_returning_nan(size, capfd):
    vertices, faces = quad_grid(1, 1)
    with pytest.raises(RuntimeError, match="overflows"):
        _cpp_qlvl.quadlevel(list(vertices * size), faces, [], quiet_settings())
    capfd.readouterr()


def test_mesh_without_quads_comes_back_unchanged():
    vertices = [np.array([0.0, 0, 0]), np.array([1.0, 0, 0]), np.array([0.0, 1, 3])]
    result = _cpp_qlvl.quadlevel(vertices, [[0, 1, 2]], [], quiet_settings())
    np.testing.assert_array_equal(np.array(result), np.array(vertices))
    assert _cpp_qlvl.quadlevel(vertices, [], [], quiet_settings())[2][2] == 3.0


def test_verbose_setup_lines(capfd):
    vertices, faces = quad_grid(2, 1)
    vertices = list(vertices * 0.5)
    _cpp_qlvl.quadlevel(vertices, faces, [], quiet_settings(verbose=True, optimization_rounds=0))
    lines = ANSI.sub("", capfd.readouterr().out).splitlines()
    assert lines == [
        "Quadlevel internal mesh scaling factor: 2",
        "Objective function setup done. Starting optimization...",
        "Final energy: 0",
    ]


@pytest.mark.parametrize(
    "layout",
    ["int32", "int16", "uint32", "int64 reversed view", "int32 every other entry"],
)
def test_index_arrays_of_any_integer_layout_read_as_the_lists(layout):
    # Large enough that a converted copy of the indices is a heap block of its own,
    # which is handed back as soon as nothing holds it.
    vertices, faces = quad_grid(40, 40)
    fixed = np.arange(0, len(vertices), 7)
    offsets, indices = csr(faces)
    dtype = {"int16": np.int16, "uint32": np.uint32, "int64 reversed view": np.int64}
    if layout == "int32 every other entry":
        arrays = [np.repeat(a.astype(np.int32), 2)[::2] for a in (offsets, indices, fixed)]
    else:
        arrays = [a.astype(dtype.get(layout, np.int32)) for a in (offsets, indices, fixed)]
        if layout.endswith("reversed view"):
            arrays = [a[::-1].copy()[::-1] for a in arrays]
    record = quiet_settings(optimization_rounds=1, max_iterations=1)
    reference = np.array(_cpp_qlvl.quadlevel(list(vertices), faces, fixed.tolist(), record))
    result, _ = _cpp_qlvl.run("reference", vertices, arrays[0], arrays[1], arrays[2], record)
    assert result.tobytes() == reference.tobytes()
