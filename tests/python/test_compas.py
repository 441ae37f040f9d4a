"""The COMPAS extension: COMPAS's own ``quadmesh_planarize`` runs Quadlevel, and
``compas_quadlevel.planarize_mesh`` planarizes COMPAS meshes without losing data."""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys

import compas.geometry
import numpy as np
import pytest
from compas.datastructures import Mesh
from compas.plugins import PluginValidator, plugin_manager

import compas_quadlevel
import quadlevel
from quadlevel.surfaces import noisy_surface

URL = "https:/plugins.compas.dev/quadmesh/quadmesh_planarize"  # COMPAS's own spelling
FIRST = "compas_quadlevel.plugins.quadmesh_planarize"
LAST = "compas_quadlevel.plugins.quadmesh_planarize_after_others"
LIBIGL = "compas_libigl.planarize.quadmesh_planarize"
QUICK = {"max_iterations": 20}


@pytest.fixture
def mixed():
    """25 noisy faces: quads, pentagons and triangles (libigl takes only quads)."""
    vertices, faces = noisy_surface(5, 5, mixed=True, noise=0.1)
    assert {len(face) for face in faces} == {3, 4, 5}
    return vertices.tolist(), faces


@pytest.fixture
def priority():
    """Restores the plugin priority after the test."""
    before = compas_quadlevel.plugin_priority()
    yield compas_quadlevel.set_plugin_priority
    compas_quadlevel.set_plugin_priority(before)


def largest(vertices, faces) -> float:
    return float(quadlevel.planarity(np.asarray(vertices), faces).max())


def selected() -> str:
    return PluginValidator(plugin_manager).select_plugin(URL).id


# --- COMPAS's pluggable -------------------------------------------------------------


def test_compas_finds_the_plugin_on_its_own():
    """A fresh interpreter that never imports compas_quadlevel still dispatches to it."""
    code = """if True:
        import json, sys
        import compas.geometry
        from quadlevel.surfaces import noisy_surface
        v, f = noisy_surface(3, 3, mixed=True, noise=0.1)
        out = compas.geometry.quadmesh_planarize((v.tolist(), f), 10, 1e-3, max_iterations=20)
        print(json.dumps({"imported": "compas_quadlevel.plugins" in sys.modules, "out": out}))
    """
    run = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True
    )
    found = json.loads(run.stdout.splitlines()[-1])
    assert found["imported"]
    _, faces = noisy_surface(3, 3, mixed=True, noise=0.1)
    assert largest(found["out"], faces) <= 1e-3


def test_pluggable_planarizes_mixed_polygons_to_maxdev(mixed):
    vertices, faces = mixed
    before_faces = [list(face) for face in faces]
    before_vertices = [list(v) for v in vertices]
    assert largest(vertices, faces) > 0.1

    out = compas.geometry.quadmesh_planarize((vertices, faces), 10, 1e-3, **QUICK)

    assert isinstance(out, list) and len(out) == len(vertices)
    assert all(isinstance(c, float) for xyz in out for c in xyz) and {len(p) for p in out} == {3}
    assert largest(out, faces) <= 1e-3
    # The caller's lists are left alone (libigl's plugin appends to triangles).
    assert faces == before_faces and vertices == before_vertices


@pytest.mark.parametrize(
    ("priority_value", "competitor", "expected"),
    [
        ("first", True, FIRST),
        ("last", True, LIBIGL),
        ("last", False, LAST),
        ("first", False, FIRST),
    ],
)
def test_priority_decides_against_compas_libigl(
    priority, monkeypatch, priority_value, competitor, expected
):
    pytest.importorskip("compas_libigl", reason="compas_libigl is installed by the test extra")
    registry = plugin_manager.registry
    assert LIBIGL in [p.id for p in registry[URL]], "libigl's plugin did not load"
    if not competitor:
        monkeypatch.setitem(registry, URL, [p for p in registry[URL] if p.id != LIBIGL])
    priority(priority_value)
    assert selected() == expected


def test_priority_last_hands_mixed_meshes_to_libigl_which_rejects_them(priority, mixed):
    """The other side of the dispatch proof: the same call reaches a quads-only plugin."""
    pytest.importorskip("compas_libigl", reason="compas_libigl is installed by the test extra")
    vertices, faces = mixed
    priority("last")
    with pytest.raises(ValueError, match="quads"):
        compas.geometry.quadmesh_planarize((vertices, [list(f) for f in faces]), 10, 1e-3)
    priority("first")
    assert largest(compas.geometry.quadmesh_planarize((vertices, faces), 10, 1e-3), faces) <= 1e-3


def test_set_plugin_priority_returns_the_previous_one_and_checks(priority):
    priority("first")
    assert priority("last") == "first"
    assert compas_quadlevel.plugin_priority() == "last"
    assert priority("first") == "last"
    with pytest.raises(ValueError, match="'first' or 'last'"):
        priority("sometimes")
    assert compas_quadlevel.plugin_priority() == "first"


