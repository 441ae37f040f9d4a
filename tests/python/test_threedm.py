"""Rhino models (.3dm) through rhino3dm: meshes chosen, the rest of the model kept whole."""

from __future__ import annotations

import sys

import numpy as np
import pytest

from quadlevel import cli, planarity
from quadlevel.io import MeshFile, MeshFileError, read_mesh, write_mesh

r = pytest.importorskip("rhino3dm")
threedm = pytest.importorskip("quadlevel.io.threedm")

SIDE = 5  # vertices along each side of a mesh

# rhino3dm 8.6.1 (the last for Python 3.9) cannot set double-precision vertices: there
# a copy is refused (tested below) and the tests that write one do not run.
doubles = pytest.mark.skipif(
    not threedm.writes_doubles(r), reason="this rhino3dm writes single-precision vertices only"
)


def grid_mesh(offset: float, seed: int):
    """A bumpy quad grid with one triangle, normals, texture coordinates, vertex colours
    and a user string of its own."""
    rng = np.random.default_rng(seed)
    mesh = r.Mesh()
    for j in range(SIDE):
        for i in range(SIDE):
            mesh.Vertices.Add(i + offset, j, 0.3 * np.sin(i) * np.cos(j) + 0.05 * rng.random())
    for j in range(SIDE - 1):
        for i in range(SIDE - 1):
            a = j * SIDE + i
            mesh.Faces.AddFace(a, a + 1, a + SIDE + 1, a + SIDE)
    mesh.Faces.AddFace(0, 1, SIDE)
    mesh.Normals.ComputeNormals()
    mapping = r.TextureMapping.CreatePlaneMapping(
        r.Plane.WorldXY(), r.Interval(0, 4), r.Interval(0, 4), r.Interval(0, 1)
    )
    mesh.SetTextureCoordinates(mapping, r.Transform(1.0), False)
    for k in range(SIDE * SIDE):
        mesh.VertexColors.Add(k, 255 - k, 7)
    mesh.SetUserString("panel kind", f"kind {seed}")
    return mesh


@pytest.fixture
def model(tmp_path):
    """Three meshes on two layers (one nested), a NURBS surface, curves, user strings."""
    f = r.File3dm()
    facade = r.Layer()
    facade.Name = "facade"
    facade.SetUserString("phase", "2")
    f.Layers.Add(facade)
    roof = r.Layer()
    roof.Name = "roof"
    roof.ParentLayerId = f.Layers[0].Id
    f.Layers.Add(roof)
    for k, (name, layer) in enumerate([("east", 0), ("west", 0), ("top", 1)]):
        attributes = r.ObjectAttributes()
        attributes.Name = name
        attributes.LayerIndex = layer
        attributes.ObjectColor = (200, 10 * k, 30, 255)
        attributes.SetUserString("supplier", f"s{k}")
        f.Objects.AddMesh(grid_mesh(10.0 * k, k), attributes)
    surface = r.NurbsSurface.Create(3, False, 4, 4, 4, 4)
    for knots in (surface.KnotsU, surface.KnotsV):
        for i, t in enumerate([0, 0, 0, 1, 1, 1]):
            knots[i] = t
    for i in range(4):
        for j in range(4):
            surface.Points[i, j] = r.Point4d(i, j, 0.2 * i * j, 1.0)
    attributes = r.ObjectAttributes()
    attributes.Name = "design surface"
    attributes.SetUserString("source", "architect")
    f.Objects.AddSurface(surface, attributes)
    f.Objects.AddLine(r.Point3d(0, 0, 0), r.Point3d(1, 2, 3))
    f.Objects.AddCircle(r.Circle(r.Point3d(5, 5, 0), 2.0))
    path = tmp_path / "model.3dm"
    assert f.Write(str(path), 8)
    return path


def encoded(thing) -> object:
    return None if thing is None else thing.Encode()


@doubles
def test_cli_round_trip_changes_one_meshs_positions_only(model, tmp_path, capsys):
    out = tmp_path / "out.3dm"
    assert cli.main([str(model), "-o", str(out), "--object", "west", "--quiet"]) == 0
    before, after = r.File3dm.Read(str(model)), r.File3dm.Read(str(out))
    assert len(after.Objects) == len(before.Objects) == 6
    assert [encoded(layer) for layer in after.Layers] == [encoded(layer) for layer in before.Layers]
    for index in range(len(before.Objects)):
        old, new = before.Objects[index], after.Objects[index]
        assert encoded(new.Attributes) == encoded(old.Attributes)
        if old.Attributes.Name != "west":
            assert encoded(new.Geometry) == encoded(old.Geometry), old.Attributes.Name
            continue
        a, b = old.Geometry, new.Geometry
        assert [b.Faces[i] for i in range(b.Faces.Count)] == [
            a.Faces[i] for i in range(a.Faces.Count)
        ]
        assert list(b.TextureCoordinates) == list(a.TextureCoordinates)
        assert list(b.VertexColors) == list(a.VertexColors)
        assert b.GetUserStrings() == a.GetUserStrings()
        assert b.Vertices.UseDoublePrecisionVertices
        moved = [
            b.Vertices.Point3dAt(i).DistanceTo(a.Vertices.Point3dAt(i))
            for i in range(len(a.Vertices))
        ]
        assert max(moved) > 1e-3
    # What the copy holds in double precision is planar to the run's tolerance.
    vertices, faces = read_mesh(out, name="west")
    assert planarity(vertices, faces).max() < 1e-6
    assert planarity(*read_mesh(model, name="west")).max() > 1e-2


