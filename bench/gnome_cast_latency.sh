#!/usr/bin/env bash
# How soon a whole-window change on a GNOME desktop reaches the tablet, QEL's cast beside mutter's
# RecordMonitor -> pipewiresrc -> x264enc (tune=zerolatency, speed-preset=ultrafast, at the cast's
# bit rate) on the same
# monitor at the same time, quiet and with busy threads in a session of their own, in several
# runs, with the CPU and the load.
#
#   bench/gnome_cast_latency.sh [seconds] [busy threads] [runs] [changes/s]
#     (default 20 s of each phase, 30 threads, 3 runs, 20 changes a second; QEL_BENCH_KEEP=1 keeps
#     the run's folder with the logs)
#
# The tablet pairs on a private Xorg first (its code typed into QEL's window there), then QEL runs
# again through the launcher on a private headless mutter session (with its bus, PipeWire and
# WirePlumber, made by qel_gnome_session as the GNOME tests make it) with its window off screen;
# the tablet takes the screen, which adds its monitor to the session, and qel_gnome_cast_latency
# fills that monitor with a fullscreen GTK 4 window whose colour and painted number change, and
# reads what both ends decode. QEL, its launcher and the device emulator come from
# $QEL_BUILD_DIR/bin (default build/bin), qel_gnome_session and qel_gnome_cast_latency from
# $QEL_BENCH_DIR/bin (default the same folder; they build with -DQEL_BUILD_BENCH=ON, the second
# with GStreamer from scripts/deps.sh --bench).
set -euo pipefail
cd "$(dirname "$0")/.."
PHASE_SECONDS=${1:-20}
BUSY=${2:-30}
RUNS=${3:-3}
RATE=${4:-20}
BIN=$(realpath -m "${QEL_BUILD_DIR:-build}")/bin
BENCH=$(realpath -m "${QEL_BENCH_DIR:-${QEL_BUILD_DIR:-build}}")/bin
for p in "$BIN/qel-launch" "$BIN/qel-device-emulator" "$BENCH/qel_gnome_session" "$BENCH/qel_gnome_cast_latency"; do
  [ -x "$p" ] || { echo "gnome_cast_latency: $p is missing" >&2; exit 2; }
done
XORG=$(command -v /usr/lib/xorg/Xorg || command -v Xorg || true)
[ -n "$XORG" ] || { echo "gnome_cast_latency: Xorg is missing (xserver-xorg-core, xserver-xorg-video-dummy)" >&2; exit 2; }
for t in xdotool xrandr; do
  command -v "$t" >/dev/null || { echo "gnome_cast_latency: $t is missing (scripts/deps.sh)" >&2; exit 2; }
done
gst-inspect-1.0 pipewiresrc >/dev/null 2>&1 && gst-inspect-1.0 x264enc >/dev/null 2>&1 ||
  { echo "gnome_cast_latency: GStreamer's pipewiresrc or x264enc is missing (scripts/deps.sh --bench)" >&2; exit 2; }
export QEL_NET_SCOPE=loopback QEL_REDUCED_MOTION=1 QT_QPA_PLATFORM=xcb QEL_DESKTOP=x11
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel-gnomelat.XXXXXX")
SERVER= RUN= QEL= DEV= GNOME=
stop_all() {
  if [ -n "$DEV" ]; then kill "$DEV" 2>/dev/null || true; fi
  if [ -n "$QEL" ]; then kill -TERM "$QEL" 2>/dev/null || true; fi
  if [ -n "$RUN" ]; then wait "$RUN" 2>/dev/null || true; fi
  if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; fi
  if [ -n "$GNOME" ]; then kill -TERM "$GNOME" 2>/dev/null || true; wait "$GNOME" 2>/dev/null || true; fi
  SERVER= RUN= QEL= DEV= GNOME=
}
trap 'stop_all || true; [ -n "${QEL_BENCH_KEEP:-}" ] && echo "kept $WORK" || rm -rf "$WORK"' EXIT
fail() { echo "gnome_cast_latency: $*" >&2; exit 1; }

source bench/x_session.sh
x_session_start "$WORK"
# Paired once by its code typed into the window.
x_session_pair "$WORK"
stop_all

unset DISPLAY
mkfifo "$WORK/gnome.in"
"$BENCH/qel_gnome_session" <"$WORK/gnome.in" >"$WORK/gnome.env" 2>"$WORK/gnome.err" &
GNOME=$!
exec 4>"$WORK/gnome.in"
for _ in $(seq 300); do grep -q '^GNOME_MUTTER_PID=' "$WORK/gnome.env" && break; kill -0 "$GNOME" 2>/dev/null || break; sleep 0.2; done
grep -q '^GNOME_MUTTER_PID=' "$WORK/gnome.env" || fail "the GNOME session did not start: $(tail -n 3 "$WORK/gnome.err")"
source "$WORK/gnome.env"
export DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR QEL_DESKTOP=mutter QT_QPA_PLATFORM=offscreen
lines=$(wc -l <"$LOG")
"$BIN/qel-launch" >"$WORK/run.gnome.out" 2>&1 &
RUN=$!
port=
for _ in $(seq 300); do
  port=$(tail -n +$((lines + 1)) "$LOG" | grep -ao "Host transport lắng nghe port [0-9]*" | head -n1 | grep -o "[0-9]*$" || true)
  [ -n "$port" ] && break
  sleep 0.2
done
[ -n "$port" ] || fail "QEL did not start on GNOME: $(tail -n 3 "$WORK/run.gnome.out")"
QEL=$(pgrep -P "$RUN" -x QEL)
HOSTP=$(pgrep -P "$RUN" -x qel-driverhost)

# The tablet takes the screen, tells its panel's rate (as a tablet does) and writes the frame
# numbers it decodes; it stands for a device of
# its own, so the PC's load does not slow its decoding (real-time where permitted).
RT=()
chrt -r 5 true 2>/dev/null && RT=(chrt -r 5)
total=$(( RUNS * 2 * (PHASE_SECONDS + 8) + 60 ))
"${RT[@]}" "$BIN/qel-device-emulator" --port "$port" --known --name "Bench Tab" --key-file "$WORK/tab.key" \
  --screen "$WORK/screen.png" --screen-times "$WORK/tablet.times" \
  --send "SCREEN_REFRESH:60" --send "SCREEN_STATS:recv=1,rend=1,decUs=900,ping=4" --wait-ms $(( total * 1000 )) >"$WORK/cast.out" 2>&1 &
DEV=$!
for _ in $(seq 150); do grep -q '"event":"screen_stream"' "$WORK/cast.out" && break; sleep 0.2; done
grep -q '"event":"screen_stream"' "$WORK/cast.out" || fail "the screen stream did not start: $(tail -n 2 "$WORK/cast.out")"
sleep 2
encoder=$(grep -ao 'Initializing encoder: .*' "$LOG" | tail -n1)
echo "$encoder"
# The plain pipeline encodes at the cast's bit rate.
kbps=$(grep -o '[0-9]* kbps' <<<"$encoder" | grep -o '^[0-9]*' || true)
"$BENCH/qel_gnome_cast_latency" "$WORK/tablet.times" "$QEL" "$HOSTP" "$GNOME_MUTTER_PID" "${kbps:-8000}" \
  "$PHASE_SECONDS" "$BUSY" "$RUNS" "$RATE"
grep -a "\[prio\]" "$LOG" | tail -n +1 | sed 's/^/QEL: /' | tail -n 4 || true
