"""What the benchmark concludes from its raw results: crossings, ratios, targets, plot data.

Everything here reads the structures that ``run_bench.py`` writes into ``results.json``
and returns plain data; ``report.py`` turns it into text and plots. A system's result
(``res``) has ``status`` (``"ok"`` when it ran), ``thresholds`` (from
``bench_common.first_crossings``: per level ``reached``, ``time_s``,
``max_displacement``, ...) and, for runs that were not stopped early, ``points``.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

#: Workloads of at least this many faces are the ones the peer targets speak of.
LARGE_FACES = 1000
#: Peak resident memory allowed for the fast engine's call at 100k quads (bytes).
MEMORY_LIMIT_BYTES = 800e6
MIB = 1024.0**2


def level_key(level: float) -> str:
    """The key of a level in a result's ``thresholds``."""
    return f"{level:g}"


def fmt_level(level: float) -> str:
    """A level as the issues write it: 1e-2, 1e-3, ... (other values as they are)."""
    exponent = round(math.log10(level)) if level > 0 else 0
    if level > 0 and math.isclose(level, 10.0**exponent, rel_tol=1e-12):
        return f"1e{exponent}"
    return f"{level:g}"


def ran(res: dict[str, Any] | None) -> bool:
    return res is not None and res.get("status", "ok") == "ok"


def spent(res: dict[str, Any]) -> float | None:
    """Time a system ran: its wall time, else its last measured state's time."""
    if res.get("wall_s") is not None:
        return res["wall_s"]
    if res.get("status") == "timeout" and res.get("killed_after_s") is not None:
        return res["killed_after_s"]
    times = [p["time_s"] for p in res.get("points", []) if p.get("time_s") is not None]
    return max(times) if times else None


def time_to(res: dict[str, Any] | None, level: float) -> tuple[float | None, bool]:
    """(time, reached) of one system for one level; the time spent when not reached.

    A system that was killed for making no progress within its budget (``timeout``)
    counts as not reaching the level in the time it had.
    """
    if res is None:
        return None, False
    if res.get("status") == "timeout":
        return spent(res), False
    if not ran(res):
        return None, False
    entry = res.get("thresholds", {}).get(level_key(level))
    if not entry:
        return None, False
    if entry.get("reached"):
        return entry.get("time_s"), True
    return spent(res), False


def displacement_at(res: dict[str, Any] | None, level: float) -> float | None:
    """Largest displacement over the mean edge when the level was first reached, else None."""
    if not ran(res):
        return None
    entry = res.get("thresholds", {}).get(level_key(level))
    if not entry or not entry.get("reached"):
        return None
    return entry.get("max_displacement")


def displacement_ratio(a: dict[str, Any] | None, b: dict[str, Any] | None, level: float) -> str:
    """``a``'s displacement at the level over ``b``'s, as table text.

    "—" when either did not reach the level; "both 0" when neither moved (the input was
    below the level already); "∞" when only ``b`` did not move.
    """
    da, db = displacement_at(a, level), displacement_at(b, level)
    if da is None or db is None:
        return "—"
    if db == 0:
        return "both 0" if da == 0 else "∞"
    return f"{da / db:.3g}"


# --------------------------------------------------------------------------- targets


@dataclass
class Verdict:
    """One checked condition: ``met``, ``missed``, ``undecided`` (the data cannot tell) or
    ``n/a`` (does not apply), with the figure behind it."""

    status: str
    text: str


def combine(verdicts: Iterable[Verdict]) -> str:
    """The verdict of a target made of several conditions."""
    states = [v.status for v in verdicts if v.status != "n/a"]
    if not states:
        return "n/a"
    if "missed" in states:
        return "missed"
    if "undecided" in states:
        return "undecided"
    return "met"


