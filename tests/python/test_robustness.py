"""Bad input never takes the interpreter down.

Every hostile call of the native entry points (``_cpp_qlvl.quadlevel`` and
``_cpp_qlvl.run``) and of ``quadlevel.planarize`` must end in a Python
exception with a clear message, or in finite positions; the command line must answer a
bad mesh file with one line on stderr and exit status 1. The hostile calls run in a child
interpreter, so that a crash or a hang shows up as a failed case instead of killing the
test run; the property-based test and the memory test call the module in-process, which
the sanitizer build checks for out-of-range reads.
"""

from __future__ import annotations

import gc
import json
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _grids import native_run, noisy_grid, reference_run
from quadlevel import _cpp_qlvl, read_mesh
from quadlevel.surfaces import noisy_surface

# --------------------------------------------------------------------------------------
# Hostile calls in a child interpreter
# --------------------------------------------------------------------------------------

# A child stops by SIGALRM (its default action ends the process) when one case takes
# longer than this, so a hang shows up as a failed case, not as a stuck test run.
CASE_SECONDS = 60
MARK = "@@case "

CHILD = textwrap.dedent(
    r"""
    import json, signal, sys, warnings

    import numpy as np
    import quadlevel
    from quadlevel import _cpp_qlvl

    warnings.simplefilter("error")  # a stray warning counts as a wrong answer
    # The run's own warnings (a line search that finds no step) are reports, not answers.
    warnings.simplefilter("ignore", quadlevel.QuadlevelWarning)
    nan, inf = float("nan"), float("inf")

    # A non-planar unit quad, and a curved 2 x 2 grid of quads (9 vertices).
    SQUARE = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0.1], [0, 1, 0]], dtype=float)
    QUAD = [[0, 1, 2, 3]]
    EMPTY = np.zeros((0, 3))
    # A unit edge beside coordinates whose squared differences overflow; an edge of 1e-15
    # beside ones of 1e10; an edge of 1e-200 (zero length) beside ones of 1e200.
    UNIT_AND_1E200 = np.array([[0, 0, 0], [1, 0, 0], [1e200, 1e200, 1], [0, 1e200, 0]])
    TINY_AND_1E10 = np.array([[0, 0, 0], [1e-15, 0, 0], [1e10, 1e10, 1], [0, 1e10, 0]])
    TINY_AND_1E200 = np.array([[0, 0, 0], [1e-200, 0, 0], [1e200, 1e200, 0.1], [0, 1e200, 0]])
    _i, _j = np.meshgrid(np.arange(3.0), np.arange(3.0), indexing="ij")
    GRID = np.stack([_i, _j, 0.1 * np.sin(3 * _i + _j)], axis=-1).reshape(-1, 3)
    GRID_FACES = [[3 * a + b, 3 * a + b + 3, 3 * a + b + 4, 3 * a + b + 1]
                  for a in range(2) for b in range(2)]


    def settings(**fields):
        s = _cpp_qlvl.QuadlevelSettings()
        s.verbose = False
        s.optimization_rounds = 3
        s.max_iterations = 3
        for name, value in fields.items():
            setattr(s, name, value)
        return s


    def with_value(vertices, row, column, value):
        out = np.array(vertices, dtype=float)
        out[row, column] = value
        return out


    def csr(faces):
        # Faces as the native run takes them: a tuple (offsets, indices) stays as it is.
        if isinstance(faces, tuple):
            return faces
        if isinstance(faces, np.ndarray):
            return np.arange(len(faces) + 1) * faces.shape[1], faces.reshape(-1)
        offsets = np.cumsum([0] + [len(face) for face in faces])
        flat = [i for face in faces for i in face]
        dtype = np.uint64 if flat and min(flat) >= 0 and max(flat) >= 2**63 else np.int64
        return offsets, np.array(flat, dtype=dtype)


    def call(entry, vertices, faces, fixed, progress=None, threads=None, **fields):
        if entry == "list":
            rows = list(vertices) if isinstance(vertices, np.ndarray) else vertices
            return _cpp_qlvl.quadlevel(rows, faces, fixed, settings(**fields))
        if entry in ("array", "fast"):
            method = "reference" if entry == "array" else "fast"
            return _cpp_qlvl.run(method, vertices, *csr(faces), fixed, settings(**fields),
                                 on_round=progress, threads=1 if threads is None else threads)[0]
        fields.setdefault("optimization_rounds", 3)
        fields.setdefault("max_iterations", 3)
        return quadlevel.planarize(vertices, faces, fixed, threads=threads, **fields)


    def run(entry, vertices, faces, fixed, **kwargs):
        result = np.array(call(entry, vertices, faces, fixed, **kwargs), dtype=float)
        given = np.array(vertices, dtype=float).reshape(-1, 3)
        return {
            "shape": list(result.shape),
            "n": len(given),
            "finite": bool(np.isfinite(result).all()),
            "copy": result.shape == given.shape
            and bool(np.allclose(result, given, rtol=1e-15, atol=0, equal_nan=True)),
        }


    def run_same(entry, vertices, faces, fixed):
        # The same mesh in another memory layout must give the same positions, bit for bit.
        outcome = run(entry, vertices, faces, fixed)
        a = np.array(call(entry, vertices, faces, fixed))
        contiguous = lambda x: np.ascontiguousarray(x) if isinstance(x, np.ndarray) else x
        if isinstance(faces, tuple):
            faces = tuple(contiguous(a) for a in faces)
        else:
            faces = contiguous(faces)
        b = np.array(call(entry, contiguous(vertices), faces, contiguous(fixed)))
        outcome["same"] = a.tobytes() == b.tobytes()
        return outcome


    for case_id, expression in json.loads(sys.stdin.read()):
        print("@@case " + json.dumps({"id": case_id, "started": True}), flush=True)
        signal.alarm(CASE_SECONDS)
        try:
            outcome = {"ok": True, **eval(expression)}
        except Exception as error:
            # The built-in kind (PlanarizationError counts as the RuntimeError it is).
            kind = next(c for c in type(error).__mro__ if c.__module__ == "builtins")
            outcome = {"ok": False, "type": kind.__name__, "message": str(error)}
        signal.alarm(0)
        print("@@case " + json.dumps({"id": case_id, **outcome}), flush=True)
    """
).replace("CASE_SECONDS", str(CASE_SECONDS))


@dataclass(frozen=True)
class Expect:
    """What a case must end in.

    ``kind`` is ``"raise"`` (an exception of type ``error`` whose message matches
    ``gist``), ``"finite"`` (n finite positions), ``"copy"`` (the input positions back,
    up to the last bit), ``"safe"`` (finite positions or a RuntimeError or ValueError
    with a message: inputs whose numbers may or may not survive the scaling) or
    ``"same"`` (finite positions identical to those of a contiguous copy of the input).
    """

    kind: str
    error: str = ""
    gist: str = ""


def raises(error: str, gist: str = "") -> Expect:
    return Expect("raise", error, gist)


FINITE, COPY, SAFE, SAME = Expect("finite"), Expect("copy"), Expect("safe"), Expect("same")
# pybind11 refuses an int that does not fit in 32 bits while converting the list; the
# array entry's own conversion says so in its message.
NO_INT32 = raises("TypeError|ValueError", r"incompatible function arguments|32-bit")

