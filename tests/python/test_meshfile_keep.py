"""Writing new positions into a copy of the mesh file they came from: nothing else is lost."""

from __future__ import annotations

import math
import struct

import numpy as np
import pytest

from quadlevel.meshfile import MeshFile, MeshFileWarning, read_mesh, write_mesh

# A textured, grouped OBJ with CRLF line ends: two quads A and B that share an edge,
# and a quad C apart. Vertex 2 carries a colour after x y z, vertex 5 a comment.
# Normals: vn 1 and 2 per vertex (smooth, shared by A and B), vn 3 per face for C.
OBJ = (
    "# made by hand\r\n"
    "mtllib facade.mtl\r\n"
    "o facade\r\n"
    "\r\n"
    "v 0 0 0.25\r\n"
    "v 1 0 0.5 0.9 0.1 0.1\r\n"
    "v 1 1 -0.125\r\n"
    "v 0 1 0\r\n"
    "v 2 0 0\r\n"
    "v   2 1 0.75   # corner\r\n"
    "v 5 0 0\r\nv 6 0 0\r\nv 6 1 0\r\nv 5 1 0\r\n"
    "vt 0 0\r\nvt 1 0\r\nvt 1 1\r\nvt 0 1\r\n"
    "vn 0 0 1\r\nvn 0.1 0 0.99\r\nvn 0 0 1\r\n"
    "g panels\r\n"
    "usemtl glass\r\n"
    "s 1\r\n"
    "f 1/1/1 2/2/2 3/3/2 4/4/1\r\n"
    "f 2/1/2 5/2/2 6/3/2 \\\r\n 3/4/2\r\n"
    "s off\r\n"
    "usemtl steel\r\n"
    "f -4//-1 -3//-1 -2//-1 -1//-1\r\n"
    "# end\r\n"
)


@pytest.fixture
def obj(tmp_path):
    path = tmp_path / "facade.obj"
    path.write_bytes(OBJ.encode())
    return path


def moved(vertices: np.ndarray, rows) -> np.ndarray:
    out = vertices.copy()
    out[rows] += [[0.1 * (r + 1), -1 / 3, 0.2] for r in range(len(rows))]
    return out


def vector_line(line: bytes) -> list[float]:
    return [float(t) for t in line.split(b"#")[0].split()[1:4]]


def test_obj_keeps_every_line_but_the_coordinates_that_moved(obj, tmp_path):
    mesh = MeshFile.read(obj)
    new = moved(mesh.vertices, [1, 5])  # vertices 2 and 6 as the file counts
    out = tmp_path / "out.obj"
    write_mesh(out, new, mesh.faces, source=obj, normals="keep")
    before, after = obj.read_bytes().split(b"\r\n"), out.read_bytes().split(b"\r\n")
    assert len(after) == len(before)
    changed = [i for i, (a, b) in enumerate(zip(before, after)) if a != b]
    assert changed == [5, 9]  # the two v lines, nothing else; every line end is CRLF
    # The colour after x y z and the comment stay, with the layout around them.
    assert after[5] == b"v 1.1 -0.3333333333333333 0.7 0.9 0.1 0.1"
    assert after[9] == b"v   2.2 0.6666666666666667 0.95   # corner"
    vertices, faces = read_mesh(out)
    assert faces == mesh.faces
    assert vertices.tobytes() == new.tobytes()


def test_obj_without_moves_is_the_same_file(obj, tmp_path):
    mesh = MeshFile.read(obj)
    mesh.write(tmp_path / "same.obj", mesh.vertices)
    assert (tmp_path / "same.obj").read_bytes() == obj.read_bytes()


def test_obj_byte_order_mark_continued_vertex_and_no_last_line_end(tmp_path):
    text = "\ufeffv 0 0 \\\n  0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4"
    path = tmp_path / "in.obj"
    path.write_bytes(text.encode("utf-8"))
    mesh = MeshFile.read(path)
    new = mesh.vertices.copy()
    new[0, 2] = 0.5
    new[3, 0] = -0.25
    mesh.write(tmp_path / "out.obj", new)
    assert (tmp_path / "out.obj").read_bytes() == text.replace("  0\n", "  0.5\n").replace(
        "v 0 1", "v -0.25 1"
    ).encode("utf-8")


