#!/usr/bin/env bash
# Runs QEL for a while as people use it: the system it runs on (driver host, display and HID
# drivers) under a private X server, three emulated tablets that pair once by their codes typed
# into the window, then connect, take and release the screen, touch, drop mid-stream and come
# back at random. Every 45 s the tablets pause and the run checks that no monitor is left plugged
# without a holder and that a tablet can still take the screen.
#
#   scripts/soak.sh [minutes]      (default 2) with the build in $QEL_BUILD_DIR (default build)
#
# Fails on: QEL ending, a sanitizer report (when $SOAK_REPORTS names the reports folder), a
# monitor left plugged, a screen nobody can take, or growth past the bounds below between the
# first pause and the last (resident memory, threads, open descriptors).
set -euo pipefail
cd "$(dirname "$0")/.."
MINUTES=${1:-2}
[[ "$MINUTES" =~ ^[0-9]+$ ]] && [ "$MINUTES" -ge 1 ] || { echo "soak: minutes must be a whole number >= 1" >&2; exit 2; }
MAX_RSS_GROWTH_KB=$((32 * 1024))
MAX_THREAD_GROWTH=12
MAX_FD_GROWTH=24
BUILD_DIR=$(realpath -m "${QEL_BUILD_DIR:-build}")
BIN=$BUILD_DIR/bin
export QEL_NET_SCOPE=loopback
# The window opens straight onto the application: the tablets connect at once, and a code dialog
# opened under the start-up splash does not get the keyboard back on this bare X server.
export QEL_REDUCED_MOTION=1
# The X server is there for the window only: the displays and the virtual one stay simulated.
export QEL_DESKTOP=standin

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel-soak.XXXXXX")
export HOME=$WORK/home XDG_DATA_HOME=$WORK/home/.local/share XDG_CONFIG_HOME=$WORK/home/.config
export XDG_CACHE_HOME=$WORK/home/.cache XDG_RUNTIME_DIR=$WORK/run QEL_SYSTEM_ROOT=$WORK/system
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
DATA=$XDG_DATA_HOME/QEL
LOG=$DATA/qel_screencast.log
STOP=$WORK/stop
XVFB_PID= RUN_PID= QEL_PID= failed=0
declare -a LOOPS=()

say() { echo "soak: $*"; }
fail() { echo "soak: FAIL: $*" >&2; failed=1; }
finish() {
  touch "$STOP"
  for p in "${LOOPS[@]}"; do kill "$p" 2>/dev/null || true; done
  pkill -KILL -f "$BIN/qel-device-emulator" 2>/dev/null || true
  if [ -n "$RUN_PID" ]; then
    [ -n "${QEL_PID:-}" ] && kill -TERM "$QEL_PID" 2>/dev/null
    kill -TERM "$RUN_PID" 2>/dev/null || true
    wait "$RUN_PID" 2>/dev/null || true
  fi
  if [ -n "$XVFB_PID" ]; then kill -TERM "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  if [ "$failed" = 0 ]; then
    rm -rf "$WORK"
  else
    echo "soak: the run's files are kept in $WORK (QEL's log: $LOG)" >&2
  fi
}
trap finish EXIT