@doubles
def test_unchanged_positions_keep_every_object(model, tmp_path):
    mesh = MeshFile.read(model, layer="roof")
    out = tmp_path / "same.3dm"
    mesh.write(out, mesh.vertices, normals="keep")
    before, after = r.File3dm.Read(str(model)), r.File3dm.Read(str(out))
    for index in range(len(before.Objects)):
        old, new = before.Objects[index], after.Objects[index]
        assert encoded(new.Attributes) == encoded(old.Attributes)
        if old.Attributes.Name == "top":
            assert all(
                new.Geometry.Vertices.Point3dAt(i) == old.Geometry.Vertices.Point3dAt(i)
                for i in range(len(old.Geometry.Vertices))
            )
        else:
            assert encoded(new.Geometry) == encoded(old.Geometry)


@doubles
def test_several_meshes_chosen_are_read_and_written_as_one(model, tmp_path):
    mesh = MeshFile.read(model, layer="facade")
    east, east_faces = read_mesh(model, name="east")
    west, _ = read_mesh(model, name="west")
    assert np.array_equal(mesh.vertices, np.vstack([east, west]))
    assert mesh.faces[: len(east_faces)] == east_faces
    assert mesh.faces[len(east_faces)] == [v + len(east) for v in east_faces[0]]
    assert [len(f) for f in east_faces].count(3) == 1  # Rhino's triangle (a, b, c, c)
    new = mesh.vertices.copy()
    new[len(east) :, 2] += 1.0  # only west moves
    out = tmp_path / "moved.3dm"
    mesh.write(out, new)
    assert np.array_equal(read_mesh(out, name="east")[0], east)
    assert np.array_equal(read_mesh(out, name="west")[0], new[len(east) :])


@pytest.mark.parametrize(
    ("choice", "kind", "expected"),
    [
        ({"name": "east"}, "mesh", ["east"]),
        ({"layer": "facade"}, "mesh", ["east", "west"]),
        ({"layer": "facade::roof"}, "mesh", ["top"]),
        ({"layer": "roof", "name": "east"}, "mesh", "no mesh with name 'east', layer 'roof'"),
        ({}, "mesh", "holds 3 meshes; choose by name, layer or id"),
        ({"name": "nope"}, "mesh", "no mesh with name 'nope'"),
        ({}, "surface", ["design surface"]),
        ({"name": "east"}, "surface", "no surface with name 'east'"),
        ({}, "curve", "holds 2 objects"),
    ],
)
def test_select(model, choice, kind, expected):
    f = r.File3dm.Read(str(model))
    if isinstance(expected, list):
        assert [c.name for c in threedm.select(f, kind=kind, **choice)] == expected
        return
    with pytest.raises(MeshFileError, match=expected) as info:
        threedm.select(f, kind=kind, **choice)
    # The error lists every candidate, so the user can choose.
    listed = threedm.objects(f, kind)
    assert all(c.id in str(info.value) for c in listed)


def test_select_by_id_and_surfaces(model):
    f = r.File3dm.Read(str(model))
    top = next(c for c in threedm.objects(f, "mesh") if c.name == "top")
    assert [c.name for c in threedm.select(f, id=top.id.upper())] == ["top"]
    assert top.faces == (SIDE - 1) ** 2 + 1 and top.layer == "facade::roof"
    (surface,) = threedm.select(f, kind="surface")
    (nurbs,) = threedm.surfaces(surface)
    assert nurbs.PointAt(nurbs.Domain(0).T1, nurbs.Domain(1).T1).Z == pytest.approx(0.2 * 9)


@doubles
def test_write_plain_model_and_refuse_ngons(tmp_path, mixed_mesh):
    vertices = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0.1], [0, 1, 0], [2, 0, 0]], float)
    out = tmp_path / "plain.3dm"
    write_mesh(out, vertices + 1e-9, [[0, 1, 2, 3], [1, 4, 2]])
    back, faces = read_mesh(out)
    assert np.array_equal(back, vertices + 1e-9) and faces == [[0, 1, 2, 3], [1, 4, 2]]
    with pytest.raises(ValueError, match="triangles and quads; face 0 has 5 corners"):
        write_mesh(tmp_path / "ngon.3dm", vertices, [[0, 1, 4, 2, 3]])


