"""Shared pieces of the benchmark: workloads, mesh measures and small utilities.

Everything here runs in the benchmark's own virtual environment, both in the
orchestrator (``run_bench.py``) and in the worker subprocesses (``worker.py``).
Meshes are read and planarity is measured by the package itself
(``quadlevel.read_mesh``, ``quadlevel.planarity``), so every system is judged by the
same function; the benchmark needs the package installed.
"""

from __future__ import annotations

import json
import os
import platform
import re
import sys
from collections.abc import Sequence
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
REPO_ROOT = BENCH_DIR.parent
# The real meshes live beside the repository (../shared/meshes), never inside it;
# QUADLEVEL_MESHES points elsewhere, as for the tests.
SHARED_MESHES = Path(os.environ.get("QUADLEVEL_MESHES", REPO_ROOT.parent / "shared" / "meshes"))

#: Planarity levels at which every system is timed.
THRESHOLDS: tuple[float, ...] = (1e-2, 1e-3, 1e-4, 1e-6)

#: Cap on the whole default run of either engine per workload (not in quick mode). The
#: reference engine's runs on up to a few thousand faces finish well within it; its 10k and
#: 100k ones take far longer (about 0.9 s and 25 s per Newton iteration on 8 threads, some
#: 2000 iterations) and are stopped there with their iterations so far.
RUN_BUDGET_S = 600.0

#: The Quadlevel systems: how each calls ``quadlevel.planarize``. ``method`` is always
#: passed, so a name says which engine ran whatever the package's default is. ``threads``
#: absent: the package's default count; ``hessian`` goes to the native fast entry.
#: ``budget`` is "run" (the workload's run budget, for the whole default run) or "peer" (the
#: peers' budget).
QUADLEVEL_SYSTEMS: dict[str, dict[str, Any]] = {
    "quadlevel-fast": {"method": "fast", "budget": "run"},
    "quadlevel-fast-1t": {"method": "fast", "threads": 1, "budget": "peer"},
    "quadlevel-exact": {"method": "fast", "hessian": "exact", "budget": "peer"},
    "quadlevel-reference": {"method": "reference", "budget": "run"},
}
PEERS: tuple[str, ...] = ("compas", "libigl", "shapeop")
ALL_SYSTEMS: tuple[str, ...] = (*QUADLEVEL_SYSTEMS, *PEERS)

Faces = list[list[int]]


# --------------------------------------------------------------------------- workloads


@dataclass(frozen=True)
class Workload:
    """One mesh the benchmark runs every system on.

    Parameters
    ----------
    name
        Short name used in tables, plots and file names.
    kind
        ``"generated"`` (``quadlevel.surfaces.noisy_surface``), ``"surface"`` (another
        generator of ``quadlevel.surfaces``) or ``"file"``.
    params
        For generated meshes the keyword arguments of ``noisy_surface``
        (``nu``, ``nv``, ``noise``, ``seed``, ``mixed``, ``hexagons``) and optionally
        ``lifted`` and ``lift`` (see ``lift_vertices``); for surfaces ``{"surface": name,
        "args": [...], "kwargs": {...}}``, the generator's name and its arguments; for
        files ``{"path": ...}``.
    budget_s
        Cap on the solver time of each system on this workload, in seconds.
    run_budget_s
        Cap on Quadlevel's whole default run (package default threads), long enough
        for it to finish where that takes minutes rather than hours; ``None``:
        ``budget_s``.
    """

    name: str
    kind: str
    params: dict[str, Any] = field(default_factory=dict)
    budget_s: float = 60.0
    run_budget_s: float | None = None

    @property
    def default_run_budget_s(self) -> float:
        return self.budget_s if self.run_budget_s is None else self.run_budget_s

    def to_json(self) -> str:
        return json.dumps(asdict(self))

    @staticmethod
    def from_json(text: str) -> Workload:
        return Workload(**json.loads(text))


