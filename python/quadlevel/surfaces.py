"""Synthetic test surfaces: noisy, doubly curved quad grids for demos and benchmarks, smooth
grids whose lines do not follow conjugate directions (their quads are twisted and cannot be
made planar where they are), and smooth closed or domed meshes that start close to planar
(a spherical dome, an elliptic torus, plain or twisted), and a doubly curved NURBS design
surface with a noisy quad grid laid on it."""

from __future__ import annotations

import numpy as np

__all__ = [
    "angled_wave",
    "dome",
    "grid_on_nurbs",
    "noisy_surface",
    "nurbs_saddle",
    "ruled_hypar",
    "torus",
]


def _height(x: np.ndarray, y: np.ndarray, size: float) -> np.ndarray:
    """A freeform height field mixing saddle-shaped and dome-shaped regions.

    ``x`` and ``y`` are in ``[-0.5, 0.5]``; the result is scaled by ``size``. The
    Gaussian curvature changes sign across the surface, so no grid on it has planar
    quads by accident.
    """
    saddle = 0.35 * (x * x - y * y)
    dome = -0.45 * (x * x + y * y) * (0.5 + x)
    waves = 0.04 * np.sin(2.0 * np.pi * (x + 0.3 * y)) * np.cos(1.5 * np.pi * y)
    return size * (saddle + dome + waves)


