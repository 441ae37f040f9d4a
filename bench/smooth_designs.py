"""Smooth noiseless designs: the fast engine's call aimed at each level against the reference
run to the same level.

A designer's remeshing lays a grid exactly on a smooth surface; such inputs are symmetric and
free of noise, and a run may land in a farther minimum on them than noisy test meshes ever
show. The designs: quad grids laid exactly on the NURBS saddle with bumps
(``grid_on_nurbs(..., noise=0)``, two sizes and a stronger bump), hyperbolic paraboloids
gridded along their rulings (``ruled_hypar``, among them the 7 x 7 of rise 0.35) and smooth
waves gridded at an angle (``angled_wave``, two sizes). On each design, for each level
(1e-2, 1e-3, 1e-4 and the default 1e-6):

* the fast engine: ``quadlevel.planarize_with_report(V, F, tolerance=level, method="fast")``;
* the reference run: ``planarize(V, F, tolerance=level, method="reference")``, which ends
  after its first round below the level. One reference run to the smallest level serves every
  level: its rounds are the same whatever the tolerance, so the state after its first round
  below each level is that call's result.

Judged by the package's measures: the largest vertex move over the input's mean edge, the
largest face planarity, folded faces (``quadlevel.planarity.folded_faces``) and, on the NURBS
designs, the largest distance to the surface (``S.closest``) over the mean edge. Targets: the
fast call's largest move at most 1.1x the reference run's at every level, and a call aimed at
a looser level moves at most 1.1x as far as the call aimed at the next tighter one. Usage
(from the benchmark's environment; about two minutes, most of it the reference runs)::

    bench/.venv/bin/python bench/smooth_designs.py [--designs nurbs-30 ...] [--levels 1e-2 ...]

The results go to ``smooth_designs.json``; ``report.py`` renders them into RESULTS.md.
"""

from __future__ import annotations

import argparse
import sys
import time
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any
from unittest import mock

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

from bench_common import finish_stamp, mean_edge_length, planarity, run_stamp  # noqa: E402
from scaling import level_text  # noqa: E402

RESULTS_FILE = "smooth_designs.json"
LEVELS = (1e-2, 1e-3, 1e-4, 1e-6)
#: The fast call's largest move over the reference run's, at most.
MOVE_TARGET = 1.1
#: A looser call's largest move over the next tighter call's, at most.
ORDER_TARGET = 1.1


def _nurbs_grid(nu: int, nv: int, **surface: Any) -> Callable[[], tuple[Any, Any, Any]]:
    def make() -> tuple[Any, Any, Any]:
        from quadlevel import surfaces

        s = surfaces.nurbs_saddle(**surface)
        v, f = surfaces.grid_on_nurbs(s, nu, nv, noise=0.0)
        return v, f, s

    return make


def _ruled_hypar(n: int, rise: float) -> Callable[[], tuple[Any, Any, Any]]:
    def make() -> tuple[Any, Any, Any]:
        from quadlevel import surfaces

        return (*surfaces.ruled_hypar(n, rise=rise), None)

    return make


def _angled_wave(n: int, amplitude: float) -> Callable[[], tuple[Any, Any, Any]]:
    def make() -> tuple[Any, Any, Any]:
        from quadlevel import surfaces

        return (*surfaces.angled_wave(n, amplitude=amplitude), None)

    return make


#: name -> (what it is, a maker of (vertices, faces, NURBS surface or None)).
DESIGNS: dict[str, tuple[str, Callable[[], tuple[Any, Any, Any]]]] = {
    "nurbs-30": (
        "30 x 30 quads laid exactly on `nurbs_saddle()` (bumps 0.12)",
        _nurbs_grid(30, 30),
    ),
    "nurbs-16": (
        "16 x 16 quads laid exactly on `nurbs_saddle()`",
        _nurbs_grid(16, 16),
    ),
    "nurbs-20-bumps": (
        "20 x 20 quads laid exactly on `nurbs_saddle(bumps=0.25)`",
        _nurbs_grid(20, 20, bumps=0.25),
    ),
    "hypar-7-0.35": (
        "the 7 x 7 ruled hyperbolic paraboloid of rise 0.35",
        _ruled_hypar(7, 0.35),
    ),
    "hypar-10-0.25": (
        "the 10 x 10 ruled hyperbolic paraboloid of rise 0.25",
        _ruled_hypar(10, 0.25),
    ),
    "wave-24": (
        "24 x 24 quads of `angled_wave(24, amplitude=2)`, gridded at 20 degrees",
        _angled_wave(24, 2.0),
    ),
    "wave-30": (
        "30 x 30 quads of `angled_wave(30, amplitude=2)`, gridded at 20 degrees",
        _angled_wave(30, 2.0),
    ),
}


