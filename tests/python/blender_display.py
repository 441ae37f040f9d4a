"""What the scenarios that run inside Blender with a window (under Xvfb) share: the report
they write to FOLDER/report.json before quitting, their timer steps guarded so that a
failure is reported rather than lost, and the 3-D view to run operators in."""

import json
import os
import traceback

import bpy


class Scenario:
    """The report of a scenario that writes into ``folder``."""

    def __init__(self, folder, report):
        self.folder = folder
        self.report = report

    def save_and_quit(self, error=None):
        if error:
            self.report["crash"] = error
        with open(os.path.join(self.folder, "report.json"), "w", encoding="utf-8") as out:
            json.dump(self.report, out)
        bpy.ops.wm.quit_blender()

    def guarded(self, step):
        """``step`` as a timer callback: an exception in it ends the scenario, reported."""

        def call():
            try:
                return step()
            except Exception:
                self.save_and_quit(traceback.format_exc())
                return None

        return call


def view3d():
    """The context of the first window's 3-D view."""
    window = bpy.context.window_manager.windows[0]
    area = next(a for a in window.screen.areas if a.type == "VIEW_3D")
    region = next(r for r in area.regions if r.type == "WINDOW")
    return {"window": window, "area": area, "region": region}