def generated_workloads(quick: bool = False) -> list[Workload]:
    """The noisy doubly curved quad meshes, with fixed seeds.

    ``quick`` shrinks every mesh and budget so the whole pipeline can be tried
    in a minute or two.
    """
    if quick:
        return [
            Workload("noisy-1k", "generated", {"nu": 16, "nv": 16, "seed": 1}, 10.0),
            Workload(
                "noisy-mixed-1k", "generated", {"nu": 16, "nv": 16, "seed": 4, "mixed": True}, 10.0
            ),
        ]
    return [
        Workload("noisy-1k", "generated", {"nu": 32, "nv": 32, "seed": 1}, 60.0, RUN_BUDGET_S),
        Workload("noisy-10k", "generated", {"nu": 100, "nv": 100, "seed": 2}, 90.0, RUN_BUDGET_S),
        Workload("noisy-100k", "generated", {"nu": 316, "nv": 316, "seed": 3}, 150.0, RUN_BUDGET_S),
        Workload(
            "noisy-mixed-10k",
            "generated",
            {"nu": 100, "nv": 100, "seed": 4, "mixed": True},
            60.0,
            RUN_BUDGET_S,
        ),
    ]


def file_workloads(quick: bool = False, folder: Path = SHARED_MESHES) -> list[Workload]:
    """The real meshes of the shared mesh folder (empty when the folder is absent)."""
    if not folder.is_dir():
        return []
    paths = sorted(p for p in folder.iterdir() if p.suffix.lower() in (".obj", ".off"))
    if quick:
        paths = [p for p in paths if p.name in ("hypar.obj", "tubemesh.obj")]
    budget = 8.0 if quick else 20.0
    run_budget = None if quick else RUN_BUDGET_S
    return [Workload(p.stem, "file", {"path": str(p)}, budget, run_budget) for p in paths]


def load_workload(workload: Workload) -> tuple[np.ndarray, Faces]:
    """Build or read the mesh of a workload as ``(vertices (n, 3), faces)``."""
    if workload.kind == "generated":
        from quadlevel.surfaces import noisy_surface

        p = dict(workload.params)
        vertices, faces = noisy_surface(
            int(p.pop("nu")),
            int(p.pop("nv")),
            noise=float(p.pop("noise", 0.05)),
            seed=int(p.pop("seed", 0)),
            mixed=bool(p.pop("mixed", False)),
            hexagons=float(p.pop("hexagons", 0.0)),
        )
        if "lifted" in p:
            vertices = lift_vertices(
                vertices,
                float(p.pop("lifted")),
                float(p.pop("lift", 0.6)),
                int(workload.params.get("seed", 0)),
            )
    elif workload.kind == "surface":
        from quadlevel import surfaces

        p = workload.params
        if p["surface"] not in surfaces.__all__:
            raise ValueError(f"quadlevel.surfaces has no generator {p['surface']!r}")
        make = getattr(surfaces, p["surface"])
        vertices, faces = make(*p.get("args", ()), **p.get("kwargs", {}))
    elif workload.kind == "file":
        vertices, faces = read_mesh(workload.params["path"])
    else:
        raise ValueError(f"unknown workload kind {workload.kind!r}")
    vertices = np.ascontiguousarray(np.asarray(vertices, dtype=np.float64).reshape(-1, 3))
    faces = [[int(i) for i in f] for f in faces]
    return vertices, faces


def lift_vertices(vertices: np.ndarray, fraction: float, lift: float, seed: int) -> np.ndarray:
    """A grid with a sprinkling of bumps: ``fraction`` of its vertices, chosen at random,
    raised or lowered by ``lift`` grid spacings.

    The faces around a moved vertex are far more twisted than the rest (planarity 0.1-0.33
    at a lift of 0.6 on the noisy grids, whose other faces stay below 0.075), so that they
    stay off a tolerance the rest of the mesh has long met: the stall of a few stubborn
    faces.
    """
    rng = np.random.default_rng(seed + 1000)
    out = np.array(vertices, dtype=np.float64, copy=True)
    count = max(1, round(fraction * len(out)))
    chosen = rng.choice(len(out), size=count, replace=False)
    out[chosen, 2] += lift * rng.choice([-1.0, 1.0], size=count)
    return out


def read_mesh(path: str | os.PathLike[str]) -> tuple[np.ndarray, Faces]:
    """Read an OBJ, OFF or PLY file with ``quadlevel.read_mesh``."""
    import quadlevel

    vertices, faces = quadlevel.read_mesh(path)
    return np.asarray(vertices, dtype=np.float64), [list(map(int, f)) for f in faces]


def write_obj(path: Path, vertices: np.ndarray, faces: Faces) -> None:
    """Write a plain OBJ (``v`` and 1-based ``f`` lines) for the C++ profile harness."""
    with open(path, "w", encoding="ascii") as fh:
        for x, y, z in np.asarray(vertices, dtype=np.float64).tolist():
            fh.write(f"v {x!r} {y!r} {z!r}\n")
        for f in faces:
            fh.write("f " + " ".join(str(i + 1) for i in f) + "\n")


