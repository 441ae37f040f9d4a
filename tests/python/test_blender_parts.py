"""The parts of the Blender add-on that run without Blender: which vertices a run sees and
pins, the planarization process and its client, and the installer (against a stand-in
Blender executable)."""

from __future__ import annotations

import ast
import json
import os
import re
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

import quadlevel
from quadlevel import options
from quadlevel.blender import ADDON_MODULE, BlenderError, install, uninstall
from quadlevel.blender.addon._runner import LiveSession, Run, RunFailed
from quadlevel.blender.addon._selection import choose_part
from quadlevel.surfaces import noisy_surface

# Two quads side by side and a triangle on the right: 0-1-4-3, 1-2-5-4, 2-6-5.
FACES = [[0, 1, 4, 3], [1, 2, 5, 4], [2, 6, 5]]
NONE_PINNED = [False] * 7


@pytest.mark.parametrize(
    ("selected", "pinned", "pin_border", "vertices", "faces", "fixed"),
    [
        # Nothing selected: every face, nothing pinned.
        ([False] * 3, NONE_PINNED, False, [0, 1, 2, 3, 4, 5, 6], FACES, []),
        # One quad: only its vertices are in the run (the others cannot move).
        ([True, False, False], NONE_PINNED, False, [0, 1, 3, 4], [[0, 1, 3, 2]], []),
        # ... and with the border pinned, the corners it shares with the other quad.
        ([True, False, False], NONE_PINNED, True, [0, 1, 3, 4], [[0, 1, 3, 2]], [1, 3]),
        # A vertex group pins by mesh index, numbered as rows of the run.
        (
            [False, True, True],
            [True, False, False, False, True, False, True],
            False,
            [1, 2, 4, 5, 6],
            [[0, 1, 3, 2], [1, 4, 3]],
            [2, 4],
        ),
    ],
)
def test_choose_part(selected, pinned, pin_border, vertices, faces, fixed):
    part = choose_part(FACES, selected, pinned, pin_border=pin_border)
    assert part.vertices == vertices
    assert part.faces == faces
    assert part.fixed == fixed
    # Rows map back to the mesh faces they came from.
    for row_face, mesh_face in zip(part.faces, part.face_indices):
        assert [vertices[r] for r in row_face] == FACES[mesh_face]


def test_choose_part_needs_a_flag_per_face():
    with pytest.raises(ValueError, match="one selection flag per face"):
        choose_part(FACES, [True], NONE_PINNED)


# --- the planarization process ------------------------------------------------------


@pytest.fixture
def mesh():
    vertices, faces = noisy_surface(5, 5, mixed=True, noise=0.1)
    return vertices, faces


def start(vertices, faces, fixed=(), *, tolerance=None, python=sys.executable, **settings):
    return Run(
        python,
        [tuple(p) for p in vertices.tolist()],
        faces,
        list(fixed),
        tolerance=tolerance,
        threads=2,
        settings={"optimization_rounds": 10, "max_iterations": 20, **settings},
    )


def test_a_run_reports_its_rounds_and_returns_the_positions(mesh):
    vertices, faces = mesh
    run = start(vertices, faces, [0, 5], tolerance=1e-3)
    seen = []
    try:
        run.wait(progress=lambda r: seen.append(r.round))
        positions = np.array(run.positions(len(vertices)))
        folder = run.folder
    finally:
        run.close()
    assert not folder.exists(), "the run's folder is left behind"
    assert run.error is None and run.summary["reached"]
    assert run.before == pytest.approx(quadlevel.planarity(vertices, faces).max(), rel=1e-15)
    assert seen[-1] == run.summary["rounds_done"] == run.round < 10
    # The run's own measure of the largest planarity, which is the package's to rounding.
    largest = quadlevel.planarity(positions, faces).max()
    assert run.summary["planarity"] == run.planarity <= 1e-3
    assert largest == pytest.approx(run.planarity, rel=1e-12)
    assert np.array_equal(positions[[0, 5]], vertices[[0, 5]])
    # The same numbers as the package's own run with that target.
    from quadlevel._hosts import planarize_until

    same = planarize_until(
        vertices, faces, [0, 5], tolerance=1e-3, optimization_rounds=10, max_iterations=20
    )
    assert np.array_equal(positions, same.positions)


