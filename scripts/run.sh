#!/usr/bin/env bash
# Installs what is missing, builds and starts QEL with the system it runs on (bin/qel-launch:
# the driver host, the camera service and the drivers' device nodes; what it started stops when
# QEL exits). Arguments go to QEL.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BUILD_DIR=$(realpath -m "${QEL_BUILD_DIR:-build}")
exec "$BUILD_DIR/bin/qel-launch" "$@"
