"""Reference surfaces (surface=): the NURBS evaluator against rhino3dm and exact geometry,
closest points, the runs held to a reference, and the front-ends that pass one on."""

from __future__ import annotations

import math
import subprocess
import sys

import numpy as np
import pytest

import quadlevel
from quadlevel import NurbsSurface
from quadlevel.reference import as_reference
from quadlevel.surfaces import grid_on_nurbs, noisy_surface, nurbs_saddle


def random_surface(rng, degree_u, degree_v, count_u, count_v, *, rational, repeated=False):
    """A random clamped NURBS surface over a wavy net, knots spread at random (with one inner
    knot repeated up to the degree when ``repeated``)."""

    def knots(count, degree):
        inner = np.sort(rng.uniform(0.1, 0.9, count - degree - 1))
        if repeated and len(inner) >= 2:
            inner[1 : 1 + min(degree, len(inner) - 1)] = inner[1]
        start, length = rng.uniform(-2.0, 2.0), rng.uniform(0.5, 4.0)
        return start + length * np.concatenate([np.zeros(degree + 1), inner, np.ones(degree + 1)])

    i, j = np.meshgrid(np.arange(count_u), np.arange(count_v), indexing="ij")
    points = np.stack([2.0 * i, 1.5 * j, np.zeros_like(i, dtype=float)], axis=-1)
    points = points + rng.normal(scale=0.4, size=points.shape)
    weights = rng.uniform(0.4, 2.5, (count_u, count_v)) if rational else None
    return NurbsSurface(
        degree_u,
        degree_v,
        knots(count_u, degree_u),
        knots(count_v, degree_v),
        points,
        weights,
    )


SURFACES = [
    # degree_u, degree_v, count_u, count_v, rational, repeated inner knots
    (1, 1, 3, 4, False, False),
    (2, 3, 5, 6, True, False),
    (3, 3, 8, 8, True, False),
    (3, 2, 7, 5, True, True),
    (5, 2, 7, 4, False, False),
]


def to_rhino(rhino3dm, surface: NurbsSurface):
    """The same surface as a rhino3dm.NurbsSurface (Rhino's knots lack the two end ones)."""
    count_u, count_v = surface.control_points.shape[:2]
    rhino = rhino3dm.NurbsSurface.Create(
        3, True, surface.degree_u + 1, surface.degree_v + 1, count_u, count_v
    )
    for k, value in enumerate(surface.knots_u[1:-1]):
        rhino.KnotsU[k] = float(value)
    for k, value in enumerate(surface.knots_v[1:-1]):
        rhino.KnotsV[k] = float(value)
    for a in range(count_u):
        for b in range(count_v):
            w = float(surface.weights[a, b])
            x, y, z = (float(c) * w for c in surface.control_points[a, b])
            rhino.Points[a, b] = rhino3dm.Point4d(x, y, z, w)
    assert rhino.IsValid
    return rhino


def parameters(rng, surface, count):
    (u0, u1), (v0, v1) = surface.domain
    u = np.concatenate([rng.uniform(u0, u1, count), [u0, u1, u0, u1]])
    v = np.concatenate([rng.uniform(v0, v1, count), [v0, v1, v1, v0]])
    return u, v


@pytest.mark.parametrize("case", SURFACES)
def test_points_and_normals_match_rhino3dm(case):
    rhino3dm = pytest.importorskip("rhino3dm")
    rng = np.random.default_rng(sum(case[:4]))
    surface = random_surface(rng, *case[:4], rational=case[4], repeated=case[5])
    rhino = to_rhino(rhino3dm, surface)
    assert np.allclose([rhino.Domain(0).T0, rhino.Domain(0).T1], surface.domain[0])
    u, v = parameters(rng, surface, 60)
    ours = surface.derivatives(u, v)
    size = np.abs(surface.control_points).max()
    for k in range(len(u)):
        p = rhino.PointAt(u[k], v[k])
        n = rhino.NormalAt(u[k], v[k])
        assert np.allclose(ours["point"][k], [p.X, p.Y, p.Z], atol=1e-12 * size, rtol=0)
        assert np.allclose(ours["normal"][k], [n.X, n.Y, n.Z], atol=1e-9)
    # And back: the surface read from rhino3dm is the same surface.
    again = NurbsSurface.from_rhino3dm(rhino)
    assert np.allclose(again.evaluate(u, v), ours["point"], atol=1e-12 * size, rtol=0)


