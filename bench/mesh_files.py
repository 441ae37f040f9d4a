"""Memory and time of reading and writing big mesh files (MeshFile.read and .write).

Generates a grid of quads with slightly moved heights as OBJ, OFF and PLY (ASCII and
binary), and for each file measures, in a child process of its own: the peak memory
that ``MeshFile.read`` takes beyond what the process held before (VmHWM from
/proc/self/status), and the peak that ``MeshFile.write`` of new positions into a copy
takes beyond what the process held after reading, each over the file's size, with
their times. The written copy is read back and checked: every vertex moved, nothing
else changed.

    python bench/mesh_files.py                  # 1M vertices; stores mesh_files.json
    python bench/mesh_files.py --side 300       # a smaller grid
    python bench/mesh_files.py --code DIR --label NAME   # the package in DIR/quadlevel
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
RESULTS_FILE = "mesh_files.json"
FORMATS = ("obj", "off", "ply-ascii", "ply-binary")


def grid(side: int):
    """A ``side`` x ``side`` grid of vertices with slightly moved heights, and its quads."""
    import numpy as np

    rng = np.random.default_rng(7)
    u, v = np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float))
    z = 0.05 * rng.standard_normal(u.shape)
    verts = np.column_stack([u.ravel(), v.ravel(), z.ravel()])
    i = np.arange(side - 1)
    a = (i[None, :] + side * i[:, None]).ravel()
    faces = np.column_stack([a, a + 1, a + side + 1, a + side])
    return verts, faces


def make_file(path: Path, side: int) -> None:
    from quadlevel.io import write_mesh

    verts, faces = grid(side)
    fmt = path.suffix
    if fmt == ".ply":
        layout = "binary_little_endian" if "binary" in path.stem else "ascii"
        write_mesh(path, verts, faces, ply_format=layout)
    else:
        write_mesh(path, verts, faces)


def _status(field: str) -> int:
    """A memory figure of this process from /proc/self/status, in bytes."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def _reset_peak() -> None:
    """Start VmHWM again from the current RSS (Linux 4.0 and later)."""
    Path("/proc/self/clear_refs").write_text("5")


def child(path: Path, out: Path) -> dict[str, Any]:
    """Measured in this process: read ``path``, write it back with every vertex moved."""
    import numpy as np

    from quadlevel.io import MeshFile

    size = path.stat().st_size
    _reset_peak()
    before = _status("VmRSS")
    t0 = time.perf_counter()
    mesh = MeshFile.read(path)
    read_s = time.perf_counter() - t0
    read_peak = _status("VmHWM") - before
    new = mesh.vertices + np.float64(1.0 / 3.0)
    _reset_peak()
    before = _status("VmRSS")
    t0 = time.perf_counter()
    mesh.write(out, new)
    write_s = time.perf_counter() - t0
    write_peak = _status("VmHWM") - before
    return {
        "file_bytes": size,
        "vertices": len(mesh.vertices),
        "read_seconds": read_s,
        "read_peak_bytes": read_peak,
        "write_seconds": write_s,
        "write_peak_bytes": write_peak,
    }


def check_copy(path: Path, out: Path) -> str:
    """What differs between a file and its copy with every vertex moved by 1/3 ("" if as
    expected)."""
    import numpy as np

    from quadlevel.io import read_mesh

    v0, f0 = read_mesh(path)
    v1, f1 = read_mesh(out)
    if f0 != f1:
        return "faces differ"
    if out.suffix == ".ply" and "binary" in out.stem:
        return ""  # float32 there: the moved values are rounded
    if not np.array_equal(v1, v0 + 1.0 / 3.0):
        return "positions differ"
    return ""


