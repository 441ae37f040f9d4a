"""Turn the raw benchmark results (``results.json``) into RESULTS.md and PNG plots."""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any

LABELS = {
    "quadlevel": "Quadlevel",
    "quadlevel-1t": "Quadlevel 1 thread",
    "compas": "COMPAS",
    "libigl": "libigl",
    "shapeop": "ShapeOp",
}
PEERS = ("compas", "libigl", "shapeop")
QUADLEVEL_SYSTEMS = ("quadlevel", "quadlevel-1t")
ALL_SYSTEMS = (*QUADLEVEL_SYSTEMS, *PEERS)
STYLE = {
    "quadlevel": {"color": "#d62728", "marker": "o"},
    "quadlevel-1t": {"color": "#ff9896", "marker": "v"},
    "compas": {"color": "#1f77b4", "marker": "s"},
    "libigl": {"color": "#2ca02c", "marker": "^"},
    "shapeop": {"color": "#9467bd", "marker": "D"},
}


def fmt_time(t: float | None) -> str:
    if t is None or (isinstance(t, float) and math.isnan(t)):
        return "n/a"
    if t == 0:
        return "0 s"
    if t < 0.01:
        return f"{t * 1000:.2g} ms"
    if t < 10:
        return f"{t:.3g} s"
    return f"{t:.0f} s"


def fmt_num(x: float | None, digits: int = 2) -> str:
    if x is None:
        return "n/a"
    return (
        f"{x:.{digits}e}"
        if (x != 0 and (abs(x) < 1e-2 or abs(x) >= 1e4))
        else f"{x:.{digits + 1}g}"
    )


def _or_na(value: Any) -> Any:
    return "n/a" if value is None else value


def _load(values: list[float] | None) -> str:
    return "n/a" if not values else " / ".join(f"{v:.1f}" for v in values)


def _threshold_key(t: float) -> str:
    return f"{t:g}"


def _status_text(res: dict[str, Any]) -> str | None:
    status = res.get("status", "ok")
    if status == "ok":
        return None
    msg = res.get("message", "")
    return f"{status}" + (f": {msg.splitlines()[0][:120]}" if msg else "")


def threshold_cell(res: dict[str, Any] | None, t: float) -> str:
    """Time to a threshold with the displacement at that point, or what was reached instead."""
    if res is None:
        return "—"
    status = _status_text(res)
    if status:
        return status.split(":")[0]
    entry = res.get("thresholds", {}).get(_threshold_key(t))
    if not entry:
        return "n/a"
    if entry.get("reached"):
        mark = "" if entry.get("exact", True) else "≤ "
        return f"{mark}{fmt_time(entry.get('time_s'))} (d {fmt_num(entry.get('max_displacement'))})"
    best = entry.get("max_planarity")
    when = entry.get("time_s")
    if entry.get("after_budget"):
        return f"not within budget (got there after {fmt_time(when)})"
    return f"not reached (best {fmt_num(best)} at {fmt_time(when)})"


def _time_to(res: dict[str, Any] | None, t: float) -> tuple[float | None, bool]:
    """(time, reached) of one system for one threshold; time is the spent time when not reached."""
    if res is None or res.get("status", "ok") != "ok":
        return None, False
    entry = res.get("thresholds", {}).get(_threshold_key(t))
    if not entry:
        return None, False
    if entry.get("reached"):
        return entry.get("time_s"), True
    return _spent(res), False


def _spent(res: dict[str, Any]) -> float | None:
    times = [p["time_s"] for p in res.get("points", []) if p.get("time_s") is not None]
    if "wall_s" in res:
        return res["wall_s"]
    return max(times) if times else None


def ratio_cell(ql: dict[str, Any] | None, peer: dict[str, Any] | None, t: float) -> str:
    qt, qr = _time_to(ql, t)
    pt, pr = _time_to(peer, t)
    if peer is not None and peer.get("status") == "unsupported":
        return "unsupported"
    if qt is None or pt is None:
        return "—"
    if qr and pr:
        if pt == 0 and qt == 0:
            return "input below"
        if pt == 0:
            return "∞"
        return f"{qt / pt:.3g}"
    if qr and not pr:
        return f"< {qt / pt:.2g}" if pt > 0 else "—"
    if pr and not qr:
        return f"> {qt / pt:.2g}" if pt > 0 else "—"
    return "neither"


