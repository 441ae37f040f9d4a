#!/usr/bin/env bash
# Runs every check of the project from a fresh clone, setting up what is missing first:
# formatting and lint, the C++ unit tests (ctest), the Python tests (pytest, with COMPAS from
# PyPI and Debian's blender for the host integrations, Debian's chromium for the HTML view),
# and the same native tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
cd "$QUADLEVEL_ROOT"

ensure_debian_packages --with-test-tools
ensure_blender
ensure_chromium
ensure_venv
install_package test

log "lint and format"
"$VENV/bin/ruff" check python tests bench examples
"$VENV/bin/ruff" format --check python tests bench examples
clang-format --dry-run -Werror $(find src tests/cpp -name "*.hpp" -o -name "*.cpp" | sort) bench/*.cpp

log "C++ unit tests"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUADLEVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tests
(cd build/tests && ctest --output-on-failure)

log "Python tests"
"$PY" -m pytest -q tests/python bench/test_bench.py
bash "$QUADLEVEL_ROOT/scripts/sanitize.sh"
