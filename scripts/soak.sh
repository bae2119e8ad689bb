#!/usr/bin/env bash
# Runs QEL for a while as people use it: the system it runs on (driver host, display and HID
# drivers, as the launcher sets it up) under a private X server, three emulated tablets that pair
# once by their codes typed into the window; one visit takes the screen and sends every kind of
# input; then they connect, take and release the screen, touch, drop mid-stream and come back at
# random. Every 45 s the tablets pause and the run checks that no
# monitor is left plugged without a holder and that a tablet can still take the screen.
#
#   scripts/soak.sh [minutes] [--desktop standin|x11]
#                   minutes: default 2; the build in $QEL_BUILD_DIR (default build)
#   --desktop standin  (default) Xvfb for the window only; the displays and the virtual one are
#                   the simulated desktop's
#   --desktop x11   the X desktop itself: a private Xorg with the dummy driver (tests/x11/dummy.conf)
#                   and openbox; the tablets' monitors join and leave its screen and their touches
#                   reach it. At each pause also: no monitor and no mode added to the screen is left
#                   (RandR), no pointer button is down, and from the first pause to the end the X
#                   connections, windows, MIT-SHM segments and pointer barriers QEL and the driver
#                   host hold do not grow (X-Resource, through bin/qel-xprobe)
#
# Fails on: QEL ending, a sanitizer report (when $SOAK_REPORTS names the reports folder), a
# monitor left plugged, a screen nobody can take, or growth past the bounds below between the
# first pause and the last (resident memory, threads, open descriptors).
# It ends only what it started, by process id: other runs on the machine keep their emulators.
set -euo pipefail
cd "$(dirname "$0")/.."
MINUTES=2 DESKTOP=standin
while [ $# -gt 0 ]; do
  case "$1" in
    --desktop)
      DESKTOP=${2:-}
      [ "$DESKTOP" = standin ] || [ "$DESKTOP" = x11 ] || { echo "soak: --desktop takes standin or x11" >&2; exit 2; }
      shift ;;
    *)
      [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] || { echo "soak: minutes must be a whole number >= 1" >&2; exit 2; }
      MINUTES=$1 ;;
  esac
  shift
done
MAX_RSS_GROWTH_KB=$((32 * 1024))
MAX_THREAD_GROWTH=12
MAX_FD_GROWTH=24
BUILD_DIR=$(realpath -m "${QEL_BUILD_DIR:-build}")
BIN=$BUILD_DIR/bin
export QEL_NET_SCOPE=loopback
# The window opens straight onto the application: the tablets connect at once, and a code dialog
# opened under the start-up splash does not get the keyboard back on this bare X server.
export QEL_REDUCED_MOTION=1
if [ "$DESKTOP" = x11 ]; then
  export QEL_DESKTOP=x11
  [ -x "$BIN/qel-xprobe" ] || { echo "soak: $BIN/qel-xprobe is missing; build QEL first" >&2; exit 2; }
else
  # The X server is there for the window only: the displays and the virtual one stay simulated.
  export QEL_DESKTOP=standin
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel-soak.XXXXXX")
export HOME=$WORK/home XDG_DATA_HOME=$WORK/home/.local/share XDG_CONFIG_HOME=$WORK/home/.config
export XDG_CACHE_HOME=$WORK/home/.cache XDG_RUNTIME_DIR=$WORK/run QEL_SYSTEM_ROOT=$WORK/system
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
DATA=$XDG_DATA_HOME/QEL
LOG=$DATA/qel_screencast.log
STOP=$WORK/stop
XSERVER_PID= WM_PID= RUN_PID= QEL_PID= HOST_PID= DEV_PID= failed=0
declare -a LOOPS=()

