"""Quadlevel: "Planarize Faces (Quadlevel)" in Edit Mode's Mesh > Clean Up menu.

The Blender add-on of the quadlevel package. `python -m quadlevel.blender install` copies
this folder into Blender's add-ons folder as ``quadlevel_planarize`` and writes
``_config.py`` beside it, naming the Python that quadlevel is installed in; the
planarization runs in a process of that Python (``quadlevel.blender._worker``), so
Blender's own Python needs neither quadlevel nor NumPy.
"""

bl_info = {
    "name": "Quadlevel: Planarize Faces",
    "author": "Quadlevel",
    "version": (0, 1, 0),
    "blender": (3, 0, 0),
    "location": "View3D > Edit Mode > Mesh > Clean Up > Planarize Faces (Quadlevel)",
    "description": "Make faces planar while keeping vertices close to where they are",
    "category": "Mesh",
}


def register():
    from . import operator

    operator.register()


def unregister():
    from . import operator

    operator.unregister()
