"""Time to every level from 1k to a million faces, against ShapeOp's best weight, and threads.

Three measurements on the noisy quad grids (1k, 10k, 100k and 1M quads, and the 100k grid
with a sprinkling of bumps whose faces stay off the tolerance after the rest is within it),
a lightly noisy 1k-quad dome and 10k-quad torus that start close to the loose levels, and a
10k noisy grid of triangles, quads, pentagons and hexagons, each run in its own worker
process as in ``run_bench.py``:

* **levels**: the fast engine's call aimed at each level (``tolerance=`` 1e-2, 1e-3, 1e-4 and
  the default 1e-6), its time until the largest planarity is below that level and the largest
  vertex move then;
* **ShapeOp's best weight per workload**: ShapeOp with every closeness weight of the sweep
  on every workload; for each level the weight that gets there soonest, with its
  displacement;
* **threads**: the default call on 1, 2, 4 and 8 threads, the counts interleaved and
  repeated so that a change in the machine's load touches all of them alike.

The results go to ``scaling.json`` (runs of this script update it workload by workload);
``report.py`` renders them into ``RESULTS.md`` with the log-log plot
``time_vs_faces_levels.png``. Usage (from the benchmark's environment)::

    bench/.venv/bin/python bench/scaling.py [--workloads noisy-1k ...] [--parts levels ...]
        [--levels 1e-2 ...] [--shapeop-weights 1e-2 ...]
        [--thread-workloads noisy-100k ...] [--repeats 2] [--report-only]
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import datetime as dt
import fcntl
import json
import os
import sys
from pathlib import Path
from typing import Any

import bench_common
from bench_common import (
    BENCH_DIR,
    THRESHOLDS,
    Workload,
    first_crossings,
    git_commit,
    machine_info,
)
from workers import log, run_worker

#: The workloads, 1k to 1M faces, and each system's budget there.
WORKLOADS: dict[str, Workload] = {
    w.name: w
    for w in (
        Workload("noisy-1k", "generated", {"nu": 32, "nv": 32, "seed": 1}, 60.0),
        Workload("noisy-10k", "generated", {"nu": 100, "nv": 100, "seed": 2}, 90.0),
        Workload("noisy-100k", "generated", {"nu": 316, "nv": 316, "seed": 3}, 150.0),
        Workload("noisy-1m", "generated", {"nu": 1000, "nv": 1000, "seed": 4}, 900.0),
        # noisy-100k with 0.2 % of its vertices lifted by 0.6 spacings: a few stubborn faces.
        Workload(
            "stall-100k",
            "generated",
            {"nu": 316, "nv": 316, "seed": 3, "lifted": 0.002, "lift": 0.6},
            150.0,
        ),
        # Meshes that start close to the loose levels, where a run's fixed costs weigh most:
        # a lightly noisy dome and torus of revolution (largest planarity 1.6e-2 and
        # 3.9e-2), and a noisy grid of triangles, quads, pentagons and hexagons (9685 faces).
        Workload(
            "dome-1k",
            "surface",
            {"surface": "dome", "args": [32], "kwargs": {"rise": 0.4, "noise": 0.01, "seed": 5}},
            30.0,
        ),
        Workload(
            "torus-10k",
            "surface",
            {"surface": "torus", "args": [200, 50], "kwargs": {"noise": 0.02, "seed": 6}},
            60.0,
        ),
        Workload(
            "mixed-10k",
            "generated",
            {"nu": 100, "nv": 100, "seed": 4, "mixed": True, "hexagons": 0.5},
            60.0,
        ),
    )
}
#: ShapeOp's closeness weights (plane weight 1) swept on every workload.
SHAPEOP_WEIGHTS = (1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8)
THREADS = (1, 2, 4, 8)
#: The thread-count part's tolerance per workload (others: the default call's 1e-6).
THREAD_TOLERANCES = {"noisy-10k": 1e-3}
#: Issue 33: 8 threads at least this many times as fast as one.
THREAD_TARGETS = {"noisy-100k": 4.0, "noisy-10k": 2.5}
#: Issue 33: the call to 1e-6 on 8 threads within this wall time (s) and peak memory (bytes).
CALL_TARGETS = {"noisy-1m": (60.0, 3e9), "noisy-100k": (6.0, None)}
PARTS = ("levels", "shapeop", "threads")
#: The targets: time to each level at most this factor of ShapeOp's best.
TIME_TARGETS = {"0.01": 1.0, "0.001": 0.5, "0.0001": 0.2}
DISPLACEMENT_TARGET = 1.1
RESULTS_FILE = "scaling.json"
#: From this many faces on a run is big: it runs while holding the lock that every big run
#: on this machine takes (one at a time machine-wide; released between runs), in a child
#: whose address space is capped (a system that does not fit fails there, reported as such).
BIG_FACES = 500_000
BIG_LOCK = Path("/tmp/quadlevel-big.lock")
BIG_ADDRESS_SPACE = 14_000_000_000


def level_key(level: float) -> str:
    return f"{level:g}"


def crossing(res: dict[str, Any], level: float) -> dict[str, Any] | None:
    """The first measured state of a run below ``level`` (None: not reached)."""
    points = [p for p in res.get("points", []) if "max_planarity" in p and "time_s" in p]
    entry = first_crossings(points, (level,)).get(level_key(level))
    if not entry or not entry.get("reached"):
        return None
    if entry["time_s"] > 1.05 * float(res.get("budget_s") or res.get("budget", 0) or 1e30):
        return None
    return {k: entry.get(k) for k in ("time_s", "max_displacement", "max_planarity")}


def face_count(w: Workload) -> int:
    """The number of faces of a workload: a noisy quad grid's, or (made here: they are
    small) those of a mixed grid or a generated surface."""
    if w.kind == "generated" and not w.params.get("mixed"):
        return int(w.params["nu"] * w.params["nv"])
    return len(bench_common.load_workload(w)[1])


def is_big(w: Workload) -> bool:
    return w.kind == "generated" and face_count(w) >= BIG_FACES


def worker(system: str, w: Workload, opts: dict[str, Any], *limits: float) -> dict[str, Any]:
    """``run_worker`` for ``w``; a big workload's run holds the machine's lock for big runs
    and has its address space capped."""
    if not is_big(w):
        return run_worker(system, w, opts, *limits)
    with contextlib.ExitStack() as stack:
        lock = stack.enter_context(BIG_LOCK.open("a"))
        log(f"scaling: waiting for {BIG_LOCK} ...")
        fcntl.flock(lock, fcntl.LOCK_EX)
        stack.callback(fcntl.flock, lock, fcntl.LOCK_UN)
        load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
        res = run_worker(system, w, opts, *limits, address_space=BIG_ADDRESS_SPACE)
        res["load"] = f"{load} -> " + ", ".join(f"{x:.1f}" for x in os.getloadavg())
        return res


def summary(res: dict[str, Any]) -> dict[str, Any]:
    """What a run's table needs, without its trajectory."""
    keys = ("status", "message", "run", "wall_s", "iterations", "threads", "peak_rss_mib")
    keys += ("out_of_memory", "load")
    out = {k: res.get(k) for k in keys if k in res}
    info = res.get("info") or {}
    if "profile" in info:
        out["profile"] = info["profile"]
    return out


