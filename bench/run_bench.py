"""Benchmark Quadlevel's two engines against the planarizers its users have today.

Runs every system on every workload, each run in its own subprocess (``worker.py``),
picks ShapeOp's closeness weight by a sweep on the 1k workload first, profiles the phases
of a Newton iteration of both engines with the C++ harness (``profile_iteration.cpp``),
and writes ``RESULTS.md``, ``results.json`` and PNG plots next to this file.
``bash bench/run.sh`` sets up the environment and calls this script; it can also be run
directly from the benchmark's virtual environment::

    bench/.venv/bin/python bench/run_bench.py [--quick] [--workloads NAME ...]
        [--systems NAME ...] [--skip-profile] [--report-only] [--update]
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import shutil
import subprocess
import sys
import time
from dataclasses import replace
from pathlib import Path
from typing import Any

from analysis import choose_shapeop_weight
from bench_common import (
    ALL_SYSTEMS,
    BENCH_DIR,
    PLANARITY_SOURCE,
    QUADLEVEL_SYSTEMS,
    REPO_ROOT,
    SHARED_MESHES,
    THRESHOLDS,
    Workload,
    build_info,
    file_workloads,
    first_crossings,
    generated_workloads,
    git_commit,
    load_workload,
    machine_info,
    package_versions,
    write_obj,
)
from workers import log, run_worker

PROFILE_BUILD = BENCH_DIR / ".build-profile"
PROFILE_WORKLOADS = ("noisy-10k", "noisy-100k")
#: Meshes of at least this many faces get one reference iteration in the profile (it takes
#: some 25-30 s there) and no cross-checks.
PROFILE_LARGE_FACES = 50_000

#: ShapeOp closeness weights tried on the 1k workload (plane weight 1), and the level the
#: chosen one reaches soonest.
SHAPEOP_SWEEP = (1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8)
SHAPEOP_SWEEP_LEVEL = 1e-4

#: Version of the layout of results.json; --update only adds to a file of the same layout.
RESULTS_FORMAT = 2


# --------------------------------------------------------------------------- systems


def bench_quadlevel(system: str, workload: Workload) -> dict[str, Any]:
    """One ``quadlevel.planarize`` call of the system, measured after every round.

    Systems with the "run" budget (the fast engine's and the reference engine's default
    calls) may take the workload's run budget; the others (one thread, exact Hessian) the
    peers' budget. A run still going then is stopped between two Newton iterations.
    """
    system_entry = QUADLEVEL_SYSTEMS[system]
    budget = workload.default_run_budget_s if system_entry["budget"] == "run" else workload.budget_s
    res = run_worker(system, workload, {"budget_s": budget}, 1.5 * budget + 180.0)
    if res["status"] != "ok":
        return res
    points = [p for p in res["points"] if "max_planarity" in p and "time_s" in p]
    res["thresholds"] = first_crossings(points)
    res["threshold_method"] = (
        "positions handed to the native progress callback after every round "
        "(on_round of _cpp_qlvl.run), measured off the clock"
    )
    if res.get("run") != "complete":
        # The state at the end is that of the last finished round.
        res["at_stop"] = points[-1] if points else None
    return res


def bench_peer(
    system: str,
    workload: Workload,
    thresholds: tuple[float, ...] = THRESHOLDS,
    **extra: Any,
) -> dict[str, Any]:
    """One peer on one workload within the workload's budget; ``extra`` goes to the worker."""
    opts = {"budget_s": workload.budget_s, "thresholds": list(thresholds), **extra}
    # libigl restarts from scratch for every level, so its series takes longer.
    factor = 3.5 if system == "libigl" else 1.6
    res = run_worker(
        system,
        workload,
        opts,
        factor * workload.budget_s + 60.0,
        progress_deadline=1.2 * workload.budget_s + 30.0,
    )
    if res.get("unsupported"):
        res["status"] = "unsupported"
        res["message"] = res["unsupported"]
        return res
    points = sorted(
        (p for p in res["points"] if p.get("kind") in (None, "scratch")), key=lambda p: p["time_s"]
    )
    if not points:
        return res
    res["thresholds"] = first_crossings(points, thresholds)
    for key, entry in res["thresholds"].items():
        if entry["reached"]:
            exact_run = res.get("exact", {}).get(key)
            if exact_run is not None:
                entry.update(exact_run)
                entry["exact"] = True
            else:
                entry.setdefault("exact", system != "libigl")
        # A single run may overshoot the budget (libigl's cannot be stopped midway).
        if entry["reached"] and entry.get("time_s", 0.0) > 1.05 * workload.budget_s:
            entry["reached"] = False
            entry["after_budget"] = True
    return res