# New positions that make the normals easy to tell: A flat in z = 0 (normal +z, area 1),
# B upright in the plane x = 1 (corners 2, 5, 6, 3 give normal -x), C not moved.
FLAT_A_UPRIGHT_B = np.array(
    [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [1, 0, 1], [1, 1, 1],
     [5, 0, 0], [6, 0, 0], [6, 1, 0], [5, 1, 0]],
    dtype=float,
)  # fmt: skip
S = 1 / math.sqrt(2)


@pytest.mark.parametrize(
    ("normals", "expected"),
    [
        # vn 1 is used by A only (corners 1 and 4), vn 2 by A and B, vn 3 by C, which kept
        # its place, so its line stays as it was.
        ("recompute", [[0, 0, 1], [-S, 0, S], b"vn 0 0 1"]),
        ("keep", [b"vn 0 0 1", b"vn 0.1 0 0.99", b"vn 0 0 1"]),
    ],
)
def test_obj_normals_of_moved_faces(obj, tmp_path, normals, expected):
    mesh = MeshFile.read(obj)
    out = tmp_path / "out.obj"
    write_mesh(out, FLAT_A_UPRIGHT_B, mesh.faces, source=mesh, normals=normals)
    lines = out.read_bytes().split(b"\r\n")
    vn = [line for line in lines if line.startswith(b"vn ")]
    assert len(vn) == 3
    for line, want in zip(vn, expected):
        if isinstance(want, bytes):
            assert line == want
        else:
            np.testing.assert_allclose(vector_line(line), want, atol=1e-15)
    assert [line for line in lines if not line.startswith((b"v ", b"vn "))] == [
        line for line in OBJ.encode().split(b"\r\n") if not line.startswith((b"v ", b"vn "))
    ]


def test_obj_drop_removes_normals_and_their_references_with_a_warning(obj, tmp_path):
    mesh = MeshFile.read(obj)
    out = tmp_path / "out.obj"
    with pytest.warns(MeshFileWarning, match=r"out\.obj: dropped the 3 vertex normals"):
        write_mesh(out, FLAT_A_UPRIGHT_B, mesh.faces, source=mesh, normals="drop")
    text = out.read_bytes().decode()
    assert "vn " not in text
    faces = [line for line in text.split("\r\n") if line.startswith(("f ", " "))]
    assert faces == ["f 1/1 2/2 3/3 4/4", "f 2/1 5/2 6/3 \\", " 3/4", "f -4 -3 -2 -1"]
    assert "vt 1 1\r\nvt 0 1\r\ng panels\r\nusemtl glass\r\n" in text
    assert read_mesh(out)[1] == mesh.faces


UP, LEFT, BOTH = [0.0, 0.0, 1.0], [-1.0, 0.0, 0.0], [-S, 0.0, S]


@pytest.mark.parametrize(
    ("refs", "expected"),
    [
        # One normal per vertex, shared by its faces: the area-weighted vertex normal.
        pytest.param([[0, 1, 2, 3], [1, 4, 5, 2]], [UP, BOTH, BOTH, UP, LEFT, LEFT], id="smooth"),
        # One normal per face, shared by its corners: the face's normal.
        pytest.param([[0, 0, 0, 0], [1, 1, 1, 1]], [UP, LEFT], id="flat"),
        # One per corner: vertices 1 and 2 keep a crease between their normals in A and B.
        pytest.param(
            [[0, 1, 2, 3], [4, 5, 6, 7]], [UP, UP, UP, UP, LEFT, LEFT, LEFT, LEFT], id="creased"
        ),
    ],
)
@pytest.mark.parametrize("side", [1.0, -1.0], ids=["outward", "inward"])
def test_recomputed_obj_normals_keep_their_kind_and_side(tmp_path, refs, expected, side):
    faces = [[0, 1, 2, 3], [1, 4, 5, 2]]
    start = FLAT_A_UPRIGHT_B[:6] + np.random.default_rng(3).uniform(-0.05, 0.05, (6, 3))
    # The old normals point roughly to one side (inward: the other way from the faces'
    # order of corners); the recomputed ones stay on that side.
    old = side * (np.array(expected) + 0.1)
    lines = [f"v {x!r} {y!r} {z!r}" for x, y, z in start.tolist()]
    lines += [f"vn {x!r} {y!r} {z!r}" for x, y, z in old.tolist()]
    lines += [
        "f " + " ".join(f"{v + 1}//{r + 1}" for v, r in zip(face, rs))
        for face, rs in zip(faces, refs)
    ]
    path = tmp_path / "in.obj"
    path.write_text("\n".join(lines) + "\n")
    write_mesh(tmp_path / "out.obj", FLAT_A_UPRIGHT_B[:6], faces, source=path)
    written = (tmp_path / "out.obj").read_bytes().splitlines()
    vn = [vector_line(line) for line in written if line.startswith(b"vn ")]
    np.testing.assert_allclose(vn, side * np.array(expected), atol=1e-15)


