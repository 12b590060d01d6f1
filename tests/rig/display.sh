#!/usr/bin/env bash
# Starts and stops the X display the desktop tests need: Xvfb with trayer as the tray host.
#   display.sh start   -> prints the display name (":N") on standard output
#   display.sh stop
# Pids live in $TOLVANE_RIG_DIR (default /tmp/tolvane-rig), like the card rig's.
set -u
rig=${TOLVANE_RIG_DIR:-/tmp/tolvane-rig}
mkdir -p "$rig"

. "$(dirname "${BASH_SOURCE[0]}")/pid-files.sh"

start() {
  local fifo="$rig/display.fifo" number
  rm -f "$fifo"; mkfifo "$fifo"
  # -displayfd picks a free display number and writes it once the server accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >"$rig/xvfb.log" 2>&1 &
  echo $! >"$rig/xvfb.pid"
  read -r -t 20 number <"$fifo" || { rm -f "$fifo"; echo "rig: Xvfb did not start" >&2; return 1; }
  rm -f "$fifo"
  echo ":$number" >"$rig/display"
  DISPLAY=":$number" trayer --edge top --align right --widthtype pixel --width 200 --height 32 \
      --transparent false --tint 0x808080 >"$rig/trayer.log" 2>&1 &
  echo $! >"$rig/trayer.pid"
  # The tray host must own its selection before a program asks for a tray.
  for _ in $(seq 100); do
    DISPLAY=":$number" tray_owned && { echo ":$number"; return 0; }
    sleep 0.1
  done
  echo "rig: trayer did not take the tray selection" >&2
  return 1
}

# True when a client owns the screen's tray selection.
tray_owned() {
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../../scripts/tray-owned.py"
}

case "${1:-}" in
  start) start ;;
  stop)  stop_pid_file "$rig/trayer.pid"; stop_pid_file "$rig/xvfb.pid"; rm -f "$rig/display" ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
