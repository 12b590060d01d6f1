#!/usr/bin/env bash
# Starts and stops the services the tests need, each stopped by its own process id.
#   services.sh start   -> pcscd with the rig's virtual readers, the card simulator
#   services.sh stop
# tests/tools/isolated-test --card-rig runs them in namespaces of their own, one rig per card test
# (or per command run by hand).
# The two start side by side (the simulator reaches vpcd only when a card goes in), and start
# returns once both sockets answer.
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

# Waits until the command succeeds, while the service of the pid file runs: the bound of a minute
# is reached only by a service that does not start, however loaded the machine.
wait_for() {   # wait_for NAME PID_FILE COMMAND...
  local name=$1 file=$2 deadline=$((SECONDS + 60)); shift 2
  until "$@"; do
    if ! alive "$(cat "$file" 2>/dev/null)" || [ $SECONDS -ge $deadline ]; then
      echo "rig: $name did not start (see ${file%.pid}.log)" >&2
      return 1
    fi
    sleep 0.05
  done
}

# Its socket file comes first, then it listens: a Python start per look only once the file is there.
simulator_answers() {
  [ -S "$TOLVANE_SIMULATOR_SOCKET" ] && /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
    "$TOLVANE_SIMULATOR_SOCKET" 2>/dev/null
}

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
}

start_simulator() {
  local sim="$root/tests/tools/card-simulator/card_simulator.py"
  [ -f "$sim" ] || return 0
  /usr/bin/python3 "$sim" --control-socket "$TOLVANE_SIMULATOR_SOCKET" \
      --vpcd-port-base 35963 --readers 6 >"$rig/simulator.log" 2>&1 &
  echo $! >"$rig/simulator.pid"
  simulator_started=1
}

case "${1:-}" in
  start)
    simulator_started=0
    start_pcscd && start_simulator || exit 1
    # pcscd makes its socket once the readers of the file are up, their vpcd ports listening.
    wait_for pcscd "$rig/pcscd.pid" test -S /run/pcscd/pcscd.comm || exit 1
    [ $simulator_started = 0 ] || wait_for "the card simulator" "$rig/simulator.pid" simulator_answers ;;
  # Side by side: each waits for its own process to end.
  stop)  stop_pid_file "$rig/simulator.pid" & stop_pid_file "$rig/pcscd.pid"; wait ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