def measure_levels(w: Workload, levels: tuple[float, ...] = THRESHOLDS) -> dict[str, Any]:
    out = {}
    for level in levels:
        log(f"scaling: {w.name} fast, tolerance {level:g} ...")
        res = worker(
            "quadlevel-fast",
            w,
            {"budget_s": w.budget_s, "tolerance": level},
            1.5 * w.budget_s + 180,
        )
        res["budget_s"] = w.budget_s
        out[level_key(level)] = {**summary(res), "crossing": crossing(res, level)}
        log(f"scaling: {w.name} fast {level:g}: {out[level_key(level)]['crossing']}")
    return out


def measure_shapeop(w: Workload, weights: tuple[float, ...]) -> dict[str, Any]:
    runs = []
    for weight in weights:
        log(f"scaling: {w.name} ShapeOp, closeness weight {weight:g} ...")
        opts = {"budget_s": w.budget_s, "thresholds": list(THRESHOLDS), "closeness_weight": weight}
        res = worker("shapeop", w, opts, 1.6 * w.budget_s + 60, 1.2 * w.budget_s + 30)
        res["budget_s"] = w.budget_s
        best = min((p["max_planarity"] for p in res.get("points", [])), default=None)
        runs.append(
            {
                "closeness": weight,
                **summary(res),
                "best_max_planarity": best,
                "crossings": {level_key(t): crossing(res, t) for t in THRESHOLDS},
            }
        )
        log(f"scaling: {w.name} ShapeOp {weight:g}: {runs[-1]['crossings']}")
    return {"runs": runs, "best": best_per_level(runs)}


