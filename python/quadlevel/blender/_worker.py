"""The process that runs a planarization for the Blender add-on.

Started as ``python -m quadlevel.blender._worker FOLDER``.

Blender's Python is not made for other Python threads: a thread that runs Python while
Blender frees data on its main thread can crash Blender. So the add-on runs each
planarization in a process of its own, with the Python that quadlevel is installed in,
and talks to it through files in a folder that the add-on makes for the run:

``request.json`` (written by the add-on)
    ``{"positions": [[x, y, z], ...], "faces": [[i, j, k, l], ...], "fixed": [i, ...],
    "tolerance": float or null, "threads": int or null, "settings": {name: value},
    "vertex_ids": [...], "face_ids": [...]}``; the last two, the Blender indices of the
    rows, name vertices and faces in messages. ``settings`` holds the other options of the
    table by name and ``pin_border`` (the vertices shared with unselected faces, already
    among ``fixed``). The options are checked by the table in Blender's words (property
    labels) before the mesh: a conflict, such as the reference engine with surface
    closeness or Pin Border with a sliding boundary, is refused, never dropped.
``progress.jsonl`` (written here, one JSON object a line, flushed line by line)
    ``{"event": "start", "planarity": p, "version": v}`` first (``v`` the version of the
    quadlevel that runs, which the add-on compares with its options table), then
    ``{"event": "round", "round": done,
    "rounds": R, "planarity": p}`` after every round, and at the end either
    ``{"event": "done", "rounds_done": d, "rounds": R, "planarity": p, "reached": bool,
    "unreachable": [face id, ...]}`` (the faces that cannot move, in Blender's numbering)
    or ``{"event": "error", "kind": "ValueError", "message": "...", "version": v}``.
``positions.f64`` (written here, complete or not at all)
    The new positions as little-endian float64, x, y, z of every vertex in order.

Stopping the process (the add-on does on Esc) ends the run at once; nothing is applied.
The native core's own console lines go to this process's standard output, which the
add-on sends to a log file in the same folder.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path
from typing import Any

import numpy as np

__all__ = ["main", "run_request"]


class _Progress:
    def __init__(self, path: Path) -> None:
        self._file = open(path, "a", encoding="utf-8")

    def send(self, **event: Any) -> None:
        self._file.write(json.dumps(event) + "\n")
        self._file.flush()

    def close(self) -> None:
        self._file.close()


def _check_mesh(positions: np.ndarray, faces: list, vertex_ids, face_ids) -> None:
    """Name a bad vertex or edge by its index in the Blender mesh, not by its row here."""
    from quadlevel._hosts import first_bad_vertex, first_short_edge, short_edge_message

    vertex_ids = vertex_ids or list(range(len(positions)))
    face_ids = face_ids or list(range(len(faces)))
    bad = first_bad_vertex(positions)
    if bad is not None:
        raise ValueError(f"vertex {vertex_ids[bad]} has a non-finite coordinate")
    short = first_short_edge(positions, faces) if len(positions) else None
    if short is not None:
        face, a, b, length = short
        raise ValueError(
            short_edge_message(
                positions,
                face_ids[face],
                vertex_ids[a],
                vertex_ids[b],
                length,
                "merge them (Mesh > Clean Up > Merge by Distance) and try again",
            )
        )


def _version() -> str | None:
    try:
        from quadlevel import __version__
    except ImportError:
        return None
    return __version__


def run_request(folder: Path) -> int:
    """Run the request in ``folder``; return the exit status (0 done, 1 error)."""
    from quadlevel import __version__
    from quadlevel._api import run_options
    from quadlevel._hosts import planarize_until
    from quadlevel.options import BLENDER
    from quadlevel.planarity import planarity

    progress = _Progress(folder / "progress.jsonl")
    try:
        request = json.loads((folder / "request.json").read_text(encoding="utf-8"))
        settings = dict(request.get("settings", {}))
        pin_border = settings.pop("pin_border", False)
        tolerance, threads = request.get("tolerance"), request.get("threads")
        # Pin Border fixes the border of the selection, which is part of the run's open
        # boundary: the table's rule for a fixed boundary applies to it.
        run_options(
            spell=BLENDER,
            tolerance=0.0 if tolerance is None else tolerance,
            threads=threads,
            fix_boundary=pin_border,
            **settings,
        )
        positions = np.asarray(request["positions"], dtype=np.float64).reshape(-1, 3)
        faces = request["faces"]
        _check_mesh(positions, faces, request.get("vertex_ids"), request.get("face_ids"))
        worst = planarity(positions, faces) if faces else np.zeros(0)
        progress.send(
            event="start",
            planarity=float(worst.max()) if worst.size else 0.0,
            version=__version__,
        )
        run = planarize_until(
            positions,
            faces,
            np.asarray(request.get("fixed") or [], dtype=np.int64),
            tolerance=tolerance,
            threads=threads,
            progress=lambda r, rounds, p: progress.send(
                event="round", round=r + 1, rounds=rounds, planarity=p
            ),
            spell=BLENDER,
            **settings,
        )
        partial = folder / "positions.f64.partial"
        partial.write_bytes(run.positions.astype("<f8").tobytes())
        os.replace(partial, folder / "positions.f64")
        face_ids = request.get("face_ids") or list(range(len(faces)))
        progress.send(
            event="done",
            rounds_done=run.rounds_done,
            rounds=run.rounds,
            planarity=run.planarity,
            reached=run.reached,
            # In Blender's numbering, as the faces are named in messages.
            unreachable=[int(face_ids[f]) for f in run.unreachable_faces],
        )
        return 0
    except Exception as exc:  # every failure goes back to Blender as one message
        progress.send(event="error", kind=type(exc).__name__, message=str(exc), version=_version())
        return 1
    finally:
        progress.close()


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1:
        print("usage: python -m quadlevel.blender._worker FOLDER", file=sys.stderr)
        return 2
    return run_request(Path(args[0]))


if __name__ == "__main__":
    sys.exit(main())
