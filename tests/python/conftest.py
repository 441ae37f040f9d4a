"""Shared fixtures of the Python tests."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import pytest

# The shared test meshes live beside the repository (../shared/meshes), never inside it.
MESHES = Path(
    os.environ.get("QUADLEVEL_MESHES", Path(__file__).resolve().parents[3] / "shared" / "meshes")
)


@pytest.fixture(scope="session")
def meshes() -> Path:
    """Folder of the shared real-world meshes; skips the test when it is absent."""
    if not MESHES.is_dir():
        pytest.skip(f"shared test meshes not found at {MESHES}")
    return MESHES


@pytest.fixture
def mixed_mesh() -> tuple[np.ndarray, list[list[int]]]:
    """A small mesh of a quad, a pentagon and two triangles, with awkward coordinates.

    The coordinates need all 17 significant digits, include a subnormal, a negative
    zero and large and small magnitudes, so any loss of precision in a file shows.
    """
    vertices = np.array(
        [
            [0.0, 0.0, 0.1],
            [1.0 / 3.0, -0.0, 2.0 / 3.0],
            [1.0, 1e-310, 0.30000000000000004],
            [2.5e17, 1.0, -7.25],
            [0.1 + 0.2, 2.0, 1e-5],
            [-1.7976931348623157e308, 3.0, 4.0],
            [5.0, 6.0, 7.0],
            [8.0, 9.0, 10.0],
        ]
    )
    faces = [[0, 1, 2, 3], [2, 4, 5, 6, 3], [6, 7, 5], [1, 0, 7]]
    return vertices, faces


@pytest.fixture
def native():
    """The compiled module; its absence is an error, not a skip."""
    from quadlevel import _cpp_qlvl

    return _cpp_qlvl
