"""Calls aimed at a loose tolerance against the reference run: the largest vertex move of
``planarize(..., tolerance=level)`` over the reference run's largest move at the end of its
first round below that level.

The reference run goes with the default settings until it is below the smallest level,
measured after every round; the fast engine's calls are the package's, one per level. The
rule for both: at most 1.1. Prints one Markdown table row per workload (hand-copied into
RESULTS.md with the date and the build measured). Usage (from the benchmark's environment)::

    bench/.venv/bin/python bench/aimed_moves.py [--levels 1e-2 1e-3] [--workloads NAME ...]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

from bench_common import (  # noqa: E402
    MeshMeasure,
    Workload,
    file_workloads,
    first_crossings,
    load_workload,
)
from scaling import WORKLOADS as SCALING_WORKLOADS  # noqa: E402

#: A few generated meshes besides the shared ones: the scaling runs' noisy quad grid and
#: lightly noisy dome, a small noisy grid, a lightly noisy torus that starts near the loose
#: levels, and a small noisy grid of mixed faces.
GENERATED = (
    SCALING_WORKLOADS["noisy-1k"],
    Workload("noisy-30x30", "generated", {"nu": 30, "nv": 30, "seed": 11}, 60.0),
    SCALING_WORKLOADS["dome-1k"],
    Workload(
        "torus-3k",
        "surface",
        {"surface": "torus", "args": [100, 30], "kwargs": {"noise": 0.02, "seed": 6}},
        30.0,
    ),
    Workload("mixed-1k", "generated", {"nu": 30, "nv": 30, "seed": 4, "mixed": True}, 60.0),
)


class _Crossed(Exception):
    """Ends the reference run below the smallest level (its schedule knows no tolerance)."""


def reference_crossings(vertices, faces, levels: tuple[float, ...]) -> dict[str, dict]:
    """The reference run's state at the end of its first round below each level."""
    import quadlevel
    from quadlevel import _cpp_qlvl
    from quadlevel.planarity import as_faces

    measure = MeshMeasure(vertices, faces)
    points = [{"time_s": 0.0, **measure(vertices)}]

    def after_round(round_, rounds, energy, weight, iterations, positions):
        points.append({"time_s": float(len(points)), **measure(positions)})
        if points[-1]["max_planarity"] < min(levels):
            raise _Crossed

    try:
        _cpp_qlvl.run(
            "reference",
            vertices,
            *quadlevel._api._csr(as_faces(faces, len(vertices))),
            None,
            quadlevel.make_settings(),
            on_round=after_round,
        )
    except _Crossed:
        pass
    return first_crossings(points, levels)


def main(argv: list[str] | None = None) -> int:
    import quadlevel

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--levels", nargs="*", type=float, default=[1e-2, 1e-3])
    ap.add_argument("--workloads", nargs="*")
    args = ap.parse_args(argv)
    levels = tuple(args.levels)
    workloads = [*file_workloads(), *GENERATED]
    if args.workloads:
        workloads = [w for w in workloads if w.name in args.workloads]
    keys = [f"{level:g}" for level in levels]
    print(
        "| workload | start | " + " | ".join(f"aimed at {k}: move / reference" for k in keys) + " |"
    )
    print("|---|---|" + "---|" * len(keys))
    for w in workloads:
        vertices, faces = load_workload(w)
        measure = MeshMeasure(vertices, faces)
        start = measure(vertices)["max_planarity"]
        below = tuple(level for level in levels if level < start)
        reference = reference_crossings(vertices, faces, below) if below else {}
        cells = []
        for level, key in zip(levels, keys):
            if level >= start:
                cells.append("input below")
                continue
            ref = reference[key]
            out = quadlevel.planarize(vertices, faces, tolerance=level)
            moved = measure(out)["max_displacement"]
            if not ref["reached"]:
                cells.append(f"{moved:.3g} (reference not below)")
            else:
                ratio = moved / ref["max_displacement"] if ref["max_displacement"] > 0 else 0.0
                cells.append(f"{ratio:.2f} ({moved:.3g} / {ref['max_displacement']:.3g})")
        print(f"| {w.name} | {start:.3g} | " + " | ".join(cells) + " |", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
