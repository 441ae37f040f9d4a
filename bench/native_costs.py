"""The fast engine on hostile and designed input: vertices no face uses, edges far shorter
than the rest, and the edge_ratio bound on panel sizes.

* unused vertices: one quad among a million vertices no face uses (fast engine), and
  among a hundred thousand (reference engine, three rounds: it keeps them in its system),
  each call in a child process of its own: the call's time and the child's peak resident
  memory, beside the same quad alone;
* tiny edges: a noisy 8 x 8 grid whose middle quad has one edge shrunk to 1e-8 ... 1e-15
  of its length, ten seeds each: how many reach the tolerance 1e-6;
* edge_ratio: the shared meshes and three generated ones, planarized by default and with
  ``edge_ratio=(0.8, 1.25)`` side by side: rounds, time, largest planarity, the range of
  edge lengths over the input's, and the edges below 0.5x, above 2x and at the edge
  guard's onset.

    .venv/bin/python bench/native_costs.py [--quick]

The results go to ``native_costs.json``; ``report.py`` renders them into RESULTS.md, and
this script writes its own section of RESULTS.md again in place.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import textwrap
import time
import warnings
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

from bench_common import SHARED_MESHES, finish_stamp, run_stamp  # noqa: E402

RESULTS_FILE = "native_costs.json"
TITLE = "Hostile and designed input: unused vertices, tiny edges, edge_ratio"
BOUND = (0.8, 1.25)

_CHILD = textwrap.dedent(
    """
    import json, resource, sys, time
    import numpy as np, quadlevel

    method, count, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    v = np.zeros((count, 3))
    v[:4] = [[0, 0, 0], [1, 0, 0.1], [1, 1, 0], [0, 1, 0.2]]
    v[4:, 0] = np.arange(count - 4) + 2.0
    kw = {"optimization_rounds": rounds} if rounds else {}
    start = time.perf_counter()
    r = quadlevel.planarize(v, [[0, 1, 2, 3]], method=method, **kw)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak_bytes": peak,
                      "planarity": float(quadlevel.planarity(r, [[0, 1, 2, 3]])[0]),
                      "unused_kept": bool((r[4:] == v[4:]).all())}))
    """
)


def _child(method: str, count: int, rounds: int) -> dict[str, Any]:
    done = subprocess.run(
        [sys.executable, "-c", _CHILD, method, str(count), str(rounds)],
        capture_output=True,
        text=True,
        timeout=900,
        check=True,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def unused_vertices(quick: bool) -> list[dict[str, Any]]:
    rows = []
    for method, count, rounds in (
        ("fast", 10**5 if quick else 10**6, 0),
        ("reference", 10**4 if quick else 10**5, 3),
    ):
        alone = _child(method, 4, rounds)
        many = _child(method, count, rounds)
        rows.append(
            {"method": method, "vertices": count, "rounds": rounds, "alone": alone, "many": many}
        )
    return rows


def _one_short_edge(ratio: float, seed: int):
    from quadlevel.surfaces import noisy_surface

    vertices, faces = noisy_surface(8, 8, seed=seed)
    vertices = vertices.copy()
    a, b = faces[len(faces) // 2][:2]
    vertices[b] = vertices[a] + ratio * (vertices[b] - vertices[a])
    return vertices, faces


def tiny_edges(quick: bool) -> list[dict[str, Any]]:
    import quadlevel

    rows = []
    seeds = range(3 if quick else 10)
    for ratio in (1e-8, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15):
        reached, largest = 0, 0.0
        for seed in seeds:
            vertices, faces = _one_short_edge(ratio, seed)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = quadlevel.planarize(vertices, faces)
            p = float(quadlevel.planarity(result, faces).max())
            reached += p <= 1e-6
            largest = max(largest, p)
        rows.append({"ratio": ratio, "seeds": len(seeds), "reached": reached, "largest": largest})
    return rows


def _ratio_meshes(quick: bool):
    import quadlevel
    from quadlevel.surfaces import dome, noisy_surface, ruled_hypar

    meshes = {
        "ruled_hypar(12)": ruled_hypar(12),
        "noisy_surface(12, 12, seed=4)": noisy_surface(12, 12, seed=4),
        "dome(10, noise=0.05, seed=2)": dome(10, noise=0.05, seed=2),
    }
    if SHARED_MESHES.is_dir() and not quick:
        for path in sorted(SHARED_MESHES.glob("*")):
            if path.suffix in (".obj", ".off", ".ply"):
                v, f = quadlevel.read_mesh(path)
                meshes[path.name] = (v, [list(x) for x in f])
    return meshes


def edge_ratio(quick: bool) -> list[dict[str, Any]]:
    import quadlevel

    rows = []
    for name, (vertices, faces) in _ratio_meshes(quick).items():
        row: dict[str, Any] = {"mesh": name, "faces": len(faces)}
        for label, kw in (("default", {}), ("bounded", {"edge_ratio": BOUND})):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                start = time.perf_counter()
                _, report = quadlevel.planarize_with_report(vertices, faces, **kw)
                seconds = time.perf_counter() - start
            r = report.edge_ratios
            row[label] = {
                "rounds": report.rounds,
                "seconds": seconds,
                "planarity": report.after.max,
                "shortest": r.shortest,
                "longest": r.longest,
                "below_half": r.below_half,
                "above_double": r.above_double,
                "at_onset": r.at_onset,
                "edges": r.edges,
            }
        rows.append(row)
    return rows


def markdown(data: dict[str, Any]) -> list[str]:
    """The section's lines from the stored results."""
    L = [
        f"Measured by `bench/native_costs.py` ({data.get('date')}, commit {data.get('commit')}, "
        f"load {data.get('load_start')} to {data.get('load_end')}).",
        "",
        "### Vertices no face uses (one quad among them; a child process per call)",
        "",
        "| engine | vertices | rounds | time alone / with them "
        "| peak memory alone / with them | unused vertices unchanged |",
        "|---|---|---|---|---|---|",
    ]
    for row in data.get("unused", []):
        a, m = row["alone"], row["many"]
        L.append(
            f"| {row['method']} | {row['vertices']:,} | {row['rounds'] or 'default'} "
            f"| {a['seconds']:.3f} s / {m['seconds']:.3f} s "
            f"| {a['peak_bytes'] / 2**20:.0f} MB / {m['peak_bytes'] / 2**20:.0f} MB "
            f"| {'yes' if m['unused_kept'] else 'no (the reference run moves them by rounding)'} |"
        )
    L += [
        "",
        "### An edge far shorter than the rest (8 x 8 noisy grid, fast engine, tolerance 1e-6)",
        "",
        "| edge / its length | seeds reaching 1e-6 | largest planarity |",
        "|---|---|---|",
    ]
    for row in data.get("tiny", []):
        L.append(
            f"| {row['ratio']:g} | {row['reached']} of {row['seeds']} | {row['largest']:.3g} |"
        )
    L += [
        "",
        f"### edge_ratio={BOUND} against the default call (fast engine, tolerance 1e-6)",
        "",
        "| mesh | faces | rounds | time | largest planarity | edge / input: range "
        "| below 0.5x / above 2x / at 0.35x |",
        "|---|---|---|---|---|---|---|",
    ]
    for row in data.get("edge_ratio", []):
        d, b = row["default"], row["bounded"]
        L.append(
            f"| {row['mesh']} | {row['faces']} | {d['rounds']} / {b['rounds']} "
            f"| {d['seconds']:.2f} s / {b['seconds']:.2f} s "
            f"| {d['planarity']:.2g} / {b['planarity']:.2g} "
            f"| {d['shortest']:.3f}-{d['longest']:.3f} / {b['shortest']:.3f}-{b['longest']:.3f} "
            f"| {d['below_half']}/{d['above_double']}/{d['at_onset']} / "
            f"{b['below_half']}/{b['above_double']}/{b['at_onset']} |"
        )
    L += ["", "Each cell: default / bounded."]
    return L


