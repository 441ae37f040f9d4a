#!/usr/bin/env bash
# The main job from a fresh clone: sets up what is missing, then generates a noisy freeform
# quad mesh, planarizes it and writes the input, the result, a report and a picture into
# the folder given as argument (default: quadlevel-demo). Then, for comparison, it runs
# the reference engine on the same mesh, which takes minutes; --no-compare skips that.
# A folder given is taken from the folder the script is called from. The package is built
# and installed only when it is missing or its sources changed since it was installed.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
ensure_debian_packages
if ! package_up_to_date plot; then
    (cd "$QUADLEVEL_ROOT" && ensure_venv && install_package plot)
fi
log "planarizing a generated freeform mesh, then comparing with the reference engine (minutes; --no-compare skips it)"
"$VENV/bin/quadlevel" demo "$@"
