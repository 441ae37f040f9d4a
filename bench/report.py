"""Turn the raw benchmark results (``results.json``) into RESULTS.md and PNG plots."""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any

from analysis import (
    FAST,
    FAST_1T,
    REFERENCE,
    assembly_share,
    displacement_ratio,
    edge_rule,
    fast_run_means,
    fmt_level,
    level_key,
    level_series,
    noisy_grids,
    planarity_rule,
    profile_total,
    ran,
    targets,
    threads_text,
    time_to,
)

LABELS = {
    "quadlevel-fast": "Quadlevel fast",
    "quadlevel-fast-1t": "Quadlevel fast 1 thread",
    "quadlevel-exact": "Quadlevel fast, exact Hessian",
    "quadlevel-reference": "Quadlevel reference",
    "compas": "COMPAS",
    "libigl": "libigl",
    "shapeop": "ShapeOp",
}
SHORT = {
    "quadlevel-fast": "fast",
    "quadlevel-fast-1t": "fast 1t",
    "quadlevel-exact": "fast exact",
    "quadlevel-reference": "reference",
    "compas": "COMPAS",
    "libigl": "libigl",
    "shapeop": "ShapeOp",
}
PEERS = ("compas", "libigl", "shapeop")
QUADLEVEL_SYSTEMS = (
    "quadlevel-fast",
    "quadlevel-fast-1t",
    "quadlevel-exact",
    "quadlevel-reference",
)
FAST_SYSTEMS = ("quadlevel-fast", "quadlevel-fast-1t", "quadlevel-exact")
ALL_SYSTEMS = (*QUADLEVEL_SYSTEMS, *PEERS)
STYLE = {
    "quadlevel-fast": {"color": "#d62728", "marker": "o"},
    "quadlevel-fast-1t": {"color": "#ff9896", "marker": "v"},
    "quadlevel-exact": {"color": "#e377c2", "marker": "P"},
    "quadlevel-reference": {"color": "#8c564b", "marker": "X"},
    "compas": {"color": "#1f77b4", "marker": "s"},
    "libigl": {"color": "#2ca02c", "marker": "^"},
    "shapeop": {"color": "#9467bd", "marker": "D"},
}
DEFAULT_LEVELS = (1e-2, 1e-3, 1e-4, 1e-6)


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
    entry = res.get("thresholds", {}).get(level_key(t))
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


def ratio_cell(ql: dict[str, Any] | None, peer: dict[str, Any] | None, t: float) -> str:
    """Quadlevel's time to a level over the peer's, with a bound where one did not get there."""
    qt, qr = time_to(ql, t)
    pt, pr = time_to(peer, t)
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


def _levels(results: dict[str, Any]) -> list[float]:
    return [float(t) for t in results.get("thresholds", DEFAULT_LEVELS)]


def _systems(results: dict[str, Any]) -> list[str]:
    return [s for s in ALL_SYSTEMS if s in results.get("systems", [])]


#: The stored results, the script that writes each, and what its sections cover. Each is a
#: JSON file next to RESULTS.md; a file that is absent gives its sections a "not measured"
#: line naming the command that measures them.
SOURCES = (
    ("results", "results.json", "bash bench/run.sh", "targets of issues 13 and 14, engines, peers"),
    ("scaling", "scaling.json", "bench/scaling.py", "scaling from 1k to 1M faces"),
    ("design", "design_results.json", "bench/design_compare.py", "keeping the design"),
    ("baseline", "baseline.json", "bench/baseline.py", "against the baseline build"),
    ("edit_loop", "edit_loop.json", "bench/edit_loop.py", "the edit loop"),
    ("blender_race", "blender_race.json", "bench/blender_race.py", "Blender's Make Planar Faces"),
    ("view", "view.json", "bench/view_size.py", "the HTML view"),
    (
        "stop_tests",
        "stop_tests.json",
        "bench/stop_tests.py",
        "faces that cannot move, max_deviation",
    ),
    (
        "native_costs",
        "native_costs.json",
        "bench/native_costs.py",
        "unused vertices, tiny edges, edge_ratio",
    ),
    (
        "reference_surface",
        "reference_surface.json",
        "bench/reference_surface.py",
        "a NURBS reference surface",
    ),
    ("mesh_files", "mesh_files.json", "bench/mesh_files.py", "big mesh files read and written"),
    ("folds", "folds.json", "bench/folds.py", "folded faces, sliding boundary's sensitivity"),
    (
        "smooth_designs",
        "smooth_designs.json",
        "bench/smooth_designs.py",
        "smooth noiseless designs against the reference run",
    ),
)


def load_stored(out_dir: Path) -> dict[str, Any]:
    """Every stored result file of ``out_dir`` by its key; None where it is absent, and
    ``{"unreadable": reason}`` where it cannot be read."""
    import json

    stored: dict[str, Any] = {}
    for key, name, _, _ in SOURCES:
        path = out_dir / name
        if not path.is_file():
            stored[key] = None
            continue
        try:
            stored[key] = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError) as exc:
            stored[key] = {"unreadable": f"{type(exc).__name__}: {exc}"}
    return stored


def not_measured(key: str, stored: dict[str, Any]) -> str | None:
    """The line a section shows instead of its tables, or None when its data is there."""
    _, name, command, _ = next(s for s in SOURCES if s[0] == key)
    data = stored.get(key)
    if data is None:
        return f"Not measured: `bench/{name}` is absent (`{command}` measures it and writes it)."
    if "unreadable" in data:
        return f"Not measured: `bench/{name}` cannot be read ({data['unreadable']})."
    return None


def write_report(out_dir: Path, results: dict[str, Any] | None = None) -> None:
    """Write RESULTS.md (and the plots) in ``out_dir`` from the stored results there, the
    whole file each time; ``results``: the benchmark's results in place of results.json."""
    stored = load_stored(out_dir)
    if results is not None:
        stored["results"] = results
    (out_dir / "RESULTS.md").write_text("\n".join(markdown(stored, out_dir)) + "\n", "utf-8")


