"""Run one system on one workload and report what it measured.

The orchestrator (``run_bench.py``) starts this script once per system and
workload, in a fresh process, so that the peak resident memory of the child is
that of the one run and a peer that overruns its budget can be killed. Results
go to standard output as lines that start with ``@@`` followed by JSON; every
other line (the native core writes to the same descriptor) is ignored:

* ``@@ {"point": {...}}`` -- one measured state: solver time in seconds, the
  iteration count, largest and mean planarity and the largest displacement
  relative to the mean edge length. Points come in time order and are written
  as they are measured, so a killed run keeps what it had.
* ``@@ {"result": {...}}`` -- the closing summary.

Time spent measuring (reading positions back, computing planarity) is kept out
of every reported time.

Usage::

    python bench/worker.py SYSTEM WORKLOAD_JSON OPTIONS_JSON

with SYSTEM one of ``quadlevel-fast``, ``quadlevel-fast-1t``, ``quadlevel-exact``,
``quadlevel-reference`` (see ``bench_common.QUADLEVEL_SYSTEMS``), ``compas``, ``libigl``,
``shapeop``.
"""

from __future__ import annotations

import hashlib
import inspect
import json
import math
import resource
import signal
import sys
import time
import traceback
import warnings
from collections.abc import Callable, Sequence
from typing import Any
from unittest import mock

import numpy as np
from bench_common import (
    QUADLEVEL_SYSTEMS,
    THRESHOLDS,
    Faces,
    MeshMeasure,
    Workload,
    load_workload,
)

#: Weight of ShapeOp's plane constraints; the closeness weight (relative to it) comes from
#: the orchestrator's sweep on the 1k workload (``opts["closeness_weight"]``), this one when
#: none is given.
SHAPEOP_PLANE_WEIGHT = 1.0
SHAPEOP_DEFAULT_CLOSENESS_WEIGHT = 1e-5

#: Measurement schedule of iterative peers: the next measured iteration count
#: is at least this factor above the last one, so a reported threshold time is
#: at most this much too late.
MEASURE_RATIO = 1.05


def emit(kind: str, payload: dict[str, Any]) -> None:
    """Write one protocol line."""
    sys.stdout.write("@@ " + json.dumps({kind: payload}) + "\n")
    sys.stdout.flush()


def peak_rss_mib() -> float:
    """Peak resident memory of this process so far, in MiB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


class Stop(Exception):
    """Raised from a peer's callback to end its iterations."""


class Trajectory:
    """Measured states of one run plus the rules for when to stop it.

    Parameters
    ----------
    measure
        The mesh measure of the workload.
    budget_s
        Cap on the solver time.
    thresholds
        Planarity levels; the run may stop once the smallest is reached.
    """

    def __init__(self, measure: MeshMeasure, budget_s: float, thresholds: Sequence[float]) -> None:
        self.measure = measure
        self.budget_s = budget_s
        self.target = min(thresholds)
        self.points: list[dict[str, Any]] = []
        self.stop_reason = ""

    def add(self, positions: Any, time_s: float, iterations: int, **extra: Any) -> dict[str, Any]:
        point = {"time_s": time_s, "iterations": iterations, **self.measure(positions), **extra}
        self.points.append(point)
        emit("point", point)
        return point

    def best(self) -> float:
        return min((p["max_planarity"] for p in self.points), default=math.inf)

    def should_stop(self, time_s: float, iterations: int) -> bool:
        """Stop at the smallest threshold, at the budget, or when progress has stalled."""
        if self.best() < self.target:
            self.stop_reason = "reached all thresholds"
        elif time_s >= self.budget_s:
            self.stop_reason = f"time budget of {self.budget_s:g} s used up"
        elif iterations >= 64:
            earlier = [
                p["max_planarity"] for p in self.points if p["iterations"] <= iterations // 2
            ]
            if earlier and self.best() > 0.99 * min(earlier):
                self.stop_reason = (
                    f"stalled: under 1% gain from iteration {iterations // 2} to {iterations}"
                )
        return bool(self.stop_reason)


def next_measured(k: int) -> int:
    return max(k + 1, math.ceil(k * MEASURE_RATIO))


# --------------------------------------------------------------------------- Quadlevel


