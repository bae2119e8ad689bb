#!/usr/bin/env bash
# Resident memory of QEL idle and while it casts a 1920x1080 screen to an emulated tablet, on
# the stand-in desktop (Xvfb, QEL_DESKTOP=standin) and on the X desktop (a private Xorg with the
# dummy driver, QEL_DESKTOP=x11) in one run, with the ratio of the two, beside a bare Qt window
# and libx264 encoding the same frames the plain way, with the CPU and the load.
#
#   bench/cast_memory.sh [seconds] [all|x|gnome]   (default 20 s of casting on each side, all sides)
#
# The GNOME side (needs mutter, PipeWire, WirePlumber, python3 with GTK 4 and GStreamer from
# scripts/deps.sh --bench) casts on a private headless mutter session and has the plain pipeline
# beside it: mutter's RecordMonitor -> pipewiresrc -> x264enc (gst-launch-1.0).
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
# x: the stand-in and X desktops only; gnome: the GNOME desktop only; both by default.
ONLY=${2:-all}
BIN=$(realpath -m "${QEL_BUILD_DIR:-build}")/bin
BENCH=$(realpath -m "${QEL_BENCH_DIR:-${QEL_BUILD_DIR:-build}}")/bin
for p in "$BIN/qel-launch" "$BIN/qel-device-emulator" "$BENCH/qel_bare_window" "$BENCH/qel_x264_baseline" \
         "$BENCH/qel_x_moving_block"; do
  [ -x "$p" ] || { echo "cast_memory: $p is missing" >&2; exit 2; }
done
if [ "$ONLY" != x ]; then
  for p in "$BENCH/qel_gnome_session" "$BENCH/qel_gnome_cast_latency"; do
    [ -x "$p" ] || { echo "cast_memory: $p is missing" >&2; exit 2; }
  done
  gst-inspect-1.0 pipewiresrc >/dev/null 2>&1 && gst-inspect-1.0 x264enc >/dev/null 2>&1 ||
    { echo "cast_memory: GStreamer's pipewiresrc or x264enc is missing (scripts/deps.sh --bench)" >&2; exit 2; }
fi
XORG=$(command -v /usr/lib/xorg/Xorg || command -v Xorg || true)
[ -n "$XORG" ] || { echo "cast_memory: Xorg is missing (xserver-xorg-core, xserver-xorg-video-dummy)" >&2; exit 2; }
for t in Xvfb xdotool xrandr; do
  command -v "$t" >/dev/null || { echo "cast_memory: $t is missing (scripts/deps.sh)" >&2; exit 2; }
done
export QEL_NET_SCOPE=loopback QEL_REDUCED_MOTION=1 QT_QPA_PLATFORM=xcb
TOP=$(mktemp -d "${TMPDIR:-/tmp}/qel-castmem.XXXXXX")
SERVER= RUN= QEL= DEV= MOVER= GNOME= HOLD= PLAIN=
stop_side() {
  if [ -n "$PLAIN" ]; then kill "$PLAIN" 2>/dev/null || true; fi
  if [ -n "$HOLD" ]; then kill "$HOLD" 2>/dev/null || true; fi
  if [ -n "$MOVER" ]; then kill "$MOVER" 2>/dev/null || true; fi
  if [ -n "$DEV" ]; then kill "$DEV" 2>/dev/null || true; fi
  if [ -n "$QEL" ]; then kill -TERM "$QEL" 2>/dev/null || true; fi
  if [ -n "$RUN" ]; then wait "$RUN" 2>/dev/null || true; fi
  if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; fi
  SERVER= RUN= QEL= DEV= MOVER= HOLD= PLAIN=
}
end_all() {
  stop_side || true
  if [ -n "$GNOME" ]; then kill -TERM "$GNOME" 2>/dev/null || true; wait "$GNOME" 2>/dev/null || true; fi
  rm -rf "$TOP"
}
trap end_all EXIT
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

# The largest parts of a process's resident memory, by what is mapped (a library, the heap,
# thread stacks and other anonymous memory, shared memory), in MiB.
largest_of() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "" ? "[anonymous]" : $6); for (i = 7; i <= NF; i++) name = name " " $i}
       /^Rss:/ {rss[name] += $2}
       END {for (n in rss) if (rss[n] >= 1024) printf "%7.1f %s\n", rss[n] / 1024, n}' "/proc/$1/smaps" |
    sort -rn | head -n "${2:-12}"
}

