"""Quadlevel against Blender's own Make Planar Faces at the loose end, side by side.

What every Blender user already has is ``bpy.ops.mesh.face_make_planar`` (one thread, a
fixed number of repeats, no target). A designer's quick look asks for 1e-2; this measures,
on each mesh, the fewest repeats at which Blender's operator brings the largest face planarity
to the level (stepped 1, 2, 4, ... until it gets there, then halved between the last two
counts down to the fewest), the operator's own time there (factor 1, on a mesh
already in Edit Mode with every face selected, the median of a few calls from the same start),
and the time of ``quadlevel.planarize(vertices, faces, tolerance=level)``, the whole call, in
a process of its own. Both start from the same OBJ and are judged by the same measure
(``quadlevel.planarity``) and the same move (largest vertex move over the input's mean edge
length). Blender runs headless (``blender -b --factory-startup``).

    .venv/bin/python bench/blender_race.py                  # the default meshes, 1e-2
    .venv/bin/python bench/blender_race.py --workloads dome-1k --levels 0.01 0.001

The results go to ``blender_race.json``; ``report.py`` renders them into RESULTS.md.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

from bench_common import (  # noqa: E402
    finish_stamp,
    load_workload,
    mean_edge_length,
    planarity,
    rewrite_report,
    run_stamp,
    write_obj,
)
from scaling import WORKLOADS  # noqa: E402

RESULTS_FILE = "blender_race.json"
DEFAULT_WORKLOADS = ("dome-1k", "torus-10k", "mixed-10k", "noisy-10k", "noisy-100k")
MAX_REPEATS = 1024
CALLS = 3

# Runs inside Blender: argv after "--" is IN.obj OUT_DIR REPEATS... ; for each repeat count
# it restores the input coordinates, calls the operator CALLS times from the same start and
# writes the positions after the last call and the per-call seconds.
_BLENDER_SCRIPT = r"""
import json, sys, time
from array import array
import bpy, bmesh

argv = sys.argv[sys.argv.index("--") + 1:]
src, out_dir, calls = argv[0], argv[1], int(argv[2])
repeats = [int(r) for r in argv[3:]]
verts, faces = [], []
with open(src) as fh:
    for line in fh:
        if line.startswith("v "):
            verts.append(tuple(float(x) for x in line.split()[1:4]))
        elif line.startswith("f "):
            faces.append([int(t.split("/")[0]) - 1 for t in line.split()[1:]])
mesh = bpy.data.meshes.new("race")
mesh.from_pydata(verts, [], faces)
mesh.update()
obj = bpy.data.objects.new("race", mesh)
bpy.context.scene.collection.objects.link(obj)
bpy.context.view_layer.objects.active = obj
obj.select_set(True)
bpy.ops.object.mode_set(mode="EDIT")
bpy.ops.mesh.select_all(action="SELECT")
bm = bmesh.from_edit_mesh(mesh)
bm.verts.ensure_lookup_table()
start = [v.co.copy() for v in bm.verts]
result = {}
for r in repeats:
    seconds = []
    for _ in range(calls):
        for v, co in zip(bm.verts, start):
            v.co = co
        bmesh.update_edit_mesh(mesh)
        t = time.perf_counter()
        bpy.ops.mesh.face_make_planar(factor=1.0, repeat=r)
        seconds.append(time.perf_counter() - t)
    bm = bmesh.from_edit_mesh(mesh)
    bm.verts.ensure_lookup_table()
    with open(f"{out_dir}/blender_{r}.f64", "wb") as fh:
        array("d", [c for v in bm.verts for c in v.co]).tofile(fh)
    result[str(r)] = seconds
with open(f"{out_dir}/blender.json", "w") as fh:
    json.dump(result, fh)
"""

# Runs in a process of its own: planarize IN.npy (vertices) with FACES.json to the level.
_QUADLEVEL_SCRIPT = r"""
import json, sys, time
import numpy as np
import quadlevel
v = np.load(sys.argv[1]); faces = json.load(open(sys.argv[2])); level = float(sys.argv[3])
calls = int(sys.argv[4]); out = sys.argv[5]
seconds = []
for _ in range(calls):
    t = time.perf_counter()
    p = quadlevel.planarize(v, faces, tolerance=level)
    seconds.append(time.perf_counter() - t)