def test_without_rhino3dm_a_3dm_path_says_what_to_install(model, monkeypatch):
    monkeypatch.setitem(sys.modules, "rhino3dm", None)
    with pytest.raises(MeshFileError, match=r'pip install "quadlevel\[rhino\]"'):
        read_mesh(model)


def test_choosing_objects_of_other_formats_is_refused(tmp_path, mixed_mesh):
    path = tmp_path / "m.obj"
    write_mesh(path, *mixed_mesh)
    with pytest.raises(ValueError, match=r"\(\.3dm\) only"):
        MeshFile.read(path, name="east")


@pytest.mark.parametrize(
    ("input_name", "flags", "status", "message"),
    [
        ("model.3dm", [], 1, "the model holds 3 meshes; choose by name, layer or id"),
        ("model.3dm", ["--layer", "attic"], 1, "no mesh with layer 'attic'; the model holds"),
        ("m.obj", ["--object", "east"], 2, "--object: choose meshes of a Rhino model"),
    ],
)
def test_cli_choice_errors(model, tmp_path, capsys, mixed_mesh, input_name, flags, status, message):
    write_mesh(tmp_path / "m.obj", *mixed_mesh)
    out = tmp_path / "out.3dm"
    try:
        code = cli.main([str(tmp_path / input_name), "-o", str(out), *flags])
    except SystemExit as exc:  # bad usage leaves through argparse
        code = exc.code
    assert code == status
    assert message in capsys.readouterr().err
    assert not out.exists()


def test_without_rhino3dm_writing_a_3dm_names_the_file_and_the_package(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "rhino3dm", None)
    out = tmp_path / "m.3dm"
    with pytest.raises(MeshFileError, match=r"m\.3dm: .*pip install \"quadlevel\[rhino\]\""):
        write_mesh(out, np.eye(3), [[0, 1, 2]])
    assert not out.exists()


def test_a_rhino3dm_of_single_precision_vertices_writes_no_copy(model, tmp_path, monkeypatch):
    monkeypatch.setattr(threedm, "writes_doubles", lambda module: False)
    mesh = MeshFile.read(model, name="top")  # reading works all the same
    out = tmp_path / "out.3dm"
    with pytest.raises(MeshFileError, match=r"out\.3dm: .*cannot write double-precision"):
        mesh.write(out, mesh.vertices + 1.0)
    assert not out.exists()


def test_a_reference_surface_named_in_a_model_is_the_model_object_itself(model):
    from quadlevel.reference import as_reference

    reference = as_reference(f"{model}:design surface")
    assert reference.nurbs is not None and reference.source.endswith(":design surface")
    (surface,) = [
        o.Geometry
        for o in r.File3dm.Read(str(model)).Objects
        if o.Attributes.Name == "design surface"
    ]
    for u, v in [(0.0, 0.0), (0.3, 0.8), (1.0, 0.5)]:
        expected = surface.PointAt(u, v)
        assert np.allclose(reference.nurbs.evaluate(u, v), [expected.X, expected.Y, expected.Z])
    # A mesh object serves too, with its own faces.
    top = as_reference(f"{model}:top")
    vertices, faces = read_mesh(model, name="top")
    assert top.nurbs is None and np.array_equal(top.vertices, vertices)
    assert len(top.offsets) == len(faces) + 1


def test_a_reference_that_names_no_object_says_what_the_model_holds(model):
    from quadlevel.reference import as_reference

    with pytest.raises(MeshFileError, match="no surface or mesh named 'roofline'") as caught:
        as_reference(f"{model}:roofline")
    assert "'design surface'" in str(caught.value) and "'west'" in str(caught.value)
    # Without a name the model's one surface is the reference.
    assert as_reference(str(model)).source.endswith(":design surface")


def test_cli_takes_a_models_surface_as_the_reference(model, tmp_path, capsys):
    from quadlevel.reference import as_reference
    from quadlevel.surfaces import grid_on_nurbs

    nurbs = as_reference(f"{model}:design surface").nurbs
    grid = tmp_path / "grid.obj"
    write_mesh(grid, *grid_on_nurbs(nurbs, 8, 8, noise=0.05, seed=3))
    distances = {}
    for name, flags in (("held", ["--surface", f"{model}:design surface"]), ("plain", [])):
        out = tmp_path / f"{name}.obj"
        assert cli.main([str(grid), "-o", str(out), "--tolerance", "1e-3", "--report", *flags]) == 0
        vertices, faces = read_mesh(out)
        assert planarity(vertices, faces).max() <= 1e-3
        distances[name] = as_reference(f"{model}:design surface").distances(vertices).max()
        text = capsys.readouterr().out
        assert ("design surface" in text) == (name == "held"), text
    assert distances["held"] < 0.5 * distances["plain"], distances
