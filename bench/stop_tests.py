"""When a run stops: faces that cannot move, and runs aimed at a diagonal distance.

Faces that cannot move: each inspired mesh with ``boundary="fixed"`` and ``"slide"``
against the default call on the same mesh (rounds and seconds, the two calls taking turns,
median of ``--repeats``); recorded are the faces left out, the largest planarity of the
others, the status, and the rounds of the same call on the mesh without those faces (what
the held boundary costs by itself).

A diagonal-distance target: on the horse and a 300 x 300 angled wave (90k quads), d is
twice the largest diagonal distance that ``tolerance=1e-3`` leaves; the loosest tolerance
of a ladder whose result already has a distance of at most d is found, and the run aimed
at ``max_deviation=d`` is timed against it (taking turns, median of ``--repeats``).

    bench/.venv/bin/python bench/stop_tests.py [--repeats 3]

The results go to ``stop_tests.json``; ``report.py`` renders them into RESULTS.md.
"""

from __future__ import annotations

import argparse
import functools
import json
import statistics
import sys
import time
import warnings
from pathlib import Path
from typing import Any

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))
MESHES = BENCH_DIR.parent.parent / "shared" / "meshes"
OUT = BENCH_DIR / "stop_tests.json"
INSPIRED = ("inspired_mesh_quads_Conjugate", "inspired_mesh_quads_Smooth")
LADDER = (1e-2, 7e-3, 5e-3, 3e-3, 2e-3, 1.5e-3, 1e-3)
ROUNDS_TARGET = 1.5  # the stuck-face runs against the default call
DEVIATION_TARGET = 1.1  # the deviation run against the tolerance run


def _timed(call) -> tuple[Any, float]:
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = call()
    return result, time.perf_counter() - start


def _run(vertices, faces, **options):
    from quadlevel._api import run_options
    from quadlevel._run import run

    return run(vertices, faces, None, run_options(None, **options))


def _alternate(calls: dict[str, Any], repeats: int) -> dict[str, tuple[Any, float]]:
    """Each call ``repeats`` times, taking turns going first; the last result and the
    median seconds of each."""
    seconds: dict[str, list[float]] = {name: [] for name in calls}
    results: dict[str, Any] = {}
    names = list(calls)
    for k in range(repeats):
        for name in names if k % 2 == 0 else names[::-1]:
            results[name], s = _timed(calls[name])
            seconds[name].append(s)
    return {name: (results[name], statistics.median(seconds[name])) for name in names}


def stuck(repeats: int) -> list[dict[str, Any]]:
    import quadlevel

    rows = []
    for name in INSPIRED:
        vertices, faces = quadlevel.read_mesh(MESHES / f"{name}.off")[:2]
        for boundary in ("fixed", "slide"):
            timed = _alternate(
                {
                    "default": functools.partial(_run, vertices, faces),
                    boundary: functools.partial(_run, vertices, faces, boundary=boundary),
                },
                repeats,
            )
            (base, base_s), (held, held_s) = timed["default"], timed[boundary]
            keep = np.ones(len(faces), dtype=bool)
            keep[held.unreachable_faces] = False
            others = float(quadlevel.planarity(held.positions, faces)[keep].max())
            rest = [f for f, k in zip(faces, keep.tolist()) if k]
            without = _run(vertices, rest, boundary=boundary)
            rows.append(
                {
                    "mesh": name,
                    "boundary": boundary,
                    "unreachable": np.setdiff1d(held.unreachable_faces, held.held_faces).tolist(),
                    "held": held.held_faces.tolist(),
                    "status": held.status,
                    "others_largest": others,
                    "rounds": held.rounds,
                    "seconds": held_s,
                    "default_rounds": base.rounds,
                    "default_seconds": base_s,
                    "rounds_without_them": without.rounds,
                }
            )
            print(rows[-1], flush=True)
    return rows


def deviation(repeats: int) -> list[dict[str, Any]]:
    import quadlevel
    from quadlevel.surfaces import angled_wave

    meshes = {
        "horse_quad": lambda: quadlevel.read_mesh(MESHES / "horse_quad.obj")[:2],
        "angled wave 300 x 300": lambda: angled_wave(300),
    }
    rows = []
    for name, load in meshes.items():
        vertices, faces = load()
        ladder = {tol: _run(vertices, faces, tolerance=tol) for tol in LADDER}
        bound = 2.0 * ladder[1e-3].diagonal_distance
        loosest = next(t for t in LADDER if ladder[t].diagonal_distance <= bound)
        timed = _alternate(
            {
                "tolerance": functools.partial(_run, vertices, faces, tolerance=loosest),
                "deviation": functools.partial(_run, vertices, faces, max_deviation=bound),
            },
            repeats,
        )
        (tol_run, tol_s), (dev_run, dev_s) = timed["tolerance"], timed["deviation"]
        rows.append(
            {
                "mesh": name,
                "faces": len(faces),
                "bound": bound,
                "loosest_tolerance": loosest,
                "ladder": {
                    f"{t:g}": [ladder[t].rounds, ladder[t].diagonal_distance] for t in LADDER
                },
                "tolerance_rounds": tol_run.rounds,
                "tolerance_seconds": tol_s,
                "tolerance_distance": tol_run.diagonal_distance,
                "deviation_rounds": dev_run.rounds,
                "deviation_seconds": dev_s,
                "deviation_distance": dev_run.diagonal_distance,
                "deviation_status": dev_run.status,
            }
        )
        print(rows[-1], flush=True)
    return rows