# Where the fast engine ends otherwise than the reference run. It measures the planarity
# first: a quad planar to 1e-200 of its size needs no run (the reference run's squares
# overflow on it).
FAST_CASES = {"unit-edge-and-1e200": COPY}

# Cases of the native entries: ENTRY becomes "list" (quadlevel), "array" (run of the
# reference engine) or "fast" (run of the fast engine); faces given as lists reach run as
# offsets and indices. Each is (id, arguments of run(ENTRY, ...), expectation).
NATIVE_CASES = [
    # indices out of range, up to and past the 32-bit limits
    (
        "face-past-end",
        "SQUARE, [[0, 1, 2, 7]], []",
        raises("RuntimeError", r"Face 0 .*vertex 7, but the mesh has 4"),
    ),
    ("face-negative", "SQUARE, [[0, 1, 2, -1]], []", raises("RuntimeError", r"vertex -1,")),
    (
        "face-int32-max",
        "SQUARE, [[0, 1, 2, 2**31 - 1]], []",
        raises("RuntimeError", r"vertex 2147483647,"),
    ),
    (
        "face-int32-min",
        "SQUARE, [[0, 1, 2, -2**31]], []",
        raises("RuntimeError", r"vertex -2147483648,"),
    ),
    ("face-2**31", "SQUARE, [[0, 1, 2, 2**31]], []", NO_INT32),
    ("face-below-int32", "SQUARE, [[0, 1, 2, -2**31 - 1]], []", NO_INT32),
    ("face-2**63", "SQUARE, [[0, 1, 2, 2**63]], []", NO_INT32),
    (
        "fixed-past-end",
        "SQUARE, QUAD, [4]",
        raises("RuntimeError", r"Fixed vertex 4 is out of range"),
    ),
    (
        "fixed-negative",
        "SQUARE, QUAD, [-1]",
        raises("RuntimeError", r"Fixed vertex -1 is out of range"),
    ),
    (
        "fixed-int32-max",
        "SQUARE, QUAD, [2**31 - 1]",
        raises("RuntimeError", r"Fixed vertex 2147483647 "),
    ),
    (
        "fixed-int32-min",
        "SQUARE, QUAD, [-2**31]",
        raises("RuntimeError", r"Fixed vertex -2147483648 "),
    ),
    ("fixed-2**31", "SQUARE, QUAD, [2**31]", NO_INT32),
    ("fixed-2**63", "SQUARE, QUAD, [2**63]", NO_INT32),
    (
        "fixed-duplicate",
        "SQUARE, QUAD, [0, 0]",
        raises("RuntimeError", r"Assertion failed: 9 == 6"),
    ),
    ("fixed-more-than-vertices", "SQUARE, QUAD, [0, 1, 2, 3, 0]", raises("ValueError")),
    ("fixed-every-vertex", "SQUARE * 0.3, QUAD, [3, 1, 0, 2]", COPY),
    # faces of fewer than three corners
    (
        "face-two-corners",
        "SQUARE, [[0, 1]], []",
        raises("RuntimeError", r"Assertion failed: 2 >= 3"),
    ),
    ("face-one-corner", "SQUARE, [[0]], []", raises("RuntimeError", r"Assertion failed: 1 >= 3")),
    ("face-empty", "SQUARE, [[]], []", raises("RuntimeError", r"Assertion failed: 0 >= 3")),
    ("face-empty-after-quad", "SQUARE, [[0, 1, 2, 3], []], []", raises("RuntimeError", r"0 >= 3")),
    # nothing to planarize
    ("no-faces", "SQUARE, [], []", COPY),
    ("triangles-only", "SQUARE, [[0, 1, 2], [0, 2, 3]], []", COPY),
    (
        "triangles-only-fixed-past-end",
        "SQUARE, [[0, 1, 2]], [7]",
        raises("RuntimeError", r"Fixed vertex 7"),
    ),
    ("triangles-only-fixed-duplicate", "SQUARE, [[0, 1, 2]], [1, 1]", raises("RuntimeError")),
    (
        "triangles-only-nan",
        "with_value(SQUARE, 3, 0, nan), [[0, 1, 2]], []",
        raises("RuntimeError", r"[Ff]inite"),
    ),
    # empty meshes
    ("empty-mesh", "EMPTY, [], []", raises("RuntimeError", r"empty")),
    ("empty-mesh-face", "EMPTY, QUAD, []", raises("RuntimeError", r"vertex 0, but the mesh has 0")),
    ("empty-mesh-fixed", "EMPTY, [], [0]", raises("RuntimeError", r"empty|out of range")),
    # NaN and infinite coordinates
    ("nan", "with_value(SQUARE, 0, 0, nan), QUAD, []", raises("RuntimeError", r"Not finite")),
    ("inf", "with_value(SQUARE, 1, 2, inf), QUAD, []", raises("RuntimeError", r"Not finite")),
    (
        "minus-inf",
        "with_value(SQUARE, 2, 1, -inf), QUAD, []",
        raises("RuntimeError", r"Not finite"),
    ),
    (
        "nan-outside-faces",
        "np.vstack([SQUARE, [nan, 0, 0]]), QUAD, []",
        raises("RuntimeError", r"Not finite"),
    ),
    (
        "nan-on-fixed-vertex",
        "with_value(SQUARE, 2, 2, nan), QUAD, [2]",
        raises("RuntimeError", r"Not finite"),
    ),
    # magnitudes whose squares or scaled energies overflow or underflow
    ("huge-1e300", "SQUARE * 1e300, QUAD, []", raises("RuntimeError", r"overflow")),
    ("huge-1e155", "SQUARE * 1e155, QUAD, []", raises("RuntimeError", r"overflow")),
    ("large-1e154", "SQUARE * 1e154, QUAD, []", FINITE),
    (
        "unit-edge-and-1e200",
        "UNIT_AND_1E200, QUAD, []",
        raises("RuntimeError", r"[Ff]inite|overflow"),
    ),
    ("tiny-edge-and-1e10", "TINY_AND_1E10, QUAD, []", SAFE),
    ("far-from-origin-1e15", "SQUARE + 1e15, QUAD, []", SAFE),
    ("small-1e-15", "SQUARE * 1e-15, QUAD, []", FINITE),
    ("tiny-1e-300", "SQUARE * 1e-300, QUAD, []", COPY),  # every edge counts as zero length
    ("subnormal", "SQUARE * 5e-324, QUAD, []", COPY),
    ("1e-200-and-1e200", "TINY_AND_1E200, QUAD, []", COPY),
    # settings the native record takes unchecked
    ("closeness-weight-nan", "SQUARE, QUAD, [], closeness_weight=nan", SAFE),
    ("closeness-weight-inf", "SQUARE, QUAD, [], closeness_weight=inf", SAFE),
    ("closeness-weight-negative", "SQUARE, QUAD, [], closeness_weight=-1.0", SAFE),
    ("min-closeness-weight-negative", "SQUARE, QUAD, [], min_closeness_weight=-1.0", SAFE),
    ("projection-eps-nan", "SQUARE, QUAD, [], projection_eps=nan", SAFE),
    ("projection-eps-inf", "SQUARE, QUAD, [], projection_eps=inf", SAFE),
    ("w-identity-negative", "SQUARE, QUAD, [], w_identity=-1e-16", SAFE),
    ("w-identity-nan", "SQUARE, QUAD, [], w_identity=nan", SAFE),
    ("convergence-eps-nan", "SQUARE, QUAD, [], convergence_eps=nan", SAFE),
    ("rounds-negative", "SQUARE, QUAD, [], optimization_rounds=-5", SAFE),
]

