"""COMPAS extension of Quadlevel: planarize the faces of COMPAS meshes of any polygons.

Installed with ``pip install "quadlevel[compas]"``. COMPAS finds this package on its own
(it is a top-level package whose name starts with ``compas`` and that lists its plugin
modules in ``__all_plugins__``), so after installing it

* :func:`compas.geometry.quadmesh_planarize` runs Quadlevel, for meshes of quads, triangles,
  pentagons and any other polygons, mixed;
* :func:`planarize_mesh` planarizes a :class:`compas.datastructures.Mesh` and returns a new
  mesh with every key and attribute of the input;
* :func:`mesh_planarity` measures each face of a mesh;
* :func:`set_plugin_priority` chooses whether Quadlevel comes before or after other
  implementations of ``quadmesh_planarize`` (such as ``compas_libigl``'s).
"""

from __future__ import annotations

try:
    import compas  # noqa: F401
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "compas_quadlevel needs COMPAS 2; install it with: pip install 'quadlevel[compas]'"
    ) from exc

from ._mesh import mesh_planarity, planarize_mesh
from ._pluggable import plugin_priority, quadmesh_planarize, set_plugin_priority

__all__ = [
    "mesh_planarity",
    "planarize_mesh",
    "plugin_priority",
    "quadmesh_planarize",
    "set_plugin_priority",
]

# Modules that COMPAS's plugin manager inspects for @plugin functions.
__all_plugins__ = ["compas_quadlevel.plugins"]