def markdown(stored: dict[str, Any], out_dir: Path) -> list[str]:
    """The lines of RESULTS.md from the stored results (plots drawn into ``out_dir``)."""
    from baseline import markdown as baseline_section
    from blender_race import markdown as blender_race_section
    from design_compare import section as design_section
    from edit_loop import markdown as edit_loop_section
    from folds import markdown as folds_section
    from mesh_files import markdown as mesh_files_section
    from native_costs import TITLE as native_costs_title
    from native_costs import markdown as native_costs_section
    from reference_surface import markdown as reference_surface_section
    from scaling import markdown as scaling_section
    from scaling import plot as scaling_plot
    from smooth_designs import markdown as smooth_designs_section
    from stop_tests import markdown as stop_tests_section
    from view_size import markdown as view_section

    results = stored.get("results") if not_measured("results", stored) is None else None
    L = [
        "# Quadlevel benchmark",
        "",
        "Written by `bench/report.py` from the stored results in `bench/*.json`: "
        "`bash bench/run.sh --report-only` writes this file again from them without measuring, "
        "`bash bench/run.sh` measures everything again (about 3 hours) and writes it. Each "
        "section names the script that measures it alone.",
        "",
    ]
    L += _sources_section(stored)
    L += _targets_section(stored)
    if results is not None:
        L += _results_sections(results, _plots(results, out_dir))
    else:
        L += _section("Engines and peers", not_measured("results", stored) or "")
    title = "Scaling: every level from 1k to 1M faces, ShapeOp's best weight, threads"
    missing = not_measured("scaling", stored)
    if missing:
        L += _section(title, missing)
    else:
        data = dict(stored["scaling"])
        data["plot"] = scaling_plot(data, out_dir)
        L += [f"## {title}", "", *scaling_section(data), ""]
    # The sections of the other measuring scripts: each renders its own stored results.
    for key, title, render in (
        (
            "design",
            "Keeping the design: closeness to the surface, fairness, ShapeOp",
            design_section,
        ),
        ("baseline", "This build against the baseline build", baseline_section),
        (
            "edit_loop",
            "The edit loop: one vertex moved, the mesh made planar again",
            edit_loop_section,
        ),
        ("blender_race", "The loose end: Blender's own Make Planar Faces", blender_race_section),
        ("view", "The HTML view on a large mesh", view_section),
        (
            "stop_tests",
            "When a run stops: faces that cannot move, a diagonal-distance target",
            stop_tests_section,
        ),
        ("native_costs", native_costs_title, native_costs_section),
        ("reference_surface", "A NURBS design surface as the reference", reference_surface_section),
        (
            "mesh_files",
            "Big mesh files: memory and time of MeshFile.read and MeshFile.write",
            mesh_files_section,
        ),
        ("folds", "Folded faces and the sliding boundary's sensitivity", folds_section),
        (
            "smooth_designs",
            "Smooth noiseless designs: aimed calls against the reference run",
            smooth_designs_section,
        ),
    ):
        missing = not_measured(key, stored)
        L += _section(title, missing) if missing else [f"## {title}", "", *render(stored[key]), ""]
    L += ["## Tried and dropped", ""]
    L += [f"- {line}" for line in TRIED_AND_DROPPED]
    return L


def _load_text(values: Any) -> str:
    if not values:
        return "n/a"
    return ", ".join(f"{v:.1f}" for v in values)


def _machine_text(m: Any) -> str:
    if isinstance(m, str):
        return m
    if not m:
        return "not recorded"
    cores, cpu = m.get("usable_cpus", "?"), m.get("cpu_model", "?")
    return f"{cores} cores, {cpu}, {m.get('memory_gib', '?')} GiB"


def source_stamps(key: str, data: dict[str, Any]) -> list[dict[str, Any]]:
    """When, where and on which build a stored result was measured (one stamp per run)."""
    if key == "results":
        return [
            {
                "date": data.get("started"),
                "commit": data.get("commit") or (data.get("build") or {}).get("commit"),
                "machine": data.get("machine"),
                "load_start": data.get("load_average_start"),
                "load_end": data.get("load_average_end"),
            }
        ]
    if key == "scaling":
        return [{**run, "date": run.get("started")} for run in data.get("runs", [])]
    if key in ("edit_loop", "reference_surface"):
        return [{**v, "name": n} for n, v in (data.get("sizes") or {}).items()]
    if key == "view":
        return list(data.get("runs", []))
    return [data]


def _sources_section(stored: dict[str, Any]) -> list[str]:
    rows = []
    for key, name, command, covers in SOURCES:
        missing = not_measured(key, stored)
        if missing:
            rows.append([f"`{name}`", covers, f"`{command}`", "not measured", "", "", ""])
            continue
        for stamp in source_stamps(key, stored[key]):
            load = stamp.get("load_start")
            if isinstance(load, str):
                load_text = f"{load} → {stamp.get('load_end', '?')}"
            else:
                load_text = f"{_load_text(load)} → {_load_text(stamp.get('load_end'))}"
            what = covers + (f" ({stamp['name']})" if stamp.get("name") else "")
            rows.append(
                [
                    f"`{name}`",
                    what,
                    f"`{(stamp.get('command') or command).strip()}`",
                    stamp.get("date") or "not recorded",
                    f"`{stamp.get('commit') or 'not recorded'}`",
                    _machine_text(stamp.get("machine")),
                    load_text,
                ]
            )
    L = _section(
        "Machine, date and build",
        "Each stored result with the command that measured it, when (UTC), the commit of the "
        "checkout that was built and measured ('+changes': with changes not committed), the "
        "machine and its load average (1, 5, 15 min) at the start and the end: other work on "
        "the machine shows there and disturbs the times.",
    )
    L += _table(["results", "what", "command", "date", "build", "machine", "load average"], rows)
    return L


def _section(title: str, *text: str) -> list[str]:
    """A level-two heading and one paragraph, each followed by a blank line."""
    return [f"## {title}", "", "".join(text), ""]


def _table(head: list[str], rows: list[list[str]]) -> list[str]:
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return [*out, ""]


def _results_header(results: dict[str, Any]) -> list[str]:
    m = results.get("machine", {})
    b = results.get("build", {})
    v = results.get("versions", {})
    L = [
        f"**Machine:** {m.get('cpu_model', '?')}, {m.get('usable_cpus', '?')} usable cores "
        f"({m.get('logical_cpus', '?')} logical), {m.get('memory_gib', '?')} GiB; "
        f"Python {m.get('python', '?')} on {m.get('platform', '?')}."
    ]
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
        f"took {fmt_time(results.get('elapsed_s'))} in all; {env_text}."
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
    return L


def _results_sections(results: dict[str, Any], plots: list[str]) -> list[str]:
    """The sections of the benchmark's own run (results.json), after the targets."""
    workloads = results.get("workloads", [])
    systems = _systems(results)
    levels = _levels(results)
    L = ["## Engines and peers", "", *_results_header(results)]
    if FAST in systems:
        L += _fast_run_section(workloads)
    if REFERENCE in systems:
        L += _reference_run_section(workloads)
    if any(s in systems for s in FAST_SYSTEMS[1:]) and FAST in systems:
        L += _variants_section(workloads, systems)
    L += _levels_section(workloads, systems, levels)
    if FAST in systems and any(p in systems for p in PEERS):
        L += _peer_ratio_section(workloads, systems, levels)
    if FAST in systems and REFERENCE in systems:
        L += _rules_section(workloads, levels)
    L += _sweep_section(results.get("shapeop_sweep"))
    if any(p in systems for p in PEERS):
        L += _peer_details_section(workloads, systems)
    if plots:
        L.append("## Plots")
        L.append("")
        for p in plots:
            L.append(f"![{p}]({p})")
            L.append("")
    L += _profile_section(results.get("profile", {}), workloads)
    L += _schedule_section(results.get("schedule_experiments"))
    L += _method_section(results)
    return L