def test_cancel_stops_the_process_at_once(mesh):
    vertices, faces = mesh
    run = start(vertices, faces, optimization_rounds=100_000, max_iterations=100)
    try:
        deadline = time.monotonic() + 60
        while run.round == 0 and time.monotonic() < deadline:
            run.poll()
            time.sleep(0.02)
        assert run.round > 0, "the run never reported a round"
        began = time.monotonic()
        run.cancel()
        assert time.monotonic() - began < 5
        assert run.poll() and run.cancelled and run.error is None
        with pytest.raises(RunFailed, match="did not finish"):
            run.positions(len(vertices))
    finally:
        run.close()


@pytest.mark.parametrize(
    ("faces", "settings", "message"),
    [
        ([[0, 1, 999, 2]], {}, "face 0 refers to vertex 999"),
        (None, {"max_iterations": -1}, "'Max Iterations' must be a whole number"),
        (None, {"rounds": 3}, "unknown option 'rounds'"),
    ],
)
def test_errors_of_the_run_come_back_as_its_message(mesh, faces, settings, message):
    vertices, mesh_faces = mesh
    run = start(vertices, faces or mesh_faces, **settings)
    try:
        run.wait()
        assert message in run.error
        with pytest.raises(RunFailed, match=message):
            run.positions(len(vertices))
    finally:
        run.close()


def test_a_collapsed_edge_is_named_by_blender_indices(mesh):
    vertices, faces = mesh
    vertices = vertices.copy()
    quad = next(i for i, face in enumerate(faces) if len(face) == 4)
    a, b = faces[quad][:2]
    vertices[b] = vertices[a]
    # Rows 0.. stand for mesh vertices 100.. and faces 500..
    ids = ([100 + i for i in range(len(vertices))], [500 + i for i in range(len(faces))])
    run = Run(
        sys.executable,
        vertices.tolist(),
        faces,
        [],
        tolerance=None,
        threads=1,
        settings={"optimization_rounds": 2},
        ids=ids,
    )
    try:
        run.wait()
    finally:
        run.close()
    pair = f"({100 + a} and {100 + b}|{100 + b} and {100 + a})"
    assert re.search(
        f"face 5\\d\\d has an edge of near zero length between vertices {pair}", run.error
    )
    assert "Merge by Distance" in run.error


def test_a_process_that_dies_is_reported_with_its_exit_status(mesh, tmp_path):
    vertices, faces = mesh
    python = tmp_path / "python"
    python.write_text("#!/bin/sh\necho 'Segmentation fault (core dumped)'\nexit 139\n")
    python.chmod(python.stat().st_mode | stat.S_IXUSR)
    run = start(vertices, faces, python=str(python))
    try:
        run.wait()
        assert "exit status 139" in run.error and "Segmentation fault" in run.error
    finally:
        run.close()


def test_a_missing_python_is_named(mesh, tmp_path):
    vertices, faces = mesh
    with pytest.raises(RunFailed, match=r"cannot start .*quadlevel\.blender install"):
        start(vertices, faces, python=str(tmp_path / "no-python"))


# --- Live mode's process, which stays alive between edits ---------------------------


LIVE = {"optimization_rounds": 10, "max_iterations": 20}


def outcome_of(session):
    """The outcome of the edit that is out (a deadline guards a process that hangs)."""
    deadline = time.monotonic() + 120
    while (outcome := session.poll()) is None:
        assert time.monotonic() < deadline, "the Live process never answered"
        time.sleep(0.01)
    return outcome


def test_a_live_session_planarizes_each_edit_in_one_process_as_a_planarizer(mesh):
    vertices, faces = mesh
    inner = next(v for v in range(len(vertices)) if v not in quadlevel.boundary_vertices(faces))
    session = LiveSession(
        sys.executable, faces, [0], tolerance=1e-3, threads=2, settings=dict(LIVE)
    )
    planarizer = quadlevel.Planarizer(faces, fixed=[0], tolerance=1e-3, threads=2, **LIVE)
    try:
        session.send(vertices.tolist(), [])
        sent, first, event = outcome_of(session)
        assert sent == [tuple(p) for p in vertices.tolist()]
        pid = session.pid
        assert pid is not None and event["pid"] == pid and event["reached"]
        first = np.array(first)
        assert np.array_equal(first, planarizer.planarize(vertices))
        assert quadlevel.planarity(first, faces).max() <= 1e-3

        edited = first.copy()
        edited[inner, 2] += 0.3  # the user drags one vertex
        session.send(edited.tolist(), [inner])
        _, second, event = outcome_of(session)
        second = np.array(second)
        # The moved vertex stays where it was put, the rest gives way, as the
        # Planarizer's next call with that vertex held does; in the same process.
        assert np.array_equal(second, planarizer.planarize(edited, fixed=[0, inner]))
        assert np.array_equal(second[inner], edited[inner])
        assert quadlevel.planarity(second, faces).max() <= 1e-3
        assert event["pid"] == pid and session._process.poll() is None
        folder, process = session.folder, session._process
    finally:
        session.close()
    assert process.returncode == 0, "the end of its input did not end the process"
    assert not folder.exists(), "the session's folder is left behind"