# Cases of the array entry only: dtypes, shapes and memory layouts of NumPy arrays.
ARRAY_CASES = [
    (
        "vertices-object",
        "SQUARE.astype(object), QUAD, []",
        raises("TypeError", r"real numeric dtype"),
    ),
    (
        "vertices-complex",
        "SQUARE.astype(complex), QUAD, []",
        raises("TypeError", r"real numeric dtype"),
    ),
    ("vertices-str", "SQUARE.astype(str), QUAD, []", raises("TypeError", r"real numeric dtype")),
    ("vertices-bool", "SQUARE.astype(bool), QUAD, []", raises("TypeError", r"real numeric dtype")),
    ("vertices-n-by-2", "SQUARE[:, :2], QUAD, []", raises("ValueError", r"shape \(n, 3\)")),
    (
        "vertices-n-by-3-by-1",
        "SQUARE[:, :, None], QUAD, []",
        raises("ValueError", r"shape \(n, 3\)"),
    ),
    ("vertices-1d", "SQUARE.ravel(), QUAD, []", raises("ValueError", r"shape \(n, 3\)")),
    ("vertices-list", "SQUARE.tolist(), QUAD, []", raises("TypeError", r"NumPy array")),
    ("vertices-none", "None, QUAD, []", raises("TypeError", r"NumPy array")),
    ("vertices-float32", "SQUARE.astype(np.float32), QUAD, []", FINITE),
    ("vertices-int", "SQUARE.astype(np.int64), QUAD, []", FINITE),
    (
        "indices-float",
        "SQUARE, (np.array([0, 4]), np.array([0.0, 1, 2, 3])), []",
        raises("TypeError", r"face_indices must be an integer array"),
    ),
    (
        "offsets-bool",
        "SQUARE, (np.array([False, True]), np.array([0, 1, 2, 3])), []",
        raises("TypeError", r"face_offsets must be an integer array"),
    ),
    (
        "indices-list",
        "SQUARE, (np.array([0, 4]), [0, 1, 2, 3]), []",
        raises("TypeError", r"face_indices must be a one-dimensional NumPy integer array"),
    ),
    (
        "indices-2d",
        "SQUARE, (np.array([0, 4]), np.array([QUAD])), []",
        raises("ValueError", r"face_indices must be one-dimensional"),
    ),
    (
        "offsets-empty",
        "SQUARE, (np.array([], dtype=int), np.array([], dtype=int)), []",
        raises("ValueError", r"one entry more than there are faces"),
    ),
    (
        "offsets-not-from-0",
        "SQUARE, (np.array([1, 4]), np.array([0, 1, 2, 3])), []",
        raises("ValueError", r"must start at 0, got 1"),
    ),
    (
        "offsets-decreasing",
        "SQUARE, (np.array([0, 4, 2, 4]), np.array([0, 1, 2, 3])), []",
        raises("ValueError", r"must not decrease: entry 2 is 2, after 4"),
    ),
    (
        "offsets-past-indices",
        "SQUARE, (np.array([0, 5]), np.array([0, 1, 2, 3])), []",
        raises("ValueError", r"end at the length of face_indices \(4\), got 5"),
    ),
    (
        "offsets-2**40",
        "SQUARE, (np.array([0, 2**40]), np.array([0, 1, 2, 3])), []",
        raises("ValueError", r"does not fit in a 32-bit integer"),
    ),
    (
        "faces-no-corners",
        "SQUARE, (np.array([0, 0]), np.array([], dtype=int)), []",
        raises("RuntimeError", r"0 >= 3"),
    ),
    ("faces-none", "SQUARE, (np.array([0]), np.array([], dtype=int)), []", COPY),
    (
        "faces-int64-2**31",
        "SQUARE, (np.array([0, 4]), np.array([0, 1, 2, 2**31])), []",
        raises("ValueError", r"2147483648 does not fit"),
    ),
    (
        "faces-int64-below-int32",
        "SQUARE, (np.array([0, 4]), np.array([0, 1, 2, -2**31 - 1])), []",
        raises("ValueError", r"-2147483649 does not fit"),
    ),
    (
        "faces-uint64-2**63",
        "SQUARE, (np.array([0, 4]), np.array([0, 1, 2, 2**63], dtype=np.uint64)), []",
        raises("ValueError", r"(?<![-\d])9223372036854775808 does not fit"),
    ),
    (
        "fixed-float",
        "SQUARE, QUAD, np.array([0.0])",
        raises("TypeError", r"integer vertex indices"),
    ),
    (
        "fixed-bool",
        "SQUARE, QUAD, np.array([True])",
        raises("TypeError", r"integer vertex indices"),
    ),
    ("fixed-2d", "SQUARE, QUAD, np.array([[0]])", raises("ValueError", r"one-dimensional")),
    ("fixed-str", "SQUARE, QUAD, 'ab'", raises("TypeError", r"32-bit integer vertex indices")),
    (
        "fixed-int64-2**31",
        "SQUARE, QUAD, np.array([2**31])",
        raises("ValueError", r"2147483648 does not fit"),
    ),
    (
        "fixed-uint64-2**63",
        "SQUARE, QUAD, np.array([2**63], dtype=np.uint64)",
        raises("ValueError", r"(?<![-\d])9223372036854775808 does not fit"),
    ),
    ("fixed-none", "SQUARE, QUAD, None", FINITE),
    ("progress-not-callable", "SQUARE, QUAD, [], progress=5", raises("TypeError", r"on_round")),
    ("progress-raises", "SQUARE, QUAD, [], progress=lambda *a: 1 / 0", raises("ZeroDivisionError")),
    (
        "progress-wrong-arity",
        "SQUARE, QUAD, [], progress=lambda a: None",
        raises("TypeError", r"positional argument"),
    ),
    # thread counts: capped at 4 x the usable cores, refused beyond 32 bits or below 0
    ("threads-int32-max", "SQUARE, QUAD, [], threads=2**31 - 1", FINITE),
    ("threads-5000", "SQUARE, QUAD, [], threads=5000", FINITE),
    ("threads-2**31", "SQUARE, QUAD, [], threads=2**31", raises("ValueError", r"threads must")),
    (
        "threads-2**70",
        "SQUARE, QUAD, [], threads=2**70",
        raises("ValueError", r"got 1180591620717411303424$"),
    ),
    ("threads-negative", "SQUARE, QUAD, [], threads=-1", raises("ValueError", r"threads must")),
    ("threads-float", "SQUARE, QUAD, [], threads=2.0", raises("ValueError", r"whole number")),
    ("threads-bool", "SQUARE, QUAD, [], threads=True", raises("ValueError", r"whole number")),
    ("zero-strides", "np.broadcast_to(SQUARE[2], (4, 3)), QUAD, []", COPY),
]
LAYOUT_CASES = [
    ("every-other-row", "np.repeat(GRID, 2, axis=0)[::2], GRID_FACES, [4]"),
    ("fortran-order", "np.asfortranarray(GRID), GRID_FACES, [4]"),
    ("transposed-view", "np.ascontiguousarray(GRID.T).T, GRID_FACES, [4]"),
    ("reversed-rows", "GRID[::-1], GRID_FACES, [4]"),
    ("indices-every-other", "GRID, tuple(np.repeat(a, 2)[::2] for a in csr(GRID_FACES)), [4]"),
    ("indices-reversed-view", "GRID, tuple(a[::-1].copy()[::-1] for a in csr(GRID_FACES)), [4]"),
    ("fixed-every-other", "GRID, GRID_FACES, np.arange(10)[::4]"),
]

