"""Reading and writing OBJ, OFF and PLY mesh files."""

from __future__ import annotations

import errno
import os
import signal
import socket
import stat
import struct
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

from quadlevel.meshfile import MeshFile, MeshFileError, read_mesh, write_mesh


def write(path, text: str | bytes):
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


@pytest.mark.parametrize(
    ("suffix", "ply_format"),
    [
        (".obj", "ascii"),
        (".off", "ascii"),
        (".ply", "ascii"),
        (".ply", "binary_little_endian"),
        (".ply", "binary_big_endian"),
        (".OBJ", "ascii"),
    ],
)
def test_round_trip_is_exact(tmp_path, mixed_mesh, suffix, ply_format):
    vertices, faces = mixed_mesh
    path = tmp_path / f"mesh{suffix}"
    write_mesh(path, vertices, faces, ply_format=ply_format)
    back_vertices, back_faces = read_mesh(path)
    assert back_faces == faces
    assert back_vertices.dtype == np.float64
    # Bit for bit, negative zero and the subnormal included.
    assert back_vertices.tobytes() == vertices.tobytes()


@st.composite
def meshes_of_mixed_faces(draw):
    n = draw(st.integers(3, 12))
    coords = draw(arrays(np.float64, (n, 3), elements=st.floats(allow_nan=False, width=64)))
    face = st.lists(st.integers(0, n - 1), min_size=3, max_size=9)
    return coords, draw(st.lists(face, min_size=1, max_size=8))


@settings(
    max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(mesh=meshes_of_mixed_faces())
def test_any_mesh_survives_every_format(tmp_path, mesh):
    vertices, faces = mesh
    for name, ply_format in [
        ("m.obj", "ascii"),
        ("m.off", "ascii"),
        ("m.ply", "ascii"),
        ("m.ply", "binary_big_endian"),
    ]:
        write_mesh(tmp_path / name, vertices, faces, ply_format=ply_format)
        back_vertices, back_faces = read_mesh(tmp_path / name)
        assert back_faces == faces
        assert back_vertices.tobytes() == vertices.tobytes()


def test_round_trip_keeps_face_array_and_nan(tmp_path):
    vertices = np.array([[0, 0, 0], [1, 0, 0], [1, 1, np.nan], [0, 1, 0], [2, 0, np.inf]])
    faces = np.array([[0, 1, 2, 3], [1, 4, 2, 0]])
    for suffix in (".obj", ".off", ".ply"):
        write_mesh(tmp_path / f"m{suffix}", vertices, faces)
        back_vertices, back_faces = read_mesh(tmp_path / f"m{suffix}")
        assert back_faces == faces.tolist()
        np.testing.assert_array_equal(back_vertices, vertices)


def test_obj_entry_forms_negative_indices_and_ignored_statements(tmp_path):
    text = (
        "# comment\r\n"
        "mtllib box.mtl\r\n"
        "o thing\r\n"
        "v 0 0 0\r\nv 1 0 0 1.0\r\nv 1 1 0 0.5 0.5 0.5\r\nv 0 1 0\r\n"
        "vt 0 0\r\nvn 0 0 1\r\n"
        "g part\r\nusemtl red\r\ns off\r\n"
        "f 1 2/1 3/1/1 4//1\r\n"
        "v 2 0 0\r\n"
        "f -4 -1 -3  # relative to the five vertices read so far\r\n"
        "f 5 \\\r\n 3 2\r\n"
        "l 1 2\r\n"
    )
    vertices, faces = read_mesh(write(tmp_path / "m.obj", text))
    assert faces == [[0, 1, 2, 3], [1, 4, 2], [4, 2, 1]]
    assert vertices.tolist() == [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0, 0]]


def test_off_faces_spread_over_lines_with_comments_and_colours(tmp_path):
    text = (
        "OFF 5 3 0  # counts on the header line\n"
        "0 0 0\n1 0 0\n"
        "# a comment between vertices\n"
        "1 1 0\n0 1 0 2 0.5 0\n"
        "4 0 \n1 \n2 \n3 \n\n"
        "3 1 4 2 255 0 0\n"
        "3\n2\n4 3 0.2 0.3 0.4 1.0\n"
    )
    vertices, faces = read_mesh(write(tmp_path / "m.off", text))
    assert faces == [[0, 1, 2, 3], [1, 4, 2], [2, 4, 3]]
    assert vertices[4].tolist() == [2, 0.5, 0]


def test_off_without_edge_count_on_the_counts_line(tmp_path):
    vertices, faces = read_mesh(
        write(tmp_path / "m.off", "OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n")
    )
    assert faces == [[0, 1, 2]]
    assert vertices.shape == (3, 3)