def _faces_text(w: dict[str, Any]) -> str:
    sizes = w.get("face_sizes") or {}
    if len(sizes) <= 1:
        return f"{w.get('faces', '?')}"
    parts = ", ".join(f"{v} {k}-gons" for k, v in sorted(sizes.items(), key=lambda kv: int(kv[0])))
    return f"{w.get('faces', '?')} ({parts})"


def write_report(results: dict[str, Any], out_dir: Path) -> None:
    """Write RESULTS.md and the plots into ``out_dir``."""
    plots = _plots(results, out_dir)
    lines = _markdown(results, plots)
    (out_dir / "RESULTS.md").write_text("\n".join(lines) + "\n", encoding="utf-8")


def _markdown(results: dict[str, Any], plots: list[str]) -> list[str]:
    m = results.get("machine", {})
    b = results.get("build", {})
    v = results.get("versions", {})
    thresholds = results.get("thresholds", [1e-2, 1e-3, 1e-4])
    workloads = results.get("workloads", [])
    L: list[str] = []
    L.append("# Quadlevel benchmark")
    L.append("")
    L.append(
        f"**Machine:** {m.get('cpu_model', '?')}, {m.get('usable_cpus', '?')} usable cores "
        f"({m.get('logical_cpus', '?')} logical), {m.get('memory_gib', '?')} GiB; "
        f"Python {m.get('python', '?')} on {m.get('platform', '?')}."
    )
    L.append(
        f"**Build:** {b.get('build_type', 'unknown')}"
        + (f"; compiler {b['compiler']}" if "compiler" in b else "")
        + (f"; release flags `{b['release_flags']}`" if "release_flags" in b else "")
        + "."
    )
    L.append(
        "**Versions:** " + ", ".join(f"{k} {val}" for k, val in v.items()) + ". "
        f"**Planarity measure:** {results.get('planarity_source', '?')}."
    )
    env = results.get("environment", {})
    env_text = ", ".join(f"{k}={val or 'unset'}" for k, val in env.items())
    L.append(
        f"**Run:** `{results.get('command', 'bash bench/run.sh')}`, "
        f"started {results.get('started', '?')}, "
        f"took {fmt_time(results.get('elapsed_s'))} in all; {env_text}; "
        f"load average (1, 5, 15 min) {_load(results.get('load_average_start'))} at the start, "
        f"{_load(results.get('load_average_end'))} at the end (other work on the machine "
        "shows here and disturbs the times)."
        + (
            " **Quick mode: small meshes and budgets, not representative.**"
            if results.get("quick")
            else ""
        )
    )
    for upd in results.get("updates", []):
        L.append(
            f"**Updated** {upd.get('at', '?')}: {', '.join(upd.get('systems', []))} re-measured on "
            f"{', '.join(upd.get('workloads', []))} (`{upd.get('command', '')}`)."
        )
    L.append("")
    for note in results.get("notes", []):
        L.append(f"> {note}")
        L.append("")

    # Headline: Quadlevel with its defaults.
    if "quadlevel" in results.get("systems", []):
        L.extend(_default_run_section(workloads))
    if {"quadlevel", "quadlevel-1t"} <= set(results.get("systems", [])):
        L.extend(_threads_section(workloads))

    # Time to thresholds.
    systems = [s for s in ALL_SYSTEMS if s in results.get("systems", [])]
    L.append("## Time to reach a largest planarity below each level")
    L.append("")
    L.append(
        "Each cell: seconds from the call until the largest face planarity first falls below the "
        "level, and (d …) the largest vertex displacement at that moment over the mean edge "
        "length. "
        "`≤` marks an upper bound (the crossing lies between two measured states). "
        "A system that does not get there within its budget shows the best it reached and when. "
        "'Quadlevel' (the default run) had up to its run budget, every other column the "
        "workload's budget (both listed under How it was measured), so a level that Quadlevel "
        "reaches after the workload's budget might have been within a peer's reach with as "
        "much time; the ratios below stay true bounds either way."
    )
    L.append("")
    for t in thresholds:
        L.append(f"### max planarity < {t:g}")
        L.append("")
        L.append("| workload | faces | " + " | ".join(LABELS[s] for s in systems) + " |")
        L.append("|---|---|" + "---|" * len(systems))
        for w in workloads:
            cells = [threshold_cell(w["systems"].get(s), t) for s in systems]
            L.append(f"| {w['name']} | {_faces_text(w)} | " + " | ".join(cells) + " |")
        L.append("")

    # Ratios.
    peers = [s for s in PEERS if s in systems]
    for qs in (s for s in QUADLEVEL_SYSTEMS if s in systems):
        if not peers:
            break
        L.append(f"## Time ratio {LABELS[qs]} / peer")
        L.append("")
        L.append(
            "Below 1: Quadlevel reaches the level sooner. `< x`: the peer did not reach the level "
            "within its budget, so the true ratio is smaller still; `> x`: Quadlevel did not "
            "reach it."
        )
        L.append("")
        head = [f"{LABELS[p]} {t:g}" for p in peers for t in thresholds]
        L.append("| workload | " + " | ".join(head) + " |")
        L.append("|---|" + "---|" * len(head))
        for w in workloads:
            q = w["systems"].get(qs)
            cells = [ratio_cell(q, w["systems"].get(p), t) for p in peers for t in thresholds]
            L.append(f"| {w['name']} | " + " | ".join(cells) + " |")
        L.append("")

    # Peer details.
    if peers:
        L.append("## Peers: best state reached, budget and memory")
        L.append("")
        L.append(
            "| workload | budget | peer | best max planarity | at | iterations | time / iteration "
            "| d | stop | peak RSS (MiB) |"
        )
        L.append("|---|---|---|---|---|---|---|---|---|---|")
        for w in workloads:
            for p in peers:
                res = w["systems"].get(p)
                if res is None:
                    continue
                status = _status_text(res)
                if status:
                    L.append(
                        f"| {w['name']} | {w['budget_s']:g} s | {LABELS[p]} | {status} "
                        "| | | | | | |"
                    )
                    continue
                pts = [x for x in res.get("points", []) if x.get("kind") in (None, "scratch")]
                if not pts:
                    continue
                best = min(pts, key=lambda x: x["max_planarity"])
                L.append(
                    f"| {w['name']} | {w['budget_s']:g} s | {LABELS[p]} "
                    f"| {fmt_num(best['max_planarity'])} "
                    f"| {fmt_time(best['time_s'])} | {_or_na(best.get('iterations'))} "
                    f"| {fmt_time(_per_iteration(res, pts))} "
                    f"| {fmt_num(best.get('max_displacement'))} | {res.get('stop_reason', '')} "
                    f"| {res.get('peak_rss_mib', 0):.0f} |"
                )
        L.append("")

    if plots:
        L.append("## Plots")
        L.append("")
        for p in plots:
            L.append(f"![{p}]({p})")
            L.append("")

    L.extend(_profile_section(results.get("profile", {})))
    L.extend(_method_section(results))
    return L