# --------------------------------------------------------------------------- sections


def _targets_section(stored: dict[str, Any]) -> list[str]:
    from baseline import targets as baseline_targets
    from blender_race import targets as blender_race_targets
    from edit_loop import targets as edit_loop_targets
    from folds import targets as folds_targets
    from reference_surface import targets as reference_surface_targets
    from scaling import targets as scaling_targets
    from smooth_designs import targets as smooth_designs_targets
    from stop_tests import targets as stop_tests_targets

    results = stored.get("results") if not_measured("results", stored) is None else None
    rows = [
        (r.issue, r.target, r.measured, r.status) for r in (targets(results) if results else [])
    ]
    if results is None:
        rows.append(
            ("13, 14", "the iteration and the peers", not_measured("results", stored), "n/a")
        )
    for key, make in (
        ("baseline", baseline_targets),
        ("edit_loop", edit_loop_targets),
        ("blender_race", blender_race_targets),
        ("stop_tests", stop_tests_targets),
        ("reference_surface", reference_surface_targets),
        ("folds", folds_targets),
        ("scaling", scaling_targets),
        ("smooth_designs", smooth_designs_targets),
    ):
        missing = not_measured(key, stored)
        rows += make(None if missing else stored[key], missing or "")
    L = _section(
        "Targets",
        "Every target with what the stored results measured. 'met' and 'missed' compare the "
        "figure with the target; 'undecided': the fast engine needed longer than a peer's "
        "budget in which the peer did not get there, so the data cannot tell; 'n/a': not "
        "measured (or it does not apply, as libigl on faces of five corners). A workload 'of "
        "≥ 1k faces' has at least 1000. The scaling runs' rows of issue 33 judge each target "
        "over the workloads (the figure per workload in 'measured'); the design comparison "
        "judges its own targets in its section.",
    )
    counts = {s: sum(r[3] == s for r in rows) for s in ("met", "missed", "undecided", "n/a")}
    L.append(", ".join(f"{n} {s}" for s, n in counts.items() if n) + ".")
    L.append("")
    L += _table(
        ["issue", "target", "measured", "verdict"],
        [[issue, target, measured, f"**{status}**"] for issue, target, measured, status in rows],
    )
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


def _end_state(q: dict[str, Any]) -> dict[str, Any]:
    complete = q.get("run", "complete") == "complete"
    return (q.get("final") if complete else q.get("at_stop")) or {}


def _mib(x: float | None) -> str:
    return "n/a" if x is None else f"{x:.0f}"


def _fast_run_section(workloads: list[dict[str, Any]]) -> list[str]:
    L = _section(
        "The fast engine's default call",
        '`quadlevel.planarize(vertices, faces, method="fast")`: default settings, tolerance '
        "1e-6, the package's thread count. Wall time is the whole call (input checks, the "
        "native run, the package's checks of the result), less the measuring in the progress "
        "callback. 'edge' is the shortest face edge of the result over its input length; "
        "'kept best': the run's last state was less planar than its input, so it returned "
        "the most planar one it had seen.",
    )
    rows = []
    for w in workloads:
        q = w["systems"].get(FAST)
        if q is None:
            continue
        status = _status_text(q)
        if status:
            rows.append([w["name"], _faces_text(w), status] + [""] * 11)
            continue
        state = _end_state(q)
        info = q.get("info") or {}
        prof = info.get("profile") or {}
        rows.append(
            [
                w["name"],
                _faces_text(w),
                _run_text(q)
                + ("" if info.get("tolerance_reached", True) else ", tolerance not reached"),
                fmt_time(q.get("wall_s")),
                f"{info.get('rounds', q.get('rounds_done', '?'))}",
                _iterations_text(q),
                _or_na(prof.get("factorisations")),
                fmt_time(_seconds_per_iteration(q)),
                _mib(q.get("peak_rss_mib")),
                _mib(q.get("rss_before_mib")),
                f"{fmt_num((q.get('initial') or {}).get('max_planarity'))} → "
                f"{fmt_num(state.get('max_planarity'))}",
                fmt_num(state.get("max_displacement")),
                fmt_num(state.get("shortest_edge_ratio")),
                "yes" if info.get("kept_best") else "no",
            ]
        )
    L += _table(
        [
            "workload",
            "faces",
            "run",
            "wall time",
            "rounds",
            "Newton iterations",
            "factorisations",
            "s / iteration",
            "peak RSS (MiB)",
            "RSS before call (MiB)",
            "max planarity",
            "max displacement / mean edge",
            "edge",
            "kept best",
        ],
        rows,
    )
    warned = [
        (w["name"], w["systems"][FAST].get("warnings")) for w in workloads if FAST in w["systems"]
    ]
    warned = [(n, ws) for n, ws in warned if ws]
    for name, ws in warned:
        L.append(f"- {name}: " + "; ".join(ws[:3]))
    if warned:
        L.append("")
    return L


def _reference_run_section(workloads: list[dict[str, Any]]) -> list[str]:
    L = _section(
        "The reference engine's default run",
        '`quadlevel.planarize(vertices, faces, method="reference")`: the native run\'s whole '
        "schedule (100 rounds) with the package's thread count, as today. Each run may take up "
        "to its workload's run budget; a run still going then is stopped between two Newton "
        "iterations, and its state and its Newton iterations are those after its last finished "
        "round.",
    )
    rows = []
    for w in workloads:
        q = w["systems"].get(REFERENCE)
        if q is None:
            continue
        status = _status_text(q)
        if status:
            rows.append([w["name"], _faces_text(w), "", status] + [""] * 9)
            continue
        state = _end_state(q)
        rows.append(
            [
                w["name"],
                _faces_text(w),
                _or_na(q.get("threads")),
                _run_text(q),
                fmt_time(q.get("wall_s")),
                f"{q.get('rounds_done', '?')} / {q.get('rounds_total', '?')}",
                _iterations_text(q),
                fmt_time(_seconds_per_iteration(q)),
                _mib(q.get("peak_rss_mib")),
                _mib(q.get("rss_before_mib")),
                fmt_num(state.get("max_planarity")),
                fmt_num(state.get("mean_planarity")),
                fmt_num(state.get("max_displacement")),
            ]
        )
    L += _table(
        [
            "workload",
            "faces",
            "threads",
            "run",
            "wall time",
            "rounds",
            "Newton iterations",
            "s / iteration",
            "peak RSS (MiB)",
            "RSS before call (MiB)",
            "max planarity",
            "mean planarity",
            "max displacement / mean edge",
        ],
        rows,
    )
    return L


