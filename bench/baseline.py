"""This build against the install of an earlier commit: time and bits of the same calls.

Every call is ``quadlevel.planarize(vertices, faces, tolerance=level, threads=8)`` in a fresh
process of its own, once with this environment's package and once with the baseline's
(another checkout with its own virtual environment), the two taking turns call by call and
swapping who goes first every repeat, so that a change of the machine's load touches both
alike. Both sides read the same input (written once by this process) and save the positions
they return, which are compared here bit for bit (``np.array_equal``). The meshes: the
scaling runs' 1k-quad dome and 10k-quad torus and their 100k-quad noisy wave
(``noisy_surface(316, 316)``), each to 1e-3 and to 1e-6.

The baseline checkout is a git worktree of the given commit with its own ``.venv``, made by
``--setup`` (the project's own ``scripts/setup.sh`` builds it)::

    bench/.venv/bin/python bench/baseline.py --setup            # once: /work/baseline at 2cd79df
    bench/.venv/bin/python bench/baseline.py [--repeats 3]      # measure, write baseline.json
    bench/.venv/bin/python bench/baseline.py --commit C --baseline-dir DIR --setup

The results go to ``baseline.json``; ``report.py`` renders them into RESULTS.md.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

DEFAULT_COMMIT = "2cd79df"
DEFAULT_DIR = Path("/work/baseline")
WORKLOADS = ("dome-1k", "torus-10k", "noisy-100k")
TOLERANCES = (1e-3, 1e-6)
THREADS = 8
RESULTS_FILE = "baseline.json"
#: This build's time over the baseline's, at most.
TIME_TARGET = 1.05


# --------------------------------------------------------------------------- one call


def one_call(mesh: Path, tolerance: float, threads: int, out: Path) -> dict[str, Any]:
    """In the child: one planarize call on the stored mesh; the positions go to ``out``."""
    import numpy as np

    import quadlevel

    data = np.load(mesh)
    vertices, faces = data["vertices"], data["faces"]
    start = time.perf_counter()
    positions = quadlevel.planarize(vertices, faces, tolerance=tolerance, threads=threads)
    wall = time.perf_counter() - start
    positions = np.asarray(positions, dtype=np.float64)
    np.save(out, positions)
    planarity = np.asarray(quadlevel.planarity(positions, faces))
    return {
        "wall_s": wall,
        "module": quadlevel.__file__,
        "max_planarity": float(planarity.max()),
        "max_move": float(np.linalg.norm(positions - vertices, axis=1).max()),
    }


def run_child(python: str, mesh: Path, tolerance: float, threads: int, out: Path) -> dict:
    cmd = [os.path.abspath(python), str(Path(__file__).resolve()), "--one", str(mesh)]
    cmd += [repr(tolerance), str(threads), str(out)]
    # The child must import the package of its own environment, never this checkout's tree.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd="/")
    line = next((ln for ln in proc.stdout.splitlines() if ln.startswith("@@ ")), None)
    if proc.returncode != 0 or line is None:
        raise RuntimeError(f"{python} failed on {mesh.name}: {(proc.stdout + proc.stderr)[-2000:]}")
    return json.loads(line[3:])


# --------------------------------------------------------------------------- set-up


def setup(commit: str, directory: Path) -> None:
    """A git worktree of ``commit`` at ``directory`` with its package built into its .venv."""
    repo = BENCH_DIR.parent
    if not directory.exists():
        subprocess.run(
            ["git", "-C", str(repo), "worktree", "add", "--detach", str(directory), commit],
            check=True,
        )
    script = "source scripts/setup.sh && ensure_venv && install_package"
    env = {
        **os.environ,
        "CMAKE_BUILD_PARALLEL_LEVEL": os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "6"),
    }
    subprocess.run(["bash", "-c", script], cwd=directory, check=True, env=env)


def checkout_commit(directory: Path) -> str:
    proc = subprocess.run(
        ["git", "-C", str(directory), "rev-parse", "--short", "HEAD"],
        capture_output=True,
        text=True,
    )
    return proc.stdout.strip() or "unknown"


# --------------------------------------------------------------------------- measuring


def compare_cells(cells: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """Medians, the time ratio and the bit comparison of each (workload, tolerance) cell,
    from its calls' times and saved positions (``new_files`` / ``baseline_files``)."""
    import numpy as np

    out = []
    for cell in cells:
        new = [np.load(p) for p in cell.pop("new_files")]
        base = [np.load(p) for p in cell.pop("baseline_files")]
        new_s, base_s = statistics.median(cell["new_s"]), statistics.median(cell["baseline_s"])
        cell.update(
            median_new_s=new_s,
            median_baseline_s=base_s,
            ratio=new_s / base_s if base_s > 0 else None,
            identical=all(np.array_equal(a, b) for a in new for b in base),
            repeats_identical_new=all(np.array_equal(new[0], a) for a in new),
            repeats_identical_baseline=all(np.array_equal(base[0], b) for b in base),
            largest_difference=float(np.abs(new[0] - base[0]).max()),
        )
        out.append(cell)
    return out


