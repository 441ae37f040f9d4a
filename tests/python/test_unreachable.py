"""Faces that cannot move: found before the run, warned about once, left out of the stop
test and listed apart; and runs aimed at a diagonal distance that stop once it holds."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import quadlevel
from quadlevel._api import run_options
from quadlevel._run import run


def _grid(bent: float = 0.3) -> tuple[np.ndarray, list[list[int]]]:
    """A 3 x 3 quad grid in the plane z = 0 with its corner vertex 0 lifted by ``bent``:
    face 0 (the corner face) is bent, the others planar."""
    vertices = np.array([[x, y, 0.0] for y in range(4) for x in range(4)], dtype=float)
    vertices[0, 2] = bent
    faces = [
        [4 * y + x, 4 * y + x + 1, 4 * (y + 1) + x + 1, 4 * (y + 1) + x]
        for y in range(3)
        for x in range(3)
    ]
    return vertices, faces


def _tab() -> tuple[np.ndarray, list[list[int]]]:
    """A square (face 0) with a bent quad (face 1) on its side 2-3. Vertex 4 of face 1 lies
    about on the line from 2 to 5, so a sliding boundary lets it slide, but only along the
    face's own sides 2-4 and 4-5; vertices 2 and 5 are sharp corners of the boundary, and
    vertex 3 slides on along side 3-0 of the square."""
    vertices = np.array(
        [[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0], [1.1, 3.1, 0.31], [0, 4, 0.6]], dtype=float
    )
    return vertices, [[0, 1, 2, 3], [3, 2, 4, 5]]


def _run(vertices, faces, fixed=None, **options):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = run(vertices, faces, fixed, run_options(None, **options))
    stuck = [w for w in caught if issubclass(w.category, quadlevel.UnreachableFacesWarning)]
    return result, stuck


# (mesh, fixed vertices, options, the faces that cannot move)
CASES = {
    "every corner fixed": (_grid, [0, 1, 4, 5], {}, [0]),
    "one corner free": (_grid, [0, 1, 4], {}, []),
    "fixed boundary, the corner face's fourth corner is inside": (
        _grid,
        None,
        {"boundary": "fixed"},
        [],
    ),
    "fixed boundary and its inner corner fixed": (_grid, [5], {"boundary": "fixed"}, [0]),
    "sliding boundary: the corners slide along other faces' sides": (
        _grid,
        [5],
        {"boundary": "slide"},
        [],
    ),
    "sliding corner on the face's own sides": (_tab, [3], {"boundary": "slide"}, [1]),
    "sliding corner on the next face's side": (_tab, None, {"boundary": "slide"}, []),
    "fixed boundary of the tab": (_tab, None, {"boundary": "fixed"}, [1]),
    "reference engine, every corner fixed": (_grid, [0, 1, 4, 5], {"method": "reference"}, [0]),
}


# The lifted corner of a grid whose boundary is held: face 0 becomes planar only with the
# inner vertex 5 off the plane of its other faces, which the fixed boundary then leaves planar
# only with vertex 6 on the line 1-2, a face turned fully straight. Its corner 5 can move, yet
# the edge guard holds it: the run names it after the run and goes on with the others, which
# on a mesh this small the guard holds too (faces 1 and 3 share the corner 5): the run stops
# and says so. (case: the faces named as held, whether the others reach the tolerance)
HELD_BY_THE_GUARD = {"fixed boundary, the corner face's fourth corner is inside": ([0], False)}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_faces_that_cannot_move(case):
    from quadlevel.planarity import as_faces, folded_faces

    make, fixed, options, expected = CASES[case]
    held, reaches = HELD_BY_THE_GUARD.get(case, ([], True))
    vertices, faces = make()
    options = {"tolerance": 1e-6, "optimization_rounds": 40, **options}
    result, named = _run(vertices, faces, fixed, **options)
    assert result.held_faces.tolist() == held
    assert result.unreachable_faces.tolist() == sorted(expected + held)
    # Warned once before the run for the faces that cannot move, once after it for the held.
    assert len(named) == bool(expected) + bool(held)
    assert any("only by folding" in w for w in result.warnings) == (not reaches or bool(held))
    if expected:
        text = str(named[0].message)
        assert f"face {expected[0]}" in text or f"faces {expected[0]}" in text
        assert text == result.warnings[0]
    if held:
        assert "only by folding" in str(named[-1].message)
    values = quadlevel.planarity(result.positions, faces)
    others = np.setdiff1d(np.arange(len(faces)), expected + held)
    assert (values[others].max() <= 1e-6) == reaches
    assert (result.status == "reached") == result.tolerance_reached == reaches
    table = as_faces(faces, len(vertices))
    assert len(folded_faces(np.asarray(vertices, float), result.positions, table)) == 0
    if expected:
        # The stuck faces are as bent as before: nothing could move them.
        before = quadlevel.planarity(vertices, faces)
        np.testing.assert_allclose(values[expected], before[expected], rtol=1e-9)


def test_unreachable_faces_in_report_and_dict():
    vertices, faces = _grid()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quadlevel.UnreachableFacesWarning)
        _, report = quadlevel.planarize_with_report(vertices, faces, [0, 1, 4, 5])
    assert report.unreachable_faces == (0,)
    assert report.tolerance_reached
    assert report.after.max > report.tolerance >= report.reachable_max
    assert "cannot move, left out of the targets: 1 (0)" in str(report)


def test_warning_as_error_carries_the_faces():
    vertices, faces = _grid()
    with warnings.catch_warnings():
        warnings.simplefilter("error", quadlevel.UnreachableFacesWarning)
        with pytest.raises(quadlevel.UnreachableFacesWarning) as raised:
            quadlevel.planarize(vertices, faces, [0, 1, 4, 5])
    assert raised.value.unreachable_faces.tolist() == [0]


def test_no_target_no_unreachable_faces():
    vertices, faces = _grid()
    result, stuck = _run(vertices, faces, [0, 1, 4, 5], tolerance=0.0, optimization_rounds=5)
    assert result.unreachable_faces.size == 0 and not stuck


@pytest.mark.parametrize("method", ["fast", "reference"])
def test_planarizer_leaves_them_out(method):
    """The fast engine's calls run around the faces above the tolerance (the second call
    finds none but the stuck one), the reference engine's on the whole mesh."""
    vertices, faces = _grid()
    planarizer = quadlevel.Planarizer(faces, fixed=[0, 1, 4, 5], method=method)
    assert planarizer.local == (method == "fast")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        positions = planarizer.planarize(vertices)
        # Again, from the result: only the stuck face is above the tolerance.
        planarizer.planarize(positions)
    stuck = [w for w in caught if issubclass(w.category, quadlevel.UnreachableFacesWarning)]
    assert len(stuck) == 2  # once per call
    assert planarizer.result.unreachable_faces.tolist() == [0]
    assert planarizer.result.status == "reached"
    assert quadlevel.planarity(positions, faces)[1:].max() <= 1e-6


