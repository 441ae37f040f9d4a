#!/usr/bin/env bash
# The main job from a fresh clone: sets up what is missing, then generates a noisy freeform
# quad mesh, planarizes it and writes the input, the result, a report and a picture into
# the folder given as argument (default: quadlevel-demo). Then, for comparison, it runs
# the reference engine on the same mesh, which takes minutes; --no-compare skips that.
set -euo pipefail
source "$(dirname "$0")/setup.sh"
cd "$QUADLEVEL_ROOT"
ensure_debian_packages
ensure_venv
install_package plot
log "planarizing a generated freeform mesh, then comparing with the reference engine (minutes; --no-compare skips it)"
"$VENV/bin/quadlevel" demo "$@"