def test_changed_faces_keep_their_corner_references(obj, tmp_path):
    mesh = MeshFile.read(obj)
    faces = [list(face) for face in mesh.faces]
    faces[0] = faces[0][::-1]  # turned over: each corner keeps its vt and vn
    faces[2] = [6, 7, 8, 0]  # a corner of another vertex: the face loses vt and vn
    out = tmp_path / "out.obj"
    with pytest.warns(MeshFileWarning, match="1 face got corners"):
        write_mesh(out, mesh.vertices, faces, source=mesh)
    lines = out.read_bytes().decode().split("\n")
    assert "f 4/4/1 3/3/2 2/2/2 1/1/1\r" in lines
    assert "f 7 8 9 1\r" in lines
    assert read_mesh(out)[1] == faces


@pytest.mark.parametrize(
    ("vertices", "faces", "message"),
    [
        (np.zeros((9, 3)), [[0, 1, 2, 3], [1, 4, 5, 2], [6, 7, 8, 0]], "has 10 vertices, got 9"),
        (None, [[0, 1, 2, 3]], "has 3 faces, got 1"),
    ],
)
def test_a_source_fits_only_the_same_mesh(obj, tmp_path, vertices, faces, message):
    mesh = MeshFile.read(obj)
    with pytest.raises(ValueError, match=message):
        write_mesh(
            tmp_path / "out.obj",
            mesh.vertices if vertices is None else vertices,
            mesh.faces if faces is None else faces,
            source=mesh,
        )
    assert not (tmp_path / "out.obj").exists()


def test_another_format_holds_positions_and_faces_and_says_what_was_left(obj, tmp_path):
    mesh = MeshFile.read(obj)
    with pytest.warns(MeshFileWarning, match=r"texture coordinates \(vt\), normals \(vn\)"):
        write_mesh(tmp_path / "out.ply", mesh.vertices, mesh.faces, source=mesh)
    vertices, faces = read_mesh(tmp_path / "out.ply")
    assert faces == mesh.faces and vertices.tobytes() == mesh.vertices.tobytes()


def test_off_keeps_comments_layout_and_face_colours(tmp_path):
    text = (
        "OFF\n# a comment\n5 2 0\n"
        "0 0 0\n1.000 0 0\n1 1 0   # the third\n0 1 0\n2 0.5 0\n"
        "4 0 1 2 3  255 0 0\n3 1 4 2 0.2 0.3 0.4 1.0\n"
    )
    path = tmp_path / "in.off"
    path.write_text(text)
    mesh = MeshFile.read(path)
    new = mesh.vertices.copy()
    new[2, 2] = 0.5
    new[4] = [2.25, 0.5, -1e-3]
    mesh.write(tmp_path / "out.off", new)
    assert (tmp_path / "out.off").read_text() == text.replace(
        "1 1 0   # the third", "1 1 0.5   # the third"
    ).replace("2 0.5 0\n", "2.25 0.5 -0.001\n")
    # A changed face gets new indices; its colour stays.
    mesh.write(tmp_path / "turned.off", new, [[3, 2, 1, 0], [1, 4, 2]])
    assert "4 3 2 1 0  255 0 0\n" in (tmp_path / "turned.off").read_text()


# --- PLY ------------------------------------------------------------------------------

