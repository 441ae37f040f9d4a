"""The edit loop: one vertex moved at a time, the mesh made planar again after each move.

A designer drags a vertex and wants the mesh planar again at once, the dragged vertex (the
handle) where it was put. The loop: a noisy torus planarized to 1e-3 once (the one-shot
``quadlevel.planarize(V, F, tolerance=1e-3)``); then a fixed-seed run of edits, each moving
a random vertex ``h`` half a mean edge of the input along its vertex normal (area-weighted
face normals) from the last planar result, ``E``. Each ``E`` is planarized twice:

* (a) the one-shot call ``quadlevel.planarize(E, F, fixed=[h], tolerance=1e-3)``;
* (b) ``p.planarize(E, fixed=[h])`` with one ``quadlevel.Planarizer(F, tolerance=1e-3)``
  made once before the loop (its construction timed apart);

the two take turns going first, and the loop goes on from (b)'s result. Recorded per edit:
both times, whether every face is within 1e-3 (``quadlevel.planarity``), whether the handle
is exactly at ``E[h]``, and the largest move of the other vertices from ``E``.

    bench/.venv/bin/python bench/edit_loop.py [--sizes torus-10k torus-100k]
    bench/.venv/bin/python bench/edit_loop.py --planarizer oneshot   # the loop without it

``--planarizer oneshot`` puts the one-shot call in the Planarizer's place (so the loop runs
where the package has no ``Planarizer``; its ratios are then about 1 by construction). The
results go to ``edit_loop.json`` (size by size); ``report.py`` renders them into RESULTS.md.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import time
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

from bench_common import Workload, finish_stamp, load_workload, mean_edge_length, run_stamp  # noqa: E402
from scaling import WORKLOADS as SCALING  # noqa: E402

TOLERANCE = 1e-3
SEED = 29
#: The meshes and their number of edits: the scaling runs' torus of 10k quads, and one of
#: 100k quads with the same proportions and noise.
SIZES: dict[str, tuple[Workload, int]] = {
    "torus-10k": (SCALING["torus-10k"], 12),
    "torus-100k": (
        Workload(
            "torus-100k",
            "surface",
            {"surface": "torus", "args": [632, 158], "kwargs": {"noise": 0.02, "seed": 6}},
            120.0,
        ),
        6,
    ),
}
RESULTS_FILE = "edit_loop.json"
#: Targets: the Planarizer's time over the one-shot call's (median over the edits), and its
#: largest move of the other vertices over the one-shot call's.
TIME_TARGET = 0.1
MOVE_TARGET = 1.1


class OneShotPlanarizer:
    """The one-shot call behind the Planarizer's interface: the loop without a Planarizer."""

    def __init__(self, faces: Any, tolerance: float = TOLERANCE, threads: int | None = None):
        self.faces, self.tolerance, self.threads = faces, tolerance, threads
        self.result = None

    def planarize(self, vertices: np.ndarray, fixed: Any = None) -> np.ndarray:
        import quadlevel

        start = time.perf_counter()
        out = quadlevel.planarize(
            vertices, self.faces, fixed=fixed, tolerance=self.tolerance, threads=self.threads
        )
        worst = float(np.max(quadlevel.planarity(out, self.faces)))
        self.result = SimpleNamespace(
            success=worst <= self.tolerance,
            status="one-shot stand-in",
            rounds=None,
            planarity_after=worst,
            seconds=time.perf_counter() - start,
        )
        return np.asarray(out)


def planarizer_class(kind: str) -> type:
    """The class that plays the Planarizer: the package's, or the one-shot stand-in."""
    if kind == "oneshot":
        return OneShotPlanarizer
    import quadlevel

    found = getattr(quadlevel, "Planarizer", None)
    if found is None:
        raise SystemExit(
            f"edit_loop: quadlevel {getattr(quadlevel, '__version__', '?')} "
            f"({quadlevel.__file__}) has no Planarizer, so the edit loop cannot be measured; "
            "install a build that has it, or run with --planarizer oneshot to try the loop "
            "with the one-shot call in its place"
        )
    return found