np.save(out, p)
print(json.dumps(seconds))
"""


def _judge(v0: np.ndarray, v: np.ndarray, faces: list[list[int]]) -> dict[str, float]:
    mel = mean_edge_length(v0, faces)
    return {
        "planarity": float(np.max(planarity(v, faces))),
        "move": float(np.max(np.linalg.norm(v - v0, axis=1)) / mel),
    }


def race(name: str, levels: list[float], work: Path) -> dict[str, Any]:
    v0, faces = load_workload(WORKLOADS[name])
    obj = work / f"{name}.obj"
    write_obj(obj, v0, faces)
    np.save(work / f"{name}.npy", v0)
    (work / f"{name}.json").write_text(json.dumps(faces))
    blender = shutil.which("blender")
    entry: dict[str, Any] = {
        "faces": len(faces),
        "planarity_before": float(np.max(planarity(v0, faces))),
        "levels": {},
    }
    # Blender: the repeat counts 1, 2, 4, ... until every level is reached or the cap, then
    # for each level the fewest repeats that reach it, halving the gap between the counts.
    blender_runs: dict[int, dict[str, Any]] = {}
    if blender is not None:
        script = work / "race_blender.py"
        script.write_text(_BLENDER_SCRIPT)

        def measure(r: int) -> dict[str, Any]:
            out = work / f"b_{name}_{r}"
            out.mkdir(exist_ok=True)
            subprocess.run(
                [
                    blender,
                    "-b",
                    "--factory-startup",
                    "--python-exit-code",
                    "1",
                    "--python",
                    str(script),
                    "--",
                    str(obj),
                    str(out),
                    str(CALLS),
                    str(r),
                ],
                check=True,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            seconds = json.loads((out / "blender.json").read_text())[str(r)]
            pos = np.fromfile(out / f"blender_{r}.f64", dtype=np.float64).reshape(-1, 3)
            run = {"repeats": r, "seconds": statistics.median(seconds), **_judge(v0, pos, faces)}
            blender_runs[r] = run
            return run

        r = 1
        while r <= MAX_REPEATS:
            run = measure(r)
            if run["planarity"] <= min(levels):
                break
            # A stall: a doubling of the repeats that gains less than 1 % ends the search.
            prev = [blender_runs[k]["planarity"] for k in sorted(blender_runs)][-2:]
            if len(prev) == 2 and prev[-1] > 0.99 * prev[0]:
                break
            r *= 2
        for level in levels:
            reach = [k for k, b in blender_runs.items() if b["planarity"] <= level]
            if not reach:
                continue
            hi = min(reach)
            lo = max((k for k in blender_runs if k < hi), default=0)
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if measure(mid)["planarity"] <= level:
                    hi = mid
                else:
                    lo = mid
    entry["blender"] = [blender_runs[k] for k in sorted(blender_runs)]
    for level in levels:
        out = work / f"q_{name}_{level:g}.npy"
        proc = subprocess.run(
            [
                sys.executable,
                "-c",
                _QUADLEVEL_SCRIPT,
                str(work / f"{name}.npy"),
                str(work / f"{name}.json"),
                str(level),
                str(CALLS),
                str(out),
            ],
            check=True,
            capture_output=True,
            text=True,
        )
        seconds = json.loads(proc.stdout.strip().splitlines()[-1])
        q = {"seconds": statistics.median(seconds), **_judge(v0, np.load(out), faces)}
        # The fewest repeats that reach the level (the list is sorted by repeats).
        reached = [b for b in entry["blender"] if b["planarity"] <= level]
        entry["levels"][f"{level:g}"] = {
            "quadlevel": q,
            "blender": reached[0] if reached else None,
            "blender_best": min((b["planarity"] for b in entry["blender"]), default=None),
        }
    return entry


TARGET_TEXT = "1e-2: Quadlevel's whole call no slower than Blender's Make Planar Faces on {name}"


def targets(data: dict[str, Any] | None, missing: str) -> list[tuple[str, str, str, str]]:
    """The race's target per mesh as (issue, target, measured, verdict): where Blender's
    operator reaches 1e-2, Quadlevel's whole call takes at most its time."""
    results = (data or {}).get("results") or {}
    if not results:
        return [("33", TARGET_TEXT.format(name="each mesh"), missing or "not measured", "n/a")]
    rows = []
    for name, entry in results.items():
        level = entry["levels"].get("0.01")
        if level is None:
            continue
        q, b = level["quadlevel"], level["blender"]
        text = TARGET_TEXT.format(name=name)
        if b is None:
            best = level["blender_best"]
            rows.append(
                ("33", text, f"Blender does not reach it (best {best:.3g})", "n/a")
                if best is not None
                else ("33", text, "Blender not measured", "n/a")
            )
            continue
        ratio = q["seconds"] / b["seconds"]
        rows.append(
            (
                "33",
                text,
                f"{ratio:.3g}x ({q['seconds'] * 1e3:.3g} ms against {b['seconds'] * 1e3:.3g} ms)",
                "met" if ratio <= 1.0 else "missed",
            )
        )
    return rows


