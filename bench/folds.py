"""Folded faces: the smallest cosine between a face edge's input and output directions, the
faces turned inside out, and the sensitivity of a result to a tiny random perturbation of its
input, over a table of meshes and design options of the fast engine; beside it the same for
another build (the one before the fold guard), and the two builds' times side by side.

    .venv/bin/python bench/folds.py [--against DIR] [--quick] [--repeats 5]

``--against DIR``: a directory holding another build of the package, put first on
``PYTHONPATH`` of its child processes (``pip install --no-deps --target DIR <checkout>``).
Every run is a call in a child process, this build's and the other's taking turns; the
measures are taken here, with this build's measuring functions, on the positions the
children return. Writes ``folds.json``; ``report.py`` renders it into RESULTS.md.

The sensitivity is the largest vertex move between the results of the input and of the
input perturbed by ``1e-12`` mean edge lengths (random directions, fixed seed), in mean
edge lengths; the sliding boundary's is given over the free boundary's on the same mesh.
The time is the median over the repeats of the whole call on ``noisy_surface(100, 100)`` to
the tolerance 1e-6, the two builds alternating and swapping who goes first each repeat.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_common import (  # noqa: E402
    SHARED_MESHES,
    finish_stamp,
    mean_edge_length,
    read_mesh,
    rewrite_report,
    run_stamp,
)

OPTIONS = {
    "default": {},
    "slide": {"boundary": "slide"},
    "surface": {"closeness": "surface"},
    "slide+surface": {"boundary": "slide", "closeness": "surface"},
    "fairness": {"fairness": 1.0},
    "fixed": {"boundary": "fixed"},
}
PERTURBATION = 1e-12
TOLERANCE = 1e-6
RESULTS_FILE = "folds.json"
#: The sliding boundary's sensitivity over the free one's, at most.
SENSITIVITY_TARGET = 10.0
#: This build's time over the other's, at most.
TIME_TARGET = 1.1
TIMED = "noisy_surface(100, 100)"

CHILD = r"""
import json, sys, time, warnings
import numpy as np
import quadlevel
jobs = json.loads(open(sys.argv[1]).read())
out = {}
for key, job in jobs.items():
    data = np.load(job["mesh"])
    faces = [f.tolist() for f in np.split(data["indices"], data["offsets"][1:-1])]
    vertices = data["vertices"] + job["shift"] * data["perturbation"]
    planarizer = quadlevel.Planarizer(faces, tolerance=job["tolerance"], **job["options"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        positions = planarizer.planarize(vertices)
        seconds = time.perf_counter() - start
    result = planarizer.result
    np.save(job["out"], positions)
    out[key] = {"seconds": seconds, "reached": bool(result.tolerance_reached),
                "rounds": int(result.rounds), "iterations": int(result.iterations),
                "message": str(result.message)}
print(json.dumps(out))
"""


def meshes(quick: bool) -> dict[str, tuple[np.ndarray, list[list[int]]]]:
    from quadlevel.surfaces import dome, noisy_surface, ruled_hypar

    seeds = range(1, 3 if quick else 6)
    out = {f"dome20-s{seed}": dome(20, noise=0.05, seed=seed) for seed in seeds}
    out["noisy12"] = noisy_surface(12, 12, seed=1)
    out["noisy30"] = noisy_surface(30, 30)
    if not quick:
        out["noisy30-s2"] = noisy_surface(30, 30, seed=2)
        out["ruled-hypar10"] = ruled_hypar(10)
        for path in sorted(SHARED_MESHES.glob("*")):
            if path.suffix in (".obj", ".off") and path.stat().st_size < 300_000:
                out[path.stem] = read_mesh(path)
    return {
        k: (np.asarray(v, dtype=np.float64), [list(map(int, f)) for f in fs])
        for k, (v, fs) in out.items()
    }


def store_mesh(path: Path, vertices: np.ndarray, faces: list[list[int]]) -> None:
    """The mesh and its perturbation (1e-12 mean edges in random directions) for the children."""
    direction = np.random.default_rng(7).normal(size=vertices.shape)
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    sizes = np.array([len(f) for f in faces])
    np.savez(
        path,
        vertices=vertices,
        indices=np.concatenate([np.asarray(f) for f in faces]),
        offsets=np.concatenate([[0], np.cumsum(sizes)]),
        perturbation=PERTURBATION * mean_edge_length(vertices, faces) * direction,
    )


def run_jobs(jobs: dict[str, Any], site: Path | None, work: Path) -> dict[str, Any]:
    """The jobs in one child process of this build (``site`` None) or of the other."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if site is not None:
        env["PYTHONPATH"] = str(site)
    jobs_file = work / "jobs.json"
    jobs_file.write_text(json.dumps(jobs))
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, str(jobs_file)],
        capture_output=True,
        text=True,
        env=env,
        cwd="/",
    )
    if proc.returncode != 0:
        raise RuntimeError(f"child failed: {proc.stderr[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fold_table(quick: bool, against: Path | None, work: Path) -> list[dict[str, Any]]:
    from quadlevel.planarity import as_faces, folded_faces, smallest_edge_cosine

    builds = {"this": None} | ({"other": against} if against is not None else {})
    rows = []
    for name, (vertices, faces) in meshes(quick).items():
        stored = work / f"{name}.npz"
        store_mesh(stored, vertices, faces)
        table = as_faces(faces, len(vertices))
        edge = mean_edge_length(vertices, faces)
        for build, site in builds.items():
            jobs = {
                f"{option}/{shift}": {
                    "mesh": str(stored),
                    "shift": shift,
                    "options": OPTIONS[option],
                    "tolerance": TOLERANCE,
                    "out": str(work / f"{name}-{build}-{option}-{shift}.npy"),
                }
                for option in OPTIONS
                for shift in (0, 1)
            }
            runs = run_jobs(jobs, site, work)
            for option in OPTIONS:
                after = np.load(jobs[f"{option}/0"]["out"])
                moved = np.load(jobs[f"{option}/1"]["out"])
                run = runs[f"{option}/0"]
                rows.append(
                    {
                        "mesh": name,
                        "build": build,
                        "option": option,
                        "reached": run["reached"],
                        "held_by_guard": "edge guard" in run["message"],
                        "rounds": run["rounds"],
                        "smallest_cos": smallest_edge_cosine(vertices, after, table),
                        "folded_faces": len(folded_faces(vertices, after, table)),
                        "sensitivity": float(np.linalg.norm(moved - after, axis=1).max() / edge),
                        "seconds": run["seconds"],
                    }
                )
    free = {(r["mesh"], r["build"]): r["sensitivity"] for r in rows if r["option"] == "default"}
    for r in rows:
        r["over_free"] = r["sensitivity"] / max(free[r["mesh"], r["build"]], 1e-300)
    return rows


def timing(against: Path, repeats: int, work: Path) -> dict[str, Any]:
    from quadlevel.surfaces import noisy_surface

    stored = work / "timed.npz"
    store_mesh(stored, *noisy_surface(100, 100))
    seconds: dict[str, list[float]] = {"this": [], "other": []}
    iterations: dict[str, int] = {}
    for repeat in range(repeats):
        order = [("this", None), ("other", against)]
        for build, site in order if repeat % 2 == 0 else order[::-1]:
            job = {"mesh": str(stored), "shift": 0, "options": {}, "tolerance": TOLERANCE}
            run = run_jobs({"t": job | {"out": str(work / "timed.npy")}}, site, work)["t"]
            seconds[build].append(run["seconds"])
            iterations[build] = run["iterations"]
    this, other = statistics.median(seconds["this"]), statistics.median(seconds["other"])
    return {
        "mesh": TIMED,
        "tolerance": TOLERANCE,
        "repeats": repeats,
        "seconds": seconds,
        "iterations": iterations,
        "ratio": this / other,
    }


# --------------------------------------------------------------------------- report


def _sensitivity_rows(data: dict[str, Any]) -> list[dict[str, Any]]:
    """This build's sliding boundary on the meshes where the other build's folds."""
    rows = data.get("rows", [])
    folded = {
        r["mesh"]
        for r in rows
        if r["build"] == "other" and r["option"] == "slide" and r["folded_faces"] > 0
    }
    if not any(r["build"] == "other" for r in rows):
        folded = {r["mesh"] for r in rows}
    return [
        r for r in rows if r["build"] == "this" and r["option"] == "slide" and r["mesh"] in folded
    ]


def targets(data: dict[str, Any] | None, missing: str) -> list[tuple[str, str, str, str]]:
    """The fold targets as (issue, target, measured, verdict)."""
    fold_text = "no fast run returns a reversed edge or a folded face (any option)"
    slide_text = (
        f"sliding boundary moves at most {SENSITIVITY_TARGET:g}x the free one under a "
        f"{PERTURBATION:g}-mean-edge perturbation, where it folded before"
    )
    time_text = f"time on {TIMED} to {TOLERANCE:g} within {TIME_TARGET:g}x the other build's"
    if not data:
        return [
            ("30", t, missing or "not measured", "n/a") for t in (fold_text, slide_text, time_text)
        ]
    mine = [r for r in data["rows"] if r["build"] == "this"]
    bad = [r for r in mine if r["folded_faces"] > 0 or r["smallest_cos"] <= 0.0]
    out = [
        (
            "30",
            fold_text,
            f"{len(bad)} of {len(mine)} runs fold; smallest cos "
            f"{min(r['smallest_cos'] for r in mine):.3f}",
            "met" if not bad else "missed",
        )
    ]
    slide = _sensitivity_rows(data)
    over = [r["over_free"] for r in slide]
    met = sum(x <= SENSITIVITY_TARGET for x in over)
    out.append(
        (
            "30",
            slide_text,
            f"within on {met} of {len(over)} meshes; ratio {min(over):.3g} to {max(over):.3g}"
            if over
            else "no such mesh",
            "met" if over and met == len(over) else ("missed" if over else "n/a"),
        )
    )
    t = data.get("timing")
    out.append(
        (
            "30",
            time_text,
            f"{t['ratio']:.2f}x (median of {t['repeats']})" if t else "not measured",
            ("met" if t["ratio"] <= TIME_TARGET else "missed") if t else "n/a",
        )
    )
    return out


def markdown(data: dict[str, Any]) -> list[str]:
    """The section of RESULTS.md below its heading."""
    lines = [
        f"Every fast run to the tolerance {data.get('tolerance', TOLERANCE):g} with the design "
        "option of its column, in a child process of this build and of the other build "
        f"(`{data.get('other', 'none')}`, commit `{data.get('other_commit') or 'not recorded'}`); "
        "measured here on the returned positions. "
        "'cos': the smallest cosine between a face edge's input and result directions "
        "(below 0: an edge reversed); 'folds': faces turned inside out or crossing "
        "themselves; 'held': the run stopped because the guard held it (its faces become "
        "planar only by folding); 'sens': the largest move under a random perturbation of "
        f"{data.get('perturbation', PERTURBATION):g} mean edges, in mean edges.",
        "",
        "| mesh | option | cos | folds | reached | sens | cos (other) | folds (other) | "
        "reached (other) | sens (other) |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    rows = data.get("rows", [])
    other = {(r["mesh"], r["option"]): r for r in rows if r["build"] == "other"}

    def cells(r: dict[str, Any] | None) -> list[str]:
        if r is None:
            return ["", "", "", ""]
        reached = "yes" if r["reached"] else ("held" if r["held_by_guard"] else "no")
        return [
            f"{r['smallest_cos']:.3f}",
            str(r["folded_faces"]),
            reached,
            f"{r['sensitivity']:.1e}",
        ]

    for r in rows:
        if r["build"] == "this":
            o = other.get((r["mesh"], r["option"]))
            lines.append("| " + " | ".join([r["mesh"], r["option"], *cells(r), *cells(o)]) + " |")
    lines += [
        "",
        "The sliding boundary's sensitivity over the free boundary's on the same mesh, on the "
        "meshes where the other build's sliding boundary folds:",
        "",
        "| mesh | slide / free (this) | slide / free (other) |",
        "|---|---|---|",
    ]
    for r in _sensitivity_rows(data):
        o = other.get((r["mesh"], "slide"))
        lines.append(
            f"| {r['mesh']} | {r['over_free']:.3g} | {o['over_free']:.3g} |"
            if o
            else f"| {r['mesh']} | {r['over_free']:.3g} | |"
        )
    t = data.get("timing")
    if t:
        this, other_s = (
            statistics.median(t["seconds"]["this"]),
            statistics.median(t["seconds"]["other"]),
        )
        lines += [
            "",
            f"Time on `{t['mesh']}` to {t['tolerance']:g}, whole call, median of {t['repeats']} "
            f"alternating: this build {this:.3f} s ({t['iterations']['this']} Newton "
            f"iterations), the other {other_s:.3f} s ({t['iterations']['other']}): ratio "
            f"{t['ratio']:.2f}.",
        ]
    return lines


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--against", type=Path, default=None)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--other-commit", default=None, help="the other build's commit")
    parser.add_argument("--out-dir", type=Path, default=HERE)
    args = parser.parse_args(argv)
    stamp = run_stamp()
    stamp["command"] = "bench/folds.py " + " ".join(argv if argv is not None else sys.argv[1:])
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        data: dict[str, Any] = {
            "other_commit": args.other_commit,
            "perturbation": PERTURBATION,
            "tolerance": TOLERANCE,
            "other": str(args.against) if args.against else None,
            "rows": fold_table(args.quick, args.against, work),
        }
        if args.against is not None and args.repeats > 0:
            data["timing"] = timing(args.against, args.repeats, work)
        data = {**finish_stamp(stamp), **data}
    (args.out_dir / RESULTS_FILE).write_text(json.dumps(data, indent=1) + "\n")
    print("\n".join(markdown(data)))
    rewrite_report(args.out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