def _run_text(q: dict[str, Any]) -> str:
    run = q.get("run", "complete")
    if run == "complete":
        return "complete"
    if run == "capped":
        return f"stopped at its {q.get('budget_s', 0):g} s budget"
    if run.startswith("failed"):
        first = run.split(":", 1)[-1].strip().splitlines()[0][:100]
        return f"failed in round {q.get('rounds_done', 0)}: {first}"
    return run[:100]


def _iterations_text(q: dict[str, Any]) -> str:
    if q.get("run", "complete") == "complete" and q.get("iterations") is not None:
        return str(q["iterations"])
    done = q.get("iterations_in_finished_rounds")
    if done is None:
        return "n/a"
    return f"{done} in the {q.get('rounds_done', 0)} finished rounds"


def _seconds_per_iteration(q: dict[str, Any] | None) -> float | None:
    """Wall time per Newton iteration over the finished rounds of a run."""
    if not q or q.get("status", "ok") != "ok":
        return None
    if q.get("run") == "complete" and q.get("iterations"):
        return q["wall_s"] / q["iterations"]
    rounds = [p for p in q.get("points", []) if p.get("round") is not None]
    if not rounds or not rounds[-1].get("iterations"):
        return None
    return rounds[-1]["time_s"] / rounds[-1]["iterations"]


