#!/usr/bin/env bash
# Configures and builds into build/ (or $QEL_BUILD_DIR, relative to the checkout or absolute).
# It configures when the folder has no build yet or when the cmake options given differ from the
# ones it was last configured with, so a build is not configured again on every call.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath -m "${QEL_BUILD_DIR:-build}")
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt")
  if [ -n "$source_dir" ] && [ "$(realpath -m "$source_dir")" != "$(pwd -P)" ]; then
    echo "build: $BUILD_DIR is the build of another checkout ($source_dir); give this one a folder of its own (QEL_BUILD_DIR)" >&2
    exit 2
  fi
fi
OPTIONS_FILE=$BUILD_DIR/.qel-build-options
wanted=$(printf '%s\n' "$@")
if [ ! -f "$BUILD_DIR/build.ninja" ] || { [ $# -gt 0 ] && [ "$wanted" != "$(cat "$OPTIONS_FILE" 2>/dev/null)" ]; }; then
  cmake -S . -B "$BUILD_DIR" -G Ninja "$@"
  if [ $# -gt 0 ]; then printf '%s\n' "$wanted" >"$OPTIONS_FILE"; fi
fi
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