# --------------------------------------------------------------------------- measures


def planarity(vertices: np.ndarray, faces: Faces) -> np.ndarray:
    """Per-face planarity, measured by ``quadlevel.planarity``."""
    import quadlevel

    return np.asarray(
        quadlevel.planarity(np.asarray(vertices, dtype=np.float64), faces), dtype=float
    )


#: What measures planarity in every run (recorded in the results).
PLANARITY_SOURCE = "quadlevel.planarity"


def mean_edge_length(vertices: np.ndarray, faces: Faces) -> float:
    """Mean length of the mesh's distinct undirected edges."""
    edges = set()
    for f in faces:
        k = len(f)
        for i in range(k):
            a, b = f[i], f[(i + 1) % k]
            edges.add((a, b) if a < b else (b, a))
    if not edges:
        return float("nan")
    e = np.asarray(sorted(edges), dtype=np.int64)
    return float(np.linalg.norm(vertices[e[:, 0]] - vertices[e[:, 1]], axis=1).mean())


class MeshMeasure:
    """Measures positions of one mesh against its input.

    Parameters
    ----------
    vertices
        Input positions, shape ``(n, 3)``.
    faces
        Faces of the mesh.
    """

    def __init__(self, vertices: np.ndarray, faces: Faces) -> None:
        self.rest = np.array(vertices, dtype=np.float64, copy=True)
        self.faces = faces
        self.edge = mean_edge_length(self.rest, faces)

    def __call__(self, positions: Any) -> dict[str, float]:
        """Largest and mean planarity and the largest displacement over the mean edge length."""
        x = np.asarray(positions, dtype=np.float64).reshape(-1, 3)
        p = planarity(x, self.faces)
        disp = np.linalg.norm(x - self.rest, axis=1)
        return {
            "max_planarity": float(p.max()) if p.size else 0.0,
            "mean_planarity": float(p.mean()) if p.size else 0.0,
            "max_displacement": float(disp.max() / self.edge) if disp.size else 0.0,
        }

    def final(self, positions: Any) -> dict[str, float]:
        """The measures of ``__call__`` and the shortest edge over its input length."""
        x = np.asarray(positions, dtype=np.float64).reshape(-1, 3)
        return {**self(x), "shortest_edge_ratio": shortest_edge_ratio(self.rest, x, self.faces)}


def shortest_edge_ratio(before: np.ndarray, after: np.ndarray, faces: Faces) -> float:
    """Smallest length of a face edge after over its length before (edges of length 0 skipped).

    Every distinct edge of every face counts, triangles included. 1.0 for a mesh without
    measured edges; above 1 when every edge grew.
    """
    pairs = {(min(a, b), max(a, b)) for f in faces for a, b in zip(f, [*f[1:], f[0]]) if a != b}
    if not pairs:
        return 1.0
    e = np.asarray(sorted(pairs), dtype=np.int64)
    before = np.asarray(before, dtype=np.float64)
    after = np.asarray(after, dtype=np.float64).reshape(before.shape)
    length_before = np.linalg.norm(before[e[:, 0]] - before[e[:, 1]], axis=1)
    length_after = np.linalg.norm(after[e[:, 0]] - after[e[:, 1]], axis=1)
    measured = length_before > 0
    if not measured.any():
        return 1.0
    return float((length_after[measured] / length_before[measured]).min())


# --------------------------------------------------------------------------- threshold crossing


def first_crossings(
    points: Sequence[dict[str, float]], thresholds: Sequence[float] = THRESHOLDS
) -> dict[str, dict[str, Any]]:
    """When a trajectory of measured points first falls below each threshold.

    Parameters
    ----------
    points
        Measured states in time order, each with ``time_s`` and ``max_planarity``
        (and optionally ``max_displacement``, ``iterations``).
    thresholds
        Planarity levels.

    Returns
    -------
    dict
        Keyed by ``f"{t:g}"``: ``{"reached": bool, "time_s", "max_displacement",
        "iterations", "max_planarity"}``; for a level that is never reached the
        entry describes the best point instead.
    """
    out: dict[str, dict[str, Any]] = {}
    best = min(points, key=lambda p: p["max_planarity"]) if points else None
    for t in thresholds:
        hit = next((p for p in points if p["max_planarity"] < t), None)
        src = hit if hit is not None else best
        entry: dict[str, Any] = {"reached": hit is not None}
        if src is not None:
            for key in (
                "time_s",
                "max_planarity",
                "max_displacement",
                "iterations",
                "rounds_done",
                "exact",
            ):
                if key in src:
                    entry[key] = src[key]
        out[f"{t:g}"] = entry
    return out


