"""Planarize a mesh file in Blender without its window, through the Quadlevel add-on.

First install and enable the add-on from the Python that has quadlevel:

    python -m quadlevel.blender install --enable

then run this script in Blender's background mode:

    blender -b --python-exit-code 1 --python examples/blender_planarize.py -- \
        examples/twisted_strip.obj twisted_strip-planar.obj [TOLERANCE]

It imports the OBJ file into an empty scene, planarizes every face in Edit Mode to the
target planarity TOLERANCE (default 1e-6) and exports the result as OBJ. The operator's
line ("Info: Quadlevel: 18 faces, largest planarity ...") says how it went.
"""

import sys

import bpy


def main(source, target, tolerance=1e-6):
    if "quadlevel_planarize" not in bpy.context.preferences.addons:
        sys.exit(
            "the Quadlevel add-on is not enabled: python -m quadlevel.blender install --enable"
        )
    for obj in list(bpy.data.objects):  # the startup scene's cube, camera and light
        bpy.data.objects.remove(obj)
    bpy.ops.wm.obj_import(filepath=source)
    obj = bpy.context.selected_objects[0]
    bpy.context.view_layer.objects.active = obj
    bpy.ops.object.mode_set(mode="EDIT")
    bpy.ops.mesh.select_all(action="DESELECT")  # nothing selected: every face
    bpy.ops.mesh.quadlevel_planarize("EXEC_DEFAULT", True, tolerance=tolerance)
    bpy.ops.object.mode_set(mode="OBJECT")
    bpy.ops.wm.obj_export(filepath=target, export_selected_objects=True, export_materials=False)


if __name__ == "__main__":
    args = sys.argv[sys.argv.index("--") + 1 :] if "--" in sys.argv else []
    if len(args) not in (2, 3):
        sys.exit(__doc__)
    main(args[0], args[1], *(float(a) for a in args[2:]))
