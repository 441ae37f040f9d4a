#!/usr/bin/env bash
# Builds the C++ tests and the extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the C++ tests (with leak checking) and the Python
# tests of the native module against that build. Called by scripts/test.sh.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
cd "$QUADLEVEL_ROOT"
ensure_debian_packages --with-test-tools
ensure_venv

build=build/sanitize
log "sanitizer build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUADLEVEL_SANITIZE=ON \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
log "C++ unit tests under ASan/UBSan"
(cd "$build" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 ctest --output-on-failure)

# A package tree whose extension is the sanitized one; it shadows the installed package.
pkg="$QUADLEVEL_ROOT/$build/python"
rm -rf "$pkg" && mkdir -p "$pkg"
cp -r python/quadlevel "$pkg/"
find "$pkg/quadlevel" \( -name __pycache__ -o -name '_cpp_qlvl*.so' \) -prune -exec rm -rf {} +
cp "$build"/_cpp_qlvl*.so "$pkg/quadlevel/"

log "Python tests of the native module under ASan/UBSan"
sanitized=(env LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONPATH="$pkg")
loaded=$("${sanitized[@]}" "$PY" -c "from quadlevel import _cpp_qlvl; print(_cpp_qlvl.__file__)")
case "$loaded" in
    "$pkg"/*) ;;
    *) echo "the sanitized module was not the one imported: $loaded" >&2; exit 1 ;;
esac
# The interpreter itself is not instrumented and keeps memory until exit, so leak checking
# is off here; tests/python/test_robustness.py checks that repeated calls keep memory flat.
"${sanitized[@]}" "$PY" -m pytest -q -p no:cacheprovider -m "not slow" \
    tests/python/test_native_module.py tests/python/test_run.py tests/python/test_robustness.py \
    tests/python/test_fast.py tests/python/test_threads.py tests/python/test_diagnostics.py
