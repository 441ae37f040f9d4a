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
target planarity and every setting away from its default (and the pin group), so a
setting left over from an earlier call shows.

"Planarize Live (Quadlevel)" (``mesh.quadlevel_live``, in the same menu) keeps every face
of the mesh planar while it is edited: a timer watches the edit mesh, and each change (a
move of vertices, during a drag too) goes to one planarization process that stays alive
for the whole session (``quadlevel.blender._live``, a ``quadlevel.Planarizer``), with the
vertices that moved held where the user put them; the result is applied when it comes
back, unless the mesh changed again meanwhile (then the mesh as it is goes next). Esc stops
it and keeps what was applied; leaving Edit Mode or adding vertices stops it too.

The operators' other properties are the options table of the quadlevel that installed it, read from
``_options.json`` beside this file (the installer writes it): each option's label,
default, range, choices and help. The planarization process checks them by the same table,
so a conflict (the reference engine with surface closeness, Pin Border with a sliding
boundary) is refused with the table's message, in these labels. A property cannot hold
None: a Max Deviation of 0 means none, Threads 0 the default count. The reference surface
('Surface') is the name of another mesh object, whose mesh (with its modifiers, in this
object's coordinates) holds the vertices; like the pin group it is not carried over.
"""

import json
import re
from pathlib import Path

import bmesh
import bpy
from bpy.props import (
    BoolProperty,
    EnumProperty,
    FloatProperty,
    FloatVectorProperty,
    IntProperty,
    StringProperty,
)

from ._runner import LiveSession, Run, RunFailed
from ._selection import choose_part

__all__ = ["MESH_OT_quadlevel_live", "MESH_OT_quadlevel_planarize", "register", "unregister"]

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


_TABLE_FILE = Path(__file__).with_name("_options.json")
_INSTALL = "install the add-on again with `python -m quadlevel.blender install`"
# Pin Border is Blender's fixed boundary: it fixes the border of the selection (the
# vertices shared with unselected faces), part of the open boundary of the faces that run.
_PROPERTY_NAMES = {"fix_boundary": "pin_border"}
_DESCRIPTIONS = {
    "fix_boundary": "keep the vertices shared with unselected faces in place, so that "
    "those faces keep their shape",
    "surface": "another mesh object that holds the vertices instead of this mesh (the "
    "surface closeness, whatever Closeness says); empty: none",
}


def _read_table():
    """The options table written beside the add-on, or None when it is missing or unreadable."""
    try:
        table = json.loads(_TABLE_FILE.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    if not isinstance(table, dict) or not isinstance(table.get("options"), list):
        return None
    return table


_TABLE = _read_table()
_ROWS = [row for row in (_TABLE or {}).get("options", []) if "blender" in row["frontends"]]
_LABELS = {row["name"]: row["label"] for row in _ROWS}


def _property_name(row):
    return _PROPERTY_NAMES.get(row["name"], row["name"])


def _description(row):
    """The table's help, in the terms of the properties."""
    text = _DESCRIPTIONS.get(row["name"], row["help"])
    if row["kind"] == "threads":
        text = re.sub(r"; 0: [^;]*", "", text).replace("None: ", "0: ")
    elif row["optional"]:
        text = re.sub(r"None: [^;]*; ", "", text)
        if row["positive"]:
            text += "; 0: none"
    for name, label in _LABELS.items():
        if "_" in name:
            text = re.sub(rf"\b{name}\b", label, text)
    if row["engines"] == ["fast"]:
        text += " (fast engine)"
    return text[:1].upper() + text[1:]


def _property(row):
    """The Blender property of one option of the table."""
    kind, label, description = row["kind"], row["label"], _description(row)
    default = row["default"]
    if kind == "surface":
        # The name of a mesh object, whose mesh is the reference; it names an object of one
        # file, so the next call does not carry it over.
        return StringProperty(
            name=label, description=description, default="", options={"SKIP_SAVE"}
        )
    if kind == "choice":
        items = [(choice, choice.title(), "") for choice in row["choices"]]
        if default is None:
            default = _TABLE["default_method"]
        return EnumProperty(name=label, description=description, items=items, default=default)
    if kind == "flag":
        return BoolProperty(name=label, description=description, default=bool(default))
    if kind == "range":  # (0, 0): no bound
        return FloatVectorProperty(
            name=label,
            description=description + "; 0, 0: none",
            size=2,
            default=(0.0, 0.0),
            min=0.0,
            precision=3,
        )
    if kind in ("count", "threads"):
        return IntProperty(
            name=label,
            description=description,
            default=0 if default is None else int(default),
            min=0,
            max=_INT32_MAX,
            soft_max=500 if kind == "count" else 64,
        )
    if default is None:  # the default rule: the default tolerance, or none (0)
        default = _TABLE["default_tolerance"] if row["name"] == "tolerance" else 0.0
    # The table's lowest value bounds the slider only: a value typed below it reaches the
    # run, which refuses it with the table's message rather than taking the bound silently
    # (a Tolerance of -1 clamped to 0 would run with no target).
    return FloatProperty(
        name=label, description=description, default=default, soft_min=row["low"], precision=7
    )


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

    def __init__(self, part, positions, vertex_count, reference=None):
        self.part = part
        self.positions = positions
        self.vertex_count = vertex_count
        # The reference surface's mesh as [positions, faces] in the edited object's
        # coordinates, or None.
        self.reference = reference


class _QuadlevelOperator:
    """What both operators share: the table's settings, how they are drawn, read and
    reported, and how the edit mesh and the reference surface are read."""

    @classmethod
    def poll(cls, context):
        obj = context.edit_object
        return obj is not None and obj.type == "MESH" and context.mode == "EDIT_MESH"

    def draw(self, context):
        layout = self.layout
        layout.use_property_split = True
        if _TABLE is None:
            layout.label(text=f"No options table: {_INSTALL}")
            return
        obj = context.edit_object
        for row in _ROWS:
            if row["name"] == "fix_boundary" and obj is not None:
                layout.prop_search(self, "pin_group", obj, "vertex_groups")
            if row["kind"] == "surface":
                layout.prop_search(self, _property_name(row), bpy.data, "objects")
                continue
            layout.prop(self, _property_name(row))

    def _prepare(self, context, use_selection=True):
        obj = context.edit_object
        bm = bmesh.from_edit_mesh(obj.data)
        bm.verts.ensure_lookup_table()
        bm.verts.index_update()
        faces = [[v.index for v in face.verts] for face in bm.faces]
        selected = [face.select and use_selection for face in bm.faces]
        pinned = [False] * len(bm.verts)
        if self.pin_group:
            group = obj.vertex_groups.get(self.pin_group)
            if group is None:
                raise RunFailed(f"the object has no vertex group named {self.pin_group!r}")
            deform = bm.verts.layers.deform.active
            if deform is not None:
                pinned = [group.index in v[deform] for v in bm.verts]
        pin_border = getattr(self, "pin_border", False)
        part = choose_part(faces, selected, pinned, pin_border=pin_border)
        positions = [tuple(bm.verts[i].co) for i in part.vertices]
        return _Prepared(part, positions, len(bm.verts), self._reference(context, obj))

    def _reference(self, context, obj):
        """The mesh of the object named as the reference surface, with its modifiers, in
        the coordinates of ``obj`` (the edited object); None when none is named."""
        name = getattr(self, "surface", "")
        if not name:
            return None
        label = _LABELS.get("surface", "Surface")
        other = bpy.data.objects.get(name)
        if other is None:
            raise RunFailed(f"there is no object named {name!r} ('{label}')")
        if other.type != "MESH":
            raise RunFailed(f"the '{label}' object {name!r} is not a mesh")
        if other == obj:
            raise RunFailed(
                f"the '{label}' object {name!r} is the mesh being planarized; choose another "
                "object, or 'Closeness' Surface to hold the vertices to this mesh"
            )
        evaluated = other.evaluated_get(context.evaluated_depsgraph_get())
        mesh = evaluated.to_mesh()
        try:
            into = obj.matrix_world.inverted() @ evaluated.matrix_world
            positions = [list(into @ v.co) for v in mesh.vertices]
            faces = [list(p.vertices) for p in mesh.polygons]
        finally:
            evaluated.to_mesh_clear()
        if not faces:
            raise RunFailed(f"the '{label}' object {name!r} has no faces")
        return [positions, faces]

    def _values(self):
        """The table's options as set, by name."""
        values = {}
        for row in _ROWS:
            value = getattr(self, _property_name(row))
            if row["kind"] == "number":
                # As typed: Blender keeps a float property in 32 bits.
                value = float(f"{value:.6g}")
                if row["optional"] and row["positive"] and value == 0.0:
                    value = None
            elif row["kind"] == "threads" and value == 0:
                value = None
            elif row["kind"] == "range":
                pair = tuple(float(f"{x:.6g}") for x in value)
                value = None if pair == (0.0, 0.0) else pair
            elif row["kind"] == "surface":
                value = value or None  # the object's name: its mesh goes to the run
            values[row["name"]] = value
        return values

    def _target(self):
        """The target planarity as typed, or None."""
        tolerance = self._values().get("tolerance") or 0.0
        return tolerance if tolerance > 0.0 else None

    def _settings_text(self):
        """The target and every setting away from its default, so that a setting left
        over from an earlier call shows in the line the operator reports."""
        values = self._values()
        target = self._target()
        if target is not None:
            parts = [f"target {target:g}"]
        elif values.get("max_deviation"):
            parts = ["no planarity target"]
        else:
            parts = ["no target, whole schedule"]
        for row in _ROWS:
            name = row["name"]
            value = values.get(name)
            default = row["default"]
            if name == "tolerance":
                continue
            if name == "method":
                if value != _TABLE["default_method"]:
                    parts.append(f"{value} engine")
                continue
            if value is None or value == default or (default is None and not value):
                continue
            if row["kind"] == "flag":
                shown = "on" if value else "off"
            elif row["kind"] == "choice":
                shown = str(value).title()
            elif row["kind"] == "number":
                shown = f"{value:g}"
            else:
                shown = str(value)
            parts.append(f"{row['label']} {shown}")
        if self.pin_group:
            parts.append(f"Pin Group {self.pin_group!r}")
        return ", ".join(parts)

    def _run_settings(self):
        """The tolerance, the threads and the other settings as a run takes them."""
        if _TABLE is None:
            raise RunFailed(f"the add-on has no options table ({_TABLE_FILE.name}); {_INSTALL}")
        settings = self._values()
        tolerance, threads = settings.pop("tolerance", None), settings.pop("threads", None)
        # Pin Border is in the run's fixed rows; the process checks it against the boundary.
        settings["pin_border"] = settings.pop("fix_boundary", False)
        return (tolerance if tolerance else None), threads, settings

    @staticmethod
    def _stale(run):
        """What to say when the table beside the add-on is not that of the quadlevel that ran."""
        wrote, ran = (_TABLE or {}).get("version"), getattr(run, "version", None)
        if wrote is None or ran is None or wrote == ran:
            return ""
        return (
            f" (the add-on's options are those of quadlevel {wrote}, the run used {ran}: "
            f"{_INSTALL})"
        )

    def _status(self, context, text):
        workspace = context.workspace
        if workspace is not None:
            workspace.status_text_set(None if text is None else f"Quadlevel: {text}")


class MESH_OT_quadlevel_planarize(_QuadlevelOperator, bpy.types.Operator):
    """Make the selected faces (all faces when none is selected) planar while keeping
    vertices close to where they are"""

    bl_idname = "mesh.quadlevel_planarize"
    bl_label = "Planarize Faces (Quadlevel)"
    bl_options = {"REGISTER", "UNDO"}  # noqa: RUF012 (Blender reads a set)

    pin_group: StringProperty(  # type: ignore[valid-type]
        name="Pin Group",
        description="Vertices assigned to this vertex group stay where they are",
        default="",
        # A vertex group belongs to one object: the next call must not look for it in another.
        options={"SKIP_SAVE"},
    )

    def _start(self, prepared):
        tolerance, threads, settings = self._run_settings()
        if settings.get("surface") is not None:
            settings["surface"] = prepared.reference
        return Run(
            _python(),
            prepared.positions,
            prepared.part.faces,
            prepared.part.fixed,
            tolerance=tolerance,
            threads=threads,
            settings=settings,
            ids=(prepared.part.vertices, prepared.part.face_indices),
        )

    def _apply(self, context, prepared, run):
        try:
            positions = run.positions(len(prepared.part.vertices))
        except (RunFailed, OSError) as exc:
            return self._failed(f"{exc}{self._stale(run)}")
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
        stuck = summary.get("unreachable") or []
        if stuck:
            shown = ", ".join(str(f) for f in stuck[:8]) + (" ..." if len(stuck) > 8 else "")
            how += (
                f"; {len(stuck)} face{'s' if len(stuck) != 1 else ''} cannot move (every "
                f"corner pinned or on the pinned border) and stay as they were: {shown}"
            )
        self.report(
            {"INFO"} if summary["reached"] else {"WARNING"},
            f"Quadlevel: {len(prepared.part.faces)} faces, largest planarity "
            f"{run.before:.3g} -> {summary['planarity']:.3g} ({self._settings_text()}) in "
            f"{summary['rounds_done']} of {summary['rounds']} rounds{how}{self._stale(run)}",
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
        wm.progress_begin(0, getattr(self, "optimization_rounds", 0))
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
        wm.progress_begin(0, getattr(self, "optimization_rounds", 0))
        self._status(context, f"starting ({self._settings_text()}) - Esc to cancel")
        wm.modal_handler_add(self)
        return {"RUNNING_MODAL"}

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


class MESH_OT_quadlevel_live(_QuadlevelOperator, bpy.types.Operator):
    """Keep every face of the mesh planar while you edit it: each move of vertices is
    planarized, with the moved vertices held where you put them; Esc stops"""

    bl_idname = "mesh.quadlevel_live"
    bl_label = "Planarize Live (Quadlevel)"
    bl_options = {"REGISTER"}  # noqa: RUF012 (Blender reads a set)

    pin_group: StringProperty(  # type: ignore[valid-type]
        name="Pin Group",
        description="Vertices assigned to this vertex group stay where they are",
        default="",
        options={"SKIP_SAVE"},
    )

    def invoke(self, context, event):
        # The settings first, in a dialog: they hold for the whole session.
        if bpy.app.background or context.window is None:
            return self.execute(context)
        return context.window_manager.invoke_props_dialog(self)

    def execute(self, context):
        if bpy.app.background or context.window is None:
            self.report(
                {"ERROR"}, "Quadlevel: Live mode needs Blender's window (start it from the menu)"
            )
            return {"CANCELLED"}
        try:
            # Every face: the selection is what the user moves.
            prepared = self._prepare(context, use_selection=False)
            tolerance, threads, settings = self._run_settings()
            if settings.get("surface") is not None:
                settings["surface"] = prepared.reference
            self._session = LiveSession(
                _python(),
                prepared.part.faces,
                prepared.part.fixed,
                tolerance=tolerance,
                threads=threads,
                settings=settings,
                ids=(prepared.part.vertices, prepared.part.face_indices),
            )
        except RunFailed as exc:
            self.report({"ERROR"}, f"Quadlevel: {exc}")
            return {"CANCELLED"}
        self._prepared = prepared
        # The positions as the mesh held them after the last planarized edit.
        self._known = list(prepared.positions)
        self._applied = 0
        self._session.send(self._known, [])
        wm = context.window_manager
        self._timer = wm.event_timer_add(_POLL_SECONDS, window=context.window)
        self._status(context, f"Live: planarizing ({self._settings_text()}) - Esc to stop")
        wm.modal_handler_add(self)
        return {"RUNNING_MODAL"}

    def _stop(self, context):
        context.window_manager.event_timer_remove(self._timer)
        self._status(context, None)
        self._session.close()

    def _end(self, context, level, text):
        self._stop(context)
        self.report({level}, f"Quadlevel Live: {text}")
        return {"FINISHED"} if level != "ERROR" else {"CANCELLED"}

    def modal(self, context, event):
        if event.type == "ESC" and event.value == "PRESS":
            return self._end(
                context,
                "INFO",
                f"stopped after {self._applied} planarized edits ({self._settings_text()})",
            )
        if event.type != "TIMER":
            return {"PASS_THROUGH"}
        obj = context.edit_object
        if obj is None or obj.type != "MESH" or context.mode != "EDIT_MESH":
            return self._end(context, "WARNING", "the mesh left Edit Mode; stopped")
        bm = bmesh.from_edit_mesh(obj.data)
        if len(bm.verts) != self._prepared.vertex_count:
            return self._end(
                context, "WARNING", "vertices were added or removed; stopped (start it again)"
            )
        bm.verts.ensure_lookup_table()
        rows = self._prepared.part.vertices
        current = [tuple(bm.verts[i].co) for i in rows]
        try:
            outcome = self._session.poll()
        except RunFailed as exc:
            return self._end(context, "ERROR", f"{exc}{self._stale(self._session)}")
        if outcome is not None:
            sent, positions, event_ = outcome
            if positions is None:
                # This edit cannot be planarized (an edge of near zero length, say); the
                # next one is tried again.
                self._known = sent
                self.report({"WARNING"}, f"Quadlevel Live: {event_['message']}")
            elif current == sent:  # the mesh is as it was sent: the result fits it
                for i, position in zip(rows, positions):
                    bm.verts[i].co = position
                bm.normal_update()
                bmesh.update_edit_mesh(obj.data, loop_triangles=True, destructive=False)
                current = [tuple(bm.verts[i].co) for i in rows]
                self._known = current
                self._applied += 1
                how = "" if event_["reached"] else ", target not reached"
                self._status(
                    context,
                    f"Live: largest planarity {event_['planarity']:.3g}{how} "
                    f"({self._settings_text()}), {event_['seconds']:.2f} s - Esc to stop",
                )
            # Otherwise the user moved on while it ran: its result is dropped and the mesh
            # as it is now goes next.
        if not self._session.busy and current != self._known:
            moved = [row for row, (a, b) in enumerate(zip(current, self._known)) if a != b]
            try:
                self._session.send(current, moved)
            except RunFailed as exc:
                return self._end(context, "ERROR", str(exc))
        return {"PASS_THROUGH"}

    def cancel(self, context):
        # Blender ends the operator from outside (a file is loaded, the window closes).
        self._stop(context)


# The table's options as properties, in its order; without a table the operator says how
# to get one.
for _row in _ROWS:
    for _operator in (MESH_OT_quadlevel_planarize, MESH_OT_quadlevel_live):
        _operator.__annotations__[_property_name(_row)] = _property(_row)


def _menu(self, context):
    self.layout.operator(MESH_OT_quadlevel_planarize.bl_idname)
    self.layout.operator(MESH_OT_quadlevel_live.bl_idname)


def register():
    bpy.utils.register_class(MESH_OT_quadlevel_planarize)
    bpy.utils.register_class(MESH_OT_quadlevel_live)
    bpy.types.VIEW3D_MT_edit_mesh_clean.append(_menu)


def unregister():
    bpy.types.VIEW3D_MT_edit_mesh_clean.remove(_menu)
    bpy.utils.unregister_class(MESH_OT_quadlevel_live)
    bpy.utils.unregister_class(MESH_OT_quadlevel_planarize)