def best_per_level(runs: list[dict[str, Any]]) -> dict[str, Any]:
    """For each level the run (closeness weight) that crossed it soonest; None: none did."""
    best: dict[str, Any] = {}
    for t in THRESHOLDS:
        reached = [(r["crossings"].get(level_key(t)), r["closeness"]) for r in runs]
        reached = [(c, wt) for c, wt in reached if c is not None]
        if reached:
            c, wt = min(reached, key=lambda cw: cw[0]["time_s"])
            best[level_key(t)] = {**c, "closeness": wt}
        else:
            best[level_key(t)] = None
    return best


def measure_threads(w: Workload, repeats: int) -> dict[str, Any]:
    walls: dict[str, list[float]] = {str(t): [] for t in THREADS}
    tolerance = THREAD_TOLERANCES.get(w.name, 1e-6)
    for r in range(repeats):
        for t in THREADS:
            log(f"scaling: {w.name} fast on {t} threads (repeat {r + 1}) ...")
            opts = {"budget_s": w.budget_s, "threads": t, "tolerance": tolerance}
            res = worker("quadlevel-fast", w, opts, 1.5 * w.budget_s + 180)
            if res.get("status") == "ok" and res.get("run") == "complete":
                walls[str(t)].append(float(res["wall_s"]))
            log(f"scaling: {w.name} {t} threads: {res.get('run')} {res.get('wall_s')}")
    return {"wall_s": walls, "tolerance": tolerance, "load_average": os.getloadavg()}


# --------------------------------------------------------------------------- report


def fmt_s(t: float | None) -> str:
    if t is None:
        return "not reached"
    return f"{t:.3g} s"