class RoundRecorder:
    """Progress callback of the native run with its iteration count and positions.

    It is called as ``(round, rounds, energy, weight, iterations, positions)``.

    It records the wall time of every call (less its own time), the round's
    numbers and its Newton iteration count, measures the positions on the spot and
    writes the point at once, so that a run killed later keeps its rounds.
    """

    def __init__(self, measure: MeshMeasure) -> None:
        self.measure = measure
        self.t0 = time.perf_counter()
        self.excluded = 0.0
        self.rounds: list[dict[str, Any]] = []
        self.iterations = 0

    def start(self) -> None:
        self.t0 = time.perf_counter()
        self.excluded = 0.0

    def elapsed(self) -> float:
        return time.perf_counter() - self.t0 - self.excluded

    def __call__(
        self,
        round_: int,
        rounds: int,
        energy: float,
        weight: float,
        iterations: int,
        positions: np.ndarray,
    ) -> None:
        entered = time.perf_counter()
        self.iterations += int(iterations)
        rec: dict[str, Any] = {
            "time_s": entered - self.t0 - self.excluded,
            "round": int(round_),
            "rounds": int(rounds),
            "energy": float(energy),
            "weight": float(weight),
            "round_iterations": int(iterations),
            "iterations": self.iterations,
        }
        rec.update(self.measure(positions))
        rec["rounds_done"] = rec["round"] + 1
        self.rounds.append(rec)
        emit("point", rec)
        self.excluded += time.perf_counter() - entered


def _faces_argument(faces: Faces) -> Any:
    """Faces as a user would pass them: an (m, k) array when all have k corners."""
    sizes = {len(f) for f in faces}
    return np.asarray(faces, dtype=np.int32) if len(sizes) == 1 else faces


class BudgetExceeded(Exception):
    """Raised by the interval timer to end a run that has used up its budget."""


def _on_alarm(signum: int, frame: Any) -> None:
    raise BudgetExceeded


#: The native entry behind ``quadlevel.planarize`` (both engines).
NATIVE_ENTRY = "run"


class NativeHook:
    """Stands in for the native entry that ``quadlevel.planarize`` calls, to watch the run.

    ``planarize``'s own progress callback carries no positions, so the harness puts this
    wrapper where the package looks the native function up (``quadlevel._cpp_qlvl.run``).
    It hands every round's Newton iteration count and positions to the recorder (which
    measures them off the clock), passes the round on to the package's callback, and keeps
    what the native call returned (the positions and the run's ``info``). ``extra`` adds
    options of the call (``hessian="exact"``).
    """

    def __init__(self, real: Callable[..., Any], recorder: RoundRecorder, **extra: Any) -> None:
        self.real = real
        self.recorder = recorder
        self.extra = extra
        self.calls = 0
        self.kwargs: dict[str, Any] = {}
        self.returned: Any = None

    def __call__(self, method: str, *args: Any, on_round: Any = None, **kwargs: Any) -> Any:
        self.calls += 1
        options = dict(kwargs.get("options") or {})
        options.update(self.extra)
        kwargs["options"] = options
        self.kwargs = {k: v for k, v in kwargs.items() if k != "on_diagnostic"}

        def hooked(round_, rounds, energy, weight, iterations, positions):
            self.recorder(round_, rounds, energy, weight, iterations, positions)
            if on_round is not None:
                on_round(round_, rounds, energy, weight, iterations, positions)

        self.returned = self.real(method, *args, on_round=hooked, **kwargs)
        return self.returned


