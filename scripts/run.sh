#!/usr/bin/env bash
# Installs what is missing, builds and starts QEL with the system it runs on: the driver host and
# the camera service for the system root (unless they already run there) with the display, HID and
# audio drivers' device nodes (installed when missing). What this script started stops when QEL exits. Arguments go to QEL.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BIN=$PWD/${QEL_BUILD_DIR:-build}/bin
# Without a display server, draw off screen.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi

# The stand-in system's root, as the programs pick it when it is not given.
if [ -z "${QEL_SYSTEM_ROOT:-}" ]; then
  if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    QEL_SYSTEM_ROOT=$XDG_RUNTIME_DIR/qel-system
  else
    QEL_SYSTEM_ROOT=/tmp/qel-system-$(id -u)
  fi
fi
export QEL_SYSTEM_ROOT
# The user's data folder holds the logs.
DATA=${XDG_DATA_HOME:-$HOME/.local/share}/QEL
mkdir -p "$DATA"
chmod 700 "$DATA"

HOST_PID=
CAMERA_PID=
QEL_PID=
finish() {
  if [ -n "$QEL_PID" ] && kill -0 "$QEL_PID" 2>/dev/null; then
    kill -TERM "$QEL_PID" 2>/dev/null || true
    wait "$QEL_PID" 2>/dev/null || true
  fi
  if [ -n "$CAMERA_PID" ]; then
    kill -TERM "$CAMERA_PID" 2>/dev/null || true
    wait "$CAMERA_PID" 2>/dev/null || true
  fi
  if [ -n "$HOST_PID" ]; then
    kill -TERM "$HOST_PID" 2>/dev/null || true
    wait "$HOST_PID" 2>/dev/null || true
  fi
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The driver host: ours, or one that already runs for this root.
"$BIN/qel-driverhost" >>"$DATA/qel-driverhost.log" 2>&1 &
HOST_PID=$!
for _ in $(seq 1 50); do
  grep -q "started\|already running" "$DATA/qel-driverhost.log" 2>/dev/null && break
  kill -0 "$HOST_PID" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$HOST_PID" 2>/dev/null; then
  if ! tail -n 1 "$DATA/qel-driverhost.log" | grep -q "already running"; then
    echo "run: the driver host did not start; its log is $DATA/qel-driverhost.log" >&2
    tail -n 5 "$DATA/qel-driverhost.log" >&2
    exit 1
  fi
  HOST_PID=
fi

# The camera service (the frame server of "QEL Camera"): ours, or one that already runs.
"$BIN/qel-camerasvc" >>"$DATA/qel-camerasvc.log" 2>&1 &
CAMERA_PID=$!
for _ in $(seq 1 50); do
  grep -q "started\|already running" "$DATA/qel-camerasvc.log" 2>/dev/null && break
  kill -0 "$CAMERA_PID" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$CAMERA_PID" 2>/dev/null; then
  if ! tail -n 1 "$DATA/qel-camerasvc.log" | grep -q "already running"; then
    echo "run: the camera service did not start; its log is $DATA/qel-camerasvc.log" >&2
    tail -n 5 "$DATA/qel-camerasvc.log" >&2
  fi
  CAMERA_PID=
fi

# The drivers' device nodes, installed once for the root.
install_node() {
  local inf=$1 id=$2
  if [ "$("$BIN/qeldevnode" count "$id")" = 0 ]; then
    "$BIN/qeldevnode" install "$BIN/$inf" "$id" >>"$DATA/qel-driverhost.log" 2>&1 ||
      echo "run: could not install the device node $id (see $DATA/qel-driverhost.log)" >&2
  fi
}
install_node QelVDD.inf 'Root\QelVDD'
install_node QelHidUm.inf 'Root\QelHid'
install_node QelAudio.inf 'Root\QelAudio'

# QEL runs in the data folder, so its log is written there.
cd "$DATA"
set +e
"$BIN/QEL" "$@" &
QEL_PID=$!
wait "$QEL_PID"
rc=$?
QEL_PID=
exit "$rc"
