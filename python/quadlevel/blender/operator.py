"""The Blender operator "Planarize Faces (Quadlevel)" (``mesh.quadlevel_planarize``).

Imported by the add-on inside Blender only: it needs ``bpy`` and ``bmesh``.

In Edit Mode it planarizes the selected faces (all faces when none is selected). Vertices
of unselected faces that are not part of a selected face never move, nor do the vertices
of the vertex group named by ``pin_group``. Only vertex coordinates change, through
``bmesh``, so UV layers, materials, vertex groups and every other layer stay as they were;
the whole change is one undo step.

Started from the menu, the run goes on a worker thread while a timer shows its progress in
the status bar; Esc cancels it after the round in progress and leaves the mesh unchanged.
Run from a script in background mode (``blender -b``), it runs on the calling thread.
"""

import bmesh
import bpy
import numpy as np
from bpy.props import BoolProperty, FloatProperty, IntProperty, StringProperty

import quadlevel

from ._job import PlanarizeJob
from ._selection import Part, choose_part

__all__ = ["MESH_OT_quadlevel_planarize", "register", "unregister"]

_INT32_MAX = 2**31 - 1
_POLL_SECONDS = 0.1


class _Prepared:
    """What a run needs, read from the edit mesh on the main thread."""

    def __init__(self, part: Part, positions: np.ndarray, vertex_count: int, before: float):
        self.part = part
        self.positions = positions
        self.vertex_count = vertex_count
        self.before = before