def shapeop_sweep(workload: Workload, weights: tuple[float, ...]) -> dict[str, Any]:
    """ShapeOp on one workload with each closeness weight; the one that reaches the level soonest.

    Each run stops at the sweep's level (or at the budget, or when it stalls), so the
    sweep is a short step of its own. Its runs are kept without their trajectories.
    """
    levels = tuple(t for t in THRESHOLDS if t >= SHAPEOP_SWEEP_LEVEL)
    runs = []
    for w in weights:
        log(f"ShapeOp sweep: closeness weight {w:g} on {workload.name} ...")
        res = bench_peer("shapeop", workload, levels, closeness_weight=w)
        best = min((p["max_planarity"] for p in res.get("points", [])), default=None)
        runs.append(
            {
                "closeness": w,
                "status": res.get("status"),
                "message": res.get("message", ""),
                "thresholds": res.get("thresholds", {}),
                "best_max_planarity": best,
                "stop_reason": res.get("stop_reason", ""),
                "peak_rss_mib": res.get("peak_rss_mib"),
            }
        )
        reached = {k: v["time_s"] for k, v in runs[-1]["thresholds"].items() if v.get("reached")}
        log(f"ShapeOp sweep: {w:g} {res.get('status')} reached={reached}")
    choice = choose_shapeop_weight(runs, SHAPEOP_SWEEP_LEVEL)
    return {
        "workload": workload.name,
        "budget_s": workload.budget_s,
        "plane_weight": 1.0,
        "level": SHAPEOP_SWEEP_LEVEL,
        "runs": runs,
        "chosen": choice,
    }


# --------------------------------------------------------------------------- profile


def build_profile() -> dict[str, Any]:
    """Configure and build the per-phase profile harness in bench/.build-profile."""
    info: dict[str, Any] = {"build_dir": str(PROFILE_BUILD.relative_to(REPO_ROOT))}
    needed = (
        [
            REPO_ROOT / "src" / "diff" / h
            for h in ("scalar_function.hpp", "newton_direction.hpp", "line_search.hpp")
        ]
        + [REPO_ROOT / "src" / "module" / "energies.hpp"]
        + [
            REPO_ROOT / "src" / h
            for h in (
                "fast/system.hpp",
                "linalg/sparse_cholesky.hpp",
                "terms/window_kernel.hpp",
                "core/planarity.hpp",
            )
        ]
    )
    missing = [str(p.relative_to(REPO_ROOT)) for p in needed if not p.is_file()]
    if missing:
        info["status"] = "not built"
        info["message"] = "headers not in the tree yet: " + ", ".join(missing)
        return info
    if shutil.which("cmake") is None:
        info["status"] = "not built"
        info["message"] = "cmake not found"
        return info
    PROFILE_BUILD.mkdir(exist_ok=True)
    configure = [
        "cmake",
        "-S",
        str(BENCH_DIR / "profile"),
        "-B",
        str(PROFILE_BUILD),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DEigen3_DIR=/usr/share/eigen3/cmake",
    ]
    if shutil.which("make") is None and shutil.which("ninja") is not None:
        configure += ["-G", "Ninja"]
    jobs = str(max(1, min(4, os.cpu_count() or 1)))
    for step in (configure, ["cmake", "--build", str(PROFILE_BUILD), "-j", jobs]):
        proc = subprocess.run(step, capture_output=True, text=True)
        if proc.returncode != 0:
            info["status"] = "build failed"
            info["message"] = (proc.stdout + proc.stderr).strip()[-3000:]
            return info
    exe = PROFILE_BUILD / "profile_iteration"
    if not exe.is_file():
        info["status"] = "build failed"
        info["message"] = "no profile_iteration executable after the build"
        return info
    info["status"] = "built"
    info["exe"] = str(exe)
    return info


def profile_threads() -> list[int]:
    """Thread counts of the profile: one, and the package's default (the cores, at most 8)."""
    from quadlevel._api import default_threads

    return sorted({1, default_threads()})