def sooner_than_peer(
    fast: dict[str, Any] | None, peer: dict[str, Any] | None, level: float, check_d: bool = True
) -> Verdict:
    """Did the fast engine reach the level before the peer, moving vertices no further?

    A peer that did not reach the level within its budget counts as slower when the fast
    engine got there within that budget; when it needed longer, the data cannot tell.
    A peer that does not take the mesh (libigl and faces of five corners) does not count.
    """
    if peer is None:
        return Verdict("n/a", "peer not run")
    if peer.get("status") == "unsupported":
        return Verdict("n/a", "peer does not take this mesh")
    pt, preached = time_to(peer, level)
    if pt is None:
        return Verdict("n/a", f"peer {peer.get('status', 'failed')}")
    ft, freached = time_to(fast, level)
    if ft is None or not freached:
        return Verdict("missed", "fast engine did not reach it")
    if not preached:
        if ft < pt:
            return Verdict("met", f"{ft:.3g} s; peer not there after {pt:.3g} s")
        return Verdict("undecided", f"{ft:.3g} s, after the peer's {pt:.3g} s budget")
    if not ft < pt:
        return Verdict("missed", f"{ft:.3g} s against {pt:.3g} s")
    fd, pd = displacement_at(fast, level), displacement_at(peer, level)
    if check_d and fd is not None and pd is not None:
        if fd > pd:
            return Verdict("missed", f"{ft:.3g} s < {pt:.3g} s, but d {fd:.3g} > {pd:.3g}")
        return Verdict("met", f"{ft:.3g} s < {pt:.3g} s, d {fd:.3g} ≤ {pd:.3g}")
    return Verdict("met", f"{ft:.3g} s < {pt:.3g} s")


def within_factor_of(
    fast: dict[str, Any] | None, peer: dict[str, Any] | None, level: float, factor: float
) -> Verdict:
    """Did the fast engine reach the level within ``factor`` times the peer's time?"""
    if peer is None or peer.get("status") == "unsupported":
        return Verdict("n/a", "peer not run" if peer is None else "peer does not take this mesh")
    pt, preached = time_to(peer, level)
    ft, freached = time_to(fast, level)
    if ft is None or not freached:
        return Verdict("missed", "fast engine did not reach it")
    if pt is None:
        return Verdict("n/a", f"peer {peer.get('status', 'failed')}")
    if not preached:
        if ft <= factor * pt:
            return Verdict("met", f"{ft:.3g} s; peer not there after {pt:.3g} s")
        return Verdict("undecided", f"{ft:.3g} s, beyond {factor:g}x the peer's {pt:.3g} s budget")
    if ft <= factor * pt:
        return Verdict("met", f"{ft:.3g} s ≤ {factor:g} x {pt:.3g} s")
    return Verdict("missed", f"{ft:.3g} s > {factor:g} x {pt:.3g} s")


def displacement_rule(
    fast: dict[str, Any] | None, reference: dict[str, Any] | None, level: float, factor: float
) -> Verdict:
    """The fast engine's displacement at a crossing within ``factor`` times the reference's."""
    if not ran(fast) or not ran(reference):
        return Verdict("n/a", "no data")
    fd, rd = displacement_at(fast, level), displacement_at(reference, level)
    if fd is None:
        return Verdict("n/a", "fast engine did not reach it")
    if rd is None:
        return Verdict("n/a", "reference did not reach it")
    if fd <= factor * rd:
        return Verdict("met", f"{fd:.3g} ≤ {factor:g} x {rd:.3g}")
    return Verdict("missed", f"{fd:.3g} > {factor:g} x {rd:.3g}")


def edge_rule(res: dict[str, Any] | None, floor: float = 0.2) -> Verdict:
    """No face edge of the result shorter than ``floor`` times its input length."""
    if not ran(res) or not res.get("final"):
        return Verdict("n/a", "no result")
    ratio = res["final"].get("shortest_edge_ratio")
    if ratio is None:
        return Verdict("n/a", "not measured")
    return Verdict("met" if ratio >= floor else "missed", f"{ratio:.3g}")


def planarity_rule(res: dict[str, Any] | None) -> Verdict:
    """The result no less planar than the input (largest face planarity)."""
    if not ran(res) or not res.get("final") or not res.get("initial"):
        return Verdict("n/a", "no result")
    before = res["initial"]["max_planarity"]
    after = res["final"]["max_planarity"]
    return Verdict("met" if after <= before else "missed", f"{before:.3g} → {after:.3g}")


# --------------------------------------------------------------------------- runs and profiles


ITERATION_PHASES = ("assembly", "factorisation", "solve", "line_search", "measure")


def fast_run_means(res: dict[str, Any] | None) -> dict[str, Any] | None:
    """Seconds per Newton iteration of a whole fast run, from its ``info["profile"]``.

    ``per_iteration`` is the sum of the phases that every iteration goes through over the
    iteration count (the once-per-run setup left out); ``wall_per_iteration`` the call's
    wall time over it.
    """
    if not ran(res):
        return None
    info = res.get("info") or {}
    profile = info.get("profile")
    iterations = info.get("iterations")
    if not profile or not iterations:
        return None
    phases = {k: profile[k] / iterations for k in ITERATION_PHASES if k in profile}
    return {
        "iterations": iterations,
        "factorisations": profile.get("factorisations"),
        "energy_evaluations_per_iteration": profile.get("energy_evaluations", 0) / iterations,
        "phases": phases,
        "setup_s": profile.get("setup"),
        "per_iteration": sum(phases.values()),
        "per_factorisation": (
            profile["factorisation"] / profile["factorisations"]
            if profile.get("factorisations") and "factorisation" in profile
            else None
        ),
        "wall_per_iteration": res["wall_s"] / iterations if res.get("wall_s") else None,
    }