class MESH_OT_quadlevel_planarize(bpy.types.Operator):
    """Make the selected faces (all faces when none is selected) planar while keeping
    vertices close to where they are"""

    bl_idname = "mesh.quadlevel_planarize"
    bl_label = "Planarize Faces (Quadlevel)"
    bl_options = {"REGISTER", "UNDO"}  # noqa: RUF012 (Blender reads a set)

    optimization_rounds: IntProperty(  # type: ignore[valid-type]
        name="Rounds",
        description="Rounds of the schedule; the closeness weight is lowered from round to round",
        default=quadlevel.SETTING_DEFAULTS["optimization_rounds"],
        min=1,
        max=_INT32_MAX,
        soft_max=500,
    )
    max_iterations: IntProperty(  # type: ignore[valid-type]
        name="Iterations per Round",
        description="Largest number of Newton iterations in one round",
        default=quadlevel.SETTING_DEFAULTS["max_iterations"],
        min=1,
        max=_INT32_MAX,
        soft_max=500,
    )
    closeness_weight: FloatProperty(  # type: ignore[valid-type]
        name="Closeness Weight",
        description="How strongly vertices are held near their positions in the first round",
        default=quadlevel.SETTING_DEFAULTS["closeness_weight"],
        min=0.0,
    )
    min_closeness_weight: FloatProperty(  # type: ignore[valid-type]
        name="Final Closeness Weight",
        description="Closeness weight of the last round; 0 ends the schedule at weight 0. "
        "A small positive value (1e-4) keeps edges from collapsing on hard meshes",
        default=quadlevel.SETTING_DEFAULTS["min_closeness_weight"],
        min=0.0,
        precision=6,
    )
    tolerance: FloatProperty(  # type: ignore[valid-type]
        name="Target Planarity",
        description="Stop after the first round in which every face is at most this far from "
        "planar (distance between the diagonals over their mean length); 0 runs every round",
        default=0.0,
        min=0.0,
        precision=6,
    )
    pin_group: StringProperty(  # type: ignore[valid-type]
        name="Pin Group",
        description="Vertices assigned to this vertex group stay where they are",
        default="",
    )
    pin_border: BoolProperty(  # type: ignore[valid-type]
        name="Pin Border",
        description="Keep the vertices shared with unselected faces in place, so that those "
        "faces keep their shape",
        default=False,
    )
    threads: IntProperty(  # type: ignore[valid-type]
        name="Threads",
        description="Threads for the energy evaluation; 0 chooses (the cores Blender may use, "
        "at most 8)",
        default=0,
        min=0,
        max=1024,
    )

    @classmethod
    def poll(cls, context):
        obj = context.edit_object
        return obj is not None and obj.type == "MESH" and context.mode == "EDIT_MESH"

    def draw(self, context):
        layout = self.layout
        layout.use_property_split = True
        for name in ("optimization_rounds", "max_iterations", "closeness_weight"):
            layout.prop(self, name)
        layout.prop(self, "min_closeness_weight")
        layout.prop(self, "tolerance")
        obj = context.edit_object
        if obj is not None:
            layout.prop_search(self, "pin_group", obj, "vertex_groups")
        layout.prop(self, "pin_border")
        layout.prop(self, "threads")

    # -- reading and writing the mesh ---------------------------------------------------

    def _prepare(self, context) -> _Prepared:
        obj = context.edit_object
        bm = bmesh.from_edit_mesh(obj.data)
        bm.verts.ensure_lookup_table()
        bm.verts.index_update()
        faces = [[v.index for v in face.verts] for face in bm.faces]
        selected = [face.select for face in bm.faces]
        pinned = np.zeros(len(bm.verts), dtype=bool)
        if self.pin_group:
            group = obj.vertex_groups.get(self.pin_group)
            if group is None:
                raise ValueError(f"the object has no vertex group named {self.pin_group!r}")
            deform = bm.verts.layers.deform.active
            if deform is not None:
                pinned[:] = [group.index in v[deform] for v in bm.verts]
        part = choose_part(faces, selected, pinned, pin_border=self.pin_border)
        positions = np.array([bm.verts[i].co[:] for i in part.vertices.tolist()], dtype=float)
        positions = positions.reshape(len(part.vertices), 3)
        before = quadlevel.planarity(positions, part.faces).max() if part.faces else 0.0
        return _Prepared(part, positions, len(bm.verts), float(before))

    def _job(self, prepared: _Prepared) -> PlanarizeJob:
        return PlanarizeJob(
            prepared.positions,
            prepared.part.faces,
            prepared.part.fixed,
            tolerance=self.tolerance if self.tolerance > 0.0 else None,
            threads=self.threads if self.threads > 0 else None,
            optimization_rounds=self.optimization_rounds,
            max_iterations=self.max_iterations,
            closeness_weight=self.closeness_weight,
            min_closeness_weight=self.min_closeness_weight,
        )

    def _apply(self, context, prepared: _Prepared, job: PlanarizeJob) -> set[str]:
        obj = context.edit_object
        if obj is None or obj.type != "MESH":
            self.report({"ERROR"}, "Quadlevel: the mesh left Edit Mode during the run")
            return {"CANCELLED"}
        bm = bmesh.from_edit_mesh(obj.data)
        if len(bm.verts) != prepared.vertex_count:
            self.report({"ERROR"}, "Quadlevel: the mesh changed during the run; nothing applied")
            return {"CANCELLED"}
        bm.verts.ensure_lookup_table()
        result = job.result
        if result is None:
            return self._failed(job.error or RuntimeError("the run ended without a result"))
        for i, position in zip(prepared.part.vertices.tolist(), result.positions.tolist()):
            bm.verts[i].co = position
        bm.normal_update()
        bmesh.update_edit_mesh(obj.data, loop_triangles=True, destructive=False)
        how = "" if result.reached else " (target planarity not reached)"
        self.report(
            {"INFO"},
            f"Quadlevel: {len(prepared.part.faces)} faces, largest planarity "
            f"{prepared.before:.3g} -> {result.planarity:.3g} in {result.rounds_done} of "
            f"{result.rounds} rounds{how}",
        )
        return {"FINISHED"}

    def _failed(self, error: BaseException) -> set[str]:
        self.report({"ERROR"}, f"Quadlevel: {error}")
        return {"CANCELLED"}

    # -- running ------------------------------------------------------------------------

    def execute(self, context):
        try:
            prepared = self._prepare(context)
        except ValueError as exc:
            return self._failed(exc)
        job = self._job(prepared)
        wm = context.window_manager
        wm.progress_begin(0, self.optimization_rounds)
        try:
            job.run(progress=lambda done, rounds, worst: wm.progress_update(done))
        except (ValueError, TypeError, RuntimeError) as exc:
            return self._failed(exc)
        finally:
            wm.progress_end()
        return self._apply(context, prepared, job)

    def invoke(self, context, event):
        if bpy.app.background or context.window is None:
            return self.execute(context)
        try:
            self._prepared = self._prepare(context)
        except ValueError as exc:
            return self._failed(exc)
        self._running = self._job(self._prepared)
        self._running.start()
        wm = context.window_manager
        self._timer = wm.event_timer_add(_POLL_SECONDS, window=context.window)
        wm.progress_begin(0, self.optimization_rounds)
        self._status(context, "starting")
        wm.modal_handler_add(self)
        return {"RUNNING_MODAL"}

    def _status(self, context, text) -> None:
        workspace = context.workspace
        if workspace is not None:
            workspace.status_text_set(None if text is None else f"Quadlevel: {text}")

    def _finish(self, context) -> None:
        wm = context.window_manager
        wm.event_timer_remove(self._timer)
        wm.progress_end()
        self._status(context, None)

    def modal(self, context, event):
        job = self._running
        if event.type == "ESC" and event.value == "PRESS" and not job.done:
            job.cancel()
            self._status(context, "cancelling after this round")
            return {"RUNNING_MODAL"}
        if event.type != "TIMER":
            return {"RUNNING_MODAL"}  # the mesh must not change under the run
        if not job.done:
            context.window_manager.progress_update(job.round)
            worst = "" if job.planarity is None else f", largest planarity {job.planarity:.3g}"
            cancelling = " - cancelling" if job.cancelling else " - Esc to cancel"
            self._status(context, f"round {job.round} of {job.rounds}{worst}{cancelling}")
            return {"RUNNING_MODAL"}
        self._finish(context)
        if job.cancelled:
            self.report({"WARNING"}, "Quadlevel: cancelled; the mesh is unchanged")
            return {"CANCELLED"}
        if job.error is not None:
            return self._failed(job.error)
        return self._apply(context, self._prepared, job)


def _menu(self, context):
    self.layout.operator(MESH_OT_quadlevel_planarize.bl_idname)


def register() -> None:
    bpy.utils.register_class(MESH_OT_quadlevel_planarize)
    bpy.types.VIEW3D_MT_edit_mesh_clean.append(_menu)


def unregister() -> None:
    bpy.types.VIEW3D_MT_edit_mesh_clean.remove(_menu)
    bpy.utils.unregister_class(MESH_OT_quadlevel_planarize)