# A private X server, so the codes can be typed into the window.
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
exec 3>&-
for _ in $(seq 1 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || { fail "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n1 "$WORK/display")"
export QT_QPA_PLATFORM=xcb

# QEL with its driver host, as the main command starts it.
QEL_BUILD_DIR=$BUILD_DIR scripts/run.sh >"$WORK/run.out" 2>&1 &
RUN_PID=$!
PORT=
for _ in $(seq 1 600); do
  PORT=$(grep -ao "Host transport lắng nghe port [0-9]*" "$LOG" 2>/dev/null | head -n1 | grep -o "[0-9]*$" || true)
  [ -n "$PORT" ] && break
  kill -0 "$RUN_PID" 2>/dev/null || break
  sleep 0.2
done
[ -n "$PORT" ] || { fail "QEL did not start listening"; tail -n 20 "$WORK/run.out" >&2; exit 1; }
QEL_PID=$(pgrep -P "$RUN_PID" -x QEL | head -n1)
[ -n "$QEL_PID" ] || { fail "no QEL process"; exit 1; }
say "QEL $QEL_PID listens on port $PORT"

# The emulator is started by its own path, never through a shell function: a function run in
# the background is a subshell, and killing that leaves the emulator running.
EMU=("$BIN/qel-device-emulator" --port "$PORT")

# Pairing: each tablet asks once with its code; the code is typed into the window.
pair() {
  local i=$1 code=$2 out=$WORK/pair$1.out
  "${EMU[@]}" --code "$code" --name "Soak Tab $i" --key-file "$WORK/tab$i.key" --wait-ms 500 >"$out" 2>&1 &
  local dev=$!
  local window=
  for _ in $(seq 1 150); do
    grep -q "cho nguoi dung go ma hien tren tablet" "$LOG" 2>/dev/null && [ "$(grep -c "cho nguoi dung go ma hien tren tablet" "$LOG")" -ge "$i" ] && break
    sleep 0.2
  done
  for attempt in 1 2 3; do
    window=$(xdotool search --onlyvisible --name '^QEL$' 2>/dev/null | head -n1 || true)
    if [ -n "$window" ]; then
      xdotool windowfocus "$window" 2>/dev/null || true
      xdotool key --delay 20 ctrl+a BackSpace 2>/dev/null || true
      xdotool type --delay 40 "$code" 2>/dev/null || true
      xdotool key Return 2>/dev/null || true
    fi
    for _ in $(seq 1 40); do grep -q '"authenticated"' "$out" && break 2; sleep 0.2; done
  done
  wait "$dev" || true
  grep -q '"authenticated"' "$out" || { fail "tablet $i did not pair"; cat "$out" >&2; return 1; }
}
pair 1 314159
pair 2 271828
pair 3 141421
say "three tablets paired"

# One tablet's life: known device, random visits, some with the screen and input, some cut off.
INPUTS=("INPUT:t,1,d,32768,32768,0,0,0,0;t,1,u,32768,32768,0,0,0,0"
        "INPUT:t,2,d,1000,1000,0,0,0,0;t,2,m,60000,60000,0,0,0,0"
        "INPUT:p,5,h,32768,32768,0,0,0,0;p,5,d,32768,32768,256,0,0,0"
        "INPUT:t,3,d,16384,16384,0,0,0,0;t,4,d,49152,49152,0,0,0,0")
tablet() {
  local i=$1 n=0
  while [ ! -e "$STOP" ]; do
    if [ -e "$WORK/pause" ]; then sleep 0.2; continue; fi
    n=$((n + 1))
    local args=(--known --name "Soak Tab $i" --key-file "$WORK/tab$i.key" --wait-ms $((RANDOM % 4000 + 300)))
    if [ $((RANDOM % 3)) != 0 ]; then
      args+=(--screen "$WORK/tab$i.png" --send "${INPUTS[$((RANDOM % 4))]}" --send "${INPUTS[$((RANDOM % 4))]}")
    fi
    "${EMU[@]}" "${args[@]}" >"$WORK/tab$i.run" 2>&1 &
    local dev=$!
    if [ $((RANDOM % 2)) = 0 ]; then
      # Dropped mid-stream: the link goes without a word.
      sleep "0.$((RANDOM % 9 + 1))$((RANDOM % 10))"
      sleep $((RANDOM % 3))
      # A drop counts when it cut a session that was still up.
      if kill -0 "$dev" 2>/dev/null && grep -q '"authenticated"' "$WORK/tab$i.run" &&
         ! grep -q '"closed"' "$WORK/tab$i.run" && kill -KILL "$dev" 2>/dev/null; then
        echo drop >>"$WORK/drops$i"
      fi
    fi
    wait "$dev" 2>/dev/null || true
    cat "$WORK/tab$i.run" >>"$WORK/tab$i.out"
    # Back within the reconnect wait, or later.
    sleep "$((RANDOM % 3)).$((RANDOM % 10))"
  done
}

sample() {
  local rss threads fds
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$QEL_PID/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$QEL_PID/status")
  fds=$(ls "/proc/$QEL_PID/fd" | wc -l)
  echo "$rss $threads $fds"
}

alive() { kill -0 "$QEL_PID" 2>/dev/null; }

# A pause: the tablets stop, every reconnect wait runs out, then the checks.
check_pause() {
  touch "$WORK/pause"
  pkill -KILL -f "$BIN/qel-device-emulator" 2>/dev/null || true
  sleep 13
  alive || { fail "QEL ended"; return 1; }
  local state
  state=$("$BIN/panelctl" get-state 2>&1 || true)
  if ! grep -q "plugged=0" <<<"$state"; then
    fail "a monitor is left plugged with no tablet connected: $state"
  fi
  # Nobody holds the screen: a tablet takes it and sees the desktop.
  if ! "${EMU[@]}" --known --name "Soak Tab 1" --key-file "$WORK/tab1.key" --screen "$WORK/check.png" \
       --wait-ms 300 >"$WORK/check.out" 2>&1 || ! grep -q '"event":"screen"' "$WORK/check.out"; then
    fail "a tablet could not take the screen"
    cat "$WORK/check.out" >&2
  fi
  sleep 13
  rm -f "$WORK/pause"
}

END=$(( $(date +%s) + MINUTES * 60 ))
# The shell reports each emulator it killed; those lines go to a file, not the summary.
for i in 1 2 3; do tablet "$i" 2>>"$WORK/tablets.err" & LOOPS+=($!); done
BASE=
rounds=0
while [ "$(date +%s)" -lt "$END" ] && [ "$failed" = 0 ]; do
  sleep 45
  alive || { fail "QEL ended (see $LOG)"; break; }
  check_pause || break
  rounds=$((rounds + 1))
  now=$(sample)
  say "pause $rounds: rss/threads/fds $now"
  [ -z "$BASE" ] && BASE=$now
done
touch "$STOP"
pkill -KILL -f "$BIN/qel-device-emulator" 2>/dev/null || true
for p in "${LOOPS[@]}"; do wait "$p" 2>/dev/null || true; done
LOOPS=()
# Measured as the pauses were: every session's wait run out.
sleep 13

if alive && [ -n "$BASE" ]; then
  read -r rss0 thr0 fd0 <<<"$BASE"
  read -r rss1 thr1 fd1 <<<"$(sample)"
  [ $((rss1 - rss0)) -le "$MAX_RSS_GROWTH_KB" ] || fail "resident memory grew by $((rss1 - rss0)) KiB (bound $MAX_RSS_GROWTH_KB)"
  [ $((thr1 - thr0)) -le "$MAX_THREAD_GROWTH" ] || fail "threads grew from $thr0 to $thr1"
  [ $((fd1 - fd0)) -le "$MAX_FD_GROWTH" ] || fail "open descriptors grew from $fd0 to $fd1"
fi

# QEL ends in order on SIGTERM; a crash or a sanitizer's exit code shows here.
if alive; then
  kill -TERM "$QEL_PID"
  rc=0
  wait "$RUN_PID" || rc=$?
  RUN_PID=
  [ "$rc" = 0 ] || fail "QEL exited with $rc"
else
  fail "QEL ended during the run"
fi
if [ -n "${SOAK_REPORTS:-}" ] && [ -n "$(find "$SOAK_REPORTS" -type f -size +0 -print -quit 2>/dev/null)" ]; then
  fail "sanitizer reports in $SOAK_REPORTS"
  find "$SOAK_REPORTS" -type f -size +0 -exec cat {} + >&2
fi
sessions=$(grep -c '"authenticated"' "$WORK"/tab*.out 2>/dev/null | awk -F: '{s += $2} END {print s + 0}')
drops=$(cat "$WORK"/drops* 2>/dev/null | wc -l)
# Half of all visits end in a drop: a run without one did not test what it says.
[ "$drops" -gt 0 ] || fail "no link was dropped mid-session in $sessions sessions"
if [ "$failed" = 0 ]; then
  say "passed: $MINUTES min, $rounds pauses, $sessions sessions, $drops dropped mid-session"
  exit 0
fi
exit 1