# Cases of the list entry only: what pybind11 must refuse while converting.
LIST_CASES = [
    (
        "vertex-of-two",
        "[np.zeros(2)] * 4, QUAD, []",
        raises("TypeError", r"incompatible function arguments"),
    ),
    (
        "vertex-none",
        "[None] * 4, QUAD, []",
        raises("TypeError", r"incompatible function arguments"),
    ),
    (
        "vertex-str",
        "['abc'] * 4, QUAD, []",
        raises("TypeError", r"incompatible function arguments"),
    ),
    ("faces-str", "SQUARE, 'abcd', []", raises("TypeError", r"incompatible function arguments")),
    ("faces-none", "SQUARE, None, []", raises("TypeError", r"incompatible function arguments")),
    ("fixed-none", "SQUARE, QUAD, None", raises("TypeError", r"incompatible function arguments")),
]

# Cases of quadlevel.planarize, which checks its input before the native run.
PLANARIZE_CASES = [
    (
        "face-past-end",
        "SQUARE, [[0, 1, 2, 7]], None",
        raises("ValueError", r"face 0 refers to vertex 7"),
    ),
    (
        "face-int32-max",
        "SQUARE, [[0, 1, 2, 2**31 - 1]], None",
        raises("ValueError", r"vertex 2147483647"),
    ),
    ("face-2**31", "SQUARE, [[0, 1, 2, 2**31]], None", raises("ValueError", r"vertex 2147483648")),
    ("face-2**63", "SQUARE, [[0, 1, 2, 2**63]], None", raises("TypeError|ValueError", r"face 0")),
    (
        "fixed-past-end",
        "SQUARE, QUAD, [4]",
        raises("ValueError", r"fixed vertex 4 is out of range"),
    ),
    (
        "fixed-int32-min",
        "SQUARE, QUAD, [-2**31]",
        raises("ValueError", r"fixed vertex -2147483648 "),
    ),
    (
        "fixed-2**63",
        "SQUARE, QUAD, [2**63]",
        raises("ValueError", r"fixed vertex 9223372036854775808 "),
    ),
    ("fixed-duplicate", "SQUARE, QUAD, [0, 0, 2]", FINITE),
    ("fixed-every-vertex", "SQUARE * 0.3, QUAD, [3, 1, 0, 2, 1]", COPY),
    (
        "fixed-mask-too-short",
        "SQUARE, QUAD, [True, False]",
        raises("ValueError", r"one entry per vertex"),
    ),
    ("face-two-corners", "SQUARE, [[0, 1]], None", raises("ValueError", r"2 corners")),
    (
        "face-empty",
        "SQUARE, [[0, 1, 2, 3], []], None",
        raises("ValueError", r"face 1 has 0 corners"),
    ),
    ("triangles-only", "SQUARE, [[0, 1, 2]], None", COPY),
    ("empty-mesh", "EMPTY, [], None", raises("ValueError", r"no vertices")),
    ("empty-list", "[], [], None", raises("ValueError", r"")),
    (
        "nan",
        "with_value(SQUARE, 0, 0, nan), QUAD, None",
        raises("ValueError", r"vertex 0 has a non-finite"),
    ),
    (
        "inf-outside-faces",
        "np.vstack([SQUARE, [0, inf, 0]]), QUAD, None",
        raises("ValueError", r"vertex 4 has a non-finite"),
    ),
    ("huge-1e300", "SQUARE * 1e300, QUAD, None", raises("RuntimeError|ValueError", r"overflow")),
    # Planar to 1e-200 of its size: within the tolerance as it stands.
    ("unit-edge-and-1e200", "UNIT_AND_1E200, QUAD, None", COPY),
    ("large-1e154", "SQUARE * 1e154, QUAD, None", FINITE),
    ("tiny-1e-300", "SQUARE * 1e-300, QUAD, None", raises("ValueError", r"near zero length")),
    # a whole mesh at the absolute rule's scale: the error says why and what to do
    (
        "tiny-mesh-1e-20",
        "SQUARE * 1e-20, QUAD, None",
        raises("ValueError", r"only 1\.\d+e-20 across: scale it up.*at most 1e-16 model units"),
    ),
    (
        "coincident-corners",
        "with_value(SQUARE, 1, 0, 0), QUAD, None",
        raises("ValueError", r"between vertices 0 and 1; merge those vertices .*0 long"),
    ),
    ("threads-int32-max", "SQUARE, QUAD, None, threads=2**31 - 1", FINITE),
    ("threads-2**31", "SQUARE, QUAD, None, threads=2**31", raises("ValueError", r"threads must")),
    ("threads-float", "SQUARE, QUAD, None, threads=1.5", raises("ValueError", r"whole number")),
    (
        "threads-2**31-no-polygons",
        "SQUARE, [[0, 1, 2]], None, threads=2**31",
        raises("ValueError", r"threads must"),
    ),
    ("subnormal", "SQUARE * 5e-324, QUAD, None", raises("ValueError", r"near zero length")),
    ("vertices-object-numbers", "SQUARE.astype(object), QUAD, None", FINITE),
    (
        "vertices-complex",
        "SQUARE.astype(complex), QUAD, None",
        raises("TypeError", r"real numbers"),
    ),
    ("vertices-bool", "SQUARE.astype(bool), QUAD, None", raises("TypeError", r"real numbers")),
    (
        "vertices-n-by-3-by-1",
        "SQUARE[:, :, None], QUAD, None",
        raises("ValueError", r"shape \(n, 3\)"),
    ),
    ("vertices-1d", "SQUARE.ravel(), QUAD, None", raises("ValueError", r"shape \(n, 3\)")),
    ("vertices-ragged", "[[0, 0, 0], [1, 0]], [], None", raises("ValueError", r"\(n, 3\)")),
    (
        "closeness-weight-nan",
        "SQUARE, QUAD, None, closeness_weight=nan",
        raises("ValueError", r"closeness_weight"),
    ),
    (
        "rounds-negative",
        "SQUARE, QUAD, None, optimization_rounds=-1",
        raises("ValueError", r"optimization_rounds"),
    ),
    (
        "rounds-2**31",
        "SQUARE, QUAD, None, max_iterations=2**31",
        raises("ValueError", r"max_iterations"),
    ),
]