def test_a_brep_face_and_its_brep_give_their_surface():
    rhino3dm = pytest.importorskip("rhino3dm")
    surface = nurbs_saddle()
    rhino = to_rhino(rhino3dm, surface)
    brep = rhino3dm.Brep.CreateFromSurface(rhino)
    u, v = parameters(np.random.default_rng(3), surface, 20)
    for obj in (brep, brep.Faces[0]):
        assert np.allclose(NurbsSurface.from_rhino3dm(obj).evaluate(u, v), surface.evaluate(u, v))
    # A rhino3dm surface passes as surface= as it is.
    assert as_reference(rhino).nurbs is not None


@pytest.mark.parametrize("case", SURFACES)
def test_derivatives_are_those_of_the_points(case):
    rng = np.random.default_rng(7 + sum(case[:4]))
    surface = random_surface(rng, *case[:4], rational=case[4], repeated=case[5])
    (u0, u1), (v0, v1) = surface.domain
    h = 1e-5 * min(u1 - u0, v1 - v0)
    # Away from the knots, where the derivatives are continuous.
    u, v = parameters(rng, surface, 30)
    u, v = np.clip(u, u0 + 2 * h, u1 - 2 * h), np.clip(v, v0 + 2 * h, v1 - 2 * h)
    knots_near = np.min(np.abs(u[:, None] - surface.knots_u[None, :]), axis=1) < 3 * h
    knots_near |= np.min(np.abs(v[:, None] - surface.knots_v[None, :]), axis=1) < 3 * h
    u, v = u[~knots_near], v[~knots_near]
    d = surface.derivatives(u, v)

    def central(name, du, dv):
        return (
            surface.derivatives(u + du, v + dv)[name] - surface.derivatives(u - du, v - dv)[name]
        ) / (2 * h)

    scale = 1.0 + np.abs(d["du"]).max() + np.abs(d["dv"]).max()
    for name, of, du, dv in [
        ("du", "point", h, 0),
        ("dv", "point", 0, h),
        ("duu", "du", h, 0),
        ("duv", "du", 0, h),
        ("dvv", "dv", 0, h),
    ]:
        assert np.allclose(central(of, du, dv), d[name], atol=1e-4 * scale / h * h), name
    assert np.allclose(central("dv", h, 0), d["duv"], atol=1e-4 * scale)


def quarter_cylinder(radius=2.0, height=3.0):
    """A quarter of a cylinder around the z axis: a rational quadratic arc times a line."""
    r = radius
    arc = np.array([[r, 0.0], [r, r], [0.0, r]])
    points = np.array([[[x, y, z] for z in (0.0, height)] for x, y in arc])
    weights = np.array([[1.0, 1.0], [math.sqrt(0.5)] * 2, [1.0, 1.0]])
    return NurbsSurface(2, 1, [0, 0, 0, 1, 1, 1], [0, 0, 1, 1], points, weights)


def test_closest_points_of_a_cylinder_are_exact():
    cylinder = quarter_cylinder()
    rng = np.random.default_rng(11)
    angle = rng.uniform(0.05, 0.5 * math.pi - 0.05, 200)
    radius = rng.uniform(0.5, 4.0, 200)
    z = rng.uniform(0.1, 2.9, 200)
    points = np.stack([radius * np.cos(angle), radius * np.sin(angle), z], axis=1)
    feet, distances = cylinder.closest(points)
    assert np.allclose(distances, np.abs(radius - 2.0), atol=1e-9)
    assert np.allclose(np.hypot(feet[:, 0], feet[:, 1]), 2.0, atol=1e-9)
    assert np.allclose(np.arctan2(feet[:, 1], feet[:, 0]), angle, atol=1e-8)
    assert np.allclose(feet[:, 2], z, atol=1e-9)