def vertex_normals(vertices: np.ndarray, faces: list[list[int]]) -> np.ndarray:
    """Unit vertex normals: the sum of the vector areas of the faces around each vertex."""
    normals = np.zeros_like(vertices)
    by_size: dict[int, list[list[int]]] = {}
    for f in faces:
        by_size.setdefault(len(f), []).append(f)
    for group in by_size.values():
        index = np.asarray(group, dtype=np.int64)
        corners = vertices[index]
        areas = 0.5 * np.cross(corners, np.roll(corners, -1, axis=1)).sum(axis=1)
        np.add.at(normals, index, areas[:, None, :])
    length = np.linalg.norm(normals, axis=1, keepdims=True)
    return normals / np.where(length > 0, length, 1.0)


def judge(
    out: np.ndarray, edited: np.ndarray, faces: list[list[int]], handle: int, seconds: float
) -> dict[str, Any]:
    """What one answer to an edit did: time, all faces within the tolerance, the handle
    exactly where it was put, and the largest move of the other vertices."""
    import quadlevel

    out = np.asarray(out, dtype=np.float64)
    moved = np.linalg.norm(out - edited, axis=1)
    moved[handle] = 0.0
    worst = float(np.max(quadlevel.planarity(out, faces)))
    return {
        "seconds": seconds,
        "max_planarity": worst,
        "all_within": worst <= TOLERANCE,
        "handle_exact": bool(np.array_equal(out[handle], edited[handle])),
        "largest_other_move": float(moved.max()),
    }


def result_fields(result: Any) -> dict[str, Any]:
    """The Planarizer's own account of its last call, as far as it gives one."""
    out = {}
    for key in ("success", "status", "rounds", "planarity_after", "seconds"):
        value = getattr(result, key, None)
        out[key] = value if value is None or isinstance(value, (bool, int, float)) else str(value)
    return out


def run_loop(
    vertices: np.ndarray,
    faces: list[list[int]],
    edits: int,
    make_planarizer: type,
    seed: int = SEED,
) -> dict[str, Any]:
    """The loop on one mesh; returns the initial call, the construction and every edit."""
    import quadlevel

    start = time.perf_counter()
    current = np.asarray(quadlevel.planarize(vertices, faces, tolerance=TOLERANCE))
    initial = judge(current, vertices, faces, 0, time.perf_counter() - start)
    start = time.perf_counter()
    planarizer = make_planarizer(faces, tolerance=TOLERANCE, threads=None)
    construct_s = time.perf_counter() - start
    step = 0.5 * mean_edge_length(vertices, faces)
    rng = np.random.default_rng(seed)
    rows = []
    for k in range(edits):
        handle = int(rng.integers(len(vertices)))
        edited = current.copy()
        edited[handle] += step * vertex_normals(current, faces)[handle]

        def oneshot(edited=edited, handle=handle):
            t = time.perf_counter()
            out = quadlevel.planarize(edited, faces, fixed=[handle], tolerance=TOLERANCE)
            return judge(out, edited, faces, handle, time.perf_counter() - t), out

        def reused(edited=edited, handle=handle):
            t = time.perf_counter()
            out = planarizer.planarize(edited, fixed=[handle])
            return judge(out, edited, faces, handle, time.perf_counter() - t), out

        order = (oneshot, reused) if k % 2 == 0 else (reused, oneshot)
        answers = {f.__name__: f() for f in order}
        row = {
            "edit": k,
            "handle": handle,
            "oneshot": answers["oneshot"][0],
            "planarizer": {**answers["reused"][0], "result": result_fields(planarizer.result)},
        }
        rows.append(row)
        current = np.asarray(answers["reused"][1], dtype=np.float64)
    return {"initial": initial, "construct_s": construct_s, "step": step, "edits": rows}