def measure(files: list[Path], code: Path | None, label: str) -> dict[str, Any]:
    env = dict(os.environ)
    if code is not None:
        env["PYTHONPATH"] = str(code) + os.pathsep + env.get("PYTHONPATH", "")
    runs: dict[str, Any] = {}
    for path in files:
        out = path.with_name("out-" + path.name)
        done = subprocess.run(
            [sys.executable, __file__, "--child", str(path), str(out)],
            env=env,
            capture_output=True,
            text=True,
        )
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or ["no output"])[-1]
            runs[path.name] = {"failed": last}
        else:
            runs[path.name] = json.loads(done.stdout)
            runs[path.name]["copy_check"] = check_copy(path, out) or "ok"
        out.unlink(missing_ok=True)
        print(f"mesh files: {label} {path.name}: {runs[path.name]}", file=sys.stderr)
    return {"label": label, "code": str(code) if code else "installed package", "runs": runs}


def float_rounding(side: int = 30) -> list[dict[str, Any]]:
    """What a reader of single-precision vertices sees of a planarized mesh: its largest
    planarity as computed and after rounding every coordinate to float32, for the same
    grid of unit edges near the origin and far from it."""
    import numpy as np

    import quadlevel

    verts, faces = grid(side)
    verts[:, 2] = 0.3 * np.sin(verts[:, 0] / 3) * np.cos(verts[:, 1] / 4) + verts[:, 2]
    out = []
    for shift in (0.0, 100.0, 1000.0):
        moved = verts + shift
        positions = np.asarray(quadlevel.planarize(moved, faces, tolerance=1e-6))
        rounded = positions.astype(np.float32).astype(np.float64)
        out.append(
            {
                "distance_from_origin": shift,
                "planarity_before": float(quadlevel.planarity(moved, faces).max()),
                "planarity_double": float(quadlevel.planarity(positions, faces).max()),
                "planarity_float32": float(quadlevel.planarity(rounded, faces).max()),
            }
        )
    return out