def targets(data: dict[str, Any] | None, missing: str) -> list[tuple[str, str, str, str]]:
    """The targets as (issue, target, measured, verdict)."""
    if data is None:
        return [
            ("31", "faces that cannot move: the rest within 1e-6 in 1.5x the default rounds",
             missing, "n/a"),
            ("31", "max_deviation: no more rounds and time (x1.1) than the tolerance run",
             missing, "n/a"),
        ]  # fmt: skip
    rows = []
    for r in data["stuck"]:
        ratio = r["rounds"] / r["default_rounds"]
        ok = r["status"] == "reached" and r["others_largest"] <= 1e-6 and ratio <= ROUNDS_TARGET
        rows.append(
            (
                "31",
                f"{r['mesh']}, boundary {r['boundary']}: the faces that cannot move named, "
                "the others within 1e-6, at most 1.5x the default call's rounds",
                f"{len(r['unreachable'])} named, {len(r.get('held', []))} held by the guard "
                f"named, others {r['others_largest']:.2g}, "
                f"{r['rounds']} rounds against {r['default_rounds']} ({ratio:.2f}x)",
                "met" if ok else "missed",
            )
        )
    for r in data["deviation"]:
        rr = r["deviation_rounds"] / r["tolerance_rounds"]
        tr = r["deviation_seconds"] / r["tolerance_seconds"]
        ok = r["deviation_status"] == "reached" and rr <= 1.0 and tr <= DEVIATION_TARGET
        rows.append(
            (
                "31",
                f"{r['mesh']}: max_deviation {r['bound']:.3g} in no more rounds and time "
                f"(x1.1) than tolerance {r['loosest_tolerance']:g}",
                f"{r['deviation_rounds']} against {r['tolerance_rounds']} rounds, "
                f"{r['deviation_seconds']:.3g} s against {r['tolerance_seconds']:.3g} s "
                f"({tr:.2f}x)",
                "met" if ok else "missed",
            )
        )
    return rows


def markdown(data: dict[str, Any]) -> list[str]:
    """The section of RESULTS.md below its heading."""
    lines = [
        "`bench/stop_tests.py`, one process, the package's default threads, the calls taking "
        f"turns, median seconds of {data.get('repeats', '?')}; measured "
        f"{data.get('date', '?')} on commit {data.get('commit', '?')}.",
        "",
        "Faces that cannot move (every corner held): the fixed or sliding boundary against "
        "the default call on the same mesh. 'held by the guard': the faces that become planar "
        "only by folding, named by the run and left out too.",
        "",
        "| mesh | boundary | left out | held by the guard | status "
        "| largest planarity of the others | rounds "
        "| default rounds | ratio | seconds | default seconds | rounds without those faces |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in data["stuck"]:
        lines.append(
            f"| {r['mesh']} | {r['boundary']} | {', '.join(map(str, r['unreachable']))} "
            f"| {', '.join(map(str, r.get('held', []))) or '-'} | {r['status']} "
            f"| {r['others_largest']:.3g} | {r['rounds']} "
            f"| {r['default_rounds']} | {r['rounds'] / r['default_rounds']:.2f}x "
            f"| {r['seconds']:.3g} | {r['default_seconds']:.3g} "
            f"| {r.get('rounds_without_them', '-')} |"
        )
    lines += [
        "",
        "A diagonal-distance target d (twice the distance tolerance 1e-3 leaves) against the "
        "loosest tolerance of the ladder " + ", ".join(f"{t:g}" for t in LADDER) + " whose "
        "result is already within d.",
        "",
        "| mesh | faces | d | loosest tolerance | its rounds, seconds, distance "
        "| max_deviation rounds, seconds, distance | time ratio |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in data["deviation"]:
        lines.append(
            f"| {r['mesh']} | {r['faces']} | {r['bound']:.3g} | {r['loosest_tolerance']:g} "
            f"| {r['tolerance_rounds']}, {r['tolerance_seconds']:.3g}, "
            f"{r['tolerance_distance']:.3g} | {r['deviation_rounds']}, "
            f"{r['deviation_seconds']:.3g}, {r['deviation_distance']:.3g} "
            f"| {r['deviation_seconds'] / r['tolerance_seconds']:.2f}x |"
        )
    return lines


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument(
        "--stuck-only",
        action="store_true",
        help="measure the faces that cannot move only; keep the stored diagonal-target rows",
    )
    args = parser.parse_args(argv)
    from bench_common import finish_stamp, rewrite_report, run_stamp

    stamp = run_stamp()
    if args.stuck_only and OUT.exists():
        kept = json.loads(OUT.read_text(encoding="utf-8"))["deviation"]
        measured = {"stuck": stuck(args.repeats), "deviation": kept}
    else:
        measured = {"stuck": stuck(args.repeats), "deviation": deviation(args.repeats)}
    data = {
        **finish_stamp(stamp),
        "command": "bench/stop_tests.py " + " ".join(argv if argv is not None else sys.argv[1:]),
        "repeats": args.repeats,
        **measured,
    }
    OUT.write_text(json.dumps(data, indent=1) + "\n", encoding="utf-8")
    print(f"wrote {OUT}")
    rewrite_report(BENCH_DIR)
    return 0


if __name__ == "__main__":
    sys.exit(main())