def ply_header(fmt: str, vertex_props: list[str], face_prop: str, nv: int, nf: int, extra=""):
    lines = ["ply", f"format {fmt} 1.0", "comment made by hand", f"element vertex {nv}"]
    lines += [f"property {p}" for p in vertex_props]
    lines += [f"element face {nf}", f"property {face_prop}", *extra.splitlines(), "end_header"]
    return ("\n".join(lines) + "\n").encode()


@pytest.mark.parametrize("endian", ["<", ">"])
def test_binary_ply_with_other_types_and_extra_properties(tmp_path, endian):
    fmt = "binary_little_endian" if endian == "<" else "binary_big_endian"
    points = np.array([[0, 0, 0], [1, 0, 0.5], [1, 1, 0.25], [0, 1, 0], [2, 0.5, 0]], np.float32)
    faces = [[0, 1, 2, 3], [1, 4, 2]]
    body = b"".join(struct.pack(endian + "Bfffh", 7, *p, -3) for p in points.tolist()) + b"".join(
        struct.pack(f"{endian}B{len(f)}I", len(f), *f) + struct.pack(endian + "d", 1.5)
        for f in faces
    )
    extra = "property double quality\nelement edge 1\nproperty int vertex1\nproperty int vertex2"
    data = ply_header(
        fmt,
        ["uchar red", "float x", "float y", "float z", "short flag"],
        "list uint8 uint32 vertex_index",
        5,
        2,
        extra,
    )
    data += body + struct.pack(endian + "ii", 0, 1)
    vertices, read_faces = read_mesh(write(tmp_path / "m.ply", data))
    assert read_faces == faces
    assert vertices.tobytes() == points.astype(np.float64).tobytes()


def test_binary_ply_uniform_faces_and_int_coordinates(tmp_path):
    data = ply_header(
        "binary_little_endian", ["int x", "int y", "int z"], "list int short vertex_indices", 4, 2
    )
    data += np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 9]], "<i4").tobytes()
    data += struct.pack("<i3h", 3, 0, 1, 2) + struct.pack("<i3h", 3, 0, 2, 3)
    vertices, faces = read_mesh(write(tmp_path / "m.ply", data))
    assert faces == [[0, 1, 2], [0, 2, 3]]
    assert vertices[3].tolist() == [0, 1, 9]


def test_ascii_ply_with_extra_element_and_crlf(tmp_path):
    text = (
        "ply\r\nformat ascii 1.0\r\nelement vertex 4\r\nproperty float x\r\nproperty float y\r\n"
        "property float z\r\nproperty uchar red\r\nelement face 1\r\n"
        "property list uchar int vertex_indices\r\nelement edge 1\r\nproperty int a\r\n"
        "property int b\r\nend_header\r\n0 0 0 1\r\n1 0 0 2\r\n1 1 0 3\r\n0 1 0 4\r\n"
        "4 3 2 1 0\r\n0 1\r\n"
    )
    vertices, faces = read_mesh(write(tmp_path / "m.ply", text))
    assert faces == [[3, 2, 1, 0]]
    assert vertices[:, 0].tolist() == [0, 1, 1, 0]


GOOD_OBJ = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
GOOD_OFF = "OFF\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n"
GOOD_PLY_HEADER = ply_header(
    "binary_little_endian", ["float x", "float y", "float z"], "list uchar int vertex_indices", 3, 1
)


