"""The generated test surfaces: the shapes they promise (closed, planar where they should be,
twisted where they should not), the mixed grid's hexagons, and their argument checks."""

from __future__ import annotations

from collections import Counter

import numpy as np
import pytest

from quadlevel import planarity
from quadlevel.surfaces import dome, noisy_surface, torus


def edge_uses(faces):
    return Counter(tuple(sorted((f[k], f[(k + 1) % len(f)]))) for f in faces for k in range(len(f)))


def test_torus_is_closed_and_planar_only_when_neither_twisted_nor_noisy():
    vertices, faces = torus(24, 10)
    assert vertices.shape == (240, 3) and len(faces) == 240
    assert set(edge_uses(faces).values()) == {2}  # every edge between two faces: no boundary
    assert planarity(vertices, faces).max() < 1e-12  # a surface of revolution's grid
    for kwargs in ({"turns": 1}, {"noise": 0.02, "seed": 1}):
        twisted, _ = torus(24, 10, **kwargs)
        assert planarity(twisted, faces).max() > 1e-3, kwargs
    again, _ = torus(24, 10, noise=0.02, seed=1)
    assert np.array_equal(again, torus(24, 10, noise=0.02, seed=1)[0])


def test_dome_rises_to_its_top_from_its_corners_and_is_slightly_twisted():
    n = 8
    vertices, faces = dome(n, rise=0.4)
    corners = [0, n, n * (n + 1), (n + 1) ** 2 - 1]
    assert np.allclose(vertices[corners, 2], 0.0)
    assert vertices[:, 2].max() == pytest.approx(0.4 * n)
    assert 1e-4 < planarity(vertices, faces).max() < 0.05
    assert Counter(len(f) for f in faces) == {4: n * n}


def test_mixed_grid_with_hexagons_has_every_face_size_and_stays_manifold():
    _, faces = noisy_surface(30, 30, seed=4, mixed=True, hexagons=0.5)
    assert set(Counter(len(f) for f in faces)) == {3, 4, 5, 6}
    assert max(edge_uses(faces).values()) <= 2
    assert all(len(set(f)) == len(f) for f in faces)
    # Without hexagons the same arguments give the mesh they gave before the option.
    before = noisy_surface(30, 30, seed=4, mixed=True)
    assert before[1] == noisy_surface(30, 30, seed=4, mixed=True, hexagons=0.0)[1]
    assert 6 not in {len(f) for f in before[1]}


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: torus(2, 10), "nu must be an integer of at least 3"),
        (lambda: torus(10, 10, tube=(3.0, 1.0), radius=2.0), "need 0 < tube axes < radius"),
        (lambda: torus(10, 10, noise=0.3), "noise must lie in"),
        (lambda: dome(0), "n must be a positive integer"),
        (lambda: dome(4, rise=0.0), "rise must lie in"),
        (lambda: noisy_surface(4, 4, mixed=True, hexagons=1.5), "hexagons must lie in"),
    ],
)
def test_bad_arguments_are_named(make, text):
    with pytest.raises(ValueError, match=text):
        make()
