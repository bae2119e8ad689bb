#!/usr/bin/env bash
# Tries the virtual display driver as a person would by hand, in a private system root:
# starts the driver host, installs the driver's device node, runs `panelctl selftest`,
# removes the node and stops the driver host. Exits with panelctl's exit code.
#
#   scripts/driver-selftest.sh        uses build/bin (or $QEL_BUILD_DIR/bin), building it when missing
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath -m "${QEL_BUILD_DIR:-build}")/bin
if [ ! -x "$BIN/qel-driverhost" ] || [ ! -x "$BIN/panelctl" ] || [ ! -x "$BIN/qeldevnode" ] ||
   [ ! -f "$BIN/libQelVDD.so" ] || [ ! -f "$BIN/QelVDD.inf" ]; then
  scripts/build.sh
fi
export QEL_NET_SCOPE=loopback
# The simulated desktop: the self-test never puts a display on the session's X server.
export QEL_DESKTOP=standin
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel-driver-selftest.XXXXXX")
export QEL_SYSTEM_ROOT=$WORK/system
HOST_PID=
HOST_RC=0
# Stops the driver host; its exit code is kept (a crash or a sanitizer report fails the run).
stop_host() {
  if [ -n "$HOST_PID" ]; then
    kill -TERM "$HOST_PID" 2>/dev/null || true
    HOST_RC=0
    wait "$HOST_PID" || HOST_RC=$?
    HOST_PID=
  fi
}
finish() {
  local rc=$?
  stop_host
  if [ "$rc" != 0 ] || [ "$HOST_RC" != 0 ]; then
    # Kept for the person who reads the failure.
    echo "driver-selftest: failed; the driver host's log is $WORK/driverhost.log" >&2
    tail -n 40 "$WORK/driverhost.log" >&2
    rm -rf "$WORK/system"
  else
    rm -rf "$WORK"
  fi
}
trap finish EXIT

"$BIN/qel-driverhost" >"$WORK/driverhost.log" 2>&1 &
HOST_PID=$!
"$BIN/qeldevnode" install "$BIN/QelVDD.inf" 'Root\QelVDD'

# The adapter finishes its start-up on its own thread: wait until the driver says it is ready.
ready=0
for _ in $(seq 1 100); do
  if "$BIN/panelctl" info 2>/dev/null | grep -q adapterReady; then ready=1; break; fi
  if ! kill -0 "$HOST_PID" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "driver-selftest: the driver did not become ready; driver host log:" >&2
  cat "$WORK/driverhost.log" >&2
  exit 1
fi

set +e
"$BIN/panelctl" selftest
rc=$?
set -e
"$BIN/qeldevnode" remove 'Root\QelVDD'
stop_host
if [ "$HOST_RC" != 0 ]; then
  echo "driver-selftest: the driver host exited with $HOST_RC" >&2
  [ "$rc" = 0 ] && rc=1
fi
exit "$rc"
