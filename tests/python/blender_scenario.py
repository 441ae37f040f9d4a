"""Runs inside Blender (``blender -b --factory-startup --python THIS -- MESH.json OUT.json``).

Enables the installed Quadlevel add-on, builds a textured mesh from MESH.json (noisy quads,
pentagons and triangles, given a UV layer, two materials and a vertex group here), runs the
operator in Edit Mode in a few ways and writes what it sees to OUT.json for
tests/python/test_blender.py to judge.
"""

import json
import sys
import traceback

import bmesh
import bpy


def build_object(name, vertices, faces):
    if bpy.context.object is not None and bpy.context.object.mode != "OBJECT":
        bpy.ops.object.mode_set(mode="OBJECT")
    for other in bpy.context.scene.objects:
        other.select_set(False)
    mesh = bpy.data.meshes.new(name)
    mesh.from_pydata(vertices, [], faces)
    mesh.update()
    obj = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(obj)
    for name in ("glass", "steel"):
        obj.data.materials.append(bpy.data.materials.new(name))
    for polygon in mesh.polygons:
        polygon.material_index = polygon.index % 2
    uv = mesh.uv_layers.new(name="facade_uv")
    for loop in mesh.loops:  # every corner its own UV, so any change shows
        uv.data[loop.index].uv = (0.01 * loop.index, 1.0 - 0.003 * loop.vertex_index)
    group = obj.vertex_groups.new(name="anchor")
    group.add([0, 1, 2, 3, 10, 20], 1.0, "REPLACE")
    group.add([30], 0.25, "REPLACE")
    bpy.context.view_layer.objects.active = obj
    obj.select_set(True)
    return obj


def snapshot(obj):
    mesh = obj.data
    return {
        "co": [list(v.co) for v in mesh.vertices],
        "faces": [list(p.vertices) for p in mesh.polygons],
        "uv": [list(d.uv) for d in mesh.uv_layers["facade_uv"].data],
        "materials": [p.material_index for p in mesh.polygons],
        "material_names": [m.name for m in obj.data.materials],
        "groups": [[(g.group, round(g.weight, 6)) for g in v.groups] for v in mesh.vertices],
        "selected": [p.select for p in mesh.polygons],
    }


def select_faces(obj, chosen):
    bpy.ops.object.mode_set(mode="EDIT")
    bpy.ops.mesh.select_mode(type="FACE")
    bpy.ops.mesh.select_all(action="DESELECT")
    bm = bmesh.from_edit_mesh(obj.data)
    bm.faces.ensure_lookup_table()
    for i in chosen:
        bm.faces[i].select_set(True)
    bmesh.update_edit_mesh(obj.data)


def run_case(name, shape, chosen, **options):
    obj = build_object(name, *shape)
    select_faces(obj, chosen)
    obj.update_from_editmode()
    result = {"before": snapshot(obj), "options": options}
    bpy.ops.ed.undo_push(message="before the operator")
    try:
        # EXEC_DEFAULT with undo, as a click in the menu runs it.
        result["returned"] = sorted(
            bpy.ops.mesh.quadlevel_planarize("EXEC_DEFAULT", True, **options)
        )
    except RuntimeError as exc:
        result["error"] = str(exc)
        bpy.ops.object.mode_set(mode="OBJECT")
        return result
    obj.update_from_editmode()
    result["after"] = snapshot(obj)
    # One undo step takes the whole operator back, and one redo step brings it again.
    try:
        bpy.ops.ed.undo()
        obj.update_from_editmode()
        result["undone"] = snapshot(obj)["co"]
        bpy.ops.ed.redo()
        obj.update_from_editmode()
        result["redone"] = snapshot(obj)["co"]
    except (RuntimeError, ReferenceError) as exc:
        result["undo_error"] = str(exc)
    bpy.ops.object.mode_set(mode="OBJECT")
    return result


def run_two_calls(shape):
    """Two calls one after the other, as a user makes them: on one object with a pin group
    and a loose target, undone; then on another object without that group, with no
    arguments at all (as the menu, or a script's plain call, starts it)."""
    first = build_object("first", *shape)
    select_faces(first, [])
    bpy.ops.ed.undo_push(message="before the first call")
    print("QUADLEVEL-SCENARIO first call", flush=True)
    result = {
        "first": sorted(
            bpy.ops.mesh.quadlevel_planarize(
                "EXEC_DEFAULT", True, pin_group="anchor", tolerance=1e-3, optimization_rounds=12
            )
        )
    }
    bpy.ops.ed.undo()
    bpy.ops.object.mode_set(mode="OBJECT")
    second = build_object("second", *shape)
    second.vertex_groups.clear()
    select_faces(second, [])
    second.update_from_editmode()
    result["before"] = snapshot(second)["co"]
    print("QUADLEVEL-SCENARIO second call", flush=True)
    try:
        result["second"] = sorted(bpy.ops.mesh.quadlevel_planarize("EXEC_DEFAULT", True))
    except RuntimeError as exc:
        result["error"] = str(exc)
    print("QUADLEVEL-SCENARIO calls done", flush=True)
    second.update_from_editmode()
    result["after"] = snapshot(second)["co"]
    bpy.ops.object.mode_set(mode="OBJECT")
    return result


