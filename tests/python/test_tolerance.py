"""What ``tolerance`` means, the same in every front-end: the run stops after the first
round that leaves every face within it, for both engines; 0 runs the whole schedule."""

from __future__ import annotations

import json
import re
import subprocess
import sys

import numpy as np
import pytest

import quadlevel
from quadlevel import planarity, planarize, planarize_with_report
from quadlevel.surfaces import noisy_surface

QUICK = {"optimization_rounds": 10, "max_iterations": 20}
TARGET = 1e-3


@pytest.fixture(scope="module")
def mesh():
    return noisy_surface(5, 5, mixed=True, noise=0.1)


class Stop(Exception):
    pass


def state_after(vertices, faces, rounds_done: int) -> np.ndarray:
    """The reference run's whole schedule, cut after ``rounds_done`` rounds."""

    def progress(round_, *_):
        if round_ + 1 == rounds_done:
            raise Stop

    with pytest.raises(Stop) as stopped:
        planarize(vertices, faces, method="reference", tolerance=0, progress=progress, **QUICK)
    return stopped.value.positions


def test_the_reference_run_ends_after_the_first_round_within_the_tolerance(mesh):
    vertices, faces = mesh
    result, report = planarize_with_report(
        vertices, faces, method="reference", tolerance=TARGET, **QUICK
    )
    assert 1 < report.rounds < QUICK["optimization_rounds"]
    assert report.tolerance_reached and planarity(result, faces).max() <= TARGET
    # Its rounds are the native schedule's, to the bit, and the round before missed.
    assert result.tobytes() == state_after(vertices, faces, report.rounds).tobytes()
    assert planarity(state_after(vertices, faces, report.rounds - 1), faces).max() > TARGET
    # The Newton iterations are those of the rounds that ran.
    _, whole = planarize_with_report(vertices, faces, method="reference", tolerance=0, **QUICK)
    assert whole.rounds == QUICK["optimization_rounds"]
    assert 0 < report.iterations < whole.iterations


@pytest.mark.parametrize("method", ["fast", "reference"])
def test_an_input_within_the_tolerance_comes_back_unchanged(mesh, method):
    vertices, faces = mesh
    loose = float(planarity(vertices, faces).max()) * 1.01
    result, report = planarize_with_report(vertices, faces, method=method, tolerance=loose)
    assert result.tobytes() == vertices.tobytes() and report.rounds == 0


def _api(vertices, faces, tmp_path):
    return planarize(vertices, faces, method="reference", tolerance=TARGET, **QUICK)


def _compas(vertices, faces, tmp_path):
    compas_quadlevel = pytest.importorskip("compas_quadlevel")
    out = compas_quadlevel.quadmesh_planarize(
        (vertices.tolist(), faces), 500, TARGET, method="reference", **QUICK
    )
    return np.array(out)


def _blender_worker(vertices, faces, tmp_path):
    from quadlevel.blender._worker import run_request

    request = {
        "positions": vertices.tolist(),
        "faces": faces,
        "fixed": [],
        "tolerance": TARGET,
        "threads": None,
        "settings": {"method": "reference", **QUICK},
    }
    (tmp_path / "request.json").write_text(json.dumps(request))
    assert run_request(tmp_path) == 0
    return np.frombuffer((tmp_path / "positions.f64").read_bytes(), "<f8").reshape(-1, 3)


def _command_line(vertices, faces, tmp_path):
    quadlevel.write_mesh(tmp_path / "in.obj", vertices, faces)
    args = ["--method", "reference", "--tolerance", str(TARGET), "--report"]
    args += ["--rounds", str(QUICK["optimization_rounds"])]
    args += ["--max-iterations", str(QUICK["max_iterations"])]
    proc = subprocess.run(
        [sys.executable, "-m", "quadlevel", "in.obj", "-o", "out.obj", *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert re.search(r"reference engine: \d rounds", proc.stdout), proc.stdout
    assert "tolerance 0.001 reached" in proc.stdout
    return quadlevel.read_mesh(tmp_path / "out.obj")[0]


@pytest.mark.parametrize(
    "front_end",
    [_api, _compas, _blender_worker, _command_line],
    ids=["planarize", "compas", "blender-worker", "command-line"],
)
def test_every_front_end_stops_the_reference_run_at_the_same_round(mesh, tmp_path, front_end):
    vertices, faces = mesh
    _, report = planarize_with_report(
        vertices, faces, method="reference", tolerance=TARGET, **QUICK
    )
    expected = state_after(vertices, faces, report.rounds)
    result = front_end(vertices, faces, tmp_path)
    # Files and Blender's request hold decimal text: the last bit may differ.
    np.testing.assert_allclose(result, expected, rtol=0, atol=1e-12)
    assert planarity(result, faces).max() <= TARGET


@pytest.mark.parametrize(
    ("method", "eta"),
    [("fast", True), ("reference", False)],
)
def test_the_bar_shows_the_largest_planarity_against_the_target(mesh, capfd, method, eta):
    vertices, faces = mesh
    planarize(vertices, faces, method=method, tolerance=TARGET, progress=True, **QUICK)
    err = capfd.readouterr().err
    last = [line for line in re.split(r"[\r\n]", err) if line.strip()][-1]
    assert re.search(r"100%\|.*\| largest planarity \S+ \(target 0\.001\), round \d", last), err
    start = float(planarity(vertices, faces).max())
    assert f"largest planarity {start:.2e} (target 0.001)" in err  # before the first round
    # A time estimate only where the pace on the log scale predicts one.
    assert bool(re.search(r"\[\d\d:\d\d<\d\d:\d\d\]", last)) is eta
    assert ("reference engine" in last) is (method == "reference")


def test_without_a_target_the_bar_counts_rounds(mesh, capfd):
    vertices, faces = mesh
    planarize(vertices, faces, method="reference", tolerance=0, progress=True, **QUICK)
    last = [line for line in re.split(r"[\r\n]", capfd.readouterr().err) if line.strip()][-1]
    assert re.search(r"round 10/10, largest planarity \S+ \[\d\d:\d\d\]$", last.rstrip()), last