def _all_cases() -> list[tuple[str, str, Expect]]:
    cases = []
    for entry in ("list", "array", "fast"):
        for case_id, args, expect in NATIVE_CASES:
            if entry == "fast":
                expect = FAST_CASES.get(case_id, expect)
            cases.append((f"{entry}:{case_id}", f"run({entry!r}, {args})", expect))
    cases += [(f"array:{i}", f"run('array', {args})", expect) for i, args, expect in ARRAY_CASES]
    for entry in ("array", "fast"):
        cases += [(f"{entry}:{i}", f"run_same({entry!r}, {a})", SAME) for i, a in LAYOUT_CASES]
    cases += [(f"list:{i}", f"run('list', {args})", expect) for i, args, expect in LIST_CASES]
    cases += [(f"planarize:{i}", f"run('planarize', {a})", e) for i, a, e in PLANARIZE_CASES]
    return cases


CASES = _all_cases()


def _text(output: str | bytes | None) -> str:
    return output.decode(errors="replace") if isinstance(output, bytes) else output or ""


def _run_children(cases: list[tuple[str, str]]) -> dict[str, dict]:
    """Run the cases in child interpreters; a child that dies is replaced by a new one.

    The case that was running when a child died is recorded with how it died; the cases
    after it run in the next child.
    """
    outcomes: dict[str, dict] = {}
    pending = list(cases)
    while pending:
        try:
            done = subprocess.run(
                [sys.executable, "-c", CHILD],
                input=json.dumps(pending),
                capture_output=True,
                text=True,
                timeout=CASE_SECONDS * 3 + 5 * len(pending),
            )
            stdout, stderr, death = done.stdout, done.stderr, done.returncode
        except subprocess.TimeoutExpired as timeout:
            stdout, stderr, death = _text(timeout.stdout), _text(timeout.stderr), "timeout"
        started = None
        for line in stdout.splitlines():
            if not line.startswith(MARK):
                continue
            record = json.loads(line[len(MARK) :])
            if record.pop("started", False):
                started = record["id"]
            else:
                outcomes[record["id"]] = record
                started = None
        hung = death in ("timeout", -signal.SIGALRM)
        died = {"ok": False, "died": "hung" if hung else f"exit status {death}"}
        died["stderr"] = stderr[-2000:]
        remaining = [case for case in pending if case[0] not in outcomes]
        if started is not None:
            outcomes[started] = died
        elif len(remaining) == len(pending):
            # The child failed before its first case: no child will do better.
            outcomes.update({case_id: died for case_id, _ in remaining})
        pending = [case for case in remaining if case[0] not in outcomes]
    return outcomes


@pytest.fixture(scope="module")
def outcomes() -> dict[str, dict]:
    """Outcome of every hostile case, run once in child interpreters."""
    return _run_children([(case_id, expression) for case_id, expression, _ in CASES])


@pytest.mark.parametrize(
    ("case_id", "expression", "expect"), [pytest.param(*c, id=c[0]) for c in CASES]
)
def test_hostile_call_ends_in_exception_or_finite_positions(case_id, expression, expect, outcomes):
    outcome = outcomes[case_id]
    shown = f"{expression} -> {outcome}"
    assert "died" not in outcome, f"the interpreter did not survive: {shown}"
    if expect.kind == "raise":
        assert not outcome["ok"], f"expected {expect.error}, got a result: {shown}"
        assert re.fullmatch(expect.error, outcome["type"]), shown
        assert outcome["message"].strip(), f"empty message: {shown}"
        assert re.search(expect.gist, outcome["message"]), shown
        return
    if expect.kind == "safe" and not outcome["ok"]:
        assert outcome["type"] in ("RuntimeError", "ValueError"), shown
        assert outcome["message"].strip(), f"empty message: {shown}"
        return
    assert outcome["ok"], f"expected positions, got an exception: {shown}"
    assert outcome["shape"] == [outcome["n"], 3], shown
    assert outcome["finite"] or expect.kind == "copy", f"non-finite positions: {shown}"
    if expect.kind == "copy":
        assert outcome["copy"], f"expected the input back: {shown}"
    if expect.kind == "same":
        assert outcome["same"], f"the layout changed the result: {shown}"


# --------------------------------------------------------------------------------------
# Bad mesh files on the command line
# --------------------------------------------------------------------------------------


def _ply(fmt: str, vertices: int, faces: int, count: str = "uchar") -> bytes:
    return (
        f"ply\nformat {fmt} 1.0\nelement vertex {vertices}\nproperty float x\n"
        f"property float y\nproperty float z\nelement face {faces}\n"
        f"property list {count} int vertex_indices\nend_header\n"
    ).encode()


_CORNERS = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 1], [0, 1, 0]], dtype="<f4").tobytes()
_OBJ_QUAD = b"v 0 0 0\nv 1 0 0\nv 1 1 1\nv 0 1 0\n"
_OFF_QUAD = b"OFF\n4 1 0\n0 0 0\n1 0 0\n1 1 1\n0 1 0\n"
_PLY_ASCII = _ply("ascii", 4, 1) + b"0 0 0\n1 0 0\n1 1 1\n0 1 0\n"
_PLY_BINARY = _ply("binary_little_endian", 4, 1) + _CORNERS
_GARBAGE = bytes((7 * i * i + 3 * i + 1) % 256 for i in range(600))


def _binary_face(count: bytes, *corners: int) -> bytes:
    return count + np.array(corners, dtype="<i4").tobytes()


