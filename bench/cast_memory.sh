#!/usr/bin/env bash
# Resident memory of QEL idle and while it casts a 1920x1080 screen to an emulated tablet, on
# the stand-in desktop (Xvfb, QEL_DESKTOP=standin) and on the X desktop (a private Xorg with the
# dummy driver, QEL_DESKTOP=x11) in one run, with the ratio of the two, beside a bare Qt window
# and libx264 encoding the same frames the plain way, with the CPU and the load.
#
#   bench/cast_memory.sh [seconds]   (default 20) of casting on each side
#
# Both sides pair the same tablet by its code typed into the window and cast at the same mode;
# each side must show that its cast ran (pictures decoded by the tablet all along). On the X
# desktop a block moves on the tablet's monitor, as on the stand-in's test desktop.
# QEL, its launcher and the device emulator come from $QEL_BUILD_DIR/bin (default build/bin),
# qel_bare_window, qel_x264_baseline and qel_x_moving_block from $QEL_BENCH_DIR/bin (default the
# same folder; they build with -DQEL_BUILD_BENCH=ON). Each side runs in a private home under a
# private X server.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/x_session.sh
SECONDS_CAST=${1:-20}
BIN=$(realpath -m "${QEL_BUILD_DIR:-build}")/bin
BENCH=$(realpath -m "${QEL_BENCH_DIR:-${QEL_BUILD_DIR:-build}}")/bin
for p in "$BIN/qel-launch" "$BIN/qel-device-emulator" "$BENCH/qel_bare_window" "$BENCH/qel_x264_baseline" \
         "$BENCH/qel_x_moving_block"; do
  [ -x "$p" ] || { echo "cast_memory: $p is missing" >&2; exit 2; }
done
XORG=$(command -v /usr/lib/xorg/Xorg || command -v Xorg || true)
[ -n "$XORG" ] || { echo "cast_memory: Xorg is missing (xserver-xorg-core, xserver-xorg-video-dummy)" >&2; exit 2; }
for t in Xvfb xdotool xrandr; do
  command -v "$t" >/dev/null || { echo "cast_memory: $t is missing (scripts/deps.sh)" >&2; exit 2; }
done
export QEL_NET_SCOPE=loopback QEL_REDUCED_MOTION=1 QT_QPA_PLATFORM=xcb
TOP=$(mktemp -d "${TMPDIR:-/tmp}/qel-castmem.XXXXXX")
SERVER= RUN= QEL= DEV= MOVER=
stop_side() {
  if [ -n "$MOVER" ]; then kill "$MOVER" 2>/dev/null || true; fi
  if [ -n "$DEV" ]; then kill "$DEV" 2>/dev/null || true; fi
  if [ -n "$QEL" ]; then kill -TERM "$QEL" 2>/dev/null || true; fi
  if [ -n "$RUN" ]; then wait "$RUN" 2>/dev/null || true; fi
  if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; fi
  SERVER= RUN= QEL= DEV= MOVER=
}
trap 'stop_side || true; rm -rf "$TOP"' EXIT
rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# "anon+file+shmem" of a process, in MiB.
parts_of() { awk '/^RssAnon/ {a=$2} /^RssFile/ {f=$2} /^RssShmem/ {s=$2} END {printf "%d+%d+%d", a/1024, f/1024, s/1024}' "/proc/$1/status"; }
fail() { echo "cast_memory ($SIDE): $*" >&2; exit 1; }