def _variants_section(workloads: list[dict[str, Any]], systems: list[str]) -> list[str]:
    L = _section(
        "Fast engine: one thread, and Gauss-Newton against the exact Hessian",
        "The same call on one thread (`threads=1`), and with the exact Hessian of the window "
        "energy (each element's Hessian projected to positive semi-definite by clamping its "
        'negative eigenvalues) in place of Gauss-Newton (`hessian="exact"` of '
        "`options` of `_cpp_qlvl.run`). Both had the peers' budget. 's / iteration': "
        "the run's phases that every iteration goes through (assembly, factorisation or "
        "preconditioned conjugate gradients, solve, line search, planarity), over its "
        "iterations; 'edge': the shortest face edge of the result over its input length.",
    )
    variants = [s for s in FAST_SYSTEMS if s in systems]
    head = ["workload", "faces"]
    for s in variants:
        head += [f"{SHORT[s]}: wall", f"{SHORT[s]}: iterations", f"{SHORT[s]}: s / iteration"]
        head += [f"{SHORT[s]}: edge"]
    rows = []
    for w in workloads:
        row = [w["name"], _faces_text(w)]
        for s in variants:
            q = w["systems"].get(s)
            means = fast_run_means(q)
            if not ran(q):
                row += [(_status_text(q) or "—") if q else "—", "", "", ""]
                continue
            row += [
                fmt_time(q.get("wall_s")) + ("" if q.get("run") == "complete" else " (stopped)"),
                _iterations_text(q),
                fmt_time(means["per_iteration"]) if means else "n/a",
                fmt_num(_end_state(q).get("shortest_edge_ratio")),
            ]
        rows.append(row)
    L += _table(head, rows)
    return L


def _levels_section(
    workloads: list[dict[str, Any]], systems: list[str], levels: list[float]
) -> list[str]:
    L = _section(
        "Time to reach a largest planarity below each level",
        "Each cell: seconds from the call until the largest face planarity first falls below "
        "the level, and (d …) the largest vertex displacement at that moment over the mean "
        "edge length. `≤` marks an upper bound (the crossing lies between two measured "
        "states). A system that does not get there shows the best it reached and when. The "
        "default calls of both engines had up to the workload's run budget, every other "
        "column the workload's budget (both under How it was measured). The fast engine "
        "stops at 1e-6: its time to 1e-6 is the end of its run.",
    )
    for t in levels:
        L.append(f"### max planarity < {fmt_level(t)}")
        L.append("")
        rows = [
            [w["name"], _faces_text(w)] + [threshold_cell(w["systems"].get(s), t) for s in systems]
            for w in workloads
        ]
        L += _table(["workload", "faces", *[SHORT[s] for s in systems]], rows)
    return L


def _peer_ratio_section(
    workloads: list[dict[str, Any]], systems: list[str], levels: list[float]
) -> list[str]:
    peers = [p for p in PEERS if p in systems]
    L = _section(
        "Fast engine / peer",
        "Time: below 1 the fast engine reaches the level sooner; `< x`: the peer did not "
        "reach it within its budget, so the true ratio is smaller still; `> x`: the fast "
        "engine did not reach it. Displacement: the fast engine's largest displacement at its "
        "crossing over the peer's at its own (below 1: the fast engine moved vertices less); "
        "'—' where either did not reach the level.",
    )
    head = [f"{SHORT[p]} {fmt_level(t)}" for p in peers for t in levels]
    L.append("### Time ratio")
    L.append("")
    L += _table(
        ["workload", *head],
        [
            [w["name"]]
            + [
                ratio_cell(w["systems"].get(FAST), w["systems"].get(p), t)
                for p in peers
                for t in levels
            ]
            for w in workloads
        ],
    )
    L.append("### Displacement ratio")
    L.append("")
    L += _table(
        ["workload", *head],
        [
            [w["name"]]
            + [
                displacement_ratio(w["systems"].get(FAST), w["systems"].get(p), t)
                for p in peers
                for t in levels
            ]
            for w in workloads
        ],
    )
    return L


def _rules_section(workloads: list[dict[str, Any]], levels: list[float]) -> list[str]:
    L = _section(
        "Fast engine against the reference run, and the shape of its results",
        "Displacement at each crossing: the fast engine's over the reference run's at the "
        "same level (the rule: at most 1.1); '—' where either did not reach it. 'shortest "
        "edge': the shortest face edge of the fast engine's result over its input length "
        "(the rule: at least 0.2). 'planarity': largest face planarity before → after (the "
        "rule: never less planar than at the start). Time: the fast engine's time to the "
        "level over the reference run's.",
    )
    rows = []
    for w in workloads:
        fast, ref = w["systems"].get(FAST), w["systems"].get(REFERENCE)
        if fast is None:
            continue
        row = [w["name"]]
        row += [displacement_ratio(fast, ref, t) for t in levels]
        row += [ratio_cell(fast, ref, t) for t in levels]
        edge, planar = edge_rule(fast), planarity_rule(fast)
        row += [f"{edge.text} ({edge.status})", f"{planar.text} ({planar.status})"]
        rows.append(row)
    L += _table(
        [
            "workload",
            *[f"d ratio {fmt_level(t)}" for t in levels],
            *[f"time ratio {fmt_level(t)}" for t in levels],
            "shortest edge",
            "planarity",
        ],
        rows,
    )
    return L


def _sweep_section(sweep: dict[str, Any] | None) -> list[str]:
    if not sweep:
        return []
    if "given" in sweep:
        return _section(
            "ShapeOp closeness weight",
            f"Given on the command line (`--shapeop-weight {sweep['given']:g}`): no sweep.",
        )
    chosen = sweep.get("chosen") or {}
    level = fmt_level(sweep.get("level", 1e-4))
    L = _section(
        "ShapeOp closeness weight sweep",
        f"ShapeOp on {sweep.get('workload', '?')} with plane weight "
        f"{sweep.get('plane_weight', 1.0):g} and each closeness weight below, "
        f"{sweep.get('budget_s', 0):g} s each, stopped at {level}, at the budget or when "
        f"stalled. The weight that reaches {level} soonest (or, if none does, the one that "
        "comes closest) "
        "is used on every workload: "
        + (
            f"**{fmt_level(chosen['closeness'])}** ({chosen['reason']})."
            if chosen
            else "none (no run finished)."
        ),
    )
    levels = sorted(
        {float(k) for r in sweep.get("runs", []) for k in r.get("thresholds", {})}, reverse=True
    )
    rows = []
    for r in sweep.get("runs", []):
        if r.get("status") != "ok":
            rows.append(
                [fmt_level(r["closeness"]), r.get("status", "?")] + [""] * (len(levels) + 1)
            )
            continue
        rows.append(
            [fmt_level(r["closeness"]), "ok"]
            + [threshold_cell(r, t) for t in levels]
            + [f"{fmt_num(r.get('best_max_planarity'))}; {r.get('stop_reason', '')}"]
        )
    L += _table(
        ["closeness weight", "status", *[f"< {fmt_level(t)}" for t in levels], "best; stop"], rows
    )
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


