"""Reading and writing polygon meshes as OBJ, OFF and PLY files: see :mod:`quadlevel.io`.

Kept so that ``from quadlevel.meshfile import read_mesh`` goes on working.
"""

from __future__ import annotations

from .io import (
    MESH_FORMATS,
    MeshFile,
    MeshFileError,
    MeshFileNotFoundError,
    MeshFileWarning,
    read_mesh,
    write_mesh,
)

__all__ = [
    "MESH_FORMATS",
    "MeshFile",
    "MeshFileError",
    "MeshFileNotFoundError",
    "MeshFileWarning",
    "read_mesh",
    "write_mesh",
]