@pytest.mark.parametrize(("value", "expected"), [("last", "last"), ("LAST", "last"), ("", None)])
def test_priority_from_the_environment(value, expected):
    code = "import compas_quadlevel; print(compas_quadlevel.plugin_priority())"
    run = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "COMPAS_QUADLEVEL_PRIORITY": value},
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == (expected or "first")
    if expected is None:  # a value that is neither first nor last says so, and falls back
        assert "neither 'first' nor 'last'" in run.stderr


# --- kmax and maxdev ------------------------------------------------------------------


def test_maxdev_ends_the_run_after_the_first_round_that_meets_it(mixed):
    vertices, faces = mixed
    seen = []
    out = compas_quadlevel.quadmesh_planarize(
        (vertices, faces),
        10,
        1e-3,
        progress=lambda r, rounds, worst: seen.append((r, rounds, worst)),
        **QUICK,
    )
    assert seen[-1][0] < 9, "the target was not met before the last round"
    assert [r for r, _, _ in seen] == list(range(len(seen)))
    assert all(worst > 1e-3 for _, _, worst in seen[:-1]) and seen[-1][2] <= 1e-3
    assert largest(out, faces) == pytest.approx(seen[-1][2], rel=1e-12, abs=0)


@pytest.mark.filterwarnings("ignore::quadlevel.QuadlevelWarning")  # short schedules warn
@pytest.mark.parametrize(
    ("kmax", "settings", "rounds"),
    [
        (3, {}, 3),
        (500, {}, 100),
        (500, {"optimization_rounds": 7}, 7),
        (4, {"optimization_rounds": 7}, 4),
    ],
)
def test_kmax_caps_the_rounds_of_the_schedule(mixed, kmax, settings, rounds):
    vertices, faces = mixed
    seen = []
    compas_quadlevel.quadmesh_planarize(
        (vertices, faces),
        kmax,
        0,  # no target: every round runs
        progress=lambda r, total, worst: seen.append(total),
        max_iterations=1,
        method="reference",  # it runs every round of its schedule
        **settings,
    )
    assert seen == [rounds] * rounds


@pytest.mark.filterwarnings("ignore::quadlevel.QuadlevelWarning")  # short schedules warn
def test_no_rounds_or_met_target_give_the_input_back(mixed):
    vertices, faces = mixed
    calls = []
    assert compas_quadlevel.quadmesh_planarize((vertices, faces), 0, 1e-3) == vertices
    out = compas_quadlevel.quadmesh_planarize(
        (vertices, faces), 10, 1.0, progress=lambda *a: calls.append(a)
    )
    assert out == vertices and calls == []


def test_fixed_vertices_stay_exactly(mixed):
    vertices, faces = mixed
    fixed = [0, 1, 2, 3, 4, 5]
    out = compas_quadlevel.quadmesh_planarize((vertices, faces), 10, 1e-3, fixed=fixed, **QUICK)
    assert [out[i] for i in fixed] == [vertices[i] for i in fixed]
    assert out != vertices


@pytest.mark.parametrize(
    ("args", "error", "match"),
    [
        (("not a mesh",), TypeError, r"M = \(vertices, faces\)"),
        (((1, 2, 3),), TypeError, r"M = \(vertices, faces\)"),
        ((None,), TypeError, r"M = \(vertices, faces\)"),
        ((Mesh.from_polyhedron(6),), TypeError, "to_vertices_and_faces"),
        ((([[0, 0, 0]] * 4, [[0, 1, 2, 7]]),), ValueError, "refers to vertex 7"),
        ((([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], [[0, 1, 2, 3]]), -1), ValueError, "kmax"),
        ((([[0, 0, 0]] * 3, [[0, 1, 2]]), 2.5), TypeError, "kmax"),
        ((([[0, 0, 0]] * 3, [[0, 1, 2]]), True), TypeError, "kmax"),
        ((([[0, 0, 0]] * 3, [[0, 1, 2]]), 5, -1e-3), ValueError, "maxdev"),
        ((([[0, 0, 0]] * 3, [[0, 1, 2]]), 5, math.nan), ValueError, "maxdev"),
        ((([[0, 0, 0]] * 3, [[0, 1, 2]]), 5, "0.1"), TypeError, "maxdev"),
    ],
)
def test_bad_input_is_named(args, error, match):
    with pytest.raises(error, match=match):
        compas.geometry.quadmesh_planarize(*args)


def test_unknown_setting_is_named(mixed):
    with pytest.raises(TypeError, match="unknown option 'rounds'"):
        compas.geometry.quadmesh_planarize(mixed, 5, 1e-3, rounds=3)


# --- planarize_mesh ------------------------------------------------------------------


