#!/usr/bin/env bash
# Starts QEL with the system it runs on: the driver host and the camera service for the system
# root (unless they already run there) with the display, HID and audio drivers' device nodes
# (installed when missing). What this launcher started stops when QEL exits. Arguments go to QEL.
#
# The build installs it beside the programs as bin/qel-launch; scripts/run.sh builds and then
# runs it, and the start-up entry ("Start with the system") runs it in place with --minimized.
set -euo pipefail
BIN=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
for p in QEL qel-driverhost qel-camerasvc qeldevnode; do
  [ -x "$BIN/$p" ] || { echo "qel-launch: $BIN/$p is missing; build QEL first (scripts/build.sh)" >&2; exit 1; }
done
# The window on the session's display server: Wayland's alone has no X to fall back on (Qt
# would try X there unless the session says it is Wayland's). Without one, draw off screen.
if [ -z "${QT_QPA_PLATFORM:-}" ]; then
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [ -z "${DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=wayland
  elif [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
  fi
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
# The user's data folder holds the logs; QEL works in it, also when started with --minimized.
DATA=${XDG_DATA_HOME:-$HOME/.local/share}/QEL
LOGS=$DATA
if ! mkdir -p "$DATA" 2>/dev/null || ! chmod 700 "$DATA" 2>/dev/null || [ ! -w "$DATA" ]; then
  # QEL itself then logs under the local application data, as the driver host does here.
  LOGS=${XDG_STATE_HOME:-$HOME/.local/state}/QEL/logs
  mkdir -p "$LOGS" 2>/dev/null && [ -w "$LOGS" ] || LOGS=$(mktemp -d "${TMPDIR:-/tmp}/qel-logs.XXXXXX")
  echo "qel-launch: the data folder $DATA cannot be written (paired tablets and settings are not kept);" \
       "the logs go to $LOGS" >&2
fi
export QEL_WORK_FOLDER=$DATA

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
# A closed terminal ends QEL in order too.
trap 'exit 129' HUP

# A service of the system: ours, or one that already runs for this root. STARTED is its pid,
# or empty when another one serves the root.
STARTED=
start_service() {
  local program=$1 log=$2 what=$3 pid
  STARTED=
  "$BIN/$program" >>"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 50); do
    grep -q "started\|already running" "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then STARTED=$pid; return 0; fi
  tail -n 1 "$log" | grep -q "already running" && return 0
  echo "qel-launch: $what did not start; its log is $log" >&2
  tail -n 5 "$log" >&2
  return 1
}
start_service qel-driverhost "$LOGS/qel-driverhost.log" "the driver host" || exit 1
HOST_PID=$STARTED
# The camera service (the frame server of "QEL Camera"); QEL runs without it.
start_service qel-camerasvc "$LOGS/qel-camerasvc.log" "the camera service" || true
CAMERA_PID=$STARTED

# The drivers' device nodes, installed once for the root.
install_node() {
  local inf=$1 id=$2
  if [ "$("$BIN/qeldevnode" count "$id")" = 0 ]; then
    "$BIN/qeldevnode" install "$BIN/$inf" "$id" >>"$LOGS/qel-driverhost.log" 2>&1 ||
      echo "qel-launch: could not install the device node $id (see $LOGS/qel-driverhost.log)" >&2
  fi
}
install_node QelVDD.inf 'Root\QelVDD'
install_node QelHidUm.inf 'Root\QelHid'
install_node QelAudio.inf 'Root\QelAudio'

# The driver host loads the drivers a moment after their nodes appear: QEL starts once they
# answer, or after 10 s without one (it takes a driver up when it comes).
wait_driver() {
  "$BIN/qeldevnode" wait "$1" 10000 >>"$LOGS/qel-driverhost.log" 2>&1 ||
    echo "qel-launch: $2 does not answer yet; QEL takes it up when it does" >&2
}
wait_driver '{A422AA4F-6F1E-49C2-A415-F64C47AC6E87}' "the display driver" &
WAIT_DISPLAY=$!
wait_driver '{7B9E4C21-3D8A-4F16-9A2C-5E148B6D0F33}' "the touch driver" &
WAIT_TOUCH=$!
wait_driver '\\.\QELAudioCtl' "the audio driver" &
WAIT_AUDIO=$!
wait "$WAIT_DISPLAY" "$WAIT_TOUCH" "$WAIT_AUDIO"

# QEL runs in the data folder, so its log is written there.
cd "$DATA" 2>/dev/null || cd "$LOGS"
set +e
"$BIN/QEL" "$@" &
QEL_PID=$!
wait "$QEL_PID"
rc=$?
QEL_PID=
exit "$rc"
