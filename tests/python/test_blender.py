"""The Blender add-on, headless: install it as a user would, run the operator in Edit Mode
on a textured mesh in Debian's ``blender -b --factory-startup``, and check the result.

scripts/test.sh installs ``blender`` with apt-get when it is missing; where that is not
possible these tests skip and say why.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import quadlevel
import quadlevel.blender
from quadlevel import options
from quadlevel.blender import ADDON_MODULE
from quadlevel.planarity import as_faces, diagonal_distance_of
from quadlevel.surfaces import noisy_surface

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
    vertices, faces = noisy_surface(6, 5, mixed=True, noise=0.1)
    shape = root / "mesh.json"
    shape.write_text(json.dumps({"vertices": vertices.tolist(), "faces": faces}))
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
            str(shape),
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
    assert (root / "scripts" / "addons" / ADDON_MODULE / "__init__.py").is_file()
    report = installed["report"]
    assert report["label"] == "Planarize Faces (Quadlevel)"
    assert report["menu"], "the operator is not in Mesh > Clean Up"
    assert report["quadlevel_in_blender"] is False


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


def reported_settings(log: str) -> set[str]:
    """The settings of the first line the operator reported in ``log``."""
    found = re.search(r"Info: Quadlevel: \d+ faces, [^\n]*? \((.*)\) in \d+ of \d+ rounds", log)
    assert found, log
    return set(found.group(1).split(", "))


def test_the_design_settings_reach_the_run(installed):
    # Surface closeness, a fixed boundary and a bound on the diagonal distance.
    result = installed["report"]["cases"]["design"]
    assert result["returned"] == ["FINISHED"]
    before, after = result["before"], result["after"]
    faces = before["faces"]
    co_before, co_after = np.asarray(before["co"]), np.asarray(after["co"])
    rim = quadlevel.boundary_vertices(faces)
    assert np.array_equal(co_after[rim], co_before[rim])
    moved = np.flatnonzero((co_before != co_after).any(axis=1))
    assert moved.size > 0
    table = as_faces(faces, len(co_after))
    assert diagonal_distance_of(co_after, table).max() <= 0.05 + 1e-5  # float32 coordinates
    # The line the operator reports names each of them.
    log = installed["log"]
    line = log[log.index("QUADLEVEL-SCENARIO design") :]
    assert {
        "target 0.001",
        "Max Deviation 0.05",
        "Closeness Surface",
        "Boundary Fixed",
        "Rounds 12",
        "Max Iterations 20",
    } <= reported_settings(line)


def test_another_object_is_the_reference_surface(installed):
    # The reference is the same mesh as another object half a unit higher: the run is the
    # package's with that mesh, in the edited object's coordinates, as the reference.
    result = installed["report"]["cases"]["reference"]
    assert result["returned"] == ["FINISHED"]
    before, after = np.asarray(result["before"]["co"]), np.asarray(result["after"]["co"])
    faces = result["before"]["faces"]
    quick = {"optimization_rounds": 12, "max_iterations": 20, "tolerance": TARGET}
    design = (np.add(before, [0.0, 0.0, 0.5]), faces)
    expected = quadlevel.planarize(before, faces, surface=design, **quick)
    elsewhere = quadlevel.planarize(before, faces, surface=(before, faces), **quick)
    assert np.abs(after - expected).max() < 1e-4  # Blender keeps float32 coordinates
    assert np.abs(after - elsewhere).max() > 1e-2
    missing = installed["report"]["cases"]["reference_missing"]
    assert "no object named 'no such object'" in missing["error"]
    assert "returned" not in missing


def test_a_missing_pin_group_is_reported_and_changes_nothing(installed):
    result = installed["report"]["cases"]["missing_group"]
    assert "no vertex group named 'no such group'" in result["error"]
    assert "returned" not in result


def test_the_next_call_keeps_no_pin_group_and_says_its_target(installed):
    """A pin group names a vertex group of one object, so it never carries over to the
    next call; the target does (as Blender's operators remember their settings), and the
    line the operator reports says which one it used."""
    result = installed["report"]["two_calls"]
    assert result["first"] == ["FINISHED"]
    assert "error" not in result, result["error"]
    assert result["second"] == ["FINISHED"]
    log = installed["log"]
    first = log[log.index("QUADLEVEL-SCENARIO first call") : log.index("second call")]
    second = log[log.index("QUADLEVEL-SCENARIO second call") : log.index("calls done")]
    # Every setting away from its default is named (Blender remembers the earlier cases'
    # too), the pin group only where it was given.
    first, second = reported_settings(first), reported_settings(second)
    assert {"target 0.001", "Rounds 12", "Pin Group 'anchor'"} <= first
    assert {"target 0.001", "Rounds 12"} <= second and not any("Pin Group" in s for s in second)
    # Nothing pinned on the second object: even the first one's anchors moved.
    moved = (np.asarray(result["before"]) != np.asarray(result["after"])).any(axis=1)
    assert moved[[0, 1, 2, 3, 10, 20]].all()


@pytest.mark.parametrize(
    ("case", "values"),
    [
        ("conflict", {"method": "reference", "closeness": "surface"}),
        ("pinned_slide", {"fix_boundary": True, "boundary": "slide"}),
        # Not clamped to 0, which would mean no target at all.
        ("negative_tolerance", {"tolerance": -1.0}),
    ],
)
def test_options_that_conflict_are_refused_with_the_table_s_message(installed, case, values):
    result = installed["report"]["cases"][case]
    assert "returned" not in result, "the operator ran with options that conflict"
    with pytest.raises(ValueError) as refused:
        options.check_options(values, spell=options.BLENDER)
    assert f"Quadlevel: {refused.value}" in result["error"]


def test_live_mode_without_a_window_says_it_needs_one(installed):
    assert "Quadlevel: Live mode needs Blender's window" in installed["report"]["live_headless"]


def test_the_properties_are_the_options_table(installed):
    properties = installed["report"]["properties"]
    table = [o for o in options.OPTIONS if "blender" in o.frontends]
    names = {"fix_boundary": "pin_border"}
    assert set(properties) == {names.get(o.name, o.name) for o in table} | {"pin_group"}
    for opt in table:
        prop = properties[names.get(opt.name, opt.name)]
        assert prop["name"] == options.BLENDER.name(opt).strip("'")
        if opt.kind == "choice":
            assert prop["items"] == list(opt.choices)
            assert prop["default"] == (opt.default or options.DEFAULT_METHOD)
        elif opt.default is not None:
            assert prop["default"] == pytest.approx(opt.default, rel=1e-7)
        if opt.kind == "count":
            assert prop["min"] == opt.low
        if opt.kind == "number":
            # The slider stops at the table's lowest value; a value typed below it reaches
            # the run, which refuses it (see the negative tolerance above).
            assert prop["soft_min"] == opt.low and prop["min"] < opt.low
    assert properties["tolerance"]["default"] == pytest.approx(options.DEFAULT_TOLERANCE, rel=1e-7)
    help_text = options.option("closeness").help
    assert properties["closeness"]["description"] == (
        help_text[0].upper() + help_text[1:] + " (fast engine)"
    )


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


_ONE_CALL = """
import random, bpy
bpy.ops.preferences.addon_enable(module="quadlevel_planarize")
bpy.ops.mesh.primitive_grid_add(x_subdivisions=5, y_subdivisions=5)
random.seed(1)
for vertex in bpy.context.object.data.vertices:
    vertex.co.z = random.uniform(-0.1, 0.1)
bpy.ops.object.mode_set(mode="EDIT")
try:
    print("QUADLEVEL-RETURNED", sorted(bpy.ops.mesh.quadlevel_planarize("EXEC_DEFAULT")))
except RuntimeError as exc:
    print("QUADLEVEL-REFUSED", exc)
"""


@pytest.mark.parametrize("table", ["stale", "missing"])
def test_an_options_table_out_of_step_is_named(tmp_path, table):
    """After an upgrade without a new install the table beside the add-on is another
    version's: each report says so; without a table the operator refuses to run."""
    addons = tmp_path / "scripts" / "addons"
    target = quadlevel.blender.install(addons)
    path = target / "_options.json"
    if table == "stale":
        path.write_text(path.read_text().replace(quadlevel.__version__, "0.0.1", 1))
    else:
        path.unlink()
    run = subprocess.run(
        [BLENDER, "-b", "--factory-startup", "--python-exit-code", "1", "--python-expr", _ONE_CALL],
        env=blender_env(tmp_path),
        capture_output=True,
        text=True,
        timeout=300,
        stdin=subprocess.DEVNULL,
    )
    out = run.stdout
    assert run.returncode == 0, out + run.stderr
    again = "install the add-on again with `python -m quadlevel.blender install`"
    if table == "stale":
        assert "QUADLEVEL-RETURNED ['FINISHED']" in out, out
        assert (
            f"the add-on's options are those of quadlevel 0.0.1, the run used "
            f"{quadlevel.__version__}: {again}"
        ) in out
    else:
        assert "QUADLEVEL-REFUSED" in out and "QUADLEVEL-RETURNED" not in out, out
        assert f"the add-on has no options table (_options.json); {again}" in out


def test_the_headless_example_planarizes_a_file(tmp_path):
    """The README's commands: install and enable, then run the example script headless."""
    env = blender_env(tmp_path)
    install = subprocess.run(
        [sys.executable, "-m", "quadlevel.blender", "install", "--enable"],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert install.returncode == 0, install.stderr
    examples = Path(__file__).resolve().parents[2] / "examples"
    source, target = examples / "twisted_strip.obj", tmp_path / "planar.obj"
    run = subprocess.run(
        [
            BLENDER,
            "-b",
            "--python-exit-code",
            "1",
            "--python",
            examples / "blender_planarize.py",
            "--",
            source,
            target,
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        stdin=subprocess.DEVNULL,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.search(
        r"Info: Quadlevel: 18 faces, .* \(target 1e-06\) in \d+ of 100 rounds", run.stdout
    )
    vertices, faces = quadlevel.read_mesh(source)
    result, result_faces = quadlevel.read_mesh(target)
    assert len(result) == len(vertices) and len(result_faces) == len(faces)
    assert quadlevel.planarity(vertices, faces).max() > 0.1
    # The OBJ export writes six decimals.
    assert quadlevel.planarity(result, result_faces).max() <= 1e-6 + FLOAT32_SLACK


def _gui_tools() -> str | None:
    missing = [tool for tool in ("Xvfb", "xdotool") if shutil.which(tool) is None]
    if not missing:
        return None
    why = os.environ.get("QUADLEVEL_BLENDER_MISSING")
    return f"{' and '.join(missing)} not on PATH" + (f" ({why})" if why else "")


def press(key: str, env: dict[str, str]) -> None:
    """Press ``key`` in every Blender window of the display, as a user does."""
    windows = subprocess.run(
        ["xdotool", "search", "--name", "Blender"], env=env, capture_output=True, text=True
    ).stdout.split()
    for window in windows:
        subprocess.run(["xdotool", "key", "--window", window, key], env=env, capture_output=True)


def close_the_splash(marker: Path, env: dict[str, str]) -> None:
    press("Escape", env)
    time.sleep(1.0)
    marker.with_name("splash-closed").write_text("closed")


def drag_up(marker: Path, env: dict[str, str]) -> None:
    """G, Z, the mouse up and Enter over the point ``marker`` names, as a user drags the
    selected vertex up."""
    at = json.loads(marker.read_text())
    window = subprocess.run(
        ["xdotool", "search", "--name", "Blender"], env=env, capture_output=True, text=True
    ).stdout.split()[0]

    def xdotool(*args: str) -> None:
        subprocess.run(["xdotool", *args], env=env, capture_output=True)

    x, y = str(at["x"]), at["y"]
    xdotool("mousemove", x, str(y))
    for key in ("g", "z"):
        time.sleep(0.3)
        xdotool("key", "--window", window, key)
    for step in range(1, 11):
        time.sleep(0.2)
        xdotool("mousemove", x, str(y - 20 * step))
    time.sleep(1.0)
    xdotool("key", "--window", window, "Return")


def on_the_display(
    script: str,
    shape: Path,
    folder: Path,
    env: dict[str, str],
    keys: tuple[tuple[str, Any], ...] = (("running", "Escape"),),
) -> dict:
    """Run ``script`` in a Blender with a window on a virtual display (Xvfb) and act as a
    user: for each ``(marker, action)`` of ``keys``, once the script has written
    ``folder/marker``, press the key ``action`` until it writes the next marker (the last
    key: until Blender has quit), or call ``action(marker_path, env)`` once. Return the
    ``folder/report.json`` it wrote."""
    with subprocess.Popen(
        ["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    ) as xvfb:
        try:
            env = {**env, "DISPLAY": ":" + xvfb.stdout.readline().strip()}
            with subprocess.Popen(
                [
                    BLENDER,
                    "--factory-startup",
                    "--python",
                    str(SCENARIO.with_name(script)),
                    "--",
                    str(shape),
                    str(folder),
                ],
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            ) as blender:
                deadline = time.monotonic() + 300
                following = [*[marker for marker, _ in keys][1:], None]
                for (marker, key), until in zip(keys, following):
                    while not (folder / marker).exists() and blender.poll() is None:
                        assert time.monotonic() < deadline, f"the scenario never wrote {marker}"
                        time.sleep(0.2)
                    if callable(key):
                        key(folder / marker, env)
                        continue
                    while blender.poll() is None and time.monotonic() < deadline:
                        if until is not None and (folder / until).exists():
                            break
                        press(key, env)
                        time.sleep(1.0)
                if blender.poll() is None:
                    blender.kill()
                blender.wait()  # its exit status after quit_blender varies; the report counts
        finally:
            xvfb.terminate()
    report = json.loads((folder / "report.json").read_text())
    assert "crash" not in report, report["crash"]
    return report


def display_run(installed, tmp_path, grid: tuple[int, int], **shape) -> tuple[Path, dict, list]:
    """A mesh for a scenario on the display, and Blender's environment with its own
    temporary folder (so that run folders left behind show)."""
    vertices, faces = noisy_surface(*grid, noise=0.1, **shape)
    mesh = tmp_path / "mesh.json"
    mesh.write_text(json.dumps({"vertices": vertices.tolist(), "faces": faces}))
    (tmp_path / "tmp").mkdir()
    env = {**blender_env(installed["root"]), "TMPDIR": str(tmp_path / "tmp")}
    return mesh, env, faces


@pytest.mark.skipif(_gui_tools() is not None, reason=f"no virtual display: {_gui_tools()}")
def test_from_the_menu_progress_runs_aside_and_esc_cancels(installed, tmp_path):
    """The interactive path: 'INVOKE_DEFAULT' in a Blender with a window (under Xvfb)."""
    mesh, env, faces = display_run(installed, tmp_path, (12, 12), mixed=True)
    report = on_the_display("blender_gui_scenario.py", mesh, tmp_path, env)
    finished, cancelled = report["runs"]["finish"], report["runs"]["cancel"]
    assert finished["invoked"] == cancelled["invoked"] == ["RUNNING_MODAL"]
    assert quadlevel.planarity(np.array(finished["after"]), faces).max() <= TARGET + FLOAT32_SLACK
    assert finished["undone"] == finished["before"]
    assert cancelled["rounds_seen"] >= 2
    assert cancelled["after"] == cancelled["before"], "a cancelled run changed the mesh"
    assert not list((tmp_path / "tmp").glob("quadlevel-blender-*")), "a run folder was left"


@pytest.mark.skipif(_gui_tools() is not None, reason=f"no virtual display: {_gui_tools()}")
def test_live_mode_planarizes_each_edit_in_one_process_until_esc(installed, tmp_path):
    """Live mode from the menu: the mesh is planarized, an edit is planarized again with the
    moved vertex where it was put, by the same process; Esc ends it and that process."""
    mesh, env, faces = display_run(installed, tmp_path, (8, 8))
    # Its settings come as a dialog first, confirmed with Enter; the vertex is dragged with
    # the mouse; Esc ends the session.
    keys = (
        ("splash", close_the_splash),
        ("dialog", "Return"),
        ("drag", drag_up),
        ("running", "Escape"),
    )
    report = on_the_display("blender_live_scenario.py", mesh, tmp_path, env, keys)
    assert report["invoked"] == ["RUNNING_MODAL"]
    largest = {
        name: quadlevel.planarity(np.array(report[name]), faces).max()
        for name in ("before", "first", "edited", "second")
    }
    assert largest["before"] > 0.05 and largest["edited"] > 10 * TARGET
    assert largest["first"] <= TARGET + FLOAT32_SLACK
    assert largest["second"] <= TARGET + FLOAT32_SLACK
    moved = report["moved"]
    assert report["translated"] == ["FINISHED"]
    assert moved not in quadlevel.boundary_vertices(faces)
    assert report["moved_to"][2] == pytest.approx(report["first"][moved][2] + 0.4, abs=1e-6)
    assert report["second"][moved] == report["moved_to"], "the moved vertex did not stay put"
    # The rest gave way: the edit's neighbours moved.
    assert report["second"] != report["edited"]
    # The mouse's drag: planarized again, the vertex where the mouse left it, higher.
    dragged = np.array(report["dragged"])
    assert quadlevel.planarity(dragged, faces).max() <= TARGET + FLOAT32_SLACK
    assert dragged[moved][2] > report["second"][moved][2] + 0.01
    # Each edit was planarized by the one process that started with the session.
    done = [e for e in report["events"] if e["event"] == "done"]
    ready = [e for e in report["events"] if e["event"] == "ready"]
    assert len(ready) == 1 and len(done) >= 3
    assert {e["pid"] for e in done} == {ready[0]["pid"]}
    # Esc ended the session and its process, kept what was applied, left Edit Mode alone.
    assert report["alive_after_stop"] == []
    assert report["after_stop"] == report["dragged"]
    assert report["mode_after_stop"] == "EDIT_MESH"
    assert not list((tmp_path / "tmp").glob("quadlevel-live-*")), "a session folder was left"