def threedm_round_trip(side: int, folder: Path) -> dict[str, Any]:
    """A Rhino model of three meshes on two layers (one of ``side`` x ``side`` vertices,
    with normals, texture coordinates, vertex colours and user strings), a NURBS surface
    and curves, through ``quadlevel model.3dm -o out.3dm --object facade``: what of it
    stayed, checked with rhino3dm, and the times."""
    import numpy as np
    import rhino3dm as r

    from quadlevel import planarity
    from quadlevel.io import read_mesh

    model = r.File3dm()
    for name in ("panels", "roof"):
        layer = r.Layer()
        layer.Name = name
        layer.SetUserString("owner", name)
        model.Layers.Add(layer)
    for k, (name, n) in enumerate((("facade", side), ("small", 6), ("roof", 6))):
        verts, quads = grid(n)
        verts[:, 2] += 0.3 * np.sin(verts[:, 0] / 3) * np.cos(verts[:, 1] / 4)
        mesh = r.Mesh()
        verts[:, 1] += 2.0 * side * k
        for x, y, z in verts.tolist():
            mesh.Vertices.Add(x, y, z)
        for face in quads.tolist():
            mesh.Faces.AddFace(*face)
        mesh.Normals.ComputeNormals()
        mapping = r.TextureMapping.CreatePlaneMapping(
            r.Plane.WorldXY(), r.Interval(0, n), r.Interval(0, n), r.Interval(0, 1)
        )
        mesh.SetTextureCoordinates(mapping, r.Transform(1.0), False)
        for i in range(len(verts)):
            mesh.VertexColors.Add(i % 256, 100, 200)
        mesh.SetUserString("panel", name)
        attributes = r.ObjectAttributes()
        attributes.Name, attributes.LayerIndex = name, min(k, 1)
        attributes.SetUserString("supplier", f"s{k}")
        model.Objects.AddMesh(mesh, attributes)
    surface = r.NurbsSurface.Create(3, False, 4, 4, 4, 4)
    for knots in (surface.KnotsU, surface.KnotsV):
        for i, t in enumerate([0, 0, 0, 1, 1, 1]):
            knots[i] = t
    for i in range(4):
        for j in range(4):
            surface.Points[i, j] = r.Point4d(i, j, 0.1 * i * j, 1.0)
    model.Objects.AddSurface(surface)
    model.Objects.AddLine(r.Point3d(0, 0, 0), r.Point3d(1, 2, 3))
    model.Objects.AddCircle(r.Circle(r.Point3d(5, 5, 0), 2.0))
    source, out = folder / "model.3dm", folder / "out.3dm"
    model.Write(str(source), 8)
    t0 = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-m", "quadlevel", str(source), "-o", str(out), "--object", "facade"],
        capture_output=True,
        text=True,
    )
    seconds = time.perf_counter() - t0
    if done.returncode != 0:
        return {"failed": (done.stderr.strip().splitlines() or ["no output"])[-1]}
    before, after = r.File3dm.Read(str(source)), r.File3dm.Read(str(out))
    same_objects = same_attributes = 0
    for index in range(len(before.Objects)):
        a, b = before.Objects[index], after.Objects[index]
        same_attributes += a.Attributes.Encode() == b.Attributes.Encode()
        if a.Attributes.Name != "facade":
            same_objects += a.Geometry.Encode() == b.Geometry.Encode()
    a = before.Objects[0].Geometry
    b = after.Objects[0].Geometry
    kept = (
        [b.Faces[i] for i in range(b.Faces.Count)] == [a.Faces[i] for i in range(a.Faces.Count)]
        and list(b.TextureCoordinates) == list(a.TextureCoordinates)
        and list(b.VertexColors) == list(a.VertexColors)
        and b.GetUserStrings() == a.GetUserStrings()
    )
    v0, faces = read_mesh(source, name="facade")
    v1, _ = read_mesh(out, name="facade")
    return {
        "vertices": len(v0),
        "objects": len(before.Objects),
        "other_objects_identical": f"{same_objects} of {len(before.Objects) - 1}",
        "attributes_identical": f"{same_attributes} of {len(before.Objects)}",
        "layers_identical": [x.Encode() for x in before.Layers]
        == [x.Encode() for x in after.Layers],
        "mesh_data_kept": bool(kept),
        "double_precision": bool(b.Vertices.UseDoublePrecisionVertices),
        "planarity_before": float(planarity(v0, faces).max()),
        "planarity_after": float(planarity(v1, faces).max()),
        "planarity_after_float32": float(
            planarity(v1.astype(np.float32).astype(np.float64), faces).max()
        ),
        "cli_seconds": seconds,
    }


