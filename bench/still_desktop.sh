#!/usr/bin/env bash
# CPU of a still desktop cast to one tablet: QEL and the driver host started by the launcher on a
# private Xorg with the dummy driver, a block moving on the tablet's monitor for a few seconds,
# then nothing; 8 s after the last change the two processes' CPU is taken over 10 s, beside
# libx264 given the same still frames the plain way at the rate the tablet got them, with the CPU
# and the load; with busy threads, the machine is kept busy by that many spinning shells while
# both sides are measured.
#
#   bench/still_desktop.sh [seconds] [busy threads] [x11|gnome]
#     (default 10 s of measuring, 0 busy threads, the X desktop)
#
# On GNOME the tablet pairs on a private Xorg first (its code is typed into QEL's window there),
# then QEL runs again through the launcher on a private headless mutter session (with its bus,
# PipeWire and WirePlumber, made by qel_gnome_session as the GNOME tests make it) with the
# window off screen; that desktop is still from the start.
#
# QEL, its launcher and the device emulator come from $QEL_BUILD_DIR/bin (default build/bin),
# qel_x264_baseline and qel_x_moving_block from $QEL_BENCH_DIR/bin (default the same folder; they
# build with -DQEL_BUILD_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
MEASURE=${1:-10}
BUSY=${2:-0}
DESKTOP=${3:-x11}
case "$DESKTOP" in x11 | gnome) ;; *) echo "still_desktop: the desktop is x11 or gnome" >&2; exit 2 ;; esac
BIN=$(realpath -m "${QEL_BUILD_DIR:-build}")/bin
BENCH=$(realpath -m "${QEL_BENCH_DIR:-${QEL_BUILD_DIR:-build}}")/bin
for p in "$BIN/qel-launch" "$BIN/qel-device-emulator" "$BENCH/qel_x264_baseline" "$BENCH/qel_x_moving_block" \
  $([ "$DESKTOP" = gnome ] && echo "$BENCH/qel_gnome_session"); do
  [ -x "$p" ] || { echo "still_desktop: $p is missing" >&2; exit 2; }
done
XORG=$(command -v /usr/lib/xorg/Xorg || command -v Xorg || true)
[ -n "$XORG" ] || { echo "still_desktop: Xorg is missing (xserver-xorg-core, xserver-xorg-video-dummy)" >&2; exit 2; }
for t in xdotool xrandr; do
  command -v "$t" >/dev/null || { echo "still_desktop: $t is missing (scripts/deps.sh)" >&2; exit 2; }
done
export QEL_NET_SCOPE=loopback QEL_REDUCED_MOTION=1 QT_QPA_PLATFORM=xcb QEL_DESKTOP=x11
TOP=$(mktemp -d "${TMPDIR:-/tmp}/qel-still.XXXXXX")
SERVER= RUN= QEL= DEV= MOVER= GNOME=
SPINNERS=()
busy_start() {
  local i
  for ((i = 0; i < BUSY; i++)); do
    (while :; do :; done) &
    SPINNERS+=($!)
  done
}
busy_stop() {
  local p
  for p in "${SPINNERS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${SPINNERS[@]}"; do wait "$p" 2>/dev/null || true; done
  SPINNERS=()
}
stop_all() {
  busy_stop
  if [ -n "$MOVER" ]; then kill "$MOVER" 2>/dev/null || true; fi
  if [ -n "$DEV" ]; then kill "$DEV" 2>/dev/null || true; fi
  if [ -n "$QEL" ]; then kill -TERM "$QEL" 2>/dev/null || true; fi
  if [ -n "$RUN" ]; then wait "$RUN" 2>/dev/null || true; fi
  if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; fi
  if [ -n "$GNOME" ]; then kill -TERM "$GNOME" 2>/dev/null || true; wait "$GNOME" 2>/dev/null || true; fi
  SERVER= RUN= QEL= DEV= MOVER= GNOME=
}
trap 'stop_all || true; rm -rf "$TOP"' EXIT
fail() { echo "still_desktop: $*" >&2; exit 1; }
# utime + stime of a process and all its threads, in clock ticks.
ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
pictures_of() { grep -o '"pictures":[0-9]*' "$TOP/cast.out" | tail -n1 | grep -o '[0-9]*$'; }

source bench/x_session.sh
x_session_start "$TOP"
# Paired once by its code typed into the window.
x_session_pair "$TOP"