def _peer_details_section(workloads: list[dict[str, Any]], systems: list[str]) -> list[str]:
    peers = [p for p in PEERS if p in systems]
    L = ["## Peers: best state reached, budget and memory", ""]
    rows = []
    for w in workloads:
        for p in peers:
            res = w["systems"].get(p)
            if res is None:
                continue
            status = _status_text(res)
            if status:
                rows.append([w["name"], f"{w['budget_s']:g} s", LABELS[p], status] + [""] * 7)
                continue
            pts = [x for x in res.get("points", []) if x.get("kind") in (None, "scratch")]
            if not pts:
                continue
            best = min(pts, key=lambda x: x["max_planarity"])
            rows.append(
                [
                    w["name"],
                    f"{w['budget_s']:g} s",
                    LABELS[p],
                    fmt_num(best["max_planarity"]),
                    fmt_time(best["time_s"]),
                    _or_na(best.get("iterations")),
                    fmt_time(_per_iteration(res, pts)),
                    fmt_num(best.get("max_displacement")),
                    res.get("stop_reason", ""),
                    _mib(res.get("peak_rss_mib")),
                    _mib(res.get("rss_before_mib")),
                ]
            )
    L += _table(
        [
            "workload",
            "budget",
            "peer",
            "best max planarity",
            "at",
            "iterations",
            "time / iteration",
            "d",
            "stop",
            "peak RSS (MiB)",
            "RSS before call (MiB)",
        ],
        rows,
    )
    return L


# --------------------------------------------------------------------------- profile

#: The fast engine's phases, and the reference's phases that do the same job.
PHASE_GROUPS = (
    (
        "elements",
        ("elements",),
        (
            "element evaluation + projection: closeness",
            "element evaluation + projection: planarity",
            "element evaluation + projection: other",
        ),
    ),
    ("assembly", ("assembly",), ("sparse H from triplets", "reduced product BᵀHB + w·I")),
    ("factorisation (numeric)", ("factorisation",), ("numeric factorisation (LDLT)",)),
    ("solve", ("solve",), ("solve",)),
    ("line search", ("line search",), ("line search", "improvement test (eval)")),
    ("planarity measure", ("measure",), ()),
)


def _group_seconds(run: dict[str, Any], names: tuple[str, ...]) -> float | None:
    phases = run.get("phases", {})
    found = [phases[n] for n in names if n in phases]
    return sum(found) if found else None


def _profile_section(profile: dict[str, Any], workloads: list[dict[str, Any]]) -> list[str]:
    L = ["## Per-phase profile of a Newton iteration", ""]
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
        "`bench/profile_iteration.cpp` (built in `bench/.build-profile` against the project's "
        "own targets) prepares the mesh as a default run does and times the phases of the "
        "first Newton iterations of round 0 (closeness weight 10) with `std::chrono`, the "
        "median over the iterations taken, each engine and thread count in a process of its "
        "own. Fast engine: 'elements' is `Fast::window_derivatives<gauss_newton>` alone over "
        "all elements, colour by colour on the thread pool as `Fast::System` runs them; "
        "'assembly' is `System::assemble` less that (the scatter into the fixed pattern, the "
        "edge guard, the closeness term); 'factorisation' and 'solve' are the engine's own "
        "`Fast::NewtonSolver`: CHOLMOD's numeric factorisation, or conjugate gradients "
        "preconditioned by the last one where they suffice, as in a run (the symbolic "
        "analysis is once per run, below); 'line search' a real "
        "`Diff::line_search` call and the energy after it; 'planarity measure' the run's "
        "stopping test after every step. Reference: the phases of the native run's "
        "iteration (element evaluation with Hessian projection and scatter into triplets, "
        "the sparse H, the reduced product BᵀHB + w·I, Eigen's LDLT, the solve, the line "
        "search and the energy of the improvement test), with a fresh factorisation in every "
        "iteration."
    )
    L.append("")
    runs = list(profile["runs"])
    for name in dict.fromkeys(r["workload"] for r in runs):
        mine = [r for r in runs if r["workload"] == name]
        faces = mine[0].get("faces", "?")
        L.append(f"### {name} ({faces} faces)")
        L.append("")
        failed = [r for r in mine if r.get("status") != "ok"]
        for r in failed:
            L.append(
                f"{r.get('engine')} on {r.get('threads')} threads failed: "
                f"`{r.get('message', '')[:300]}`"
            )
            L.append("")
        ok = sorted(
            (r for r in mine if r.get("status") == "ok"),
            key=lambda r: (r.get("engine") != "fast", r.get("threads", 0)),
        )
        if not ok:
            continue
        head = ["phase"] + [f"{r['engine']}, {threads_text(r['threads'])}" for r in ok]
        rows = []
        for label, fast_names, ref_names in PHASE_GROUPS:
            cells = []
            for r in ok:
                names = fast_names if r["engine"] == "fast" else ref_names
                secs = _group_seconds(r, names)
                total = profile_total(r)
                cells.append("—" if secs is None else f"{secs:.4g} s ({100 * secs / total:.1f} %)")
            rows.append([label, *cells])
        rows.append(["**one iteration**", *[f"**{profile_total(r):.4g} s**" for r in ok]])
        rows.append(["speed-up over the reference"] + [_speedup(r, ok) for r in ok])
        once_cells = []
        for r in ok:
            once = r.get("once", {})
            once_cells.append(", ".join(f"{k} {v:.3g} s" for k, v in once.items()))
        rows.append(["once per run", *once_cells])
        rows.append(
            ["peak RSS of the process", *[f"{r.get('peak_rss_mib', 0):.0f} MiB" for r in ok]]
        )
        L += _table(head, rows)
        for r in ok:
            L += _profile_notes(r, workloads)
    L += _whole_run_means(workloads, profile)
    return L


def _speedup(run: dict[str, Any], runs: list[dict[str, Any]]) -> str:
    if run["engine"] != "fast":
        return ""
    ref = next(
        (r for r in runs if r["engine"] == "reference" and r.get("threads") == run.get("threads")),
        None,
    )
    if ref is None:
        return "n/a"
    return f"{profile_total(ref) / profile_total(run):.3g}x"