# (file name, content, regex the one stderr line must match after "quadlevel: error: ").
# A file that cannot be read is named in the message.
BAD_FILES = [
    ("empty.obj", b"", r"empty\.obj: file is empty"),
    ("blank.obj", b" \n\t\n", r"blank\.obj: file is empty"),
    ("truncated.obj", b"v 0 0 0\nv 1 0 0\nv 1 1", r"truncated\.obj: line 3"),
    ("garbage.obj", _GARBAGE, r"garbage\.obj: "),
    ("past-end.obj", _OBJ_QUAD + b"f 1 2 3 9\n", r"past-end\.obj: .*vertex 9"),
    ("index-zero.obj", _OBJ_QUAD + b"f 0 1 2\n", r"index-zero\.obj: .*index 0"),
    ("before-first.obj", _OBJ_QUAD + b"f 1 2 -5\n", r"before-first\.obj: .*-5"),
    ("two-corners.obj", _OBJ_QUAD + b"f 1 2\n", r"two-corners\.obj: .*3 corners"),
    # int() reads "1_0" as 10; the entry is refused with its line instead.
    ("underscore.obj", _OBJ_QUAD + b"f 1_0 2 3 4\n", r"underscore\.obj: line 5: bad face entry"),
    ("slash-x.obj", _OBJ_QUAD + b"f 1/x/ 2 3 4\n", r"slash-x\.obj: line 5: bad face entry '1/x/'"),
    (
        "nan.obj",
        _OBJ_QUAD.replace(b"v 1 0 0", b"v nan 0 0") + b"f 1 2 3 4\n",
        r"nan\.obj: .*non-finite",
    ),
    (
        "huge.obj",
        b"v 0 0 0\nv 1e300 0 0\nv 1e300 1e300 1\nv 0 1e300 0\nf 1 2 3 4\n",
        r"huge\.obj: .*overflow",
    ),
    ("empty.off", b"", r"empty\.off: file is empty"),
    ("garbage.off", _GARBAGE, r"garbage\.off: "),
    ("truncated.off", b"OFF\n4 1 0\n0 0 0\n1 0 0\n1 1 1\n", r"truncated\.off: .*ends early"),
    ("truncated-face.off", _OFF_QUAD + b"4 0 1 2", r"truncated-face\.off: .*ends early"),
    ("past-end.off", _OFF_QUAD + b"4 0 1 2 9\n", r"past-end\.off: .*vertex 9"),
    ("underscore.off", _OFF_QUAD + b"4 0 1 2 0_3\n", r"underscore\.off: line 7: bad face index"),
    ("negative.off", _OFF_QUAD + b"4 0 1 2 -1\n", r"negative\.off: .*vertex -1"),
    ("huge-index.off", _OFF_QUAD + b"4 0 1 2 99999999999999999999\n", r"huge-index\.off: "),
    ("huge-count.off", b"OFF\n99999999999 1 0\n0 0 0\n", r"huge-count\.off: .*ends early"),
    ("empty.ply", b"", r"empty\.ply: file is empty"),
    ("garbage.ply", _GARBAGE, r"garbage\.ply: "),
    ("header-only.ply", b"ply\nformat ascii 1.0\n", r"header-only\.ply: "),
    ("truncated-ascii.ply", _PLY_ASCII + b"4 0 1 2\n", r"truncated-ascii\.ply: .*ends early"),
    ("past-end-ascii.ply", _PLY_ASCII + b"4 0 1 2 9\n", r"past-end-ascii\.ply: .*vertex 9"),
    (
        "underscore-ascii.ply",
        _PLY_ASCII + b"4 0 1 2 0_3\n",
        r"underscore-ascii\.ply: line 14: bad face index",
    ),
    (
        "truncated-vertices.ply",
        _ply("binary_little_endian", 4, 1) + _CORNERS[:20],
        r"truncated-vertices\.ply: .*ends early",
    ),
    (
        "truncated-faces.ply",
        _PLY_BINARY + _binary_face(b"\x04", 0, 1, 2),
        r"truncated-faces\.ply: .*ends early",
    ),
    (
        "past-end-binary.ply",
        _PLY_BINARY + _binary_face(b"\x04", 0, 1, 2, 9),
        r"past-end-binary\.ply: .*vertex 9",
    ),
    (
        "int32-min-binary.ply",
        _PLY_BINARY + _binary_face(b"\x04", 0, 1, 2, -(2**31)),
        r"int32-min-binary\.ply: .*-2147483648",
    ),
    (
        "huge-list-count.ply",
        _ply("binary_little_endian", 4, 1, "uint")
        + _CORNERS
        + _binary_face(b"\xff" * 4, 0, 1, 2, 3),
        r"huge-list-count\.ply: ",
    ),
    (
        "negative-list-count.ply",
        _ply("binary_little_endian", 4, 1, "char") + _CORNERS + _binary_face(b"\xff", 0, 1, 2, 3),
        r"negative-list-count\.ply: ",
    ),
    (
        "huge-element-count.ply",
        _ply("binary_little_endian", 2**40, 1) + _CORNERS,
        r"huge-element-count\.ply: .*ends early",
    ),
    ("garbage-body.ply", _ply("binary_little_endian", 4, 1) + _GARBAGE, r"garbage-body\.ply: "),
    ("no-vertices.ply", _ply("binary_little_endian", 0, 0), r"no-vertices\.ply: .*no vertices"),
]


def _run_cli(args: list[str]) -> subprocess.CompletedProcess[str]:
    # The working folder stays that of the tests: the sanitizer run finds its build of the
    # package through a relative PYTHONPATH.
    return subprocess.run(
        [sys.executable, "-m", "quadlevel", *args],
        capture_output=True,
        text=True,
        timeout=120,
    )


def _assert_one_error_line(done: subprocess.CompletedProcess[str], gist: str) -> None:
    shown = f"exit {done.returncode}, stderr {done.stderr!r}"
    assert done.returncode == 1, shown
    assert "Traceback" not in done.stderr, shown
    assert done.stderr.count("\n") == 1 and done.stderr.endswith("\n"), shown
    assert re.match(r"quadlevel: error: ", done.stderr), shown
    assert re.search(gist, done.stderr), shown


@pytest.mark.parametrize(
    ("name", "content", "gist"), [pytest.param(*f, id=f[0]) for f in BAD_FILES]
)
def test_bad_mesh_file_fails_with_one_line_and_no_output(tmp_path, name, content, gist):
    source = tmp_path / "in"
    target = tmp_path / "out"
    source.mkdir()
    target.mkdir()
    (source / name).write_bytes(content)
    output = target / ("result" + Path(name).suffix)
    done = _run_cli([str(source / name), "-o", str(output), "--rounds", "3"])
    _assert_one_error_line(done, gist)
    assert os.listdir(target) == [], "a failed run left files behind"


def test_a_mesh_planar_to_1e_200_of_its_size_is_written_unchanged(tmp_path):
    # Its squares overflow, but its planarity does not: there is nothing to do.
    source = tmp_path / "unit-and-huge.obj"
    source.write_bytes(b"v 0 0 0\nv 1 0 0\nv 1e200 1e200 1\nv 0 1e200 0\nf 1 2 3 4\n")
    done = _run_cli([str(source), "-o", str(tmp_path / "out.obj")])
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert "largest planarity 0.000e+00 -> 0.000e+00" in done.stdout
    assert read_mesh(tmp_path / "out.obj")[0].tobytes() == read_mesh(source)[0].tobytes()


def _made(path: Path, content: bytes | None) -> Path:
    """A folder (content None) or a file at ``path``."""
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(content)
    return path


@pytest.mark.parametrize(
    ("make", "gist"),
    [
        pytest.param(lambda p: p / "missing.obj", r"missing\.obj: no such file", id="missing"),
        pytest.param(
            lambda p: _made(p / "folder.obj", None), r"folder\.obj: is a folder", id="folder"
        ),
        pytest.param(
            lambda p: _made(p / "meshes", None), r"meshes: is a folder", id="folder-no-extension"
        ),
        pytest.param(lambda p: _made(p / "mesh.stl", _GARBAGE), r"mesh\.stl: unknown", id="stl"),
    ],
)
def test_unreadable_input_fails_with_one_line(tmp_path, make, gist):
    target = tmp_path / "out"
    target.mkdir()
    done = _run_cli([str(make(tmp_path)), "-o", str(target / "result.obj")])
    _assert_one_error_line(done, gist)
    assert os.listdir(target) == []


# --------------------------------------------------------------------------------------
# Random meshes, valid and invalid, in-process
# --------------------------------------------------------------------------------------

EXTREME_COORDINATES = [math.nan, math.inf, -math.inf, 1e300, -1e200, 1e155, 1e-300, 5e-324]
WEIGHTS = [0.0, 1e-3, 1.0, 10.0, -1.0]
EPSILONS = [1e-16, 0.0, 1e-8, -1e-16, 1.0]


