"""Whole fast runs of two builds of the package side by side: the solve phase and the run.

Each run is a process of its own (``--one``), importing the package from the site directory
given (``--old-site``) or the installed one, so that two builds of the native module can be
compared on one machine in one session. Repeats are interleaved, build by build and thread
count by thread count, so that a change of the machine's load touches both alike; the
median of each cell is reported with the load average before and after.

    .venv/bin/python bench/parallel_solves.py --old-site DIR --meshes noisy100 noisy316 \\
        --threads 1 2 4 8 --repeats 3 [--tolerance 1e-6] [--schedule '{"reuse_iterations": 8}']

Meshes: ``noisyN`` (``noisy_surface(N, N, seed=3)``), ``mixedN`` (the same with
``mixed=True``), ``millionN`` (seed 4), or the path of a mesh file.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent


def load(mesh: str) -> tuple[Any, list]:
    from quadlevel.surfaces import noisy_surface

    for prefix, seed, mixed in (("noisy", 3, False), ("mixed", 3, True), ("million", 4, False)):
        if mesh.startswith(prefix) and mesh[len(prefix) :].isdigit():
            n = int(mesh[len(prefix) :])
            return noisy_surface(n, n, seed=seed, mixed=mixed)
    sys.path.insert(0, str(HERE))
    from bench_common import read_mesh

    return read_mesh(mesh)


def one(mesh: str, threads: int, tolerance: float, schedule: dict) -> dict:
    """One fast run in this process: its wall time, profile and result."""
    import numpy as np

    import quadlevel
    from quadlevel import _cpp_qlvl
    from quadlevel.planarity import as_faces

    vertices, faces = load(mesh)
    vertices = np.asarray(vertices, dtype=float)
    options: dict[str, Any] = {"tolerance": tolerance}
    if schedule:
        options["schedule"] = schedule
    start = time.perf_counter()
    positions, info = _cpp_qlvl.run(
        "fast",
        vertices,
        *quadlevel._api._csr(as_faces(faces, len(vertices))),
        None,
        quadlevel.make_settings(),
        threads=threads,
        options=options,
    )
    wall = time.perf_counter() - start
    moved = np.linalg.norm(np.asarray(positions) - vertices, axis=1)
    return {
        "module": _cpp_qlvl.__file__,
        "wall_s": wall,
        "iterations": int(info["iterations"]),
        "final_planarity": float(info["final_planarity"]),
        "tolerance_reached": bool(info["tolerance_reached"]),
        "max_displacement": float(moved.max()),
        "mean_displacement": float(moved.mean()),
        "profile": dict(info["profile"]),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--one", nargs=2, metavar=("MESH", "THREADS"))
    parser.add_argument("--old-site", help="site directory of the build to compare against")
    parser.add_argument("--meshes", nargs="+", default=["noisy100", "noisy316"])
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 2, 4, 8])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--tolerance", type=float, default=1e-6)
    parser.add_argument("--schedule", default="", help="schedule overrides of the new build")
    parser.add_argument("--output", help="JSON file for the results")
    args = parser.parse_args()
    schedule = json.loads(args.schedule) if args.schedule else {}
    if args.one:
        print("@@ " + json.dumps(one(args.one[0], int(args.one[1]), args.tolerance, schedule)))
        return 0

    builds = {"new": None}
    if args.old_site:
        builds = {"old": args.old_site, "new": None}
    cells: dict[tuple, list[dict]] = {}
    load_before = os.getloadavg()
    for repeat in range(args.repeats):
        for mesh in args.meshes:
            for threads in args.threads:
                for build, site in builds.items():
                    env = dict(os.environ)
                    if site:
                        env["PYTHONPATH"] = site
                    command = [sys.executable, __file__, "--one", mesh, str(threads)]
                    command += ["--tolerance", str(args.tolerance)]
                    if args.schedule and build == "new":
                        command += ["--schedule", args.schedule]
                    out = subprocess.run(command, capture_output=True, text=True, env=env)
                    line = [x for x in out.stdout.splitlines() if x.startswith("@@ ")]
                    if out.returncode != 0 or not line:
                        print(out.stdout + out.stderr, file=sys.stderr)
                        return 1
                    result = json.loads(line[0][3:])
                    result["load"] = os.getloadavg()[0]
                    cells.setdefault((mesh, threads, build), []).append(result)
                    p = result["profile"]
                    print(
                        f"{repeat} {mesh:>10} {threads} {build}: {result['wall_s']:7.2f} s, "
                        f"solve {p['solve']:6.2f} s, factorisation {p['factorisation']:6.2f} s "
                        f"({p['factorisations']}), {result['iterations']} iterations, "
                        f"planarity {result['final_planarity']:.3g}, "
                        f"max moved {result['max_displacement']:.4g}, load {result['load']:.1f}",
                        flush=True,
                    )
    load_after = os.getloadavg()
    summary = []
    for (mesh, threads, build), runs in cells.items():
        summary.append(
            {
                "mesh": mesh,
                "threads": threads,
                "build": build,
                "wall_s": statistics.median(r["wall_s"] for r in runs),
                "solve_s": statistics.median(r["profile"]["solve"] for r in runs),
                "factorisation_s": statistics.median(r["profile"]["factorisation"] for r in runs),
                "factorisations": runs[0]["profile"]["factorisations"],
                "iterations": runs[0]["iterations"],
                "final_planarity": runs[0]["final_planarity"],
                "max_displacement": runs[0]["max_displacement"],
                "repeats_identical": len({json.dumps(r["final_planarity"]) for r in runs}) == 1,
            }
        )
    print(f"load average before {load_before}, after {load_after}")
    for row in summary:
        print(json.dumps(row))
    if args.output:
        Path(args.output).write_text(
            json.dumps({"load_before": load_before, "load_after": load_after, "cells": summary})
        )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
