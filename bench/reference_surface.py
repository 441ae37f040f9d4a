"""A NURBS design surface as the reference: how near its vertices a planarized mesh stays.

A quad grid laid on a doubly curved NURBS surface (``quadlevel.surfaces.nurbs_saddle``: a
saddle with bumps, 8 x 8 control points, degree 3, rational) at evenly spaced parameters and
perturbed (every coordinate by up to 5 % of the mean edge, ``grid_on_nurbs``) is planarized to
a largest face planarity of 1e-3 by three calls, taking turns in one process (grid-40 and
grid-100: 40 x 40 and 100 x 100 quads; net12-60: 60 x 60 quads on a net of 12 x 12 control
points with bumps of 0.25; quadratic-30: 30 x 30 quads on a degree-2 net of 6 x 6 with bumps
of 0.2):

* default: ``quadlevel.planarize(V, F, tolerance=1e-3)`` (``closeness="vertices"``);
* input surface: the same with ``closeness="surface"`` (held to the perturbed input mesh);
* NURBS reference: the same with ``surface=S``, the NURBS surface itself.

Measured for each: the largest and mean distance of the result's vertices to the NURBS
surface (``S.closest``), over the mean edge of the input; the largest vertex move over that
edge; the largest planarity; the time of the call (the fastest and the median of
``--repeat`` runs). Targets: the NURBS reference's largest distance at most 0.5x the
default call's and below the input surface's, its median time at most 3x the default's.

    bench/.venv/bin/python bench/reference_surface.py [--repeat 5] [--sizes grid-40 ...]

The results go to ``reference_surface.json``; ``report.py`` renders them into RESULTS.md.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

from bench_common import finish_stamp, mean_edge_length, run_stamp  # noqa: E402

TOLERANCE = 1e-3
NOISE = 0.05
SEED = 32
#: Per mesh: quads along each side of the grid, the surface (``nurbs_saddle``'s arguments)
#: and the seed of the perturbation.
SIZES: dict[str, tuple[int, dict[str, Any], int]] = {
    "grid-40": (40, {}, SEED),
    "grid-100": (100, {}, SEED),
    # A finer net with larger bumps, and a quadratic surface of fewer spans.
    "net12-60": (60, {"count": 12, "bumps": 0.25}, 5),
    "quadratic-30": (30, {"count": 6, "degree": 2, "bumps": 0.2}, 11),
}
CONFIGS = ("default", "input surface", "NURBS reference")
RESULTS_FILE = "reference_surface.json"
DISTANCE_TARGET = 0.5
TIME_TARGET = 3.0


def run_size(quads: int, repeat: int, design: dict[str, Any], seed: int) -> dict[str, Any]:
    import quadlevel
    from quadlevel.surfaces import grid_on_nurbs, nurbs_saddle

    surface = nurbs_saddle(**design)
    vertices, faces = grid_on_nurbs(surface, quads, quads, noise=NOISE, seed=seed)
    faces_array = np.asarray(faces)
    edge = mean_edge_length(vertices, faces)
    calls = {
        "default": {},
        "input surface": {"closeness": "surface"},
        "NURBS reference": {"surface": surface},
    }
    seconds: dict[str, list[float]] = {name: [] for name in CONFIGS}
    results: dict[str, np.ndarray] = {}
    for r in range(repeat):
        # The calls take turns going first.
        order = CONFIGS[r % len(CONFIGS) :] + CONFIGS[: r % len(CONFIGS)]
        for name in order:
            start = time.perf_counter()
            results[name] = quadlevel.planarize(
                vertices, faces_array, tolerance=TOLERANCE, **calls[name]
            )
            seconds[name].append(time.perf_counter() - start)
    out: dict[str, Any] = {
        "faces": len(faces),
        "vertices": len(vertices),
        "mean_edge": edge,
        "input_distance_over_edge": float(surface.closest(vertices)[1].max() / edge),
        "configs": {},
    }
    for name in CONFIGS:
        positions = results[name]
        distances = surface.closest(positions)[1]
        out["configs"][name] = {
            "largest_distance_over_edge": float(distances.max() / edge),
            "mean_distance_over_edge": float(distances.mean() / edge),
            "largest_move_over_edge": float(
                np.linalg.norm(positions - vertices, axis=1).max() / edge
            ),
            "planarity": float(quadlevel.planarity(positions, faces_array).max()),
            "fastest_s": min(seconds[name]),
            "median_s": statistics.median(seconds[name]),
            "seconds": seconds[name],
        }
    return out


def summary(entry: dict[str, Any]) -> dict[str, float]:
    c = entry["configs"]
    nurbs, default, mesh = c["NURBS reference"], c["default"], c["input surface"]
    return {
        "distance_ratio_default": nurbs["largest_distance_over_edge"]
        / default["largest_distance_over_edge"],
        "distance_ratio_input_surface": nurbs["largest_distance_over_edge"]
        / mesh["largest_distance_over_edge"],
        "time_ratio": nurbs["median_s"] / default["median_s"],
    }


TARGET_TEXTS = (
    "NURBS reference {name}: largest distance to the NURBS surface ≤ 0.5x the default call's",
    "NURBS reference {name}: largest distance to the NURBS surface below closeness=surface's",
    "NURBS reference {name}: time ≤ 3x the default call's (median)",
)


def targets(data: dict[str, Any] | None, missing: str) -> list[tuple[str, str, str, str]]:
    """The targets per mesh as (issue, target, measured, verdict)."""
    sizes = (data or {}).get("sizes") or {}
    rows = []
    for name in sizes or [" and ".join(SIZES)]:
        texts = [t.format(name=name) for t in TARGET_TEXTS]
        entry = sizes.get(name)
        if entry is None:
            rows += [("32", t, missing or "not measured", "n/a") for t in texts]
            continue
        s = summary(entry)
        c = entry["configs"]
        measured = [
            f"{s['distance_ratio_default']:.3g}x "
            f"({c['NURBS reference']['largest_distance_over_edge']:.3g} against "
            f"{c['default']['largest_distance_over_edge']:.3g} mean edges)",
            f"{s['distance_ratio_input_surface']:.3g}x "
            f"(against {c['input surface']['largest_distance_over_edge']:.3g} mean edges)",
            f"{s['time_ratio']:.3g}x ({c['NURBS reference']['median_s']:.3g} s against "
            f"{c['default']['median_s']:.3g} s)",
        ]
        verdicts = [
            s["distance_ratio_default"] <= DISTANCE_TARGET,
            s["distance_ratio_input_surface"] < 1.0,
            s["time_ratio"] <= TIME_TARGET,
        ]
        for t, m, ok in zip(texts, measured, verdicts):
            rows.append(("32", t, m, "met" if ok else "missed"))
    return rows


def markdown(data: dict[str, Any]) -> list[str]:
    """The section of RESULTS.md below its heading."""
    lines = [
        "A quad grid laid on a NURBS saddle with bumps (`quadlevel.surfaces.nurbs_saddle()`: "
        "8 x 8 control points, degree 3, rational; net12-60: 12 x 12 control points, bumps "
        "0.25; quadratic-30: 6 x 6 control points of degree 2, bumps 0.2) at evenly spaced "
        "parameters and perturbed "
        f"(each coordinate by up to {NOISE:g} of the mean edge, `grid_on_nurbs`), planarized "
        f"to {TOLERANCE:g} by `quadlevel.planarize(V, F, tolerance=1e-3)` (default), with "
        '`closeness="surface"` (the perturbed input mesh as the surface) and with '
        "`surface=S` (the NURBS surface as the reference), taking turns in one process. "
        "Distances are to the NURBS surface itself (`S.closest`), over the input's mean "
        "edge; times are of the whole call (the fastest and the median of the repeats). "
        "Targets: the NURBS reference's largest distance at most 0.5x the default's and "
        "below the input surface's, its median time at most 3x the default's.",
        "",
        "| mesh | faces | input's largest distance | call | largest distance | mean distance "
        "| largest move | planarity | fastest | median |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    sizes = data.get("sizes") or {}
    for name, e in sizes.items():
        for config in CONFIGS:
            c = e["configs"][config]
            lines.append(
                f"| {name} | {e['faces']} | {e['input_distance_over_edge']:.3g} | {config} | "
                f"{c['largest_distance_over_edge']:.3g} | {c['mean_distance_over_edge']:.3g} | "
                f"{c['largest_move_over_edge']:.3g} | {c['planarity']:.3g} | "
                f"{c['fastest_s']:.3g} s | {c['median_s']:.3g} s |"
            )
    lines += [
        "",
        "| mesh | largest distance / default's | / input surface's | median time / default's |",
        "|---|---|---|---|",
    ]
    for name, e in sizes.items():
        s = summary(e)
        lines.append(
            f"| {name} | {s['distance_ratio_default']:.3g}x | "
            f"{s['distance_ratio_input_surface']:.3g}x | {s['time_ratio']:.3g}x |"
        )
    lines += ["", *NOTES]
    return lines


#: Measured apart from the runs above (commit d92c6b6 against 810c238, on a machine shared
#: with other builds).
NOTES = (
    "The holds' closest points (one search per free vertex and Newton iteration, from the "
    "vertex's last foot): 0.35-0.48 µs a vertex on one thread, against 0.74-1.7 µs with the "
    "basis functions found by the Cox-de Boor recursion at every evaluation and the search "
    "halving its step on below the distance's rounding (1681 points on the grid-40 surface "
    "moved by 0.1-5 % of a mean edge between searches). In the grid-40 run (66 Newton "
    "iterations either way) the holds took 0.036-0.039 s on one thread instead of 0.088 s "
    "and 0.020-0.023 s instead of 0.030 s on 8, 2.0 surface evaluations a search instead "
    "of 4.4. The NURBS reference's time over the default's, "
    "this build against 810c238 in interleaved runs: grid-40 3.41x and 3.63x against 3.58x "
    "and 3.79x, grid-100 2.59x and 2.35x against 2.51x and 2.48x, net12-60 4.46x and 4.32x "
    "against 4.44x and 4.45x, quadratic-30 2.61x and 2.80x against 2.74x and 2.95x. What "
    "is left is the Newton iterations: 61-66 against the default's 21 on grid-40, most of "
    "them in rounds whose full steps the edge and fold guard refuse (an infinite energy, "
    "then four to seven line-search trials). A build without the fold guard's corners took "
    "36-58 iterations on four designs where this one takes 64-88, and left 158-516 faces "
    "folded (the default call 6-38): sliding along the surface with a pull of a hundredth "
    "towards the input point's foot, the faces would fold, and the guard holds them.",
    "",
    "Tried and left: the Hessian of the squared distance to the NURBS surface itself in the "
    "holds instead of that to its tangent plane (its negative curvature held to half the "
    "pull along the surface): over eight designs 586 Newton iterations against 592 (from "
    "-11 to +12 on one), the largest distance to the surface lower on five and higher on "
    "three (0.82x to 1.2x), below closeness=surface's on seven instead of six. The "
    "fairness option with the reference (0.01 to 1) takes fewer iterations (13-79 against "
    "64-88) but ends 1.0x to 2.8x as far from the surface, above closeness=surface's in "
    "eight of nine runs.",
)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--sizes", nargs="*", choices=list(SIZES), default=list(SIZES))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--out-dir", type=Path, default=BENCH_DIR)
    args = ap.parse_args(argv)
    from workers import log

    path = args.out_dir / RESULTS_FILE
    data: dict[str, Any] = json.loads(path.read_text()) if path.is_file() else {}
    data.setdefault("sizes", {})
    for name in args.sizes:
        stamp = run_stamp()
        log(f"reference surface: {name}, {args.repeat} repeats ...")
        quads, design, seed = SIZES[name]
        entry = run_size(quads, args.repeat, design, seed)
        data["sizes"][name] = {
            **finish_stamp(stamp),
            "command": "bench/reference_surface.py "
            + " ".join(argv if argv is not None else sys.argv[1:]),
            "tolerance": TOLERANCE,
            "noise": NOISE,
            "seed": seed,
            "surface": design,
            "repeat": args.repeat,
            **entry,
        }
        log(f"reference surface: {name} {summary(data['sizes'][name])}")
        path.write_text(json.dumps(data, indent=1) + "\n")
    from bench_common import rewrite_report

    rewrite_report(args.out_dir)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
