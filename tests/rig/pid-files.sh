# Sourced by the rig scripts: a service's pid lives in a file; stopping it waits for it to go.
alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

# Sends TERM, waits up to 5 s, then KILL; removes the pid file.
stop_pid_file() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if alive "$pid"; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
    alive "$pid" && kill -9 "$pid" 2>/dev/null
  fi
  rm -f "$file"
}