def test_a_live_edit_that_fails_says_why_and_the_next_one_runs(mesh):
    vertices, faces = mesh
    session = LiveSession(sys.executable, faces, [], tolerance=1e-3, threads=1, settings=LIVE)
    try:
        broken = vertices.copy()
        broken[3, 1] = np.nan
        session.send(broken.tolist(), [])
        _, positions, event = outcome_of(session)
        assert positions is None and event["message"] == "vertex 3 has a non-finite coordinate"
        session.send(vertices.tolist(), [])
        _, positions, _ = outcome_of(session)
        assert quadlevel.planarity(np.array(positions), faces).max() <= 1e-3
    finally:
        session.close()


@pytest.mark.parametrize(
    ("tolerance", "settings"),
    [(-1.0, {}), (1e-3, {"method": "reference", "closeness": "surface"})],
)
def test_a_live_session_with_bad_options_is_refused_in_the_table_s_words(mesh, tolerance, settings):
    vertices, faces = mesh
    with pytest.raises(ValueError) as refused:
        options.check_options({"tolerance": tolerance, **settings}, spell=options.BLENDER)
    session = LiveSession(
        sys.executable, faces, [], tolerance=tolerance, threads=1, settings=settings
    )
    try:
        session.send(vertices.tolist(), [])
        with pytest.raises(RunFailed, match=re.escape(str(refused.value))):
            outcome_of(session)
    finally:
        session.close()


# --- the installer --------------------------------------------------------------------


def literal(tree: ast.Module, name: str):
    return next(
        ast.literal_eval(node.value)
        for node in tree.body
        if isinstance(node, ast.Assign) and node.targets[0].id == name
    )


def test_install_copies_the_addon_with_this_python(tmp_path):
    target = install(tmp_path / "addons")
    assert target == tmp_path / "addons" / ADDON_MODULE
    names = sorted(p.name for p in target.iterdir())
    assert names == [
        "__init__.py",
        "_config.py",
        "_options.json",
        "_runner.py",
        "_selection.py",
        "operator.py",
    ]
    info = literal(ast.parse((target / "__init__.py").read_text()), "bl_info")
    assert info["category"] == "Mesh" and "Clean Up" in info["location"]
    version = tuple(int(v) for v in quadlevel.__version__.split(".")[:3] if v.isdigit())
    assert info["version"][: len(version)] == version
    config = ast.parse((target / "_config.py").read_text())
    assert literal(config, "PYTHON") == sys.executable
    # The options table the operator makes its properties from, with the package's version.
    table = json.loads((target / "_options.json").read_text())
    assert table["version"] == quadlevel.__version__
    assert table["options"] == json.loads(options.as_json())["options"]
    # Installing again replaces the folder; uninstalling removes it.
    (target / "stale.py").write_text("")
    assert install(tmp_path / "addons") == target and not (target / "stale.py").exists()
    assert not any(p.name.endswith(".partial") for p in (tmp_path / "addons").iterdir())
    assert uninstall(tmp_path / "addons") == target and not target.exists()
    assert uninstall(tmp_path / "addons") is None


def fake_blender(folder):
    """A stand-in executable that answers the installer's question like Blender does."""
    script = folder / "blender"
    script.write_text(
        "#!/bin/sh\n"
        "echo 'Blender 9.9.9'\n"
        'echo \'QUADLEVEL-BLENDER-INFO {"addons": "' + str(folder / "addons") + '", '
        '"version": [9, 9, 9]}\'\n'
    )
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return script


def test_install_asks_blender_for_its_folder(tmp_path):
    path = install(blender=fake_blender(tmp_path))
    assert path == tmp_path / "addons" / ADDON_MODULE and (path / "_config.py").is_file()


def test_command_line_says_when_blender_is_missing(tmp_path):
    env = {**os.environ, "PATH": str(tmp_path), "BLENDER": "blender"}
    run = subprocess.run(
        [sys.executable, "-m", "quadlevel.blender", "install"],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert run.returncode == 1
    assert run.stderr.startswith("quadlevel.blender: error: Blender was not found")
    assert "--addons-dir" in run.stderr and "Traceback" not in run.stderr
    with pytest.raises(BlenderError, match="Blender was not found"):
        install(blender=tmp_path / "nothing-here")