if [ "$DESKTOP" = gnome ]; then
  stop_all
  unset DISPLAY
  mkfifo "$TOP/gnome.in"
  "$BENCH/qel_gnome_session" <"$TOP/gnome.in" >"$TOP/gnome.env" 2>"$TOP/gnome.err" &
  GNOME=$!
  exec 4>"$TOP/gnome.in"
  for _ in $(seq 300); do grep -q '^GNOME_MUTTER_PID=' "$TOP/gnome.env" && break; kill -0 "$GNOME" 2>/dev/null || break; sleep 0.2; done
  grep -q '^GNOME_MUTTER_PID=' "$TOP/gnome.env" || fail "the GNOME session did not start: $(tail -n 3 "$TOP/gnome.err")"
  source "$TOP/gnome.env"
  export DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR QEL_DESKTOP=mutter QT_QPA_PLATFORM=offscreen
  lines=$(wc -l <"$LOG")
  "$BIN/qel-launch" >"$TOP/run.gnome.out" 2>&1 &
  RUN=$!
  port=
  for _ in $(seq 300); do
    port=$(tail -n +$((lines + 1)) "$LOG" | grep -ao "Host transport lắng nghe port [0-9]*" | head -n1 | grep -o "[0-9]*$" || true)
    [ -n "$port" ] && break
    sleep 0.2
  done
  [ -n "$port" ] || fail "QEL did not start on GNOME: $(tail -n 3 "$TOP/run.gnome.out")"
  QEL=$(pgrep -P "$RUN" -x QEL)
fi
HOSTP=$(pgrep -P "$RUN" -x qel-driverhost)

"$BIN/qel-device-emulator" --port "$port" --known --name "Bench Tab" --key-file "$TOP/tab.key" \
  --screen "$TOP/screen.png" --send "SCREEN_STATS:recv=1,rend=1,decUs=900,ping=4" \
  --wait-ms $(( (MEASURE + 40) * 1000 )) >"$TOP/cast.out" 2>&1 &
DEV=$!
[ "$DESKTOP" = x11 ] && x_session_second_monitor
for _ in $(seq 150); do grep -q '"event":"screen_stream"' "$TOP/cast.out" && break; sleep 0.2; done
grep -q '"event":"screen_stream"' "$TOP/cast.out" || fail "the screen stream did not start"
if [ "$DESKTOP" = x11 ]; then
  # Motion, then the last change: the block's window goes.
  "$BENCH/qel_x_moving_block" "$geometry" &
  MOVER=$!
  sleep 3
  kill "$MOVER" 2>/dev/null || true; wait "$MOVER" 2>/dev/null || true; MOVER=
fi
busy_start
sleep 8
hz=$(getconf CLK_TCK)
m0=0 m1=0
q0=$(ticks_of "$QEL") h0=$(ticks_of "$HOSTP") p0=$(pictures_of) t0=$(date +%s.%N)
[ "$DESKTOP" = gnome ] && m0=$(ticks_of "$GNOME_MUTTER_PID")
sleep "$MEASURE"
q1=$(ticks_of "$QEL") h1=$(ticks_of "$HOSTP") p1=$(pictures_of) t1=$(date +%s.%N)
[ "$DESKTOP" = gnome ] && m1=$(ticks_of "$GNOME_MUTTER_PID")
load=$(cut -d' ' -f1-3 /proc/loadavg)
[ "$p1" -gt "$p0" ] || fail "no picture reached the tablet while the desktop stood still ($p0 then $p1)"
MODE="$(grep '"event":"screen_stream"' "$TOP/cast.out" | tail -n1 | grep -o '"width":[0-9]*' | grep -o '[0-9]*$')x$(
  grep '"event":"screen_stream"' "$TOP/cast.out" | tail -n1 | grep -o '"height":[0-9]*' | grep -o '[0-9]*$')"
read -r qel_pct host_pct fps mutter_pct < <(awk -v q=$((q1 - q0)) -v h=$((h1 - h0)) -v p=$((p1 - p0)) -v hz="$hz" \
  -v m=$((m1 - m0)) -v a="$t0" -v b="$t1" \
  'BEGIN {s = b - a; printf "%.1f %.1f %.1f %.1f\n", 100 * q / hz / s, 100 * h / hz / s, p / s, 100 * m / hz / s}')
SPIN=("${SPINNERS[@]}")
SPINNERS=()
stop_all
SPINNERS=("${SPIN[@]}")
w=${MODE%x*} h=${MODE#*x}
plain=$("$BENCH/qel_x264_baseline" --still "$MEASURE" "$fps" "$w" "$h" 2>/dev/null)
busy_stop

cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
echo "cpu: $cpu, $(nproc) cores, load $load, $BUSY busy threads"
echo "still $DESKTOP desktop, 8 s after the last change, ${MEASURE} s: tablet's pictures $MODE at $fps/s"
printf '%-40s %6s %% of one core\n' "QEL" "$qel_pct" "driver host" "$host_pct"
printf '%-40s %6s %% of one core (at most 5)\n' "QEL + driver host" "$(awk -v a="$qel_pct" -v b="$host_pct" 'BEGIN {printf "%.1f", a + b}')"
printf '%-40s %6s %% of one core (%s)\n' "libx264 plain, the same still frames" \
  "$(sed -n 's/.*cpu_pct=\([0-9.]*\).*/\1/p' <<<"$plain")" "$plain"
[ "$DESKTOP" = gnome ] && printf '%-40s %6s %% of one core\n' "mutter" "$mutter_pct"
exit 0
