"""Planarize a mesh file and print how much flatter its faces became.

python examples/planarize_mesh.py examples/twisted_strip.obj out.obj
"""

from __future__ import annotations

import sys

import quadlevel


def main(source: str, target: str) -> None:
    vertices, faces = quadlevel.read_mesh(source)
    boundary = quadlevel.boundary_vertices(faces, len(vertices))
    # Keep the two short ends in place; everything else may move.
    ends = [v for v in boundary if vertices[v, 0] in (vertices[:, 0].min(), vertices[:, 0].max())]
    planar, report = quadlevel.planarize_with_report(vertices, faces, fixed=ends, progress=True)
    quadlevel.write_mesh(target, planar, faces)
    print(report)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