def judge(
    v0: np.ndarray, v: np.ndarray, faces: Any, edge: float, surface: Any
) -> dict[str, float | int]:
    """The measures of one result against the input."""
    from quadlevel.planarity import as_faces, folded_faces

    out: dict[str, float | int] = {
        "max_planarity": float(np.max(planarity(v, faces))),
        "move": float(np.max(np.linalg.norm(v - v0, axis=1)) / edge),
        "folded_faces": int(np.asarray(folded_faces(v0, v, as_faces(faces, len(v0)))).size),
    }
    if surface is not None:
        out["surface_distance"] = float(surface.closest(v)[1].max() / edge)
    return out


def reference_states(
    v0: np.ndarray, faces: Any, levels: tuple[float, ...]
) -> dict[str, dict[str, Any]]:
    """The reference run to the smallest level: its state after the first round below each
    level, with the rounds it took and the seconds since the call began."""
    import quadlevel
    from quadlevel import _cpp_qlvl

    real = _cpp_qlvl.run
    states: dict[str, dict[str, Any]] = {}
    start = time.perf_counter()

    def hooked(method: str, *args: Any, on_round: Any = None, **kwargs: Any) -> Any:
        def after_round(round_, rounds, energy, weight, iterations, positions):
            seconds = time.perf_counter() - start
            x = np.array(positions, dtype=np.float64, copy=True).reshape(-1, 3)
            worst = float(np.max(planarity(x, faces)))
            for level in levels:
                if f"{level:g}" not in states and worst <= level:
                    states[f"{level:g}"] = {"rounds": int(round_) + 1, "seconds": seconds, "x": x}
            if on_round is not None:
                return on_round(round_, rounds, energy, weight, iterations, positions)
            return None

        return real(method, *args, on_round=after_round, **kwargs)

    with mock.patch.object(_cpp_qlvl, "run", hooked):
        quadlevel.planarize(v0, faces, tolerance=min(levels), method="reference")
    return states


def run_design(name: str, levels: tuple[float, ...]) -> dict[str, Any]:
    import quadlevel

    what, make = DESIGNS[name]
    v, faces, surface = make()
    v0 = np.asarray(v, dtype=np.float64)
    edge = mean_edge_length(v0, faces)
    start = float(np.max(planarity(v0, faces)))
    entry: dict[str, Any] = {
        "what": what,
        "faces": len(faces),
        "planarity_before": start,
        "edge": edge,
        "levels": {},
    }
    below = tuple(level for level in levels if level < start)
    # The package's warnings (a reference state that folds, a short edge) are kept with the
    # design: its table shows the folds apart.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ref = reference_states(v0, faces, below) if below else {}
    entry["reference_warnings"] = sorted({str(w.message) for w in caught})
    for level in sorted(levels, reverse=True):
        key = f"{level:g}"
        if level >= start:
            entry["levels"][key] = {"input_below": True}
            continue
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = time.perf_counter()
            out, report = quadlevel.planarize_with_report(v0, faces, tolerance=level, method="fast")
            seconds = time.perf_counter() - t
        fast = {
            "seconds": seconds,
            "rounds": int(report.rounds),
            **judge(v0, np.asarray(out, dtype=np.float64), faces, edge, surface),
        }
        fast["warnings"] = sorted({str(w.message) for w in caught})
        row: dict[str, Any] = {"fast": fast, "reference": None}
        if key in ref:
            r = ref[key]
            row["reference"] = {
                "rounds": r["rounds"],
                "seconds": r["seconds"],
                **judge(v0, r["x"], faces, edge, surface),
            }
            row["move_ratio"] = fast["move"] / max(row["reference"]["move"], 1e-300)
        entry["levels"][key] = row
        print(f"[smooth] {name} {key}: {row.get('move_ratio')}", file=sys.stderr, flush=True)
    return entry


# --------------------------------------------------------------------------- report

TARGET_TEXT = (
    "smooth noiseless designs: the call aimed at {level} moves at most "
    f"{MOVE_TARGET:g}x the reference run to it"
)
ORDER_TEXT = (
    "smooth noiseless designs: a call aimed at a looser level moves at most "
    f"{ORDER_TARGET:g}x the call aimed at the next tighter one"
)


def _fast_moves(entry: dict[str, Any]) -> list[tuple[str, float]]:
    """(level, the fast call's move) from the loosest level to the tightest measured."""
    rows = [(k, r) for k, r in entry["levels"].items() if not r.get("input_below")]
    return [(k, r["fast"]["move"]) for k, r in sorted(rows, key=lambda kr: -float(kr[0]))]


def order_ratio(entry: dict[str, Any]) -> tuple[float, str, str] | None:
    """The largest move of a looser call over the next tighter call's, with the two levels;
    None with fewer than two levels measured."""
    moves = _fast_moves(entry)
    pairs = [
        (m / t, looser, tighter) for (looser, m), (tighter, t) in zip(moves, moves[1:]) if t > 0.0
    ]
    return max(pairs) if pairs else None


