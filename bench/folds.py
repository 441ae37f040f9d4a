"""Folded faces: the smallest cosine between a face edge's input and output directions, the
faces turned inside out, and the sensitivity of a result to a tiny random perturbation of its
input, over a table of meshes and design options of the fast engine.

    .venv/bin/python bench/folds.py [--quick] [--out bench/folds.json]

Writes the table as JSON and prints it as a markdown table. The sensitivity is the largest
vertex move between the results of the input and of the input perturbed by ``1e-12`` mean
edge lengths (random directions, fixed seed), in mean edge lengths; the free boundary's
sensitivity on the same mesh is given beside the sliding one's.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
import warnings
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_common import SHARED_MESHES, mean_edge_length, read_mesh  # noqa: E402

import quadlevel  # noqa: E402
from quadlevel.planarity import as_faces, folded_faces, smallest_edge_cosine  # noqa: E402
from quadlevel.surfaces import dome, noisy_surface  # noqa: E402

OPTIONS = {
    "free": {},
    "slide": {"boundary": "slide"},
    "surface": {"closeness": "surface"},
    "slide+surface": {"boundary": "slide", "closeness": "surface"},
    "fairness": {"fairness": 1.0},
    "fixed": {"boundary": "fixed"},
}
PERTURBATION = 1e-12


def meshes(quick: bool):
    seeds = range(1, 4 if quick else 6)
    out = {f"dome20-s{seed}": dome(20, noise=0.05, seed=seed) for seed in seeds}
    out["noisy12"] = noisy_surface(12, 12, seed=1)
    if not quick:
        out["noisy30"] = noisy_surface(30, 30, seed=2)
        for path in sorted(SHARED_MESHES.glob("*")):
            if path.suffix in (".obj", ".off") and path.stat().st_size < 100_000:
                out[path.stem] = read_mesh(path)
    return out


def run(vertices, faces, options, tolerance):
    """The result's positions and whether it reached the tolerance."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        positions, report = quadlevel.planarize_with_report(
            vertices, faces, tolerance=tolerance, **options
        )
    return positions, bool(report.tolerance_reached)


def measure(name, vertices, faces, option, tolerance):
    vertices = np.asarray(vertices, dtype=np.float64)
    table = as_faces(faces, len(vertices))
    edge = mean_edge_length(vertices, faces)
    start = time.perf_counter()
    after, reached = run(vertices, faces, OPTIONS[option], tolerance)
    seconds = time.perf_counter() - start
    rng = np.random.default_rng(7)
    direction = rng.normal(size=vertices.shape)
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    moved, _ = run(vertices + PERTURBATION * edge * direction, faces, OPTIONS[option], tolerance)
    return {
        "mesh": name,
        "option": option,
        "tolerance": tolerance,
        "reached": reached,
        "smallest_cos": smallest_edge_cosine(vertices, after, table),
        "folded_faces": len(folded_faces(vertices, after, table)),
        "sensitivity": float(np.linalg.norm(moved - after, axis=1).max() / edge),
        "seconds": seconds,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--tolerance", type=float, default=1e-6)
    parser.add_argument("--out", type=Path, default=HERE / "folds.json")
    args = parser.parse_args()
    rows = []
    for name, (vertices, faces) in meshes(args.quick).items():
        for option in OPTIONS:
            rows.append(measure(name, vertices, faces, option, args.tolerance))
    free = {r["mesh"]: r["sensitivity"] for r in rows if r["option"] == "free"}
    for r in rows:
        r["sensitivity_over_free"] = r["sensitivity"] / max(free[r["mesh"]], 1e-300)
    args.out.write_text(json.dumps({"perturbation": PERTURBATION, "rows": rows}, indent=1) + "\n")
    print("| mesh | option | reached | smallest cos | folded faces | sensitivity | / free | s |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(
            f"| {r['mesh']} | {r['option']} | {'yes' if r['reached'] else 'no'} | "
            f"{r['smallest_cos']:.4f} | {r['folded_faces']} | "
            f"{r['sensitivity']:.2e} | {r['sensitivity_over_free']:.3g} | {r['seconds']:.2f} |"
        )


if __name__ == "__main__":
    main()