def run_profile(
    info: dict[str, Any], workloads: list[Workload], iterations: int, threads: list[int]
) -> dict[str, Any]:
    """Profile both engines on each mesh and thread count, each in a process of its own.

    The process's peak resident memory is that of one engine on one mesh. On the large
    meshes the reference engine takes one iteration only (some 25-30 s) and no checks.
    """
    runs = []
    for w in workloads:
        vertices, faces = load_workload(w)
        mesh = PROFILE_BUILD / f"{w.name}.obj"
        write_obj(mesh, vertices, faces)
        large = len(faces) >= PROFILE_LARGE_FACES
        for engine in ("fast", "reference"):
            for t in threads:
                its = 1 if engine == "reference" and large else iterations
                cmd = [info["exe"], engine, str(mesh), "--threads", str(t)]
                cmd += ["--iterations", str(its)]
                if engine == "reference" and not large and t == threads[0]:
                    cmd.append("--checks")
                log(f"profile: {engine} on {w.name} ({len(faces)} faces), {t} threads, {its} its")
                entry: dict[str, Any] = {"workload": w.name, "faces": len(faces)}
                try:
                    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=1800)
                except subprocess.TimeoutExpired:
                    entry.update(engine=engine, threads=t, status="failed", message="timeout")
                    runs.append(entry)
                    continue
                line = next((ln for ln in proc.stdout.splitlines() if ln.startswith("@@ ")), None)
                if proc.returncode != 0 or line is None:
                    entry.update(engine=engine, threads=t, status="failed")
                    entry["message"] = (proc.stdout + proc.stderr).strip()[-2000:]
                else:
                    entry.update(json.loads(line[3:]))
                    entry["status"] = "ok"
                runs.append(entry)
        mesh.unlink(missing_ok=True)
    info["runs"] = runs
    return info


# --------------------------------------------------------------------------- main


