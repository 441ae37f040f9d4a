"""Small hand-made meshes and settings for the tests of the native module."""

from __future__ import annotations

import numpy as np

from quadlevel import _cpp_qlvl


def quiet_settings(**fields) -> _cpp_qlvl.QuadlevelSettings:
    """Native settings with verbose off and the given fields changed."""
    settings = _cpp_qlvl.QuadlevelSettings()
    settings.verbose = False
    for name, value in fields.items():
        setattr(settings, name, value)
    return settings


def quad_grid(nu: int, nv: int) -> tuple[np.ndarray, list[list[int]]]:
    """A flat nu x nv grid of unit quads in the plane z = 0 (planar, integer coordinates)."""
    i, j = np.meshgrid(np.arange(nu + 1), np.arange(nv + 1), indexing="ij")
    vertices = np.stack([i, j, np.zeros_like(i)], axis=-1).reshape(-1, 3).astype(float)
    faces = [
        [a * (nv + 1) + b, (a + 1) * (nv + 1) + b, (a + 1) * (nv + 1) + b + 1, a * (nv + 1) + b + 1]
        for a in range(nu)
        for b in range(nv)
    ]
    return vertices, faces


def noisy_grid(nu: int, nv: int, seed: int = 0, noise: float = 0.05):
    """A unit grid on a gently curved surface with Gaussian noise on every coordinate."""
    vertices, faces = quad_grid(nu, nv)
    x, y = vertices[:, 0], vertices[:, 1]
    vertices[:, 2] = 0.3 * np.sin(0.5 * x) * np.cos(0.4 * y)
    vertices += np.random.default_rng(seed).normal(scale=noise, size=vertices.shape)
    return vertices, faces


def quad_planarity(vertices: np.ndarray, faces: list[list[int]]) -> np.ndarray:
    """Distance between the diagonal lines of every quad over the mean diagonal length."""
    q = vertices[np.asarray(faces)]
    u = q[:, 2] - q[:, 0]
    v = q[:, 3] - q[:, 1]
    normal = np.cross(u, v)
    distance = np.abs(np.einsum("ij,ij->i", q[:, 1] - q[:, 0], normal)) / np.linalg.norm(
        normal, axis=1
    )
    return distance / (0.5 * (np.linalg.norm(u, axis=1) + np.linalg.norm(v, axis=1)))


def window_energy(vertices: np.ndarray, faces: list[list[int]]) -> float:
    """The planarity energy written out with NumPy: the mean over all windows of four
    consecutive corners of the sum of squared determinants of three consecutive unit edges."""
    total = 0.0
    count = 0
    for face in faces:
        if len(face) < 4:
            continue
        for i in range(len(face)):
            window = [face[(i + k) % len(face)] for k in range(4)]
            p = vertices[window]
            edges = [p[(j + 1) % 4] - p[j] for j in range(4)]
            edges = [e / np.linalg.norm(e) for e in edges]
            total += sum(
                np.linalg.det(np.column_stack([edges[j], edges[(j + 1) % 4], edges[(j + 2) % 4]]))
                ** 2
                for j in range(4)
            )
            count += 1
    return total / count


def csr(faces) -> tuple[np.ndarray, np.ndarray]:
    """Faces (lists, or an (m, k) array) as the native run takes them: offsets, indices."""
    if isinstance(faces, np.ndarray):
        m, k = faces.shape
        return np.arange(m + 1, dtype=np.int64) * k, faces.reshape(-1)
    sizes = [len(face) for face in faces]
    offsets = np.concatenate([[0], np.cumsum(sizes, dtype=np.int64)]).astype(np.int64)
    indices = np.array([i for face in faces for i in face], dtype=np.int64)
    return offsets, indices


def native_run(method, vertices, faces, fixed, settings, **kwargs):
    """The native run of either engine, with the faces given as lists or an array."""
    return _cpp_qlvl.run(method, vertices, *csr(faces), fixed, settings, **kwargs)


def reference_run(vertices, faces, fixed, settings, **kwargs):
    """The positions of the native run of the reference engine."""
    return native_run("reference", vertices, faces, fixed, settings, **kwargs)[0]
