"""The parts of the Blender add-on that run without Blender: which vertices a run sees and
pins, the cancellable worker job, and the installer (against a stand-in executable)."""

from __future__ import annotations

import ast
import os
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

import quadlevel
from quadlevel.blender import ADDON_MODULE, BlenderError, addon_text, install, uninstall
from quadlevel.blender._job import Cancelled, PlanarizeJob
from quadlevel.blender._selection import choose_part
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
    assert part.vertices.tolist() == vertices
    assert part.faces == faces
    assert part.fixed.tolist() == fixed
    # Rows map back to the mesh faces they came from.
    for row_face, mesh_face in zip(part.faces, part.face_indices.tolist()):
        assert [vertices[r] for r in row_face] == FACES[mesh_face]


def test_choose_part_needs_a_flag_per_face():
    with pytest.raises(ValueError, match="one selection flag per face"):
        choose_part(FACES, [True], NONE_PINNED)


@pytest.fixture
def job_mesh():
    vertices, faces = noisy_surface(5, 5, mixed=True, noise=0.1)
    return vertices, faces


def test_job_on_a_worker_thread_gives_the_run_and_its_progress(job_mesh):
    vertices, faces = job_mesh
    job = PlanarizeJob(
        vertices, faces, np.array([0, 5]), tolerance=1e-3, optimization_rounds=10, max_iterations=20
    )
    job.start()
    assert job.wait(120)
    assert job.error is None and not job.cancelled
    assert job.result.reached and job.round == job.result.rounds_done
    assert job.planarity == job.result.planarity <= 1e-3
    assert np.array_equal(job.result.positions[[0, 5]], vertices[[0, 5]])


def test_cancel_stops_the_worker_after_the_round_in_progress(job_mesh):
    vertices, faces = job_mesh
    job = PlanarizeJob(vertices, faces, np.array([], dtype=int), optimization_rounds=10_000)
    job.start()
    deadline = time.monotonic() + 60
    while job.round == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    job.cancel()
    assert job.cancelling
    assert job.wait(60), "the job did not stop after cancel"
    assert job.cancelled and isinstance(job.error, Cancelled) and job.result is None
    assert job.round < 10_000


def test_job_errors_are_kept_for_the_polling_thread(job_mesh):
    vertices, _faces = job_mesh
    job = PlanarizeJob(vertices, [[0, 1, 999, 2]], np.array([], dtype=int))
    job.start()
    assert job.wait(60)
    assert isinstance(job.error, ValueError) and "refers to vertex 999" in str(job.error)
    with pytest.raises(ValueError, match="refers to vertex 999"):
        PlanarizeJob(vertices, [[0, 1, 999, 2]], np.array([], dtype=int)).run()


def test_addon_module_declares_itself_and_finds_quadlevel(tmp_path):
    path = install(tmp_path / "addons")
    assert path == tmp_path / "addons" / f"{ADDON_MODULE}.py"
    text = path.read_text()
    assert text == addon_text()
    tree = ast.parse(text)
    info = next(
        ast.literal_eval(node.value)
        for node in tree.body
        if isinstance(node, ast.Assign) and node.targets[0].id == "bl_info"
    )
    assert info["category"] == "Mesh" and "Clean Up" in info["location"]
    # The recorded folders let a bare interpreter (as Blender's is) import the package.
    paths = next(
        ast.literal_eval(node.value)
        for node in tree.body
        if isinstance(node, ast.Assign) and node.targets[0].id == "QUADLEVEL_PATHS"
    )
    code = (
        "import site, sys; [site.addsitedir(p) for p in sys.argv[1:]]; "
        "import quadlevel.blender, quadlevel._cpp_qlvl; print(quadlevel.__file__)"
    )
    run = subprocess.run(
        [sys.executable, "-I", "-S", "-c", code, *paths],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == quadlevel.__file__
    assert uninstall(tmp_path / "addons") == path and not path.exists()
    assert uninstall(tmp_path / "addons") is None


def fake_blender(folder, python):
    """A stand-in executable that answers the installer's question like Blender does."""
    script = folder / "blender"
    script.write_text(
        "#!/bin/sh\n"
        "echo 'Blender 9.9.9'\n"
        'echo \'QUADLEVEL-BLENDER-INFO {"addons": "' + str(folder / "addons") + '", '
        f'"python": [{python[0]}, {python[1]}], "version": [9, 9, 9]}}\'\n'
    )
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return script


def test_install_asks_blender_for_its_folder(tmp_path):
    blender = fake_blender(tmp_path, sys.version_info[:2])
    path = install(blender=blender)
    assert path == tmp_path / "addons" / f"{ADDON_MODULE}.py" and path.is_file()


def test_install_refuses_a_blender_of_another_python(tmp_path):
    blender = fake_blender(tmp_path, (3, sys.version_info[1] + 1))
    with pytest.raises(BlenderError, match=r"runs Python 3\.\d+, but this quadlevel was built"):
        install(blender=blender)
    assert not (tmp_path / "addons").exists()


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
