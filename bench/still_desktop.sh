#!/usr/bin/env bash
# CPU of a still desktop cast to one tablet: QEL and the driver host started by the launcher on a
# private Xorg with the dummy driver, a block moving on the tablet's monitor for a few seconds,
# then nothing; 8 s after the last change the two processes' CPU is taken over 10 s, beside
# libx264 given the same still frames the plain way at the rate the tablet got them, with the CPU
# and the load.
#
#   bench/still_desktop.sh [seconds]   (default 10) of measuring
#
# QEL, its launcher and the device emulator come from $QEL_BUILD_DIR/bin (default build/bin),
# qel_x264_baseline and qel_x_moving_block from $QEL_BENCH_DIR/bin (default the same folder; they
# build with -DQEL_BUILD_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
MEASURE=${1:-10}
BIN=$(realpath -m "${QEL_BUILD_DIR:-build}")/bin
BENCH=$(realpath -m "${QEL_BENCH_DIR:-${QEL_BUILD_DIR:-build}}")/bin
for p in "$BIN/qel-launch" "$BIN/qel-device-emulator" "$BENCH/qel_x264_baseline" "$BENCH/qel_x_moving_block"; do
  [ -x "$p" ] || { echo "still_desktop: $p is missing" >&2; exit 2; }
done
XORG=$(command -v /usr/lib/xorg/Xorg || command -v Xorg || true)
[ -n "$XORG" ] || { echo "still_desktop: Xorg is missing (xserver-xorg-core, xserver-xorg-video-dummy)" >&2; exit 2; }
for t in xdotool xrandr; do
  command -v "$t" >/dev/null || { echo "still_desktop: $t is missing (scripts/deps.sh)" >&2; exit 2; }
done
export QEL_NET_SCOPE=loopback QEL_REDUCED_MOTION=1 QT_QPA_PLATFORM=xcb QEL_DESKTOP=x11
TOP=$(mktemp -d "${TMPDIR:-/tmp}/qel-still.XXXXXX")
SERVER= RUN= QEL= DEV= MOVER=
stop_all() {
  if [ -n "$MOVER" ]; then kill "$MOVER" 2>/dev/null || true; fi
  if [ -n "$DEV" ]; then kill "$DEV" 2>/dev/null || true; fi
  if [ -n "$QEL" ]; then kill -TERM "$QEL" 2>/dev/null || true; fi
  if [ -n "$RUN" ]; then wait "$RUN" 2>/dev/null || true; fi
  if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; fi
  SERVER= RUN= QEL= DEV= MOVER=
}
trap 'stop_all || true; rm -rf "$TOP"' EXIT
fail() { echo "still_desktop: $*" >&2; exit 1; }
# utime + stime of a process and all its threads, in clock ticks.
ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
pictures_of() { grep -o '"pictures":[0-9]*' "$TOP/cast.out" | tail -n1 | grep -o '[0-9]*$'; }

source bench/x_session.sh
x_session_start "$TOP"
HOSTP=$(pgrep -P "$RUN" -x qel-driverhost)
# Paired once by its code typed into the window.
x_session_pair "$TOP"

"$BIN/qel-device-emulator" --port "$port" --known --name "Bench Tab" --key-file "$TOP/tab.key" \
  --screen "$TOP/screen.png" --send "SCREEN_STATS:recv=1,rend=1,decUs=900,ping=4" \
  --wait-ms $(( (MEASURE + 40) * 1000 )) >"$TOP/cast.out" 2>&1 &
DEV=$!
x_session_second_monitor
for _ in $(seq 150); do grep -q '"event":"screen_stream"' "$TOP/cast.out" && break; sleep 0.2; done
grep -q '"event":"screen_stream"' "$TOP/cast.out" || fail "the screen stream did not start"
# Motion, then the last change: the block's window goes.
"$BENCH/qel_x_moving_block" "$geometry" &
MOVER=$!
sleep 3
kill "$MOVER" 2>/dev/null || true; wait "$MOVER" 2>/dev/null || true; MOVER=
sleep 8
hz=$(getconf CLK_TCK)
q0=$(ticks_of "$QEL") h0=$(ticks_of "$HOSTP") p0=$(pictures_of) t0=$(date +%s.%N)
sleep "$MEASURE"
q1=$(ticks_of "$QEL") h1=$(ticks_of "$HOSTP") p1=$(pictures_of) t1=$(date +%s.%N)
[ "$p1" -gt "$p0" ] || fail "no picture reached the tablet while the desktop stood still ($p0 then $p1)"
MODE="$(grep '"event":"screen_stream"' "$TOP/cast.out" | tail -n1 | grep -o '"width":[0-9]*' | grep -o '[0-9]*$')x$(
  grep '"event":"screen_stream"' "$TOP/cast.out" | tail -n1 | grep -o '"height":[0-9]*' | grep -o '[0-9]*$')"
read -r qel_pct host_pct fps < <(awk -v q=$((q1 - q0)) -v h=$((h1 - h0)) -v p=$((p1 - p0)) -v hz="$hz" \
  -v a="$t0" -v b="$t1" 'BEGIN {s = b - a; printf "%.1f %.1f %.1f\n", 100 * q / hz / s, 100 * h / hz / s, p / s}')
load=$(cut -d' ' -f1-3 /proc/loadavg)
stop_all
w=${MODE%x*} h=${MODE#*x}
plain=$("$BENCH/qel_x264_baseline" --still "$MEASURE" "$fps" "$w" "$h" 2>/dev/null)

cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
echo "cpu: $cpu, $(nproc) cores, load $load"
echo "still desktop, 8 s after the last change, ${MEASURE} s: tablet's pictures $MODE at $fps/s"
printf '%-40s %6s %% of one core\n' "QEL" "$qel_pct" "driver host" "$host_pct"
printf '%-40s %6s %% of one core (at most 5)\n' "QEL + driver host" "$(awk -v a="$qel_pct" -v b="$host_pct" 'BEGIN {printf "%.1f", a + b}')"
printf '%-40s %6s %% of one core (%s)\n' "libx264 plain, the same still frames" \
  "$(sed -n 's/.*cpu_pct=\([0-9.]*\).*/\1/p' <<<"$plain")" "$plain"
