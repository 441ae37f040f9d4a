"""Keeping the design: the fast engine's closeness modes and fairness against ShapeOp.

Every system runs to the same planarity (largest face planarity 1e-3) on smooth meshes whose
grid lines are not conjugate (a hyperbolic paraboloid on its rulings, a wave gridded at 20
degrees to its axes), on the shared real meshes and on a noisy grid, and is measured alike:

* displacement: the largest vertex move over the input's mean edge;
* surface deviation: the largest and mean distance of the result's vertices to the input
  surface (``quadlevel.report.surface_distances``), over the mean edge;
* bending: the largest second difference along the mesh's polylines (at regular vertices
  and along the boundary, ``Fast::make_fairness_stencils``' three-point stencils), over
  the mean edge;
* time: wall-clock seconds of the call, the fastest and the median of ``--repeat`` runs,
  the configurations of one mesh taking turns (the machine may be shared: the ratios of
  one run are what counts, the fastest run the least disturbed).

ShapeOp (``compas_shapeop``) runs with its plane constraints (weight 1) and closeness
constraints (weight 1e-8, the benchmark's sweep; weights of 1e-6 and above do not reach
1e-3 on the smooth meshes within its budget), and beside that with bending constraints
added across every interior edge. ``compas_shapeop`` 0.1.2 exposes no
Laplacian constraint; its bending constraint (two triangles across an edge, held to a
fraction of their initial bend, here 0: flat) is the smoothing term it has.

    python bench/design_compare.py [--repeat 3] [--out bench/design_results.json]
    python bench/design_compare.py --report-only   # RESULTS.md again from the stored json

The results go to ``design_results.json``; ``report.py`` renders them into RESULTS.md.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
import warnings
from pathlib import Path
from typing import Any

import bench_common
import numpy as np

import quadlevel
from quadlevel.planarity import as_faces
from quadlevel.report import surface_distances
from quadlevel.surfaces import angled_wave, noisy_surface, ruled_hypar

TOLERANCE = 1e-3
RESULTS_MD = Path(__file__).with_name("RESULTS.md")
SHAPEOP_CLOSENESS = 1e-8
SHAPEOP_BENDING = (1e-5,)
SHAPEOP_BUDGET_S = 20.0
SHARED = ("hypar.obj", "inspired_mesh_quads_Smooth.off", "tubemesh.obj", "horse_quad.obj")

CONFIGS = {
    "vertices": {},
    "surface": {"closeness": "surface"},
    "vertices + fairness 1": {"fairness": 1.0},
    "surface + fairness 1": {"closeness": "surface", "fairness": 1.0},
    "surface + slide": {"closeness": "surface", "boundary": "slide"},
}


def meshes() -> dict[str, tuple[np.ndarray, list[list[int]], str]]:
    out: dict[str, tuple[np.ndarray, list[list[int]], str]] = {}
    v, f = ruled_hypar(40)
    out["hypar-rulings-40"] = (v, f, "smooth")
    v, f = angled_wave(60)
    out["wave-20deg-60"] = (v, f, "smooth")
    v, f = noisy_surface(40, 40, seed=3)
    out["noisy-40"] = (v, f, "noisy")
    folder = Path(
        os.environ.get("QUADLEVEL_MESHES", Path(__file__).parents[1] / ".." / "shared" / "meshes")
    )
    for name in SHARED:
        path = folder / name
        if path.is_file():
            v, f = quadlevel.read_mesh(path)
            out[Path(name).stem] = (np.asarray(v), f, "real")
    return out


class Measure:
    def __init__(self, vertices: np.ndarray, faces: list[list[int]]) -> None:
        self.vertices = vertices
        self.table = as_faces(faces, len(vertices))
        edges = np.unique(np.sort(self.table.edges(), axis=1), axis=0)
        self.mean_edge = float(
            np.linalg.norm(vertices[edges[:, 0]] - vertices[edges[:, 1]], axis=1).mean()
        )
        self.stencils = second_differences(faces, len(vertices))

    def __call__(self, positions: np.ndarray) -> dict[str, float]:
        d = surface_distances(self.vertices, self.table, positions)
        a, v, b = self.stencils
        bend = np.linalg.norm(positions[a] - 2 * positions[v] + positions[b], axis=1)
        return {
            "planarity": float(quadlevel.planarity(positions, self.table.as_lists()).max()),
            "move": float(np.linalg.norm(positions - self.vertices, axis=1).max()) / self.mean_edge,
            "surface_max": float(d.max()) / self.mean_edge,
            "surface_mean": float(d.mean()) / self.mean_edge,
            "bending": float(bend.max(initial=0.0)) / self.mean_edge,
        }


def second_differences(faces: list[list[int]], n: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(a, v, b) of every polyline through a regular vertex of four quads (opposite neighbours)
    and along the boundary (the two boundary neighbours of a vertex of two or more faces)."""
    around: list[list[tuple[int, int]]] = [[] for _ in range(n)]
    quads_only = np.ones(n, dtype=bool)
    uses: dict[tuple[int, int], int] = {}
    for f in faces:
        k = len(f)
        for i, v in enumerate(f):
            around[v].append((f[i - 1], f[(i + 1) % k]))
            quads_only[v] &= k == 4
            e = (min(v, f[(i + 1) % k]), max(v, f[(i + 1) % k]))
            uses[e] = uses.get(e, 0) + 1
    boundary: list[list[int]] = [[] for _ in range(n)]
    for (a, b), count in uses.items():
        if count == 1:
            boundary[a].append(b)
            boundary[b].append(a)
    rows = []
    for v in range(n):
        if boundary[v]:
            if len(boundary[v]) == 2 and len(around[v]) >= 2:
                rows.append((boundary[v][0], v, boundary[v][1]))
            continue
        if quads_only[v] and len(around[v]) == 4:
            ring = sorted({u for pair in around[v] for u in pair})
            if len(ring) != 4:
                continue
            adjacent = {frozenset(pair) for pair in around[v]}
            for i, a in enumerate(ring):
                for b in ring[i + 1 :]:
                    if frozenset((a, b)) not in adjacent:
                        rows.append((a, v, b))
    arr = np.array(rows, dtype=np.int64).reshape(-1, 3)
    return arr[:, 0], arr[:, 1], arr[:, 2]