def quadlevel_available() -> str | None:
    """None when quadlevel imports with what the benchmark needs, else the reason."""
    try:
        import quadlevel
        from quadlevel.surfaces import noisy_surface  # noqa: F401
    except ImportError as exc:
        return f"quadlevel is not importable ({exc})"
    missing = [name for name in ("planarize", "planarity") if not hasattr(quadlevel, name)]
    if missing:
        return "quadlevel lacks " + ", ".join(missing)
    return None


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument(
        "--quick", action="store_true", help="small meshes and budgets, to try the pipeline"
    )
    ap.add_argument("--workloads", nargs="*", help="run only these workloads (names)")
    ap.add_argument("--systems", nargs="*", choices=ALL_SYSTEMS, help="run only these systems")
    ap.add_argument(
        "--budget-scale",
        type=float,
        default=1.0,
        help="multiply every workload's time budget (e.g. 4 for a long run)",
    )
    ap.add_argument("--skip-profile", action="store_true", help="skip the per-phase C++ profile")
    ap.add_argument(
        "--profile-iterations", type=int, default=3, help="Newton iterations profiled per mesh"
    )
    ap.add_argument(
        "--report-only",
        action="store_true",
        help="rewrite RESULTS.md and the plots from the stored results (bench/*.json)",
    )
    ap.add_argument(
        "--update",
        action="store_true",
        help="re-measure the chosen workloads and systems in the existing results.json",
    )
    ap.add_argument(
        "--shapeop-weight",
        type=float,
        help="ShapeOp's closeness weight; skips the sweep that picks it on the 1k workload",
    )
    ap.add_argument(
        "--out-dir", type=Path, default=BENCH_DIR, help="where RESULTS.md, results.json, PNGs go"
    )
    args = ap.parse_args(argv)

    from report import write_report

    out_dir: Path = args.out_dir
    out_dir.mkdir(parents=True, exist_ok=True)
    results_path = out_dir / "results.json"
    if args.report_only:
        write_report(out_dir)
        log(f"wrote {out_dir / 'RESULTS.md'} from the stored results")
        return 0

    started = time.monotonic()
    notes: list[str] = []
    ql_missing = quadlevel_available()
    systems = list(args.systems or ALL_SYSTEMS)
    if ql_missing:
        notes.append(f"Quadlevel not measured and generated meshes skipped: {ql_missing}.")
        systems = [s for s in systems if s not in QUADLEVEL_SYSTEMS]
    workloads = [] if ql_missing else generated_workloads(args.quick)
    real = file_workloads(args.quick)
    if not real:
        notes.append(f"Real meshes skipped: {SHARED_MESHES} is absent.")
    workloads += real
    if args.workloads:
        workloads = [w for w in workloads if w.name in args.workloads]
    if args.budget_scale != 1.0:
        workloads = [
            replace(
                w,
                budget_s=w.budget_s * args.budget_scale,
                run_budget_s=w.default_run_budget_s * args.budget_scale,
            )
            for w in workloads
        ]

    previous: dict[str, Any] | None = None
    if args.update:
        if not results_path.is_file():
            ap.error(f"--update needs an earlier {results_path} (a full run writes it)")
        previous = json.loads(results_path.read_text())
        if previous.get("format") != RESULTS_FORMAT:
            ap.error(f"{results_path} comes from an earlier harness; run without --update")
        if bool(previous.get("quick")) != args.quick:
            ap.error("--update must use the same --quick setting as the run it updates")

    results: dict[str, Any] = {
        "format": RESULTS_FORMAT,
        "started": dt.datetime.now().isoformat(timespec="seconds"),
        "command": "bash bench/run.sh" + (" " + " ".join(sys.argv[1:]) if sys.argv[1:] else ""),
        "machine": machine_info(),
        "build": build_info(),
        "commit": git_commit(),
        "versions": package_versions(
            ["quadlevel", "compas", "compas_libigl", "compas_shapeop", "numpy"]
        ),
        "planarity_source": PLANARITY_SOURCE,
        "environment": {k: os.environ.get(k, "") for k in ("OMP_NUM_THREADS", "OPENBLAS_CORETYPE")},
        "load_average_start": os.getloadavg(),
        "quick": args.quick,
        "thresholds": list(THRESHOLDS),
        "systems": systems,
        "notes": notes,
        "workloads": [],
    }

    if previous is not None:
        update = {
            "at": results["started"],
            "command": results["command"],
            "workloads": [w.name for w in workloads],
            "systems": systems,
        }
        results = previous
        results.setdefault("updates", []).append(update)
        results["systems"] = [
            s for s in ALL_SYSTEMS if s in set(results.get("systems", [])) | set(systems)
        ]
        started -= results.get("elapsed_s", 0.0)

    def save() -> None:
        results["elapsed_s"] = time.monotonic() - started
        results_path.write_text(json.dumps(results, indent=1))

    profile: dict[str, Any] = {"status": "skipped"}
    if not args.skip_profile and not ql_missing:
        log("profile: building the per-phase harness")
        profile = build_profile()
        log(f"profile: {profile['status']} {profile.get('message', '')[:300]}")
    if previous is None or profile.get("status") != "skipped":
        results["profile"] = profile

    shapeop_weight = args.shapeop_weight
    if "shapeop" in systems and shapeop_weight is None:
        earlier = (previous or {}).get("shapeop_sweep", {}).get("chosen")
        sweep_on = [w for w in generated_workloads(args.quick) if w.name == "noisy-1k"]
        if previous is not None and earlier:
            shapeop_weight = earlier["closeness"]
            log(f"ShapeOp: closeness weight {shapeop_weight:g} from the earlier sweep")
        elif sweep_on:
            w1k = sweep_on[0]
            if args.budget_scale != 1.0:
                w1k = replace(w1k, budget_s=w1k.budget_s * args.budget_scale)
            results["shapeop_sweep"] = shapeop_sweep(w1k, SHAPEOP_SWEEP)
            chosen = results["shapeop_sweep"]["chosen"]
            if chosen is not None:
                shapeop_weight = chosen["closeness"]
                log(f"ShapeOp sweep: closeness weight {shapeop_weight:g} ({chosen['reason']})")
            save()
    elif shapeop_weight is not None:
        results["shapeop_sweep"] = {"given": shapeop_weight}
    peer_extra: dict[str, dict[str, Any]] = {}
    if shapeop_weight is not None:
        peer_extra["shapeop"] = {"closeness_weight": shapeop_weight}

    by_name = {e["name"]: e for e in results["workloads"]}
    for w in workloads:
        entry: dict[str, Any] = by_name.get(w.name) or {"systems": {}}
        if w.name not in by_name:
            results["workloads"].append(entry)
        if entry.get("budget_s", w.budget_s) != w.budget_s:
            ap.error(f"{w.name}: the budget differs from the run being updated")
        entry.update(
            {
                "name": w.name,
                "kind": w.kind,
                "params": w.params,
                "budget_s": w.budget_s,
                "run_budget_s": w.default_run_budget_s,
            }
        )
        for system in systems:
            log(f"{w.name}: {system} ...")
            if system in QUADLEVEL_SYSTEMS:
                res = bench_quadlevel(system, w)
            else:
                res = bench_peer(system, w, **peer_extra.get(system, {}))
            entry["systems"][system] = res
            summary = {
                k: v.get("time_s") for k, v in res.get("thresholds", {}).items() if v.get("reached")
            }
            message = res.get("message", "")[:200]
            log(f"{w.name}: {system} {res['status']} {message} reached={summary}")
            save()
        vertices, faces = load_workload(w)
        entry["vertices"], entry["faces"] = len(vertices), len(faces)
        sizes: dict[str, int] = {}
        for f in faces:
            sizes[str(len(f))] = sizes.get(str(len(f)), 0) + 1
        entry["face_sizes"] = sizes
        save()

    if profile.get("status") == "built":
        names = ("noisy-1k",) if args.quick else PROFILE_WORKLOADS
        chosen = [w for w in generated_workloads(args.quick) if w.name in names]
        results["profile"] = run_profile(
            profile, chosen, args.profile_iterations, profile_threads()
        )
    results["finished"] = dt.datetime.now().isoformat(timespec="seconds")
    results["load_average_end"] = os.getloadavg()
    save()
    write_report(out_dir, results)
    log(f"wrote {out_dir / 'RESULTS.md'} in {results['elapsed_s']:.0f} s")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