@pytest.mark.parametrize(
    ("point", "foot"),
    [
        ((3.0, 1.0, 5.0), (2.0 * 3 / math.hypot(3, 1), 2.0 / math.hypot(3, 1), 3.0)),  # above
        ((3.0, -1.0, 1.0), (2.0, 0.0, 1.0)),  # beyond the edge at angle 0
        ((-1.0, -1.0, -2.0), (2.0, 0.0, 0.0)),  # beyond a corner
    ],
)
def test_closest_points_beyond_the_domain_are_on_its_edges(point, foot):
    found, distance = quarter_cylinder().closest([point])
    assert np.allclose(found[0], foot, atol=1e-9)
    assert distance[0] == pytest.approx(math.dist(point, foot), abs=1e-9)


def test_rhino_knots_and_full_knots_are_one_surface():
    full = nurbs_saddle(6, 3)
    rhino_style = NurbsSurface(
        3, 3, full.knots_u[1:-1], full.knots_v[1:-1], full.control_points, full.weights
    )
    u, v = parameters(np.random.default_rng(5), full, 30)
    assert np.array_equal(rhino_style.evaluate(u, v), full.evaluate(u, v))
    assert rhino_style.domain == full.domain == ((0.0, 1.0), (0.0, 1.0))
    # Parameters outside the domain are clamped to it.
    assert np.array_equal(full.evaluate(-1.0, 2.0), full.evaluate(0.0, 1.0))


GOOD = {
    "degree_u": 2,
    "degree_v": 2,
    "knots_u": [0, 0, 0, 1, 1, 1],
    "knots_v": [0, 0, 0, 1, 1, 1],
    "control_points": np.arange(27, dtype=float).reshape(3, 3, 3),
    "weights": np.ones((3, 3)),
}


@pytest.mark.parametrize(
    ("change", "words"),
    [
        ({"degree_u": 0, "knots_u": [0, 0, 1, 1]}, "degrees must be from 1"),
        ({"degree_v": 3, "knots_v": [0, 0, 0, 0, 1, 1, 1]}, "needs at least"),
        ({"degree_u": 2.0}, "whole number"),
        ({"knots_u": [0, 0, 0, 1, 1]}, "knots_u has 5 values"),
        ({"knots_v": [0, 0, 1, 0.5, 1, 1]}, "nondecreasing"),
        ({"knots_u": [0, 0, 0, 0, 0, 0]}, "empty domain"),
        ({"knots_v": [0, 0, 0, math.nan, 1, 1]}, "finite"),
        ({"weights": np.full((3, 3), -1.0)}, "must be finite and positive"),
        ({"weights": np.ones((3, 2))}, "weights must have shape"),
        ({"control_points": np.zeros((3, 3, 2))}, "control_points must have shape"),
        ({"control_points": np.full((3, 3, 3), math.inf)}, "not finite"),
    ],
)
def test_a_net_that_is_no_surface_is_refused(change, words):
    with pytest.raises(ValueError, match=words):
        NurbsSurface(**{**GOOD, **change})


@pytest.fixture(scope="module")
def laid():
    """The saddle and a noisy 24 x 24 grid laid on it."""
    surface = nurbs_saddle()
    vertices, faces = grid_on_nurbs(surface, 24, 24, noise=0.05, seed=2)
    return surface, vertices, faces