def run_quadlevel(vertices, faces, settings: dict[str, Any]) -> tuple[np.ndarray, float]:
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        positions = quadlevel.planarize(vertices, faces, tolerance=TOLERANCE, **settings)
    return positions, time.perf_counter() - start


def bending_quads(faces: list[list[int]]) -> list[list[int]]:
    """[id2, id0, id1, id3] for every interior edge (id0, id1) of two faces: id2 and id3 the
    corners after id1 in the first face and after id0 in the second (the triangles on each
    side of the edge)."""
    owner: dict[tuple[int, int], list[int]] = {}
    for f in faces:
        k = len(f)
        for i in range(k):
            owner[(f[i], f[(i + 1) % k])] = [f[(i + 2) % k]]
    out = []
    for (a, b), (c,) in owner.items():
        if a < b and (b, a) in owner:
            out.append([c, a, b, owner[(b, a)][0]])
    return out


def run_shapeop(vertices, faces, bending: float, measure: Measure) -> dict[str, Any]:
    from compas_shapeop.shapeop import Solver

    start = time.perf_counter()
    solver = Solver()
    solver.points = vertices.copy()
    for f in faces:
        if len(f) >= 4:
            solver.add_plane_constraint(list(f), 1.0)
    solver.add_closeness_constraints(list(range(len(vertices))), SHAPEOP_CLOSENESS)
    if bending > 0.0:
        for quad in bending_quads(faces):
            solver.add_bending_constraint(quad, bending, 0.0, 0.0)
    solver.init()
    done, chunk = 0, 10
    reached = False
    while time.perf_counter() - start < SHAPEOP_BUDGET_S:
        solver.solve(chunk)
        done += chunk
        chunk = max(10, int(chunk * 1.1))
        if quadlevel.planarity(np.asarray(solver.points), faces).max() <= TOLERANCE:
            reached = True
            break
    return {
        "positions": np.asarray(solver.points).copy(),
        "seconds": time.perf_counter() - start,
        "iterations": done,
        "reached": reached,
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--out", default=str(Path(__file__).with_name("design_results.json")))
    parser.add_argument("--skip-shapeop", action="store_true")
    parser.add_argument("--meshes", nargs="*")
    parser.add_argument("--report-only", action="store_true")
    parser.add_argument("--note", default="the machine was shared with other work")
    args = parser.parse_args(argv)
    from bench_common import rewrite_report
    from scaling import without_note

    if args.report_only:
        rewrite_report(RESULTS_MD.parent)
        return 0
    results: dict[str, Any] = {
        "tolerance": TOLERANCE,
        "meshes": {},
        **bench_common.run_stamp(),
        "command": "bench/design_compare.py "
        + " ".join(without_note(argv if argv is not None else sys.argv[1:])),
        "note": args.note,
    }
    for name, (vertices, faces, kind) in meshes().items():
        if args.meshes and name not in args.meshes:
            continue
        measure = Measure(vertices, faces)
        row: dict[str, Any] = {"kind": kind, "vertices": len(vertices), "faces": len(faces)}
        row["input"] = measure(vertices)
        seconds: dict[str, list[float]] = {config: [] for config in CONFIGS}
        positions: dict[str, np.ndarray] = {}
        for _ in range(args.repeat):  # the configurations take turns
            for config, settings in CONFIGS.items():
                positions[config], spent = run_quadlevel(vertices, faces, settings)
                seconds[config].append(spent)
        for config in CONFIGS:
            row[config] = {
                **measure(positions[config]),
                "seconds": min(seconds[config]),
                "median_seconds": statistics.median(seconds[config]),
            }
            print(name, config, row[config], flush=True)
        if not args.skip_shapeop:
            for bending in (0.0, *SHAPEOP_BENDING):
                label = "shapeop" if bending == 0.0 else f"shapeop + bending {bending:g}"
                try:
                    run = run_shapeop(vertices, faces, bending, measure)
                except Exception as exc:  # a peer that fails is recorded, not fatal
                    row[label] = {"error": f"{type(exc).__name__}: {exc}"}
                    continue
                row[label] = {
                    **measure(run["positions"]),
                    "seconds": run["seconds"],
                    "iterations": run["iterations"],
                    "reached": run["reached"],
                }
                print(name, label, row[label], flush=True)
        results["meshes"][name] = row
    results = bench_common.finish_stamp(results)
    Path(args.out).write_text(json.dumps(results, indent=1) + "\n", encoding="utf-8")
    if Path(args.out).resolve() == (RESULTS_MD.parent / "design_results.json").resolve():
        rewrite_report(RESULTS_MD.parent)
    print(markdown(results))
    return 0


def targets(results: dict[str, Any]) -> list[str]:
    """The targets of surface closeness and fairness, measured."""
    lines = []
    for name, row in results["meshes"].items():
        if row["kind"] == "noisy":
            continue
        base, surface = row["vertices"], row["surface"]
        ratio = surface["surface_max"] / base["surface_max"]
        slower = surface["seconds"] / base["seconds"]
        verdict = "met" if ratio <= 0.5 and slower <= 3.0 else "missed"
        lines.append(
            f'- {name} ({row["kind"]}): `closeness="surface"` leaves '
            f"{ratio:.2f}x the default's largest distance to the input surface "
            f"({surface['surface_max']:.3f} against {base['surface_max']:.3f} mean edges) in "
            f"{slower:.2f}x its time: {verdict} (at most 0.5x in at most 3x)"
        )
    for name, row in results["meshes"].items():
        if row["kind"] != "noisy":
            continue
        for mode, fair in (
            ("vertices", "vertices + fairness 1"),
            ("surface", "surface + fairness 1"),
        ):
            lower = 1.0 - row[fair]["bending"] / row[mode]["bending"]
            verdict = "met" if lower >= 0.2 else "missed"
            lines.append(
                f'- {name}: `fairness=1.0` with `closeness="{mode}"` lowers the largest second '
                f"difference along the grid lines by {100 * lower:.0f} % "
                f"({row[mode]['bending']:.3f} to {row[fair]['bending']:.3f} mean edges): "
                f"{verdict} (at least 20 %)"
            )
    return lines


def section(results: dict[str, Any]) -> list[str]:
    """The section of RESULTS.md below its heading."""
    machine = results.get("machine", "")
    if isinstance(machine, dict):
        machine = f"{machine.get('usable_cpus', '?')} cores, {machine.get('cpu_model', '?')}"
    return [
        f"Run {results.get('date', '')} with `{results.get('command', 'bench/design_compare.py')}` "
        f"({machine}; {results.get('note', '')}); every system to the same largest planarity "
        f"{results['tolerance']:g} on the package's default threads. Measures over the "
        "input's mean edge: the largest vertex move, the largest and mean distance of the "
        "result's vertices to the input surface, 'bending' the largest second difference "
        "along the mesh's polylines (regular vertices and the boundary). Seconds: the "
        "fastest and the median of the repeats, the configurations of a mesh taking turns; "
        "'x default time' against the fastest default run. ShapeOp: plane constraints "
        "(weight 1) and closeness (1e-8, the benchmark's sweep; 1e-6 and above do not reach "
        "1e-3 on the smooth meshes within 20 s), and with ShapeOp's bending constraints "
        "(target bend 0, weight 1e-5) across every interior edge: `compas_shapeop` 0.1.2 "
        "exposes no Laplacian constraint. ShapeOp reaches the planarity by flattening the "
        "smooth meshes, so its surface distances are large.",
        "",
        *targets(results),
        "",
        markdown(results),
    ]


def markdown(results: dict[str, Any]) -> str:
    lines = [
        "| mesh | system | planarity | move / edge | surface max / edge | surface mean / edge "
        "| bending / edge | seconds (fastest, median) | x default time |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for name, row in results["meshes"].items():
        base = row["vertices"]["seconds"]
        for system, m in row.items():
            if not isinstance(m, dict) or system == "input":
                continue
            if "error" in m:
                lines.append(f"| {name} | {system} | {m['error']} | | | | | | |")
                continue
            reached = "" if m.get("reached", True) else " (not reached)"
            spent = f"{m['seconds']:.3f}"
            if "median_seconds" in m:
                spent += f", {m['median_seconds']:.3f}"
            lines.append(
                f"| {name} | {system} | {m['planarity']:.2e}{reached} | {m['move']:.3f} | "
                f"{m['surface_max']:.3f} | {m['surface_mean']:.4f} | {m['bending']:.3f} | "
                f"{spent} | {m['seconds'] / base:.2f} |"
            )
        i = row["input"]
        lines.append(f"| {name} | input | {i['planarity']:.2e} | | | | {i['bending']:.3f} | | |")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