def _section(title: str, *text: str) -> list[str]:
    """A level-two heading and one paragraph, each followed by a blank line."""
    return [f"## {title}", "", "".join(text), ""]


def _default_run_section(workloads: list[dict[str, Any]]) -> list[str]:
    L = _section(
        "Quadlevel with its default settings",
        "`quadlevel.planarize`'s defaults: the native settings record and the package's thread "
        "count (the cores, at most 8). Each run may take up to its workload's run budget; a run "
        "still going then is stopped between two Newton iterations, and its state and its "
        "Newton iterations are those after its last finished round.",
    )
    L.append(
        "| workload | faces | threads | run | wall time | rounds | Newton iterations "
        "| s / iteration | peak RSS (MiB) | RSS before call (MiB) | max planarity "
        "| mean planarity | max displacement / mean edge |"
    )
    L.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for w in workloads:
        q = w["systems"].get("quadlevel")
        if q is None:
            continue
        status = _status_text(q)
        if status:
            L.append(f"| {w['name']} | {_faces_text(w)} | | {status} |" + " |" * 9)
            continue
        complete = q.get("run", "complete") == "complete"
        state = (q.get("final") if complete else q.get("at_stop")) or {}
        L.append(
            f"| {w['name']} | {_faces_text(w)} | {_or_na(q.get('threads'))} | {_run_text(q)} "
            f"| {fmt_time(q.get('wall_s'))} "
            f"| {q.get('rounds_done', '?')} / {q.get('rounds_total', '?')} "
            f"| {_iterations_text(q)} | {fmt_time(_seconds_per_iteration(q))} "
            f"| {q.get('peak_rss_mib', 0):.0f} "
            f"| {q.get('rss_before_mib', 0):.0f} | {fmt_num(state.get('max_planarity'))} "
            f"| {fmt_num(state.get('mean_planarity'))} "
            f"| {fmt_num(state.get('max_displacement'))} |"
        )
    L.append("")
    return L


def _threads_section(workloads: list[dict[str, Any]]) -> list[str]:
    L = _section(
        "One thread against the default thread count",
        "Seconds per Newton iteration over the finished rounds of each run. The element passes "
        "run in parallel only for terms of at least 1024 elements, so the smallest meshes run "
        "on one thread either way; the factorisation is always sequential. The test suite "
        "checks that both give the same positions to the last bit.",
    )
    L.append("| workload | faces | threads | s / iteration | 1 thread: s / iteration | speed-up |")
    L.append("|---|---|---|---|---|---|")
    for w in workloads:
        q, one = w["systems"].get("quadlevel"), w["systems"].get("quadlevel-1t")
        a, b = _seconds_per_iteration(q), _seconds_per_iteration(one)
        if q is None or one is None:
            continue
        speedup = f"{b / a:.2f}x" if a and b else "n/a"
        L.append(
            f"| {w['name']} | {_faces_text(w)} | {_or_na(q.get('threads'))} | {fmt_time(a)} "
            f"| {fmt_time(b)} | {speedup} |"
        )
    L.append("")
    return L


def _per_iteration(res: dict[str, Any], pts: list[dict[str, Any]]) -> float | None:
    """Seconds per iteration of a peer: its own estimate, or the last counted state's."""
    if res.get("seconds_per_iteration") is not None:
        return res["seconds_per_iteration"]
    counted = [p for p in pts if p.get("iterations")]
    if not counted:
        return None
    last = max(counted, key=lambda p: p["iterations"])
    return last["time_s"] / last["iterations"]