def run_quadlevel(
    workload: Workload, vertices: np.ndarray, faces: Faces, opts: dict[str, Any]
) -> None:
    """One ``quadlevel.planarize`` call with an explicit ``method``, measured after every round.

    The system (``opts["system"]``, one of ``QUADLEVEL_SYSTEMS``) gives the method, the
    thread count (absent: the package's default) and, for the fast engine, the Hessian.
    ``opts`` may set ``threads`` and ``tolerance`` (scaling.py); everything else is the
    package's default (settings, tolerance 1e-6). A run longer than
    ``opts["budget_s"]`` is ended between two Newton iterations: the native run checks for
    pending signals before each iteration, and the interval timer's handler raises. The
    rounds finished by then are kept. Times exclude the measuring in the callback.
    """
    import quadlevel
    from quadlevel import _cpp_qlvl
    from quadlevel._api import default_threads

    system_entry = QUADLEVEL_SYSTEMS[opts["system"]]
    method = system_entry["method"]
    measure = MeshMeasure(vertices, faces)
    initial = measure(vertices)
    emit("point", {"time_s": 0.0, "rounds_done": 0, "iterations": 0, **initial})
    recorder = RoundRecorder(measure)
    extra = {"hessian": system_entry["hessian"]} if "hessian" in system_entry else {}
    entry = NATIVE_ENTRY
    hook = NativeHook(getattr(_cpp_qlvl, entry), recorder, **extra)
    kwargs: dict[str, Any] = {"method": method}
    if "threads" in system_entry:
        kwargs["threads"] = system_entry["threads"]
    # The scaling runs (scaling.py) give a thread count or a tolerance of their own.
    if opts.get("threads") is not None:
        kwargs["threads"] = int(opts["threads"])
    if opts.get("tolerance") is not None:
        kwargs["tolerance"] = float(opts["tolerance"])
    threads = kwargs.get("threads", default_threads())
    budget = float(opts.get("budget_s", 0.0))
    rss_before = peak_rss_mib()
    status, result = "complete", None
    caught: list[warnings.WarningMessage] = []
    previous = signal.signal(signal.SIGALRM, _on_alarm)
    if budget > 0:
        signal.setitimer(signal.ITIMER_REAL, budget)
    recorder.start()
    try:
        with (
            mock.patch.object(_cpp_qlvl, entry, hook),
            warnings.catch_warnings(record=True) as caught,
        ):
            warnings.simplefilter("always")
            result = quadlevel.planarize(vertices, _faces_argument(faces), **kwargs)
    except BudgetExceeded:
        status = "capped"
    except RuntimeError as exc:  # PlanarizationError: a numerical failure; the rounds stay
        status = f"failed: {exc}"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    wall = recorder.elapsed()
    # No native call at all: the package returned the input, already within the tolerance.
    if hook.calls != 1 and not (hook.calls == 0 and result is not None):
        raise RuntimeError(
            f"quadlevel.planarize(method={method!r}) made {hook.calls} calls of "
            f"_cpp_qlvl.{entry}, not one: the harness no longer sees the run"
        )
    rounds = recorder.rounds
    final = None
    info: dict[str, Any] = {}
    iterations = None
    positions_sha256 = None
    if result is not None:
        final = measure.final(result)
        # The result's bits, so that runs on other thread counts can be compared exactly.
        positions_sha256 = hashlib.sha256(
            np.ascontiguousarray(result, dtype=np.float64).tobytes()
        ).hexdigest()
        # The fast engine may return an earlier, more planar state than its last round.
        emit("point", {"time_s": wall, "iterations": recorder.iterations, "final": True, **final})
        if hook.returned is not None:
            returned = dict(hook.returned[1])
            iterations = int(returned["iterations"])
            # The phases and counts that the fast engine profiles (the reports read them as
            # the fast engine's).
            info = returned if method == "fast" else {}
        else:
            # The package ended the native run from its round callback once the tolerance
            # was reached, so the native call returned nothing: the iterations are those of
            # the rounds the harness saw.
            iterations = recorder.iterations
    emit(
        "result",
        {
            "run": status,
            "method": method,
            "hessian": hook.kwargs.get("options", {}).get(
                "hessian", "gauss-newton" if method == "fast" else None
            ),
            "tolerance": hook.kwargs.get("options", {}).get("tolerance"),
            "wall_s": wall,
            "budget_s": budget,
            "threads": int(threads),
            "native_threads": hook.kwargs.get("threads"),
            "iterations": iterations,
            "iterations_in_finished_rounds": recorder.iterations,
            "rounds_total": int(quadlevel.make_settings().optimization_rounds),
            "rounds_done": len(rounds),
            "initial": initial,
            "final": final,
            "positions_sha256": positions_sha256,
            "info": info,
            "warnings": [f"{w.category.__name__}: {w.message}" for w in caught],
            "rss_before_mib": rss_before,
            "rss_peak_self_mib": peak_rss_mib(),
        },
    )


# --------------------------------------------------------------------------- COMPAS


def _compas_planarizer() -> tuple[Callable[..., Any], str]:
    """Locate COMPAS's face planarization, which has moved between releases."""
    candidates = (
        ("compas.datastructures", "mesh_planarize_faces"),
        ("compas.geometry", "mesh_planarize_faces"),
        ("compas.geometry.quadmesh_planarize_none", "mesh_planarize_faces"),
    )
    import importlib

    for module, name in candidates:
        try:
            fn = getattr(importlib.import_module(module), name)
        except (ImportError, AttributeError):
            continue
        return fn, f"{module}.{name}"
    raise ImportError("compas provides no mesh_planarize_faces")