def summarize(loop: dict[str, Any]) -> dict[str, Any]:
    """The loop's figures against the targets: median time ratio, counts, move ratios."""
    rows = loop["edits"]
    ratios = [r["planarizer"]["seconds"] / r["oneshot"]["seconds"] for r in rows]
    moves = [
        r["planarizer"]["largest_other_move"] / r["oneshot"]["largest_other_move"]
        for r in rows
        if r["oneshot"]["largest_other_move"] > 0
    ]
    count = {
        side: {
            "all_within": sum(r[side]["all_within"] for r in rows),
            "handle_exact": sum(r[side]["handle_exact"] for r in rows),
        }
        for side in ("oneshot", "planarizer")
    }
    return {
        "edits": len(rows),
        "median_oneshot_s": statistics.median(r["oneshot"]["seconds"] for r in rows),
        "median_planarizer_s": statistics.median(r["planarizer"]["seconds"] for r in rows),
        "median_time_ratio": statistics.median(ratios),
        "median_move_ratio": statistics.median(moves) if moves else None,
        "largest_move_ratio": max(moves) if moves else None,
        "counts": count,
    }


# --------------------------------------------------------------------------- report

TARGET_TEXTS = (
    "edit loop {name}: the Planarizer's time ≤ 0.1x the one-shot call's (median over the edits)",
    "edit loop {name}: every face within 1e-3 and the handle exactly where it was put, every edit",
    "edit loop {name}: the largest move of the other vertices ≤ 1.1x the one-shot call's",
)


def targets(data: dict[str, Any] | None, missing: str) -> list[tuple[str, str, str, str]]:
    """The loop's targets per mesh as (issue, target, measured, verdict)."""
    sizes = (data or {}).get("sizes") or {}
    rows = []
    for name in sizes or [" and ".join(SIZES)]:
        texts = [t.format(name=name) for t in TARGET_TEXTS]
        entry = sizes.get(name)
        if entry is None:
            rows += [("29", t, missing or "not measured", "n/a") for t in texts]
            continue
        s = entry["summary"]
        n = s["edits"]
        stand_in = entry.get("planarizer") == "oneshot"
        prefix = "stand-in (the one-shot call in the Planarizer's place): " if stand_in else ""
        c, o = s["counts"]["planarizer"], s["counts"]["oneshot"]
        largest = s.get("largest_move_ratio")
        measured = [
            f"{prefix}{s['median_time_ratio']:.3g}x ({s['median_planarizer_s']:.3g} s against "
            f"{s['median_oneshot_s']:.3g} s) over {n} edits",
            f"{prefix}within {c['all_within']} of {n}, handle exact {c['handle_exact']} of {n} "
            f"(one-shot: {o['all_within']}, {o['handle_exact']})",
            f"{prefix}largest {largest:.3g}x, median {s['median_move_ratio']:.3g}x"
            if largest is not None
            else f"{prefix}the one-shot call moved no other vertex",
        ]
        verdicts = [
            s["median_time_ratio"] <= TIME_TARGET,
            c["all_within"] == n and c["handle_exact"] == n,
            largest is not None and largest <= MOVE_TARGET,
        ]
        for t, m, ok in zip(texts, measured, verdicts):
            rows.append(("29", t, m, "n/a" if stand_in else ("met" if ok else "missed")))
    return rows


def _yes(flag: bool) -> str:
    return "yes" if flag else "**no**"


