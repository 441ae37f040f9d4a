"""The fast engine's schedule, varied: which variant reaches the tolerance sooner, and at
what displacement against the reference run.

Every variant is the fast engine with some of its schedule's tuning (``schedule=`` of
``_cpp_qlvl.run``) or its Hessian changed; each runs on the workloads below
on the package's thread count, with the trajectory measured after every round off the
clock. The displacement at each level is compared with the reference run's recorded in
``results.json`` (so run this after ``run_bench.py``); the results go into
``results.json["schedule_experiments"]``, which ``report.py`` turns into a section of
RESULTS.md.

    bench/.venv/bin/python bench/schedule_experiments.py [--workloads NAME ...]
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

from bench_common import (  # noqa: E402
    THRESHOLDS,
    MeshMeasure,
    file_workloads,
    first_crossings,
    generated_workloads,
    load_workload,
)

#: (name, what it changes, Hessian, schedule overrides); the first is the engine's default.
VARIANTS: list[tuple[str, str, str, dict[str, Any]]] = [
    ("default", "the engine as it ships", "gauss-newton", {}),
    (
        "converge 1%",
        "a round ends at a decrement of 1 % of the energy",
        "gauss-newton",
        {"round_converged": 0.01},
    ),
    (
        "converge 5%",
        "a round ends at a decrement of 5 % of the energy",
        "gauss-newton",
        {"round_converged": 0.05},
    ),
    ("never settle", "the reference pace to the end", "gauss-newton", {"settle_rounds": 10**6}),
    (
        "settle to 1e-2",
        "once settled the weight falls by up to 100x per round",
        "gauss-newton",
        {"settled_ratio": 0.01},
    ),
    (
        "no path",
        "settled from the first round: the weight falls 10x per round, one step each",
        "gauss-newton",
        {"follow_path": False},
    ),
    ("no reuse", "a fresh factorisation for every step", "gauss-newton", {"reuse_iterations": 0}),
    ("exact Hessian", "exact element Hessians, each projected", "exact", {}),
]

WORKLOADS = (
    "noisy-1k",
    "noisy-10k",
    "noisy-mixed-10k",
    "horse_quad",
    "hypar",
    "inspired_mesh_quads_Conjugate",
    "inspired_mesh_quads_Smooth",
    "quadmesh_planar",
    "tubemesh",
)


def run_variant(vertices: np.ndarray, faces: list, hessian: str, schedule: dict) -> dict:
    """One fast run with its trajectory: points, crossings, iterations, factorisations."""
    import quadlevel
    from quadlevel import _cpp_qlvl
    from quadlevel.planarity import as_faces

    measure = MeshMeasure(vertices, faces)
    points = [{"time_s": 0.0, **measure(vertices)}]
    excluded = 0.0
    start = time.perf_counter()

    def after_round(round_, rounds, energy, weight, iterations, positions):
        nonlocal excluded
        entered = time.perf_counter()
        points.append({"time_s": entered - start - excluded, **measure(positions)})
        excluded += time.perf_counter() - entered

    settings = quadlevel.make_settings()
    positions, info = _cpp_qlvl.run(
        "fast",
        vertices,
        *quadlevel._api._csr(as_faces(faces, len(vertices))),
        None,
        settings,
        on_round=after_round,
        threads=quadlevel._api.default_threads(),
        options={
            "tolerance": quadlevel.DEFAULT_TOLERANCE,
            "hessian": hessian,
            "schedule": schedule,
        },
    )
    wall = time.perf_counter() - start - excluded
    final = measure(positions)
    return {
        "wall_s": wall,
        "iterations": info["iterations"],
        "factorisations": info["profile"]["factorisations"],
        "rounds": info["rounds"],
        "final": final,
        "thresholds": first_crossings(points, THRESHOLDS),
    }


def reference_displacements(results: dict, name: str) -> dict[str, float]:
    """The reference run's displacement at each level it reached, from results.json."""
    for w in results.get("workloads", []):
        if w.get("name") != name:
            continue
        ref = w.get("systems", {}).get("quadlevel-reference", {})
        return {
            level: entry["max_displacement"]
            for level, entry in ref.get("thresholds", {}).items()
            if entry.get("reached")
        }
    return {}


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workloads", nargs="*", default=list(WORKLOADS))
    parser.add_argument("--results", type=Path, default=BENCH_DIR / "results.json")
    args = parser.parse_args(argv)
    results = json.loads(args.results.read_text()) if args.results.is_file() else {}
    if not results:
        print(
            f"{args.results} is absent: the variants are run, but without the reference runs "
            "of a full benchmark their displacement ratios are left out",
            file=sys.stderr,
        )
    known = {w.name: w for w in generated_workloads() + file_workloads()}
    runs: dict[str, dict[str, Any]] = {}
    for name in args.workloads:
        if name not in known:
            print(f"skipping {name}: not a workload here", file=sys.stderr)
            continue
        vertices, faces = load_workload(known[name])
        reference = reference_displacements(results, name)
        for variant, _, hessian, schedule in VARIANTS:
            run = run_variant(vertices, faces, hessian, schedule)
            ratios = {}
            for level, d_ref in reference.items():
                entry = run["thresholds"].get(level, {})
                if entry.get("reached") and d_ref > 0:
                    ratios[level] = entry["max_displacement"] / d_ref
            run["displacement_over_reference"] = ratios
            runs.setdefault(variant, {})[name] = run
            print(
                f"{name:30s} {variant:15s} {run['wall_s']:7.3f} s "
                f"{run['iterations']:4d} iterations {run['factorisations']:4d} factorisations "
                f"worst d ratio {max(ratios.values(), default=float('nan')):.3f}",
                flush=True,
            )
    results["schedule_experiments"] = {
        "variants": [
            {"name": n, "change": c, "hessian": h, "schedule": s} for n, c, h, s in VARIANTS
        ],
        "runs": runs,
        "workloads": [w for w in args.workloads if w in known],
    }
    args.results.write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
