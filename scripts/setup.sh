# Sourced by the other scripts: installs what a fresh machine lacks.
#   - Debian packages: Eigen, SuiteSparse (CHOLMOD), OpenBLAS, GoogleTest, clang-format
#     (with apt-get, as root or via sudo)
#   - for the tests of the Blender add-on, Debian's blender, xvfb and xdotool (not fatal)
#   - for the browser tests of the HTML view, Debian's chromium (not fatal)
#   - a virtual environment in .venv with the build and test tools
#   - the quadlevel package itself, built from this checkout
# Every step is skipped when its result is already there.

QUADLEVEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$QUADLEVEL_ROOT/.venv"
PY="$VENV/bin/python"

log() { printf '\n== %s\n' "$*"; }

ensure_debian_packages() {
    local missing=()
    [ -f /usr/include/eigen3/Eigen/Core ] || missing+=(libeigen3-dev)
    [ -f /usr/include/suitesparse/cholmod.h ] || missing+=(libsuitesparse-dev)
    ls /usr/lib/*/libopenblas.so /usr/lib/*/openblas-pthread/libopenblas.so >/dev/null 2>&1 \
        || missing+=(libopenblas-dev)
    if [ "${1:-}" = "--with-test-tools" ]; then
        [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
        command -v clang-format >/dev/null || missing+=(clang-format)
    fi
    command -v g++ >/dev/null || missing+=(g++)
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing Debian packages: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; return 1; }
        sudo="sudo"
    fi
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Debian's blender for the tests of the add-on (headless, and with a window on the virtual
# display of xvfb, driven by xdotool). Not fatal: when they cannot be installed those tests
# skip and give the reason, which is passed on in QUADLEVEL_BLENDER_MISSING.
ensure_blender() {
    local missing=() sudo="" out=""
    command -v blender >/dev/null || missing+=(blender)
    command -v Xvfb >/dev/null || missing+=(xvfb)
    command -v xdotool >/dev/null || missing+=(xdotool)
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            export QUADLEVEL_BLENDER_MISSING="installing ${missing[*]} with apt-get needs root or sudo"
            echo "$QUADLEVEL_BLENDER_MISSING; the Blender tests will skip" >&2
            return 0
        fi
        sudo="sudo"
    fi
    log "installing Debian packages for the tests of the Blender add-on: ${missing[*]}"
    if ! out=$( { $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}"; } 2>&1); then
        export QUADLEVEL_BLENDER_MISSING="apt-get install ${missing[*]} failed: $(printf '%s\n' "$out" | tail -n 1)"
        echo "$QUADLEVEL_BLENDER_MISSING; the Blender tests will skip" >&2
        return 0
    fi
    if ! out=$(blender -b --factory-startup --python-expr "pass" 2>&1); then
        echo "blender was installed but does not start headless:" >&2
        printf '%s\n' "$out" | tail -n 5 >&2
    fi
}

# Debian's chromium for the tests of the HTML view, driven headless by playwright (whose own
# browser download is not used). Not fatal: when it cannot be installed those tests skip and
# give the reason, which is passed on in QUADLEVEL_CHROMIUM_MISSING.
ensure_chromium() {
    local sudo="" out=""
    command -v chromium >/dev/null && return 0
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            export QUADLEVEL_CHROMIUM_MISSING="installing chromium with apt-get needs root or sudo"
            echo "$QUADLEVEL_CHROMIUM_MISSING; the browser tests of the HTML view will skip" >&2
            return 0
        fi
        sudo="sudo"
    fi
    log "installing Debian's chromium for the browser tests of the HTML view"
    if ! out=$( { $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            chromium; } 2>&1); then
        export QUADLEVEL_CHROMIUM_MISSING="apt-get install chromium failed: $(printf '%s\n' "$out" | tail -n 1)"
        echo "$QUADLEVEL_CHROMIUM_MISSING; the browser tests of the HTML view will skip" >&2
    fi
    return 0
}

ensure_venv() {
    if [ ! -x "$PY" ]; then
        log "creating the virtual environment .venv"
        python3 -m venv "$VENV"
    fi
    # Build tools, so that the package builds without an isolated build environment.
    "$PY" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "pybind11>=2.12" \
        "cmake>=3.18" ninja "$@"
    export PATH="$VENV/bin:$PATH"
}

# Builds and installs the package from this checkout (incremental: the CMake build
# directory under build/ is kept between runs).
install_package() {
    local extras="${1:-}"
    log "building and installing quadlevel${extras:+[$extras]}"
    "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
        "$QUADLEVEL_ROOT${extras:+[$extras]}"
}