# --------------------------------------------------------------------------- machine


def machine_info() -> dict[str, Any]:
    """Cores, CPU model, memory and software versions of this machine."""
    info: dict[str, Any] = {
        "logical_cpus": os.cpu_count(),
        "usable_cpus": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "cpu_model": platform.processor() or "unknown",
        "python": sys.version.split()[0],
        "platform": platform.platform(),
    }
    try:
        cpuinfo = Path("/proc/cpuinfo").read_text()
        m = re.search(r"^model name\s*:\s*(.+)$", cpuinfo, re.M)
        if m:
            info["cpu_model"] = m.group(1).strip()
    except OSError:
        pass
    try:
        meminfo = Path("/proc/meminfo").read_text()
        m = re.search(r"^MemTotal:\s*(\d+) kB", meminfo, re.M)
        if m:
            info["memory_gib"] = round(int(m.group(1)) / 1024**2, 1)
    except OSError:
        pass
    return info


def build_info(repo: Path = REPO_ROOT) -> dict[str, str]:
    """Build type and compiler of the installed quadlevel extension, as far as they can be read."""
    info: dict[str, str] = {}
    pyproject = repo / "pyproject.toml"
    if pyproject.is_file():
        m = re.search(r"^cmake\.build-type\s*=\s*\"([^\"]+)\"", pyproject.read_text(), re.M)
        if m:
            info["build_type"] = m.group(1) + " (pyproject.toml cmake.build-type)"
    # pip builds the package in build/{wheel tag} (pyproject.toml); other build folders
    # there belong to developers' own configurations.
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}-*"
    caches = (
        sorted((repo / "build").glob(f"{tag}/CMakeCache.txt")) if (repo / "build").is_dir() else []
    )
    if caches:
        cache = max(caches, key=lambda p: p.stat().st_mtime).read_text(errors="replace")
        for key, label in (
            ("CMAKE_BUILD_TYPE", "build_type"),
            ("CMAKE_CXX_COMPILER", "compiler"),
            ("CMAKE_CXX_FLAGS_RELEASE", "release_flags"),
        ):
            m = re.search(rf"^{key}:[A-Z]+=(.*)$", cache, re.M)
            if m and m.group(1).strip():
                info[label] = m.group(1).strip() + (
                    " (CMakeCache)" if key == "CMAKE_BUILD_TYPE" else ""
                )
    return info


def package_versions(names: Sequence[str]) -> dict[str, str]:
    """Installed versions of the named distributions (``"missing"`` when absent)."""
    from importlib import metadata

    out = {}
    for name in names:
        try:
            out[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            out[name] = "missing"
    return out


def git_commit(repo: Path = REPO_ROOT) -> str:
    """The checkout's commit (short hash), with "+changes" when its tracked files (other
    than the stored results and the report) differ from it; "unknown" outside a git
    checkout."""
    import subprocess

    try:
        head = subprocess.run(
            ["git", "-C", str(repo), "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
        dirty = subprocess.run(
            # The stored results and what is made from them are not the build measured.
            ["git", "-C", str(repo), "status", "--porcelain", "--untracked-files=no", "--", "."]
            + [f":(exclude)bench/{p}" for p in ("*.json", "*.png", "RESULTS.md")],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return head + ("+changes" if dirty else "")


def run_stamp() -> dict[str, Any]:
    """When, where and on which build a measurement starts: the UTC time, the machine (cores,
    CPU model), the load average and the commit of this checkout."""
    import datetime as dt

    return {
        "date": dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": machine_info(),
        "load_start": list(os.getloadavg()),
        "commit": git_commit(),
    }


def finish_stamp(stamp: dict[str, Any]) -> dict[str, Any]:
    """``stamp`` with the load average at the end of the measurement."""
    return {**stamp, "load_end": list(os.getloadavg())}


def rewrite_report(out_dir: Path) -> None:
    """Write RESULTS.md again from the stored results in ``out_dir``, in a process of its
    own: report.py reads the sections of every measuring script, so that none of them
    imports it."""
    import subprocess

    subprocess.run([sys.executable, str(BENCH_DIR / "report.py"), str(out_dir)], check=True)
