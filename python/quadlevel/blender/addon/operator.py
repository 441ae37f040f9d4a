"""The Blender operator "Planarize Faces (Quadlevel)" (``mesh.quadlevel_planarize``).

In Edit Mode it planarizes the selected faces (all faces when none is selected). Vertices
that belong to no chosen face never move, nor do the vertices of the vertex group named by
``pin_group``. Only vertex coordinates change, through ``bmesh``, so UV layers, materials,
vertex groups and every other layer stay as they were; the whole change is one undo step.

Started from the menu, the run goes on in a separate process while a timer shows its
progress in the status bar; Esc stops it at once and leaves the mesh unchanged. Run from a
script in background mode (``blender -b``), the operator waits for the process.

Like every Blender operator it starts from the settings of its last call, except the pin
group: that names a vertex group of one object and is never carried over to the next call
(it is still there for the redo panel of the same call). The line it reports says the
target planarity and the engine, so a target left over from an earlier call shows.
"""

import bmesh
import bpy
from bpy.props import BoolProperty, EnumProperty, FloatProperty, IntProperty, StringProperty

from ._runner import Run, RunFailed
from ._selection import choose_part

__all__ = ["MESH_OT_quadlevel_planarize", "register", "unregister"]

_INT32_MAX = 2**31 - 1
_POLL_SECONDS = 0.1
# Events that only move the view; they reach the viewport while a run goes on. Everything
# else is held back, so that the mesh cannot change under the run.
_VIEW_EVENTS = {
    "MOUSEMOVE",
    "INBETWEEN_MOUSEMOVE",
    "MIDDLEMOUSE",
    "WHEELUPMOUSE",
    "WHEELDOWNMOUSE",
    "TRACKPADPAN",
    "TRACKPADZOOM",
}


def _python():
    try:
        from . import _config
    except ImportError:
        raise RunFailed(
            "the add-on does not know which Python has quadlevel; install it with "
            "`python -m quadlevel.blender install`"
        ) from None
    return _config.PYTHON


class _Prepared:
    """What a run needs, read from the edit mesh."""

    def __init__(self, part, positions, vertex_count):
        self.part = part
        self.positions = positions
        self.vertex_count = vertex_count


