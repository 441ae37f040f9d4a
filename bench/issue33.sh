#!/usr/bin/env bash
# Issue 33's bench: every one of its targets measured again, one part after the other, and
# RESULTS.md written with the Targets table (about 20 minutes on 15 cores; run it alone).
#
#   bash bench/issue33.sh                 # the whole of it, in bench/.venv (made by run.sh)
#   BENCH33_SKIP="million blender" bash bench/issue33.sh   # leave parts out
#
# Parts, in order, with their time here: the smooth designs (about 2 min), the levels against
# ShapeOp's best weight with its sweep bounded at 20 s a run (about 8 min), the threads
# (about 3 min), the million quads (about 3 min, alone; it needs some 5 GB free), Blender's
# Make Planar Faces (about 1.5 min, where blender is on PATH), the edit loop of the
# Planarizer (about 1 min).
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY="${PYTHON:-$BENCH_DIR/.venv/bin/python}"
SKIP=" ${BENCH33_SKIP:-} "
cd "$BENCH_DIR"

part() { [[ "$SKIP" != *" $1 "* ]]; }

if part smooth; then
  "$PY" smooth_designs.py
fi
if part levels; then
  "$PY" scaling.py --parts levels shapeop --shapeop-weights 1e-2 1e-4 1e-6 1e-8 --budget-s 20 \
    --note "issue 33's bench"
fi
if part threads; then
  "$PY" scaling.py --parts threads --repeats 2 --budget-s 60 --note "issue 33's bench"
fi
if part million; then
  "$PY" scaling.py --parts million --note "issue 33's bench, the million quads alone"
fi
if part blender && command -v blender >/dev/null; then
  "$PY" blender_race.py
fi
if part edit_loop; then
  "$PY" edit_loop.py || echo "bench: edit loop not measured" >&2
fi
"$PY" report.py "$BENCH_DIR"
