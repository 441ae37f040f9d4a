"""Runs inside Blender with a window (under Xvfb): ``blender --factory-startup --python THIS --
MESH.json FOLDER``.

Starts the operator as the menu does ('INVOKE_DEFAULT'), twice: first a short run that is
left to finish, then a long one that tests/python/test_blender.py cancels by sending Esc
once FOLDER/running exists. Writes FOLDER/report.json and quits.
"""

import glob
import json
import os
import sys
import tempfile

import bpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blender_display import Scenario, view3d

MESH, FOLDER = sys.argv[sys.argv.index("--") + 1 :][:2]
report = {"runs": {}}
state = {}


scenario = Scenario(FOLDER, report)
save_and_quit, guarded = scenario.save_and_quit, scenario.guarded


def coordinates(obj):
    obj.update_from_editmode()
    return [list(v.co) for v in obj.data.vertices]


def run_folders():
    return glob.glob(os.path.join(tempfile.gettempdir(), "quadlevel-blender-*"))


def new_object(name):
    with open(MESH, encoding="utf-8") as file:
        shape = json.load(file)
    with bpy.context.temp_override(**view3d()):
        if bpy.context.object is not None and bpy.context.object.mode != "OBJECT":
            bpy.ops.object.mode_set(mode="OBJECT")
        for other in bpy.context.scene.objects:
            other.select_set(False)
        mesh = bpy.data.meshes.new(name)
        mesh.from_pydata(shape["vertices"], [], shape["faces"])
        mesh.update()
        obj = bpy.data.objects.new(name, mesh)
        bpy.context.scene.collection.objects.link(obj)
        bpy.context.view_layer.objects.active = obj
        obj.select_set(True)
        bpy.ops.object.mode_set(mode="EDIT")
        bpy.ops.mesh.select_all(action="DESELECT")
        bpy.ops.ed.undo_push(message="before the operator")
    return obj


def start(name, **options):
    obj = new_object(name)
    state.update(obj=obj, name=name, before=coordinates(obj))
    with bpy.context.temp_override(**view3d()):
        returned = bpy.ops.mesh.quadlevel_planarize("INVOKE_DEFAULT", True, **options)
    report["runs"][name] = {"invoked": sorted(returned), "before": state["before"]}


def start_finishing():
    start("finish", optimization_rounds=15, max_iterations=30, tolerance=1e-3)
    bpy.app.timers.register(guarded(wait_for_result), first_interval=0.5)


def wait_for_result():
    obj, run = state["obj"], report["runs"]["finish"]
    if run_folders():
        return 0.5
    after = coordinates(obj)
    run["after"] = after
    with bpy.context.temp_override(**view3d()):
        bpy.ops.ed.undo()
    run["undone"] = coordinates(obj)
    # The reference engine's schedule of this many rounds runs until it is cancelled.
    start("cancel", method="reference", optimization_rounds=100000, max_iterations=100)
    bpy.app.timers.register(guarded(wait_for_rounds), first_interval=0.5)
    return None


def wait_for_rounds():
    folders = run_folders()
    rounds = 0
    for folder in folders:
        try:
            with open(os.path.join(folder, "progress.jsonl"), encoding="utf-8") as file:
                rounds = sum('"round"' in line for line in file)
        except FileNotFoundError:  # the process has not started writing yet
            pass
    if rounds < 2:
        return 0.25
    report["runs"]["cancel"]["rounds_seen"] = rounds
    with open(os.path.join(FOLDER, "running"), "w", encoding="utf-8") as file:
        file.write(str(rounds))
    bpy.app.timers.register(guarded(wait_for_cancel), first_interval=0.25)
    return None


def wait_for_cancel():
    if run_folders():
        return 0.25
    report["runs"]["cancel"]["after"] = coordinates(state["obj"])
    save_and_quit()
    return None


bpy.ops.preferences.addon_enable(module="quadlevel_planarize")
bpy.app.timers.register(guarded(start_finishing), first_interval=1.0)