@pytest.fixture
def attributed_mesh(mixed):
    """A mixed mesh after deletions (keys with gaps), with data on every kind of element."""
    vertices, faces = mixed
    mesh = Mesh.from_vertices_and_faces(vertices, faces)
    mesh.update_default_vertex_attributes(anchor=False, weight=1.0)
    mesh.update_default_face_attributes(panel="glass")
    mesh.update_default_edge_attributes(beam=None)
    mesh.delete_face(0)
    mesh.remove_unused_vertices()
    for vertex in list(mesh.vertices())[:3]:
        mesh.vertex_attribute(vertex, "anchor", True)
    for i, face in enumerate(mesh.faces()):
        mesh.face_attribute(face, "panel", f"P{i}")
    for i, edge in enumerate(mesh.edges()):
        mesh.edge_attribute(edge, "beam", i)
    mesh.attributes["project"] = "roof"
    mesh.name = "roof mesh"
    return mesh


def data_without_coordinates(mesh: Mesh) -> dict:
    data = json.loads(json.dumps(mesh.__data__))
    for attr in data["vertex"].values():
        for name in "xyz":
            attr.pop(name, None)
    return data


def test_planarize_mesh_keeps_keys_and_attributes(attributed_mesh):
    mesh = attributed_mesh
    keys = list(mesh.vertices())
    assert keys != list(range(len(keys))), "the fixture should have gaps in its keys"
    before = json.loads(json.dumps(mesh.__data__))

    out = compas_quadlevel.planarize_mesh(mesh, tolerance=1e-3, optimization_rounds=10, **QUICK)

    assert out is not mesh and type(out) is type(mesh) and out.name == "roof mesh"
    assert json.loads(json.dumps(mesh.__data__)) == before, "the input mesh changed"
    assert data_without_coordinates(out) == data_without_coordinates(mesh)
    assert max(compas_quadlevel.mesh_planarity(out).values()) <= 1e-3
    assert max(compas_quadlevel.mesh_planarity(mesh).values()) > 0.1
    assert list(out.faces()) == list(mesh.faces())


@pytest.mark.filterwarnings("ignore::quadlevel.QuadlevelWarning")  # short schedules warn
@pytest.mark.parametrize("how", ["keys", "attribute"])
def test_planarize_mesh_fixed_by_keys_or_attribute(attributed_mesh, how):
    mesh = attributed_mesh
    anchors = [v for v in mesh.vertices() if mesh.vertex_attribute(v, "anchor")]
    fixed = anchors if how == "keys" else "anchor"
    out = compas_quadlevel.planarize_mesh(mesh, fixed, optimization_rounds=5, **QUICK)
    for v in mesh.vertices():
        same = out.vertex_coordinates(v) == mesh.vertex_coordinates(v)
        assert same == (v in anchors), v


def test_mesh_planarity_by_face_key(attributed_mesh):
    mesh = attributed_mesh
    values = compas_quadlevel.mesh_planarity(mesh)
    assert list(values) == list(mesh.faces())
    for face, value in values.items():
        points = np.array([mesh.vertex_coordinates(v) for v in mesh.face_vertices(face)])
        expected = quadlevel.planarity(points, [list(range(len(points)))])[0]
        assert value == expected


def _bad_coordinate(mesh):
    v = list(mesh.vertices())[4]
    mesh.vertex_attribute(v, "z", math.inf)
    return mesh, {}, ValueError, f"vertex {v} has a non-finite coordinate"


def _collapsed_edge(mesh):
    face = next(f for f in mesh.faces() if len(mesh.face_vertices(f)) == 4)
    u, v = mesh.face_vertices(face)[:2]
    mesh.vertex_attributes(v, "xyz", mesh.vertex_coordinates(u))
    return mesh, {}, ValueError, f"face {face} has an edge of near zero length between vertices"


@pytest.mark.parametrize(
    "case",
    [
        lambda m: (m, {"fixed": [10_000]}, ValueError, "fixed vertex 10000 is not a vertex key"),
        lambda m: (m, {"fixed": [True]}, ValueError, "fixed vertex True is not a vertex key"),
        lambda m: (m, {"fixed": "is_support"}, ValueError, "attribute 'is_support'"),
        lambda m: (m, {"fixed": 3}, TypeError, "vertex keys or the name of a vertex attribute"),
        lambda m: ((m.to_vertices_and_faces()), {}, TypeError, "compas.datastructures.Mesh"),
        lambda m: (Mesh(), {}, ValueError, "no vertices"),
        lambda m: (m, {"tolerance": -1.0}, ValueError, "tolerance"),
        lambda m: (m, {"max_iterations": -1}, ValueError, "max_iterations"),
        _bad_coordinate,
        _collapsed_edge,
    ],
)
def test_planarize_mesh_bad_input_is_named(attributed_mesh, case):
    mesh, kwargs, error, match = case(attributed_mesh)
    with pytest.raises(error, match=match):
        compas_quadlevel.planarize_mesh(mesh, **kwargs)
