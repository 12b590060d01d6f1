#!/usr/bin/env bash
# Runs a command with a card rig of its own (pcscd with the virtual readers, the card simulator):
#   own-rig.sh STATE_FOLDER COMMAND [ARGS...]
# The command and the rig share a mount namespace with a private /run/pcscd (pcscd's socket and
# pid file), so a pcscd of the machine is never asked and never disturbed, and a process table of
# their own; the simulator's control socket is a short path of their own. The rig is stopped by
# process id when the command ends, and dies with the namespace when this script is killed
# outright. The command's status is the script's.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${1:-}" != --inside ]; then
  [ $# -ge 2 ] || { echo "usage: own-rig.sh STATE_FOLDER COMMAND [ARGS...]" >&2; exit 2; }
  namespaces=(--mount --propagation private --pid --fork --mount-proc --kill-child)
  # Not root: a user namespace that maps the user to itself gives the right to make them.
  [ "$(id -u)" = 0 ] || namespaces=(--user --map-current-user "${namespaces[@]}")
  mkdir -p "$1" || exit 1
  exec unshare "${namespaces[@]}" -- "$0" --inside "$@"
fi
shift
state=$(cd "$1" && pwd); shift

mkdir -p /run/pcscd 2>/dev/null
mount -t tmpfs -o mode=0755 tmpfs /run/pcscd || { echo "own-rig: cannot mount a private /run/pcscd" >&2; exit 1; }
sockets=$(mktemp -d /tmp/tolvane-rig.XXXXXX) || exit 1
export TOLVANE_RIG_DIR=$state TOLVANE_SIMULATOR_SOCKET=$sockets/simulator.sock

stop() { bash "$here/services.sh" stop; rm -rf "$sockets"; }
trap stop EXIT
trap 'exit 143' TERM HUP
trap 'exit 130' INT
bash "$here/services.sh" start || exit 1
"$@"
