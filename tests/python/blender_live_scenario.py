"""Runs inside Blender with a window (under Xvfb): ``blender --factory-startup --python THIS --
MESH.json FOLDER``.

Starts Live mode as the menu does ('INVOKE_DEFAULT') on a noisy mesh; once the test has
confirmed its settings dialog (FOLDER/dialog says it is open), waits for the mesh to be
planarized, then moves one vertex as G does and waits for the mesh to be
planarized again; then the test drags that vertex with the mouse (FOLDER/drag says where it
is on the screen) and the mesh is planarized once more. Then it writes FOLDER/running, and
tests/python/test_blender.py sends Esc; once the session is gone it writes
FOLDER/report.json and quits.
"""

import glob
import json
import os
import sys
import tempfile
import time

import bmesh
import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_display import Scenario, view3d

MESH, FOLDER = sys.argv[sys.argv.index("--") + 1 :][:2]
MOVED = 40  # the middle vertex of the 8 x 8 grid
report = {}
state = {}


scenario = Scenario(FOLDER, report)
save_and_quit, guarded = scenario.save_and_quit, scenario.guarded


def coordinates():
    bm = bmesh.from_edit_mesh(state["obj"].data)
    return [list(v.co) for v in bm.verts]


def sessions():
    return glob.glob(os.path.join(tempfile.gettempdir(), "quadlevel-live-*"))


def events():
    found = []
    for folder in sessions():
        try:
            with open(os.path.join(folder, "events.jsonl"), encoding="utf-8") as file:
                found += [json.loads(line) for line in file if line.endswith("\n")]
        except FileNotFoundError:
            pass
    return found


def start():
    with open(MESH, encoding="utf-8") as file:
        shape = json.load(file)
    with bpy.context.temp_override(**view3d()):
        if bpy.context.object is not None and bpy.context.object.mode != "OBJECT":
            bpy.ops.object.mode_set(mode="OBJECT")
        mesh = bpy.data.meshes.new("live")
        mesh.from_pydata(shape["vertices"], [], shape["faces"])
        mesh.update()
        obj = bpy.data.objects.new("live", mesh)
        bpy.context.scene.collection.objects.link(obj)
        bpy.context.view_layer.objects.active = obj
        obj.select_set(True)
        bpy.ops.object.mode_set(mode="EDIT")
        state["obj"] = obj
        report["before"] = coordinates()
        returned = bpy.ops.mesh.quadlevel_live("INVOKE_DEFAULT", tolerance=1e-3)
    report["invoked"] = sorted(returned)
    # The settings dialog is open: the test confirms it with Enter.
    with open(os.path.join(FOLDER, "dialog"), "w", encoding="utf-8") as file:
        file.write("dialog")
    state["deadline"] = time.monotonic() + 240
    bpy.app.timers.register(guarded(wait_for_first), first_interval=0.2)


def planarized_since(snapshot, count):
    """Whether ``count`` edits are done and the mesh no longer is ``snapshot``."""
    if time.monotonic() > state["deadline"]:
        raise RuntimeError(f"Live mode did not planarize; events: {events()}")
    done = [e for e in events() if e.get("event") == "done"]
    return len(done) >= count and coordinates() != snapshot


def wait_for_first():
    if not planarized_since(report["before"], 1):
        return 0.2
    report["first"] = coordinates()
    # An edit: one vertex selected and moved by the operator that G runs.
    obj = state["obj"]
    with bpy.context.temp_override(**view3d()):
        bpy.ops.mesh.select_mode(type="VERT")
        bpy.ops.mesh.select_all(action="DESELECT")
        bm = bmesh.from_edit_mesh(obj.data)
        bm.verts.ensure_lookup_table()
        bm.verts[MOVED].select_set(True)
        bm.select_flush(True)
        bmesh.update_edit_mesh(obj.data)
        report["translated"] = sorted(bpy.ops.transform.translate(value=(0.0, 0.0, 0.4)))
    bm = bmesh.from_edit_mesh(obj.data)
    bm.verts.ensure_lookup_table()
    report["moved"], report["moved_to"] = MOVED, list(bm.verts[MOVED].co)
    report["edited"] = coordinates()
    bpy.app.timers.register(guarded(wait_for_second), first_interval=0.2)
    return None


def wait_for_second():
    if not planarized_since(report["edited"], 2):
        return 0.2
    report["second"] = coordinates()
    # Then a drag with the mouse: the test presses G and Z over the vertex, moves the mouse
    # up and presses Enter, as a user does.
    context = view3d()
    region, window = context["region"], context["window"]
    where = {
        "x": region.x + region.width // 2,
        "y": window.height - (region.y + region.height // 2),
    }
    state["quiet"] = (len(events()), 0)
    # The drag ends when its operator is done and registered, as the user's Enter makes it.
    state["operators"] = len(bpy.context.window_manager.operators)
    with open(os.path.join(FOLDER, "drag"), "w", encoding="utf-8") as file:
        json.dump(where, file)
    bpy.app.timers.register(guarded(wait_for_drag), first_interval=0.25)
    return None


def wait_for_drag():
    """Until the vertex was dragged and Live mode has had nothing to do for a while."""
    if time.monotonic() > state["deadline"]:
        raise RuntimeError(f"the drag was not planarized; events: {events()}")
    count, quiet = state["quiet"]
    now = len(events())
    state["quiet"] = (now, quiet + 1 if now == count else 0)
    dragged = coordinates()[MOVED] != report["second"][MOVED]
    confirmed = len(bpy.context.window_manager.operators) > state["operators"]
    if not (dragged and confirmed and state["quiet"][1] >= 8 and now >= 4):
        return 0.25
    report["dragged"] = coordinates()
    report["events"] = events()
    with open(os.path.join(FOLDER, "running"), "w", encoding="utf-8") as file:
        file.write("live")
    bpy.app.timers.register(guarded(wait_for_stop), first_interval=0.25)
    return None


def wait_for_stop():
    if sessions():
        return 0.25
    pids = {e["pid"] for e in report["events"] if "pid" in e}
    alive = []
    for pid in pids:
        try:
            os.kill(pid, 0)
            alive.append(pid)
        except ProcessLookupError:
            pass
    report["alive_after_stop"] = alive
    report["after_stop"] = coordinates()
    report["mode_after_stop"] = bpy.context.mode
    save_and_quit()
    return None


def after_the_splash():
    """Blender with a window opens on its splash screen, which takes the keys until it is
    closed: the test presses Esc once FOLDER/splash exists and then writes splash-closed."""
    with open(os.path.join(FOLDER, "splash"), "w", encoding="utf-8") as file:
        file.write("splash")
    if not os.path.exists(os.path.join(FOLDER, "splash-closed")):
        return 0.25
    start()
    return None


bpy.ops.preferences.addon_enable(module="quadlevel_planarize")
bpy.app.timers.register(guarded(after_the_splash), first_interval=1.0)
