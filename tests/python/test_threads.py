"""Runs release the interpreter lock: other Python threads keep going, and runs on several
threads at once give the bits and the console lines they give alone."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from quadlevel import planarize
from quadlevel.surfaces import noisy_surface

# Short whole schedules of both engines.
SHORT = {"tolerance": 0, "optimization_rounds": 6, "max_iterations": 6}
METHODS = ["reference", "fast"]


def mixed_meshes(count: int = 8):
    """Meshes of quads, pentagons and triangles, each of another size and noise."""
    return [noisy_surface(3 + i, 2 + i, seed=i, mixed=True) for i in range(count)]


def run_with_lines(mesh, method, fixed=(0,), progress=None, threads=1):
    """planarize with the native lines collected instead of routed."""
    lines = []
    result = planarize(
        *mesh,
        list(fixed),
        method=method,
        threads=threads,
        verbose=True,
        progress=progress,
        diagnostics=lambda d: lines.append((d.kind, d.message)),
        **SHORT,
    )
    return result, lines


@pytest.mark.parametrize("method", ["reference", "fast"])
def test_another_thread_keeps_running_during_a_run(method):
    # A helper thread ticks whenever it holds the interpreter lock. With a switch interval
    # far beyond the run, no thread is made to hand the lock over: the helper only gets it
    # when the run lets it go. The run's progress callback counts the ticks at every round
    # end, and the callback itself never lets the lock go, so ticks between two callbacks
    # were made while the run computed natively, whatever the run's speed. The callback
    # stops the run as soon as it has seen that.
    vertices, faces = noisy_surface(8, 8, seed=2)
    ticks = []
    stop = threading.Event()
    seen = []

    class Seen(Exception):
        pass

    def count():
        while not stop.is_set():
            ticks.append(None)
            time.sleep(0.0005)  # gives the lock back

    def progress(*_):
        seen.append(len(ticks))
        if len(seen) >= 2 and seen[-1] > seen[-2]:
            raise Seen

    previous = sys.getswitchinterval()
    helper = threading.Thread(target=count)
    sys.setswitchinterval(1000.0)
    try:
        helper.start()
        with pytest.raises(Seen):
            planarize(
                vertices,
                faces,
                method=method,
                tolerance=0,
                optimization_rounds=500,
                progress=progress,
                threads=1,
            )
    finally:
        stop.set()
        sys.setswitchinterval(previous)
        helper.join()
    assert len(seen) >= 2


@pytest.mark.filterwarnings("ignore::quadlevel.DegradedMeshWarning")  # short reference runs
@pytest.mark.parametrize("method", METHODS)
def test_eight_threads_give_the_bits_and_lines_of_sequential_runs(method):
    meshes = mixed_meshes()
    sequential = [run_with_lines(mesh, method) for mesh in meshes]
    assert all(any(kind == "info" for kind, _ in lines) for _, lines in sequential)
    barrier = threading.Barrier(len(meshes))

    def together(mesh):
        barrier.wait()  # all runs start at once, each with a thread pool of its own
        return run_with_lines(mesh, method, threads=2)

    with ThreadPoolExecutor(len(meshes)) as pool:
        concurrent = list(pool.map(together, meshes))
    for (expected, expected_lines), (result, lines) in zip(sequential, concurrent):
        assert result.tobytes() == expected.tobytes()
        assert lines == expected_lines  # no line of another run, none lost, in order


@pytest.mark.filterwarnings("ignore::quadlevel.DegradedMeshWarning")  # short reference runs
@pytest.mark.parametrize("method", METHODS)
def test_a_raising_callback_ends_its_own_run_only(method):
    meshes = mixed_meshes()
    sequential = [run_with_lines(mesh, method)[0] for mesh in meshes]
    barrier = threading.Barrier(len(meshes))

    class Stop(Exception):
        pass

    def stop_at_round_two(round_, *_):
        if round_ == 2:
            raise Stop

    def together(index):
        barrier.wait()
        progress = stop_at_round_two if index == 3 else None
        try:
            return run_with_lines(meshes[index], method, progress=progress, threads=2)[0]
        except Stop as error:
            return error

    with ThreadPoolExecutor(len(meshes)) as pool:
        outcomes = list(pool.map(together, range(len(meshes))))
    stopped = outcomes.pop(3)
    assert isinstance(stopped, Stop) and stopped.rounds_done == 3
    assert stopped.positions.shape == meshes[3][0].shape
    del sequential[3]
    for result, expected in zip(outcomes, sequential):
        assert result.tobytes() == expected.tobytes()


def test_ctrl_c_interrupts_the_main_thread_not_a_run_on_another_thread():
    # Only the main thread runs Python's signal handlers: a run on another thread goes on
    # to its end, while the main thread gets the KeyboardInterrupt wherever it waits.
    mesh = noisy_surface(7, 6, seed=5, mixed=True)
    expected = planarize(*mesh, tolerance=0, optimization_rounds=8, threads=1)
    started = threading.Event()
    # The run is held at its first round until the main thread has had its interrupt, so
    # that it cannot end before the signal arrives.
    release = threading.Event()
    outcome = {}

    def hold(*_):
        started.set()
        release.wait(60)

    def work():
        outcome["result"] = planarize(
            *mesh, tolerance=0, optimization_rounds=8, threads=1, progress=hold
        )

    worker = threading.Thread(target=work)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        worker.start()
        assert started.wait(60)
        with pytest.raises(KeyboardInterrupt):
            os.kill(os.getpid(), signal.SIGINT)
            worker.join()
        assert worker.is_alive()  # the run goes on
    finally:
        signal.signal(signal.SIGINT, previous)
        release.set()
        worker.join()
    assert outcome["result"].tobytes() == expected.tobytes()


@pytest.mark.parametrize("caller_value", [None, "3"])
def test_importing_starts_no_idle_blas_threads_and_keeps_the_callers_setting(caller_value):
    # The dense kernels run on the calling thread; a BLAS pool started on import would
    # only spin beside the first run. The caller's OPENBLAS_NUM_THREADS stays as it was.
    code = (
        "import os, numpy\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import quadlevel, quadlevel._cpp_qlvl\n"
        "after = len(os.listdir('/proc/self/task'))\n"
        "print(before, after, os.environ.get('OPENBLAS_NUM_THREADS'))\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
    if caller_value is not None:
        env["OPENBLAS_NUM_THREADS"] = caller_value
    out = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    ).stdout.split()
    assert int(out[1]) == int(out[0])
    assert out[2] == str(caller_value)


@pytest.mark.parametrize("caller_value", [None, "3"])
def test_a_fast_run_leaves_the_process_blas_thread_count_as_the_caller_has_it(caller_value):
    # The module loads OpenBLAS with one thread; the count the caller's environment gives
    # is set when the first run ends, and a count set afterwards survives every run.
    code = (
        "import ctypes, os\n"
        "import quadlevel\n"
        "from quadlevel.surfaces import noisy_surface\n"
        "path = next(line.split()[-1] for line in open('/proc/self/maps')\n"
        "            if 'libopenblas' in line)\n"
        "blas = ctypes.CDLL(path)\n"
        "mesh = noisy_surface(12, 12, seed=1)\n"
        "counts = [blas.openblas_get_num_threads()]\n"
        "quadlevel.planarize(*mesh, threads=2)\n"
        "counts.append(blas.openblas_get_num_threads())\n"
        "blas.openblas_set_num_threads(2)\n"
        "quadlevel.planarize(*mesh, threads=4)\n"
        "counts.append(blas.openblas_get_num_threads())\n"
        "print(*counts, len(os.sched_getaffinity(0)))\n"
    )
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "GOTO_NUM_THREADS")
    }
    if caller_value is not None:
        env["OPENBLAS_NUM_THREADS"] = caller_value
    out = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    ).stdout.split()
    loaded, after_first, after_set, cores = (int(v) for v in out)
    wanted = int(caller_value) if caller_value is not None else cores
    assert loaded == 1
    assert after_first == wanted
    assert after_set == 2
