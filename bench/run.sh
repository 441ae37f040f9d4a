#!/usr/bin/env bash
# Run the whole Quadlevel benchmark: install what it needs (Debian's build dependencies,
# bench/.venv with the peers from PyPI, CMake and this project), run every measuring script,
# each storing its results in bench/*.json, and write bench/RESULTS.md from them.
#
#   bash bench/run.sh                  # everything measured again (about 3 hours)
#   bash bench/run.sh --quick          # small meshes and budgets, a few minutes
#   BENCH_SKIP_INSTALL=1 bash bench/run.sh --report-only   # RESULTS.md from the stored json
#   bash bench/issue33.sh              # issue 33's targets only (about 20 minutes)
#   bench/.venv/bin/python bench/edit_loop.py   # the edit loop alone (issue 29's targets)
#
# Any arguments go to bench/run_bench.py (see --help there).
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(cd "$BENCH_DIR/.." && pwd)"
PYTHON="${PYTHON:-python3}"

# The project's own setup: Debian's Eigen, SuiteSparse (CHOLMOD), OpenBLAS and g++.
# shellcheck source=../scripts/setup.sh
source "$REPO_ROOT/scripts/setup.sh"
BENCH_VENV="$BENCH_DIR/.venv"

# Peers, pinned to the releases this harness was written against. COMPAS 2 still ships
# COMPAS's pure-Python face planarizer (see bench/README.md), and compas_libigl and
# compas_shapeop need COMPAS 2, so one environment serves all three.
PEERS=(
  "compas==2.16.0"
  "compas_libigl==0.7.6"
  "compas_shapeop==0.1.2"
)

if [[ "${BENCH_SKIP_INSTALL:-0}" != "1" ]]; then
  ensure_debian_packages
fi

if [[ ! -x "$BENCH_VENV/bin/python" ]]; then
  echo "bench: creating $BENCH_VENV"
  "$PYTHON" -m venv "$BENCH_VENV"
fi

if [[ "${BENCH_SKIP_INSTALL:-0}" != "1" ]]; then
  echo "bench: installing the peers, plotting and CMake into $BENCH_VENV"
  "$BENCH_VENV/bin/python" -m pip install --quiet --upgrade pip
  "$BENCH_VENV/bin/python" -m pip install --quiet numpy matplotlib "cmake>=3.18" ninja \
    "${PEERS[@]}"
  echo "bench: installing quadlevel from $REPO_ROOT (builds the C++ core)"
  # Every system is measured with the package's own planarity and mesh reader.
  if ! "$BENCH_VENV/bin/python" -m pip install --quiet "$REPO_ROOT"; then
    echo "bench: quadlevel did not install; it measures every system, so nothing can run" >&2
    exit 1
  fi
fi

# The per-phase profile is configured with the CMake of the environment.
export PATH="$BENCH_VENV/bin:$PATH"
cd "$BENCH_DIR"
if [[ $# -gt 0 ]]; then
  exec "$BENCH_VENV/bin/python" "$BENCH_DIR/run_bench.py" "$@"
fi
# The whole benchmark: then the fast engine's schedule variants against its reference runs.
"$BENCH_VENV/bin/python" "$BENCH_DIR/run_bench.py"
"$BENCH_VENV/bin/python" "$BENCH_DIR/schedule_experiments.py"
# Every level from 1k to 100k quads against ShapeOp's best weight per workload, and threads;
# then the million quads in a part of their own.
"$BENCH_VENV/bin/python" "$BENCH_DIR/scaling.py"
"$BENCH_VENV/bin/python" "$BENCH_DIR/scaling.py" --parts million
# Smooth noiseless designs: calls aimed at each level against the reference run (about 2 min).
"$BENCH_VENV/bin/python" "$BENCH_DIR/smooth_designs.py"
# Keeping the design: closeness modes and fairness against ShapeOp.
"$BENCH_VENV/bin/python" "$BENCH_DIR/design_compare.py"
# This build against the baseline build (its checkout and venv made once by --setup).
BASELINE_DIR="${BENCH_BASELINE_DIR:-/work/baseline}"
if [[ ! -x "$BASELINE_DIR/.venv/bin/python" ]]; then
  "$BENCH_VENV/bin/python" "$BENCH_DIR/baseline.py" --setup --baseline-dir "$BASELINE_DIR"
fi
"$BENCH_VENV/bin/python" "$BENCH_DIR/baseline.py" --baseline-dir "$BASELINE_DIR"
# The edit loop needs quadlevel.Planarizer; without it the script says so and stops.
"$BENCH_VENV/bin/python" "$BENCH_DIR/edit_loop.py" || echo "bench: edit loop not measured" >&2
# Blender's own Make Planar Faces at the loose end (skipped without blender on PATH).
if command -v blender >/dev/null; then
  "$BENCH_VENV/bin/python" "$BENCH_DIR/blender_race.py" || echo "bench: Blender race not measured" >&2
fi
# The HTML view on 90k quads (its browser times need the project's .venv with playwright).
VIEW_PY="$BENCH_DIR/../.venv/bin/python"
[[ -x "$VIEW_PY" ]] || VIEW_PY="$BENCH_VENV/bin/python"
"$VIEW_PY" "$BENCH_DIR/view_size.py" || echo "bench: HTML view not measured" >&2
"$BENCH_VENV/bin/python" "$BENCH_DIR/stop_tests.py" || echo "bench: stop tests not measured" >&2
# Unused vertices, tiny edges and the edge_ratio bound (a minute or two).
"$BENCH_VENV/bin/python" "$BENCH_DIR/native_costs.py"
# Big mesh files read and written: peak memory over the file's size.
"$BENCH_VENV/bin/python" "$BENCH_DIR/mesh_files.py" || echo "bench: mesh files not measured" >&2
# A NURBS design surface as the reference against the default call and the input surface.
"$BENCH_VENV/bin/python" "$BENCH_DIR/reference_surface.py"
exec "$BENCH_VENV/bin/python" "$BENCH_DIR/run_bench.py" --report-only