def test_a_nurbs_reference_holds_the_vertices_nearer_the_design(laid):
    surface, vertices, faces = laid
    off = {}
    for name, how in [
        ("vertices", {}),
        ("input", {"closeness": "surface"}),
        ("nurbs", {"surface": surface}),
    ]:
        result, report = quadlevel.planarize_with_report(vertices, faces, tolerance=1e-3, **how)
        assert report.after.max <= 1e-3
        off[name] = surface.closest(result)[1].max()
        if name == "nurbs":
            # The report measures against the reference itself.
            assert report.reference
            assert report.surface_deviation.max == pytest.approx(off[name], rel=1e-9)
            assert "distance to the reference surface" in str(report)
        else:
            assert not report.reference
    assert off["nurbs"] < 0.5 * off["vertices"]
    assert off["nurbs"] < off["input"]


def test_a_reference_scales_with_the_mesh(laid):
    # A power of two scales every coordinate exactly, and the run scales the mesh by its
    # shortest edge: the same run, unless the reference is not scaled with the mesh.
    surface, vertices, faces = laid
    small = quadlevel.planarize(vertices, faces, tolerance=1e-3, surface=surface)
    scale = 1024.0
    large_surface = NurbsSurface(
        3, 3, surface.knots_u, surface.knots_v, scale * surface.control_points, surface.weights
    )
    large = quadlevel.planarize(scale * vertices, faces, tolerance=1e-3, surface=large_surface)
    assert np.allclose(large / scale, small, rtol=0, atol=1e-12 * np.abs(small).max())


def test_a_reference_mesh_from_arrays_and_from_a_file(laid, tmp_path):
    surface, vertices, faces = laid
    # A fine mesh of the design surface stands in for it.
    fine_vertices, fine_faces = grid_on_nurbs(surface, 80, 80, noise=0.0)
    path = tmp_path / "design.obj"
    quadlevel.write_mesh(path, fine_vertices, fine_faces)
    by_arrays = quadlevel.planarize(
        vertices, faces, tolerance=1e-3, surface=(fine_vertices, fine_faces)
    )
    by_file = quadlevel.planarize(vertices, faces, tolerance=1e-3, surface=str(path))
    assert np.array_equal(by_arrays, by_file)
    default = quadlevel.planarize(vertices, faces, tolerance=1e-3)
    assert surface.closest(by_arrays)[1].max() < 0.5 * surface.closest(default)[1].max()
    # The reference mesh's own vertices are on it.
    reference = as_reference((fine_vertices, fine_faces))
    assert np.abs(reference.distances(fine_vertices)).max() < 1e-12


@pytest.mark.parametrize(
    ("how", "error", "words"),
    [
        ({"surface": 42}, TypeError, "surface must be"),
        ({"surface": "no/such/mesh.obj"}, FileNotFoundError, "no such file"),
        (
            {"surface": (np.zeros((0, 3)), [])},
            ValueError,
            "has no vertices",
        ),
        ({"method": "reference", "surface": "SURFACE"}, ValueError, "needs the fast engine"),
    ],
)
def test_a_reference_that_cannot_be_had_is_refused(laid, how, error, words):
    surface, vertices, faces = laid
    how = {k: (surface if v == "SURFACE" else v) for k, v in how.items()}
    with pytest.raises(error, match=words):
        quadlevel.planarize(vertices, faces, **how)