def run_compas(
    workload: Workload, vertices: np.ndarray, faces: Faces, opts: dict[str, Any]
) -> None:
    """COMPAS: per-face best-fit-plane projection, then averaging of the corners."""
    from compas.datastructures import Mesh

    planarize_faces, where = _compas_planarizer()
    measure = MeshMeasure(vertices, faces)
    traj = Trajectory(measure, float(opts["budget_s"]), opts.get("thresholds", THRESHOLDS))
    traj.add(vertices, 0.0, 0)
    rss_before = peak_rss_mib()
    t0 = time.perf_counter()
    excluded = 0.0
    mesh = Mesh.from_vertices_and_faces(vertices.tolist(), [list(f) for f in faces])
    keys = list(mesh.vertices())
    state = {"next": 1}

    def callback(k: int, _args: Any = None) -> None:
        nonlocal excluded
        entered = time.perf_counter()
        done = k + 1
        solver_time = entered - t0 - excluded
        if done >= state["next"] or solver_time >= traj.budget_s:
            state["next"] = next_measured(done)
            positions = np.asarray([mesh.vertex_attributes(v, "xyz") for v in keys])
            traj.add(positions, solver_time, done)
            if traj.should_stop(solver_time, done):
                raise Stop
        excluded += time.perf_counter() - entered

    try:
        planarize_faces(mesh, kmax=10**9, callback=callback)
    except Stop:
        pass
    emit(
        "result",
        {
            "api": where,
            "stop_reason": traj.stop_reason,
            "rss_before_mib": rss_before,
            "rss_peak_self_mib": peak_rss_mib(),
        },
    )


# --------------------------------------------------------------------------- libigl


def run_libigl(
    workload: Workload, vertices: np.ndarray, faces: Faces, opts: dict[str, Any]
) -> None:
    """libigl's quad planarization via compas_libigl, which has no callback.

    libigl stops by itself once its own largest planarity (the same diagonal
    measure) is below ``maxdev``. So every level gets one run from scratch with
    ``maxdev`` = level and as many iterations as fit in the budget (from the time
    per iteration of a one- and a two-iteration run): its time is the time to that
    level, or the level is out of reach within the budget, and so are the smaller
    ones.
    """
    from compas_libigl.planarize import quadmesh_planarize

    measure = MeshMeasure(vertices, faces)
    thresholds = sorted(opts.get("thresholds", THRESHOLDS), reverse=True)
    budget = float(opts["budget_s"])
    bad = sorted({len(f) for f in faces if len(f) not in (3, 4)})
    if bad:
        emit(
            "result",
            {
                "unsupported": "quadmesh_planarize takes quads and triangles only "
                f"(faces of {bad} corners)"
            },
        )
        return
    traj = Trajectory(measure, budget, thresholds)
    traj.add(vertices, 0.0, 0)
    sig = inspect.signature(quadmesh_planarize)

    def run(kmax: int, maxdev: float) -> tuple[dict[str, Any], float]:
        t = time.perf_counter()
        # compas_libigl pads triangles in place, so it gets its own copy of the faces.
        out = quadmesh_planarize((vertices, [list(f) for f in faces]), kmax=kmax, maxdev=maxdev)
        dt = time.perf_counter() - t
        return measure(np.asarray(out, dtype=np.float64)), dt

    rss_before = peak_rss_mib()
    # Time per iteration from one- and three-iteration runs, after a first call that
    # warms up the extension (its time is not representative).
    spent = 0.0
    timing: dict[int, float] = {}
    for k in (1, 1, 3):
        if k == 3 and 3.3 * timing[1] > budget:
            break
        m, dt = run(k, 0.0)
        spent += dt
        timing[k] = dt
        traj.points.append({"time_s": dt, "iterations": k, "kind": "scratch", **m})
        emit("point", traj.points[-1])
        if timing[1] >= budget:
            break
    if timing[1] >= budget:
        traj.stop_reason = f"one iteration takes {timing[1]:.3g} s, over the budget"
        emit("result", {"stop_reason": traj.stop_reason, "spent_s": spent})
        return
    per_iteration = (timing[3] - timing[1]) / 2 if 3 in timing else timing[1]
    per_iteration = max(per_iteration, timing[1] / 20, 1e-6)
    setup = max(timing[1] - per_iteration, 0.0)
    k_budget = int(min(max((budget - setup) / per_iteration, 1), 10**6))
    exact: dict[str, dict[str, Any]] = {}
    for t in thresholds:
        m, dt = run(k_budget, t)
        spent += dt
        point = {"time_s": dt, "iterations": None, "kind": "scratch", "maxdev": t, **m}
        traj.points.append(point)
        emit("point", point)
        if m["max_planarity"] >= t and dt < 0.7 * budget:
            # All iterations done well inside the budget: the estimate was low (a busy
            # machine during the short runs), so size the run again from this one.
            k_budget = int(min(k_budget * 0.95 * budget / max(dt, 1e-9), 10**6))
            m, dt = run(k_budget, t)
            spent += dt
            point = {"time_s": dt, "iterations": None, "kind": "scratch", "maxdev": t, **m}
            traj.points.append(point)
            emit("point", point)
        if m["max_planarity"] < t:
            exact[f"{t:g}"] = {"time_s": dt, **m}
            if dt > budget:  # the time per iteration grew during the run
                traj.stop_reason = f"reached {t:g} only after {dt:.3g} s, beyond the budget"
                break
            continue
        if dt < 0.5 * budget:
            traj.stop_reason = (
                f"stopped at maxdev {t:g} by its own measure, above it by the common one"
            )
        else:
            traj.stop_reason = (
                f"time budget of {budget:g} s per run used up ({k_budget} iterations)"
            )
        break
    else:
        traj.stop_reason = "reached all thresholds"
    emit(
        "result",
        {
            "api": "compas_libigl.planarize.quadmesh_planarize" + str(sig),
            "stop_reason": traj.stop_reason,
            "exact": exact,
            "spent_s": spent,
            "seconds_per_iteration": per_iteration,
            "iterations_per_run": k_budget,
            "rss_before_mib": rss_before,
            "rss_peak_self_mib": peak_rss_mib(),
        },
    )