def profile_total(run: dict[str, Any]) -> float | None:
    """Seconds of one profiled Newton iteration: the sum of its phases."""
    phases = run.get("phases") or {}
    if run.get("status") != "ok" or not phases:
        return None
    return float(sum(phases.values()))


def find_profile(
    profile: dict[str, Any], workload: str, engine: str, threads: int | None = None
) -> dict[str, Any] | None:
    """The profile of one engine on one workload; ``threads`` None: the most threads."""
    runs = [
        r
        for r in profile.get("runs", [])
        if r.get("workload") == workload and r.get("engine") == engine and r.get("status") == "ok"
    ]
    if threads is not None:
        runs = [r for r in runs if r.get("threads") == threads]
    return max(runs, key=lambda r: r.get("threads", 0)) if runs else None


def assembly_share(run: dict[str, Any] | None) -> float | None:
    """Elements and assembly over the whole profiled iteration of the fast engine."""
    if run is None:
        return None
    total = profile_total(run)
    phases = run.get("phases", {})
    if not total or "elements" not in phases:
        return None
    return (phases["elements"] + phases.get("assembly", 0.0)) / total


# --------------------------------------------------------------------------- ShapeOp sweep


def choose_shapeop_weight(sweep: Sequence[dict[str, Any]], level: float = 1e-4) -> dict | None:
    """The closeness weight of the sweep run that reached ``level`` soonest.

    When no run reached it, the one that came closest (smallest largest planarity,
    earliest among equals). Each entry has ``closeness`` and a result (``status``,
    ``thresholds``). None when no run of the sweep finished.
    """
    runs = [e for e in sweep if ran(e) and e.get("thresholds")]
    if not runs:
        return None
    key = level_key(level)
    reached = [e for e in runs if e["thresholds"].get(key, {}).get("reached")]
    if reached:
        best = min(reached, key=lambda e: e["thresholds"][key]["time_s"])
        t = best["thresholds"][key]["time_s"]
        return {
            "closeness": best["closeness"],
            "reason": f"reached {fmt_level(level)} soonest ({t:.3g} s)",
        }

    def closest(e: dict[str, Any]) -> tuple[float, float]:
        entry = e["thresholds"].get(key, {})
        return (entry.get("max_planarity", math.inf), entry.get("time_s", math.inf))

    best = min(runs, key=closest)
    return {
        "closeness": best["closeness"],
        "reason": f"none reached {fmt_level(level)}; came closest ({closest(best)[0]:.3g})",
    }


# --------------------------------------------------------------------------- plot data


def noisy_grids(workloads: Sequence[dict[str, Any]]) -> list[dict[str, Any]]:
    """The generated quad grids (not the mixed mesh), by face count."""
    grids = [
        w
        for w in workloads
        if w.get("kind") == "generated" and not w.get("params", {}).get("mixed") and w.get("faces")
    ]
    return sorted(grids, key=lambda w: w["faces"])


def level_series(
    workloads: Sequence[dict[str, Any]], systems: Sequence[str], level: float
) -> dict[str, list[tuple[int, float, bool]]]:
    """Per system, ``(faces, seconds, reached)`` on the noisy grids for one level.

    A level not reached gives the time spent instead. States at time 0 (the input was
    below the level) are left out: a log scale cannot show them.
    """
    out: dict[str, list[tuple[int, float, bool]]] = {}
    for s in systems:
        series = []
        for w in noisy_grids(workloads):
            t, reached = time_to(w.get("systems", {}).get(s), level)
            if t is not None and t > 0:
                series.append((int(w["faces"]), float(t), reached))
        if series:
            out[s] = series
    return out


# --------------------------------------------------------------------------- the issues' targets

FAST = "quadlevel-fast"
FAST_1T = "quadlevel-fast-1t"
REFERENCE = "quadlevel-reference"


@dataclass
class Target:
    """One target of the issues with its measured figure."""

    issue: str
    target: str
    measured: str
    status: str


def threads_text(count: int | None) -> str:
    return f"{count} thread" + ("" if count == 1 else "s")


def _workload(results: dict[str, Any], name: str) -> dict[str, Any] | None:
    return next((w for w in results.get("workloads", []) if w.get("name") == name), None)