def _profile_section(profile: dict[str, Any]) -> list[str]:
    L = ["## Per-phase profile of one Newton iteration", ""]
    status = profile.get("status", "skipped")
    if status != "built" or not profile.get("runs"):
        L.append(
            f"Not available: {status}"
            + (f" ({profile['message']})" if profile.get("message") else "")
            + "."
        )
        L.append("")
        return L
    L.append(
        "`bench/profile_iteration.cpp`, built in `bench/.build-profile` against the system Eigen, "
        "sets up the objective of a default run and times, on one thread, the phases of the "
        "first Newton iterations "
        "of round 0 with `std::chrono` (median over the iterations; the symbolic analysis of the "
        "first iteration is listed apart, since later iterations reuse it)."
    )
    L.append("")
    for run in profile["runs"]:
        L.append(f"### {run['workload']} ({run.get('faces', '?')} faces)")
        L.append("")
        if run.get("status") != "ok":
            L.append(f"Failed: `{run.get('message', '')[:500]}`")
            L.append("")
            continue
        phases = run.get("phases", {})
        total = sum(phases.values()) or float("nan")
        L.append("| phase | seconds | share |")
        L.append("|---|---|---|")
        for name, secs in phases.items():
            L.append(f"| {name} | {secs:.4g} | {100 * secs / total:.1f} % |")
        L.append(f"| **one iteration** | **{total:.4g}** | 100 % |")
        extra = run.get("once", {})
        for name, secs in extra.items():
            L.append(f"| ({name}, once per run) | {secs:.4g} | |")
        L.append("")
        check = run.get("check", {})
        if check.get("eval_with_hessian_proj_s") is not None:
            split_eval = sum(v for k, v in phases.items() if k.startswith("element evaluation"))
            split_eval += phases.get("sparse H from triplets", 0.0)
            split_dir = sum(
                phases.get(k, 0.0)
                for k in ("reduced product BᵀHB + w·I", "numeric factorisation (LDLT)", "solve")
            )
            L.append(
                f"Check against the run's own calls (first iteration): `eval_with_hessian_proj` "
                f"{check['eval_with_hessian_proj_s']:.4g} s (split phases {split_eval:.4g} s), "
                "`newton_direction_reduced_basis` "
                f"{check.get('newton_direction_reduced_basis_s', 0):.4g} s "
                f"(split phases {split_dir:.4g} s); largest difference of the two directions "
                f"{check.get('max_direction_difference')}."
            )
            L.append("")
        plain = check.get("without_projection_s_planarity")
        with_proj = phases.get("element evaluation + projection: planarity")
        if plain is not None and with_proj:
            L.append(
                f"The planarity elements without the Hessian projection take {plain:.4g} s, so "
                f"the projection is about {100 * max(with_proj - plain, 0) / with_proj:.0f} % "
                "of their phase and the active-scalar evaluation the rest."
            )
            L.append("")
        info = {
            k: run[k]
            for k in ("variables", "windows", "triplets", "nonzeros_H", "line_search_trials")
            if k in run
        }
        if info:
            L.append(", ".join(f"{k}: {val}" for k, val in info.items()))
            L.append("")
    return L