say() { echo "soak: $*"; }
fail() { echo "soak: FAIL: $*" >&2; failed=1; }
# Waits up to $2 tenths of a second for the process $1, a child of this shell, to end.
reaped() {
  local i
  for ((i = 0; i < $2; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
# Ends the tablet loops: each ends its own emulator, by its pid, and then itself.
stop_tablets() {
  touch "$STOP"
  local p
  for p in "${LOOPS[@]}"; do
    reaped "$p" 100 || kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  LOOPS=()
}
finish() {
  stop_tablets
  if [ -n "$DEV_PID" ] && jobs -pr | grep -qx "$DEV_PID"; then kill -KILL "$DEV_PID" 2>/dev/null || true; wait "$DEV_PID" 2>/dev/null || true; fi
  if [ -n "$RUN_PID" ]; then
    [ -n "${QEL_PID:-}" ] && kill -TERM "$QEL_PID" 2>/dev/null
    kill -TERM "$RUN_PID" 2>/dev/null || true
    wait "$RUN_PID" 2>/dev/null || true
  fi
  for p in $WM_PID $XSERVER_PID; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ "$failed" = 0 ]; then
    rm -rf "$WORK"
  else
    echo "soak: the run's files are kept in $WORK (QEL's log: $LOG)" >&2
  fi
}
trap finish EXIT

# A private X server, so the codes can be typed into the window. It writes its display number
# and a new line once it takes connections.
exec 3>"$WORK/display"
if [ "$DESKTOP" = x11 ]; then
  mkdir -p "$WORK/xorg.d"
  /usr/lib/xorg/Xorg -displayfd 3 -config "$PWD/tests/x11/dummy.conf" -configdir "$WORK/xorg.d" -noreset \
    -nolisten tcp -logfile "$WORK/Xorg.log" >"$WORK/xserver.log" 2>&1 &
else
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -noreset -nolisten tcp >"$WORK/xserver.log" 2>&1 &
fi
XSERVER_PID=$!
exec 3>&-
for _ in $(seq 1 200); do grep -q '^[0-9][0-9]*$' "$WORK/display" 2>/dev/null && break; sleep 0.1; done
grep -q '^[0-9][0-9]*$' "$WORK/display" || { fail "the X server did not start"; cat "$WORK/xserver.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$WORK/display")"
export QT_QPA_PLATFORM=xcb
if [ "$DESKTOP" = x11 ]; then
  # The screen as it is before QEL: what every pause must find again.
  "$BIN/qel-xprobe" | grep -E '^(output|mode) ' | sort >"$WORK/screen.before"
  grep -q '^output ' "$WORK/screen.before" || { fail "the X server shows no output"; exit 1; }
  if command -v openbox >/dev/null; then
    openbox >"$WORK/openbox.log" 2>&1 &
    WM_PID=$!
  fi
fi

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
HOST_PID=$(pgrep -P "$RUN_PID" -x qel-driverhost | head -n1 || true)
[ "$DESKTOP" != x11 ] || [ -n "$HOST_PID" ] || { fail "no driver host started by the launcher"; exit 1; }
say "QEL $QEL_PID listens on port $PORT (desktop: $DESKTOP)"

# The emulator is started by its own path, never through a shell function: a function run in
# the background is a subshell, and killing that leaves the emulator running.
EMU=("$BIN/qel-device-emulator" --port "$PORT")

# Pairing: each tablet asks once with its code; the code is typed into the window.
pair() {
  local i=$1 code=$2 out=$WORK/pair$1.out
  "${EMU[@]}" --code "$code" --name "Soak Tab $i" --key-file "$WORK/tab$i.key" --wait-ms 500 >"$out" 2>&1 &
  DEV_PID=$!
  local dev=$DEV_PID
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
  DEV_PID=
  grep -q '"authenticated"' "$out" || { fail "tablet $i did not pair"; cat "$out" >&2; return 1; }
}
pair 1 314159
pair 2 271828
pair 3 141421
say "three tablets paired"

# One tablet's life: known device, random visits, some with the screen and input, some cut off.
# Some presses come without their release (touch, pen tip and barrel, mouse left and right): the
# tablet leaves with them down.
INPUTS=("INPUT:t,1,d,32768,32768,0,0,0,0;t,1,u,32768,32768,0,0,0,0"
        "INPUT:t,2,d,1000,1000,0,0,0,0;t,2,m,60000,60000,0,0,0,0"
        "INPUT:p,5,h,32768,32768,0,0,0,0;p,5,d,32768,32768,256,0,0,0"
        "INPUT:t,3,d,16384,16384,0,0,0,0;t,4,d,49152,49152,0,0,0,0"
        "INPUT:p,5,h,20000,20000,0,0,0,0;p,5,d,20000,20000,300,0,0,1"
        "INPUT:m,0,d,40000,30000,0,0,0,0;m,0,m,42000,31000,0,0,0,0"
        "INPUT:m,0,d,30000,40000,0,0,0,2")
# The loop starts each emulator itself and only it ends it, by its pid while the pid is still
# one of its running jobs. On a pause it ends its emulator, notes that it is idle and waits.
tablet() {
  local i=$1 dev=
  running() { [ -n "$dev" ] && jobs -pr | grep -qx "$dev"; }
  # Ends the emulator (when still running) and reaps it.
  end_dev() {
    [ -n "$dev" ] || return 0
    if running; then kill -KILL "$dev" 2>/dev/null || true; fi
    wait "$dev" 2>/dev/null || true
    dev=
  }
  trap 'end_dev; exit 0' TERM
  while [ ! -e "$STOP" ]; do
    if [ -e "$WORK/pause" ]; then touch "$WORK/idle$i"; sleep 0.2; continue; fi
    rm -f "$WORK/idle$i"
    local args=(--known --name "Soak Tab $i" --key-file "$WORK/tab$i.key" --wait-ms $((RANDOM % 4000 + 300)))
    if [ $((RANDOM % 3)) != 0 ]; then
      args+=(--screen "$WORK/tab$i.png" --send "${INPUTS[$((RANDOM % ${#INPUTS[@]}))]}"
             --send "${INPUTS[$((RANDOM % ${#INPUTS[@]}))]}")
    fi
    "${EMU[@]}" "${args[@]}" >"$WORK/tab$i.run" 2>&1 &
    dev=$!
    # Dropped mid-stream (the link goes without a word) after a while, or left to end by itself.
    local cut=-1 t=0
    [ $((RANDOM % 2)) = 0 ] && cut=$((RANDOM % 30 + 1))
    while running; do
      if [ -e "$WORK/pause" ] || [ -e "$STOP" ]; then end_dev; break; fi
      if [ "$t" = "$cut" ]; then
        # A drop counts when it cut a session that was still up.
        if grep -q '"authenticated"' "$WORK/tab$i.run" && ! grep -q '"closed"' "$WORK/tab$i.run" &&
           running && kill -KILL "$dev" 2>/dev/null; then
          echo drop >>"$WORK/drops$i"
        fi
      fi
      sleep 0.1
      t=$((t + 1))
    done
    end_dev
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

# The X server after the tablets left: the screen as before QEL (outputs and modes), no pointer
# button down; what QEL and the driver host hold there goes to $WORK/xres.$1 as "who:what count"
# lines (connections, windows, MIT-SHM segments, pointer barriers).
check_x() {
  local probe
  if ! probe=$("$BIN/qel-xprobe" "$QEL_PID" "$HOST_PID" 2>&1); then
    fail "the X server could not be read: $probe"
    return 1
  fi
  local screen
  screen=$(grep -E '^(output|mode) ' <<<"$probe" | sort || true)
  if [ "$screen" != "$(cat "$WORK/screen.before")" ]; then
    fail "$1: the screen is not as before QEL (< before, > now):
$(diff "$WORK/screen.before" - <<<"$screen" | grep '^[<>]' || true)"
  fi
  local buttons
  buttons=$(grep '^buttons' <<<"$probe" || true)
  [ "$buttons" = buttons ] || fail "$1: pointer buttons left down:${buttons#buttons}"
  awk -v qel="$QEL_PID" -v host="$HOST_PID" '
    function who(pid) { return pid == qel ? "QEL" : "driver-host" }
    $1 == "clients" { print who($2) ":connections " $3 }
    $1 == "resource" && ($3 == "WINDOW" || $3 == "ShmSeg" || $3 == "XFixesPointerBarrier") { n[who($2) ":" $3] += $4 }
    END {
      split("WINDOW ShmSeg XFixesPointerBarrier", types, " ")
      for (t in types) { print "QEL:" types[t] " " (n["QEL:" types[t]] + 0); print "driver-host:" types[t] " " (n["driver-host:" types[t]] + 0) }
    }' <<<"$probe" | sort >"$WORK/xres.$1"
}

# A pause: the tablets end their emulators and wait, every reconnect wait runs out, then the checks.
check_pause() {
  rm -f "$WORK"/idle?
  touch "$WORK/pause"
  local i
  for i in 1 2 3; do
    for _ in $(seq 1 100); do [ -e "$WORK/idle$i" ] && break; sleep 0.1; done
    [ -e "$WORK/idle$i" ] || fail "tablet $i did not pause"
  done
  sleep 13
  alive || { fail "QEL ended"; return 1; }
  local state
  state=$("$BIN/panelctl" get-state 2>&1 || true)
  if ! grep -q "plugged=0" <<<"$state"; then
    fail "a monitor is left plugged with no tablet connected: $state"
  fi
  [ "$DESKTOP" != x11 ] || check_x "pause$1"
  # Nobody holds the screen: a tablet takes it and sees the desktop.
  if [ "$DESKTOP" = x11 ]; then
    # The X desktop paints no frame numbers for the emulator to read: decoded pictures count, and
    # the tablet is ended once it has them.
    "${EMU[@]}" --known --name "Soak Tab 1" --key-file "$WORK/tab1.key" --screen "$WORK/check.png" \
      --wait-ms 300 >"$WORK/check.out" 2>&1 &
    DEV_PID=$!
    for _ in $(seq 1 400); do
      grep -q '"event":"screen_stream".*"pictures":[1-9]' "$WORK/check.out" && break
      jobs -pr | grep -qx "$DEV_PID" || break
      sleep 0.1
    done
    jobs -pr | grep -qx "$DEV_PID" && kill -KILL "$DEV_PID" 2>/dev/null || true
    wait "$DEV_PID" 2>/dev/null || true
    DEV_PID=
    if ! grep -q '"event":"screen_stream".*"pictures":[1-9]' "$WORK/check.out"; then
      fail "a tablet could not take the screen"
      cat "$WORK/check.out" >&2
    fi
  elif ! "${EMU[@]}" --known --name "Soak Tab 1" --key-file "$WORK/tab1.key" --screen "$WORK/check.png" \
       --wait-ms 300 >"$WORK/check.out" 2>&1 || ! grep -q '"event":"screen"' "$WORK/check.out"; then
    fail "a tablet could not take the screen"
    cat "$WORK/check.out" >&2
  fi
  sleep 13
  rm -f "$WORK/pause"
}

# Every kind of use once before the first pause, whose counts are the baseline: what QEL opens at
# its first use of something (the X connection of its injected input at the first mouse record)
# is open by then, and what grows with every session still grows after it.
warm=(--known --name "Soak Tab 1" --key-file "$WORK/tab1.key" --screen "$WORK/warm.png" --wait-ms 1500)
for input in "${INPUTS[@]}"; do warm+=(--send "$input"); done
"${EMU[@]}" "${warm[@]}" >"$WORK/warm.out" 2>&1 || true
# The inputs go out once the screen stream has started.
grep -q '"event":"screen' "$WORK/warm.out" || { fail "a tablet could not take the screen before the run"; cat "$WORK/warm.out" >&2; exit 1; }
say "every kind of input sent once"

END=$(( $(date +%s) + MINUTES * 60 ))
# The shell reports each emulator it killed; those lines go to a file, not the summary.
for i in 1 2 3; do tablet "$i" 2>>"$WORK/tablets.err" & LOOPS+=($!); done
BASE=
rounds=0
while [ "$(date +%s)" -lt "$END" ] && [ "$failed" = 0 ]; do
  sleep 45
  alive || { fail "QEL ended (see $LOG)"; break; }
  check_pause $((rounds + 1)) || break
  rounds=$((rounds + 1))
  now=$(sample)
  say "pause $rounds: rss/threads/fds $now"
  [ "$DESKTOP" != x11 ] || say "pause $rounds: X $(tr '\n' ' ' <"$WORK/xres.pause$rounds")"
  [ -z "$BASE" ] && BASE=$now
done
stop_tablets
# Measured as the pauses were: every session's wait run out.
sleep 13

if alive && [ -n "$BASE" ]; then
  read -r rss0 thr0 fd0 <<<"$BASE"
  read -r rss1 thr1 fd1 <<<"$(sample)"
  [ $((rss1 - rss0)) -le "$MAX_RSS_GROWTH_KB" ] || fail "resident memory grew by $((rss1 - rss0)) KiB (bound $MAX_RSS_GROWTH_KB)"
  [ $((thr1 - thr0)) -le "$MAX_THREAD_GROWTH" ] || fail "threads grew from $thr0 to $thr1"
  [ $((fd1 - fd0)) -le "$MAX_FD_GROWTH" ] || fail "open descriptors grew from $fd0 to $fd1"
  if [ "$DESKTOP" = x11 ]; then
    check_x end
    say "end: X $(tr '\n' ' ' <"$WORK/xres.end")"
    # Nothing held on the X server grows from the first pause to the end.
    grown=$(join "$WORK/xres.pause1" "$WORK/xres.end" | awk '$3 > $2 { print $1 " from " $2 " to " $3 }' || true)
    [ -z "$grown" ] || fail "held on the X server grew: $(tr '\n' ';' <<<"$grown")"
  fi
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