@st.composite
def random_meshes(draw) -> tuple[np.ndarray, list[list[int]], list[int]]:
    """Meshes of three kinds: clean ones (4 to 12 vertices, faces of 3 to 6 distinct
    corners, distinct fixed vertices), the same with NaN, infinite, huge or tiny
    coordinates, and hostile ones (0 to 12 vertices, faces of 0 to 6 corners and fixed
    lists with indices in -3..n+3, repeats included)."""
    kind = draw(st.sampled_from(["clean", "extreme", "hostile", "clean"]))
    n = draw(st.integers(0 if kind == "hostile" else 4, 12))
    number = st.floats(-10, 10, allow_nan=False)
    if kind == "extreme":
        number = st.one_of(number, st.sampled_from(EXTREME_COORDINATES))
    rows = draw(st.lists(st.tuples(number, number, number), min_size=n, max_size=n))
    vertices = np.array(rows, dtype=float).reshape(n, 3)
    if kind == "hostile":
        index = st.integers(-3, n + 3)
        faces = draw(st.lists(st.lists(index, max_size=6), max_size=4))
        return vertices, faces, draw(st.lists(index, max_size=n + 2))
    faces = []
    for _ in range(draw(st.integers(1, 4))):
        corners = draw(st.sampled_from([4, 5, 6, 3]))
        faces.append(draw(st.permutations(range(n)))[: min(corners, n)])
    fixed = draw(st.lists(st.integers(0, n - 1), unique=True, max_size=n)) if n else []
    return vertices, faces, fixed


@st.composite
def random_settings(draw) -> _cpp_qlvl.QuadlevelSettings:
    record = _cpp_qlvl.QuadlevelSettings()
    record.verbose = False
    record.optimization_rounds = draw(st.integers(0, 3))
    record.max_iterations = draw(st.integers(0, 3))
    record.closeness_weight = draw(st.sampled_from(WEIGHTS))
    record.min_closeness_weight = draw(st.sampled_from(WEIGHTS))
    record.projection_eps = draw(st.sampled_from(EPSILONS))
    record.w_identity = draw(st.sampled_from(EPSILONS))
    record.convergence_eps = draw(st.sampled_from(EPSILONS))
    return record


def scale_factor(vertices: np.ndarray, faces: list[list[int]]) -> float:
    """The run's scale: 1 over the shortest edge of the faces of four or more corners,
    each length summed in the run's order so that the value is the same to the bit."""
    shortest = math.inf
    for face in faces:
        if len(face) < 4:
            continue
        for i, a in enumerate(face):
            dx, dy, dz = (vertices[a] - vertices[face[(i + 1) % len(face)]]).tolist()
            length = math.sqrt((dx * dx + dy * dy) + dz * dz)
            if length < shortest:
                shortest = length
    return 1.0 / shortest


