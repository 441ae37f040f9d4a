"""The process that keeps planarizing a mesh while it is edited in Blender (Live mode).

Started as ``python -m quadlevel.blender._live FOLDER``; it stays alive for the whole Live
session, so that the faces are laid out and the options checked once, and each edit is
planarized by one :class:`quadlevel.Planarizer` that keeps its work between calls (an edit
costs about what its neighbourhood costs). It talks to the add-on through files in FOLDER
and through its standard input:

``session.json`` (written by the add-on before the start)
    ``{"faces": [[i, j, k, l], ...], "fixed": [i, ...], "tolerance": float or null,
    "threads": int or null, "settings": {name: value}, "vertex_ids": [...],
    "face_ids": [...]}``, as the one-run worker's request without positions
    (see :mod:`quadlevel.blender._worker`).
standard input (written by the add-on, one JSON object a line)
    ``{"edit": N, "fixed": [i, ...]}``: planarize the positions in ``edit-N.f64``
    (little-endian float64, x, y, z of every vertex), with these rows held where they are
    besides the session's fixed rows (the vertices the user just moved). The end of the
    input ends the process.
``events.jsonl`` (written here, one JSON object a line, flushed line by line)
    ``{"event": "ready", "pid": p, "version": v}`` once the options are checked, then for
    every edit ``{"event": "done", "edit": N, "planarity": p, "reached": bool,
    "rounds": r, "seconds": s, "pid": p}`` once ``result-N.f64`` (complete or not at all)
    holds the new positions, or ``{"event": "error", "edit": N, "message": "..."}``. A
    session that cannot start says ``{"event": "error", "message": "..."}`` and ends.

Edits are taken one at a time, in order; the add-on sends the next once the last is done.
"""

from __future__ import annotations

import json
import os
import sys
import time
import warnings
from pathlib import Path
from typing import Any

import numpy as np

from ._worker import _check_mesh, _Progress, _version

__all__ = ["main", "serve"]


def _session(folder: Path) -> tuple[Any, dict]:
    """The Planarizer of the session in ``folder``, its options checked in Blender's words."""
    from quadlevel import Planarizer
    from quadlevel._api import run_options
    from quadlevel.options import BLENDER

    session = json.loads((folder / "session.json").read_text(encoding="utf-8"))
    settings = dict(session.get("settings", {}))
    pin_border = settings.pop("pin_border", False)
    tolerance, threads = session.get("tolerance"), session.get("threads")
    run_options(
        spell=BLENDER,
        tolerance=0.0 if tolerance is None else tolerance,
        threads=threads,
        fix_boundary=pin_border,
        **settings,
    )
    planarizer = Planarizer(
        session["faces"],
        fixed=session.get("fixed") or [],
        tolerance=tolerance,
        threads=threads,
        **settings,
    )
    return planarizer, session


def _edit(folder: Path, planarizer: Any, session: dict, request: dict, events: _Progress) -> None:
    edit = int(request["edit"])
    source = folder / f"edit-{edit}.f64"
    positions = np.frombuffer(source.read_bytes(), dtype="<f8").reshape(-1, 3).astype(np.float64)
    source.unlink()
    _check_mesh(positions, session["faces"], session.get("vertex_ids"), session.get("face_ids"))
    fixed = sorted(set(session.get("fixed") or []) | {int(i) for i in request.get("fixed", [])})
    started = time.perf_counter()
    with warnings.catch_warnings():
        # How the call went is in its result, which the event reports.
        warnings.simplefilter("ignore")
        result = planarizer.planarize(positions, fixed=fixed)
    seconds = time.perf_counter() - started
    partial = folder / f"result-{edit}.f64.partial"
    partial.write_bytes(np.ascontiguousarray(result, dtype="<f8").tobytes())
    os.replace(partial, folder / f"result-{edit}.f64")
    run = planarizer.result
    events.send(
        event="done",
        edit=edit,
        planarity=float(run.planarity_after),
        reached=bool(run.success),
        rounds=int(run.rounds),
        seconds=seconds,
        pid=os.getpid(),
    )


def serve(folder: Path, requests: Any = None) -> int:
    """Serve the session in ``folder`` until ``requests`` (standard input) ends; return the
    exit status (0 at the end of the input, 1 when the session could not start)."""
    requests = sys.stdin if requests is None else requests
    events = _Progress(folder / "events.jsonl")
    try:
        try:
            planarizer, session = _session(folder)
        except Exception as exc:  # the options or the faces: nothing can run
            events.send(event="error", kind=type(exc).__name__, message=str(exc))
            return 1
        events.send(event="ready", pid=os.getpid(), version=_version())
        for line in requests:
            if not line.strip():
                continue
            request: dict = {}
            try:
                request = json.loads(line)
                _edit(folder, planarizer, session, request, events)
            except Exception as exc:  # one edit failed; the next may not
                events.send(
                    event="error",
                    edit=request.get("edit"),
                    kind=type(exc).__name__,
                    message=str(exc),
                )
        return 0
    finally:
        events.close()


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1:
        print("usage: python -m quadlevel.blender._live FOLDER", file=sys.stderr)
        return 2
    return serve(Path(args[0]))


if __name__ == "__main__":
    sys.exit(main())
