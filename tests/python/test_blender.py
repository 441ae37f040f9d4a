"""The Blender add-on, headless: install it as a user would, run the operator in Edit Mode
on a textured mesh in Debian's ``blender -b --factory-startup``, and check the result.

scripts/test.sh installs ``blender`` with apt-get when it is missing; where that is not
possible these tests skip and say why.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import quadlevel
from quadlevel.blender import ADDON_MODULE

BLENDER = shutil.which(os.environ.get("BLENDER", "blender"))
pytestmark = pytest.mark.skipif(
    BLENDER is None,
    reason="blender is not on PATH: "
    + os.environ.get("QUADLEVEL_BLENDER_MISSING", "it is not installed on this machine"),
)
SCENARIO = Path(__file__).with_name("blender_scenario.py")
TARGET = 1e-3
# Blender stores coordinates as float32; rounding them moves a face's planarity by about
# 1e-7 of its size.
FLOAT32_SLACK = 1e-5


def blender_env(root: Path) -> dict[str, str]:
    """Blender's user folders inside the test's own folder, never the machine's."""
    return {
        **os.environ,
        "BLENDER_USER_SCRIPTS": str(root / "scripts"),
        "BLENDER_USER_CONFIG": str(root / "config"),
        "BLENDER": str(BLENDER),
    }


@pytest.fixture(scope="module")
def installed(tmp_path_factory) -> dict:
    """The add-on installed by the command line, then the scenario's report."""
    root = tmp_path_factory.mktemp("blender")
    env = blender_env(root)
    run = subprocess.run(
        [sys.executable, "-m", "quadlevel.blender", "install"],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    out = root / "report.json"
    scene = subprocess.run(
        [
            BLENDER,
            "-b",
            "--factory-startup",
            "--python-exit-code",
            "1",
            "--python",
            str(SCENARIO),
            "--",
            str(out),
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
        stdin=subprocess.DEVNULL,
    )
    assert scene.returncode == 0 and out.exists(), scene.stdout + scene.stderr
    report = json.loads(out.read_text())
    assert "crash" not in report, report["crash"]
    return {"root": root, "install_output": run.stdout, "report": report, "log": scene.stdout}


def test_install_puts_the_addon_where_blender_looks(installed):
    root = installed["root"]
    assert (root / "scripts" / "addons" / f"{ADDON_MODULE}.py").is_file()
    report = installed["report"]
    assert report["label"] == "Planarize Faces (Quadlevel)"
    assert report["menu"], "the operator is not in Mesh > Clean Up"


def face_planarity(co, faces, chosen) -> np.ndarray:
    return quadlevel.planarity(np.asarray(co, dtype=float), [faces[i] for i in chosen])


@pytest.mark.parametrize(
    ("case", "chosen", "target"),
    [
        ("selection", range(15), TARGET),
        ("all_pinned_group", range(30), TARGET),
        ("border_pinned", range(15), None),
    ],
)
def test_operator_planarizes_and_keeps_every_layer(installed, case, chosen, target):
    result = installed["report"]["cases"][case]
    before, after = result["before"], result["after"]
    assert result["returned"] == ["FINISHED"]
    faces = before["faces"]
    chosen = list(chosen)

    worst_before = face_planarity(before["co"], faces, chosen).max()
    worst_after = face_planarity(after["co"], faces, chosen).max()
    assert worst_before > 0.1
    if target is not None:
        assert worst_after <= target + FLOAT32_SLACK
    else:
        assert worst_after < worst_before / 5

    co_before, co_after = np.asarray(before["co"]), np.asarray(after["co"])
    moved = np.flatnonzero((co_before != co_after).any(axis=1))
    assert moved.size > 0
    in_chosen = {v for i in chosen for v in faces[i]}
    pinned = set(range(len(co_before))) - in_chosen
    if case == "all_pinned_group":
        pinned |= {v for v, groups in enumerate(before["groups"]) if groups}
    if case == "border_pinned":
        pinned |= in_chosen & {v for i in range(len(faces)) if i not in chosen for v in faces[i]}
    assert pinned and not pinned & set(moved.tolist()), "a pinned vertex moved"

    for layer in ("faces", "uv", "materials", "material_names", "groups", "selected"):
        assert after[layer] == before[layer], layer
    assert result["undone"] == before["co"], "one undo did not restore the mesh"
    assert result["redone"] == after["co"], "one redo did not bring the result back"


def test_a_missing_pin_group_is_reported_and_changes_nothing(installed):
    result = installed["report"]["cases"]["missing_group"]
    assert "no vertex group named 'no such group'" in result["error"]
    assert "returned" not in result


def test_install_enable_turns_the_addon_on_in_saved_preferences(tmp_path):
    env = blender_env(tmp_path)
    run = subprocess.run(
        [sys.executable, "-m", "quadlevel.blender", "install", "--enable"],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr
    probe = (
        "import bpy; print('ENABLED', "
        f"{ADDON_MODULE!r} in bpy.context.preferences.addons, "
        "hasattr(bpy.types, 'MESH_OT_quadlevel_planarize'))"
    )
    check = subprocess.run(
        [BLENDER, "-b", "--python-exit-code", "1", "--python-expr", probe],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        stdin=subprocess.DEVNULL,
    )
    assert "ENABLED True True" in check.stdout, check.stdout + check.stderr