# The GNOME side: the tablet pairs on a private Xorg, then QEL runs through the launcher on a
# private headless mutter session (qel_gnome_session) with its window off screen; a fullscreen
# window changes 30 times a second on the tablet's monitor while the tablet takes the screen, and
# beside QEL the plain pipeline (mutter's RecordMonitor -> pipewiresrc -> videoconvert -> x264enc
# tune=zerolatency speed-preset=ultrafast, gst-launch-1.0) records the same monitor. Sets G_IDLE,
# G_CAST, G_PEAK, G_PARTS, G_HOST, G_PLAIN, G_FPS, G_MODE, G_AFTER and G_LARGEST.
run_gnome_side() {
  SIDE=gnome
  local work=$TOP/gnome
  mkdir -p "$work"
  x_session_start "$work"
  x_session_pair "$work"
  stop_side
  unset DISPLAY
  mkfifo "$work/gnome.in"
  "$BENCH/qel_gnome_session" <"$work/gnome.in" >"$work/gnome.env" 2>"$work/gnome.err" &
  GNOME=$!
  exec 4>"$work/gnome.in"
  for _ in $(seq 300); do grep -q '^GNOME_MUTTER_PID=' "$work/gnome.env" && break; kill -0 "$GNOME" 2>/dev/null || break; sleep 0.2; done
  grep -q '^GNOME_MUTTER_PID=' "$work/gnome.env" || fail "the GNOME session did not start: $(tail -n 3 "$work/gnome.err")"
  source "$work/gnome.env"
  export DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR QEL_DESKTOP=mutter QT_QPA_PLATFORM=offscreen
  local lines port=
  lines=$(wc -l <"$LOG")
  "$BIN/qel-launch" >"$work/run.gnome.out" 2>&1 &
  RUN=$!
  for _ in $(seq 300); do
    port=$(tail -n +$((lines + 1)) "$LOG" | grep -ao "Host transport lắng nghe port [0-9]*" | head -n1 | grep -o "[0-9]*$" || true)
    [ -n "$port" ] && break
    sleep 0.2
  done
  [ -n "$port" ] || fail "QEL did not start on GNOME: $(tail -n 3 "$work/run.gnome.out")"
  QEL=$(pgrep -P "$RUN" -x QEL)
  local host
  host=$(pgrep -P "$RUN" -x qel-driverhost)
  sleep 3
  G_IDLE=$(rss_of "$QEL")
  # The tablet tells its panel's rate, as a tablet does (without it the cast has no rate cap).
  "$BIN/qel-device-emulator" --port "$port" --known --name "Bench Tab" --key-file "$work/tab.key" \
    --screen "$work/screen.png" --send "SCREEN_REFRESH:60" --send "SCREEN_STATS:recv=1,rend=1,decUs=900,ping=4" \
    --wait-ms $(( (SECONDS_CAST + 20) * 1000 )) >"$work/cast.out" 2>&1 &
  DEV=$!
  for _ in $(seq 150); do grep -q '"event":"screen_stream"' "$work/cast.out" && break; sleep 0.2; done
  grep -q '"event":"screen_stream"' "$work/cast.out" || fail "the screen stream did not start"
  # The window on the tablet's monitor and the plain pipeline's own screen cast of it.
  mkfifo "$work/hold.in"
  "$BENCH/qel_gnome_cast_latency" --hold 30 <"$work/hold.in" >"$work/hold.out" 2>"$work/hold.err" &
  HOLD=$!
  exec 5>"$work/hold.in"
  local node=
  for _ in $(seq 200); do
    node=$(sed -n 's/^node \([0-9]*\)$/\1/p' "$work/hold.out")
    [ -n "$node" ] && break
    kill -0 "$HOLD" 2>/dev/null || break
    sleep 0.2
  done
  [ -n "$node" ] || fail "the window or the plain screen cast did not come: $(tail -n 3 "$work/hold.err")"
  gst-launch-1.0 -q pipewiresrc path="$node" ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast ! \
    fakesink >"$work/gst.out" 2>&1 &
  PLAIN=$!
  sleep 3
  kill -0 "$PLAIN" 2>/dev/null || fail "the plain pipeline ended: $(tail -n 3 "$work/gst.out")"
  local before
  before=$(grep -o '"pictures":[0-9]*' "$work/cast.out" | tail -n1 | grep -o '[0-9]*$')
  local sum=0 n=0 hsum=0 psum=0
  G_PEAK=0
  for _ in $(seq 1 "$SECONDS_CAST"); do
    sleep 1
    r=$(rss_of "$QEL")
    [ "$r" -gt "$G_PEAK" ] && G_PEAK=$r
    sum=$((sum + r)) n=$((n + 1)) hsum=$((hsum + $(rss_of "$host"))) psum=$((psum + $(rss_of "$PLAIN")))
  done
  G_CAST=$((sum / n)) G_HOST=$((hsum / n)) G_PLAIN=$((psum / n))
  G_PARTS=$(parts_of "$QEL")
  G_LARGEST=$(largest_of "$QEL" 14)
  G_HOST_LARGEST=$(largest_of "$host" 6)
  G_PLAIN_LARGEST=$(largest_of "$PLAIN" 6)
  local last pictures
  last=$(grep '"event":"screen_stream"' "$work/cast.out" | tail -n1)
  pictures=$(grep -o '"pictures":[0-9]*' <<<"$last" | grep -o '[0-9]*$')
  G_MODE="$(grep -o '"width":[0-9]*' <<<"$last" | grep -o '[0-9]*$')x$(grep -o '"height":[0-9]*' <<<"$last" | grep -o '[0-9]*$')"
  G_FPS=$(( (pictures - before) / SECONDS_CAST ))
  [ "$G_FPS" -ge 1 ] || fail "pictures stopped reaching the tablet ($before then $pictures)"
  kill "$PLAIN" 2>/dev/null || true; wait "$PLAIN" 2>/dev/null || true; PLAIN=
  exec 5>&-
  wait "$HOLD" 2>/dev/null || true; HOLD=
  kill "$DEV" 2>/dev/null || true; wait "$DEV" 2>/dev/null || true
  DEV=
  sleep 16
  G_AFTER=$(rss_of "$QEL")
  stop_side
  exec 4>&-
  kill -TERM "$GNOME" 2>/dev/null || true; wait "$GNOME" 2>/dev/null || true; GNOME=
  unset DBUS_SESSION_BUS_ADDRESS
  export QEL_DESKTOP=x11 QT_QPA_PLATFORM=xcb
}