def markdown(data: dict[str, Any]) -> list[str]:
    """The section of RESULTS.md below its heading."""
    lines = [
        f"A noisy torus planarized to {TOLERANCE:g} once with the one-shot "
        "`quadlevel.planarize(V, F, tolerance=1e-3)`; then edits with a fixed seed, each "
        "moving a random vertex h (the handle) half a mean edge of the input along its vertex "
        "normal (area-weighted face normals) from the last result, E. Each E is planarized "
        "by the one-shot `quadlevel.planarize(E, F, fixed=[h], tolerance=1e-3)` and by "
        "`p.planarize(E, fixed=[h])` of one `quadlevel.Planarizer(F, tolerance=1e-3)` made "
        "before the loop (construction timed apart), the two taking turns going first, in "
        "one process, the package's default threads; the loop goes on from the Planarizer's "
        "result. 'within': every face within 1e-3 (`quadlevel.planarity`); 'handle': the "
        "handle exactly at E[h]; 'move': the largest move of the other vertices from E over "
        "the input's mean edge. Targets: the Planarizer's median time at most 0.1x the "
        "one-shot call's, its largest move at most 1.1x.",
        "",
    ]
    sizes = data.get("sizes") or {}
    if any(e.get("planarizer") == "oneshot" for e in sizes.values()):
        lines += [
            "**Stand-in:** the rows marked so were measured with the one-shot call in the "
            "Planarizer's place (`--planarizer oneshot`: the package had no Planarizer), so "
            "their ratios show the loop and the machine's noise, not the Planarizer.",
            "",
        ]
    lines += [
        "| mesh | faces | played the Planarizer | edits | construction | first one-shot call "
        "| one-shot, median | Planarizer, median | time ratio | within (one-shot, Planarizer) "
        "| handle exact (one-shot, Planarizer) | move ratio (median, largest) |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, e in sizes.items():
        s = e["summary"]
        n = s["edits"]
        o, c = s["counts"]["oneshot"], s["counts"]["planarizer"]
        moves = (
            "n/a"
            if s.get("largest_move_ratio") is None
            else f"{s['median_move_ratio']:.3g}x, {s['largest_move_ratio']:.3g}x"
        )
        lines.append(
            f"| {name} | {e['faces']} | "
            + ("one-shot stand-in" if e.get("planarizer") == "oneshot" else "quadlevel.Planarizer")
            + f" | {n} | {e['construct_s']:.3g} s | {e['initial']['seconds']:.3g} s | "
            f"{s['median_oneshot_s']:.3g} s | {s['median_planarizer_s']:.3g} s | "
            f"{s['median_time_ratio']:.3g}x | {o['all_within']}, {c['all_within']} of {n} | "
            f"{o['handle_exact']}, {c['handle_exact']} of {n} | {moves} |"
        )
    lines += [
        "",
        "Every edit: seconds, within, handle and move of the one-shot call / the Planarizer, "
        "and the Planarizer's own account (`p.result`: status, rounds, planarity after).",
        "",
        "| mesh | edit | handle | seconds | within | handle exact | move | p.result |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for name, e in sizes.items():
        edge = 2.0 * e["step"]
        for r in e["edits"]:
            a, b = r["oneshot"], r["planarizer"]
            res = b.get("result") or {}
            account = [str(res["status"])] if res.get("status") is not None else []
            if res.get("rounds") is not None:
                account.append(f"{res['rounds']} rounds")
            if res.get("planarity_after") is not None:
                account.append(f"planarity {res['planarity_after']:.3g}")
            lines.append(
                f"| {name} | {r['edit']} | {r['handle']} | {a['seconds']:.3g} / {b['seconds']:.3g} "
                f"| {_yes(a['all_within'])} / {_yes(b['all_within'])} "
                f"| {_yes(a['handle_exact'])} / {_yes(b['handle_exact'])} "
                f"| {a['largest_other_move'] / edge:.3g} / {b['largest_other_move'] / edge:.3g} "
                f"| {', '.join(account) or 'n/a'} |"
            )
    return lines


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--sizes", nargs="*", choices=list(SIZES), default=list(SIZES))
    ap.add_argument("--edits", type=int, help="edits per mesh, in place of each mesh's own")
    ap.add_argument("--planarizer", choices=("package", "oneshot"), default="package")
    ap.add_argument("--out-dir", type=Path, default=BENCH_DIR)
    args = ap.parse_args(argv)
    make = planarizer_class(args.planarizer)
    from workers import log

    path = args.out_dir / RESULTS_FILE
    data: dict[str, Any] = json.loads(path.read_text()) if path.is_file() else {}
    data.setdefault("sizes", {})
    for name in args.sizes:
        workload, edits = SIZES[name]
        vertices, faces = load_workload(workload)
        stamp = run_stamp()
        log(f"edit loop: {name} ({len(faces)} faces), {args.edits or edits} edits ...")
        loop = run_loop(vertices, faces, args.edits or edits, make)
        data["sizes"][name] = {
            **finish_stamp(stamp),
            "command": "bench/edit_loop.py " + " ".join(argv if argv is not None else sys.argv[1:]),
            "planarizer": args.planarizer,
            "faces": len(faces),
            "vertices": len(vertices),
            "tolerance": TOLERANCE,
            "seed": SEED,
            **loop,
            "summary": summarize(loop),
        }
        log(f"edit loop: {name} {data['sizes'][name]['summary']}")
        path.write_text(json.dumps(data, indent=1) + "\n")
    from bench_common import rewrite_report

    rewrite_report(args.out_dir)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
