"""Big mesh files are read and written in a small multiple of their size."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quadlevel.io import MeshFile

SIDE = 1000  # a grid of a million vertices

# In a child process: its address space limited to what it holds now plus LIMIT times the
# file's size, read the file and write it back with every vertex moved by 1/3.
CHILD = textwrap.dedent(
    """
    import resource, sys
    from pathlib import Path
    import numpy as np
    from quadlevel.io import MeshFile

    source, target, factor = Path(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            held = int(line.split()[1]) * 1024
    limit = int(held + factor * source.stat().st_size)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    mesh = MeshFile.read(source)
    mesh.write(target, mesh.vertices + np.float64(1.0 / 3.0))
    """
)


def grid_obj(path, side: int) -> None:
    """A grid of quads with bumpy heights, as plain ``v`` and ``f`` lines."""
    rng = np.random.default_rng(3)
    u, v = np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float))
    xyz = np.column_stack([u.ravel(), v.ravel(), rng.random(side * side)])
    i = np.arange(side - 1)
    a = (i[None, :] + side * i[:, None]).ravel() + 1
    quads = np.column_stack([a, a + 1, a + side + 1, a + side])
    with open(path, "w") as handle:
        np.savetxt(handle, xyz, fmt="v %.17g %.17g %.17g")
        np.savetxt(handle, quads, fmt="f %d %d %d %d")


@pytest.mark.slow
def test_a_million_vertex_obj_is_written_in_ten_times_its_size(tmp_path):
    source, target = tmp_path / "grid.obj", tmp_path / "out.obj"
    grid_obj(source, SIDE)
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(source), str(target), "10"],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    before, after = MeshFile.read(source), MeshFile.read(target)
    assert np.array_equal(after.vertices, before.vertices + 1.0 / 3.0)
    # Only the coordinates changed: the face lines are the same bytes.
    old, new = source.read_bytes(), target.read_bytes()
    assert new[new.index(b"\nf ") :] == old[old.index(b"\nf ") :]
