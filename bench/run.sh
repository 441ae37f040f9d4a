#!/usr/bin/env bash
# Run the whole Quadlevel benchmark: set up bench/.venv, install the project and
# the peer planarizers from PyPI, run every workload, write bench/RESULTS.md.
#
#   bash bench/run.sh                  # full run (about 80 minutes)
#   bash bench/run.sh --quick          # small meshes and budgets, a few minutes
#   BENCH_SKIP_INSTALL=1 bash bench/run.sh --report-only
#
# Any arguments go to bench/run_bench.py (see --help there).
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(cd "$BENCH_DIR/.." && pwd)"
VENV="$BENCH_DIR/.venv"
PYTHON="${PYTHON:-python3}"

# Peers, pinned to the releases this harness was written against.
PEERS=(
  "compas==2.16.0"
  "compas_libigl==0.7.6"
  "compas_shapeop==0.1.2"
)

if [[ ! -x "$VENV/bin/python" ]]; then
  echo "bench: creating $VENV"
  "$PYTHON" -m venv "$VENV"
fi

if [[ "${BENCH_SKIP_INSTALL:-0}" != "1" ]]; then
  echo "bench: installing the peers and plotting into $VENV"
  "$VENV/bin/python" -m pip install --quiet --upgrade pip
  "$VENV/bin/python" -m pip install --quiet numpy matplotlib "${PEERS[@]}"
  echo "bench: installing quadlevel from $REPO_ROOT (builds the C++ core)"
  if ! "$VENV/bin/python" -m pip install --quiet "$REPO_ROOT"; then
    echo "bench: WARNING: quadlevel did not install; only the peers will be measured" >&2
  fi
fi

cd "$BENCH_DIR"
exec "$VENV/bin/python" "$BENCH_DIR/run_bench.py" "$@"
