#!/usr/bin/env bash
# Installs what is missing, builds and starts QEL. Arguments go to QEL.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BUILD_DIR=${QEL_BUILD_DIR:-build}
# Without a display server, draw off screen.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
# Started from its own folder, as an installed program is; its log goes there.
cd "$BUILD_DIR/bin"
exec ./QEL "$@"
