#!/usr/bin/env bash
# Resident memory of QEL idle and while it casts a 1920x1080 screen to an emulated tablet, beside
# a bare Qt window and libx264 encoding the same frames the plain way, with the CPU and the load.
#
#   bench/cast_memory.sh [seconds]   (default 20) of casting
#
# QEL, its launcher and the device emulator come from $QEL_BUILD_DIR/bin (default build/bin),
# qel_bare_window and qel_x264_baseline from $QEL_BENCH_DIR/bin (default the same folder; they
# build with -DQEL_BUILD_BENCH=ON). Everything runs in a private home under a private X server.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_CAST=${1:-20}
BIN=$(realpath -m "${QEL_BUILD_DIR:-build}")/bin
BENCH=$(realpath -m "${QEL_BENCH_DIR:-${QEL_BUILD_DIR:-build}}")/bin
for p in "$BIN/qel-launch" "$BIN/qel-device-emulator" "$BENCH/qel_bare_window" "$BENCH/qel_x264_baseline"; do
  [ -x "$p" ] || { echo "cast_memory: $p is missing" >&2; exit 2; }
done
export QEL_NET_SCOPE=loopback QEL_REDUCED_MOTION=1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel-castmem.XXXXXX")
export HOME=$WORK/home XDG_DATA_HOME=$WORK/home/.local/share XDG_CONFIG_HOME=$WORK/home/.config
export XDG_CACHE_HOME=$WORK/home/.cache XDG_RUNTIME_DIR=$WORK/run QEL_SYSTEM_ROOT=$WORK/system
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
LOG=$XDG_DATA_HOME/QEL/qel_screencast.log
XVFB= RUN= QEL= DEV=
finish() {
  [ -n "$DEV" ] && kill "$DEV" 2>/dev/null
  [ -n "$QEL" ] && kill -TERM "$QEL" 2>/dev/null
  [ -n "$RUN" ] && wait "$RUN" 2>/dev/null
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null
  rm -rf "$WORK"
}
trap finish EXIT
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$WORK/display")" QT_QPA_PLATFORM=xcb
rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

"$BIN/qel-launch" >"$WORK/run.out" 2>&1 &
RUN=$!
PORT=
for _ in $(seq 300); do
  PORT=$(grep -ao "Host transport lắng nghe port [0-9]*" "$LOG" 2>/dev/null | head -n1 | grep -o "[0-9]*$" || true)
  [ -n "$PORT" ] && break
  sleep 0.2
done
[ -n "$PORT" ] || { echo "cast_memory: QEL did not start" >&2; exit 1; }
QEL=$(pgrep -P "$RUN" -x QEL)
# Paired once by its code typed into the window.
"$BIN/qel-device-emulator" --port "$PORT" --code 246810 --name "Bench Tab" --key-file "$WORK/tab.key" --wait-ms 500 \
  >"$WORK/pair.out" 2>&1 &
DEV=$!
for _ in $(seq 150); do grep -q "cho nguoi dung go ma" "$LOG" 2>/dev/null && break; sleep 0.2; done
for _ in 1 2 3; do
  w=$(xdotool search --onlyvisible --name '^QEL$' 2>/dev/null | head -n1 || true)
  [ -n "$w" ] && { xdotool windowfocus "$w"; xdotool type --delay 40 246810; xdotool key Return; } 2>/dev/null || true
  for _ in $(seq 40); do grep -q '"authenticated"' "$WORK/pair.out" && break 2; sleep 0.2; done
done
wait "$DEV" || true
DEV=
grep -q '"authenticated"' "$WORK/pair.out" || { echo "cast_memory: the tablet did not pair" >&2; exit 1; }
sleep 3
idle=$(rss_of "$QEL")

# The tablet takes the screen and reports what it shows, as a tablet does.
"$BIN/qel-device-emulator" --port "$PORT" --known --name "Bench Tab" --key-file "$WORK/tab.key" \
  --screen "$WORK/screen.png" --send "SCREEN_STATS:recv=1,rend=1,decUs=900,ping=4" \
  --wait-ms $(( (SECONDS_CAST + 5) * 1000 )) >"$WORK/cast.out" 2>&1 &
DEV=$!
peak=0 sum=0 n=0
for _ in $(seq 1 "$SECONDS_CAST"); do
  sleep 1
  r=$(rss_of "$QEL")
  [ "$r" -gt "$peak" ] && peak=$r
  sum=$((sum + r)) n=$((n + 1))
done
casting=$((sum / n))
grep -q '"event":"screen"' "$WORK/cast.out" || { echo "cast_memory: no picture reached the tablet" >&2; exit 1; }
kill "$DEV" 2>/dev/null; wait "$DEV" 2>/dev/null || true
DEV=
# The session's reconnect wait runs out, then the stream is gone.
sleep 16
after=$(rss_of "$QEL")

"$BENCH/qel_bare_window" >/dev/null 2>&1 &
bare=$!
sleep 3
bare_rss=$(rss_of "$bare")
kill "$bare"; wait "$bare" 2>/dev/null || true
x264=$("$BENCH/qel_x264_baseline" 10 2>/dev/null)

cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
echo "cpu: $cpu, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "QEL idle (paired, nothing streaming): $((idle / 1024)) MiB"
echo "QEL casting 1920x1080: $((casting / 1024)) MiB on average, $((peak / 1024)) MiB at most"
echo "QEL after the cast ended: $((after / 1024)) MiB"
echo "bare Qt window: $((bare_rss / 1024)) MiB"
echo "libx264 plain, the same frames: $(sed -n 's/.*rss_kb=\([0-9]*\).*/\1/p' <<<"$x264" | awk '{print int($1/1024)}') MiB ($x264)"
