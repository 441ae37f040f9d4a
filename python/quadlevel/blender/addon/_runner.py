"""Start and follow a planarization process from inside Blender.

Plain Python (no ``bpy``, no NumPy): the run itself happens in a separate process,
``python -m quadlevel.blender._worker``, started with the Python that quadlevel is
installed in (see that module for the files they exchange). Blender's own Python needs
neither quadlevel nor NumPy, and never runs a second Python thread.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from array import array
from pathlib import Path

__all__ = ["LiveSession", "Run", "RunFailed"]

_STOP_SECONDS = 5.0


class RunFailed(Exception):
    """The run could not be started or ended with an error; the message says why."""


class Run:
    """One planarization process and what it has reported so far.

    Parameters
    ----------
    python : str
        The Python executable that has quadlevel.
    positions : list of (float, float, float)
        Positions of the vertices that the run sees.
    faces : list of list of int
        Faces over those positions.
    fixed : list of int
        Rows of ``positions`` that must not move.
    tolerance : float or None
        Target largest planarity that ends the run early.
    threads : int or None
        Threads for the energy evaluation.
    settings : dict
        Settings of ``quadlevel.planarize``.
    ids : (list of int, list of int), optional
        The mesh indices of the vertices and faces, to name them in messages.

    Raises
    ------
    RunFailed
        When the process cannot be started.
    """

    def __init__(self, python, positions, faces, fixed, *, tolerance, threads, settings, ids=None):
        self.folder = Path(tempfile.mkdtemp(prefix="quadlevel-blender-"))
        self.rounds = int(settings.get("optimization_rounds", 100))
        self.round = 0
        self.before = None
        self.planarity = None
        self.summary = None  # the "done" event
        self.error = None  # a message
        self.version = None  # of the quadlevel that ran, as the process reports it
        self.cancelled = False
        self._offset = 0
        request = _request(faces, fixed, tolerance, threads, settings, ids)
        request["positions"] = [list(p) for p in positions]
        self._process = _start(self, python, "_worker", "request.json", request, subprocess.DEVNULL)

    # -- following the run -------------------------------------------------------------

    def _read_events(self):
        for event in _new_events(self, "progress.jsonl"):
            kind = event.get("event")
            self.version = event.get("version", self.version)
            if kind == "start":
                self.before = event["planarity"]
            elif kind == "round":
                self.round, self.rounds = event["round"], event["rounds"]
                self.planarity = event["planarity"]
            elif kind == "done":
                self.summary = event
                self.planarity = event["planarity"]
            elif kind == "error":
                self.error = event["message"]

    def _log_tail(self):
        try:
            text = (self.folder / "worker.log").read_text(encoding="utf-8", errors="replace")
        except OSError:
            return ""
        lines = [line for line in text.strip().splitlines() if line.strip()]
        return "\n".join(lines[-3:])

    def poll(self):
        """Read what the process reported; return True once it has ended."""
        self._read_events()
        if self._process.poll() is None:
            return False
        self._read_events()
        if self.summary is None and self.error is None and not self.cancelled:
            tail = self._log_tail()
            self.error = (
                f"the planarization process stopped (exit status {self._process.returncode})"
            )
            if tail:
                self.error += ": " + tail
        return True

    @property
    def done(self):
        return self._process.poll() is not None

    def wait(self, progress=None, interval=0.05):
        """Block until the process ends; ``progress(run)`` whenever a round was reported."""
        seen = -1
        while not self.poll():
            if progress is not None and self.round != seen:
                seen = self.round
                progress(self)
            time.sleep(interval)
        if progress is not None:
            progress(self)

    def cancel(self):
        """Stop the process now; nothing of the run is kept."""
        self.cancelled = True
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(_STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()

    def positions(self, count):
        """The new positions as a list of ``count`` (x, y, z) tuples.

        Raises
        ------
        RunFailed
            When the run did not end well or its result is incomplete.
        """
        if self.error is not None:
            raise RunFailed(self.error)
        if self.cancelled or self.summary is None:
            raise RunFailed("the run did not finish")
        values = array("d")
        data = (self.folder / "positions.f64").read_bytes()
        values.frombytes(data)
        if values.itemsize != 8 or len(values) != 3 * count:
            raise RunFailed(f"the run returned {len(values) // 3} positions, expected {count}")
        if sys.byteorder == "big":  # the file is little-endian
            values.byteswap()
        return [tuple(values[3 * i : 3 * i + 3]) for i in range(count)]

    def close(self):
        """Stop the process if it still runs and remove the run's folder."""
        process = getattr(self, "_process", None)
        if process is not None and process.poll() is None:
            self.cancel()
        shutil.rmtree(self.folder, ignore_errors=True)


def _new_events(owner, name):
    """The events a process has added to ``owner``'s folder/``name`` since the last call
    (``owner._offset`` keeps the place); a line still being written waits for the next
    call, and a line that is not JSON is passed over."""
    try:
        with open(owner.folder / name, "rb") as file:
            file.seek(owner._offset)
            data = file.read()
    except FileNotFoundError:
        return []
    end = data.rfind(b"\n") + 1
    owner._offset += end
    events = []
    for line in data[:end].splitlines():
        try:
            events.append(json.loads(line))
        except ValueError:
            continue
    return events