def _method_section(results: dict[str, Any]) -> list[str]:
    wl = results.get("workloads", [])
    budgets = ", ".join(f"{w['name']} {w['budget_s']:g} s" for w in wl)
    run_budgets = ", ".join(f"{w['name']} {w.get('run_budget_s', w['budget_s']):g} s" for w in wl)
    peers_info = {}
    for w in wl:
        for p in PEERS:
            res = w["systems"].get(p)
            if res and res.get("api"):
                peers_info.setdefault(p, res["api"])
            if p == "shapeop" and res and res.get("weights"):
                peers_info["shapeop_weights"] = res["weights"]
    sw = peers_info.get("shapeop_weights", {})
    L = ["## How it was measured", ""]
    L += [
        "- Every system runs on every workload in a fresh subprocess, one after another "
        "(the benchmark runs nothing alongside; other work on the machine shows in the load "
        "average above). Peak resident memory is the child's `ru_maxrss` from "
        "`os.wait4`; 'RSS before call' is the same child's peak just before the planarization "
        "call, i.e. interpreter, NumPy and the mesh.",
        "- Workloads: `quadlevel.surfaces.noisy_surface(nu, nv, noise=0.05, seed=…)` with fixed "
        "seeds (the mixed one with `mixed=True`), and the meshes of the shared mesh folder read "
        "with `quadlevel.meshfile.read_mesh`.",
        "- Planarity: distance between the diagonal lines over the mean diagonal length, per "
        "face; for faces of more than four corners the largest over their runs of four "
        "consecutive corners. The same function measures every system. Displacement: largest "
        "vertex move over the mean edge length of the input mesh.",
        "- Quadlevel: the native `planarize_array` behind `quadlevel.planarize`, with the "
        "package's default settings (`quadlevel.make_settings()`: those of the native record, "
        "console output off) and a progress callback that receives each round's Newton "
        "iteration count and the positions after the round (`with_iterations=True`, "
        "`with_positions=True`); it measures them off the clock. 'Quadlevel' uses the "
        "package's default thread count (the cores, at most 8), 'Quadlevel 1 thread' "
        "`threads=1`. Wall time is from the call to its return (or to the stop at the budget: a "
        "timer signal ends the run between two Newton iterations). A level's time is the end of "
        "the first round after which the largest planarity is below it, so it is exact to the "
        "round.",
        f"- COMPAS: `{peers_info.get('compas', 'mesh_planarize_faces')}` (face-wise best-fit "
        "plane projection, corners averaged), on a `compas.datastructures.Mesh` built from the "
        "arrays (included in the time); measured from its per-iteration callback.",
        f"- libigl: `{peers_info.get('libigl', 'compas_libigl.planarize.quadmesh_planarize')}`. "
        "It has no callback, but stops by itself once its largest planarity (the same "
        "measure) is below `maxdev`: every level gets one run from scratch with `maxdev` = "
        "level and as many iterations as fit in the budget (from the time per iteration of "
        "one- and three-iteration runs after a warm-up call, sized again from the first long "
        "run if that ends well inside the budget); its time is the time to that level. A "
        "level missed within the budget ends the series, and so does a run that reaches its "
        "level only after the budget (shown as not within budget). Quads and triangles only. "
        "The short runs use `maxdev` = 0, with which libigl moves even an already planar "
        "mesh (m0).",
        "- ShapeOp: `compas_shapeop` `Solver` with one plane constraint per face (weight "
        f"{sw.get('plane', 1.0):g}) and a closeness constraint per vertex (weight "
        f"{sw.get('closeness', 1e-5):g}); setup and factorisation are included in the time. "
        "Iterations run in chunks growing by 5 %, measured between chunks.",
        "- Peers measured during their iterations are read at iteration counts growing by 5 %, "
        "so a threshold time is at most about 5 % late. Peers stop at the smallest level, at "
        "their budget, or when 64+ iterations gain under 1 % over the last half of them.",
        "- Budget per system and workload (solver time; the same for the peers and Quadlevel "
        f"on one thread): {budgets}. Quadlevel with its defaults may run longer, up to "
        f"{run_budgets}, so that its whole default run finishes where that takes minutes.",
        "- Generated workload sizes: 1k = 32 x 32, 10k = 100 x 100, 100k = 316 x 316 quads (as "
        "`noisy_surface` builds them). The budgets keep the whole run near 80 minutes; on the "
        "large meshes no system is near its best when the peers' budget ends.",
    ]
    L.append("")
    return L


