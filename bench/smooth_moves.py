"""Smooth noiseless designs: the largest vertex move of calls aimed at each level against the
reference run's at the same tolerance.

Designs without noise, as a designer's remeshing gives them: quad grids laid exactly on the
NURBS saddle with bumps (``grid_on_nurbs(..., noise=0)``, two sizes and a stronger bump),
hyperbolic paraboloids gridded along their rulings (``ruled_hypar``, among them the 7 x 7 of
rise 0.35) and a smooth wave gridded at an angle (``angled_wave``). For each design one
reference run goes with the default settings until it is below the smallest level, measured
after every round: its state at the end of its first round below a level is what
``method="reference"`` with that tolerance returns. The fast engine's calls are the
package's, ``planarize(V, F, tolerance=level)``, one per level and the default call (1e-6).
Moves are over the input's mean edge; the calls' ratio and whether each result folds are
recorded. Target: at every level at most 1.1x the reference run's move; a call aimed at a
looser level moves no further than one aimed at a tighter (x1.1).

    bench/.venv/bin/python bench/smooth_moves.py [--designs NAME ...]

The results go to ``smooth_moves.json``; ``report.py`` renders them into RESULTS.md.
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
OUT = BENCH_DIR / "smooth_moves.json"
LEVELS = (1e-2, 1e-3, 1e-4, 1e-6)
MOVE_TARGET = 1.1  # against the reference run at the same tolerance
ORDER_TARGET = 1.1  # a looser call against the next tighter one

#: name -> (what it is, how it is made)
DESIGNS: dict[str, tuple[str, Any]] = {
    "nurbs-30": (
        "30 x 30 quads on nurbs_saddle()",
        lambda s: s.grid_on_nurbs(s.nurbs_saddle(), 30, 30, noise=0.0),
    ),
    "nurbs-16": (
        "16 x 16 quads on nurbs_saddle()",
        lambda s: s.grid_on_nurbs(s.nurbs_saddle(), 16, 16, noise=0.0),
    ),
    "nurbs-20-bumps": (
        "20 x 20 quads on nurbs_saddle(bumps=0.25)",
        lambda s: s.grid_on_nurbs(s.nurbs_saddle(bumps=0.25), 20, 20, noise=0.0),
    ),
    "hypar-7-0.35": ("ruled_hypar(7, rise=0.35)", lambda s: s.ruled_hypar(7, rise=0.35)),
    "hypar-10-0.25": ("ruled_hypar(10, rise=0.25)", lambda s: s.ruled_hypar(10, rise=0.25)),
    "wave-24": ("angled_wave(24, amplitude=2)", lambda s: s.angled_wave(24, amplitude=2.0)),
}


class _Crossed(Exception):
    """Ends the reference run below the smallest level (its schedule knows no tolerance)."""


def _folds(vertices: np.ndarray, out: np.ndarray, faces: list[list[int]]) -> bool:
    from quadlevel.planarity import as_faces, folded_faces

    return bool(folded_faces(vertices, out, as_faces(faces, len(vertices))).size)


def measure_design(name: str) -> dict[str, Any]:
    from bench_common import MeshMeasure

    import quadlevel
    from quadlevel import _cpp_qlvl, surfaces
    from quadlevel._prepare import csr
    from quadlevel.planarity import as_faces

    what, make = DESIGNS[name]
    vertices, faces = make(surfaces)
    vertices = np.asarray(vertices, dtype=np.float64)
    faces = [list(map(int, f)) for f in faces]
    measure = MeshMeasure(vertices, faces)
    start = measure(vertices)["max_planarity"]
    levels = [level for level in LEVELS if level < start]
    reference: dict[str, dict[str, Any]] = {}
    clock = time.perf_counter()

    def after_round(round_, rounds, energy, weight, iterations, positions):
        x = np.asarray(positions, dtype=np.float64).reshape(-1, 3)
        m = measure(x)
        for level in levels:
            key = f"{level:g}"
            if key not in reference and m["max_planarity"] <= level:
                reference[key] = {
                    "move": m["max_displacement"],
                    "rounds": round_ + 1,
                    "seconds": time.perf_counter() - clock,
                    "folds": _folds(vertices, x, faces),
                }
        if len(reference) == len(levels):
            raise _Crossed

    try:
        _cpp_qlvl.run(
            "reference",
            vertices,
            *csr(as_faces(faces, len(vertices))),
            None,
            quadlevel.make_settings(),
            on_round=after_round,
        )
    except _Crossed:
        pass
    fast: dict[str, dict[str, Any]] = {}
    for level in levels:
        t = time.perf_counter()
        out, report = quadlevel.planarize_with_report(vertices, faces, tolerance=level)
        seconds = time.perf_counter() - t
        out = np.asarray(out, dtype=np.float64)
        m = measure(out)
        fast[f"{level:g}"] = {
            "move": m["max_displacement"],
            "planarity": m["max_planarity"],
            "rounds": report.rounds,
            "seconds": seconds,
            "folds": _folds(vertices, out, faces),
        }
    return {
        "design": what,
        "faces": len(faces),
        "start": start,
        "edge": measure.edge,
        "fast": fast,
        "reference": reference,
    }


def _ratio(entry: dict[str, Any], key: str) -> float | None:
    ref = entry["reference"].get(key)
    fast = entry["fast"].get(key)
    if ref is None or fast is None or not ref["move"] > 0.0:
        return None
    return fast["move"] / ref["move"]


def _order_ok(entry: dict[str, Any]) -> tuple[bool, str]:
    """Whether each call moves no further than the next tighter one (x1.1), and the worst
    ratio of a looser call's move over a tighter one's."""
    keys = [f"{level:g}" for level in LEVELS if f"{level:g}" in entry["fast"]]
    worst = 0.0
    for looser, tighter in zip(keys, keys[1:]):
        t = entry["fast"][tighter]["move"]
        if t > 0.0:
            worst = max(worst, entry["fast"][looser]["move"] / t)
    return worst <= ORDER_TARGET, f"{worst:.2f}x"


def targets(data: dict[str, Any] | None, missing: str) -> list[tuple[str, str, str, str]]:
    """The targets as (issue, target, measured, verdict)."""
    if data is None:
        return [
            (
                "33",
                "smooth noiseless designs: every aimed call's move at most 1.1x the "
                "reference run's at the same tolerance",
                missing,
                "n/a",
            )
        ]
    rows = []
    for name, entry in data["designs"].items():
        cells, ok = [], True
        for key in entry["fast"]:
            r = _ratio(entry, key)
            if r is None:
                cells.append(f"{key}: reference not below")
                continue
            cells.append(f"{key}: {r:.2f}x")
            ok = ok and r <= MOVE_TARGET
        rows.append(
            (
                "33",
                f"{name}: the largest move at most 1.1x the reference run's at every level",
                ", ".join(cells),
                "met" if ok else "missed",
            )
        )
        order, worst = _order_ok(entry)
        rows.append(
            (
                "33",
                f"{name}: a looser call moves at most 1.1x the next tighter one's",
                f"worst {worst}",
                "met" if order else "missed",
            )
        )
    return rows


def markdown(data: dict[str, Any]) -> list[str]:
    """The section of RESULTS.md below its heading."""
    lines = [
        f"`{data.get('command', 'bench/smooth_moves.py')}`, one process, the package's default "
        f"threads; measured {data.get('date', '?')} on commit {data.get('commit', '?')}. "
        "Smooth designs without noise: the fast engine's call aimed at each level "
        "(`tolerance=` the level; 1e-6 is the default call) against the reference run's "
        'state at the end of its first round below that level (what `method="reference"` '
        "with that tolerance returns). Moves: the largest vertex move over the input's mean "
        "edge; 'folds': the result has a folded face. Target: at most 1.1x the reference "
        "run's move at every level.",
        "",
        "| design | faces | start | level | fast move | reference move | ratio "
        "| fast rounds, seconds | reference rounds, seconds | folds (fast, reference) |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, e in data["designs"].items():
        for key, f in e["fast"].items():
            ref = e["reference"].get(key)
            r = _ratio(e, key)
            lines.append(
                f"| {name} | {e['faces']} | {e['start']:.3g} | {key} | {f['move']:.3f} "
                f"| {ref['move']:.3f} | {r:.2f}x | {f['rounds']}, {f['seconds']:.3g} s "
                f"| {ref['rounds']}, {ref['seconds']:.3g} s "
                f"| {'yes' if f['folds'] else 'no'}, {'yes' if ref['folds'] else 'no'} |"
                if ref is not None and r is not None
                else f"| {name} | {e['faces']} | {e['start']:.3g} | {key} | {f['move']:.3f} "
                f"| not below | | {f['rounds']}, {f['seconds']:.3g} s | | |"
            )
    lines += ["", "Designs: " + "; ".join(f"{n}: {d[0]}" for n, d in DESIGNS.items()) + "."]
    return lines


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--designs", nargs="*", choices=sorted(DESIGNS))
    args = parser.parse_args(argv)
    from bench_common import finish_stamp, rewrite_report, run_stamp

    stamp = run_stamp()
    designs = {}
    for name in args.designs or DESIGNS:
        designs[name] = measure_design(name)
        print(name, json.dumps(designs[name]), flush=True)
    data = {
        **finish_stamp(stamp),
        "command": "bench/smooth_moves.py " + " ".join(argv if argv is not None else sys.argv[1:]),
        "designs": designs,
    }
    OUT.write_text(json.dumps(data, indent=1) + "\n", encoding="utf-8")
    print(f"wrote {OUT}")
    rewrite_report(BENCH_DIR)
    return 0


if __name__ == "__main__":
    sys.exit(main())