def markdown(data: dict[str, Any]) -> list[str]:
    """The section of RESULTS.md below its heading."""
    lines = []
    for run in data.get("runs", []):
        lines.append(
            f"- {run['started']}: `{run['command']}`; load average {run['load_start']} "
            f"at the start, {run['load_end']} at the end ({run['note']})."
        )
    lines.append("")
    lines += [
        "Time until the largest planarity first falls below each level, with the largest vertex "
        "move then over the mean edge (d). Quadlevel: the fast engine's call aimed at that "
        "level (`tolerance=` the level; 1e-6 is the default call). ShapeOp: for each level the "
        "closeness weight (swept per workload) that gets there soonest. Targets: to 1e-2 at "
        "most ShapeOp's time, to 1e-3 at most 0.5x, to 1e-4 at most 0.2x, displacement at "
        "most 1.1x ShapeOp's.",
        "",
        "| workload | faces | level | Quadlevel | ShapeOp best (weight) | time ratio | d ratio "
        "| target |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for name, entry in data.get("workloads", {}).items():
        faces = entry.get("faces", "?")
        levels = entry.get("levels", {})
        best = (entry.get("shapeop") or {}).get("best", {})
        for t in THRESHOLDS:
            key = level_key(t)
            q = (levels.get(key) or {}).get("crossing")
            s = best.get(key) if best else None
            qtxt = (
                f"{fmt_s(q['time_s'])} (d {q['max_displacement']:.3g})"
                if q
                else ("not measured" if key not in levels else "not reached")
            )
            stxt = (
                f"{fmt_s(s['time_s'])} (d {s['max_displacement']:.3g}, {s['closeness']:g})"
                if s
                else ("not measured" if not best else "not reached")
            )
            ratio = dratio = verdict = ""
            if q and s:
                ratio = f"{q['time_s'] / s['time_s']:.2f}x"
                dratio = f"{q['max_displacement'] / max(s['max_displacement'], 1e-300):.2f}x"
                if key in TIME_TARGETS:
                    ok = q["time_s"] <= TIME_TARGETS[key] * s["time_s"] and (
                        q["max_displacement"] <= DISPLACEMENT_TARGET * s["max_displacement"]
                    )
                    verdict = "met" if ok else "missed"
            elif q and best and key in TIME_TARGETS:
                verdict = "met (ShapeOp does not get there)"
            lines.append(
                f"| {name} | {faces} | {key} | {qtxt} | {stxt} | {ratio} | {dratio} | {verdict} |"
            )
    lines += big_runs(data)
    threads = {n: e["threads"] for n, e in data.get("workloads", {}).items() if e.get("threads")}
    if threads:
        lines += [
            "",
            "The call on 1, 2, 4 and 8 threads (to the tolerance given, the default 1e-6 "
            "unless stated): best wall time of the repeats (the thread counts interleaved), "
            "and the speed-up over one thread.",
            "",
            "| workload | tolerance | "
            + " | ".join(f"{t} thread{'s' if t > 1 else ''}" for t in THREADS)
            + " |",
            "|---|---|" + "---|" * len(THREADS),
        ]
        for name, th in threads.items():
            walls = {t: min(th["wall_s"].get(str(t)) or [float("nan")]) for t in THREADS}
            cells = []
            for t in THREADS:
                if walls[t] != walls[t]:
                    cells.append("n/a")
                else:
                    cells.append(f"{walls[t]:.3g} s ({walls[1] / walls[t]:.2f}x)")
            tolerance = f"{th.get('tolerance', 1e-6):g}"
            lines.append(f"| {name} | {tolerance} | " + " | ".join(cells) + " |")
    if data.get("plot"):
        lines += ["", f"![time to each level against faces]({data['plot']})"]
    return lines


def _best_walls(threads: dict[str, Any]) -> dict[int, float]:
    """The best wall time of each thread count measured."""
    return {t: min(w) for t in THREADS if (w := threads.get("wall_s", {}).get(str(t)))}


def targets(data: dict[str, Any] | None, missing: str) -> list[tuple[str, str, str, str]]:
    """Issue 33's targets of big meshes and threads as (issue, target, measured, verdict)."""
    workloads = (data or {}).get("workloads", {})
    rows = []
    for name, (seconds, peak) in CALL_TARGETS.items():
        text = f"{name}: the call to 1e-6 within {seconds:g} s on 8 threads"
        if peak is not None:
            text += f", peak memory at most {peak / 1e9:g} GB"
        res = (workloads.get(name, {}).get("levels") or {}).get("1e-06")
        if res is None or res.get("wall_s") is None:
            rows.append(("33", text, missing or "not measured", "n/a"))
            continue
        complete = res.get("run") == "complete" and res.get("status", "ok") == "ok"
        measured = f"{res['wall_s']:.3g} s on {res.get('threads')} threads"
        ok = complete and res["wall_s"] <= seconds and res.get("threads") == 8
        if peak is not None:
            rss = float(res.get("peak_rss_mib") or 0.0) * 2**20
            measured += f", peak {rss / 1e9:.2f} GB" if rss else ", peak not measured"
            ok = ok and 0 < rss <= peak
        if not complete:
            measured += f" ({res.get('status')}, {res.get('run')})"
        rows.append(("33", text, measured, "met" if ok else "missed"))
    for name, factor in THREAD_TARGETS.items():
        tolerance = THREAD_TOLERANCES.get(name, 1e-6)
        text = f"{name} to {tolerance:g}: 8 threads at least {factor:g}x as fast as one"
        threads = workloads.get(name, {}).get("threads")
        walls = _best_walls(threads or {})
        if not threads or 1 not in walls or 8 not in walls:
            rows.append(("33", text, missing or "not measured", "n/a"))
            continue
        measured = (
            f"{walls[1] / walls[8]:.2f}x ({walls[1]:.3g} s against {walls[8]:.3g} s, best of "
            f"{len(threads['wall_s']['8'])})"
        )
        if threads.get("tolerance", 1e-6) != tolerance:
            measured += f", measured to {threads.get('tolerance', 1e-6):g}"
            rows.append(("33", text, measured, "n/a"))
            continue
        rows.append(("33", text, measured, "met" if walls[1] >= factor * walls[8] else "missed"))
    return rows


def big_row(name: str, run: str, res: dict[str, Any]) -> str:
    if res.get("out_of_memory"):
        status = f"does not fit in {res['out_of_memory'] / 1e9:g} GB of address space"
    else:
        status = f"{res.get('status', '?')}, {res.get('run', '?')}"
    wall = fmt_s(res["wall_s"]) if res.get("wall_s") is not None else "n/a"
    peak = f"{res['peak_rss_mib'] / 1024:.2f} GiB" if res.get("peak_rss_mib") else "n/a"
    return f"| {name} | {run} | {status} | {wall} | {peak} | {res.get('load', '')} |"


def big_runs(data: dict[str, Any]) -> list[str]:
    """The runs of the big workloads: whole call, peak memory, whether they fit."""
    big = {n: e for n, e in data.get("workloads", {}).items() if e.get("faces", 0) >= BIG_FACES}
    rows = []
    for name, entry in big.items():
        for key, res in (entry.get("levels") or {}).items():
            rows.append(big_row(name, f"Quadlevel fast, tolerance {key}", res))
        for res in (entry.get("shapeop") or {}).get("runs", []):
            rows.append(big_row(name, f"ShapeOp, closeness weight {res['closeness']:g}", res))
    if not rows:
        return []
    return [
        "",
        f"The runs on {BIG_FACES:,}+ faces, one at a time among the machine's big runs, each in "
        f"a child whose address space is capped at {BIG_ADDRESS_SPACE / 1e9:g} GB: the whole "
        "call's wall time (conversions and checks included), its peak resident memory, and "
        "the load average before and after it.",
        "",
        "| workload | run | status | wall | peak memory | load |",
        "|---|---|---|---|---|---|",
        *rows,
    ]


def plot(data: dict[str, Any], out_dir: Path) -> str | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    fig, axes = plt.subplots(1, len(THRESHOLDS), figsize=(4 * len(THRESHOLDS), 3.6), sharey=True)
    for ax, t in zip(axes, THRESHOLDS):
        key = level_key(t)
        for label, get, style in (
            (
                "Quadlevel fast",
                lambda e, key=key: ((e.get("levels") or {}).get(key) or {}).get("crossing"),
                "o-",
            ),
            (
                "ShapeOp best",
                lambda e, key=key: ((e.get("shapeop") or {}).get("best") or {}).get(key),
                "D--",
            ),
        ):
            xs, ys = [], []
            for entry in data.get("workloads", {}).values():
                c = get(entry)
                if c and entry.get("faces"):
                    xs.append(entry["faces"])
                    ys.append(max(c["time_s"], 1e-3))
            if xs:
                order = sorted(range(len(xs)), key=xs.__getitem__)
                ax.plot([xs[i] for i in order], [ys[i] for i in order], style, label=label)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(f"max planarity < {t:g}")
        ax.set_xlabel("faces")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("seconds")
    axes[0].legend()
    fig.tight_layout()
    name = "time_vs_faces_levels.png"
    fig.savefig(out_dir / name, dpi=110)
    plt.close(fig)
    return name


def without_note(argv: list[str]) -> list[str]:
    """The command line less its --note, which the report gives apart."""
    out, skip = [], False
    for arg in argv:
        if skip:
            skip = False
        elif arg == "--note":
            skip = True
        elif not arg.startswith("--note="):
            out.append(arg)
    return out


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--workloads", nargs="*", choices=list(WORKLOADS), default=list(WORKLOADS))
    ap.add_argument("--parts", nargs="*", choices=PARTS, default=list(PARTS))
    ap.add_argument("--levels", nargs="*", type=float, default=list(THRESHOLDS))
    ap.add_argument("--shapeop-weights", nargs="*", type=float, default=list(SHAPEOP_WEIGHTS))
    ap.add_argument(
        "--thread-workloads",
        nargs="*",
        choices=list(WORKLOADS),
        default=["noisy-10k", "noisy-100k"],
    )
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument(
        "--budget-s", type=float, help="every workload's budget, in place of its own (seconds)"
    )
    ap.add_argument("--note", default="the machine was shared with other work")
    ap.add_argument("--report-only", action="store_true")
    ap.add_argument("--out-dir", type=Path, default=BENCH_DIR)
    args = ap.parse_args(argv)
    out_dir = args.out_dir
    path = out_dir / RESULTS_FILE
    data: dict[str, Any] = json.loads(path.read_text()) if path.exists() else {}
    data.setdefault("workloads", {})
    data.setdefault("runs", [])
    if not args.report_only:
        run = {
            "started": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "command": "bench/scaling.py " + " ".join(without_note(argv or sys.argv[1:])),
            "load_start": ", ".join(f"{x:.1f}" for x in os.getloadavg()),
            "note": args.note,
            "machine": machine_info(),
            "commit": git_commit(),
        }
        for name in args.workloads:
            w = WORKLOADS[name]
            if args.budget_s is not None:
                w = dataclasses.replace(w, budget_s=args.budget_s)
            entry = data["workloads"].setdefault(name, {})
            entry["faces"] = face_count(w)
            if "levels" in args.parts:
                entry["levels"] = {
                    **entry.get("levels", {}),
                    **measure_levels(w, tuple(args.levels)),
                }
            if "shapeop" in args.parts:
                entry["shapeop"] = measure_shapeop(w, tuple(args.shapeop_weights))
            path.write_text(json.dumps(data, indent=1))
        if "threads" in args.parts:
            for name in args.thread_workloads:
                entry = data["workloads"].setdefault(name, {})
                entry["faces"] = face_count(WORKLOADS[name])
                entry["threads"] = measure_threads(WORKLOADS[name], args.repeats)
                path.write_text(json.dumps(data, indent=1))
        run["load_end"] = ", ".join(f"{x:.1f}" for x in os.getloadavg())
        data["runs"].append(run)
    path.write_text(json.dumps(data, indent=1))
    from bench_common import rewrite_report

    rewrite_report(out_dir)
    log(f"scaling: wrote {out_dir / 'RESULTS.md'}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
