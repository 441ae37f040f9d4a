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
* **threads**: the call to 1e-6 on the 100k grid and to 1e-3 on the 10k grid on 1, 2, 4 and
  8 threads, the counts interleaved and repeated so that a change in the machine's load
  touches all of them alike, with the bits of every result compared;
* **million**: the million-quad grid (``noisy-1m``) alone, to 1e-3 and 1e-6 on 8 threads,
  with the child's peak resident memory (a part of its own: it takes minutes).

The results go to ``scaling.json`` (runs of this script update it workload by workload);
``report.py`` renders them into ``RESULTS.md`` with the log-log plot
``time_vs_faces_levels.png``. Usage (from the benchmark's environment)::

    bench/.venv/bin/python bench/scaling.py [--workloads noisy-1k ...] [--parts levels ...]
        [--levels 1e-2 ...] [--shapeop-weights 1e-2 ...] [--budget-s 20]
        [--thread-cases noisy-100k:1e-6 ...] [--repeats 2] [--report-only]
    bench/.venv/bin/python bench/scaling.py --parts million
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import datetime as dt
import fcntl
import json
import math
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
PARTS = ("levels", "shapeop", "threads", "million")
#: The parts a run without --parts measures: the million-quad part runs only when asked for.
DEFAULT_PARTS = ("levels", "shapeop", "threads")
#: Threads of the calls aimed at each level (the levels and million parts).
LEVEL_THREADS = 8
#: The thread part's cases: a workload and the tolerance of its call.
THREAD_CASES = ("noisy-100k:1e-6", "noisy-10k:1e-3", "torus-10k:1e-3")
#: The million-quad part: its workload and the tolerances of its calls.
MILLION = "noisy-1m"
MILLION_LEVELS = (1e-3, 1e-6)
#: The targets: time to each level at most this factor of ShapeOp's best (on every workload
#: of at least TARGET_FACES faces where ShapeOp gets there), the largest vertex move at each
#: level at most DISPLACEMENT_TARGET times ShapeOp's at its own crossing.
TIME_TARGETS = {"0.01": 0.5, "0.001": 0.2, "0.0001": 0.05}
DISPLACEMENT_TARGET = 1.0
TARGET_FACES = 1000
#: The whole calls on 8 threads: (workload, tolerance) -> at most this many seconds.
WALL_TARGETS = {
    ("noisy-100k", "0.001"): 2.0,
    ("noisy-100k", "1e-06"): 6.0,
    (MILLION, "1e-06"): 60.0,
}
#: The million-quad call to 1e-6: the child's peak resident memory at most this many bytes.
MILLION_PEAK_BYTES = 3e9
#: On a machine with at least 8 usable cores: 8 threads' speed-up over one thread at least
#: this, per thread case.
SPEEDUP_TARGETS = {
    ("noisy-100k", "1e-06"): 4.0,
    ("noisy-10k", "0.001"): 2.5,
    ("torus-10k", "0.001"): 2.5,
}
SPEEDUP_CORES = 8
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
    keys += ("out_of_memory", "load", "positions_sha256")
    out = {k: res.get(k) for k in keys if k in res}
    if (res.get("final") or {}).get("max_planarity") is not None:
        out["final_max_planarity"] = res["final"]["max_planarity"]
    info = res.get("info") or {}
    if "profile" in info:
        out["profile"] = info["profile"]
    return out


# One call as a user makes it, in a child of its own: the mesh made, its faces as an array
# (the generator's list freed), one planarize call, and only then the measures.
_PLAIN_CALL = r"""
import gc, hashlib, json, resource, sys, time
import numpy as np
import quadlevel
from bench_common import MeshMeasure, Workload, load_workload

def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0

w = Workload.from_json(sys.argv[1])
level, threads = float(sys.argv[2]), int(sys.argv[3])
v, faces = load_workload(w)
f = np.asarray(faces, dtype=np.int32)
del faces
gc.collect()
before = peak_mib()
t = time.perf_counter()
x = quadlevel.planarize(v, f, tolerance=level, threads=threads)
wall = time.perf_counter() - t
peak = peak_mib()
digest = hashlib.sha256(np.ascontiguousarray(x, dtype=np.float64).tobytes()).hexdigest()
end = MeshMeasure(v, f.tolist())(x)
print("@@ " + json.dumps({"wall_s": wall, "rss_before_mib": before, "rss_call_peak_mib": peak,
                          "rss_end_mib": peak_mib(), "positions_sha256": digest, **end}))
"""


def plain_call(w: Workload, level: float, threads: int = LEVEL_THREADS) -> dict[str, Any]:
    """One ``planarize(V, F, tolerance=level, threads=threads)`` on ``w`` in a child of its own
    (for a big workload under the machine's lock for big runs, its address space capped):
    the call's wall time, the child's peak resident memory when the call returned (the mesh
    made and the call: what a user's process holds) and at its end (the measures after the
    call), and the end state."""
    import subprocess
    import time

    with contextlib.ExitStack() as stack:
        if is_big(w):
            lock = stack.enter_context(BIG_LOCK.open("a"))
            log(f"scaling: waiting for {BIG_LOCK} ...")
            fcntl.flock(lock, fcntl.LOCK_EX)
            stack.callback(fcntl.flock, lock, fcntl.LOCK_UN)
        load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
        cmd = [sys.executable, "-c", _PLAIN_CALL, w.to_json(), repr(level), str(threads)]

        def cap() -> None:
            import resource

            resource.setrlimit(resource.RLIMIT_AS, (BIG_ADDRESS_SPACE, BIG_ADDRESS_SPACE))

        start = time.monotonic()
        proc = subprocess.Popen(
            cmd, cwd=BENCH_DIR, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=cap
        )
        try:
            stdout, stderr = proc.communicate(timeout=1.5 * w.budget_s + 180)
        except subprocess.TimeoutExpired:
            proc.kill()
            stdout, stderr = proc.communicate()
        out: dict[str, Any] = {
            "status": "ok",
            "run": "complete",
            "threads": threads,
            "plain_call": True,
            "wall_total_s": time.monotonic() - start,
        }
        lines = [ln for ln in stdout.decode().splitlines() if ln.startswith("@@ ")]
        if proc.returncode != 0 or not lines:
            text = stderr.decode(errors="replace").strip()[-800:]
            out.update(status="error", run="failed", message=f"exit {proc.returncode}: {text}")
            if any(word in text for word in ("MemoryError", "bad_alloc", "Cannot allocate")):
                out["out_of_memory"] = BIG_ADDRESS_SPACE
            return out
        res = json.loads(lines[-1][3:])
        out.update(
            wall_s=res["wall_s"],
            peak_rss_mib=res["rss_call_peak_mib"],
            peak_rss_child_mib=res["rss_end_mib"],
            rss_before_mib=res["rss_before_mib"],
            positions_sha256=res["positions_sha256"],
            final_max_planarity=res["max_planarity"],
            load=f"{load} -> " + ", ".join(f"{x:.1f}" for x in os.getloadavg()),
        )
        reached = res["max_planarity"] <= level
        out["crossing"] = (
            {
                "time_s": res["wall_s"],
                "max_displacement": res["max_displacement"],
                "max_planarity": res["max_planarity"],
            }
            if reached
            else None
        )
        return out


def measure_levels(
    w: Workload, levels: tuple[float, ...] = THRESHOLDS, threads: int | None = LEVEL_THREADS
) -> dict[str, Any]:
    out = {}
    for level in levels:
        log(f"scaling: {w.name} fast, tolerance {level:g} ...")
        res = worker(
            "quadlevel-fast",
            w,
            {"budget_s": w.budget_s, "tolerance": level, "threads": threads},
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


def parse_thread_case(text: str) -> tuple[str, float]:
    """``"noisy-10k:1e-3"`` -> ``("noisy-10k", 0.001)``; a bare name is the default call."""
    name, _, level = text.partition(":")
    if name not in WORKLOADS:
        raise argparse.ArgumentTypeError(f"unknown workload {name!r}; known: {sorted(WORKLOADS)}")
    try:
        return name, float(level) if level else 1e-6
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a tolerance: {level!r}") from None


def measure_threads(w: Workload, repeats: int, level: float = 1e-6) -> dict[str, Any]:
    walls: dict[str, list[float]] = {str(t): [] for t in THREADS}
    bits: dict[str, list[str | None]] = {str(t): [] for t in THREADS}
    for r in range(repeats):
        for t in THREADS:
            log(f"scaling: {w.name} fast to {level:g} on {t} threads (repeat {r + 1}) ...")
            res = worker(
                "quadlevel-fast",
                w,
                {"budget_s": w.budget_s, "threads": t, "tolerance": level},
                1.5 * w.budget_s + 180,
            )
            if res.get("status") == "ok" and res.get("run") == "complete":
                walls[str(t)].append(float(res["wall_s"]))
                bits[str(t)].append(res.get("positions_sha256"))
            log(f"scaling: {w.name} {t} threads: {res.get('run')} {res.get('wall_s')}")
    return {
        "tolerance": level,
        "wall_s": walls,
        "positions_sha256": bits,
        "load_average": os.getloadavg(),
    }


def thread_runs(entry: dict[str, Any]) -> dict[str, dict[str, Any]]:
    """A workload's thread runs by tolerance key; ``threads`` alone (stored before the thread
    part took a tolerance) is the default call's, to 1e-6."""
    runs = dict(entry.get("threads_at") or {})
    if entry.get("threads") and "1e-06" not in runs:
        runs["1e-06"] = entry["threads"]
    return runs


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
        f"level (`tolerance=` the level; 1e-6 is the default call) on {LEVEL_THREADS} threads. "
        "ShapeOp: for each level the closeness weight (swept per workload) that gets there "
        "soonest. Targets: "
        + ", ".join(
            f"to {float(k):g} at most {f:g}x ShapeOp's time" for k, f in TIME_TARGETS.items()
        )
        + f", the move at most {DISPLACEMENT_TARGET:g}x ShapeOp's (the Targets table judges "
        "each target over the workloads).",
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
    threads = [
        (n, key, th)
        for n, e in data.get("workloads", {}).items()
        for key, th in thread_runs(e).items()
    ]
    if threads:
        lines += [
            "",
            "The call to a tolerance on 1, 2, 4 and 8 threads: best wall time of the "
            "repeats (the thread counts interleaved), the speed-up over one thread, and "
            "whether every run's positions have the same bits.",
            "",
            "| workload | tolerance | "
            + " | ".join(f"{t} thread{'s' if t > 1 else ''}" for t in THREADS)
            + " | same bits |",
            "|---|---|" + "---|" * len(THREADS) + "---|",
        ]
        for name, key, th in threads:
            walls = {t: min(th["wall_s"].get(str(t)) or [float("nan")]) for t in THREADS}
            cells = []
            for t in THREADS:
                if walls[t] != walls[t]:
                    cells.append("n/a")
                else:
                    cells.append(f"{walls[t]:.3g} s ({walls[1] / walls[t]:.2f}x)")
            same = same_bits(th)
            bits = "n/a" if same is None else ("yes" if same else "**no**")
            lines.append(f"| {name} | {key} | " + " | ".join(cells) + f" | {bits} |")
    if data.get("plot"):
        lines += ["", f"![time to each level against faces]({data['plot']})"]
    return lines


def same_bits(th: dict[str, Any]) -> bool | None:
    """Whether every run of a thread case returned the same positions (None: no digests)."""
    digests = [d for ds in (th.get("positions_sha256") or {}).values() for d in ds]
    if not digests or any(d is None for d in digests):
        return None
    return len(set(digests)) == 1


def big_row(name: str, run: str, res: dict[str, Any]) -> str:
    if res.get("out_of_memory"):
        status = f"does not fit in {res['out_of_memory'] / 1e9:g} GB of address space"
    else:
        status = f"{res.get('status', '?')}, {res.get('run', '?')}"
    wall = fmt_s(res["wall_s"]) if res.get("wall_s") is not None else "n/a"
    peak = "n/a"
    if res.get("peak_rss_mib"):
        peak = f"{res['peak_rss_mib'] / 1024:.2f} GiB ({res['peak_rss_mib'] * 2**20 / 1e9:.2f} GB)"
    if res.get("rss_before_mib"):
        peak += f", {res['rss_before_mib'] / 1024:.2f} GiB before the call"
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
        "the load average before and after it. The million part's calls are plain ones (the "
        "mesh made, its faces as an array, one `planarize` call, measured after it): their "
        "peak is the child's when the call returned.",
        "",
        "| workload | run | status | wall | peak memory | load |",
        "|---|---|---|---|---|---|",
        *rows,
    ]


# --------------------------------------------------------------------------- targets

Row = tuple[str, str, str, str]


def level_text(key: str) -> str:
    """``"0.001"`` -> ``"1e-3"``: a level as the targets write it."""
    x = float(key)
    e = round(math.log10(x))
    return f"1e{e}" if math.isclose(x, 10.0**e) else f"{x:g}"


def _cell(text: str, ok: bool) -> str:
    """A workload's figure in a row, in bold where it misses the target."""
    return text if ok else f"**{text}**"


def _verdict(judged: list[bool]) -> str:
    if not judged:
        return "n/a"
    return "met" if all(judged) else "missed"


def _ratio_rows(workloads: dict[str, Any]) -> list[Row]:
    """Time and move against ShapeOp's best weight, one row per level over the workloads."""
    rows: list[Row] = []
    for key, factor in TIME_TARGETS.items():
        cells, judged, skipped = [], [], []
        for name, entry in workloads.items():
            best = (entry.get("shapeop") or {}).get("best")
            levels = entry.get("levels") or {}
            if not best or key not in levels:
                skipped.append(f"{name} not measured")
                continue
            q, s = levels[key].get("crossing"), best.get(key)
            if s is None and key != "0.01":
                skipped.append(f"{name}: ShapeOp not there")
                continue
            if q is None:
                cells.append(_cell(f"{name} not reached", False))
                judged.append(False)
            elif s is None:
                cells.append(f"{name} {fmt_s(q['time_s'])} (ShapeOp not there)")
                judged.append(True)
            else:
                ratio = q["time_s"] / s["time_s"]
                cells.append(_cell(f"{name} {ratio:.2f}x", ratio <= factor))
                judged.append(ratio <= factor)
        where = "" if key == "0.01" else " where ShapeOp gets there"
        target = (
            f"{level_text(key)}: at most {factor:g}x ShapeOp's best time on every workload of "
            f"≥ {TARGET_FACES // 1000}k faces{where}"
        )
        rows.append(("33", target, "; ".join(cells + skipped) or "not measured", _verdict(judged)))
    for t in THRESHOLDS:
        key = level_key(t)
        cells, judged = [], []
        for name, entry in workloads.items():
            best = (entry.get("shapeop") or {}).get("best") or {}
            q = ((entry.get("levels") or {}).get(key) or {}).get("crossing")
            s = best.get(key)
            if q is None or s is None:
                continue
            ratio = q["max_displacement"] / max(s["max_displacement"], 1e-300)
            cells.append(_cell(f"{name} {ratio:.2f}x", ratio <= DISPLACEMENT_TARGET))
            judged.append(ratio <= DISPLACEMENT_TARGET)
        rows.append(
            (
                "33",
                f"{level_text(key)}: largest move at most {DISPLACEMENT_TARGET:g}x ShapeOp's "
                "at its crossing (its best weight), where both get there",
                "; ".join(cells) or "no workload where both get there",
                _verdict(judged),
            )
        )
    return rows


def _wall_rows(data: dict[str, Any]) -> list[Row]:
    """The whole calls on 8 threads with a time limit, and the million quads' memory."""
    rows: list[Row] = []
    for (name, key), limit in WALL_TARGETS.items():
        target = f"{name} to {level_text(key)} in at most {limit:g} s on {LEVEL_THREADS} threads"
        res = ((data["workloads"].get(name) or {}).get("levels") or {}).get(key)
        if not res or res.get("wall_s") is None:
            part = "--parts million" if name == MILLION else "--parts levels"
            rows.append(("33", target, f"not measured (`bench/scaling.py {part}`)", "n/a"))
            continue
        reached = res.get("run") == "complete" and (
            res.get("final_max_planarity", 0.0) <= float(key)
        )
        on = res.get("threads")
        text = f"{res['wall_s']:.3g} s on {on} threads"
        if not reached:
            text += f" ({res.get('status')}, {res.get('run')}: not within the tolerance)"
        ok = reached and on == LEVEL_THREADS and res["wall_s"] <= limit
        rows.append(("33", target, text, "met" if ok else "missed"))
        if name == MILLION:
            peak = res.get("peak_rss_mib")
            target = (
                f"{name} to {level_text(key)}: peak memory at most {MILLION_PEAK_BYTES / 1e9:g} GB"
            )
            if peak is None:
                rows.append(("33", target, "not measured", "n/a"))
            else:
                peak_bytes = peak * 1024 * 1024
                rows.append(
                    (
                        "33",
                        target,
                        f"{peak_bytes / 1e9:.2f} GB (the child's peak resident memory"
                        + (
                            " when the call returned: the mesh made and planarized)"
                            if res.get("plain_call")
                            else ", the harness's measures of every round included)"
                        ),
                        "met" if reached and peak_bytes <= MILLION_PEAK_BYTES else "missed",
                    )
                )
    return rows


def _thread_rows(data: dict[str, Any]) -> list[Row]:
    machine = (data.get("runs") or [{}])[-1].get("machine") or {}
    cores = machine.get("usable_cpus") or machine.get("logical_cpus")
    rows: list[Row] = []
    sames: list[str] = []
    judged: list[bool] = []
    for (name, key), factor in SPEEDUP_TARGETS.items():
        target = f"{name} to {level_text(key)}: 8 threads at least {factor:g}x one thread"
        th = thread_runs(data["workloads"].get(name) or {}).get(key)
        walls = (th or {}).get("wall_s") or {}
        if not walls.get("1") or not walls.get("8"):
            rows.append(("33", target, "not measured (`bench/scaling.py --parts threads`)", "n/a"))
            continue
        speedup = min(walls["1"]) / min(walls["8"])
        text = f"{speedup:.2f}x ({min(walls['1']):.3g} s against {min(walls['8']):.3g} s)"
        if cores is not None and cores < SPEEDUP_CORES:
            rows.append(("33", target, f"{text}; only {cores} cores", "n/a"))
        else:
            rows.append(("33", target, text, "met" if speedup >= factor else "missed"))
        same = same_bits(th)
        if same is not None:
            sames.append(f"{name} to {level_text(key)}: {'same' if same else 'different'}")
            judged.append(same)
    rows.append(
        (
            "33",
            "the same bits on 1, 2, 4 and 8 threads",
            "; ".join(sames) or "not measured",
            _verdict(judged),
        )
    )
    return rows


def targets(data: dict[str, Any] | None, missing: str) -> list[Row]:
    """Issue 33's scaling targets as (issue, target, measured, verdict) rows."""
    if not data or not data.get("workloads"):
        return [("33", "the scaling targets", missing or "not measured", "n/a")]
    workloads = {
        n: e for n, e in data["workloads"].items() if TARGET_FACES <= e.get("faces", 0) < BIG_FACES
    }
    return [*_ratio_rows(workloads), *_wall_rows(data), *_thread_rows(data)]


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
    ap.add_argument(
        "--workloads",
        nargs="*",
        choices=list(WORKLOADS),
        default=[n for n in WORKLOADS if n != MILLION],
        help="the workloads of the levels and shapeop parts (the million quads: --parts million)",
    )
    ap.add_argument("--parts", nargs="*", choices=PARTS, default=list(DEFAULT_PARTS))
    ap.add_argument("--levels", nargs="*", type=float, default=list(THRESHOLDS))
    ap.add_argument("--shapeop-weights", nargs="*", type=float, default=list(SHAPEOP_WEIGHTS))
    ap.add_argument(
        "--thread-cases",
        nargs="*",
        type=parse_thread_case,
        default=[parse_thread_case(c) for c in THREAD_CASES],
        help="NAME:TOLERANCE cases of the thread part (a bare NAME: to 1e-6)",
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
        million = "million" in args.parts
        for name in args.workloads if {"levels", "shapeop"} & set(args.parts) else []:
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
            for name, level in args.thread_cases:
                w = WORKLOADS[name]
                if args.budget_s is not None:
                    w = dataclasses.replace(w, budget_s=args.budget_s)
                entry = data["workloads"].setdefault(name, {})
                entry["faces"] = face_count(w)
                if level == 1e-6:
                    entry.pop("threads", None)  # the default call's, stored before threads_at
                entry.setdefault("threads_at", {})[level_key(level)] = measure_threads(
                    w, args.repeats, level
                )
                path.write_text(json.dumps(data, indent=1))
        if million:
            # Its own budget: --budget-s bounds the other parts' runs.
            w = WORKLOADS[MILLION]
            entry = data["workloads"].setdefault(MILLION, {})
            entry["faces"] = face_count(w)
            for level in MILLION_LEVELS:
                log(f"scaling: {MILLION}, one plain call to {level:g} ...")
                entry.setdefault("levels", {})[level_key(level)] = res = plain_call(w, level)
                log(f"scaling: {MILLION} {level:g}: {res.get('wall_s')} s, {res.get('message')}")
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