def _plots(results: dict[str, Any], out_dir: Path) -> list[str]:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return []
    made = []
    thresholds = results.get("thresholds", [1e-2, 1e-3, 1e-4])
    workloads = results.get("workloads", [])
    systems = [s for s in ALL_SYSTEMS if s in results.get("systems", [])]
    scaling = [
        w
        for w in workloads
        if w["kind"] == "generated" and not w.get("params", {}).get("mixed") and w.get("faces")
    ]
    if len(scaling) >= 2:
        fig, axes = plt.subplots(
            1, len(thresholds), figsize=(5 * len(thresholds), 4.2), sharey=True
        )
        for ax, t in zip(axes, thresholds):
            for s in systems:
                xs, ys, open_x, open_y = [], [], [], []
                for w in scaling:
                    tt, reached = _time_to(w["systems"].get(s), t)
                    if tt is None or tt <= 0:
                        continue
                    (xs if reached else open_x).append(w["faces"])
                    (ys if reached else open_y).append(tt)
                st = STYLE[s]
                if xs:
                    ax.plot(xs, ys, "-", color=st["color"], marker=st["marker"], label=LABELS[s])
                if open_x:
                    ax.plot(
                        open_x,
                        open_y,
                        linestyle="none",
                        marker=st["marker"],
                        mfc="none",
                        color=st["color"],
                        label=None if xs else LABELS[s] + " (not reached)",
                    )
            done = [
                w
                for w in scaling
                if w["systems"].get("quadlevel", {}).get("run") == "complete"
                and w["systems"]["quadlevel"].get("status") == "ok"
            ]
            if done:
                ax.plot(
                    [w["faces"] for w in done],
                    [w["systems"]["quadlevel"]["wall_s"] for w in done],
                    ":",
                    color=STYLE["quadlevel"]["color"],
                    label="Quadlevel, whole default run",
                )
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_title(f"time to max planarity < {t:g}")
            ax.set_xlabel("faces")
            ax.grid(True, which="both", alpha=0.3)
        axes[0].set_ylabel("seconds")
        if axes[-1].get_legend_handles_labels()[0]:
            axes[-1].legend(
                fontsize=8, title="open marker: not reached,\ntime spent", title_fontsize=7
            )
        fig.tight_layout()
        fig.savefig(out_dir / "time_vs_faces.png", dpi=110)
        plt.close(fig)
        made.append("time_vs_faces.png")

    if workloads:
        cols = 4
        rows = math.ceil(len(workloads) / cols)
        fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.4 * rows), squeeze=False)
        for ax, w in zip(axes.flat, workloads):
            for s in systems:
                xs, ys = _curve(w["systems"].get(s), s)
                if xs:
                    st = STYLE[s]
                    ax.plot(
                        xs,
                        ys,
                        "-",
                        color=st["color"],
                        marker=st["marker"],
                        ms=3,
                        lw=1,
                        label=LABELS[s],
                    )
            for t in thresholds:
                ax.axhline(t, color="grey", lw=0.6, ls="--")
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_title(f"{w['name']} ({w.get('faces', '?')} faces)", fontsize=9)
            ax.grid(True, which="both", alpha=0.25)
            ax.set_xlabel("seconds", fontsize=8)
            ax.set_ylabel("max planarity", fontsize=8)
            ax.tick_params(labelsize=7)
        for ax in list(axes.flat)[len(workloads) :]:
            ax.axis("off")
        handles, labels = [], []
        for ax in axes.flat:  # one legend for all panels, from whichever panels have lines
            for h, lab in zip(*ax.get_legend_handles_labels()):
                if lab not in labels:
                    handles.append(h)
                    labels.append(lab)
        if handles:
            axes.flat[0].legend(handles, labels, fontsize=7)
        fig.tight_layout()
        fig.savefig(out_dir / "convergence.png", dpi=100)
        plt.close(fig)
        made.append("convergence.png")
    return made


def _curve(res: dict[str, Any] | None, system: str) -> tuple[list[float], list[float]]:
    if res is None or res.get("status") != "ok":
        return [], []
    pts = sorted(
        (p["time_s"], p["max_planarity"])
        for p in res.get("points", [])
        if p.get("kind") in (None, "scratch") and p.get("time_s", 0) > 0 and p["max_planarity"] > 0
    )
    return [p[0] for p in pts], [p[1] for p in pts]