PLY_LAYOUTS = ["ascii", "binary_little_endian", "binary_big_endian"]
FACES = [[0, 1, 2, 3], [1, 4, 2]]
COLOURS = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [9, 9, 9], [128, 64, 32]]


def make_ply(layout: str, positions: np.ndarray, normals: np.ndarray | None = None) -> bytes:
    """A PLY with float coordinates, colours, a face quality and an edge element."""
    vertex_props = ["float x", "float y", "float z", "uchar red", "uchar green", "uchar blue"]
    if normals is not None:
        vertex_props += ["float nx", "float ny", "float nz"]
    header = [
        "ply",
        f"format {layout} 1.0",
        "comment colours by hand",
        "obj_info kept",
        f"element vertex {len(positions)}",
        *[f"property {p}" for p in vertex_props],
        "element face 2",
        "property list uchar int vertex_indices",
        "property short quality",
        "element edge 1",
        "property int vertex1",
        "property int vertex2",
        "end_header",
    ]
    head = ("\n".join(header) + "\n").encode()
    if layout == "ascii":
        rows = []
        for i, p in enumerate(positions.tolist()):
            row = [repr(c) for c in p] + [str(c) for c in COLOURS[i]]
            if normals is not None:
                row += [repr(c) for c in normals[i].tolist()]
            rows.append(" ".join(row))
        rows += ["4 0 1 2 3 -7", "3 1 4 2 300", "0 4"]
        return head + ("\n".join(rows) + "\n").encode()
    e = "<" if layout == "binary_little_endian" else ">"
    body = b""
    for i, p in enumerate(positions.tolist()):
        body += struct.pack(e + "fffBBB", *p, *COLOURS[i])
        if normals is not None:
            body += struct.pack(e + "fff", *normals[i].tolist())
    body += struct.pack(e + "B4ih", 4, 0, 1, 2, 3, -7) + struct.pack(e + "B3ih", 3, 1, 4, 2, 300)
    return head + body + struct.pack(e + "ii", 0, 4)


PLY_START = np.array(
    [[0, 0, 0], [1, 0, 0.5], [1, 1, 0.25], [0, 1, 0], [2, 0.5, 0]], dtype=np.float32
).astype(float)


@pytest.mark.parametrize("source_layout", PLY_LAYOUTS)
@pytest.mark.parametrize("output_layout", [None, *PLY_LAYOUTS])
def test_ply_keeps_every_property_element_and_comment(tmp_path, source_layout, output_layout):
    path = tmp_path / "in.ply"
    path.write_bytes(make_ply(source_layout, PLY_START))
    new = PLY_START + [[0.1, 0.2, 1 / 3]] * 5
    write_mesh(tmp_path / "out.ply", new, FACES, source=path, ply_format=output_layout)
    layout = output_layout or source_layout
    # A binary file keeps float coordinates as float; ASCII writes them in full.
    stored = new if layout == "ascii" else new.astype(np.float32).astype(float)
    assert (tmp_path / "out.ply").read_bytes() == make_ply(layout, stored)
    assert MeshFile.read(tmp_path / "out.ply").ply_format == layout


def test_ply_unmoved_data_stays_byte_for_byte(tmp_path):
    path = tmp_path / "in.ply"
    # Odd spacing and number forms survive where nothing moved.
    text = make_ply("ascii", PLY_START).decode().replace("4 0 1 2 3 -7", "4  0 1 2 3   -7")
    text = text.replace("0.0 1.0 0.0 9 9 9", "0.000 1 0e0 9 9 9")
    path.write_text(text)
    new = PLY_START.copy()
    new[0] = [0.5, 0.5, 0.5]
    write_mesh(tmp_path / "out.ply", new, FACES, source=path)
    assert (tmp_path / "out.ply").read_text() == text.replace(
        "0.0 0.0 0.0 255 0 0", "0.5 0.5 0.5 255 0 0"
    )