def measure(python_new: str, python_base: str, repeats: int, work: Path) -> list[dict[str, Any]]:
    import numpy as np
    from bench_common import load_workload
    from scaling import WORKLOADS as SCALING
    from workers import log

    cells = []
    meshes = {}
    for name in WORKLOADS:
        vertices, faces = load_workload(SCALING[name])
        meshes[name] = work / f"{name}.npz"
        np.savez(meshes[name], vertices=vertices, faces=np.asarray(faces, dtype=np.int64))
        for tolerance in TOLERANCES:
            cells.append(
                {
                    "workload": name,
                    "faces": len(faces),
                    "tolerance": tolerance,
                    "new_s": [],
                    "baseline_s": [],
                    "new_files": [],
                    "baseline_files": [],
                }
            )
    sides = {"new": python_new, "baseline": python_base}
    for r in range(repeats):
        order = ("new", "baseline") if r % 2 == 0 else ("baseline", "new")
        for cell in cells:
            for side in order:
                out = work / f"{cell['workload']}-{cell['tolerance']:g}-{side}-{r}.npy"
                res = run_child(
                    sides[side], meshes[cell["workload"]], cell["tolerance"], THREADS, out
                )
                cell[f"{side}_s"].append(res["wall_s"])
                cell[f"{side}_files"].append(out)
                cell[f"{side}_planarity"] = res["max_planarity"]
                cell[f"{side}_module"] = res["module"]
                log(
                    f"baseline: {cell['workload']} {cell['tolerance']:g} {side} "
                    f"{res['wall_s']:.3f} s (repeat {r + 1})"
                )
    return compare_cells(cells)


# --------------------------------------------------------------------------- report

TIME_TARGET_TEXT = "this build's time within 1.05x the baseline build's on every call (medians)"


def targets(data: dict[str, Any] | None, missing: str) -> list[tuple[str, str, str, str]]:
    """The target of the comparison as (issue, target, measured, verdict)."""
    if data is None:
        return [("29", TIME_TARGET_TEXT, missing, "n/a")]
    cells = [c for c in data.get("cells", []) if c.get("ratio") is not None]
    if not cells:
        return [("29", TIME_TARGET_TEXT, "no call measured", "n/a")]
    target = data.get("time_target", TIME_TARGET)
    worst = max(cells, key=lambda c: c["ratio"])
    within = sum(c["ratio"] <= target for c in cells)
    identical = sum(bool(c.get("identical")) for c in cells)
    measured = (
        f"{within} of {len(cells)} within; largest {worst['ratio']:.3f}x ({worst['workload']}, "
        f"{worst['tolerance']:g}); positions bit-identical on {identical} of {len(cells)}"
    )
    return [("29", TIME_TARGET_TEXT, measured, "met" if within == len(cells) else "missed")]