if [ "$ONLY" != gnome ]; then
  run_side standin
  S_IDLE=$IDLE S_CAST=$CASTING S_PEAK=$PEAK S_AFTER=$AFTER S_PARTS=$PARTS S_FPS=$FPS S_MODE=$MODE S_HOST=$HOST
  run_side x11
  X_IDLE=$IDLE X_CAST=$CASTING X_PEAK=$PEAK X_AFTER=$AFTER X_PARTS=$PARTS X_FPS=$FPS X_MODE=$MODE X_HOST=$HOST
fi
if [ "$ONLY" != x ]; then
  run_gnome_side
fi

if [ "$ONLY" != gnome ]; then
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

fi
cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
mib() { echo $(($1 / 1024)); }
echo "cpu: $cpu, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$ONLY" != gnome ]; then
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
fi
if [ "$ONLY" != x ]; then
  echo "GNOME desktop (private headless mutter), tablet's pictures $G_MODE, $G_FPS per s; resident memory (MiB):"
  printf '  %-44s %6s\n' "QEL idle (paired, nothing streaming)" "$(mib "$G_IDLE")" "QEL casting, on average" "$(mib "$G_CAST")" \
    "QEL casting, at most" "$(mib "$G_PEAK")" "driver host casting, on average" "$(mib "$G_HOST")" \
    "QEL + driver host casting" "$(mib $((G_CAST + G_HOST)))" "QEL after the cast ended" "$(mib "$G_AFTER")" \
    "plain pipeline (gst-launch-1.0), on average" "$(mib "$G_PLAIN")"
  echo "  QEL casting, anon+file+shmem: $G_PARTS"
  echo "  QEL + driver host / plain pipeline: $(awk -v q=$((G_CAST + G_HOST)) -v p="$G_PLAIN" 'BEGIN {printf "%.2f", q / p}')x (at most 1.5x)"
  echo "  QEL's largest mappings casting (MiB):"; sed 's/^/    /' <<<"$G_LARGEST"
  echo "  the driver host's (MiB):"; sed 's/^/    /' <<<"$G_HOST_LARGEST"
  echo "  the plain pipeline's (MiB):"; sed 's/^/    /' <<<"$G_PLAIN_LARGEST"
fi