def test_the_command_line_takes_a_reference_mesh_file(tmp_path):
    vertices, faces = noisy_surface(10, 8, seed=4)
    design, design_faces = noisy_surface(10, 8, noise=0.0)
    quadlevel.write_mesh(tmp_path / "in.obj", vertices, faces)
    quadlevel.write_mesh(tmp_path / "design.obj", design, design_faces)
    done = subprocess.run(
        [
            *(sys.executable, "-m", "quadlevel", "in.obj", "-o", "out.obj"),
            *("--surface", "design.obj", "--tolerance", "1e-3", "--report"),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=180,
        stdin=subprocess.DEVNULL,
    )
    assert done.returncode == 0, done.stderr
    assert "reference surface design.obj" in done.stdout
    out, _ = quadlevel.read_mesh(tmp_path / "out.obj")
    expected = quadlevel.planarize(vertices, faces, tolerance=1e-3, surface=(design, design_faces))
    assert np.allclose(out, expected, atol=1e-12)


def test_compas_takes_a_reference_mesh(laid):
    pytest.importorskip("compas")
    from compas.datastructures import Mesh

    from compas_quadlevel import planarize_mesh

    surface, vertices, faces = laid
    fine_vertices, fine_faces = grid_on_nurbs(surface, 60, 60, noise=0.0)
    mesh = Mesh.from_vertices_and_faces(vertices.tolist(), faces)
    design = Mesh.from_vertices_and_faces(fine_vertices.tolist(), fine_faces)
    held = planarize_mesh(mesh, tolerance=1e-3, surface=design)
    plain = planarize_mesh(mesh, tolerance=1e-3)
    xyz = np.array([held.vertex_coordinates(k) for k in held.vertices()])
    plain_xyz = np.array([plain.vertex_coordinates(k) for k in plain.vertices()])
    expected = quadlevel.planarize(
        vertices, faces, tolerance=1e-3, surface=(fine_vertices, fine_faces)
    )
    assert np.allclose(xyz, expected, atol=1e-12)
    assert surface.closest(xyz)[1].max() < surface.closest(plain_xyz)[1].max()


def test_the_picture_shows_the_distance_to_the_reference(laid):
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt

    from quadlevel.plot import planarity_figure

    surface, vertices, faces = laid
    result, report = quadlevel.planarize_with_report(
        vertices, faces, tolerance=1e-3, surface=surface
    )
    largest = surface.closest(result)[1].max() / report.mean_edge_length
    figures = {}
    for shown in (surface, True):
        figures[shown is True] = planarity_figure(vertices, result, faces, surface=shown)
    titles = {key: [ax.get_title() for ax in fig.axes] for key, fig in figures.items()}
    assert f"off the reference surface: largest vertex {largest:.2g} x mean edge" in titles[False]
    assert any(t.startswith("off the input surface") for t in titles[True])
    for fig in figures.values():
        plt.close(fig)


def test_unclamped_knots_as_rhino_lists_them():
    # Uniform knots that do not repeat at the ends (as Rhino's periodic and uniform surfaces
    # have): the end knots that Rhino leaves out change no point of the domain.
    rhino3dm = pytest.importorskip("rhino3dm")
    rng = np.random.default_rng(12)
    count_u, count_v, degree = 7, 6, 3
    rhino = rhino3dm.NurbsSurface.Create(3, True, degree + 1, degree + 1, count_u, count_v)
    for k in range(count_u + degree - 1):
        rhino.KnotsU[k] = float(k)
    for k in range(count_v + degree - 1):
        rhino.KnotsV[k] = 0.5 * k
    for a in range(count_u):
        for b in range(count_v):
            w = float(rng.uniform(0.5, 2.0))
            x, y, z = 2.0 * a, 2.0 * b, float(rng.normal())
            rhino.Points[a, b] = rhino3dm.Point4d(x * w, y * w, z * w, w)
    assert rhino.IsValid
    surface = NurbsSurface.from_rhino3dm(rhino)
    (u0, u1), (v0, v1) = surface.domain
    assert (u0, u1, v0, v1) == (
        rhino.Domain(0).T0,
        rhino.Domain(0).T1,
        rhino.Domain(1).T0,
        rhino.Domain(1).T1,
    )
    u, v = rng.uniform(u0, u1, 40), rng.uniform(v0, v1, 40)
    ours = surface.evaluate(u, v)
    for k in range(40):
        p = rhino.PointAt(u[k], v[k])
        assert np.allclose(ours[k], [p.X, p.Y, p.Z], atol=1e-12)