@pytest.mark.parametrize("layout", PLY_LAYOUTS)
@pytest.mark.parametrize("normals", ["recompute", "keep", "drop"])
def test_ply_normals(tmp_path, layout, normals):
    # A flat in z = 0 and B upright in x = 1 after the move; the old normals point the
    # other way from the faces' order of corners, and the new ones keep that side.
    start = FLAT_A_UPRIGHT_B[:6] + np.random.default_rng(5).uniform(-0.05, 0.05, (6, 3))
    start = start.astype(np.float32).astype(float)
    faces = [[0, 1, 2, 3], [1, 4, 5, 2]]
    old = np.tile([0.0, 0.0, -1.0], (6, 1))  # pointing down: the side is kept
    old[4:] = [1.0, 0.0, 0.0]
    header = (
        f"ply\nformat {layout} 1.0\nelement vertex 6\nproperty float x\nproperty float y\n"
        "property float z\nproperty float nx\nproperty float ny\nproperty float nz\n"
        "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
    ).encode()
    if layout == "ascii":
        body = "".join(
            " ".join(map(repr, p + n)) + "\n" for p, n in zip(start.tolist(), old.tolist())
        )
        body += "4 0 1 2 3\n4 1 4 5 2\n"
        data = header + body.encode()
    else:
        e = "<" if layout == "binary_little_endian" else ">"
        data = header + np.hstack([start, old]).astype(e + "f4").tobytes()
        data += b"".join(struct.pack(f"{e}B4i", 4, *f) for f in faces)
    path = tmp_path / "in.ply"
    path.write_bytes(data)
    out = tmp_path / "out.ply"
    if normals == "drop":
        with pytest.warns(MeshFileWarning, match="dropped the vertex normals"):
            write_mesh(out, FLAT_A_UPRIGHT_B[:6], faces, source=path, normals=normals)
    else:
        write_mesh(out, FLAT_A_UPRIGHT_B[:6], faces, source=path, normals=normals)
    written = out.read_bytes()
    head, _, body = written.partition(b"end_header\n")
    if normals == "drop":
        assert b"nx" not in head
        assert MeshFile.read(out).vertices.tolist() == FLAT_A_UPRIGHT_B[:6].tolist()
        return
    if layout == "ascii":
        table = np.array([line.split() for line in body.decode().splitlines()[:6]], dtype=float)
    else:
        e = "<" if layout == "binary_little_endian" else ">"
        table = np.frombuffer(body[: 6 * 24], dtype=e + "f4").reshape(6, 6).astype(float)
    got = table[:, 3:]
    if normals == "keep":
        np.testing.assert_array_equal(got, old)
    else:
        want = np.array([[0, 0, -1], [S, 0, -S], [S, 0, -S], [0, 0, -1], [1, 0, 0], [1, 0, 0]])
        np.testing.assert_allclose(got, want, atol=1e-7)
    np.testing.assert_array_equal(table[:, :3], FLAT_A_UPRIGHT_B[:6])


def test_ply_integer_coordinates_become_double_when_they_move(tmp_path):
    path = tmp_path / "in.ply"
    path.write_text(
        "ply\nformat ascii 1.0\nelement vertex 4\nproperty int x\nproperty int y\n"
        "property int z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n1 1 1\n0 1 0\n4 0 1 2 3\n"
    )
    new = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0.5], [0, 1, 0]])
    write_mesh(
        tmp_path / "out.ply", new, [[0, 1, 2, 3]], source=path, ply_format="binary_big_endian"
    )
    text = (tmp_path / "out.ply").read_bytes()
    assert b"property int x\nproperty int y\nproperty double z\n" in text
    assert read_mesh(tmp_path / "out.ply")[0].tolist() == new.tolist()


def test_real_obj_keeps_every_line_but_v_lines(meshes, tmp_path):
    # m0.obj has CRLF ends, vt, vn, mtllib and usemtl.
    mesh = MeshFile.read(meshes / "m0.obj")
    new = mesh.vertices + np.random.default_rng(0).uniform(-0.01, 0.01, mesh.vertices.shape)
    mesh.write(tmp_path / "m0.obj", new, normals="keep")
    before = (meshes / "m0.obj").read_bytes().split(b"\r\n")
    after = (tmp_path / "m0.obj").read_bytes().split(b"\r\n")
    assert len(after) == len(before)
    assert [a for a in after if not a.startswith(b"v ")] == [
        b for b in before if not b.startswith(b"v ")
    ]
    assert read_mesh(tmp_path / "m0.obj")[0].tobytes() == new.tobytes()