# One side: the desktop (standin or x11) on its server; sets IDLE, CASTING, PEAK, AFTER, PARTS, FPS,
# MODE, and HOST (the driver host's resident memory while casting, where the display driver
# takes the frames: on the X desktop its MIT-SHM capture).
run_side() {
  SIDE=$1
  local work=$TOP/$SIDE
  mkdir -p "$work"
  export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
  export XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/run QEL_SYSTEM_ROOT=$work/system
  export QEL_DESKTOP=$SIDE
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  local log=$XDG_DATA_HOME/QEL/qel_screencast.log
  exec 3>"$work/display"
  if [ "$SIDE" = standin ]; then
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  else
    mkdir -p "$work/xorg.d"
    "$XORG" -displayfd 3 -config "$PWD/tests/x11/dummy.conf" -configdir "$work/xorg.d" -noreset -nolisten tcp \
      -logfile "$work/Xorg.log" >/dev/null 2>&1 &
  fi
  SERVER=$!
  exec 3>&-
  for _ in $(seq 150); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "the X server did not start"
  export DISPLAY=":$(head -n1 "$work/display")"

  "$BIN/qel-launch" >"$work/run.out" 2>&1 &
  RUN=$!
  local port=
  for _ in $(seq 300); do
    port=$(grep -ao "Host transport lắng nghe port [0-9]*" "$log" 2>/dev/null | head -n1 | grep -o "[0-9]*$" || true)
    [ -n "$port" ] && break
    sleep 0.2
  done
  [ -n "$port" ] || fail "QEL did not start: $(tail -n 3 "$work/run.out")"
  QEL=$(pgrep -P "$RUN" -x QEL)
  local host
  host=$(pgrep -P "$RUN" -x qel-driverhost)
  # Paired once by its code typed into the window.
  "$BIN/qel-device-emulator" --port "$port" --code 246810 --name "Bench Tab" --key-file "$work/tab.key" \
    --wait-ms 500 >"$work/pair.out" 2>&1 &
  DEV=$!
  for _ in $(seq 150); do grep -q "cho nguoi dung go ma" "$log" 2>/dev/null && break; sleep 0.2; done
  for _ in 1 2 3; do
    w=$(xdotool search --onlyvisible --name '^QEL$' 2>/dev/null | head -n1 || true)
    [ -n "$w" ] && { xdotool windowfocus "$w"; xdotool type --delay 40 246810; xdotool key Return; } 2>/dev/null || true
    for _ in $(seq 40); do grep -q '"authenticated"' "$work/pair.out" && break 2; sleep 0.2; done
  done
  wait "$DEV" || true
  DEV=
  grep -q '"authenticated"' "$work/pair.out" || fail "the tablet did not pair"
  sleep 3
  IDLE=$(rss_of "$QEL")

  # The tablet takes the screen and reports what it shows, as a tablet does.
  "$BIN/qel-device-emulator" --port "$port" --known --name "Bench Tab" --key-file "$work/tab.key" \
    --screen "$work/screen.png" --send "SCREEN_STATS:recv=1,rend=1,decUs=900,ping=4" \
    --wait-ms $(( (SECONDS_CAST + 10) * 1000 )) >"$work/cast.out" 2>&1 &
  DEV=$!
  if [ "$SIDE" = x11 ]; then
    # The tablet's monitor: the second one RandR lists.
    local geometry=
    x_session_second_monitor
    "$BENCH/qel_x_moving_block" "$geometry" &
    MOVER=$!
  fi
  # Sampled once the stream runs.
  for _ in $(seq 150); do grep -q '"event":"screen_stream"' "$work/cast.out" && break; sleep 0.2; done
  grep -q '"event":"screen_stream"' "$work/cast.out" || fail "the screen stream did not start"
  local before
  before=$(grep -o '"pictures":[0-9]*' "$work/cast.out" | tail -n1 | grep -o '[0-9]*$')
  local sum=0 n=0 hsum=0
  PEAK=0
  for _ in $(seq 1 "$SECONDS_CAST"); do
    sleep 1
    r=$(rss_of "$QEL")
    [ "$r" -gt "$PEAK" ] && PEAK=$r
    sum=$((sum + r)) n=$((n + 1)) hsum=$((hsum + $(rss_of "$host")))
  done
  HOST=$((hsum / n))
  PARTS=$(parts_of "$QEL")
  CASTING=$((sum / n))
  local last
  last=$(grep '"event":"screen_stream"' "$work/cast.out" | tail -n1)
  local pictures
  pictures=$(grep -o '"pictures":[0-9]*' <<<"$last" | grep -o '[0-9]*$')
  MODE="$(grep -o '"width":[0-9]*' <<<"$last" | grep -o '[0-9]*$')x$(grep -o '"height":[0-9]*' <<<"$last" | grep -o '[0-9]*$')"
  FPS=$(( (pictures - before) / SECONDS_CAST ))
  # The cast ran all along: at least one picture a second reached the tablet.
  [ "$FPS" -ge 1 ] || fail "pictures stopped reaching the tablet ($before then $pictures)"
  if [ -n "$MOVER" ]; then kill "$MOVER" 2>/dev/null || true; wait "$MOVER" 2>/dev/null || true; MOVER=; fi
  kill "$DEV" 2>/dev/null || true; wait "$DEV" 2>/dev/null || true
  DEV=
  # The session's reconnect wait runs out, then the stream is gone.
  sleep 16
  AFTER=$(rss_of "$QEL")
  stop_side
}

run_side standin
S_IDLE=$IDLE S_CAST=$CASTING S_PEAK=$PEAK S_AFTER=$AFTER S_PARTS=$PARTS S_FPS=$FPS S_MODE=$MODE S_HOST=$HOST
run_side x11
X_IDLE=$IDLE X_CAST=$CASTING X_PEAK=$PEAK X_AFTER=$AFTER X_PARTS=$PARTS X_FPS=$FPS X_MODE=$MODE X_HOST=$HOST

export DISPLAY=
SIDE=baseline
exec 3>"$TOP/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
SERVER=$!
exec 3>&-
for _ in $(seq 150); do [ -s "$TOP/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$TOP/display")"
"$BENCH/qel_bare_window" >/dev/null 2>&1 &
bare=$!
sleep 3
bare_rss=$(rss_of "$bare")
kill "$bare" 2>/dev/null || true; wait "$bare" 2>/dev/null || true
stop_side
x264=$("$BENCH/qel_x264_baseline" 10 2>/dev/null)

cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
mib() { echo $(($1 / 1024)); }
echo "cpu: $cpu, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %16s %16s\n' "QEL resident memory (MiB)" "stand-in" "X desktop"
printf '%-34s %16s %16s\n' "idle (paired, nothing streaming)" "$(mib "$S_IDLE")" "$(mib "$X_IDLE")"
printf '%-34s %16s %16s\n' "casting, on average" "$(mib "$S_CAST")" "$(mib "$X_CAST")"
printf '%-34s %16s %16s\n' "casting, at most" "$(mib "$S_PEAK")" "$(mib "$X_PEAK")"
printf '%-34s %16s %16s\n' "casting, anon+file+shmem" "$S_PARTS" "$X_PARTS"
printf '%-34s %16s %16s\n' "after the cast ended" "$(mib "$S_AFTER")" "$(mib "$X_AFTER")"
printf '%-34s %16s %16s\n' "tablet's pictures (mode, per s)" "$S_MODE, $S_FPS" "$X_MODE, $X_FPS"
printf '%-34s %16s %16s\n' "driver host casting, on average" "$(mib "$S_HOST")" "$(mib "$X_HOST")"
echo "X desktop / stand-in while casting: $(awk -v x="$X_CAST" -v s="$S_CAST" 'BEGIN {printf "%.2f", x / s}')x (at most 1.2x)"
echo "bare Qt window: $(mib "$bare_rss") MiB"
echo "libx264 plain, the same frames: $(sed -n 's/.*rss_kb=\([0-9]*\).*/\1/p' <<<"$x264" | awk '{print int($1/1024)}') MiB ($x264)"