def _profile_notes(run: dict[str, Any], workloads: list[dict[str, Any]]) -> list[str]:
    L: list[str] = []
    if run["engine"] == "fast":
        share = assembly_share(run)
        w = next((w for w in workloads if w["name"] == run["workload"]), None)
        system = FAST_1T if run.get("threads") == 1 else FAST
        means = fast_run_means((w or {}).get("systems", {}).get(system))
        text = (
            f"Fast, {threads_text(run['threads'])}: elements and assembly "
            f"{100 * share:.1f} % of the iteration; {run.get('colours')} colours; "
            f"{run.get('factorisations')} factorisations in {run.get('iterations')} "
            f"iterations; {run.get('variables'):.0f} unknowns, "
            f"{run.get('nonzeros_upper'):.0f} entries in the upper triangle, "
            f"{run.get('factor_entries'):.3g} in the factor; one energy evaluation "
            f"{run.get('energy_evaluation_s', 0):.3g} s, the line search here took "
            f"{run.get('line_search_evaluations'):.0f}."
        )
        if means:
            k = means["energy_evaluations_per_iteration"]
            text += (
                f" A whole run (`{system}`) evaluates the energy {k:.2f} times per line search, "
                f"so its mean line search is about "
                f"{k * run.get('energy_evaluation_s', 0):.3g} s plus the energy after the step."
            )
        L += [text, ""]
        return L
    check = run.get("check", {})
    if check.get("eval_with_hessian_proj_s") is not None:
        phases = run.get("phases", {})
        split_eval = sum(v for k, v in phases.items() if k.startswith("element evaluation"))
        split_eval += phases.get("sparse H from triplets", 0.0)
        split_dir = sum(
            phases.get(k, 0.0)
            for k in ("reduced product BᵀHB + w·I", "numeric factorisation (LDLT)", "solve")
        )
        text = (
            f"Reference, {threads_text(run['threads'])}, check against the run's own calls (first "
            f"iteration): `eval_with_hessian_proj` {check['eval_with_hessian_proj_s']:.4g} s "
            f"(split phases {split_eval:.4g} s), `newton_direction_reduced_basis` "
            f"{check.get('newton_direction_reduced_basis_s', 0):.4g} s (split phases "
            f"{split_dir:.4g} s); largest difference of the two directions "
            f"{check.get('max_direction_difference')}."
        )
        plain = check.get("without_projection_s_planarity")
        with_proj = phases.get("element evaluation + projection: planarity")
        if plain is not None and with_proj:
            text += (
                f" Without the Hessian projection the planarity elements take {plain:.4g} s, "
                f"so the projection is about {100 * max(with_proj - plain, 0) / with_proj:.0f} % "
                "of their phase."
            )
        L += [text, ""]
    return L


def _whole_run_means(workloads: list[dict[str, Any]], profile: dict[str, Any]) -> list[str]:
    rows = []
    for w in workloads:
        for system in (FAST, FAST_1T):
            means = fast_run_means(w["systems"].get(system))
            if means is None:
                continue
            q = w["systems"][system]
            phases = means["phases"]
            rows.append(
                [
                    w["name"],
                    str(q.get("threads", "?")),
                    str(means["iterations"]),
                    str(means["factorisations"]),
                    *[
                        f"{phases.get(k, 0):.3g}"
                        for k in ("assembly", "factorisation", "solve", "line_search", "measure")
                    ],
                    f"**{means['per_iteration']:.3g}**",
                    fmt_time(means["per_factorisation"]),
                    fmt_time(means["wall_per_iteration"]),
                    fmt_time(means["setup_s"]),
                ]
            )
    if not rows:
        return []
    L = [
        "### Mean Newton iteration of a whole fast run",
        "",
        'From `info["profile"]` of the fast engine\'s default calls (and the one-thread '
        "calls): seconds per iteration of each phase, their sum (**mean iteration**), and the "
        "call's wall time per iteration. 'factorisation' counts a fresh factorisation "
        "(and the conjugate-gradient attempts that gave up before it); an iteration that "
        "reuses the last factorisation as the preconditioner of conjugate gradients books "
        "its time under 'solve'. 'per factorisation' is the run's factorisation time over "
        "its factorisations, to set beside the profiled numeric factorisation above: the "
        "difference is what the conjugate-gradient attempts that gave up cost. The profiled "
        "iteration always has a fresh factorisation; the run's mean is lower where conjugate "
        "gradients spare factorisations and higher where failed attempts come before them.",
        "",
    ]
    L += _table(
        [
            "workload",
            "threads",
            "iterations",
            "factorisations",
            "assembly",
            "factorisation",
            "solve",
            "line search",
            "measure",
            "mean iteration (s)",
            "per factorisation",
            "wall / iteration",
            "setup (once)",
        ],
        rows,
    )
    return L


# --------------------------------------------------------------------------- method


#: What was tried and dropped while the engine and its schedule were designed, one line each:
#: what, and why it was dropped. The measurements behind them are in the history of this
#: file in git (RESULTS.md up to commit 2cd79df).
TRIED_AND_DROPPED = (
    "A NURBS reference surface with the input surface's pull of a twentieth towards the input "
    "point: the largest distance to the NURBS surface 1.0x to 1.4x that of closeness=surface "
    "on the input mesh (a hundredth, towards the input point's foot on the reference: 0.5x "
    "to 0.7x); no pull at all let vertices drift off along the surface (up to 18x the "
    "default call's distance).",
    "One Newton step per round, the weight 10x smaller every round, no damping: late rounds "
    "stalled and meshes that bend far before they are planar moved up to 4.3x the reference "
    "run's displacement.",
    "Fixed weight ratios of 0.2-0.5 with one step per round: up to 800 iterations, still "
    "1.4-2.2x the reference run's displacement on hypar.",
    "Squaring the ratio while single full steps keep the model's promise: 1.21x the reference "
    "run's displacement on noisy-1k.",
    "A ratio that caps the growth of the largest displacement per round: 1.1-2.5x the "
    "reference run's displacement, chaotic from one setting to the next.",
    "Taking back a round that jumped and trying a smaller one: 40-100 % more iterations, no "
    "steadier.",
    "The reference pace to the end, rounds ended at 1 % of the energy: within the 1.1x rule "
    "but 44-86 iterations, too many for 100k quads in a minute.",
    "The exact Hessian, each element projected: no fewer iterations, each 1.5-2x dearer, and "
    "1.5x the reference run's displacement on inspired_mesh_quads_Smooth.",
    "A search for negative curvature in every round before the run settles: the same "
    "displacements for 1.6-2x the time on noisy-10k.",
    "Following a snap-through within its round to a small energy decrement: up to 4x the "
    "iterations and still 1.14x on a noisy ruled hypar.",
    "Lowering the closeness weight only around the faces still off the tolerance: those "
    "neighbourhoods moved further, not less, or took 41-84 Newton iterations.",
    "Aiming all the way down to the tolerance: inspired_mesh_quads_Conjugate moved 1.75x the "
    "reference run's displacement at 1e-2.",
    "Aiming whenever the planarity is above the tolerance (`aim_above` 1 instead of 2): the "
    "1e-2 call on `ruled_hypar(8)` moved 1.03 mean edges instead of 0.67.",
    "A 10x fall of the weight per round while far above the tolerance (`aim_ratio` 0.1): "
    "fewer iterations but more factorisations.",
    "Projection steps as the whole run at 1e-3: slower than the Newton run on the torus.",
    "Projection steps at a fixed weight (1e-4 or 1e-2): the dome moved 1.5x as far as with "
    "the Newton run.",
    "A lower first weight: the weight at which a mesh reaches 1e-3 differs 300x between the "
    "torus and the noisy grid, and nothing known before the run picks it.",
    "Eigen's simplicial LDLᵀ in place of CHOLMOD below 5000 vertices: no faster on the 1k dome.",
    "METIS on the unknowns in place of the vertex blocks: a slower analysis (16 s at 1M quads) "
    "for the same fill.",
    "CHOLMOD's factorisation on OpenBLAS threads: little gain on a 2D mesh's small supernodes "
    "and a collapse on a busy machine; the engine's own tree factorisation replaced it.",
    "Top-supernode tiles of 64 or 192 rows: slower than 128 on 8 threads.",
    "A small Cholesky of our own for the top supernodes in place of LAPACK's: it decided "
    "otherwise on a mesh with an edge 1e-10 of its length, and that run no longer converged.",
    "Reusing a factor for 16 conjugate-gradient iterations: half the factorisations, but the "
    "solve phase of noisy-10k grew 2.6x; a residual of 0.2 moved meshes 1 % further.",
    "A NumPy screen for edges of near zero length before the native check: slower than the "
    "check it would spare.",
    "plotly's Mesh3d for the HTML view (plotly 7.3.0, `include_plotlyjs=True`, 90000 quads as "
    "180000 triangles, four colourings in its menus): a 27 MB page, 3.7 s to show in the same "
    "headless chromium, the quads' edges not drawn and a hover per triangle corner; the "
    "package's own WebGL page took its place.",
)