def rewrite_section(results_md: Path, data: dict[str, Any]) -> None:
    """This section of RESULTS.md written again from ``data`` (placed before "Tried and
    dropped" when the file has none yet)."""
    text = results_md.read_text(encoding="utf-8") if results_md.is_file() else ""
    section = "\n".join([f"## {TITLE}", "", *markdown(data), ""]) + "\n"
    head = f"## {TITLE}\n"
    if head in text:
        start = text.index(head)
        end = text.find("\n## ", start + len(head))
        text = text[:start] + section + (text[end + 1 :] if end >= 0 else "")
    elif "## Tried and dropped" in text:
        at = text.index("## Tried and dropped")
        text = text[:at] + section + text[at:]
    else:
        text += "\n" + section
    results_md.write_text(text, encoding="utf-8")


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="smaller counts, no shared meshes")
    ap.add_argument("--out-dir", type=Path, default=BENCH_DIR)
    args = ap.parse_args(argv)
    stamp = run_stamp()
    data = {
        "command": "bench/native_costs.py " + " ".join(argv if argv is not None else sys.argv[1:]),
        "unused": unused_vertices(args.quick),
        "tiny": tiny_edges(args.quick),
        "edge_ratio": edge_ratio(args.quick),
    }
    data = {**finish_stamp(stamp), **data}
    (args.out_dir / RESULTS_FILE).write_text(json.dumps(data, indent=1) + "\n")
    rewrite_section(args.out_dir / "RESULTS.md", data)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