def targets(data: dict[str, Any] | None, missing: str) -> list[tuple[str, str, str, str]]:
    """One row per level over the designs (the largest move over the reference run's) and one
    row over the designs for the order of the levels' moves."""
    results = (data or {}).get("results") or {}
    if not results:
        return [
            ("33", TARGET_TEXT.format(level="each level"), missing or "not measured", "n/a"),
            ("33", ORDER_TEXT, missing or "not measured", "n/a"),
        ]
    levels = sorted({k for e in results.values() for k in e["levels"]}, key=float, reverse=True)
    rows = []
    for key in levels:
        cells, judged = [], []
        for name, entry in results.items():
            row = entry["levels"].get(key) or {}
            if row.get("input_below"):
                cells.append(f"{name} input below")
            elif row.get("move_ratio") is None:
                cells.append(f"{name}: the reference run not below")
            else:
                ok = row["move_ratio"] <= MOVE_TARGET and row["fast"]["max_planarity"] <= float(key)
                text = f"{name} {row['move_ratio']:.3f}x"
                if (row.get("reference") or {}).get("folded_faces"):
                    text += " (the reference folds)"
                cells.append(text if ok else f"**{text}**")
                judged.append(ok)
        verdict = "n/a" if not judged else ("met" if all(judged) else "missed")
        rows.append(("33", TARGET_TEXT.format(level=level_text(key)), "; ".join(cells), verdict))
    cells, judged = [], []
    for name, entry in results.items():
        worst = order_ratio(entry)
        if worst is None:
            cells.append(f"{name}: fewer than two levels")
            continue
        ratio, looser, tighter = worst
        ok = ratio <= ORDER_TARGET
        text = f"{name} {ratio:.2f}x ({level_text(looser)} over {level_text(tighter)})"
        cells.append(text if ok else f"**{text}**")
        judged.append(ok)
    verdict = "n/a" if not judged else ("met" if all(judged) else "missed")
    rows.append(("33", ORDER_TEXT, "; ".join(cells), verdict))
    return rows


def _cell(x: float | None, fmt: str = ".3g") -> str:
    return "" if x is None else format(x, fmt)


def markdown(data: dict[str, Any]) -> list[str]:
    """The section of RESULTS.md below its heading."""
    lines = [
        f"`{data.get('command', 'bench/smooth_designs.py')}`, one process, the package's "
        f"default threads; measured {data.get('date', '?')} on commit {data.get('commit', '?')}. "
        "Grids laid exactly on smooth surfaces, no noise. Per level: the fast engine's call "
        '`planarize(V, F, tolerance=level, method="fast")` (1e-6 is the default call) against '
        'the reference run to the same level (`method="reference"`, which ends after its '
        "first round below it). 'move': the largest vertex move over the input's mean edge; "
        "'off surface': the largest distance to the NURBS surface (`S.closest`) over the mean "
        "edge; 'folds': folded faces. Targets: the fast call's move at most "
        f"{MOVE_TARGET:g}x the reference run's, and a looser call's at most {ORDER_TARGET:g}x "
        "the next tighter call's. Times: one call each, the reference run's until the end of "
        "that round.",
        "",
    ]
    for name, entry in (data.get("results") or {}).items():
        lines.append(
            f"- `{name}`: {entry['what']}; {entry['faces']} faces, largest planarity "
            f"{entry['planarity_before']:.3g} at the start."
        )
    lines += [
        "",
        "| design | level | fast move | reference move | ratio | fast off surface | "
        "reference off surface | fast folds | reference folds | fast rounds, time | "
        "reference rounds, time |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, entry in (data.get("results") or {}).items():
        for key, row in entry["levels"].items():
            if row.get("input_below"):
                lines.append(f"| {name} | {key} | input below the level |" + " |" * 8)
                continue
            f, r = row["fast"], row.get("reference") or {}
            ratio = row.get("move_ratio")
            lines.append(
                "| "
                + " | ".join(
                    [
                        name,
                        key,
                        _cell(f["move"]),
                        _cell(r.get("move")) or "not below",
                        "" if ratio is None else f"{ratio:.2f}x",
                        _cell(f.get("surface_distance")),
                        _cell(r.get("surface_distance")),
                        str(f["folded_faces"]),
                        str(r["folded_faces"]) if r else "",
                        f"{f['rounds']}, {f['seconds'] * 1e3:.3g} ms",
                        f"{r['rounds']}, {r['seconds']:.3g} s" if r else "",
                    ]
                )
                + " |"
            )
    return lines


def main(argv: list[str] | None = None) -> int:
    import json

    from bench_common import rewrite_report

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--designs", nargs="+", choices=list(DESIGNS), default=list(DESIGNS))
    ap.add_argument("--levels", nargs="+", type=float, default=list(LEVELS))
    ap.add_argument("--out-dir", type=Path, default=BENCH_DIR)
    args = ap.parse_args(argv)
    stamp = run_stamp()
    results = {name: run_design(name, tuple(args.levels)) for name in args.designs}
    data = {**finish_stamp(stamp), "results": results}
    data["command"] = " ".join(["bench/smooth_designs.py", *(argv or sys.argv[1:])])
    (args.out_dir / RESULTS_FILE).write_text(json.dumps(data, indent=1) + "\n")
    rewrite_report(args.out_dir)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