def noisy_surface(
    nu: int,
    nv: int,
    *,
    noise: float = 0.05,
    seed: int = 0,
    mixed: bool = False,
    hexagons: float = 0.0,
) -> tuple[np.ndarray, list[list[int]]]:
    """Make a noisy quad grid on a doubly curved freeform surface.

    The grid has ``nu`` by ``nv`` quads with spacing 1 in the plane, lifted onto a
    height field that blends a hyperbolic (saddle) and an elliptic (dome) region with a
    gentle wave. Every coordinate of every vertex is then moved by a uniformly random
    amount of at most ``noise`` times the grid spacing.

    Parameters
    ----------
    nu, nv : int
        Number of quads along the two grid directions, at least 1 each.
    noise : float, optional
        Largest random displacement per coordinate, relative to the grid spacing;
        in ``[0, 0.25]`` so that no edge gets close to zero length.
    seed : int, optional
        Seed of the random generator; the same arguments give the same mesh.
    mixed : bool, optional
        Replace about a quarter of the quad pairs in every third row by a pentagon and
        a triangle (the pair's hexagon cut along a diagonal), giving a mesh of mixed
        face sizes. The mesh stays manifold, consistently oriented and without
        repeated vertices in a face.
    hexagons : float, optional
        With ``mixed``, the fraction of those quad pairs that become one hexagon (the
        pair merged) instead of a pentagon and a triangle; in ``[0, 1]``. 0 (the default)
        gives the same mesh as before this option existed.

    Returns
    -------
    vertices : numpy.ndarray
        ``(nu + 1) * (nv + 1)`` positions, shape ``(n, 3)``, float64, row by row
        (vertex ``i + j * (nu + 1)`` sits at grid point ``(i, j)``).
    faces : list of list of int
        Faces in row order with counter-clockwise corners seen from above.

    Raises
    ------
    ValueError
        If a size is below 1, or ``noise`` or ``hexagons`` is outside its range.

    Examples
    --------
    >>> vertices, faces = noisy_surface(60, 50)
    >>> vertices.shape, len(faces)
    ((3111, 3), 3000)
    """
    for name, value in (("nu", nu), ("nv", nv)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
            raise ValueError(f"{name} must be a positive integer, got {value!r}")
    if not 0.0 <= float(noise) <= 0.25:
        raise ValueError(f"noise must lie in [0, 0.25], got {noise!r}")
    if not 0.0 <= float(hexagons) <= 1.0:
        raise ValueError(f"hexagons must lie in [0, 1], got {hexagons!r}")
    nu, nv = int(nu), int(nv)
    rng = np.random.default_rng(seed)
    size = float(max(nu, nv))
    gx, gy = np.meshgrid(np.arange(nu + 1, dtype=float), np.arange(nv + 1, dtype=float))
    x, y = gx.ravel(), gy.ravel()
    z = _height(x / size - 0.5 * nu / size, y / size - 0.5 * nv / size, size)
    vertices = np.stack([x, y, z], axis=1)
    vertices += rng.uniform(-noise, noise, size=vertices.shape)

    def vid(i: int, j: int) -> int:
        return i + j * (nu + 1)

    # Which quad pairs (i, i+1) in row j become a pentagon and a triangle, and how (True,
    # False), or one hexagon (None).
    split: dict[tuple[int, int], bool | None] = {}
    if mixed:
        for j in range(1, nv, 3):
            i = 0
            while i + 1 < nu:
                if rng.random() < 0.25:
                    # A draw only when hexagons are asked for keeps the meshes without them.
                    hexagon = hexagons > 0.0 and bool(rng.random() < hexagons)
                    split[(i, j)] = None if hexagon else bool(rng.random() < 0.5)
                    i += 2
                else:
                    i += 1

    faces: list[list[int]] = []
    for j in range(nv):
        i = 0
        while i < nu:
            a, b, e, d = vid(i, j), vid(i + 1, j), vid(i + 1, j + 1), vid(i, j + 1)
            if (i, j) in split:
                c, f = vid(i + 2, j), vid(i + 2, j + 1)
                if split[(i, j)] is None:
                    faces.append([a, b, c, f, e, d])
                elif split[(i, j)]:
                    # Cut a-b-c-f-e-d along b-d: triangle at the lower left.
                    faces.append([a, b, d])
                    faces.append([b, c, f, e, d])
                else:
                    # Cut along c-e: triangle at the upper right.
                    faces.append([a, b, c, e, d])
                    faces.append([c, f, e])
                i += 2
            else:
                faces.append([a, b, e, d])
                i += 1
    return vertices, faces


def _grid_faces(n: int) -> list[list[int]]:
    return [
        [i + j * (n + 1), i + 1 + j * (n + 1), i + 1 + (j + 1) * (n + 1), i + (j + 1) * (n + 1)]
        for j in range(n)
        for i in range(n)
    ]


def _check_size(n: object) -> int:
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
        raise ValueError(f"n must be a positive integer, got {n!r}")
    return int(n)


def ruled_hypar(n: int, *, rise: float = 0.25) -> tuple[np.ndarray, list[list[int]]]:
    """A hyperbolic paraboloid gridded along its rulings (straight lines on the surface).

    ``n`` by ``n`` quads of spacing 1 in the plane over ``[-n/2, n/2]^2`` with height
    ``z = rise * n * (2x/n) (2y/n)``, so that the corners rise and fall by ``rise`` times
    the width. The rulings are asymptotic directions, not conjugate ones: every quad is
    twisted, and making it planar means leaving the surface or sliding along it.

    Returns
    -------
    vertices : numpy.ndarray, shape ((n + 1)^2, 3)
    faces : list of list of int
    """
    n = _check_size(n)
    g = np.arange(n + 1, dtype=float) - 0.5 * n
    x, y = (a.ravel() for a in np.meshgrid(g, g))
    z = rise * n * (2.0 * x / n) * (2.0 * y / n)
    return np.stack([x, y, z], axis=1), _grid_faces(n)


def angled_wave(
    n: int,
    *,
    angle: float = 20.0,
    amplitude: float = 3.0,
    wavelengths: tuple[float, float] = (30.0, 40.0),
) -> tuple[np.ndarray, list[list[int]]]:
    """A smooth wave ``z = amplitude sin(2 pi x / Lx) cos(2 pi y / Ly)`` gridded at an angle.

    ``n`` by ``n`` quads of spacing 1, the grid turned by ``angle`` degrees against the
    wave's axes, so that its lines follow neither the principal nor any conjugate
    directions of the surface.

    Returns
    -------
    vertices : numpy.ndarray, shape ((n + 1)^2, 3)
    faces : list of list of int
    """
    n = _check_size(n)
    g = np.arange(n + 1, dtype=float) - 0.5 * n
    u, v = (a.ravel() for a in np.meshgrid(g, g))
    c, s = np.cos(np.radians(angle)), np.sin(np.radians(angle))
    x, y = c * u - s * v, s * u + c * v
    lx, ly = wavelengths
    z = amplitude * np.sin(2 * np.pi * x / lx) * np.cos(2 * np.pi * y / ly)
    return np.stack([x, y, z], axis=1), _grid_faces(n)


def dome(n: int, *, rise: float = 0.3, noise: float = 0.0, seed: int = 0):
    """A spherical dome over a square, gridded by ``n`` by ``n`` quads of spacing 1 in plan.

    The grid points ``(x, y)`` over ``[-n/2, n/2]^2`` are lifted onto the sphere through
    the square's corners whose top rises ``rise`` times the width above them. A sphere is
    no translation surface, so the plan grid's quads are slightly twisted (more so towards
    the corners); ``noise`` moves every coordinate by a uniformly random amount of at most
    that many grid spacings (``seed`` seeds it).

    Returns
    -------
    vertices : numpy.ndarray, shape ((n + 1)^2, 3)
    faces : list of list of int
    """
    n = _check_size(n)
    if not 0.0 < float(rise) <= 0.5:
        raise ValueError(f"rise must lie in (0, 0.5], got {rise!r}")
    if not 0.0 <= float(noise) <= 0.25:
        raise ValueError(f"noise must lie in [0, 0.25], got {noise!r}")
    g = np.arange(n + 1, dtype=float) - 0.5 * n
    x, y = (a.ravel() for a in np.meshgrid(g, g))
    # The sphere through the corners (half diagonal c) with its top h above them.
    c2 = 0.5 * n * n
    h = float(rise) * n
    radius = (c2 + h * h) / (2.0 * h)
    z = np.sqrt(radius * radius - x * x - y * y) - (radius - h)
    vertices = np.stack([x, y, z], axis=1)
    if noise > 0.0:
        vertices += np.random.default_rng(seed).uniform(-noise, noise, size=vertices.shape)
    return vertices, _grid_faces(n)


def torus(
    nu: int,
    nv: int,
    *,
    radius: float | None = None,
    tube: tuple[float, float] | None = None,
    turns: int = 0,
    noise: float = 0.0,
    seed: int = 0,
):
    """A closed torus of ``nu`` (around the ring) by ``nv`` (around the tube) quads with an
    elliptic cross-section that turns ``turns`` full turns on the way round.

    The quads of a torus of revolution (``turns=0``) gridded along its parallels and
    meridians are planar, so only ``noise`` makes them not; turning the elliptic tube as
    it goes round twists them (one turn: every quad about 1e-2 off, and making them planar
    means moving the vertices by about half an edge). ``radius`` is the
    ring's radius and ``tube`` the ellipse's half axes (defaults: sized so that the quads
    are about 1 by 1); ``noise`` moves every coordinate by a uniformly random amount of at
    most that many mean edge lengths (``seed`` seeds it). The mesh has no boundary.

    Returns
    -------
    vertices : numpy.ndarray, shape (nu * nv, 3)
        Vertex ``j + i * nv`` sits at ring step ``i``, tube step ``j``.
    faces : list of list of int
    """
    for name, value in (("nu", nu), ("nv", nv)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 3:
            raise ValueError(f"{name} must be an integer of at least 3, got {value!r}")
    if not 0.0 <= float(noise) <= 0.25:
        raise ValueError(f"noise must lie in [0, 0.25], got {noise!r}")
    nu, nv = int(nu), int(nv)
    if tube is None:
        # Half axes 1.4 : 0.7 whose mean circumference is about nv.
        b = nv / (2.0 * np.pi * 1.05)
        tube = (1.4 * b, 0.7 * b)
    a, b = (float(t) for t in tube)
    if radius is None:
        radius = nu / (2.0 * np.pi)
    radius = float(radius)
    if not (a > 0.0 and b > 0.0 and radius > max(a, b)):
        raise ValueError(f"need 0 < tube axes < radius, got tube {tube!r}, radius {radius!r}")
    u = 2.0 * np.pi * np.arange(nu) / nu
    v = 2.0 * np.pi * np.arange(nv) / nv
    uu, vv = (m.ravel() for m in np.meshgrid(u, v, indexing="ij"))
    # The ellipse in the plane of the ring's normal and the axis, turned by u per turn.
    turn = turns * uu
    s, t = a * np.cos(vv), b * np.sin(vv)
    radial = np.cos(turn) * s - np.sin(turn) * t
    axial = np.sin(turn) * s + np.cos(turn) * t
    ring = radius + radial
    vertices = np.stack([ring * np.cos(uu), ring * np.sin(uu), axial], axis=1)
    if noise > 0.0:
        vertices += np.random.default_rng(seed).uniform(-noise, noise, size=vertices.shape)

    def vid(i: int, j: int) -> int:
        return (j % nv) + (i % nu) * nv

    faces = [
        [vid(i, j), vid(i + 1, j), vid(i + 1, j + 1), vid(i, j + 1)]
        for i in range(nu)
        for j in range(nv)
    ]
    return vertices, faces


def nurbs_saddle(count: int = 8, degree: int = 3, *, size: float = 10.0, bumps: float = 0.12):
    """A doubly curved NURBS design surface: a saddle with bumps over a square.

    The ``count x count`` control points lie over ``[-size / 2, size / 2]^2`` at heights of
    a saddle ``0.35 (x^2 - y^2)`` plus bumps ``bumps sin(3x) cos(2.5y)`` (x, y in [-1, 1],
    heights scaled by ``size / 2``), with uniform clamped knots on ``[0, 1]`` and weights
    rising towards the middle (a rational surface). Returns a
    :class:`quadlevel.NurbsSurface`.
    """
    from .reference import NurbsSurface

    if isinstance(count, bool) or not isinstance(count, (int, np.integer)) or count < 2:
        raise ValueError(f"count must be a whole number of at least 2, got {count!r}")
    count, degree = int(count), int(degree)
    if not 1 <= degree < count:
        raise ValueError(f"degree must be from 1 to count - 1, got {degree!r}")
    g = np.linspace(-1.0, 1.0, count)
    x, y = np.meshgrid(g, g, indexing="ij")
    z = 0.35 * (x * x - y * y) + bumps * np.sin(3.0 * x) * np.cos(2.5 * y)
    half = 0.5 * float(size)
    points = np.stack([half * x, half * y, half * z], axis=-1)
    weights = 1.0 + 0.5 * (1.0 - x * x) * (1.0 - y * y)
    inner = np.linspace(0.0, 1.0, count - degree + 1)
    knots = np.concatenate([np.zeros(degree), inner, np.ones(degree)])
    return NurbsSurface(degree, degree, knots, knots, points, weights)


def grid_on_nurbs(
    surface, nu: int, nv: int, *, noise: float = 0.05, seed: int = 0
) -> tuple[np.ndarray, list[list[int]]]:
    """A quad grid laid on a NURBS surface and perturbed.

    The ``(nu + 1) x (nv + 1)`` vertices are the surface's points at evenly spaced
    parameters over its whole domain (vertex ``j + i * (nv + 1)`` at the i-th u and j-th
    v), each coordinate then moved by a uniformly random amount of at most ``noise`` times
    the mean edge length of the unperturbed grid. Returns ``(vertices, faces)``.
    """
    (u0, u1), (v0, v1) = surface.domain
    u, v = np.meshgrid(np.linspace(u0, u1, nu + 1), np.linspace(v0, v1, nv + 1), indexing="ij")
    vertices = surface.evaluate(u, v).reshape(-1, 3)

    def vid(i: int, j: int) -> int:
        return j + i * (nv + 1)

    faces = [
        [vid(i, j), vid(i + 1, j), vid(i + 1, j + 1), vid(i, j + 1)]
        for i in range(nu)
        for j in range(nv)
    ]
    edges = np.array([[f[k], f[(k + 1) % 4]] for f in faces for k in range(4)])
    mean_edge = float(np.linalg.norm(vertices[edges[:, 0]] - vertices[edges[:, 1]], axis=1).mean())
    rng = np.random.default_rng(seed)
    vertices = vertices + rng.uniform(-noise, noise, size=vertices.shape) * mean_edge
    return vertices, faces
