# The X desktop benches' common set-up, sourced by them: a private Xorg with the dummy driver, the
# launcher on it as scripts/run.sh starts it, and an emulated tablet paired by its code typed into
# QEL's window. The caller sets XORG, BIN and fail, and ends SERVER and RUN itself.

# x_session_start DIR: private homes under DIR, the server, then the launcher; sets DISPLAY,
# SERVER, RUN, QEL (its pid), LOG (QEL's log) and port (QEL's control port).
x_session_start() {
  local dir=$1
  export HOME=$dir/home XDG_DATA_HOME=$dir/home/.local/share XDG_CONFIG_HOME=$dir/home/.config
  export XDG_CACHE_HOME=$dir/home/.cache XDG_RUNTIME_DIR=$dir/run QEL_SYSTEM_ROOT=$dir/system
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$dir/xorg.d" && chmod 700 "$XDG_RUNTIME_DIR"
  LOG=$XDG_DATA_HOME/QEL/qel_screencast.log
  exec 3>"$dir/display"
  "$XORG" -displayfd 3 -config "$PWD/tests/x11/dummy.conf" -configdir "$dir/xorg.d" -noreset -nolisten tcp \
    -logfile "$dir/Xorg.log" >/dev/null 2>&1 &
  SERVER=$!
  exec 3>&-
  for _ in $(seq 150); do [ -s "$dir/display" ] && break; sleep 0.1; done
  [ -s "$dir/display" ] || fail "the X server did not start"
  export DISPLAY=":$(head -n1 "$dir/display")"
  "$BIN/qel-launch" >"$dir/run.out" 2>&1 &
  RUN=$!
  port=
  for _ in $(seq 300); do
    port=$(grep -ao "Host transport lắng nghe port [0-9]*" "$LOG" 2>/dev/null | head -n1 | grep -o "[0-9]*$" || true)
    [ -n "$port" ] && break
    sleep 0.2
  done
  [ -n "$port" ] || fail "QEL did not start: $(tail -n 3 "$dir/run.out")"
  QEL=$(pgrep -P "$RUN" -x QEL)
}

# x_session_pair DIR: a tablet ("Bench Tab", its key in DIR/tab.key) pairs once by its code.
x_session_pair() {
  local dir=$1 dev w
  "$BIN/qel-device-emulator" --port "$port" --code 246810 --name "Bench Tab" --key-file "$dir/tab.key" \
    --wait-ms 500 >"$dir/pair.out" 2>&1 &
  dev=$!
  for _ in $(seq 150); do grep -q "cho nguoi dung go ma" "$LOG" 2>/dev/null && break; sleep 0.2; done
  for _ in 1 2 3; do
    w=$(xdotool search --onlyvisible --name '^QEL$' 2>/dev/null | head -n1 || true)
    [ -n "$w" ] && { xdotool windowfocus "$w"; xdotool type --delay 40 246810; xdotool key Return; } 2>/dev/null || true
    for _ in $(seq 40); do grep -q '"authenticated"' "$dir/pair.out" && break 2; sleep 0.2; done
  done
  wait "$dev" || true
  grep -q '"authenticated"' "$dir/pair.out" || fail "the tablet did not pair"
}

# x_session_second_monitor: sets geometry to the tablet's monitor, the second one RandR lists
# (WxH+X+Y), once it has come.
x_session_second_monitor() {
  geometry=
  for _ in $(seq 150); do
    geometry=$(xrandr --listmonitors 2>/dev/null |
      sed -nE 's#^ *1: \S+ ([0-9]+)/[0-9]+x([0-9]+)/[0-9]+\+([0-9]+)\+([0-9]+).*#\1x\2+\3+\4#p')
    [ -n "$geometry" ] && break
    sleep 0.2
  done
  [ -n "$geometry" ] || fail "no second monitor came: $(xrandr --listmonitors 2>&1)"
}