def test_plot_outlines_them(tmp_path):
    pytest.importorskip("matplotlib")
    from quadlevel.plot import planarity_figure

    vertices, faces = _grid()
    figure = planarity_figure(vertices, vertices, faces, unreachable=[0])
    collection = figure.axes[0].collections[0]
    widths = np.asarray(collection.get_linewidths())
    assert widths[0] > widths[1:].max()
    labels = [t.get_text() for legend in figure.legends for t in legend.get_texts()]
    assert any("cannot move (1 face)" in label for label in labels)


INSPIRED = {"Conjugate": [2, 26, 1476, 1527], "Smooth": [2, 1694, 1768]}


@pytest.mark.parametrize("boundary", ["fixed", "slide"])
@pytest.mark.parametrize("name", INSPIRED)
def test_inspired_meshes_name_the_stuck_and_held_faces_and_planarize_the_rest(
    meshes, name, boundary
):
    """With the boundary held some faces of these meshes become planar only by folding (the
    unguarded run folds 23 to 42): the run names those the guard holds beside those that
    cannot move, brings every other face within the tolerance and folds nothing."""
    from quadlevel.planarity import as_faces, folded_faces

    vertices, faces = quadlevel.read_mesh(meshes / f"inspired_mesh_quads_{name}.off")[:2]
    result, named = _run(vertices, faces, boundary=boundary)
    held = result.held_faces.tolist()
    assert result.unreachable_faces.tolist() == sorted(INSPIRED[name] + held)
    assert not set(held) & set(INSPIRED[name])
    assert result.status == "reached" and result.tolerance_reached
    values = quadlevel.planarity(result.positions, faces)
    others = np.ones(len(faces), dtype=bool)
    others[result.unreachable_faces] = False
    assert values[others].max() <= 1e-6
    # Each named face is named because it is above the tolerance.
    assert (values[result.held_faces] > 1e-6).all()
    # One warning before the run for the faces that cannot move, one after it for the held.
    assert len(named) == 1 + bool(held)
    assert ("only by folding" in str(named[-1].message)) == bool(held)
    table = as_faces(faces, len(vertices))
    assert len(folded_faces(np.asarray(vertices, float), result.positions, table)) == 0
    assert result.rounds <= 70


