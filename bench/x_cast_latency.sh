#!/usr/bin/env bash
# How soon a change of the X desktop reaches the tablet, and how many changes a second it shows,
# QEL's cast beside a plain x11grab + libx264 (ultrafast, zerolatency) pipeline on the same
# monitor at the same time, quiet and with busy threads in a session of their own (a build in
# another terminal), with the CPU and the load.
#
#   bench/x_cast_latency.sh [seconds] [busy threads]   (default 20 s of each phase, 30 threads)
#
# On a private Xorg with the dummy driver, QEL is started by its launcher as a user starts it; an
# emulated tablet pairs by the code typed into the window and takes the screen, which adds its
# monitor to the X screen; qel_x_cast_latency then changes the root on that monitor 60 times a
# second and reads what both ends decode. QEL, its launcher and the device emulator come from
# $QEL_BUILD_DIR/bin (default build/bin), qel_x_cast_latency from $QEL_BENCH_DIR/bin (default the
# same folder; it builds with -DQEL_BUILD_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
PHASE_SECONDS=${1:-20}
BUSY=${2:-30}
BIN=$(realpath -m "${QEL_BUILD_DIR:-build}")/bin
BENCH=$(realpath -m "${QEL_BENCH_DIR:-${QEL_BUILD_DIR:-build}}")/bin
for p in "$BIN/qel-launch" "$BIN/qel-device-emulator" "$BENCH/qel_x_cast_latency"; do
  [ -x "$p" ] || { echo "x_cast_latency: $p is missing" >&2; exit 2; }
done
XORG=$(command -v /usr/lib/xorg/Xorg || command -v Xorg || true)
[ -n "$XORG" ] || { echo "x_cast_latency: Xorg is missing (xserver-xorg-core, xserver-xorg-video-dummy)" >&2; exit 2; }
for t in xdotool xrandr ffmpeg; do
  command -v "$t" >/dev/null || { echo "x_cast_latency: $t is missing (scripts/deps.sh)" >&2; exit 2; }
done
export QEL_NET_SCOPE=loopback QEL_REDUCED_MOTION=1 QT_QPA_PLATFORM=xcb QEL_DESKTOP=x11
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel-castlat.XXXXXX")
SERVER= RUN= QEL= DEV=
cleanup() {
  if [ -n "$DEV" ]; then kill "$DEV" 2>/dev/null || true; fi
  if [ -n "$QEL" ]; then kill -TERM "$QEL" 2>/dev/null || true; fi
  if [ -n "$RUN" ]; then wait "$RUN" 2>/dev/null || true; fi
  if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "x_cast_latency: $*" >&2; exit 1; }

source bench/x_session.sh
x_session_start "$WORK"
# Paired once by its code typed into the window.
x_session_pair "$WORK"

# The tablet takes the screen and writes the frame numbers it decodes; it stands for a device of
# its own, so the PC's load does not slow its decoding (real-time where permitted).
RT=()
chrt -r 5 true 2>/dev/null && RT=(chrt -r 5)
pictures() { grep -o '"pictures":[0-9]*' "$WORK/cast.out" 2>/dev/null | tail -n1 | grep -o '[0-9]*$' || echo 0; }
geometry=
# A cast restarted while it begins (the monitor placed anew) closes the screen socket, which this
# tablet does not dial again: it takes the screen once more until pictures keep coming.
for attempt in 1 2 3; do
  "${RT[@]}" "$BIN/qel-device-emulator" --port "$port" --known --name "Bench Tab" --key-file "$WORK/tab.key" \
    --screen "$WORK/screen.png" --screen-times "$WORK/tablet.times" \
    --send "SCREEN_STATS:recv=1,rend=1,decUs=900,ping=4" \
    --wait-ms $(( (2 * PHASE_SECONDS + 30) * 1000 )) >"$WORK/cast.out" 2>&1 &
  DEV=$!
  x_session_second_monitor
  for _ in $(seq 150); do grep -q '"event":"screen_stream"' "$WORK/cast.out" && break; sleep 0.2; done
  sleep 3
  before=$(pictures)
  sleep 2
  [ "$(pictures)" -gt "$before" ] && break
  kill "$DEV" 2>/dev/null || true; wait "$DEV" 2>/dev/null || true
  DEV=
  sleep 2
done
[ -n "$DEV" ] || fail "the tablet's pictures stopped coming: $(tail -n 2 "$WORK/cast.out")"
echo "tablet's monitor $geometry; $(grep -o 'Initializing encoder: .*' "$LOG" | tail -n1)"
"$BENCH/qel_x_cast_latency" "$geometry" "$WORK/tablet.times" "$PHASE_SECONDS" "$BUSY"
grep -a "\[prio\]" "$LOG" | sed 's/^/QEL: /' || true