def _bits(cell: dict[str, Any]) -> str:
    if cell.get("identical"):
        text = "yes"
    else:
        text = f"no (largest difference {cell.get('largest_difference', float('nan')):.3g})"
    unsteady = [
        side
        for side, key in (
            ("this build", "repeats_identical_new"),
            ("baseline", "repeats_identical_baseline"),
        )
        if not cell.get(key, True)
    ]
    if unsteady:
        text += "; repeats differ: " + ", ".join(unsteady)
    return text


def markdown(data: dict[str, Any]) -> list[str]:
    """The section of RESULTS.md below its heading."""
    target = data.get("time_target", TIME_TARGET)
    lines = [
        "`quadlevel.planarize(vertices, faces, tolerance=level, "
        f"threads={data.get('threads', THREADS)})` "
        f"with this build (`{data.get('commit', '?')}`) and with the baseline build "
        f"(`{data.get('baseline_commit', '?')}`, its own checkout and virtual environment at "
        f"`{data.get('baseline_dir', '?')}`), each call in a fresh process, the two builds taking "
        f"turns call by call (who goes first swapped every repeat), {data.get('repeats', '?')} "
        "repeats; times are the call alone, medians of the repeats. Both read the same input; "
        "'bits' compares the positions each returned (`np.array_equal`, every repeat of one "
        f"against every repeat of the other). Target: this build at most {target:g}x the "
        "baseline's time. Meshes: the scaling runs' `dome-1k` and `torus-10k` and `noisy-100k` "
        "(`noisy_surface(316, 316)`, a noisy wave).",
        "",
        "| workload | faces | tolerance | this build | baseline | this / baseline | bits "
        "| target |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for c in data.get("cells", []):
        ratio = c.get("ratio")
        verdict = "n/a" if ratio is None else ("met" if ratio <= target else "missed")
        lines.append(
            f"| {c['workload']} | {c.get('faces', '?')} | {c['tolerance']:g} | "
            f"{c['median_new_s']:.3g} s | {c['median_baseline_s']:.3g} s | "
            + ("n/a" if ratio is None else f"{ratio:.3f}x")
            + f" | {_bits(c)} | {verdict} |"
        )
    return lines


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--one", nargs=4, metavar=("MESH", "TOLERANCE", "THREADS", "OUT"))
    ap.add_argument("--commit", default=DEFAULT_COMMIT, help="the baseline's commit (--setup)")
    ap.add_argument("--baseline-dir", type=Path, default=DEFAULT_DIR)
    ap.add_argument("--setup", action="store_true", help="make the baseline's worktree and venv")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--out-dir", type=Path, default=BENCH_DIR)
    args = ap.parse_args(argv)
    if args.one:
        mesh, tolerance, threads, out = args.one
        print("@@ " + json.dumps(one_call(Path(mesh), float(tolerance), int(threads), Path(out))))
        return 0
    if args.setup:
        setup(args.commit, args.baseline_dir)
        return 0
    python_base = args.baseline_dir / ".venv" / "bin" / "python"
    if not python_base.is_file():
        ap.error(
            f"no baseline install at {args.baseline_dir} (its .venv/bin/python is absent); "
            f"make it with: {sys.executable} {Path(__file__).name} --setup "
            f"--commit {args.commit} --baseline-dir {args.baseline_dir}"
        )
    from bench_common import finish_stamp, run_stamp

    stamp = run_stamp()
    with tempfile.TemporaryDirectory(prefix="quadlevel-baseline-") as tmp:
        cells = measure(sys.executable, str(python_base), args.repeats, Path(tmp))
    data = {
        **finish_stamp(stamp),
        "command": "bench/baseline.py " + " ".join(argv if argv is not None else sys.argv[1:]),
        "baseline_commit": checkout_commit(args.baseline_dir),
        "baseline_dir": str(args.baseline_dir),
        "threads": THREADS,
        "repeats": args.repeats,
        "time_target": TIME_TARGET,
        "cells": cells,
    }
    (args.out_dir / RESULTS_FILE).write_text(json.dumps(data, indent=1) + "\n")
    from bench_common import rewrite_report

    rewrite_report(args.out_dir)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