def _system(results: dict[str, Any], workload: str, system: str) -> dict[str, Any] | None:
    w = _workload(results, workload)
    return None if w is None else w.get("systems", {}).get(system)


def _summary(
    checks: list[tuple[str, Verdict]], limit: int = 6, empty: str = "not measured"
) -> tuple[str, str]:
    """Status and text of a target made of many checks: the counts and what failed."""
    status = combine(v for _, v in checks)
    applicable = [(where, v) for where, v in checks if v.status != "n/a"]
    if not applicable:
        return "n/a", empty
    met = sum(v.status == "met" for _, v in applicable)
    text = f"{met} of {len(applicable)} met"
    others = [f"{where}: {v.status} ({v.text})" for where, v in applicable if v.status != "met"]
    if others:
        text += "; " + "; ".join(others[:limit]) + ("; ..." if len(others) > limit else "")
    return status, text


def _per_iteration_rows(
    results: dict[str, Any],
    workload: str,
    run_system: str,
    threads: int | None,
    limit: float,
    reference_figure: float,
    speedup: float,
    label: str,
) -> list[Target]:
    profile = results.get("profile", {})
    fast_run = find_profile(profile, workload, "fast", threads)
    ref_run = find_profile(profile, workload, "reference", threads)
    rows = []
    one = profile_total(fast_run) if fast_run else None
    if one is None:
        rows.append(
            Target("13", f"{label}: ≤ {limit:g} s per Newton iteration", "not profiled", "n/a")
        )
    else:
        rows.append(
            Target(
                "13",
                f"{label}: ≤ {limit:g} s per Newton iteration (one iteration with a fresh "
                "factorisation, profile)",
                f"{one:.3g} s ({threads_text(fast_run.get('threads'))})",
                "met" if one <= limit else "missed",
            )
        )
    means = fast_run_means(_system(results, workload, run_system))
    if means is None:
        rows.append(
            Target(
                "13",
                f"{label}: ≤ {limit:g} s per Newton iteration (mean of a run)",
                "not measured",
                "n/a",
            )
        )
    else:
        mean = means["per_iteration"]
        rows.append(
            Target(
                "13",
                f"{label}: ≤ {limit:g} s per Newton iteration (mean of a whole run, "
                f"`{run_system}`)",
                f"{mean:.3g} s over {means['iterations']} iterations with "
                f"{means['factorisations']} factorisations",
                "met" if mean <= limit else "missed",
            )
        )
    ref = profile_total(ref_run) if ref_run else None
    if one is None or ref is None:
        rows.append(
            Target(
                "13", f"{label}: ≥ {speedup:g}x the reference's iteration", "not profiled", "n/a"
            )
        )
    else:
        rows.append(
            Target(
                "13",
                f"{label}: ≥ {speedup:g}x the reference's iteration (issue: reference "
                f"{reference_figure:g} s)",
                f"reference {ref:.3g} s / fast {one:.3g} s = {ref / one:.3g}x (profile, "
                f"{threads_text(ref_run.get('threads'))})",
                "met" if ref / one >= speedup else "missed",
            )
        )
    return rows