def markdown(data: dict[str, Any]) -> list[str]:
    """The section of RESULTS.md below its heading."""
    lines = [
        "Blender's `bpy.ops.mesh.face_make_planar(factor=1, repeat=r)` (Blender "
        "3.4, one thread) on the mesh in Edit Mode with every face selected, r stepped 1, 2, 4, "
        "... until the largest face planarity (`quadlevel.planarity`) is at the level or a "
        "doubling gains less than 1 %, then halved between the last two counts down to the "
        "fewest repeats that reach the level; its time is the operator call's, the median of "
        f"{data.get('calls', CALLS)} calls from the same start. Quadlevel: the whole call "
        "`quadlevel.planarize(V, F, tolerance=level)` in a process of its own, the median of "
        "as many calls, the package's default threads. 'move': the largest vertex move over "
        "the input's mean edge length.",
        "",
        "| mesh | faces | level | Quadlevel time | Quadlevel planarity | Quadlevel move | "
        "Blender repeats | Blender time | Blender planarity | Blender move | time ratio |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, entry in (data.get("results") or {}).items():
        for level, row in entry["levels"].items():
            q, b = row["quadlevel"], row["blender"]
            if b is None:
                best = row["blender_best"]
                bt = ["not reached", "", f"best {best:.3g}" if best is not None else "", "", ""]
            else:
                bt = [
                    str(b["repeats"]),
                    f"{b['seconds'] * 1e3:.3g} ms",
                    f"{b['planarity']:.3g}",
                    f"{b['move']:.3g}",
                    f"{q['seconds'] / b['seconds']:.3g}x",
                ]
            lines.append(
                "| "
                + " | ".join(
                    [
                        name,
                        str(entry["faces"]),
                        level,
                        f"{q['seconds'] * 1e3:.3g} ms",
                        f"{q['planarity']:.3g}",
                        f"{q['move']:.3g}",
                        *bt,
                    ]
                )
                + " |"
            )
    return lines


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workloads", nargs="+", default=list(DEFAULT_WORKLOADS))
    ap.add_argument("--levels", nargs="+", type=float, default=[1e-2])
    ap.add_argument("--out-dir", type=Path, default=BENCH_DIR)
    args = ap.parse_args(argv)
    unknown = [w for w in args.workloads if w not in WORKLOADS]
    if unknown:
        ap.error(f"unknown workloads {unknown}; known: {sorted(WORKLOADS)}")
    if shutil.which("blender") is None:
        print("blender is not on PATH: only Quadlevel is measured", file=sys.stderr)
    stamp = run_stamp()
    results: dict[str, Any] = {}
    with tempfile.TemporaryDirectory(prefix="quadlevel-race-") as tmp:
        for name in args.workloads:
            print(f"[race] {name}", file=sys.stderr, flush=True)
            results[name] = race(name, args.levels, Path(tmp))
    data = {**finish_stamp(stamp), "calls": CALLS, "results": results}
    data["command"] = "bench/blender_race.py " + " ".join(argv or sys.argv[1:])
    (args.out_dir / RESULTS_FILE).write_text(json.dumps(data, indent=1) + "\n")
    rewrite_report(args.out_dir)
    return 0


if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    raise SystemExit(main())