class MESH_OT_quadlevel_planarize(bpy.types.Operator):
    """Make the selected faces (all faces when none is selected) planar while keeping
    vertices close to where they are"""

    bl_idname = "mesh.quadlevel_planarize"
    bl_label = "Planarize Faces (Quadlevel)"
    bl_options = {"REGISTER", "UNDO"}  # noqa: RUF012 (Blender reads a set)

    method: EnumProperty(  # type: ignore[valid-type]
        name="Engine",
        description="Which of Quadlevel's two engines runs",
        items=[
            (
                "fast",
                "Fast",
                "Gauss-Newton steps; stops at the target planarity and never collapses an edge",
            ),
            ("reference", "Reference", "The native run: exact Hessians, slow"),
        ],
        default="fast",
    )
    optimization_rounds: IntProperty(  # type: ignore[valid-type]
        name="Rounds",
        description="Rounds of the schedule; the closeness weight is lowered from round to round",
        default=100,
        min=1,
        max=_INT32_MAX,
        soft_max=500,
    )
    max_iterations: IntProperty(  # type: ignore[valid-type]
        name="Iterations per Round",
        description="Largest number of Newton iterations in one round",
        default=100,
        min=1,
        max=_INT32_MAX,
        soft_max=500,
    )
    closeness_weight: FloatProperty(  # type: ignore[valid-type]
        name="Closeness Weight",
        description="How strongly vertices are held near their positions in the first round",
        default=10.0,
        min=0.0,
    )
    min_closeness_weight: FloatProperty(  # type: ignore[valid-type]
        name="Final Closeness Weight",
        description="Closeness weight of the last round; 0 ends the schedule at weight 0. "
        "A small positive value (1e-4) keeps edges from collapsing on hard meshes",
        default=0.0,
        min=0.0,
        precision=6,
    )
    tolerance: FloatProperty(  # type: ignore[valid-type]
        name="Target Planarity",
        description="Stop as soon as every face is at most this far from planar (distance "
        "between the diagonals over their mean length); 0 runs the whole schedule",
        default=1e-6,
        min=0.0,
        precision=7,
    )
    closeness: EnumProperty(  # type: ignore[valid-type]
        name="Hold To",
        description="What holds the vertices near the design while the faces are made planar "
        "(fast engine)",
        items=[
            ("vertices", "Vertices", "Every vertex near its position"),
            (
                "surface",
                "Surface",
                "Every vertex near the mesh's surface, along which it may slide",
            ),
        ],
        default="vertices",
    )
    boundary: EnumProperty(  # type: ignore[valid-type]
        name="Boundary",
        description="The open boundary of the faces that are planarized (fast engine)",
        items=[
            ("free", "Free", "Held like every other vertex"),
            ("slide", "Slide", "Kept on the boundary's polyline; its corners stay in place"),
            ("fixed", "Fixed", "Kept in place"),
        ],
        default="free",
    )
    fairness: FloatProperty(  # type: ignore[valid-type]
        name="Fairness",
        description="Weight of a smoothness term relative to the closeness (fast engine); "
        "0 none, 1 strong",
        default=0.0,
        min=0.0,
        soft_max=2.0,
    )
    max_deviation: FloatProperty(  # type: ignore[valid-type]
        name="Max Deviation",
        description="Stop once the diagonals of every face are at most this far apart, in "
        "the mesh's units (fast engine; with a target planarity, once both hold); 0 none",
        default=0.0,
        min=0.0,
        precision=5,
        subtype="DISTANCE",
    )
    pin_group: StringProperty(  # type: ignore[valid-type]
        name="Pin Group",
        description="Vertices assigned to this vertex group stay where they are",
        default="",
        # A vertex group belongs to one object: the next call must not look for it in another.
        options={"SKIP_SAVE"},
    )
    pin_border: BoolProperty(  # type: ignore[valid-type]
        name="Pin Border",
        description="Keep the vertices shared with unselected faces in place, so that those "
        "faces keep their shape",
        default=False,
    )
    threads: IntProperty(  # type: ignore[valid-type]
        name="Threads",
        description="Threads for the energy evaluation; 0 chooses (the cores the run may use, "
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
        layout.prop(self, "method")
        for name in ("optimization_rounds", "max_iterations", "closeness_weight"):
            layout.prop(self, name)
        layout.prop(self, "min_closeness_weight")
        layout.prop(self, "tolerance")
        for name in ("closeness", "boundary", "fairness", "max_deviation"):
            layout.prop(self, name)
        obj = context.edit_object
        if obj is not None:
            layout.prop_search(self, "pin_group", obj, "vertex_groups")
        layout.prop(self, "pin_border")
        layout.prop(self, "threads")

    # -- reading and writing the mesh ---------------------------------------------------

    def _prepare(self, context):
        obj = context.edit_object
        bm = bmesh.from_edit_mesh(obj.data)
        bm.verts.ensure_lookup_table()
        bm.verts.index_update()
        faces = [[v.index for v in face.verts] for face in bm.faces]
        selected = [face.select for face in bm.faces]
        pinned = [False] * len(bm.verts)
        if self.pin_group:
            group = obj.vertex_groups.get(self.pin_group)
            if group is None:
                raise RunFailed(f"the object has no vertex group named {self.pin_group!r}")
            deform = bm.verts.layers.deform.active
            if deform is not None:
                pinned = [group.index in v[deform] for v in bm.verts]
        part = choose_part(faces, selected, pinned, pin_border=self.pin_border)
        positions = [tuple(bm.verts[i].co) for i in part.vertices]
        return _Prepared(part, positions, len(bm.verts))

    def _target(self):
        """The target planarity as typed (Blender keeps it as a 32-bit float), or None."""
        return float(f"{self.tolerance:.6g}") if self.tolerance > 0.0 else None

    def _settings_text(self):
        target = self._target()
        text = "no target, whole schedule" if target is None else f"target {target:g}"
        return text + ("" if self.method == "fast" else f", {self.method} engine")

    def _start(self, prepared):
        return Run(
            _python(),
            prepared.positions,
            prepared.part.faces,
            prepared.part.fixed,
            tolerance=self._target(),
            threads=self.threads if self.threads > 0 else None,
            settings={
                "method": self.method,
                "optimization_rounds": self.optimization_rounds,
                "max_iterations": self.max_iterations,
                "closeness_weight": self.closeness_weight,
                "min_closeness_weight": self.min_closeness_weight,
                **self._design(),
            },
            ids=(prepared.part.vertices, prepared.part.face_indices),
        )

    def _design(self):
        """What holds the vertices; the reference engine knows only its own energy."""
        if self.method != "fast":
            return {}
        return {
            "closeness": self.closeness,
            "boundary": self.boundary,
            "fairness": self.fairness,
            "max_deviation": self.max_deviation if self.max_deviation > 0.0 else None,
        }

    def _apply(self, context, prepared, run):
        try:
            positions = run.positions(len(prepared.part.vertices))
        except (RunFailed, OSError) as exc:
            return self._failed(exc)
        obj = context.edit_object
        if obj is None or obj.type != "MESH":
            return self._failed("the mesh left Edit Mode during the run; nothing applied")
        bm = bmesh.from_edit_mesh(obj.data)
        if len(bm.verts) != prepared.vertex_count:
            return self._failed("the mesh changed during the run; nothing applied")
        bm.verts.ensure_lookup_table()
        for i, position in zip(prepared.part.vertices, positions):
            bm.verts[i].co = position
        bm.normal_update()
        bmesh.update_edit_mesh(obj.data, loop_triangles=True, destructive=False)
        summary = run.summary
        how = "" if summary["reached"] else ", target not reached"
        self.report(
            {"INFO"} if summary["reached"] else {"WARNING"},
            f"Quadlevel: {len(prepared.part.faces)} faces, largest planarity "
            f"{run.before:.3g} -> {summary['planarity']:.3g} ({self._settings_text()}) in "
            f"{summary['rounds_done']} of {summary['rounds']} rounds{how}",
        )
        return {"FINISHED"}

    def _failed(self, error):
        self.report({"ERROR"}, f"Quadlevel: {error}")
        return {"CANCELLED"}

    # -- running ------------------------------------------------------------------------

    def execute(self, context):
        try:
            prepared = self._prepare(context)
            run = self._start(prepared)
        except RunFailed as exc:
            return self._failed(exc)
        wm = context.window_manager
        wm.progress_begin(0, self.optimization_rounds)
        try:
            run.wait(progress=lambda r: wm.progress_update(r.round))
            return self._apply(context, prepared, run)
        finally:
            wm.progress_end()
            run.close()

    def invoke(self, context, event):
        if bpy.app.background or context.window is None:
            return self.execute(context)
        try:
            self._prepared = self._prepare(context)
            self._run = self._start(self._prepared)
        except RunFailed as exc:
            return self._failed(exc)
        wm = context.window_manager
        self._timer = wm.event_timer_add(_POLL_SECONDS, window=context.window)
        wm.progress_begin(0, self.optimization_rounds)
        self._status(context, f"starting ({self._settings_text()}) - Esc to cancel")
        wm.modal_handler_add(self)
        return {"RUNNING_MODAL"}

    def _status(self, context, text):
        workspace = context.workspace
        if workspace is not None:
            workspace.status_text_set(None if text is None else f"Quadlevel: {text}")

    def _finish(self, context):
        wm = context.window_manager
        wm.event_timer_remove(self._timer)
        wm.progress_end()
        self._status(context, None)

    def modal(self, context, event):
        run = self._run
        if event.type == "ESC" and event.value == "PRESS":
            run.cancel()
            self._finish(context)
            run.close()
            self.report({"WARNING"}, "Quadlevel: cancelled; the mesh is unchanged")
            return {"CANCELLED"}
        if event.type in _VIEW_EVENTS:
            return {"PASS_THROUGH"}
        if event.type != "TIMER":
            return {"RUNNING_MODAL"}
        if not run.poll():
            context.window_manager.progress_update(run.round)
            worst = "" if run.planarity is None else f", largest planarity {run.planarity:.3g}"
            self._status(
                context,
                f"round {run.round} of {run.rounds}{worst} ({self._settings_text()}) "
                "- Esc to cancel",
            )
            return {"RUNNING_MODAL"}
        self._finish(context)
        try:
            return self._apply(context, self._prepared, run)
        finally:
            run.close()

    def cancel(self, context):
        # Blender ends the operator from outside (a file is loaded, the window closes).
        self._run.close()
        self._finish(context)


def _menu(self, context):
    self.layout.operator(MESH_OT_quadlevel_planarize.bl_idname)


def register():
    bpy.utils.register_class(MESH_OT_quadlevel_planarize)
    bpy.types.VIEW3D_MT_edit_mesh_clean.append(_menu)


def unregister():
    bpy.types.VIEW3D_MT_edit_mesh_clean.remove(_menu)
    bpy.utils.unregister_class(MESH_OT_quadlevel_planarize)