def main(mesh_path, out_path):
    report = {"python": list(sys.version_info[:3])}
    try:
        with open(mesh_path, encoding="utf-8") as file:
            shape = json.load(file)
        shape = (shape["vertices"], shape["faces"])
        bpy.ops.preferences.addon_enable(module="quadlevel_planarize")
        report["menu"] = any(
            getattr(f, "__name__", "") == "_menu"
            for f in bpy.types.VIEW3D_MT_edit_mesh_clean._dyn_ui_initialize()
        )
        report["label"] = bpy.types.MESH_OT_quadlevel_planarize.bl_label
        quick = {"optimization_rounds": 12, "max_iterations": 20, "tolerance": 1e-3}
        half = list(range(15))  # the first half of the 30 faces
        cases = {
            "selection": (half, {}),
            "all_pinned_group": ([], {"pin_group": "anchor"}),
            "border_pinned": (half, {"pin_border": True}),
            "missing_group": ([], {"pin_group": "no such group"}),
        }
        report["cases"] = {
            name: run_case(name, shape, chosen, **quick, **extra)
            for name, (chosen, extra) in cases.items()
        }
        report["two_calls"] = run_two_calls(shape)
        # Last: Blender remembers an operator's settings for its next call.
        print("QUADLEVEL-SCENARIO design", flush=True)
        report["cases"]["design"] = run_case(
            "design", shape, [], **quick, closeness="surface", boundary="fixed", max_deviation=0.05
        )
        # A reference surface: another object, the same mesh half a unit higher (the
        # design case's settings, which this call would start from, set back).
        design = build_object("reference_design", *shape)
        design.location = (0.0, 0.0, 0.5)
        defaults = {"closeness": "vertices", "boundary": "free", "max_deviation": 0.0}
        report["cases"]["reference"] = run_case(
            "reference", shape, [], **quick, **defaults, surface=design.name
        )
        report["cases"]["reference_missing"] = run_case(
            "reference_missing", shape, [], **quick, surface="no such object"
        )
        # Options that conflict are refused with the table's message (the call reports an
        # error, which bpy.ops raises as RuntimeError) and change nothing. The design case's
        # settings, which this call would start from, are set back but for the closeness.
        plain = {"boundary": "free", "fairness": 0.0, "max_deviation": 0.0}
        report["cases"]["conflict"] = run_case(
            "conflict", shape, [], **quick, **plain, method="reference", closeness="surface"
        )
        report["cases"]["pinned_slide"] = run_case(
            "pinned_slide", shape, [0, 1], **quick, pin_border=True, boundary="slide"
        )
        # A value below the table's lowest is refused, never clamped into another meaning.
        report["cases"]["negative_tolerance"] = run_case(
            "negative_tolerance",
            shape,
            [],
            **{**quick, "tolerance": -1.0},
            method="fast",
            closeness="vertices",
            boundary="free",
            pin_border=False,
        )
        # Live mode needs a window to watch the edits in; without one it says so.
        live = build_object("live", *shape)
        select_faces(live, [])
        try:
            report["live_headless"] = sorted(bpy.ops.mesh.quadlevel_live("EXEC_DEFAULT"))
        except RuntimeError as exc:
            report["live_headless"] = str(exc)
        bpy.ops.object.mode_set(mode="OBJECT")
        # The properties as the operator made them from the options table.
        rna = bpy.ops.mesh.quadlevel_planarize.get_rna_type()
        report["properties"] = {
            prop.identifier: {
                "name": prop.name,
                "description": prop.description,
                "default": prop.default,
                "items": [item.identifier for item in prop.enum_items]
                if prop.type == "ENUM"
                else None,
                "min": getattr(prop, "hard_min", None),
                "soft_min": getattr(prop, "soft_min", None),
            }
            for prop in rna.properties
            if prop.identifier != "rna_type"
        }
        # The runs happened in other processes: Blender's Python never loaded quadlevel.
        report["quadlevel_in_blender"] = "quadlevel" in sys.modules
    except Exception:
        report["crash"] = traceback.format_exc()
    with open(out_path, "w", encoding="utf-8") as out:
        json.dump(report, out)


main(*sys.argv[sys.argv.index("--") + 1 :][:2])