# --------------------------------------------------------------------------- ShapeOp


def run_shapeop(
    workload: Workload, vertices: np.ndarray, faces: Faces, opts: dict[str, Any]
) -> None:
    """ShapeOp (projective dynamics) with one plane constraint per face and closeness per vertex."""
    from compas_shapeop.shapeop import Solver

    measure = MeshMeasure(vertices, faces)
    traj = Trajectory(measure, float(opts["budget_s"]), opts.get("thresholds", THRESHOLDS))
    traj.add(vertices, 0.0, 0)
    closeness = float(opts.get("closeness_weight", SHAPEOP_DEFAULT_CLOSENESS_WEIGHT))
    rss_before = peak_rss_mib()
    t0 = time.perf_counter()
    solver = Solver()
    solver.points = vertices.copy()
    for f in faces:
        if len(f) >= 4:
            solver.add_plane_constraint(list(f), SHAPEOP_PLANE_WEIGHT)
    solver.add_closeness_constraints(list(range(len(vertices))), closeness)
    solver.init()
    setup = time.perf_counter() - t0
    solve_time = 0.0
    done = 0
    while True:
        target = next_measured(done)
        t = time.perf_counter()
        solver.solve(target - done)
        solve_time += time.perf_counter() - t
        done = target
        now = setup + solve_time
        traj.add(np.asarray(solver.points), now, done)
        if traj.should_stop(now, done):
            break
    emit(
        "result",
        {
            "api": "compas_shapeop.shapeop.Solver "
            "(add_plane_constraint, add_closeness_constraints)",
            "weights": {"plane": SHAPEOP_PLANE_WEIGHT, "closeness": closeness},
            "setup_s": setup,
            "stop_reason": traj.stop_reason,
            "rss_before_mib": rss_before,
            "rss_peak_self_mib": peak_rss_mib(),
        },
    )


SYSTEMS: dict[str, Callable[[Workload, np.ndarray, Faces, dict[str, Any]], None]] = {
    **dict.fromkeys(QUADLEVEL_SYSTEMS, run_quadlevel),
    "compas": run_compas,
    "libigl": run_libigl,
    "shapeop": run_shapeop,
}


def main(argv: Sequence[str]) -> int:
    if len(argv) != 3 or argv[0] not in SYSTEMS:
        sys.stderr.write(f"usage: worker.py {{{','.join(SYSTEMS)}}} WORKLOAD_JSON OPTIONS_JSON\n")
        return 2
    system, workload = argv[0], Workload.from_json(argv[1])
    opts = json.loads(argv[2])
    try:
        vertices, faces = load_workload(workload)
        emit(
            "mesh",
            {"vertices": len(vertices), "faces": len(faces), "rss_after_load_mib": peak_rss_mib()},
        )
        SYSTEMS[system](workload, vertices, faces, {**opts, "system": system})
    except Exception as exc:  # reported to the orchestrator, which records the failure
        emit(
            "error",
            {"type": type(exc).__name__, "message": str(exc), "trace": traceback.format_exc()},
        )
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