@settings(
    max_examples=150,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(mesh=random_meshes(), record=random_settings(), as_array=st.booleans())
def test_random_meshes_give_finite_positions_or_an_exception(mesh, record, as_array, capfd):
    vertices, faces, fixed = mesh
    n = len(vertices)
    capfd.readouterr()
    lines = []  # what run reports instead of writing it
    try:
        if as_array:
            result = reference_run(vertices, faces, fixed, record, on_diagnostic=lines.append)
        else:
            result = _cpp_qlvl.quadlevel(list(vertices), faces, fixed, record)
    except (RuntimeError, ValueError, TypeError) as error:
        assert str(error).strip(), f"{type(error).__name__} without a message"
        return
    result = np.array(result, dtype=float).reshape(-1, 3)
    assert result.shape == (n, 3)
    said = capfd.readouterr().out + "".join(line.message for line in lines)
    if "near zero length" in said:
        # The zero-length-edge exit hands back the input as it came, checked or not.
        assert np.array_equal(result, vertices, equal_nan=True)
        return
    assert all(len(face) >= 3 and all(0 <= i < n for i in face) for face in faces)
    if not any(len(face) > 3 for face in faces):
        # Nothing to planarize: the input comes back unchanged.
        assert np.array_equal(result, vertices, equal_nan=True)
        return
    assert np.isfinite(result).all(), "non-finite positions returned as success"
    assert all(0 <= i < n for i in fixed) and len(set(fixed)) == len(fixed)
    if as_array:
        # The run entry gives fixed vertices back exactly as they came.
        assert np.array_equal(result[fixed], vertices[fixed])
    else:
        # The native function scales and scales back, which may change a last bit.
        s = scale_factor(vertices, faces)
        np.testing.assert_allclose(result[fixed], vertices[fixed] * s / s, rtol=1e-15, atol=0)


# --------------------------------------------------------------------------------------
# Thread counts in every front-end
# --------------------------------------------------------------------------------------


def _front_end_call(front_end: str, threads: object, tolerance: float | None = None):
    """One call of a front-end with ``threads``; the mesh already meets ``tolerance`` when
    it is given, so that no run is needed."""
    import quadlevel
    from quadlevel._hosts import planarize_until

    vertices, faces = noisy_surface(4, 3, seed=1)
    if front_end == "planarize":
        return quadlevel.planarize(vertices, faces, threads=threads, tolerance=tolerance or 1e-6)
    if front_end == "planarize_with_report":
        return quadlevel.planarize_with_report(vertices, faces, threads=threads)[0]
    if front_end == "hosts":  # what the COMPAS plugin and the Blender worker call
        return planarize_until(vertices, faces, threads=threads, tolerance=tolerance).positions
    compas = pytest.importorskip("compas.datastructures")
    import compas_quadlevel

    mesh = compas.Mesh.from_vertices_and_faces(vertices.tolist(), faces)
    return compas_quadlevel.planarize_mesh(mesh, threads=threads, tolerance=tolerance)


FRONT_ENDS = ["planarize", "planarize_with_report", "hosts", "compas"]


@pytest.mark.parametrize("front_end", FRONT_ENDS)
@pytest.mark.parametrize(
    ("threads", "fine"),
    [(2**31, False), (2**70, False), (-1, False), (2.0, False), (True, False), (5000, True)],
)
def test_every_front_end_takes_thread_counts_by_one_rule(front_end, threads, fine):
    if fine:  # capped at 4 x the usable cores: no 5000 threads, the same result
        assert _front_end_call(front_end, threads) is not None
        return
    for tolerance in (None, 10.0):  # also when the mesh needs no run
        with pytest.raises(ValueError, match=r"^threads must be a whole number: 0 \(every core"):
            _front_end_call(front_end, threads, tolerance)


def test_a_command_line_thread_count_beyond_32_bits_is_one_error_line(tmp_path):
    import quadlevel

    vertices, faces = noisy_surface(3, 3, seed=1)
    source = tmp_path / "in.obj"
    quadlevel.write_mesh(source, vertices, faces)
    done = _run_cli([str(source), "-o", str(tmp_path / "out.obj"), "--threads", str(2**31)])
    assert done.returncode == 2 and "--threads" in done.stderr
    assert not (tmp_path / "out.obj").exists()


# --------------------------------------------------------------------------------------
# Results that deserve a warning, and what a warning raised as an error carries
# --------------------------------------------------------------------------------------


def _flying_vertex():
    """A 4 x 4 quad grid with every vertex but the middle one fixed: the reference run
    throws that vertex out of all proportion to the mesh."""
    vertices, faces = noisy_grid(4, 4, seed=1)
    return vertices, faces, [i for i in range(len(vertices)) if i != 12]


def _flying_vertex_beside_a_larger_part():
    """The flying vertex's grid beside a grid a thousand times larger: the move is judged
    against the vertex's own part of the mesh, which the larger part must not hide."""
    vertices, faces, fixed = _flying_vertex()
    large, large_faces = noisy_grid(10, 10, seed=2)
    offset = len(vertices)
    return (
        np.vstack([vertices, 1000.0 * large + [5000.0, 0.0, 0.0]]),
        [list(f) for f in faces] + [[i + offset for i in f] for f in large_faces],
        fixed,
    )


def _short_run():
    vertices, faces = noisy_surface(5, 4, seed=2)
    return vertices, faces, None


# (id, mesh, keyword arguments of planarize, category, regex of the message)
RESULT_WARNINGS = [
    (
        "tolerance-missed",
        _short_run,
        {"method": "reference", "optimization_rounds": 2},
        "ToleranceWarning",
        r"above the tolerance 1e-06 \(reference engine, 2 rounds",
    ),
    (
        "vertex-flies-away",
        _flying_vertex,
        {"method": "reference"},
        "DegradedMeshWarning",
        r"vertex 12 moved \d\.\d+ times the bounding-box diagonal of its part of the input",
    ),
    (
        "vertex-flies-away-beside-a-larger-part",
        _flying_vertex_beside_a_larger_part,
        {"method": "reference", "optimization_rounds": 30, "max_iterations": 10},
        "DegradedMeshWarning",
        r"vertex 12 moved \d\.\d+ times the bounding-box diagonal of its part of the input",
    ),
]


@pytest.mark.parametrize("with_report", [False, True])
@pytest.mark.parametrize(
    ("mesh", "kwargs", "category", "gist"),
    [pytest.param(*case[1:], id=case[0]) for case in RESULT_WARNINGS],
)
def test_a_warning_about_the_result_is_given_and_as_an_error_keeps_the_result(
    mesh, kwargs, category, gist, with_report
):
    import quadlevel

    vertices, faces, fixed = mesh()
    call = quadlevel.planarize_with_report if with_report else quadlevel.planarize
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        returned = call(vertices, faces, fixed, **kwargs)
    positions, report = returned if with_report else (returned, None)
    assert any(
        type(w.message).__name__ == category and re.search(gist, str(w.message)) for w in caught
    ), [str(w.message) for w in caught]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        warnings.simplefilter("error", getattr(quadlevel, category))
        with pytest.raises(getattr(quadlevel, category)) as raised:
            call(vertices, faces, fixed, **kwargs)
    # The exception carries the result (the reference run gives the same bits every time)
    # and, from planarize_with_report, the report.
    assert raised.value.positions.tobytes() == positions.tobytes()
    if with_report:
        assert raised.value.report.after == report.after
        assert raised.value.report.move_over_diagonal == report.move_over_diagonal
    else:
        assert not hasattr(raised.value, "report")


def test_the_report_shows_a_vertex_that_flew_away():
    import quadlevel

    vertices, faces, fixed = _flying_vertex()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, report = quadlevel.planarize_with_report(vertices, faces, fixed, method="reference")
        _, calm = quadlevel.planarize_with_report(vertices, faces, None, method="reference")
    assert report.move_over_diagonal > 1.0
    assert "x the bounding-box diagonal of its part of the input (flew away: above 1)" in str(
        report
    )
    assert calm.move_over_diagonal < 0.2 and "flew away" not in str(calm)


@pytest.mark.filterwarnings("ignore::UserWarning")  # a short reference run wrecks an edge
@pytest.mark.parametrize("method", ["fast", "reference"])
def test_an_input_changed_during_the_run_does_not_tear_the_result(method):
    import quadlevel

    vertices, faces = noisy_surface(6, 5, seed=4)
    fixed = [0, 7, 20]
    original = vertices.copy()
    expected, expected_report = quadlevel.planarize_with_report(
        original, faces, fixed, method=method, tolerance=0, optimization_rounds=4
    )
    edited = vertices.copy()

    def edit(round_, *_):
        edited[:] += 1.0  # what another thread of the caller might do meanwhile

    result, report = quadlevel.planarize_with_report(
        edited, faces, fixed, method=method, tolerance=0, optimization_rounds=4, progress=edit
    )
    assert not np.array_equal(edited, original)  # the fixture shows it
    # Every coordinate, fixed or free, and the report come from the input as it was.
    assert result.tobytes() == expected.tobytes()
    assert result[fixed].tobytes() == original[fixed].tobytes()
    assert report.before == expected_report.before
    assert report.max_displacement == expected_report.max_displacement


# --------------------------------------------------------------------------------------
# Memory stays flat over many calls, failing ones included
# --------------------------------------------------------------------------------------


def _resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="needs Linux /proc")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer keeps freed memory in quarantine, so the resident size grows",
)
def test_repeated_calls_do_not_leak(capfd):
    vertices, faces = noisy_surface(3, 3, seed=1)
    rows = list(vertices)
    broken = list(vertices)
    broken[5] = np.array([np.nan, 0.0, 0.0])  # fails after the objective is built
    record = _cpp_qlvl.QuadlevelSettings()
    record.verbose = False
    record.optimization_rounds = 1
    record.max_iterations = 1

    def stop(*_):
        raise KeyError("stop")  # leaves the run from inside a round

    broken_array = np.array(broken)

    def fast_run(*args, **kwargs):
        return native_run("fast", *args, **kwargs)[0]

    def calls() -> None:
        # The reference engine ...
        assert len(_cpp_qlvl.quadlevel(rows, faces, [0], record)) == len(rows)
        with pytest.raises(RuntimeError):
            _cpp_qlvl.quadlevel(broken, faces, [], record)
        assert reference_run(vertices, faces, [0], record).shape == vertices.shape
        with pytest.raises(KeyError):
            reference_run(vertices, faces, None, record, on_round=stop)
        with pytest.raises(RuntimeError):
            reference_run(vertices, faces, [1, 1], record)
        assert reference_run(vertices, faces, [0], record, threads=3).shape == vertices.shape
        # ... and the fast one, its thread pool and its factorisation included.
        assert fast_run(vertices, faces, [0], record).shape == vertices.shape
        assert fast_run(vertices, faces, [0], record, threads=3).shape == vertices.shape
        with pytest.raises(RuntimeError):
            fast_run(broken_array, faces, [], record)
        with pytest.raises(KeyError):
            fast_run(vertices, faces, None, record, on_round=stop, options={"tolerance": 0})
        with pytest.raises(RuntimeError):
            fast_run(vertices, faces, [1, 1], record)

    for _ in range(50):
        calls()
    gc.collect()
    capfd.readouterr()
    before = _resident_bytes()
    for _ in range(300):
        calls()
    gc.collect()
    capfd.readouterr()
    growth = _resident_bytes() - before
    # Each kind of call ran 300 times: a leak of 100 KB per call would add 30 MB.
    assert growth < 20 * 2**20, f"resident memory grew by {growth / 2**20:.1f} MB"