def _request(faces, fixed, tolerance, threads, settings, ids):
    """What a process of the add-on's runs is given: the mesh and the run's options."""
    return {
        "faces": faces,
        "fixed": fixed,
        "tolerance": tolerance,
        "threads": threads,
        "settings": settings,
        "vertex_ids": ids[0] if ids else None,
        "face_ids": ids[1] if ids else None,
    }


def _start(owner, python, module, name, request, stdin):
    """Write ``request`` as ``name`` into ``owner``'s folder and start ``python -m
    quadlevel.blender.<module>`` on that folder, its output in the folder's worker.log; a
    process that cannot start closes ``owner`` and raises :class:`RunFailed`."""
    (owner.folder / name).write_text(json.dumps(request), encoding="utf-8")
    try:
        with open(owner.folder / "worker.log", "wb") as log:
            return subprocess.Popen(
                [python, "-m", f"quadlevel.blender.{module}", str(owner.folder)],
                stdin=stdin,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
    except OSError as exc:
        owner.close()
        raise RunFailed(
            f"cannot start {python} ({exc}); run `python -m quadlevel.blender install` "
            "again with the Python where quadlevel is installed"
        ) from exc


class LiveSession:
    """A planarization process that stays alive while the mesh is edited (Live mode).

    The process (``python -m quadlevel.blender._live``) checks the options and lays the
    faces out once; each :meth:`send` hands it the positions after an edit, and
    :meth:`poll` says when the planarized positions are back. One edit is out at a time.

    Parameters
    ----------
    python, faces, fixed, tolerance, threads, settings, ids
        As for :class:`Run`, without positions.

    Raises
    ------
    RunFailed
        When the process cannot be started.
    """

    def __init__(self, python, faces, fixed, *, tolerance, threads, settings, ids=None):
        self.folder = Path(tempfile.mkdtemp(prefix="quadlevel-live-"))
        self.ready = False
        self.error = None  # a message that ends the session
        self.pid = None
        self.version = None
        self.pending = None  # (edit number, the positions sent)
        self.last = None  # the "done" event of the last edit
        self.edits = 0
        self._offset = 0
        self._results = {}
        session = _request(faces, fixed, tolerance, threads, settings, ids)
        self._process = _start(self, python, "_live", "session.json", session, subprocess.PIPE)

    def _read_events(self):
        for event in _new_events(self, "events.jsonl"):
            kind = event.get("event")
            if kind == "ready":
                self.ready, self.pid = True, event.get("pid")
                self.version = event.get("version")
            elif kind in ("done", "error") and event.get("edit") is not None:
                self._results[event["edit"]] = event
            elif kind == "error":
                self.error = event.get("message", "the Live session failed")

    @property
    def busy(self):
        """Whether an edit is out."""
        return self.pending is not None

    def send(self, positions, moved):
        """Hand the process the positions after an edit; ``moved`` are the rows the user
        moved, which stay where they are."""
        self.edits += 1
        edit = self.edits
        values = array("d", (c for p in positions for c in p))
        if sys.byteorder == "big":
            values.byteswap()
        partial = self.folder / f"edit-{edit}.f64.partial"
        partial.write_bytes(values.tobytes())
        os.replace(partial, self.folder / f"edit-{edit}.f64")
        try:
            self._process.stdin.write((json.dumps({"edit": edit, "fixed": moved}) + "\n").encode())
            self._process.stdin.flush()
        except OSError as exc:
            raise RunFailed(f"the Live process stopped: {exc}") from exc
        self.pending = (edit, [tuple(p) for p in positions])

    def poll(self):
        """The outcome of the edit that is out, once it is back: ``(sent, positions,
        event)``, ``positions`` None when that edit failed (``event["message"]`` says why);
        None while it runs.

        Raises
        ------
        RunFailed
            When the process has ended or could not start.
        """
        self._read_events()
        if self.error is not None:
            raise RunFailed(self.error)
        if self.pending is None:
            return None
        edit, sent = self.pending
        event = self._results.pop(edit, None)
        if event is None:
            if self._process.poll() is not None:
                self._read_events()
                if edit not in self._results:
                    raise RunFailed(
                        f"the Live process stopped (exit status {self._process.returncode})"
                    )
                event = self._results.pop(edit)
            else:
                return None
        self.pending = None
        if event["event"] == "error":
            return sent, None, event
        self.last = event
        path = self.folder / f"result-{edit}.f64"
        values = array("d")
        values.frombytes(path.read_bytes())
        path.unlink()
        if sys.byteorder == "big":
            values.byteswap()
        if len(values) != 3 * len(sent):
            raise RunFailed(
                f"the Live run returned {len(values) // 3} positions, expected {len(sent)}"
            )
        return sent, [tuple(values[3 * i : 3 * i + 3]) for i in range(len(sent))], event

    def close(self):
        """End the process (its input ends; stopped if it does not) and remove the folder."""
        process = getattr(self, "_process", None)
        if process is not None and process.poll() is None:
            try:
                process.stdin.close()
                if self.pending is not None:  # the edit out is not wanted any more
                    process.terminate()
                process.wait(_STOP_SECONDS)
            except (OSError, subprocess.TimeoutExpired):
                process.terminate()
                try:
                    process.wait(_STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
