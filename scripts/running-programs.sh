# Sourced by run-main.sh and uninstall.sh: the current user's processes of an installed program,
# and their end; and how the session reads the user's autostart entry. Safe under
# `set -euo pipefail`.

# The program file a process runs: its executable's link, or the file it was replaced by or
# removed as; for a program that made itself not dumpable (the service: the link is hidden from its
# own user), the absolute path it was started as, when the kernel's short name (the file name cut
# to 15 characters) agrees. Nothing when neither tells.
program_of() {
  local pid=$1 target first
  if target=$(readlink "/proc/$pid/exe" 2>/dev/null); then
    printf '%s\n' "${target% (deleted)}"
    return 0
  fi
  first=$(tr '\0' '\n' 2>/dev/null < "/proc/$pid/cmdline" | head -n 1) || return 0
  case $first in /*) ;; *) return 0 ;; esac
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$(basename -- "$first" | cut -c1-15)" ] || return 0
  realpath -m -- "$first"
}

# The current user's processes (the owner of their /proc folder), never this script's.
own_processes() {
  find /proc -mindepth 1 -maxdepth 1 -regex '/proc/[0-9]+' -user "$(id -u)" 2>/dev/null |
    sed 's|^/proc/||' | grep -vx "$$"
  return 0
}

# Process ids of the current user's processes running the program file (program_of).
pids_running() {
  local canonical pid
  canonical=$(realpath -m "$1")
  for pid in $(own_processes); do
    [ "$(program_of "$pid")" = "$canonical" ] && echo "$pid"
  done
  return 0
}

# The program files, one a line, of the current user's processes whose executable has this file
# name, whatever folder it is in (every install's), never this script's.
programs_named() {
  local name=$1 pid program
  for pid in $(own_processes); do
    program=$(program_of "$pid")
    [ "$(basename -- "${program:-/}")" = "$name" ] && echo "$program"
  done | sort -u
  return 0
}

# Ended, or ended and not yet collected by its parent.
is_gone() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -z "$state" ] || [ "$state" = Z ] || [ "$state" = X ]
}

# The run-main.sh script a process was started by (its parent), told first with the signal why
# its suite ends, so that its terminal can say so: SIGUSR1 a later run replaces it, SIGUSR2 the
# uninstaller removes it.
tell_starting_script() {
  local pid=$1 signal=$2 parent arguments
  parent=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f2)
  [ -n "$parent" ] && [ "$parent" -gt 1 ] || return 0
  arguments=$(tr '\0' '\n' < "/proc/$parent/cmdline" 2>/dev/null) || return 0
  grep -Eq '(^|/)run-main\.sh$' <<<"$arguments" || return 0
  kill -s "$signal" "$parent" 2>/dev/null || true
}

# SIGTERM, then SIGKILL after five seconds, by process id; says which processes it ended, with
# the rest of the line, when given, after them. With a signal, a run-main.sh that started one
# of them hears it first (tell_starting_script).
end_program() {
  local program=$1 said=${2:-} signal=${3:-} pid pids alive
  pids=$(pids_running "$program")
  [ -n "$pids" ] || return 0
  if [ -n "$signal" ]; then
    for pid in $pids; do tell_starting_script "$pid" "$signal"; done
  fi
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for pid in $pids; do is_gone "$pid" || alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for pid in $pids; do is_gone "$pid" || kill -KILL "$pid" 2>/dev/null || true; done
  printf 'ended %s (process %s)%s\n' "$program" "$(echo $pids | tr ' ' ',')" "$said"
}

# Whether an autostart entry turns the start off as GLib reads it (gnome-session and the other
# sessions that use GLib): in the group "Desktop Entry", Hidden true or GNOME's
# X-GNOME-Autostart-enabled false; blanks around the key, the "=" and the value do not count, a
# boolean is "true"/"1" or "false"/"0", and a key's last line is the one read.
turns_start_off() {
  awk '
    { line = $0; sub(/^[ \t\r]+/, "", line); sub(/[ \t\r]+$/, "", line) }
    line == "" || line ~ /^#/ { next }
    line ~ /^\[.*\]$/ { group = substr(line, 2, length(line) - 2); next }
    group == "Desktop Entry" && index(line, "=") > 0 {
      key = substr(line, 1, index(line, "=") - 1); value = substr(line, index(line, "=") + 1)
      sub(/[ \t]+$/, "", key); sub(/^[ \t]+/, "", value)
      if (key == "Hidden") hidden = value
      if (key == "X-GNOME-Autostart-enabled") enabled = value
    }
    END { exit !(hidden == "true" || hidden == "1" || enabled == "false" || enabled == "0") }' "$1"
}
