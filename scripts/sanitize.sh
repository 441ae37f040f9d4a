#!/usr/bin/env bash
# Builds the C++ tests and the extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the C++ tests (with leak checking) and the Python
# tests of the native module against that build; then builds them with ThreadSanitizer and
# runs the threaded tests (the C++ ones of the thread pool, the element passes and the
# engines, and the Python ones of concurrent runs) against that build. Called by
# scripts/test.sh.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
cd "$QUADLEVEL_ROOT"
ensure_debian_packages --with-test-tools
ensure_venv

build=build/sanitize
log "sanitizer build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUADLEVEL_SANITIZE=address \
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

# ThreadSanitizer. The dense kernels of large factorisations run on OpenBLAS's threads and
# parts of CHOLMOD on OpenMP's; neither library is instrumented, so the sanitizer cannot see
# how their threads synchronise, and scripts/tsan.supp sets aside what it reports inside
# them. The interpreter is not instrumented either but needs nothing set aside: its lock is
# taken and released through the pthread calls that the sanitizer intercepts. A report ends
# the process (exit status 66) and is kept in $tsan_log.* .
tsan=build/tsan
log "ThreadSanitizer build"
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUADLEVEL_SANITIZE=thread \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$tsan"
tsan_log="$QUADLEVEL_ROOT/$tsan/report"
rm -f "$tsan_log".*
report_races() {
    local found=0 file
    for file in "$tsan_log".*; do
        [ -e "$file" ] || continue
        cat "$file" >&2
        found=1
    done
    return "$found"
}
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_log:suppressions=$QUADLEVEL_ROOT/scripts/tsan.supp"

log "threaded C++ tests under TSan"
(cd "$tsan" && ctest -j4 --output-on-failure -R 'ThreadPool|ParallelElements|ParallelRuns|Fast|DiagnosticsSink') \
    || { report_races; exit 1; }

tsan_pkg="$QUADLEVEL_ROOT/$tsan/python"
rm -rf "$tsan_pkg" && mkdir -p "$tsan_pkg"
cp -r python/quadlevel "$tsan_pkg/"
find "$tsan_pkg/quadlevel" \( -name __pycache__ -o -name '_cpp_qlvl*.so' \) -prune -exec rm -rf {} +
cp "$tsan"/_cpp_qlvl*.so "$tsan_pkg/quadlevel/"
threaded=(env LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" PYTHONPATH="$tsan_pkg")
loaded=$("${threaded[@]}" "$PY" -c "from quadlevel import _cpp_qlvl; print(_cpp_qlvl.__file__)")
case "$loaded" in
    "$tsan_pkg"/*) ;;
    *) echo "the ThreadSanitizer module was not the one imported: $loaded" >&2; exit 1 ;;
esac
log "threaded Python tests under TSan"
# The reference engine runs about fifty times slower under the sanitizer: its concurrent
# runs are checked once, by the test of concurrent runs with their lines.
"${threaded[@]}" "$PY" -m pytest -q -p no:cacheprovider tests/python/test_threads.py \
    -k 'not test_a_raising_callback_ends_its_own_run_only[reference]' || { report_races; exit 1; }
report_races