def _schedule_ranking(experiments: dict[str, Any]) -> str:
    """Which variant kept every displacement within the rule in the fewest seconds."""
    within = []
    for v in experiments["variants"]:
        runs = experiments["runs"].get(v["name"], {})
        ratios = [x for r in runs.values() for x in r["displacement_over_reference"].values()]
        if runs and all(x <= 1.1 for x in ratios):
            within.append((sum(r["wall_s"] for r in runs.values()), v["name"]))
    if not within:
        return "In this run no variant kept every displacement within the rule."
    within.sort()
    seconds, best = within[0]
    default = dict((name, t) for t, name in within).get("default")
    if best == "default":
        return "In this run the default is the fastest variant within the rule."
    if default is None:
        return (
            f"In this run the default broke the rule; the fastest variant within it is "
            f"'{best}' ({seconds:.3g} s)."
        )
    return (
        f"In this run the fastest variant within the rule is '{best}': {seconds:.3g} s "
        f"against the default's {default:.3g} s ({default / seconds:.2f}x)."
    )


def _schedule_section(experiments: dict[str, Any] | None) -> list[str]:
    """The fast engine's schedule variants of ``schedule_experiments.py``, side by side."""
    L = _section(
        "The fast engine's schedule: experiments",
        "How the schedule was chosen. The variants below are the engine with one piece of its "
        "tuning changed (`bench/schedule_experiments.py`, `schedule=` of "
        "`options` of `_cpp_qlvl.run`), each to tolerance 1e-6 on the package's thread "
        "count; 'd ratio' is the worst, over the levels 1e-2 ... 1e-6 that the reference run "
        "reached in this run, of the variant's largest displacement at its crossing over the "
        "reference run's (the rule: at most 1.1). The default was chosen as the variant that "
        "kept every displacement within the rule in the fewest seconds overall in the "
        "development runs; the line under the first table says how this run ranks them.",
    )
    if experiments and experiments.get("runs"):
        variants = experiments["variants"]
        names = experiments.get("workloads", [])
        head = [
            "variant",
            "change",
            "seconds (all workloads)",
            "iterations",
            "factorisations",
            "worst d ratio",
            "workloads above 1.1",
        ]
        rows = []
        for v in variants:
            runs = experiments["runs"].get(v["name"], {})
            seconds = sum(r["wall_s"] for r in runs.values())
            iterations = sum(r["iterations"] for r in runs.values())
            factorisations = sum(r["factorisations"] for r in runs.values())
            worst = {
                n: max(r["displacement_over_reference"].values(), default=None)
                for n, r in runs.items()
            }
            known = [x for x in worst.values() if x is not None]
            above = [n for n, x in worst.items() if x is not None and x > 1.1]
            rows.append(
                [
                    v["name"],
                    v["change"],
                    f"{seconds:.3g} s",
                    str(iterations),
                    str(factorisations),
                    f"{max(known):.3g}" if known else "—",
                    ", ".join(above) if above else "none",
                ]
            )
        L += _table(head, rows)
        L += [_schedule_ranking(experiments), ""]
        head = ["workload", *[v["name"] for v in variants]]
        rows = []
        for n in names:
            cells = [n]
            for v in variants:
                r = experiments["runs"].get(v["name"], {}).get(n)
                if r is None:
                    cells.append("—")
                    continue
                worst = max(r["displacement_over_reference"].values(), default=None)
                reached = r["thresholds"].get("1e-06", {}).get("reached")
                cells.append(
                    f"{r['wall_s']:.3g} s, {r['iterations']} it"
                    + ("" if reached else " (not 1e-6)")
                    + (f", d {worst:.3g}" if worst is not None else "")
                )
            rows.append(cells)
        L += ["Per workload: seconds to 1e-6, Newton iterations and the worst d ratio.", ""]
        L += _table(head, rows)
    else:
        L += [
            "(Not run: `bench/.venv/bin/python bench/schedule_experiments.py` after the "
            "benchmark fills this in.)",
            "",
        ]
    return L