def targets(results: dict[str, Any]) -> list[Target]:
    """Every target of issues 13 and 14 with the figure this run measured and its verdict."""
    rows: list[Target] = []
    workloads = results.get("workloads", [])

    # Issue 13: the iteration.
    rows += _per_iteration_rows(
        results, "noisy-10k", FAST_1T, 1, 0.12, 1.63, 13, "10k quads, one thread"
    )
    eight = max(
        (r.get("threads", 0) for r in results.get("profile", {}).get("runs", [])), default=None
    )
    rows += _per_iteration_rows(
        results, "noisy-100k", FAST, eight, 1.5, 24, 16, "100k quads, 8 threads"
    )
    fast_100k = _system(results, "noisy-100k", FAST)
    ref_100k = _system(results, "noisy-100k", REFERENCE)
    memory = "not measured"
    memory_status = "n/a"
    if ran(fast_100k) and fast_100k.get("peak_rss_mib"):
        peak = fast_100k["peak_rss_mib"] * MIB
        memory = f"{peak / 1e6:.0f} MB ({fast_100k['peak_rss_mib']:.0f} MiB)"
        if ran(ref_100k) and ref_100k.get("peak_rss_mib"):
            memory += f"; reference {ref_100k['peak_rss_mib'] * MIB / 1e6:.0f} MB"
        memory_status = "met" if peak <= MEMORY_LIMIT_BYTES else "missed"
    rows.append(
        Target(
            "13",
            "100k quads: peak resident memory of the whole call ≤ 800 MB (reference 2.3 GiB)",
            memory,
            memory_status,
        )
    )
    prof = find_profile(results.get("profile", {}), "noisy-100k", "fast", eight)
    share = assembly_share(prof)
    rows.append(
        Target(
            "13",
            "100k quads: element evaluation and assembly ≤ 10 % of the iteration",
            "not profiled"
            if share is None
            else f"{100 * share:.1f} % ({threads_text(prof.get('threads'))})",
            "n/a" if share is None else ("met" if share <= 0.10 else "missed"),
        )
    )

    # Issue 14: against the peers, in the same run.
    large = [w for w in workloads if (w.get("faces") or 0) >= LARGE_FACES]
    peers = ("compas", "libigl", "shapeop")
    none_large = "not measured (no workload of ≥ 1k faces with the fast engine and a peer)"
    for level in (1e-3, 1e-4):
        checks = [
            (
                f"{w['name']}/{p}",
                sooner_than_peer(w["systems"].get(FAST), w["systems"].get(p), level),
            )
            for w in large
            for p in peers
            if p in w.get("systems", {})
        ]
        status, text = _summary(checks, empty=none_large)
        rows.append(
            Target(
                "14",
                f"to {fmt_level(level)}: sooner than every peer on every workload of ≥ 1k faces, "
                "displacement no larger",
                text,
                status,
            )
        )
    checks = [
        (
            w["name"],
            within_factor_of(w["systems"].get(FAST), w["systems"].get("shapeop"), 1e-2, 3.0),
        )
        for w in large
        if "shapeop" in w.get("systems", {})
    ]
    status, text = _summary(checks, empty=none_large)
    rows.append(
        Target("14", "to 1e-2: within 3x of ShapeOp on every workload of ≥ 1k faces", text, status)
    )

    if ran(fast_100k):
        info = fast_100k.get("info") or {}
        complete = fast_100k.get("run") == "complete" and info.get("tolerance_reached")
        wall = fast_100k.get("wall_s") or math.inf
        peak = (fast_100k.get("peak_rss_mib") or math.inf) * MIB
        text = (
            f"{'reached' if complete else 'did not reach'} 1e-6 in {wall:.3g} s, "
            f"peak {peak / 1e6:.0f} MB"
        )
        status = "met" if complete and wall < 60 and peak < MEMORY_LIMIT_BYTES else "missed"
    else:
        text, status = "not measured", "n/a"
    rows.append(
        Target(
            "14",
            "100k quads: the default call reaches 1e-6 in under 60 s with peak memory under 800 MB",
            text,
            status,
        )
    )
    ref_runs = [w["name"] for w in workloads if ran(w.get("systems", {}).get(REFERENCE))]
    rows.append(
        Target(
            "14",
            "the reference engine's full default run reported beside it",
            f"on {len(ref_runs)} of {len(workloads)} workloads" if workloads else "no workloads",
            "met"
            if ref_runs and len(ref_runs) == len(workloads)
            else ("missed" if workloads else "n/a"),
        )
    )

    # Issue 14: the fast engine's result on every workload.
    fast_runs = [
        (w["name"], w["systems"].get(FAST)) for w in workloads if FAST in w.get("systems", {})
    ]
    status, text = _summary([(name, edge_rule(res)) for name, res in fast_runs])
    ratios = [
        res["final"]["shortest_edge_ratio"]
        for _, res in fast_runs
        if ran(res) and (res.get("final") or {}).get("shortest_edge_ratio") is not None
    ]
    if ratios:
        text += f"; shortest edge ratio {min(ratios):.3g} at the least"
    rows.append(
        Target(
            "14",
            "fast engine, every workload: no face edge shorter than a fifth of its input length",
            text,
            status,
        )
    )
    levels = [float(t) for t in results.get("thresholds", [1e-2, 1e-3, 1e-4, 1e-6])]
    checks = [
        (
            f"{w['name']} at {fmt_level(t)}",
            displacement_rule(w["systems"].get(FAST), w["systems"].get(REFERENCE), t, 1.1),
        )
        for w in workloads
        if FAST in w.get("systems", {})
        for t in levels
    ]
    status, text = _summary(checks)
    rows.append(
        Target(
            "14",
            "fast engine, every workload: displacement at each crossing within 1.1x the "
            "reference run's",
            text,
            status,
        )
    )
    status, text = _summary([(name, planarity_rule(res)) for name, res in fast_runs])
    rows.append(
        Target(
            "14",
            "fast engine, every workload: never ends less planar than it started",
            text,
            status,
        )
    )
    return rows