@pytest.mark.parametrize(
    ("name", "content", "text"),
    [
        ("empty.obj", "", "file is empty"),
        ("blank.off", "  \n\n", "file is empty"),
        ("comments.obj", "# nothing here\n", "no vertices"),
        ("garbage.obj", bytes(range(256)) * 4, "unknown OBJ statement"),
        ("garbage.off", bytes(range(256)) * 4, "not an OFF file"),
        ("garbage.ply", bytes(range(1, 256)) * 4, "not a PLY file"),
        (
            "late.obj",
            "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2 4\n",
            r"line 5: face 2 refers to vertex 4, but the file has only 3 vertices \(1 to 3\)",
        ),
        ("zero.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "line 4: face index 0"),
        ("before.obj", "v 0 0 0\nv 1 0 0\nf -3 -2 -1\n", "line 3: relative face index -3"),
        ("coord.obj", "v 0 0 zero\n", "line 1: bad vertex coordinate 'zero'"),
        # int() and float() read "1_0" as 10; no mesh file means that.
        ("underscore.obj", GOOD_OBJ + "f 1_0 2 3\n", "line 5: bad face entry '1_0'"),
        ("slash.obj", GOOD_OBJ + "f 1/x/ 2 3\n", r"line 5: bad face entry '1/x/'"),
        ("slashes.obj", GOOD_OBJ + "f 1/1/1/1 2 3\n", r"line 5: bad face entry '1/1/1/1'"),
        ("coord_.obj", "v 1_0 0 0\n", "line 1: bad vertex coordinate '1_0'"),
        ("underscore.off", GOOD_OFF.replace("4 0 1 2 3", "4 0 1 2 0_3"), "line 7: bad face index"),
        ("coord_.off", GOOD_OFF.replace("1 1 0", "1 1_0 0"), "line 5: bad vertex coordinate"),
        ("two.obj", "v 0 0 0\nv 1 0 0\nf 1 2\n", "at least 3 corners"),
        (
            "late.off",
            GOOD_OFF.replace("4 0 1 2 3", "4 0 1 2 4"),
            r"line 7: face 0 refers to vertex 4, but the file has only 4 vertices \(0 to 3\)",
        ),
        ("short.off", GOOD_OFF[:-12], "file ends early"),
        ("inside.off", GOOD_OFF[:-4], "file ends early inside face 0"),
        ("tail.off", GOOD_OFF + "3 0 1 2\n", "line 8: unexpected data after the last face"),
        ("coff.off", "COFF\n" + GOOD_OFF[4:], "variant 'COFF'"),
        ("short.ply", GOOD_PLY_HEADER + b"\0" * 30, "file ends early inside element 'vertex'"),
        ("faces.ply", GOOD_PLY_HEADER + b"\0" * 36 + b"\x03\0\0\0\0", "inside element 'face'"),
        (
            "index.ply",
            GOOD_PLY_HEADER + b"\0" * 36 + struct.pack("<B3i", 3, 0, 1, 3),
            "face 0 refers to vertex 3",
        ),
        ("noend.ply", b"ply\nformat ascii 1.0\nelement vertex 1\n", "no 'end_header'"),
        (
            "noxyz.ply",
            b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n0\n",
            "no 'y' property",
        ),
        (
            "type.ply",
            b"ply\nformat ascii 1.0\nelement vertex 1\nproperty quad x\nend_header\n",
            "bad property line",
        ),
        ("mesh.stl", "solid\n", "unknown mesh format"),
        ("points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2\n", "holds 3 vertices but no faces"),
        ("points.off", "OFF\n3 0 0\n0 0 0\n1 0 0\n0 1 0\n", "holds 3 vertices but no faces"),
        (
            "points.ply",
            b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
            b"property float z\nend_header\n0 0 0\n",
            "holds 1 vertex but no faces",
        ),
    ],
)
def test_bad_files_raise_one_line_mesh_file_error(tmp_path, name, content, text):
    path = write(tmp_path / name, content)
    with pytest.raises(MeshFileError, match=text) as info:
        read_mesh(path)
    message = str(info.value)
    assert message.startswith(str(path))
    assert "\n" not in message
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize("name", ["nothing.obj", "nothing.txt", "nothing"])
def test_missing_file_is_a_file_not_found_error(tmp_path, name):
    with pytest.raises(FileNotFoundError, match="no such file") as info:
        read_mesh(tmp_path / name)
    assert isinstance(info.value, MeshFileError)
    assert info.value.errno == errno.ENOENT
    assert str(info.value) == f"{tmp_path / name}: no such file"


@pytest.mark.parametrize("name", ["dir.obj", "dir"])
def test_folder_is_named_as_a_folder(tmp_path, name):
    (tmp_path / name).mkdir()
    with pytest.raises(MeshFileError, match="is a folder, not a mesh file"):
        read_mesh(tmp_path / name)
    out = tmp_path / ("out" + os.path.splitext(name)[1])
    out.mkdir()
    with pytest.raises(MeshFileError, match=rf"{out.name}: is a folder; the output needs a file"):
        write_mesh(out, [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
    assert out.is_dir()


def test_failed_write_keeps_old_file_and_leaves_no_temporary(tmp_path, mixed_mesh, monkeypatch):
    vertices, faces = mixed_mesh
    target = write(tmp_path / "out.obj", "old contents\n")

    # Bad faces are refused before anything is written.
    with pytest.raises(ValueError, match="refers to vertex 99"):
        write_mesh(target, vertices, [[0, 1, 99]])

    # A disk error during the write (simulated at fsync) leaves the old file whole.
    def broken_fsync(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", broken_fsync)
    with pytest.raises(MeshFileError, match="No space left on device"):
        write_mesh(target, vertices, faces)
    assert target.read_text() == "old contents\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.obj"]


def test_write_into_missing_folder_fails_cleanly(tmp_path, mixed_mesh):
    with pytest.raises(MeshFileError, match="cannot write"):
        write_mesh(tmp_path / "missing" / "out.off", *mixed_mesh)
    assert list(tmp_path.iterdir()) == []


def test_written_file_gets_usual_permissions(tmp_path, mixed_mesh):
    old = os.umask(0o022)
    try:
        write_mesh(tmp_path / "new.ply", *mixed_mesh)
        existing = write(tmp_path / "old.obj", "x")
        existing.chmod(0o600)
        write_mesh(existing, *mixed_mesh)
    finally:
        os.umask(old)
    assert (tmp_path / "new.ply").stat().st_mode & 0o777 == 0o644
    assert existing.stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize(
    ("name", "nv", "nf"),
    [
        ("hypar.obj", 81, 64),
        ("m0.obj", 602, 600),
        ("inspired_mesh_quads_Smooth.off", 1963, 1838),
        ("inspired_mesh_quads_Conjugate.off", 1749, 1633),
        ("horse_quad.obj", 2400, 2398),
    ],
)
def test_real_meshes_read_with_published_counts(meshes, name, nv, nf):
    vertices, faces = read_mesh(meshes / name)
    assert vertices.shape == (nv, 3)
    assert len(faces) == nf
    assert all(len(f) == 4 for f in faces)
    assert np.isfinite(vertices).all()


@pytest.mark.parametrize(
    ("name", "content"),
    [
        ("cr.obj", b"# old Mac\rv 0 0 0\rv 1 0 0\rv 1 1 0.5\rv 0 1 0\rf 1 2 3 4\r"),
        ("cr.off", b"OFF\r4 1 0\r0 0 0\r1 0 0\r1 1 0.5\r0 1 0\r4 0 1 2 3\r"),
        (
            "cr.ply",
            b"ply\rformat ascii 1.0\relement vertex 4\rproperty double x\rproperty double y\r"
            b"property double z\relement face 1\rproperty list uchar int vertex_indices\r"
            b"end_header\r0 0 0\r1 0 0\r1 1 0.5\r0 1 0\r4 0 1 2 3\r",
        ),
    ],
)
def test_lines_ended_by_a_lone_cr_are_read_and_kept(tmp_path, name, content):
    path = write(tmp_path / name, content)
    mesh = MeshFile.read(path)
    assert mesh.faces == [[0, 1, 2, 3]]
    assert mesh.vertices.tolist() == [[0, 0, 0], [1, 0, 0], [1, 1, 0.5], [0, 1, 0]]
    moved = mesh.vertices.copy()
    moved[2, 2] = 0.25
    mesh.write(tmp_path / ("out" + path.suffix), moved)
    assert (tmp_path / ("out" + path.suffix)).read_bytes() == content.replace(b"0.5", b"0.25")


@pytest.mark.parametrize(
    ("name", "content"),
    [
        (
            "mixed.obj",
            b"v 0 0 0\nv 1 0 0.1\nv 1 1 0\rv 0 1 0.2\r\nv 2 0 0\nv 2 1 0.1\nv 5 5 5\n"
            b"f 1 2 3 4\nf 2 5 6 3\n",
        ),
        (
            "mixed.off",
            b"OFF\n7 2 0\n0 0 0\n1 0 0.1\n1 1 0\r0 1 0.2\r\n2 0 0\n2 1 0.1\n5 5 5\n"
            b"4 0 1 2 3\n4 1 4 5 2\n",
        ),
    ],
)
def test_a_lone_cr_among_lf_lines_ends_a_line(tmp_path, name, content):
    # A lone CR inside an LF file once joined two lines, so that a vertex's coordinates took
    # the next vertex as trailing values and the faces were wired to the wrong vertices.
    path = write(tmp_path / name, content)
    mesh = MeshFile.read(path)
    assert len(mesh.vertices) == 7
    assert mesh.vertices[3].tolist() == [0, 1, 0.2] and mesh.vertices[6].tolist() == [5, 5, 5]
    assert mesh.faces == [[0, 1, 2, 3], [1, 4, 5, 2]]
    moved = mesh.vertices.copy()
    moved[3, 2] = 0.25
    mesh.write(tmp_path / ("out" + path.suffix), moved)
    # Every line keeps its own ending.
    assert (tmp_path / ("out" + path.suffix)).read_bytes() == content.replace(b"0.2\r", b"0.25\r")


@pytest.mark.parametrize(
    ("line", "accepted"),
    [(b"v 1 1 0 garbage", False), (b"v 1 1 0 0.5", True), (b"v 1 1 0 1 0.5 0.25", True)],
)
def test_text_after_a_vertex_is_refused_and_numbers_are_kept(tmp_path, line, accepted):
    path = write(tmp_path / "m.obj", b"v 0 0 0\nv 1 0 0\n" + line + b"\nv 0 1 0\nf 1 2 3 4\n")
    if accepted:
        assert MeshFile.read(path).vertices[2].tolist() == [1, 1, 0]
    else:
        with pytest.raises(
            MeshFileError, match=r"m\.obj: line 3: unexpected 'garbage' after a vertex"
        ):
            MeshFile.read(path)


def _node(folder, kind: str):
    """A FIFO, socket or character device in ``folder``; skips where it cannot be made."""
    path = folder / f"{kind}.obj"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            server.bind(str(path))
        finally:
            server.close()
    else:
        try:  # the same device numbers as /dev/null
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("making a device node needs root")
    return path


_NODE_TEST = {"fifo": stat.S_ISFIFO, "socket": stat.S_ISSOCK, "device": stat.S_ISCHR}
_NODE_WORDS = {"fifo": "a FIFO", "socket": "a socket", "device": "a character device"}


@pytest.mark.parametrize("through_link", [True, False], ids=["link", "direct"])
@pytest.mark.parametrize("kind", list(_NODE_TEST))
def test_a_node_that_is_not_a_regular_file_is_never_replaced(
    tmp_path, mixed_mesh, kind, through_link
):
    node = _node(tmp_path, kind)
    target = node
    if through_link:
        target = tmp_path / "out.obj"
        target.symlink_to(node)
    with pytest.raises(MeshFileError, match=rf"{_NODE_WORDS[kind]}.*, not a regular file"):
        write_mesh(target, *mixed_mesh)
    assert _NODE_TEST[kind](os.lstat(node).st_mode), "the node was replaced"
    if through_link:
        assert target.is_symlink() and os.readlink(target) == str(node)
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_a_link_to_a_regular_file_replaces_that_file(tmp_path, mixed_mesh):
    (tmp_path / "real").mkdir()
    real = write(tmp_path / "real" / "mesh.obj", "old\n")
    link = tmp_path / "out.obj"
    link.symlink_to(real)
    write_mesh(link, *mixed_mesh)
    assert link.is_symlink()
    assert read_mesh(real)[1] == mixed_mesh[1]


def test_a_write_leaves_the_process_umask_alone(tmp_path, mixed_mesh, monkeypatch):
    # Another thread creating a file meanwhile would get the umask of the moment.
    calls = []
    real_umask = os.umask
    monkeypatch.setattr(os, "umask", lambda mask: calls.append(mask) or real_umask(mask))
    write_mesh(tmp_path / "new.obj", *mixed_mesh)
    write_mesh(tmp_path / "new.obj", *mixed_mesh)
    assert calls == []


_SLOW_WRITE = """
import os, sys, time
import quadlevel
def stall(fd):  # the file is written but not yet renamed: the moment to be stopped
    print("writing", flush=True)
    time.sleep(60)
os.fsync = stall
quadlevel.write_mesh(sys.argv[1], [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_ending_signal_while_writing_leaves_no_temporary_file(tmp_path, sig):
    target = write(tmp_path / "mesh.obj", "old\n")
    with subprocess.Popen(
        [sys.executable, "-c", _SLOW_WRITE, str(target)],
        stdout=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL),
    ) as child:
        try:
            assert child.stdout.readline() == "writing\n"
            assert len(list(tmp_path.iterdir())) == 2  # the target and the temporary file
            child.send_signal(sig)
            assert child.wait(timeout=30) == -sig
        finally:
            child.kill()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mesh.obj"]
    assert target.read_text() == "old\n"


@pytest.mark.parametrize("length", [200, 241, 250, 255])
@pytest.mark.parametrize("char", ["a", "\u00e9"], ids=["ascii", "two-byte"])
def test_every_name_the_file_system_takes_can_be_written(tmp_path, length, char):
    # The temporary file beside the target adds characters to its name; a name near the
    # file system's limit must still be written, and nothing else is left in the folder.
    stem = char * ((length - 4) // len(char.encode()))
    target = tmp_path / (stem + ".obj")
    assert len(os.fsencode(target.name)) <= 255
    mesh = MeshFile.read(
        write(tmp_path / "in.obj", b"v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n")
    )
    mesh.write(target, mesh.vertices)
    assert target.read_bytes() == (tmp_path / "in.obj").read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["in.obj", target.name])
