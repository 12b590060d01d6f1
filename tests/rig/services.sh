#!/usr/bin/env bash
# Starts and stops the services the tests need, each stopped by its own process id.
#   services.sh start   -> pcscd with the rig's virtual readers, the card simulator
#   services.sh stop
# tests/rig/own-rig.sh runs them in namespaces of their own, one rig per test stage.
# State (pids, logs) lives in $TOLVANE_RIG_DIR (default /tmp/tolvane-rig).
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
rig=${TOLVANE_RIG_DIR:-/tmp/tolvane-rig}
mkdir -p "$rig"

# A file socket: the tests in network namespaces of their own reach it too.
TOLVANE_SIMULATOR_SOCKET=${TOLVANE_SIMULATOR_SOCKET:-/tmp/tolvane-card-simulator.sock}
export TOLVANE_SIMULATOR_SOCKET

. "$(dirname "${BASH_SOURCE[0]}")/pid-files.sh"

start_pcscd() {
  if [ -S /run/pcscd/pcscd.comm ]; then
    echo "rig: a pcscd already answers at /run/pcscd/pcscd.comm; using it" >&2
    return 0
  fi
  mkdir -p "$rig/readers.d" "$rig/drivers"
  # vpcd keeps its two slots in static storage, so entries sharing one library overwrite each
  # other's sockets: every entry gets its own copy of the driver.
  local n=0 line
  : >"$rig/readers.d/tolvane-vpcd"
  while IFS= read -r line; do
    if [[ $line =~ ^LIBPATH[[:space:]]+([^[:space:]]+) ]]; then
      # Copied aside and renamed: a pcscd of an earlier start may still have the old file mapped.
      cp -f "${BASH_REMATCH[1]}" "$rig/drivers/.libifdvpcd-$n.so" &&
        mv -f "$rig/drivers/.libifdvpcd-$n.so" "$rig/drivers/libifdvpcd-$n.so"
      line="LIBPATH      $rig/drivers/libifdvpcd-$n.so"
      n=$((n + 1))
    fi
    printf '%s\n' "$line" >>"$rig/readers.d/tolvane-vpcd"
  done <"$here/readers.conf"
  pcscd -f -a -c "$rig/readers.d/tolvane-vpcd" >"$rig/pcscd.log" 2>&1 &
  echo $! >"$rig/pcscd.pid"
  for _ in $(seq 100); do [ -S /run/pcscd/pcscd.comm ] && break; sleep 0.05; done
  [ -S /run/pcscd/pcscd.comm ] || { echo "rig: pcscd did not start" >&2; return 1; }
}

start_simulator() {
  local sim="$root/tests/tools/card-simulator/card_simulator.py"
  [ -f "$sim" ] || return 0
  /usr/bin/python3 "$sim" --control-socket "$TOLVANE_SIMULATOR_SOCKET" \
      --vpcd-port-base 35963 --readers 6 >"$rig/simulator.log" 2>&1 &
  echo $! >"$rig/simulator.pid"
  for _ in $(seq 100); do
    /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
      "$TOLVANE_SIMULATOR_SOCKET" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "rig: the card simulator did not start (see $rig/simulator.log)" >&2
  return 1
}

case "${1:-}" in
  start) start_pcscd && start_simulator ;;
  stop)  stop_pid_file "$rig/simulator.pid"; stop_pid_file "$rig/pcscd.pid" ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