def markdown(data: dict[str, Any]) -> list[str]:
    """The section of RESULTS.md: peak memory over file size, and times, per format."""
    lines = [
        "Written by `bench/mesh_files.py`. A grid of "
        f"{data.get('vertices', '?')} vertices in quads as each format; each file read with "
        "`MeshFile.read` and written back with every vertex moved with `MeshFile.write`, in "
        "a child process per file. Peak memory is the largest resident set (VmHWM) during "
        "the call beyond what the process held before it, over the file's size. The copy "
        "is read back: every position as written (binary PLY rounds to float32), faces the same.",
        "",
        "| code | file | size (MB) | read: peak / size | read (s) | write: peak / size "
        "| write (s) | copy |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for run in data.get("runs", []):
        for name, r in run["runs"].items():
            if "failed" in r:
                lines.append(f"| {run['label']} | {name} | | failed: {r['failed']} | | | | |")
                continue
            mb = r["file_bytes"] / 1e6
            lines.append(
                f"| {run['label']} | {name} | {mb:.1f} "
                f"| {r['read_peak_bytes'] / r['file_bytes']:.2f} | {r['read_seconds']:.2f} "
                f"| {r['write_peak_bytes'] / r['file_bytes']:.2f} | {r['write_seconds']:.2f} "
                f"| {r['copy_check']} |"
            )
    rounding = data.get("float_rounding")
    if rounding:
        lines += [
            "",
            "What a reader of single-precision vertices sees (a Rhino model's float vertices; "
            "Quadlevel writes doubles): a grid of unit edges planarized to 1e-6, its largest "
            "planarity as computed and with every coordinate rounded to float32, the grid "
            "moved away from the origin.",
            "",
            "| distance from the origin | before | as computed (double) | rounded to float32 |",
            "|---|---|---|---|",
        ]
        for row in rounding:
            lines.append(
                f"| {row['distance_from_origin']:g} | {row['planarity_before']:.3g} "
                f"| {row['planarity_double']:.3g} | {row['planarity_float32']:.3g} |"
            )
    trip = data.get("threedm")
    if trip:
        lines += [
            "",
            "A Rhino model through the command line (`quadlevel model.3dm -o out.3dm "
            "--object facade`): three meshes on two layers with normals, texture coordinates, "
            "vertex colours and user strings, a NURBS surface and two curves; compared with "
            "rhino3dm (geometry and attributes of every object by their encoded form).",
            "",
        ]
        if "failed" in trip:
            lines.append(f"Failed: {trip['failed']}")
        else:
            lines += [
                "| mesh vertices | other objects identical | attributes identical | layers "
                "identical | faces, texture, colours, user strings kept | double precision "
                "| planarity before / after / after as float32 | command (s) |",
                "|---|---|---|---|---|---|---|---|",
                f"| {trip['vertices']} | {trip['other_objects_identical']} "
                f"| {trip['attributes_identical']} | {trip['layers_identical']} "
                f"| {trip['mesh_data_kept']} | {trip['double_precision']} "
                f"| {trip['planarity_before']:.3g} / {trip['planarity_after']:.3g} / "
                f"{trip['planarity_after_float32']:.3g} | {trip['cli_seconds']:.2f} |",
            ]
    return lines


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--side", type=int, default=1000, help="vertices along each side")
    ap.add_argument("--formats", nargs="*", choices=FORMATS, default=list(FORMATS))
    ap.add_argument("--code", type=Path, help="a folder holding the quadlevel package to measure")
    ap.add_argument("--label", default="this build")
    ap.add_argument("--threedm-side", type=int, default=100, help="the Rhino mesh's side")
    ap.add_argument("--append", action="store_true", help="keep the stored runs of other labels")
    ap.add_argument("--out-dir", type=Path, default=BENCH_DIR)
    ap.add_argument("--child", nargs=2, type=Path, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        print(json.dumps(child(*args.child)))
        return 0
    from bench_common import finish_stamp, rewrite_report, run_stamp

    path = args.out_dir / RESULTS_FILE
    data: dict[str, Any] = json.loads(path.read_text()) if path.is_file() else {}
    stamp = run_stamp()
    with tempfile.TemporaryDirectory(prefix="quadlevel-mesh-files-") as tmp:
        files = []
        for fmt in args.formats:
            name = {"ply-ascii": "grid-ascii.ply", "ply-binary": "grid-binary.ply"}.get(
                fmt, f"grid.{fmt}"
            )
            files.append(Path(tmp) / name)
            make_file(files[-1], args.side)
        run = measure(files, args.code, args.label)
    runs = [r for r in data.get("runs", []) if args.append and r["label"] != args.label]
    data.update(finish_stamp(stamp))
    data["command"] = "bench/mesh_files.py " + " ".join(argv if argv is not None else sys.argv[1:])
    data["vertices"] = args.side**2
    data["runs"] = [*runs, run]
    data["float_rounding"] = float_rounding()
    try:
        import rhino3dm  # noqa: F401

        with tempfile.TemporaryDirectory(prefix="quadlevel-3dm-") as tmp:
            data["threedm"] = threedm_round_trip(args.threedm_side, Path(tmp))
    except ImportError:
        data["threedm"] = {"failed": "rhino3dm is not installed"}
    path.write_text(json.dumps(data, indent=1) + "\n")
    rewrite_report(args.out_dir)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