def test_max_deviation_stops_once_it_holds(meshes):
    """Aimed at twice the diagonal distance that tolerance 1e-3 leaves, a run takes no more
    rounds than that tolerance run and stops at the bound, not far below it."""
    vertices, faces = quadlevel.read_mesh(meshes / "horse_quad.obj")[:2]
    loose, _ = _run(vertices, faces, tolerance=1e-3)
    bound = 2.0 * loose.diagonal_distance
    aimed, _ = _run(vertices, faces, max_deviation=bound)
    assert aimed.status == "reached" and aimed.diagonal_distance <= bound
    assert aimed.rounds <= loose.rounds
    assert aimed.diagonal_distance > bound / 20.0


def test_a_diagonal_target_leaves_them_out_too():
    vertices, faces = _grid()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quadlevel.UnreachableFacesWarning)
        _, report = quadlevel.planarize_with_report(
            vertices, faces, [0, 1, 4, 5], max_deviation=1e-6
        )
    assert report.unreachable_faces == (0,)
    assert report.diagonal_distance > 1e-6 >= report.reachable_distance
    assert report.max_deviation_reached


def test_command_line_warns_and_strict_counts_the_other_faces(tmp_path):
    import subprocess
    import sys

    from quadlevel.io import write_mesh

    vertices, faces = _grid()
    write_mesh(tmp_path / "grid.obj", vertices, faces)
    (tmp_path / "fix.txt").write_text("5\n")
    command = ["grid.obj", "-o", "out.obj", "--fix-boundary", "--fix", "fix.txt", "--strict"]
    proc = subprocess.run(
        [sys.executable, "-m", "quadlevel", *command], cwd=tmp_path, capture_output=True, text=True
    )
    assert proc.returncode == 0, proc.stderr
    assert "1 face cannot be made planar" in proc.stderr and "face 0." in proc.stderr
    assert "1 face that cannot move left out" in proc.stdout
    positions, _ = quadlevel.read_mesh(tmp_path / "out.obj")[:2]
    assert quadlevel.planarity(positions, faces)[1:].max() <= 1e-6


def test_the_blender_worker_names_them_in_blenders_numbering(tmp_path):
    import json

    from quadlevel.blender._worker import run_request

    vertices, faces = _grid()
    request = {
        "positions": vertices.tolist(),
        "faces": faces,
        "fixed": [0, 1, 4, 5],
        "tolerance": 1e-6,
        "threads": 1,
        "settings": {},
        "vertex_ids": list(range(100, 116)),
        "face_ids": list(range(50, 59)),
    }
    (tmp_path / "request.json").write_text(json.dumps(request), encoding="utf-8")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quadlevel.UnreachableFacesWarning)
        assert run_request(tmp_path) == 0
    lines = (tmp_path / "progress.jsonl").read_text(encoding="utf-8").splitlines()
    done = json.loads(lines[-1])
    assert done["event"] == "done" and done["reached"] and done["unreachable"] == [50]
