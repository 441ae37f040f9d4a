"""The benchmark's child processes: one system on one workload in worker.py, its protocol
lines collected, its time and memory bounded; and the log line every script prints."""

from __future__ import annotations

import datetime as dt
import json
import os
import subprocess
import sys
import tempfile
import time
from typing import Any

from bench_common import BENCH_DIR, Workload


def log(msg: str) -> None:
    stamp = dt.datetime.now().strftime("%H:%M:%S")
    print(f"[{stamp}] {msg}", flush=True)


# --------------------------------------------------------------------------- subprocesses


def run_worker(
    system: str,
    workload: Workload,
    opts: dict[str, Any],
    timeout: float,
    progress_deadline: float | None = None,
    address_space: int | None = None,
) -> dict[str, Any]:
    """Run ``worker.py`` for one system and workload; collect its protocol lines.

    The child is killed after ``timeout`` seconds, or after ``progress_deadline``
    seconds if by then it has reported no measured state beyond the input (a
    native call that cannot be interrupted otherwise). The child's peak resident
    memory comes from ``os.wait4``, which reports the usage of exactly that child.
    ``address_space``: the child's address space is limited to that many bytes
    (``RLIMIT_AS``), so that a system that does not fit fails in the child
    (``out_of_memory`` is then set) instead of pushing the machine into swap.
    """
    cmd = [
        sys.executable,
        str(BENCH_DIR / "worker.py"),
        system,
        workload.to_json(),
        json.dumps(opts),
    ]
    out: dict[str, Any] = {"points": [], "status": "ok"}
    with tempfile.NamedTemporaryFile() as so, tempfile.TemporaryFile() as se:
        start = time.monotonic()
        proc = subprocess.Popen(
            cmd,
            stdout=so,
            stderr=se,
            cwd=BENCH_DIR,
            preexec_fn=None if address_space is None else lambda: _limit(address_space),
        )
        killed = False
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            elapsed = time.monotonic() - start
            stalled = (
                progress_deadline is not None
                and elapsed > progress_deadline
                and _count_points(so.name) < 2
            )
            if (elapsed > timeout or stalled) and not killed:
                proc.kill()
                killed = True
                out["killed_after_s"] = elapsed
                out["killed_without_progress"] = stalled
            time.sleep(0.05)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out["wall_total_s"] = time.monotonic() - start
        out["peak_rss_mib"] = usage.ru_maxrss / 1024.0
        so.seek(0)
        se.seek(0)
        stdout = so.read().decode(errors="replace")
        stderr = se.read().decode(errors="replace")
    for line in stdout.splitlines():
        if not line.startswith("@@ "):
            continue
        try:
            msg = json.loads(line[3:])
        except json.JSONDecodeError:
            continue
        if "point" in msg:
            out["points"].append(msg["point"])
        elif "mesh" in msg:
            out["mesh"] = msg["mesh"]
        elif "result" in msg:
            out.update(msg["result"])
        elif "error" in msg:
            out["status"] = "error"
            out["message"] = f"{msg['error']['type']}: {msg['error']['message']}"
            out["trace"] = msg["error"]["trace"]
    if killed and out.get("killed_without_progress"):
        out["status"] = "timeout"
        out["message"] = (
            f"no iteration finished within {progress_deadline:g} s (the budget plus a margin)"
        )
    elif killed:
        out["status"] = "timeout"
        out["message"] = f"killed after {timeout:g} s"
    elif proc.returncode != 0 and out["status"] == "ok":
        out["status"] = "error"
        out["message"] = f"exit code {proc.returncode}: {stderr.strip()[-800:]}"
    if out["status"] != "ok" and stderr.strip():
        out["stderr_tail"] = stderr.strip()[-2000:]
    if address_space is not None and out["status"] == "error":
        text = f"{out.get('message', '')} {stderr}"
        if any(word in text for word in ("MemoryError", "bad_alloc", "Cannot allocate")):
            out["out_of_memory"] = address_space
    return out


def _limit(address_space: int) -> None:
    """In the child before it starts: cap its address space."""
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))


def _count_points(path: str) -> int:
    """Number of measured states a running child has written so far to its output file."""
    with open(path, "rb") as fh:  # a file description of its own: the child's offset stays
        return fh.read().count(b'@@ {"point"')