def _method_section(results: dict[str, Any]) -> list[str]:
    wl = results.get("workloads", [])
    budgets = ", ".join(f"{w['name']} {w['budget_s']:g} s" for w in wl)
    run_budgets = sorted({w.get("run_budget_s", w["budget_s"]) for w in wl})
    peers_info: dict[str, Any] = {}
    for w in wl:
        for p in PEERS:
            res = w["systems"].get(p)
            if res and res.get("api"):
                peers_info.setdefault(p, res["api"])
            if p == "shapeop" and res and res.get("weights"):
                peers_info["shapeop_weights"] = res["weights"]
    sw = peers_info.get("shapeop_weights", {})
    v = results.get("versions", {})
    L = ["## How it was measured", ""]
    L += [
        "- Every system runs on every workload in a fresh subprocess, one after another "
        "(the benchmark runs nothing alongside; other work on the machine shows in the load "
        "average above). Peak resident memory is the child's `ru_maxrss` from "
        "`os.wait4`, i.e. of the whole process; 'RSS before call' is the same child's peak "
        "just before the planarization call (interpreter, NumPy, the package and the mesh).",
        "- Workloads: `quadlevel.surfaces.noisy_surface(nu, nv, noise=0.05, seed=…)` with fixed "
        "seeds (the mixed one with `mixed=True`), and the meshes of the shared mesh folder read "
        "with `quadlevel.read_mesh`. Sizes: 1k = 32 x 32, 10k = 100 x 100, "
        "100k = 316 x 316 quads.",
        "- Planarity: distance between the diagonal lines over the mean diagonal length, per "
        "face; for faces of more than four corners the largest over their runs of four "
        "consecutive corners. The same function measures every system. Displacement: largest "
        "vertex move over the mean edge length of the input mesh. Levels: "
        + ", ".join(fmt_level(t) for t in _levels(results))
        + "; a level counts as reached when the largest planarity is below it.",
        "- Quadlevel: `quadlevel.planarize(vertices, faces, method=…)` with the package's "
        "defaults (settings, tolerance 1e-6, thread count: the cores, at most 8), so each "
        "system name says which engine ran whatever `quadlevel.DEFAULT_METHOD` is; "
        "`quadlevel-fast-1t` adds `threads=1`. `planarize`'s own progress callback carries no "
        "positions, so the harness wraps the native entry it calls (`_cpp_qlvl."
        "run`) to ask for every round's Newton "
        "iteration count and positions and to keep the fast engine's `info`; "
        '`quadlevel-exact` passes `hessian="exact"` there. The positions are measured in '
        "the callback, off the clock. A level's time is the end of the first round after which "
        "the largest planarity is below it (the fast engine's rounds take 1-3 Newton "
        "iterations, the reference's up to 100). The result the call returns is measured too "
        "(the fast engine may return an earlier, more planar state). A run is stopped at its "
        "budget by a timer signal between two Newton iterations.",
        f"- COMPAS: `{peers_info.get('compas', 'mesh_planarize_faces')}` "
        f"(COMPAS {v.get('compas', '?')}): face-wise best-fit plane projection, corners "
        "averaged, in pure Python, on a `compas.datastructures.Mesh` built from the arrays "
        "(included in the time); measured from its per-iteration callback. COMPAS 2 no "
        "longer exports it from `compas.datastructures` (COMPAS 1.17's place), but still ships "
        "it, with the same body as 1.17.10's `compas.datastructures.mesh_planarize_faces`, "
        "in `compas.geometry.quadmesh_planarize_none`: so the last release line that has it "
        "is COMPAS 2, which compas_libigl and compas_shapeop need too.",
        f"- libigl: `{peers_info.get('libigl', 'compas_libigl.planarize.quadmesh_planarize')}`. "
        "It has no callback, but stops by itself once its largest planarity (the same "
        "measure) is below `maxdev`: every level gets one run from scratch with `maxdev` = "
        "level and as many iterations as fit in the budget (from the time per iteration of "
        "one- and three-iteration runs after a warm-up call, sized again from the first long "
        "run if that ends well inside the budget); its time is the time to that level. A "
        "level missed within the budget ends the series, and so does a run that reaches its "
        "level only after the budget (shown as not within budget). Quads and triangles only.",
        "- ShapeOp: `compas_shapeop` `Solver` with one plane constraint per face (weight "
        f"{sw.get('plane', 1.0):g}) and a closeness constraint per vertex (weight "
        f"{sw.get('closeness', float('nan')):g}, from the sweep above); setup and factorisation "
        "are included in the time. Iterations run in chunks growing by 5 %, measured between "
        "chunks.",
        "- Peers measured during their iterations are read at iteration counts growing by 5 %, "
        "so a threshold time is at most about 5 % late. Peers stop at the smallest level, at "
        "their budget, or when 64+ iterations gain under 1 % over the last half of them.",
        f"- Budget per workload for the peers, `quadlevel-fast-1t` and `quadlevel-exact` "
        f"(solver time): {budgets}. The default calls of both engines (`quadlevel-fast`, "
        f"`quadlevel-reference`) may run up to "
        + ", ".join(f"{b:g} s" for b in run_budgets)
        + " per workload: the reference engine finishes within that on the real meshes "
        "and is stopped there on the 10k and 100k ones; the fast engine stops by itself at "
        "its tolerance. The benchmark proper (`run_bench.py`) takes about 80-90 minutes, most of "
        "it the reference engine's long runs.",
        "- The per-phase profile: above. Its meshes are the generated 10k and 100k workloads, "
        "written to OBJ files by the harness and read by the C++ program.",
    ]
    L.append("")
    return L


# --------------------------------------------------------------------------- plots


def _plots(results: dict[str, Any], out_dir: Path) -> list[str]:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return []
    made = []
    workloads = results.get("workloads", [])
    systems = _systems(results)
    levels = _levels(results)
    if len(noisy_grids(workloads)) >= 2:
        fig, ax = plt.subplots(figsize=(6.4, 4.8))
        _level_axes(ax, workloads, systems, 1e-3)
        ax.set_ylabel("seconds")
        ax.legend(fontsize=8, title="open marker: not reached,\ntime spent", title_fontsize=7)
        fig.tight_layout()
        fig.savefig(out_dir / "time_to_1e-3.png", dpi=110)
        plt.close(fig)
        made.append("time_to_1e-3.png")

        fig, axes = plt.subplots(1, len(levels), figsize=(4.6 * len(levels), 4.2), sharey=True)
        for ax, t in zip(axes, levels):
            _level_axes(ax, workloads, systems, t)
        axes[0].set_ylabel("seconds")
        axes[-1].legend(fontsize=7, title="open marker: not reached,\ntime spent", title_fontsize=7)
        fig.tight_layout()
        fig.savefig(out_dir / "time_vs_faces.png", dpi=100)
        plt.close(fig)
        made.append("time_vs_faces.png")

    if workloads:
        cols = 4
        rows = math.ceil(len(workloads) / cols)
        fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 3.4 * rows), squeeze=False)
        for ax, w in zip(axes.flat, workloads):
            for s in systems:
                xs, ys = _curve(w["systems"].get(s))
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
            for t in levels:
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


def _level_axes(ax: Any, workloads: list[dict[str, Any]], systems: list[str], level: float) -> None:
    """Time to one level against faces on the noisy grids, log-log, one line per system."""
    for s, series in level_series(workloads, systems, level).items():
        st = STYLE[s]
        xs = [f for f, _, _ in series]
        ys = [t for _, t, _ in series]
        ax.plot(xs, ys, "-", color=st["color"], lw=0.8, alpha=0.5)
        done = [(f, t) for f, t, reached in series if reached]
        missed = [(f, t) for f, t, reached in series if not reached]
        if done:
            ax.plot(
                *zip(*done),
                linestyle="none",
                marker=st["marker"],
                color=st["color"],
                label=LABELS[s],
            )
        if missed:
            ax.plot(
                *zip(*missed),
                linestyle="none",
                marker=st["marker"],
                mfc="none",
                color=st["color"],
                label=None if done else LABELS[s] + " (not reached)",
            )
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_title(f"time to max planarity < {fmt_level(level)}")
    ax.set_xlabel("faces")
    ax.grid(True, which="both", alpha=0.3)


def _curve(res: dict[str, Any] | None) -> tuple[list[float], list[float]]:
    if not ran(res):
        return [], []
    pts = sorted(
        (p["time_s"], p["max_planarity"])
        for p in res.get("points", [])
        if p.get("kind") in (None, "scratch") and p.get("time_s", 0) > 0 and p["max_planarity"] > 0
    )
    return [p[0] for p in pts], [p[1] for p in pts]


if __name__ == "__main__":
    import sys

    write_report(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent)
